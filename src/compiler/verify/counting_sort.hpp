// A stable counting sort for the verifier's records, whose keys (tiles, phases, dense tensor ids)
// are small integers: linear in the records plus the key range.
#pragma once

#include <cstddef>
#include <vector>

namespace vexa::verify {

// `input` reordered stably by `key(item)`; every key must be below `keys`.
template <typename T, typename Key>
std::vector<T> counting_sort(const std::vector<T>& input, std::size_t keys, Key key) {
    std::vector<std::size_t> start(keys + 1, 0);
    for (const T& item : input) {
        ++start[key(item) + 1];
    }
    for (std::size_t k = 0; k < keys; ++k) {
        start[k + 1] += start[k];
    }
    std::vector<T> output(input.size());
    for (const T& item : input) {
        output[start[key(item)]++] = item;
    }
    return output;
}

}  // namespace vexa::verify
