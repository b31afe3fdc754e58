#include "vexa/schedule/kernel_metadata.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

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

}  // namespace

KernelMetadata::KernelMetadata(std::initializer_list<Entry> entries)
    : KernelMetadata(Entries(entries)) {}

KernelMetadata::KernelMetadata(Entries entries) {
    if (entries.empty()) {
        return;
    }
    entries = sorted_unique(std::move(entries));
    const std::size_t words = 1 + 2 * entries.size();
    std::size_t text_bytes = 0;
    for (const auto& [key, value] : entries) {
        text_bytes += key.size() + value.size();
    }
    if (text_bytes > UINT32_MAX) {
        throw std::length_error("kernel metadata larger than 4 GiB");
    }
    const std::size_t header = words * sizeof(std::uint32_t);
    std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(header + text_bytes);
    write_word(block.get(), 0, static_cast<std::uint32_t>(entries.size()));
    std::size_t end = 0;
    std::size_t word = 1;
    for (const auto& [key, value] : entries) {
        for (const std::string& text : {std::cref(key), std::cref(value)}) {
            std::memcpy(block.get() + header + end, text.data(), text.size());
            end += text.size();
            write_word(block.get(), word++, static_cast<std::uint32_t>(end));
        }
    }
    block_ = std::move(block);
}

KernelMetadata::KernelMetadata(const std::map<std::string, std::string>& entries)
    : KernelMetadata(Entries(entries.begin(), entries.end())) {}

std::size_t KernelMetadata::size() const {
    return block_ ? read_word(block_.get(), 0) : 0;
}

KernelMetadata::value_type KernelMetadata::entry(std::size_t index) const {
    const char* text = block_.get() + (1 + 2 * size()) * sizeof(std::uint32_t);
    const std::uint32_t key_start = index == 0 ? 0 : read_word(block_.get(), 2 * index);
    const std::uint32_t key_end = read_word(block_.get(), 2 * index + 1);
    const std::uint32_t value_end = read_word(block_.get(), 2 * index + 2);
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

}  // namespace vexa
