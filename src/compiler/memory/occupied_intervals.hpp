// Building occupied lists: shared by the allocator, the memory policy's occupancy cache and the
// planners that keep occupied lists of their own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "vexa/error.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::memory {

// Merges the overlapping and touching neighbours of a list sorted by (start, end) in one pass,
// in place.
void coalesce_sorted(OccupiedList& occupied);

// Sorts every list by (start, end) and merges overlapping and touching intervals, in place.
void merge_occupied_intervals(OccupiedByTile& occupied);

// Appends to its tile's list, unmerged, the bytes inside [base, limit) of every allocation whose
// lifetime overlaps [live_from, live_until). Fails with "allocation on tile {tile} outside {n}
// tiles" for an allocation beyond the n lists.
[[nodiscard]] Result<void> append_occupied(OccupiedByTile& occupied,
                                           std::span<const Allocation> allocations,
                                           std::uint64_t live_from, std::uint64_t live_until,
                                           std::uint32_t base, std::uint32_t limit);

// Inserts `interval` before the first entry whose start is not below its start (found by
// bisection), so the list stays sorted by start; nothing is merged.
void insert_occupied_interval(OccupiedList& occupied, OccupiedInterval interval);

// The smallest base and the largest limit over every arena of the lists (a window that may span
// gaps between the arenas), or [0, 0) when there are none.
MemoryArena arena_hull(std::initializer_list<std::span<const MemoryArena>> lists);

// The allocation's bytes inside [base, limit), its end saturating at 2^32 - 1; nullopt when it has
// none there.
std::optional<OccupiedInterval> clip_to_window(const Allocation& allocation, std::uint32_t base,
                                               std::uint32_t limit);

}  // namespace vexa::memory
