// `vexa run IMAGE`: runs a program image on the reference device (see device_run.hpp).
//
//   vexa run gemm.vxpi --random 1 --check --cycles
//   vexa run gemm.vxpi --input input=a.npy --input weights=b.npy --output output=c.npy
#pragma once

#include <CLI/CLI.hpp>

#include "planner_commands.hpp"

namespace vexa::cli {

void add_run_command(CLI::App& app, Runner& run);

}  // namespace vexa::cli
