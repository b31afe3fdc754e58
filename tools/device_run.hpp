// Running a program on the reference device from the command line: `vexa run IMAGE`, and
// `vexa plan ... --run` and `vexa compile ... --run` after they make the programs.
//
// Every input and parameter gets its values from `--input NAME=FILE.npy`, else from the constant
// the program carries for it (an imported model's parameters), else, with `--random SEED`, from a
// seeded generator; NAME may be a tensor's alias (the model's own name for it); the outputs named by `--output NAME=FILE.npy` (`--run-output`
// on plan and compile, whose `--output` is the image) are written after the run. `--cycles`
// prints the predicted cycles of every phase; `--check` compares every output with the float32
// reference of the program's operator (vexa/device/reference.hpp) and fails above its tolerance.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "failure.hpp"
#include "vexa/device/plan_tensors.hpp"
#include "vexa/lowering/tile_programs.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::cli {

struct DeviceRunOptions {
    // NAME=FILE.npy, as given.
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::optional<std::uint64_t> seed;
    bool cycles = false;
    bool check = false;
    // The flag that names outputs, for messages.
    std::string output_flag = "--output";
};

// Adds --input, --random, --cycles, --check and `output_flag` (NAME=FILE.npy, repeatable), and
// returns them.
std::vector<CLI::Option*> add_device_run_options(CLI::App& command, DeviceRunOptions& options,
                                                 const std::string& output_flag);

// Writes the inputs and parameters, runs `programs` on `threads` threads (0: one per core),
// writes the outputs asked for and prints the run's cycles and checks on `out`. Fails with
// EXIT_USAGE for an unknown name, a missing value, a file that is not a float32 .npy or holds
// another shape; with EXIT_FAILED for a device fault (its text) or a check above tolerance.
[[nodiscard]] Outcome<void> run_on_device(const Schedule& schedule,
                                          std::span<const LoweredTileProgram> programs,
                                          const device::PlanTensors& host,
                                          const DeviceRunOptions& options, unsigned threads,
                                          std::ostream& out);

}  // namespace vexa::cli
