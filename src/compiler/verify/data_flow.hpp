// The verifier's data-flow replay: what every read finds in the bytes it reads.
//
// The phases are replayed in order while each tile keeps, for every byte, the tensor whose data
// was last written there. Writes are a kernel's output region (the tensor's home at its first
// home's address), a transfer's bytes at the start of the destination's staging buffer, and the
// inputs and parameters present from the start (homes living from phase 0 that no kernel writes
// before they are first read). Reads are a kernel's operands (the staging buffer or home the
// lowering resolves, whole) and a transfer's source bytes. A read must find its own tensor's data
// in every byte, or the data of a tensor it is a view of: the other side of an accepted nested
// home alias on that tile, or a home with an empty lifetime (a view named for one phase). Two
// commands of one compute phase must not write intersecting bytes of one tile, and every operand
// starts on the boundary its command names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "allocations_by_location.hpp"
#include "storage.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/verify/verify.hpp"

namespace vexa::verify {

// Families of tensors on one tile whose home regions nest and are accepted as views of one
// another; two regions nested in one container belong to its family too.
class AliasPairs {
  public:
    void add(std::uint16_t tile, TensorId a, TensorId b) {
        const std::size_t root_a = root(intern(tile, a));
        const std::size_t root_b = root(intern(tile, b));
        if (root_a != root_b) {
            parent_[root_b] = root_a;
        }
    }
    bool contains(std::uint16_t tile, TensorId a, TensorId b) const {
        if (parent_.empty()) {
            return false;
        }
        const auto found_a = members_.find(key(tile, a));
        const auto found_b = members_.find(key(tile, b));
        return found_a != members_.end() && found_b != members_.end() &&
               root(found_a->second) == root(found_b->second);
    }

  private:
    static TileTensor key(std::uint16_t tile, TensorId tensor) { return {tile, tensor.value}; }
    std::size_t intern(std::uint16_t tile, TensorId tensor) {
        auto [it, fresh] = members_.emplace(key(tile, tensor), parent_.size());
        if (fresh) {
            parent_.push_back(it->second);
        }
        return it->second;
    }
    // With path halving, so that long chains of views stay cheap to query.
    std::size_t root(std::size_t member) const {
        while (parent_[member] != member) {
            parent_[member] = parent_[parent_[member]];
            member = parent_[member];
        }
        return member;
    }

    std::unordered_map<TileTensor, std::size_t, TileTensorHash> members_;
    mutable std::vector<std::size_t> parent_;
};

// For every location of `index`, whether a kernel writes it (its first write phase, or
// END_OF_PROGRAM) and the first phase that reads it.
struct LocationUses {
    std::vector<std::uint64_t> first_write;
    std::vector<std::uint64_t> first_read;
    // Allocation index: a kernel reads it in the compute phase at its `live_until`.
    std::vector<bool> read_at_end;
};
LocationUses location_uses(const Schedule& schedule, const AllocationsByLocation& index);

// Adds a violation for every read that finds bytes never written, or written with another
// tensor's data, for every two commands of one phase writing intersecting bytes of one tile, and
// for every operand off the alignment its command names.
void check_data_flow(const Schedule& schedule, const AllocationsByLocation& index,
                     const LocationUses& uses, const AliasPairs& aliases, VerifyReport& report);

}  // namespace vexa::verify
