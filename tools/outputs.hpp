// What the `compile` and `plan` commands do with the schedule they made: summaries, listings,
// lowering, verification, the timeline, the HTML memory map and the program image.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "failure.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/tools/print.hpp"

namespace vexa::cli {

struct OutputOptions {
    bool lower = false;
    bool verify = false;
    bool summary = false;
    // "schedule", "programs" or empty.
    std::string print;
    std::string tiles;
    std::string phases;
    bool disassemble = false;
    std::optional<std::uint16_t> tile;
    std::string timeline;
    std::string memory_map;
    std::string image;
};

// The options every compile and plan command takes.
void add_output_options(CLI::App& command, OutputOptions& options);

// The half-open range "A..B" ("A.." and "..B" leave one end open; "N" is N alone) into the tile
// or phase bounds of `print_options`.
Outcome<void> parse_tile_range(const std::string& text, tools::PrintOptions& print_options);
Outcome<void> parse_phase_range(const std::string& text, tools::PrintOptions& print_options);

// Produces every output the options ask for; a summary when they ask for nothing printed.
Outcome<void> produce_outputs(const Schedule& schedule,
                              const std::map<TensorId, std::string>& tensor_names,
                              const std::string& title, const OutputOptions& options);

}  // namespace vexa::cli
