#include "vexa/schedule/kernel_metadata.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "support/debug.hpp"

namespace vexa {
namespace {

// Sorts by key and keeps the first of equal keys; planners mostly hand over sorted entries.
KernelMetadata::Entries sorted_unique(KernelMetadata::Entries entries) {
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    // A stable insertion sort: metadata holds a handful of entries, and an equal key must stay
    // behind the first one given.
    for (auto next = entries.begin(); next != entries.end(); ++next) {
        const auto position = std::upper_bound(entries.begin(), next, *next, by_key);
        std::rotate(position, next, next + 1);
    }
    const auto same_key = [](const auto& a, const auto& b) { return a.first == b.first; };
    entries.erase(std::unique(entries.begin(), entries.end(), same_key), entries.end());
    return entries;
}

std::uint32_t read_word(const char* block, std::size_t index) {
    std::uint32_t word = 0;
    std::memcpy(&word, block + index * sizeof word, sizeof word);
    return word;
}

void write_word(char* block, std::size_t index, std::uint32_t word) {
    std::memcpy(block + index * sizeof word, &word, sizeof word);
}

// The keys of one kind of annotation. A whole model annotates millions of commands with a few
// dozen key lists, so a block refers to its list instead of repeating the key text.
struct KeyList {
    // Every key preceded by its length in one byte; also the list's identity.
    std::string signature;
    std::vector<std::string_view> keys;
};

// Key lists are kept for the life of the process, so blocks refer to them by plain pointer. Past
// `MAX_KEY_LISTS` (a caller inventing keys without end) new lists stay inside their blocks.
class KeyLists {
  public:
    static constexpr std::size_t MAX_KEY_LISTS = 4096;
    static constexpr std::size_t MAX_SIGNATURE = 512;

    // Never destroyed: blocks that outlive static destruction may still refer to a list.
    static KeyLists& instance() {
        static KeyLists* lists = new KeyLists;
        return *lists;
    }

    const KeyList* find_or_add(std::string_view signature) {
        // Planners alternate between a few lists; a per-thread memory of the latest ones spares
        // the lock.
        thread_local std::array<const KeyList*, 8> recent{};
        thread_local std::size_t next_recent = 0;
        for (const KeyList* list : recent) {
            if (list != nullptr && list->signature == signature) {
                return list;
            }
        }
        const KeyList* list = find_or_add_locked(signature);
        if (list != nullptr) {
            recent[next_recent] = list;
            next_recent = (next_recent + 1) % recent.size();
        }
        return list;
    }

  private:
    const KeyList* find_or_add_locked(std::string_view signature) {
        const std::lock_guard lock(mutex_);
        if (const auto found = lists_.find(signature); found != lists_.end()) {
            return found->second.get();
        }
        if (lists_.size() == MAX_KEY_LISTS) {
            return nullptr;
        }
        auto list = std::make_unique<KeyList>();
        list->signature = std::string(signature);
        for (std::size_t at = 0; at < list->signature.size();) {
            const auto length = static_cast<unsigned char>(list->signature[at]);
            list->keys.push_back(std::string_view(list->signature).substr(at + 1, length));
            at += 1 + length;
        }
        const KeyList* stored = list.get();
        lists_.emplace(std::string_view(stored->signature), std::move(list));
        return stored;
    }

