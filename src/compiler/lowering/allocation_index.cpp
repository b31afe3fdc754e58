#include "vexa/lowering/allocation_index.hpp"

#include <algorithm>

#include "vexa/support/debug.hpp"

namespace vexa {

std::ostream& operator<<(std::ostream& os, const TensorLocation& location) {
    return support::DebugStruct(os, "TensorLocation")
        .field("tensor", location.tensor)
        .field("tile", location.tile)
        .finish();
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), NO_ALLOCATION) {
    by_location_.reserve(allocations.size());
    // Walking backwards, each allocation becomes the head of its chain and links to the previous
    // head, so every chain ends up in ascending allocation order.
    for (std::size_t i = allocations.size(); i-- > 0;) {
        const TensorLocation location{allocations[i].tensor, allocations[i].tile};
        auto [entry, inserted] = by_location_.try_emplace(location, i);
        if (!inserted) {
            next_[i] = entry->second;
            entry->second = i;
        }
    }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
    const auto head = by_location_.find(TensorLocation{tensor, tile});
    return AllocationCandidates(allocations_, next_,
                                head == by_location_.end() ? NO_ALLOCATION : head->second);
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
