// The commands that make a schedule: `compile encoder` (the generic path) and `plan gemm|mlp|
// attention|layer-norm` (one operator planner, configured by flags or a JSON file).
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

#include "failure.hpp"
#include "outputs.hpp"

namespace vexa::cli {

// The work of the command the command line chose, run after parsing.
using Runner = std::function<Outcome<void>()>;

void add_compile_commands(CLI::App& compile, Runner& run, OutputOptions& outputs);
void add_planner_commands(CLI::App& plan, Runner& run, OutputOptions& outputs);

}  // namespace vexa::cli
