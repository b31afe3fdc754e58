// The exchange lowering with a choice of what it keeps, shared by the two lowering entry points.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/lowering/allocation_index.hpp"
#include "vexa/lowering/exchange_lowering.hpp"
#include "vexa/lowering/group_scheduling.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::lowering {

// Whether the lowered epochs keep the encoded groups. Tile programs need only each tile's words,
// so they drop the groups' records (a large part of the result for big schedules).
enum class GroupRecords : std::uint8_t { Keep, Drop };

// Lowers exchange phase `phase` (an exchange phase of `schedule`) on its own: a pure function of
// its arguments, so that phases may be lowered on several threads at once. Fails as
// `lower_exchanges_with_index` fails for that phase.
[[nodiscard]] Result<LoweredExchangePhase> lower_exchange_phase(
    const Schedule& schedule, const exchange::Topology& topology,
    const AllocationIndex& allocation_index, const StagingCopies& staging, std::uint64_t phase,
    GroupRecords records);

// Fails with "exchange topology has too few tiles" when `topology` cannot hold the schedule's tiles.
[[nodiscard]] Result<void> check_topology_tiles(const Schedule& schedule,
                                                const exchange::Topology& topology);

// The summary event of a lowering: how many exchange phases it lowered, and their launches.
void trace_lowered_exchanges(std::uint64_t phases, std::uint64_t launches);

// Receives each lowered exchange phase; an error stops the walk and is returned from it.
using ExchangePhaseSink = std::function<Result<void>(LoweredExchangePhase&&)>;

// Lowers the exchange phases in phase order and hands each to `sink` as soon as it is lowered,
// so that a caller can consume the phases without keeping all of them at once. Fails like
// `lower_exchanges_with_index`, or with the sink's error. With `GroupRecords::Drop`
// every epoch's `groups` is empty and everything else is the same.
[[nodiscard]] Result<void> walk_exchange_phases(const Schedule& schedule,
                                                const exchange::Topology& topology,
                                                const AllocationIndex& allocation_index,
                                                GroupRecords records,
                                                const ExchangePhaseSink& sink);

}  // namespace vexa::lowering
