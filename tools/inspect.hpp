// `vexa inspect FILE`: what a program image holds, one tile's listing, and the verifier's check of
// the programs against the image's own schedule (`--no-verify` skips it); `--header` reads the
// header and checks the checksum alone, without decoding the rest of a large image.
#pragma once

#include <CLI/CLI.hpp>

#include "planner_commands.hpp"

namespace vexa::cli {

void add_inspect_command(CLI::App& app, Runner& run);

}  // namespace vexa::cli
