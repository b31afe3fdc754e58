// Kernel metadata: free-form string annotations on a kernel command, carried into its lowered form.
//
//   KernelMetadata metadata{{"label", "blocked bias add"}, {"row_start", "12"}};
//   metadata.at("row_start");                   // "12"
//   for (const auto& [key, value] : metadata)   // in key order, as string views
//
// An ordered map from string to string, immutable once built and shared on copy: a schedule of a
// whole model carries hundreds of thousands of commands, and lowering, composing and copying
// schedules copies each command's annotations. The values sit packed in one shared block, with
// their keys or with a reference to a key list that every annotation with the same keys shares, so
// building one costs one allocation and a copy costs a reference count. A change builds a new
// block, so no other holder sees it. Equal keys given at construction keep the first value.
//
// Planners that annotate many commands build each one with `KernelMetadataBuilder`, which packs
// keys and values (numbers written in decimal) straight into the block:
//
//   KernelMetadata metadata = KernelMetadataBuilder().add("label", "bias").add("rows", 12).build();
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa {

class KernelMetadata {
  public:
    // What a metadata is built from.
    using Entry = std::pair<std::string, std::string>;
    using Entries = std::vector<Entry>;
    // What iterating one yields; views into the shared block, valid while any copy lives.
    using value_type = std::pair<std::string_view, std::string_view>;

    class const_iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = KernelMetadata::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        using pointer = void;

        const_iterator() = default;
        value_type operator*() const { return owner_->entry(index_); }
        value_type operator[](difference_type offset) const { return *(*this + offset); }
        const_iterator& operator++() { return *this += 1; }
        const_iterator operator++(int) { return std::exchange(*this, *this + 1); }
        const_iterator& operator--() { return *this -= 1; }
        const_iterator operator--(int) { return std::exchange(*this, *this - 1); }
        const_iterator& operator+=(difference_type offset) {
            index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + offset);
            return *this;
        }
        const_iterator& operator-=(difference_type offset) { return *this += -offset; }
        friend const_iterator operator+(const_iterator it, difference_type offset) {
            return it += offset;
        }
        friend const_iterator operator+(difference_type offset, const_iterator it) {
            return it += offset;
        }
        friend const_iterator operator-(const_iterator it, difference_type offset) {
            return it -= offset;
        }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }
        auto operator<=>(const const_iterator& other) const { return index_ <=> other.index_; }

      private:
        friend class KernelMetadata;
        const_iterator(const KernelMetadata* owner, std::size_t index)
            : owner_(owner), index_(index) {}

        const KernelMetadata* owner_ = nullptr;
        std::size_t index_ = 0;
    };

    KernelMetadata() = default;
    KernelMetadata(std::initializer_list<Entry> entries);
    KernelMetadata(Entries entries);
    KernelMetadata(const std::map<std::string, std::string>& entries);

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // The entry with this key, or end().
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != end(); }
    // A copy of the value of this key; throws std::out_of_range when there is none, as a map does.
    std::string at(std::string_view key) const;

    // Sets one key in a new block.
    void insert_or_assign(std::string key, std::string value);

    // Compares the entries, not their identities.
    bool operator==(const KernelMetadata& other) const;

  private:
    friend class KernelMetadataBuilder;

    // Keys and values as they come: `text` holds them back to back, `ends` where each ends.
    static KernelMetadata pack(std::string_view text, std::span<const std::uint32_t> ends);

    value_type entry(std::size_t index) const;

    // The entry count and the text of every value; the keys either follow in the block or, for
    // the key lists planners repeat, sit in one list kept for the life of the process.
    std::shared_ptr<const char[]> block_;
};

// Prints `{"key": "value", ...}` in key order.
std::ostream& operator<<(std::ostream& os, const KernelMetadata& metadata);

// Collects entries as text, then packs them into one block. Entries given in ascending key order
// cost no sorting; in any other order `build` sorts them and keeps the first of equal keys, as the
// constructors do.
class KernelMetadataBuilder {
  public:
    KernelMetadataBuilder();

    KernelMetadataBuilder& add(std::string_view key, std::string_view value);
    // The value in decimal.
    KernelMetadataBuilder& add(std::string_view key, std::uint64_t value);

    [[nodiscard]] KernelMetadata build() const;

  private:
    // All keys and values back to back, and where each ends: key, value, key, value, ...
    std::string text_;
    std::vector<std::uint32_t> ends_;
};

}  // namespace vexa
