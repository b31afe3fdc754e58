// The coalescing pass shared by the allocator and the memory policy's occupancy cache.
#pragma once

#include <cstdint>

#include "vexa/memory/allocator.hpp"

namespace vexa::memory {

// Merges the overlapping and touching neighbours of a list sorted by (start, end) in one pass,
// in place.
void coalesce_sorted(OccupiedList& occupied);

}  // namespace vexa::memory
