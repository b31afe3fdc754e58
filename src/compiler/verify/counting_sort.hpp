// A stable counting sort for the verifier's records, whose keys (tiles, phases, dense tensor ids)
// are small integers: linear in the records plus the key range.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "support/parallel.hpp"

namespace vexa::verify {

// Records grouped by a small key: group k is items[begin[k] .. begin[k + 1]), in input order.
template <typename T>
struct Groups {
    std::vector<T> items;
    std::vector<std::size_t> begin;

    // Group `key`; empty for a key beyond the groups.
    std::span<const T> at(std::size_t key) const {
        if (key + 1 >= begin.size()) {
            return {};
        }
        return std::span(items).subspan(begin[key], begin[key + 1] - begin[key]);
    }
};

// `input` grouped stably by `key(item)`; every key must be below `keys`.
template <typename T, typename Key>
Groups<T> group_by(const std::vector<T>& input, std::size_t keys, Key key) {
    Groups<T> groups{std::vector<T>(input.size()), std::vector<std::size_t>(keys + 1, 0)};
    for (const T& item : input) {
        ++groups.begin[key(item) + 1];
    }
    for (std::size_t k = 0; k < keys; ++k) {
        groups.begin[k + 1] += groups.begin[k];
    }
    std::vector<std::size_t> next(groups.begin.begin(), groups.begin.end() - 1);
    for (const T& item : input) {
        groups.items[next[key(item)]++] = item;
    }
    return groups;
}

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

// The same order as `counting_sort`, written into `output` by `chunks` threads: each consecutive
// chunk of the input counts its keys, then places its records after those of the same key in the
// chunks before it. Takes `chunks` arrays of `keys` counts.
template <typename T, typename Key>
void counting_sort(const std::vector<T>& input, std::vector<T>& output, std::size_t keys, Key key,
                   std::size_t chunks) {
    auto bounds = [&](std::size_t chunk) {
        return std::pair(input.size() * chunk / chunks, input.size() * (chunk + 1) / chunks);
    };
    std::vector<std::vector<std::size_t>> next(chunks);
    support::parallel_for(chunks, static_cast<unsigned>(chunks), 1, [&](std::size_t chunk) {
        next[chunk].assign(keys, 0);
        const auto [begin, end] = bounds(chunk);
        for (std::size_t position = begin; position < end; ++position) {
            ++next[chunk][key(input[position])];
        }
    });
    std::size_t placed = 0;
    for (std::size_t k = 0; k < keys; ++k) {
        for (std::vector<std::size_t>& counts : next) {
            const std::size_t count = counts[k];
            counts[k] = placed;
            placed += count;
        }
    }
    output.resize(input.size());
    support::parallel_for(chunks, static_cast<unsigned>(chunks), 1, [&](std::size_t chunk) {
        const auto [begin, end] = bounds(chunk);
        for (std::size_t position = begin; position < end; ++position) {
            output[next[chunk][key(input[position])]++] = input[position];
        }
    });
}

}  // namespace vexa::verify
