// Occupied-interval helpers shared by the allocator and the memory policy's occupancy cache.
#pragma once

#include <cstdint>
#include <optional>

#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::memory {

// The allocation's bytes inside [base, limit), its end saturating at 2^32 - 1; nullopt when it
// has none there.
std::optional<OccupiedInterval> clip_to_window(const Allocation& allocation, std::uint32_t base,
                                               std::uint32_t limit);

// Merges the overlapping and touching neighbours of a list sorted by (start, end) in one pass,
// in place.
void coalesce_sorted(OccupiedList& occupied);

}  // namespace vexa::memory
