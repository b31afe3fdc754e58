// `vexa compile MODEL.onnx`: imports an exported transformer encoder stack and plans it with the
// imported configuration, with the same outputs as the other commands.
#pragma once

#include <CLI/CLI.hpp>

#include "outputs.hpp"
#include "planner_commands.hpp"

namespace vexa::cli {

// Adds the model argument, its flags and the supported patterns to `compile`, whose commands
// (`compile encoder`) stay as they are.
void add_model_compile(CLI::App& compile, Runner& run, OutputOptions& outputs);

}  // namespace vexa::cli
