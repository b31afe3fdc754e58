// A predicted timeline in the Chrome trace-event JSON format, which the Perfetto UI and
// chrome://tracing open.
//
// Every tile (or group of tiles, above `max_tracks`) is one track; every phase is one slice on
// every track, laid end to end in lockstep: a compute phase lasts as long as its busiest tile, an
// exchange phase as long as its lowering's estimated cycles. Timestamps and durations are cycles
// (the viewers label them microseconds).
//
//   auto lowered = lower_tile_programs_with_costs(schedule, exchange::Topology::m420());
//   std::ofstream file("timeline.json");
//   tools::write_timeline(file, schedule, lowered->exchange_costs, {});
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/lowering/tile_programs.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::tools {

// Estimated cycles of one kernel command on its tile.
using CommandCycles = std::function<std::uint64_t(const KernelCommand&)>;

// The default estimate, a placeholder until kernels are measured: 100 cycles to start a kernel
// plus one cycle per element of its specialization shape (the product of the shape, 0 for an
// empty shape) divided by its worker count (1 when the count is 0). Saturates instead of
// overflowing.
std::uint64_t default_command_cycles(const KernelCommand& command);

struct TimelineOptions {
    CommandCycles command_cycles = default_command_cycles;
    // Above this many tiles, consecutive tiles share a track (a group of ceil(tiles / max_tracks)
    // tiles, whose slice lasts as long as its busiest tile).
    std::uint32_t max_tracks = 64;
    // Whether every transfer also becomes a flow arrow from its source track to its destination.
    bool transfer_flows = false;
};

// Writes the timeline and returns what is wrong with the input (commands or transfers on tiles
// beyond the tile count are left out; an exchange phase without a cost lasts 0 cycles). The same
// text is written under "otherData" / "problems".
std::vector<std::string> write_timeline(std::ostream& out, const Schedule& schedule,
                                        std::span<const ExchangePhaseCost> exchange_costs,
                                        const TimelineOptions& options);

// Lowers the schedule's exchanges for their costs, then writes the timeline.
[[nodiscard]] Result<std::vector<std::string>> write_timeline(std::ostream& out,
                                                              const Schedule& schedule,
                                                              const exchange::Topology& topology,
                                                              const TimelineOptions& options);

}  // namespace vexa::tools
