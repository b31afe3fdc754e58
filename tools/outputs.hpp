// What the `compile` and `plan` commands do with the schedule they make: lowering, verification,
// summaries, listings, the timeline, the HTML memory map and the program image.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_run.hpp"
#include "failure.hpp"
#include "vexa/device/plan_tensors.hpp"
#include "vexa/model/transformer_encoder.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/tools/cycle_prediction.hpp"
#include "vexa/tools/print.hpp"

namespace vexa::cli {

struct OutputOptions {
    bool lower = false;
    bool no_verify = false;
    bool summary = false;
    bool per_tile = false;
    bool quiet = false;
    bool json = false;
    bool time = false;
    // "schedule", "programs" or empty.
    std::string print;
    std::string tiles;
    std::string phases;
    bool disassemble = false;
    std::optional<std::uint16_t> tile;
    std::string timeline;
    std::string memory_map;
    std::string image;
    // Threads the lowering (and the run) runs on; 0 is one per core.
    std::uint16_t threads = 0;
    // Run the programs on the reference device, with these options.
    bool run = false;
    DeviceRunOptions device;
};

// The options every compile and plan command takes.
void add_output_options(CLI::App& command, OutputOptions& options);

// The half-open range "A..B" ("A.." and "..B" leave one end open; "N" is N alone) into the tile
// or phase bounds of `print_options`.
Outcome<void> parse_tile_range(const std::string& text, tools::PrintOptions& print_options);
Outcome<void> parse_phase_range(const std::string& text, tools::PrintOptions& print_options);

// A schedule a command made, with names for its tensors where it has them, and the host tensors
// a run writes and reads where the command knows them.
struct Made {
    Schedule schedule;
    device::PlanTensors host = {};
    // Runs of phases the summary gives predicted cycles for (an encoder stack's layers).
    std::vector<tools::PhaseSection> sections = {};
    // Why the device cannot run what was made, found before the work of lowering it; empty when
    // it can.
    std::string cannot_run = {};
    // What the command chose where the user left the choice to it, as summary rows ("row block",
    // "13 (tuned)").
    std::vector<std::pair<std::string, std::string>> choices = {};
};

// One section per layer of an encoder stack: "layer 0", "layer 1", ...
std::vector<tools::PhaseSection> layer_sections(const model::TransformerEncoderPlan& plan);

// The work of one command: `title` names what it makes ("encoder", "gemm"), `stage` names the
// making in --time ("compile", "plan").
struct Work {
    std::string title;
    std::string stage;
    std::function<Outcome<Made>()> make;
};

// Checks the output paths, makes the schedule, lowers it when an output needs the programs,
// verifies what it has unless told not to, and only then writes and prints what the options ask.
Outcome<void> run_work(const Work& work, const OutputOptions& options);

}  // namespace vexa::cli
