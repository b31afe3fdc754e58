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
#include <span>
#include <unordered_map>
#include <vector>

#include "allocations_by_location.hpp"
#include "storage.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/verify/verify.hpp"

namespace vexa::verify {

// Families of tensors on one tile whose home regions nest and are accepted as views of one
// another; two regions nested in one container belong to its family too. `contains` changes
// nothing, so that threads may ask at once; `flatten` after the last `add` makes it one step.
class AliasPairs {
  public:
    void add(std::uint16_t tile, TensorId a, TensorId b) {
        const std::size_t root_a = halving_root(intern(tile, a));
        const std::size_t root_b = halving_root(intern(tile, b));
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
    // Points every member at its family's root.
    void flatten() {
        for (std::size_t member = 0; member < parent_.size(); ++member) {
            parent_[member] = root(member);
        }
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
    std::size_t root(std::size_t member) const {
        while (parent_[member] != member) {
            member = parent_[member];
        }
        return member;
    }
    // With path halving, so that long chains of views stay cheap to query.
    std::size_t halving_root(std::size_t member) {
        while (parent_[member] != member) {
            parent_[member] = parent_[parent_[member]];
            member = parent_[member];
        }
        return member;
    }

    std::unordered_map<TileTensor, std::size_t, TileTensorHash> members_;
    std::vector<std::size_t> parent_;
};

// The alias families of consecutive ranges of `range_size` tiles, one AliasPairs each, so that
// ranges of tiles find theirs on threads of their own.
struct TileAliases {
    std::size_t range_size = 1;
    std::vector<AliasPairs> ranges;

    bool contains(std::uint16_t tile, TensorId a, TensorId b) const {
        const std::size_t range = tile / range_size;
        return range < ranges.size() && ranges[range].contains(tile, a, b);
    }
};

// Where every command and transfer of a schedule lies, looked up once (phase by phase on every
// core) for the passes that each need it: a command's tile and the locations of its output and
// inputs, and the locations a transfer reads and writes (NO_LOCATION where no allocation is).
// Commands and transfers are numbered phase after phase, in record order.
struct RecordLocations {
    // Phase p's commands are numbered [command_begin[p], command_begin[p + 1]), its transfers
    // [transfer_begin[p], transfer_begin[p + 1]).
    std::vector<std::size_t> command_begin;
    std::vector<std::size_t> transfer_begin;
    std::vector<std::uint16_t> command_tiles;
    // Command c's output's location is operands[operand_begin[c]]; its inputs' follow in order.
    std::vector<std::size_t> operand_begin;
    std::vector<std::size_t> operands;
    std::vector<std::size_t> sources;
    std::vector<std::size_t> destinations;
    // Transfer t goes from tile source_tiles[t] to tile destination_tiles[t].
    std::vector<std::uint16_t> source_tiles;
    std::vector<std::uint16_t> destination_tiles;

    std::span<const std::uint16_t> tiles_of_phase(std::uint64_t phase) const {
        return std::span(command_tiles)
            .subspan(command_begin[phase], command_begin[phase + 1] - command_begin[phase]);
    }
    std::size_t output_of(std::size_t command) const { return operands[operand_begin[command]]; }
    std::span<const std::size_t> inputs_of(std::size_t command) const {
        return std::span(operands).subspan(operand_begin[command] + 1,
                                           operand_begin[command + 1] - operand_begin[command] - 1);
    }
};
RecordLocations record_locations(const Schedule& schedule, const AllocationsByLocation& index,
                                 unsigned threads);

// For every location of `index`, whether a kernel writes it (its first write phase, or
// END_OF_PROGRAM) and the first phase that reads it.
struct LocationUses {
    std::vector<std::uint64_t> first_write;
    std::vector<std::uint64_t> first_read;
    // Allocation index: a kernel reads it in the compute phase at its `live_until` (bytes, not
    // bits, so that threads set the entries of their own tiles).
    std::vector<std::uint8_t> read_at_end;
};
// On `threads` threads (0: one per core), each taking the records of its own range of tiles.
LocationUses location_uses(const Schedule& schedule, const AllocationsByLocation& index,
                           const RecordLocations& locations, unsigned threads);

// Adds a violation for every read that finds bytes never written, or written with another
// tensor's data, for every two commands of one phase writing intersecting bytes of one tile, and
// for every operand off the alignment its command names. Ranges of tiles replay their bytes on
// `threads` threads (0: one per core); the violations come in the order of one replay of the
// phases in turn.
void check_data_flow(const Schedule& schedule, const AllocationsByLocation& index,
                     const LocationUses& uses, const TileAliases& aliases,
                     const RecordLocations& locations, unsigned threads, VerifyReport& report);

}  // namespace vexa::verify
