// Exchange lowering: every exchange phase of a schedule becomes timed instruction programs, one per
// participating tile.
//
// Group scheduling (group_scheduling.hpp) turns a phase's transfers into ordered slots of
// tile-disjoint fan-out groups. The lowering lays the slots on one cycle timeline (each slot starts
// one cycle after everything placed before it has finished), resolves source and staging addresses
// from the allocations, encodes each group as a point-to-point copy (a single destination in the
// first slot) or a multicast, and concatenates each tile's rows into one program lasting exactly
// the phase's horizon:
//
//   Result<std::vector<LoweredExchangePhase>> phases =
//       lower_exchanges(schedule, exchange::Topology::m420());
//   const LoweredExchangeEpoch& epoch = phases->front().epochs.front();
//   std::vector<std::uint32_t> words = epoch.row_for(tile);   // the inactive row for idle tiles
//
// The lowering is a pure function of the schedule and the topology.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "vexa/exchange/row.hpp"
#include "vexa/exchange/words.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::exchange {
class Topology;
}

namespace vexa {

class AllocationIndex;

enum class ExchangeAddressing : std::uint8_t {
    Relative = 0,
    // The patched addresses are the allocations' absolute byte addresses; every lowered group
    // uses this.
    Absolute = 1,
};
std::ostream& operator<<(std::ostream& os, ExchangeAddressing addressing);

struct ExchangeCost {
    // 1 for a phase that moves anything, 0 otherwise.
    std::uint32_t launches = 0;
    // The phase's common horizon: every tile program of the phase lasts exactly this long.
    std::uint64_t estimated_cycles = 0;
    // The words of every fan-out group, each counted once whatever its number of destinations.
    std::uint64_t payload_words = 0;

    bool operator==(const ExchangeCost&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ExchangeCost& cost);

// One fan-out group as encoded.
struct LoweredExchangeGroup {
    std::uint16_t source_tile = 0;
    // Ascending, without repeats.
    std::vector<std::uint16_t> destination_tiles;
    TensorId tensor;
    // A multiple of 4.
    std::uint32_t bytes = 0;
    ExchangeAddressing addressing = ExchangeAddressing::Absolute;
    // The source tile's row, its source address patched in, at its place on the timeline.
    exchange::Row sender{};
    // One final row per destination tile, in the same order, receive addresses patched in.
    std::vector<exchange::Row> receivers;

    bool operator==(const LoweredExchangeGroup&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredExchangeGroup& group);

// The row of a tile without a role in an epoch; it takes no cycles.
inline constexpr exchange::Row INACTIVE_ROW{
    0x40C00000, 0x41800001, exchange::ROW_RETURN_WORD, 0, 0, 0, 0, 0, 0};

struct LoweredExchangeEpoch {
    // In timeline order.
    std::vector<LoweredExchangeGroup> groups;
    // The finished program of every tile that sends or receives, by ascending tile.
    std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
    ExchangeCost cost;

    // A copy of the tile's program, or the inactive row when the tile has no role.
    std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

    bool operator==(const LoweredExchangeEpoch&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredExchangeEpoch& epoch);

struct LoweredExchangePhase {
    // The index of the exchange phase in `Schedule::phases`.
    std::uint64_t phase = 0;
    // One epoch for a phase that moves anything, none for a phase without transfers.
    std::vector<LoweredExchangeEpoch> epochs;
    // The cost of the epoch, all zero without one.
    ExchangeCost cost;

    bool operator==(const LoweredExchangePhase&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredExchangePhase& phase);

// Every exchange phase of `schedule` encoded into timed instruction programs for `topology`: one
// `LoweredExchangePhase` per exchange phase, in phase order. Fails with `Graph` for a topology
// with fewer tiles than the schedule ("exchange topology has too few tiles"), an invalid transfer
// list, a transfer naming a tile beyond the topology, a group whose source never holds its data,
// or a size that is not whole words ("tensor {} exchange size is not whole words"); with `Memory`
// for a missing source or staging allocation ("missing source allocation for tensor {} on tile
// {}", "missing staging allocation for tensor {} on tile {}"); and with `Exchange` for anything
// the encoder cannot encode (sizes, addresses, offsets).
[[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges(
    const Schedule& schedule, const exchange::Topology& topology);

// The same with a prepared index over `schedule.allocations`, which callers may share.
[[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
    const Schedule& schedule, const exchange::Topology& topology,
    const AllocationIndex& allocation_index);

}  // namespace vexa
