/*
 * Indexes a span of allocations so that the allocations of one tensor on one tile can be listed
 * without scanning the whole span. The constructor picks a directory keyed either directly by
 * tensor id or by rank among the sorted distinct ids. It then counting-sorts allocation positions
 * by that key. link_chains turns each key's positions into per-tile chains: a tile-sorted run of
 * TileHead entries per key, delimited by head_begin_, plus next_ links from each position to the
 * following one on the same tile. at() binary-searches for the head and hands the chain to
 * AllocationCandidates, and the address lookups are built on at().
 */
#include "vexa/lowering/allocation_index.hpp"

#include "buckets.hpp"

#include <algorithm>
#include <utility>

#include "support/debug.hpp"

namespace vexa {

namespace {

// Tensor ids up to about twice the allocation count index the directory directly: the directory
// then costs at most a few words per allocation.
bool ids_are_dense(std::span<const Allocation> allocations) {
    // Example: 10 allocations give a limit of 84, so any id of 84 or more switches the index to
    // the sparse directory; an empty span passes all_of and stays dense.
    const std::uint64_t limit = 2 * static_cast<std::uint64_t>(allocations.size()) + 64;
    return std::ranges::all_of(allocations,
                               [limit](const Allocation& a) { return a.tensor.value < limit; });
}

// Sorted, duplicate-free tensor ids; in sparse mode an id's position here is its directory entry,
// found by sparse_rank.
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
    // sparse_tensors_ must be filled before entry_of runs, since sparse_rank searches it.
    if (!dense_) {
        sparse_tensors_ = distinct_tensors(allocations);
    }
    auto entry_of = [this](const Allocation& allocation) {
        return dense_ ? static_cast<std::size_t>(allocation.tensor.value)
                      : sparse_rank(allocation.tensor);
    };
    // Sparse: one entry per distinct id. Dense: the largest id plus one, e.g. ids {0, 5, 5} give 6
    // entries, of which 1 to 4 are empty ranges; no allocations give 0 entries.
    std::size_t entries = sparse_tensors_.size();
    if (dense_) {
        for (const Allocation& allocation : allocations) {
            entries = std::max(entries, entry_of(allocation) + 1);
        }
    }
    // Positions grouped by tensor, ascending within each tensor.
    auto by_tensor = lowering::bucket_by_key<std::uint64_t>(entries, [&](auto&& visit) {
        // bucket_by_key runs this loop twice; visiting positions in ascending order leaves each
        // tensor's positions ascending.
        for (std::uint64_t i = 0; i < allocations.size(); ++i) {
            visit(entry_of(allocations[i]), i);
        }
    });
    link_chains(by_tensor.begin, std::move(by_tensor.items));
}

void AllocationIndex::link_chains(std::span<const std::size_t> tensor_begin,
                                  std::vector<std::uint64_t> positions) {
    const std::size_t entries = tensor_begin.size() - 1;
    head_begin_.assign(entries + 1, 0);
    heads_.reserve(allocations_.size());
    // Ties on tile fall back to position; std::sort is not stable, so this tie-break is what keeps
    // every chain in ascending position order.
    auto tile_then_position = [this](std::uint64_t a, std::uint64_t b) {
        return std::pair{allocations_[a].tile, a} < std::pair{allocations_[b].tile, b};
    };
    for (std::size_t entry = 0; entry < entries; ++entry) {
        // Each entry's heads come out sorted by tile, which the lower_bound in at() relies on.
        head_begin_[entry] = heads_.size();
        const auto first = positions.begin() + static_cast<std::ptrdiff_t>(tensor_begin[entry]);
        const auto last = positions.begin() + static_cast<std::ptrdiff_t>(tensor_begin[entry + 1]);
        // Each run of one tile is that location's chain; its first position is the head.
        std::sort(first, last, tile_then_position);
        for (auto position = first; position != last; ++position) {
            const std::uint16_t tile = allocations_[*position].tile;
            // Example: sorted (tile 3, pos 1), (tile 3, pos 4), (tile 7, pos 2) give heads {3, 1}
            // and {7, 2} and next_[1] = 4.
            if (position != first && allocations_[*(position - 1)].tile == tile) {
                next_[*(position - 1)] = *position;
            } else {
                heads_.push_back(TileHead{tile, *position});
            }
        }
    }
    head_begin_[entries] = heads_.size();
}

// Index of the first stored id not below tensor; for an absent id this is where it would sit, so
// callers must compare the id found there.
std::size_t AllocationIndex::sparse_rank(TensorId tensor) const {
    return static_cast<std::size_t>(std::ranges::lower_bound(sparse_tensors_, tensor) -
                                    sparse_tensors_.begin());
}

std::optional<std::size_t> AllocationIndex::directory_entry(TensorId tensor) const {
    // The directory has one entry per tensor and a final end marker.
    const std::size_t entries = head_begin_.size() - 1;
    // Clamping to entries makes any id past the directory, even one too large for size_t, fail the
    // bound check below.
    const std::size_t entry =
        dense_ ? static_cast<std::size_t>(std::min<std::uint64_t>(tensor.value, entries))
               : sparse_rank(tensor);
    if (entry >= entries || (!dense_ && sparse_tensors_[entry] != tensor)) {
        return std::nullopt;
    }
    return entry;
}

// Candidates start at the tile's chain head, or at NO_ALLOCATION (none) when the tensor has no
// entry or no allocation on that tile.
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

// The first home allocation in position order wins; without one the error names the tensor and
// tile.
Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
    const AllocationCandidates candidates = at(tensor, tile);
    const auto home = std::ranges::find_if(
        candidates, [](const Allocation& allocation) { return allocation.kind.is_home(); });
    if (home == candidates.end()) {
        return unexpected_with_context(
            memory_error(support::cat("missing home allocation for tensor ", tensor.value,
                                      " on tile ", tile))
                .error(),
            {.tile = tile, .tensor = tensor.value});
    }
    return home->address;
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::uint64_t phase) const {
    const AllocationCandidates candidates = at(tensor, tile);
    // A staging copy counts when live_from < phase <= live_until, e.g. live_from 2 and live_until
    // 5 serve phases 3 to 5; the first such copy wins, otherwise the home address or its error is
    // returned.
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
