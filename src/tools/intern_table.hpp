// Numbering of distinct values, for the program image writer: every value that repeats is stored
// once and referenced by its number.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa::tools {

// Mixes `value` into the running hash `hash`.
constexpr std::uint64_t mix_hash(std::uint64_t hash, std::uint64_t value) {
    hash = (hash ^ value) * 0x9e3779b97f4a7c15ULL;
    return hash ^ (hash >> 29);
}

// Numbers distinct keys in first-use order. Keys are found through an open-addressing table that
// holds each key's number beside the high half of its hash, so interning allocates nothing per
// key, rarely compares keys that differ, and grows without hashing keys again. A key may be a
// view into data that outlives the table.
template <typename Key, typename Hash, typename Equal>
class InternTable {
  public:
    struct Interned {
        std::uint32_t number = 0;
        // Whether the key was new.
        bool inserted = false;
    };

    void reserve(std::size_t keys) {
        keys_.reserve(keys);
        if (keys * 2 > slots_.size()) {
            rehash(std::bit_ceil(std::max<std::size_t>(MIN_SLOTS, keys * 2)));
        }
    }

    Interned insert(const Key& key) {
        if ((keys_.size() + 1) * 2 > slots_.size()) {
            rehash(std::max(MIN_SLOTS, slots_.size() * 2));
        }
        const auto tag = static_cast<std::uint32_t>(Hash{}(key) >> 32);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = tag & mask;; slot = (slot + 1) & mask) {
            if (slots_[slot] == EMPTY) {
                const auto number = static_cast<std::uint32_t>(keys_.size());
                slots_[slot] = (std::uint64_t{tag} << 32) | number;
                keys_.push_back(key);
                return {number, true};
            }
            const auto number = static_cast<std::uint32_t>(slots_[slot]);
            if (slots_[slot] >> 32 == tag && Equal{}(keys_[number], key)) {
                return {number, false};
            }
        }
    }

    std::uint32_t intern(const Key& key) { return insert(key).number; }

    // In number order.
    const std::vector<Key>& keys() const { return keys_; }
    std::size_t size() const { return keys_.size(); }

  private:
    static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
    static constexpr std::size_t MIN_SLOTS = 64;

    void rehash(std::size_t slot_count) {
        std::vector<std::uint64_t> old(slot_count, EMPTY);
        old.swap(slots_);
        const std::size_t mask = slot_count - 1;
        for (const std::uint64_t entry : old) {
            if (entry == EMPTY) {
                continue;
            }
            std::size_t slot = (entry >> 32) & mask;
            while (slots_[slot] != EMPTY) {
                slot = (slot + 1) & mask;
            }
            slots_[slot] = entry;
        }
    }

    std::vector<std::uint64_t> slots_;
    std::vector<Key> keys_;
};

}  // namespace vexa::tools