    std::mutex mutex_;
    std::unordered_map<std::string_view, std::unique_ptr<KeyList>> lists_;
};

// The shared key list of these entries, or null when they are too long to share.
const KeyList* shared_keys(std::string_view text, std::span<const std::uint32_t> ends) {
    std::array<char, KeyLists::MAX_SIGNATURE> signature{};
    std::size_t size = 0;
    for (std::size_t index = 0; index < ends.size(); index += 2) {
        const std::uint32_t start = index == 0 ? 0 : ends[index - 1];
        const std::uint32_t length = ends[index] - start;
        if (length > UINT8_MAX || size + 1 + length > signature.size()) {
            return nullptr;
        }
        signature[size] = static_cast<char>(length);
        std::memcpy(signature.data() + size + 1, text.data() + start, length);
        size += 1 + length;
    }
    return KeyLists::instance().find_or_add(std::string_view(signature.data(), size));
}

// Block layouts. Both start with the entry count and a layout word.
// - SHARED_KEYS: then a `KeyList*`, the end of every value in the text, and the values' text.
// - OWN_KEYS: then the end of every key and value in the text, and the text (keys and values
//   back to back).
constexpr std::uint32_t OWN_KEYS = 0;
constexpr std::uint32_t SHARED_KEYS = 1;
constexpr std::size_t HEADER_WORDS = 2;
constexpr std::size_t POINTER_WORDS = sizeof(std::uintptr_t) / sizeof(std::uint32_t);
// Where a SHARED_KEYS block's value ends start, in words.
constexpr std::size_t VALUE_ENDS = HEADER_WORDS + POINTER_WORDS;

void write_key_list(char* block, const KeyList* keys) {
    const auto address = std::bit_cast<std::uintptr_t>(keys);
    std::memcpy(block + HEADER_WORDS * sizeof(std::uint32_t), &address, sizeof address);
}

const KeyList* read_key_list(const char* block) {
    std::uintptr_t address = 0;
    std::memcpy(&address, block + HEADER_WORDS * sizeof(std::uint32_t), sizeof address);
    return std::bit_cast<const KeyList*>(address);
}

std::shared_ptr<const char[]> block_with_own_keys(std::string_view text,
                                                  std::span<const std::uint32_t> ends) {
    const std::size_t header = (HEADER_WORDS + ends.size()) * sizeof(std::uint32_t);
    std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(header + text.size());
    write_word(block.get(), 0, static_cast<std::uint32_t>(ends.size() / 2));
    write_word(block.get(), 1, OWN_KEYS);
    for (std::size_t index = 0; index < ends.size(); ++index) {
        write_word(block.get(), HEADER_WORDS + index, ends[index]);
    }
    std::memcpy(block.get() + header, text.data(), text.size());
    return block;
}

std::shared_ptr<const char[]> block_with_shared_keys(const KeyList* keys, std::string_view text,
                                                     std::span<const std::uint32_t> ends) {
    const std::size_t count = ends.size() / 2;
    std::size_t value_bytes = 0;
    for (std::size_t index = 0; index < count; ++index) {
        value_bytes += ends[2 * index + 1] - ends[2 * index];
    }
    const std::size_t header = (VALUE_ENDS + count) * sizeof(std::uint32_t);
    std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(header + value_bytes);
    write_word(block.get(), 0, static_cast<std::uint32_t>(count));
    write_word(block.get(), 1, SHARED_KEYS);
    write_key_list(block.get(), keys);
    std::uint32_t written = 0;
    for (std::size_t index = 0; index < count; ++index) {
        const std::string_view value =
            text.substr(ends[2 * index], ends[2 * index + 1] - ends[2 * index]);
        std::memcpy(block.get() + header + written, value.data(), value.size());
        written += static_cast<std::uint32_t>(value.size());
        write_word(block.get(), VALUE_ENDS + index, written);
    }
    return block;
}

}  // namespace

KernelMetadata::KernelMetadata(std::initializer_list<Entry> entries)
    : KernelMetadata(Entries(entries)) {}

KernelMetadata::KernelMetadata(Entries entries) {
    if (entries.empty()) {
        return;
    }
    entries = sorted_unique(std::move(entries));
    KernelMetadataBuilder builder;
    for (const auto& [key, value] : entries) {
        builder.add(key, value);
    }
    *this = builder.build();
}

KernelMetadata KernelMetadata::pack(std::string_view text, std::span<const std::uint32_t> ends) {
    KernelMetadata metadata;
    if (ends.empty()) {
        return metadata;
    }
    const KeyList* keys = shared_keys(text, ends);
    metadata.block_ = keys == nullptr ? block_with_own_keys(text, ends)
                                      : block_with_shared_keys(keys, text, ends);
    return metadata;
}

KernelMetadata::KernelMetadata(const std::map<std::string, std::string>& entries)
    : KernelMetadata(Entries(entries.begin(), entries.end())) {}

std::size_t KernelMetadata::size() const {
    return block_ ? read_word(block_.get(), 0) : 0;
}

KernelMetadata::value_type KernelMetadata::entry(std::size_t index) const {
    const char* block = block_.get();
    const std::size_t count = size();
    if (read_word(block, 1) == SHARED_KEYS) {
        const KeyList* keys = read_key_list(block);
        const char* values = block + (VALUE_ENDS + count) * sizeof(std::uint32_t);
        const std::uint32_t start = index == 0 ? 0 : read_word(block, VALUE_ENDS + index - 1);
        const std::uint32_t end = read_word(block, VALUE_ENDS + index);
        return {keys->keys[index], std::string_view(values + start, end - start)};
    }
    const char* text = block + (HEADER_WORDS + 2 * count) * sizeof(std::uint32_t);
    const std::size_t ends = HEADER_WORDS;
    const std::uint32_t key_start = index == 0 ? 0 : read_word(block, ends + 2 * index - 1);
    const std::uint32_t key_end = read_word(block, ends + 2 * index);
    const std::uint32_t value_end = read_word(block, ends + 2 * index + 1);
    return {std::string_view(text + key_start, key_end - key_start),
            std::string_view(text + key_end, value_end - key_end)};
}

KernelMetadata::const_iterator KernelMetadata::find(std::string_view key) const {
    const const_iterator found = std::partition_point(
        begin(), end(), [key](const value_type& entry) { return entry.first < key; });
    return found != end() && (*found).first == key ? found : end();
}

std::string KernelMetadata::at(std::string_view key) const {
    const const_iterator found = find(key);
    if (found == end()) {
        throw std::out_of_range("kernel metadata has no key " + std::string(key));
    }
    return std::string((*found).second);
}

void KernelMetadata::insert_or_assign(std::string key, std::string value) {
    Entries entries{{std::move(key), std::move(value)}};
    for (const auto& [old_key, old_value] : *this) {
        entries.emplace_back(old_key, old_value);
    }
    *this = KernelMetadata(std::move(entries));
}

bool KernelMetadata::operator==(const KernelMetadata& other) const {
    return block_ == other.block_ || std::ranges::equal(*this, other);
}

std::ostream& operator<<(std::ostream& os, const KernelMetadata& metadata) {
    support::debug_map(os, metadata);
    return os;
}

// Room for the annotations planners write (about a dozen short entries), so that building one
// grows nothing: planners build one per command.
KernelMetadataBuilder::KernelMetadataBuilder() {
    text_.reserve(256);
    ends_.reserve(24);
}

KernelMetadataBuilder& KernelMetadataBuilder::add(std::string_view key, std::string_view value) {
    if (text_.size() + key.size() + value.size() > UINT32_MAX) {
        throw std::length_error("kernel metadata larger than 4 GiB");
    }
    text_.append(key);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    text_.append(value);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    return *this;
}

KernelMetadataBuilder& KernelMetadataBuilder::add(std::string_view key, std::uint64_t value) {
    std::array<char, 20> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    return add(key, std::string_view(digits.data(), written.ptr));
}

KernelMetadata KernelMetadataBuilder::build() const {
    const std::size_t count = ends_.size() / 2;
    const auto key = [&](std::size_t index) {
        const std::uint32_t start = index == 0 ? 0 : ends_[2 * index - 1];
        return std::string_view(text_).substr(start, ends_[2 * index] - start);
    };
    for (std::size_t index = 1; index < count; ++index) {
        if (!(key(index - 1) < key(index))) {
            KernelMetadata::Entries entries;
            entries.reserve(count);
            for (const auto& [entry_key, value] : KernelMetadata::pack(text_, ends_)) {
                entries.emplace_back(entry_key, value);
            }
            return KernelMetadata(std::move(entries));
        }
    }
    return KernelMetadata::pack(text_, ends_);
}

}  // namespace vexa
