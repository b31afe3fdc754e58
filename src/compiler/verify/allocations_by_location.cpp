/*
 * Numbers every distinct (tensor, tile) pair that has an allocation and lists each pair's
 * allocation indices. The constructor first maps tensor ids to directory entries, either directly
 * or by rank among the sorted distinct ids. It then sorts the allocations by tile and then by
 * entry, and cuts the sorted run into locations. `find` searches an entry's ascending tiles and
 * returns a location, and `at` turns a location into its allocation indices.
 */
#include "allocations_by_location.hpp"

#include <algorithm>

#include "counting_sort.hpp"
#include "support/parallel.hpp"

namespace vexa::verify {
namespace {

// Tensor ids below about twice the allocation count index the directory directly: it then costs
// a few words per allocation.
bool ids_are_dense(std::span<const Allocation> allocations) {
    // With 100 allocations the limit is 2 * 100 + 64 = 264, so ids up to 263 stay dense. An empty
    // span is dense, because all_of holds.
    const std::uint64_t limit = 2 * std::uint64_t{allocations.size()} + 64;
    return std::ranges::all_of(allocations,
                               [limit](const Allocation& a) { return a.tensor.value < limit; });
}

// Sorted and unique, so a tensor's entry is its position here, and `entry_of` finds it by binary
// search.
std::vector<std::uint64_t> distinct_tensors(std::span<const Allocation> allocations) {
    std::vector<std::uint64_t> tensors;
    tensors.reserve(allocations.size());
    for (const Allocation& allocation : allocations) {
        tensors.push_back(allocation.tensor.value);
    }
    std::ranges::sort(tensors);
    const auto repeats = std::ranges::unique(tensors);
    tensors.erase(repeats.begin(), repeats.end());
    return tensors;
}

}  // namespace

AllocationsByLocation::AllocationsByLocation(std::span<const Allocation> allocations,
                                             unsigned threads)
    : dense_(ids_are_dense(allocations)) {
    if (!dense_) {
        sparse_tensors_ = distinct_tensors(allocations);
    }
    // `entry_of` reads `entries_` and `sparse_tensors_`, so both must be final before `keyed` is
    // filled below.
    entries_ = sparse_tensors_.size();
    for (const Allocation& allocation : allocations) {
        if (dense_) {
            entries_ = std::max(entries_, static_cast<std::size_t>(allocation.tensor.value) + 1);
        }
        tiles_ = std::max(tiles_, std::size_t{allocation.tile} + 1);
    }
    // Consecutive chunks of the allocations on threads of their own. Sorting by tensor takes an
    // array of counts per tensor and chunk, so there are only a few chunks.
    constexpr std::size_t MAX_CHUNKS = 4;
    // For example, 200000 allocations on 8 threads give 200000 / 65536 = 3 chunks. Fewer than
    // 65536 allocations give one chunk.
    constexpr std::size_t MIN_CHUNK = 1 << 16;
    const std::size_t chunks = std::clamp<std::size_t>(
        allocations.size() / MIN_CHUNK, 1,
        std::min<std::size_t>(MAX_CHUNKS, support::resolve_thread_count(threads)));
    // Each record carries its keys, so the sorts and the grouping read them in sequence instead
    // of gathering allocations in a scattered order.
    std::vector<Keyed> keyed(allocations.size());
    support::parallel_for(
        allocations.size(), static_cast<unsigned>(chunks),
        (allocations.size() + chunks - 1) / chunks, [&](std::size_t index) {
            keyed[index] = {entry_of(allocations[index].tensor), allocations[index].tile, index};
        });
    std::vector<Keyed> by_tile;
    // Both sorts are stable and start from index order, so after the second sort the records are
    // ordered by entry, then tile, then index.
    counting_sort(
        keyed, by_tile, tiles_, [](const Keyed& k) { return std::size_t{k.tile}; }, chunks);
    counting_sort(
        by_tile, keyed, entries_, [](const Keyed& k) { return k.entry; }, chunks);

    order_.resize(keyed.size());
    entry_begin_.assign(entries_ + 1, 0);
    location_begin_.reserve(allocations.size() + 1);
    location_tile_.reserve(allocations.size());
    std::size_t entry = 0;
    for (std::size_t position = 0; position < keyed.size(); ++position) {
        const Keyed& current = keyed[position];
        order_[position] = current.index;
        // A record with the same entry and tile as the one before it joins the current location.
        if (position > 0 && keyed[position - 1].entry == current.entry &&
            keyed[position - 1].tile == current.tile) {
            continue;
        }
        // Entries skipped here have no allocations, so each gets an empty range that starts where
        // the next entry's range starts.
        while (entry < current.entry) {
            entry_begin_[++entry] = location_tile_.size();
        }
        location_begin_.push_back(position);
        location_tile_.push_back(current.tile);
    }
    // Closes the entries after the last record's entry, including every entry when there are no
    // allocations.
    while (entry < entries_) {
        entry_begin_[++entry] = location_tile_.size();
    }
    // The sentinel lets `at` take `location + 1` for the last location.
    location_begin_.push_back(order_.size());
}

std::size_t AllocationsByLocation::entry_of(TensorId tensor) const {
    if (dense_) {
        // An id in range that has no allocation still gets an entry, but its range is empty, so
        // `find` returns NO_LOCATION.
        return tensor.value < entries_ ? static_cast<std::size_t>(tensor.value) : NO_LOCATION;
    }
    auto found = std::ranges::lower_bound(sparse_tensors_, tensor.value);
    if (found == sparse_tensors_.end() || *found != tensor.value) {
        return NO_LOCATION;
    }
    return static_cast<std::size_t>(found - sparse_tensors_.begin());
}

std::size_t AllocationsByLocation::find(TensorId tensor, std::uint16_t tile) const {
    const std::size_t entry = entry_of(tensor);
    if (entry == NO_LOCATION) {
        return NO_LOCATION;
    }
    const auto tiles =
        std::span(location_tile_)
            .subspan(entry_begin_[entry], entry_begin_[entry + 1] - entry_begin_[entry]);
    auto found = std::ranges::lower_bound(tiles, tile);
    if (found == tiles.end() || *found != tile) {
        return NO_LOCATION;
    }
    // Locations are numbered in the same order as `location_tile_`, so the position found is the
    // location number.
    return entry_begin_[entry] + static_cast<std::size_t>(found - tiles.begin());
}

std::span<const std::size_t> AllocationsByLocation::at(std::size_t location) const {
    // This also covers NO_LOCATION, which lets `at(find(...))` return an empty span.
    if (location >= location_count()) {
        return {};
    }
    return std::span(order_).subspan(location_begin_[location],
                                     location_begin_[location + 1] - location_begin_[location]);
}

}  // namespace vexa::verify
