// Summaries: what a schedule or a set of lowered tile programs holds, counted, with a printable
// table form.
//
//   tools::ScheduleSummary summary = tools::summarize(schedule);
//   tools::print_summary(std::cout, summary);
//   tools::print_summary(std::cout, tools::summarize(programs));
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "vexa/lowering/tile_programs.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::tools {

struct ScheduleSummary {
    std::uint16_t tile_count = 0;
    std::uint64_t compute_phases = 0;
    std::uint64_t exchange_phases = 0;
    // Kernel commands by specialization operation, in name order.
    std::map<std::string, std::uint64_t> commands_by_operation;
    std::uint64_t commands = 0;
    std::uint64_t transfers = 0;
    std::uint64_t bytes_moved = 0;
    std::uint64_t allocations = 0;
    std::uint64_t home_allocations = 0;
    std::uint64_t home_bytes = 0;
    std::uint64_t staging_allocations = 0;
    std::uint64_t staging_bytes = 0;
    // Distinct tiles named by any command, transfer or allocation.
    std::uint64_t tiles_used = 0;
    // Records naming a tile at or beyond `tile_count` (they are counted like the others).
    std::uint64_t records_beyond_tile_count = 0;

    bool operator==(const ScheduleSummary&) const = default;
};

struct ProgramSummary {
    std::uint16_t tile = 0;
    std::uint64_t steps = 0;
    std::uint64_t exchange_steps = 0;
    std::uint64_t compute_steps = 0;
    std::uint64_t idle_steps = 0;
    // Exchange instruction words over all exchange steps.
    std::uint64_t words = 0;
    // Distinct word arrays (by content) among the exchange steps.
    std::uint64_t distinct_rows = 0;

    bool operator==(const ProgramSummary&) const = default;
};

struct ProgramsSummary {
    // One per program, in the given order.
    std::vector<ProgramSummary> programs;
    std::uint64_t steps = 0;
    std::uint64_t words = 0;
    // Distinct word arrays (by content) over all programs.
    std::uint64_t distinct_rows = 0;
    // Steps whose words or command are missing.
    std::uint64_t broken_steps = 0;

    bool operator==(const ProgramsSummary&) const = default;
};

ScheduleSummary summarize(const Schedule& schedule);
ProgramsSummary summarize(std::span<const LoweredTileProgram> programs);

// Two-column tables ("name  value"), one row per count; the program table adds one row per
// program.
void print_summary(std::ostream& out, const ScheduleSummary& summary);
void print_summary(std::ostream& out, const ProgramsSummary& summary);

}  // namespace vexa::tools
