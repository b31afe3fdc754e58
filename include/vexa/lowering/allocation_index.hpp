// Lookup of a schedule's allocations by tensor and tile.
//
// The lowering resolves every address it writes (exchange sources and staging buffers, kernel
// operands) through this index instead of scanning the allocation array. The allocations of one
// (tensor, tile) location form a chain in ascending allocation order:
//
//   const AllocationIndex index(schedule.allocations);
//   for (const Allocation& allocation : index.at(tensor, tile)) { ... }   // in allocation order
//   Result<std::uint32_t> home = index.home_address(tensor, tile);
//
// The index borrows the allocation array: it must not outlive it, and the array must not change
// while the index is in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// The end of an allocation chain.
inline constexpr std::uint64_t NO_ALLOCATION = std::numeric_limits<std::uint64_t>::max();

// The allocations of one location, in ascending allocation order. A copy continues from the same
// position as the original; iterating never changes the object itself.
class AllocationCandidates {
  public:
    class Iterator {
      public:
        using value_type = Allocation;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        Iterator(std::span<const Allocation> allocations, std::span<const std::uint64_t> next,
                 std::uint64_t current)
            : allocations_(allocations), next_(next), current_(current) {}

        const Allocation& operator*() const { return allocations_[current_]; }
        const Allocation* operator->() const { return &allocations_[current_]; }
        Iterator& operator++() {
            current_ = next_[current_];
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        // The position of the current allocation in the allocation array.
        std::uint64_t index() const { return current_; }

        bool operator==(const Iterator& other) const { return current_ == other.current_; }

      private:
        std::span<const Allocation> allocations_;
        std::span<const std::uint64_t> next_;
        std::uint64_t current_ = NO_ALLOCATION;
    };

    AllocationCandidates(std::span<const Allocation> allocations,
                         std::span<const std::uint64_t> next, std::uint64_t current)
        : allocations_(allocations), next_(next), current_(current) {}

    Iterator begin() const { return Iterator(allocations_, next_, current_); }
    Iterator end() const { return Iterator(allocations_, next_, NO_ALLOCATION); }
    bool empty() const { return current_ == NO_ALLOCATION; }

  private:
    std::span<const Allocation> allocations_;
    std::span<const std::uint64_t> next_;
    // NO_ALLOCATION once exhausted.
    std::uint64_t current_ = NO_ALLOCATION;
};
static_assert(std::forward_iterator<AllocationCandidates::Iterator>);

class AllocationIndex {
  public:
    // Indexes `allocations` in O(n) for tensor ids below about twice the allocation count (ids
    // handed out in order), O(n log n) for any others.
    explicit AllocationIndex(std::span<const Allocation> allocations);
    // The index borrows its array; a temporary would leave it dangling.
    explicit AllocationIndex(std::vector<Allocation>&&) = delete;

    // The allocations of `tensor` on `tile`, in ascending allocation order (empty when none).
    AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;

    // True when `tile` holds a `Home` allocation of `tensor`, whatever its lifetime.
    bool holds_home(TensorId tensor, std::uint16_t tile) const;

    // The address of the first `Home` allocation of `tensor` on `tile`, whatever its lifetime;
    // fails with `Memory` "missing home allocation for tensor {} on tile {}".
    [[nodiscard]] Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

    // The buffer a kernel of compute phase `phase` reads `tensor` from on `tile`: the first
    // staging allocation (of any exchange phase) with live_from < phase <= live_until, which the
    // exchange before the phase filled, otherwise the home address.
    [[nodiscard]] Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                              std::uint64_t phase) const;

    // The indexed array.
    std::span<const Allocation> allocations() const { return allocations_; }
    // For each allocation, the position of the next allocation of its location, or
    // NO_ALLOCATION.
    std::span<const std::uint64_t> next() const { return next_; }

  private:
    // One tile holding a tensor, and the position of the tensor's first allocation there.
    struct TileHead {
        std::uint16_t tile = 0;
        std::uint64_t first = NO_ALLOCATION;
    };

    // Fills `heads_`, `head_begin_` and `next_` from the allocation positions grouped by
    // directory entry: entry e's are positions[tensor_begin[e] .. tensor_begin[e + 1]), ascending.
    void link_chains(std::span<const std::size_t> tensor_begin,
                     std::vector<std::uint64_t> positions);
    // Where `tensor` is or would be among the sorted distinct ids of a sparse directory.
    std::size_t sparse_rank(TensorId tensor) const;
    // The tensor's entry in the directory, or nullopt when it has no allocation.
    std::optional<std::size_t> directory_entry(TensorId tensor) const;

    std::span<const Allocation> allocations_;
    // The heads sit in a flat array sorted by (tensor, tile), so that the lookups of one phase,
    // whose tensors were created together, touch neighbouring memory instead of random slots of
    // a hash table. Tensor ids handed out in order index the directory directly; otherwise
    // `sparse_tensors_` lists the distinct ids in ascending order and an id's entry is its rank.
    bool dense_ = true;
    std::vector<TensorId> sparse_tensors_;
    // Entry e's heads are heads_[head_begin_[e] .. head_begin_[e + 1]), ascending by tile.
    std::vector<std::uint64_t> head_begin_;
    std::vector<TileHead> heads_;
    std::vector<std::uint64_t> next_;
};

}  // namespace vexa
