// Grouping items by a small integer key with a counting sort: two passes over the items, no
// comparisons, and every group keeps the order in which its items were visited.
//
//   const auto groups = bucket_by_key<GroupIndex>(tile_count, [&](auto&& visit) {
//       for (GroupIndex g = 0; g < groups.size(); ++g) visit(groups[g].source, g);
//   });
//   // key k's items: groups.items[groups.begin[k] .. groups.begin[k + 1])
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace vexa::lowering {

template <typename T>
struct Buckets {
    // One entry per key and a final end marker.
    std::vector<std::size_t> begin;
    std::vector<T> items;
};

// `for_each_item(visit)` calls `visit(key, item)` for every item, with every key below
// `key_count`; it is run twice and must visit the same items in the same order both times.
template <typename T, typename ForEachItem>
Buckets<T> bucket_by_key(std::size_t key_count, ForEachItem&& for_each_item) {
    Buckets<T> buckets{.begin = std::vector<std::size_t>(key_count + 1, 0)};
    for_each_item([&](std::size_t key, const T&) { ++buckets.begin[key + 1]; });
    std::partial_sum(buckets.begin.begin(), buckets.begin.end(), buckets.begin.begin());
    buckets.items.resize(buckets.begin.back());
    // Placing an item advances its key's start to the next free slot, so afterwards each start
    // holds the next key's start and one shift restores them.
    for_each_item(
        [&](std::size_t key, const T& item) { buckets.items[buckets.begin[key]++] = item; });
    std::shift_right(buckets.begin.begin(), buckets.begin.end(), 1);
    buckets.begin[0] = 0;
    return buckets;
}

}  // namespace vexa::lowering
