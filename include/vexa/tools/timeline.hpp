// A predicted timeline in the trace-event JSON format that trace viewers open.
//
// Every tile (or group of tiles, above `max_tracks`) is one track; every phase is one slice on
// every track, laid end to end in lockstep: a compute phase lasts as long as its busiest tile, an
// exchange phase as long as its lowering's estimated cycles. Timestamps and durations are cycles;
// trace viewers read them as microseconds, so the process track is named to say that one
// microsecond on the axis is one cycle, and every slice carries its "cycles" among its arguments.
//
// A kernel's cycles come from `TimelineOptions::command_cycles`; when it cannot derive them for a
// command (the default reads the kernel catalogue's cost from the numbers the command gives its
// kernel, and a GEMM planned without its profile metadata carries no shape), no timeline is
// predicted and the command is named.
//
//   if (auto unpriced = tools::find_unpriced_command(schedule, {})) { ... }
//   auto lowered = lower_tile_programs_with_costs(schedule, exchange::Topology::m420());
//   std::ofstream file("timeline.json");
//   auto problems = tools::write_timeline(file, schedule, lowered->exchange_costs, {});
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "vexa/exchange/topology.hpp"
#include "vexa/lowering/tile_programs.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::tools {

// Estimated cycles of one kernel command on its tile, or nothing when they cannot be derived.
using CommandCycles = std::function<std::optional<std::uint64_t>(const KernelCommand&)>;

// The default estimate: the kernel catalogue's cycles (`kernel_cycles`, a model of each kernel,
// not a measurement) for the command's parameters and worker count (1 when the count is 0).
// Nothing for a kernel the catalogue does not know, or a command that lacks one of the numbers its
// kernel is sized by.
std::optional<std::uint64_t> default_command_cycles(const KernelCommand& command);

// What `otherData` says of the kernels' cycles under the default estimate.
inline constexpr std::string_view DEFAULT_KERNEL_CYCLES_NOTE =
    "the kernel catalogue's cost of each command (a fixed start plus its work divided over its "
    "workers), a model, not measured";

struct TimelineOptions {
    CommandCycles command_cycles = default_command_cycles;
    // Where the kernels' cycles come from, written under "otherData" / "kernel_cycles".
    std::string kernel_cycles_note = std::string(DEFAULT_KERNEL_CYCLES_NOTE);
    // Above this many tiles, consecutive tiles share a track (a group of ceil(tiles / max_tracks)
    // tiles, whose slice lasts as long as its busiest tile).
    std::uint32_t max_tracks = 64;
    // Whether every transfer also becomes a flow arrow from its source track to its destination.
    bool transfer_flows = false;
};

// A kernel command whose cycles `TimelineOptions::command_cycles` cannot derive.
struct UnpricedCommand {
    std::uint64_t phase = 0;
    std::uint16_t tile = 0;
    std::string operation;
    // Whether its specialization has a shape; without one the default estimate cannot size it.
    bool has_shape = false;

    bool operator==(const UnpricedCommand&) const = default;
};

// "kernel gemm_f16_init_small_rows in phase 1 on tile 0 has no shape to derive its cycles from"
// (or "... has no estimate of its cycles" when it has a shape).
std::string to_string(const UnpricedCommand& command);

// The first command, in phase order, whose cycles cannot be derived; nothing when all can. Run it
// before the work of writing a timeline: a timeline with a guessed cost would mislead.
[[nodiscard]] std::optional<UnpricedCommand> find_unpriced_command(const Schedule& schedule,
                                                                   const TimelineOptions& options);

// Why no timeline was written.
struct TimelineError {
    std::string message;

    bool operator==(const TimelineError&) const = default;
};
// "cannot predict the timeline: {message}".
std::string to_string(const TimelineError& error);
std::ostream& operator<<(std::ostream& os, const TimelineError& error);

template <typename T>
using TimelineResult = std::expected<T, TimelineError>;

// Writes the timeline and returns what is wrong with the input (commands or transfers on tiles
// beyond the tile count are left out; an exchange phase without a cost lasts 0 cycles). The same
// text is written under "otherData" / "problems". Writes nothing, and names the command, when a
// command's cycles cannot be derived.
[[nodiscard]] TimelineResult<std::vector<std::string>> write_timeline(
    std::ostream& out, const Schedule& schedule, std::span<const ExchangePhaseCost> exchange_costs,
    const TimelineOptions& options);

// Lowers the schedule's exchanges for their costs, then writes the timeline.
[[nodiscard]] TimelineResult<std::vector<std::string>> write_timeline(
    std::ostream& out, const Schedule& schedule, const exchange::Topology& topology,
    const TimelineOptions& options);

}  // namespace vexa::tools
