#include "vexa/lowering/allocation_index.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "vexa/support/debug.hpp"

namespace vexa {

std::ostream& operator<<(std::ostream& os, const TensorLocation& location) {
    return support::DebugStruct(os, "TensorLocation")
        .field("tensor", location.tensor)
        .field("tile", location.tile)
        .finish();
}

namespace {

// Tensor ids up to about twice the allocation count index the directory directly: the directory
// then costs at most a few words per allocation.
bool ids_are_dense(std::span<const Allocation> allocations) {
    const std::uint64_t limit = 2 * static_cast<std::uint64_t>(allocations.size()) + 64;
    return std::ranges::all_of(allocations,
                               [limit](const Allocation& a) { return a.tensor.value < limit; });
}

std::vector<TensorId> distinct_tensors(std::span<const Allocation> allocations) {
    std::vector<TensorId> tensors;
    tensors.reserve(allocations.size());
    for (const Allocation& allocation : allocations) {
        tensors.push_back(allocation.tensor);
    }
    std::ranges::sort(tensors);
    const auto repeats = std::ranges::unique(tensors);
    tensors.erase(repeats.begin(), repeats.end());
    return tensors;
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations),
      dense_(ids_are_dense(allocations)),
      next_(allocations.size(), NO_ALLOCATION) {
    if (!dense_) {
        sparse_tensors_ = distinct_tensors(allocations);
    }
    link_chains(bucket_by_tensor());
}

AllocationIndex::TensorBuckets AllocationIndex::bucket_by_tensor() const {
    auto entry_of = [this](const Allocation& allocation) {
        return dense_ ? static_cast<std::size_t>(allocation.tensor.value)
                      : sparse_rank(allocation.tensor);
    };
    std::size_t entries = sparse_tensors_.size();
    if (dense_) {
        for (const Allocation& allocation : allocations_) {
            entries = std::max(entries, entry_of(allocation) + 1);
        }
    }
    // A counting sort, which keeps the positions within each bucket ascending. Placing a position
    // advances its bucket's start to the next free slot, so afterwards each start holds the next
    // bucket's start and one shift restores them.
    TensorBuckets buckets{.begin = std::vector<std::uint64_t>(entries + 1, 0),
                          .positions = std::vector<std::uint64_t>(allocations_.size())};
    for (const Allocation& allocation : allocations_) {
        ++buckets.begin[entry_of(allocation) + 1];
    }
    std::partial_sum(buckets.begin.begin(), buckets.begin.end(), buckets.begin.begin());
    for (std::size_t i = 0; i < allocations_.size(); ++i) {
        buckets.positions[buckets.begin[entry_of(allocations_[i])]++] = i;
    }
    std::shift_right(buckets.begin.begin(), buckets.begin.end(), 1);
    buckets.begin[0] = 0;
    return buckets;
}

void AllocationIndex::link_chains(TensorBuckets buckets) {
    const std::size_t entries = buckets.begin.size() - 1;
    head_begin_.assign(entries + 1, 0);
    heads_.reserve(allocations_.size());
    auto tile_then_position = [this](std::uint64_t a, std::uint64_t b) {
        return std::pair{allocations_[a].tile, a} < std::pair{allocations_[b].tile, b};
    };
    for (std::size_t entry = 0; entry < entries; ++entry) {
        head_begin_[entry] = heads_.size();
        const auto first =
            buckets.positions.begin() + static_cast<std::ptrdiff_t>(buckets.begin[entry]);
        const auto last =
            buckets.positions.begin() + static_cast<std::ptrdiff_t>(buckets.begin[entry + 1]);
        // Each run of one tile is that location's chain; its first position is the head.
        std::sort(first, last, tile_then_position);
        for (auto position = first; position != last; ++position) {
            const std::uint16_t tile = allocations_[*position].tile;
            if (position != first && allocations_[*(position - 1)].tile == tile) {
                next_[*(position - 1)] = *position;
            } else {
                heads_.push_back(TileHead{tile, *position});
            }
        }
    }
    head_begin_[entries] = heads_.size();
}

std::size_t AllocationIndex::sparse_rank(TensorId tensor) const {
    return static_cast<std::size_t>(std::ranges::lower_bound(sparse_tensors_, tensor) -
                                    sparse_tensors_.begin());
}

std::optional<std::size_t> AllocationIndex::directory_entry(TensorId tensor) const {
    // The directory has one entry per tensor and a final end marker.
    const std::size_t entries = head_begin_.size() - 1;
    const std::size_t entry =
        dense_ ? static_cast<std::size_t>(std::min<std::uint64_t>(tensor.value, entries))
               : sparse_rank(tensor);
    if (entry >= entries || (!dense_ && sparse_tensors_[entry] != tensor)) {
        return std::nullopt;
    }
    return entry;
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
    std::uint64_t first = NO_ALLOCATION;
    if (const auto entry = directory_entry(tensor)) {
        const auto begin = heads_.begin() + static_cast<std::ptrdiff_t>(head_begin_[*entry]);
        const auto end = heads_.begin() + static_cast<std::ptrdiff_t>(head_begin_[*entry + 1]);
        const auto head = std::lower_bound(
            begin, end, tile, [](const TileHead& h, std::uint16_t t) { return h.tile < t; });
        if (head != end && head->tile == tile) {
            first = head->first;
        }
    }
    return AllocationCandidates(allocations_, next_, first);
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
