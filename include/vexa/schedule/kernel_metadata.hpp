// Kernel metadata: free-form string annotations on a kernel command, carried into its lowered form.
//
//   KernelMetadata metadata{{"label", "blocked bias add"}, {"row_start", "12"}};
//   metadata.at("row_start");                   // "12"
//   for (const auto& [key, value] : metadata)   // in key order
//
// An ordered map from string to string that is immutable once built and shared on copy: a schedule
// of a whole model carries millions of commands, and lowering, composing and copying schedules
// copies each command's annotations. Copies cost a reference count; a change builds new entries,
// so no other holder sees it. Equal keys given at construction keep the first value.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa {

class KernelMetadata {
  public:
    using Entry = std::pair<std::string, std::string>;
    using Entries = std::vector<Entry>;
    using const_iterator = Entries::const_iterator;

    KernelMetadata() = default;
    KernelMetadata(std::initializer_list<Entry> entries);
    KernelMetadata(Entries entries);
    KernelMetadata(const std::map<std::string, std::string>& entries);

    const_iterator begin() const;
    const_iterator end() const;
    std::size_t size() const { return entries_ ? entries_->size() : 0; }
    bool empty() const { return size() == 0; }

    // The entry with this key, or end().
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != end(); }
    // The value of this key; throws std::out_of_range when there is none, as a map does.
    const std::string& at(std::string_view key) const;

    // Sets one key in a fresh copy of the entries.
    void insert_or_assign(std::string key, std::string value);

    // Compares the entries, not their identities.
    bool operator==(const KernelMetadata& other) const;

  private:
    std::shared_ptr<const Entries> entries_;
};

// Prints `{"key": "value", ...}` in key order.
std::ostream& operator<<(std::ostream& os, const KernelMetadata& metadata);

}  // namespace vexa
