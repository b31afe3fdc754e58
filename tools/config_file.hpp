// Configuration files of the `vexa` tool: one JSON object of fields.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "failure.hpp"

namespace vexa::cli {

// The JSON object in the file at `path`. Refuses, naming the file, one that cannot be read, text
// that is not JSON (with the line and column where it stops being JSON), a value that is not an
// object, and a key given twice in one object, which a JSON parser would silently resolve.
Outcome<nlohmann::json> read_config_object(const std::string& path);

}  // namespace vexa::cli
