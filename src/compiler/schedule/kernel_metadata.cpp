#include "vexa/schedule/kernel_metadata.hpp"

#include <algorithm>
#include <stdexcept>

#include "vexa/support/debug.hpp"

namespace vexa {
namespace {

const KernelMetadata::Entries& no_entries() {
    static const KernelMetadata::Entries empty;
    return empty;
}

bool key_less(const KernelMetadata::Entry& entry, std::string_view key) {
    return entry.first < key;
}

// Sorts by key and keeps the first of equal keys; planners mostly hand over sorted entries.
KernelMetadata::Entries sorted_unique(KernelMetadata::Entries entries) {
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::ranges::is_sorted(entries, by_key)) {
        std::ranges::stable_sort(entries, by_key);
    }
    const auto same_key = [](const auto& a, const auto& b) { return a.first == b.first; };
    entries.erase(std::unique(entries.begin(), entries.end(), same_key), entries.end());
    return entries;
}

}  // namespace

KernelMetadata::KernelMetadata(std::initializer_list<Entry> entries)
    : KernelMetadata(Entries(entries)) {}

KernelMetadata::KernelMetadata(Entries entries) {
    if (entries.empty()) {
        return;
    }
    entries_ = std::make_shared<const Entries>(sorted_unique(std::move(entries)));
}

KernelMetadata::KernelMetadata(const std::map<std::string, std::string>& entries)
    : KernelMetadata(Entries(entries.begin(), entries.end())) {}

KernelMetadata::const_iterator KernelMetadata::begin() const {
    return entries_ ? entries_->begin() : no_entries().begin();
}

KernelMetadata::const_iterator KernelMetadata::end() const {
    return entries_ ? entries_->end() : no_entries().end();
}

KernelMetadata::const_iterator KernelMetadata::find(std::string_view key) const {
    const const_iterator found = std::lower_bound(begin(), end(), key, key_less);
    return found != end() && found->first == key ? found : end();
}

const std::string& KernelMetadata::at(std::string_view key) const {
    const const_iterator found = find(key);
    if (found == end()) {
        throw std::out_of_range("kernel metadata has no key " + std::string(key));
    }
    return found->second;
}

void KernelMetadata::insert_or_assign(std::string key, std::string value) {
    Entries entries(begin(), end());
    const auto position = std::lower_bound(entries.begin(), entries.end(), key, key_less);
    if (position != entries.end() && position->first == key) {
        position->second = std::move(value);
    } else {
        entries.emplace(position, std::move(key), std::move(value));
    }
    entries_ = std::make_shared<const Entries>(std::move(entries));
}

bool KernelMetadata::operator==(const KernelMetadata& other) const {
    return entries_ == other.entries_ || std::ranges::equal(*this, other);
}

std::ostream& operator<<(std::ostream& os, const KernelMetadata& metadata) {
    support::debug_map(os, metadata);
    return os;
}

}  // namespace vexa
