#include "vexa/schedule/kernel_metadata.hpp"

#include <algorithm>
#include <array>
#include <charconv>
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
    const std::size_t header = (1 + ends.size()) * sizeof(std::uint32_t);
    std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(header + text.size());
    write_word(block.get(), 0, static_cast<std::uint32_t>(ends.size() / 2));
    for (std::size_t index = 0; index < ends.size(); ++index) {
        write_word(block.get(), 1 + index, ends[index]);
    }
    std::memcpy(block.get() + header, text.data(), text.size());
    metadata.block_ = std::move(block);
    return metadata;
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
