#include "vexa/lowering/allocation_index.hpp"

#include <algorithm>
#include <bit>

#include "vexa/support/debug.hpp"

namespace vexa {

std::ostream& operator<<(std::ostream& os, const TensorLocation& location) {
    return support::DebugStruct(os, "TensorLocation")
        .field("tensor", location.tensor)
        .field("tile", location.tile)
        .finish();
}

namespace {

// Spreads a location over all 64 bits, so that masking to a power-of-two table keeps neighbouring
// tensors and tiles apart.
std::uint64_t mix(const TensorLocation& location) {
    std::uint64_t x = (location.tensor.value * 0x9E3779B97F4A7C15ULL) ^ location.tile;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations),
      by_location_(std::bit_ceil(std::max<std::size_t>(16, 2 * allocations.size()))),
      next_(allocations.size(), NO_ALLOCATION) {
    // Walking backwards, each allocation becomes the head of its chain and links to the previous
    // head, so every chain ends up in ascending allocation order.
    for (std::size_t i = allocations.size(); i-- > 0;) {
        const TensorLocation location{allocations[i].tensor, allocations[i].tile};
        Head& head = by_location_[find_entry(location)];
        if (head.first == NO_ALLOCATION) {
            head.location = location;
        } else {
            next_[i] = head.first;
        }
        head.first = i;
    }
}

std::size_t AllocationIndex::find_entry(const TensorLocation& location) const {
    // The table is never more than half full, so the probe always meets a free entry.
    const std::size_t mask = by_location_.size() - 1;
    for (std::size_t entry = mix(location) & mask;; entry = (entry + 1) & mask) {
        const Head& head = by_location_[entry];
        if (head.first == NO_ALLOCATION || head.location == location) {
            return entry;
        }
    }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
    const Head& head = by_location_[find_entry(TensorLocation{tensor, tile})];
    return AllocationCandidates(allocations_, next_, head.first);
}

bool AllocationIndex::holds_home(TensorId tensor, std::uint16_t tile) const {
    return std::ranges::any_of(
        at(tensor, tile), [](const Allocation& allocation) { return allocation.kind.is_home(); });
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
    const AllocationCandidates candidates = at(tensor, tile);
    const auto home = std::ranges::find_if(
        candidates, [](const Allocation& allocation) { return allocation.kind.is_home(); });
    if (home == candidates.end()) {
        return memory_error(
            support::cat("missing home allocation for tensor ", tensor.value, " on tile ", tile));
    }
    return home->address;
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::uint64_t phase) const {
    const AllocationCandidates candidates = at(tensor, tile);
    const auto staging = std::ranges::find_if(candidates, [phase](const Allocation& allocation) {
        return allocation.kind.staging_phase().has_value() && allocation.live_from < phase &&
               phase <= allocation.live_until;
    });
    if (staging != candidates.end()) {
        return staging->address;
    }
    return home_address(tensor, tile);
}

}  // namespace vexa
