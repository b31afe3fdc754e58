// The verifier's own lookup of allocations by tensor and tile. Every (tensor, tile) pair that has
// an allocation is a location with a dense number, so that the checks can keep per-location facts
// in flat arrays instead of hash tables keyed by location:
//
//   const AllocationsByLocation index(schedule.allocations, threads);
//   std::size_t location = index.find(tensor, tile);              // NO_LOCATION when none
//   for (std::size_t allocation : index.at(location)) { ... }     // in allocation order
//
// Built by two counting sorts (tile, then tensor) in time linear in the allocations when tensor
// ids are handed out in order; other ids are ranked by sorting them first. Locations are numbered
// by tensor, then tile: the checks read the records phase by phase, where neighbouring records
// name one tensor on neighbouring tiles, and so find neighbouring locations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vexa/graph/ids.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::verify {

inline constexpr std::size_t NO_LOCATION = std::numeric_limits<std::size_t>::max();

class AllocationsByLocation {
  public:
    // Sorts on up to `threads` threads (0: one per core).
    explicit AllocationsByLocation(std::span<const Allocation> allocations, unsigned threads = 1);

    // The location of `tensor` on `tile`, or NO_LOCATION when no allocation is there.
    std::size_t find(TensorId tensor, std::uint16_t tile) const;

    // The indices of the location's allocations, ascending; empty for NO_LOCATION.
    std::span<const std::size_t> at(std::size_t location) const;
    std::span<const std::size_t> at(TensorId tensor, std::uint16_t tile) const {
        return at(find(tensor, tile));
    }

    std::size_t location_count() const { return location_tile_.size(); }
    // The tile a location lies on.
    std::uint16_t tile_of(std::size_t location) const { return location_tile_[location]; }
    // One more than the highest tile any allocation lies on: no location lies on a tile beyond.
    std::size_t tile_count() const { return tiles_; }

  private:
    // An allocation with its sort keys.
    struct Keyed {
        std::size_t entry = 0;
        std::uint16_t tile = 0;
        std::size_t index = 0;
    };

    // The directory entry of `tensor`, or NO_LOCATION when it has no allocation.
    std::size_t entry_of(TensorId tensor) const;

    // Allocation indices sorted by (tensor, tile, index).
    std::vector<std::size_t> order_;
    // Location l's allocations are order_[location_begin_[l] .. location_begin_[l + 1]).
    std::vector<std::size_t> location_begin_;
    std::vector<std::uint16_t> location_tile_;
    // Entry e's locations are [entry_begin_[e], entry_begin_[e + 1]), ascending by tile. Dense ids
    // are their own entry; otherwise an id's entry is its rank in `sparse_tensors_`.
    std::vector<std::size_t> entry_begin_;
    std::size_t entries_ = 0;
    std::size_t tiles_ = 0;
    bool dense_ = true;
    std::vector<std::uint64_t> sparse_tensors_;
};

}  // namespace vexa::verify
