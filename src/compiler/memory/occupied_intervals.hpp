// Building occupied lists: shared by the allocator and the memory policy's occupancy cache.
#pragma once

#include <cstdint>
#include <span>

#include "vexa/error.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::memory {

// Merges the overlapping and touching neighbours of a list sorted by (start, end) in one pass,
// in place.
void coalesce_sorted(OccupiedList& occupied);

// Appends to its tile's list, unmerged, the bytes inside [base, limit) of every allocation whose
// lifetime overlaps [live_from, live_until). Fails with "allocation on tile {tile} outside {n}
// tiles" for an allocation beyond the n lists.
[[nodiscard]] Result<void> append_occupied(OccupiedByTile& occupied,
                                           std::span<const Allocation> allocations,
                                           std::uint64_t live_from, std::uint64_t live_until,
                                           std::uint32_t base, std::uint32_t limit);

}  // namespace vexa::memory
