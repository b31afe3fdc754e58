// Exchange group scheduling: which copies of one exchange phase travel together, and in which
// order.
//
// Transfers that send the same data (tensor and byte count) from the same tile are coalesced into
// one fan-out group. Two groups that share a tile in any role cannot run at the same time, so the
// groups are coloured (saturation-degree order) into slots of tile-disjoint groups, and the slots
// are ordered so that a tile only forwards data it already holds: from home storage, from a
// staging copy live at the start of the phase, or from a group of an earlier slot. A class whose
// groups are not all ready waits; only when no class is ready does the ready part of the first
// class with one run alone, so that a relay chain spread over interleaved classes still runs.
//
//   Result<std::vector<ExchangeSlot>> slots =
//       schedule_exchange_groups(transfers, phase, topology.tile_count(), staging, index);
//
// The result depends only on the order of the transfers and on the allocations.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/lowering/allocation_index.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// One fan-out group before encoding.
struct PendingGroup {
    std::uint16_t source = 0;
    TensorId tensor;
    std::uint32_t bytes = 0;
    // Ascending, without repeats.
    std::vector<std::uint16_t> destinations;

    bool operator==(const PendingGroup&) const = default;
};
std::ostream& operator<<(std::ostream& os, const PendingGroup& group);

// Tile-disjoint groups that run at the same time.
using ExchangeSlot = std::vector<PendingGroup>;

// Which staging copies hold their data when a phase begins: a staging region filled by exchange
// phase p holds it from phase p + 1 (and not before its lifetime starts) until its lifetime ends.
// A pure lookup by phase, so that any exchange phase can be lowered on its own.
class StagingCopies {
  public:
    // No staging copies at all.
    StagingCopies() = default;
    explicit StagingCopies(std::span<const Allocation> allocations);

    // Whether some staging copy on `location` holds its data when phase `phase` begins.
    bool held(const TensorLocation& location, std::uint64_t phase) const;

  private:
    struct HeldSpan {
        std::uint64_t tensor = 0;
        std::uint16_t tile = 0;
        std::uint64_t from = 0;
        std::uint64_t until = 0;
    };
    // By (tensor, tile, from).
    std::vector<HeldSpan> spans_;
};

// The slots of exchange phase `phase`, in the order they run. `transfers` must have passed
// transfer validation. A group's source holds the data when the tile has a `Home` allocation of
// the tensor in `allocations`, when `staging` holds a copy there as the phase begins, or when a
// group of an earlier slot delivers it. Fails with `Graph` when a transfer names a tile at or beyond
// `tile_count`; with "exchange phase {} needs {} slots for the groups of tile {}, more than the {}
// one phase can hold" when one tile takes part in more groups than one phase's timeline can run
// one after another (checked before any work quadratic in such a tile's groups); or with
// "exchange phase {} staging dependencies contain a cycle or missing source: {}" listing every
// group of the unplaced slots whose source lacks the data. Memory stays linear in the transfers.
[[nodiscard]] Result<std::vector<ExchangeSlot>> schedule_exchange_groups(
    std::span<const Transfer> transfers, std::uint64_t phase, std::uint64_t tile_count,
    const StagingCopies& staging, const AllocationIndex& allocations);

}  // namespace vexa
