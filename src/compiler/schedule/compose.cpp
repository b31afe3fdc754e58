#include "vexa/schedule/compose.hpp"
#include "peak_sram.hpp"
#include "support/errors.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace vexa {
namespace {

bool is_resident(const Allocation& allocation) {
    return allocation.live_from == 0 && allocation.live_until == END_OF_PROGRAM;
}

std::optional<std::uint64_t> shifted(std::uint64_t value, std::uint64_t offset) {
    std::uint64_t result = 0;
    if (__builtin_add_overflow(value, offset, &result)) {
        return std::nullopt;
    }
    return result;
}

// The allocation moved `offset` phases later, or the error its numbers would overflow with.
Result<Allocation> offset_allocation(Allocation allocation, std::uint64_t offset) {
    if (!is_resident(allocation)) {
        auto from = shifted(allocation.live_from, offset);
        if (!from) {
            return graph_error("allocation phase overflow");
        }
        allocation.live_from = *from;
    }
    if (allocation.live_until != END_OF_PROGRAM) {
        auto until = shifted(allocation.live_until, offset);
        if (!until) {
            return graph_error("allocation phase overflow");
        }
        allocation.live_until = *until;
    }
    if (auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value)) {
        auto phase = shifted(staging->phase, offset);
        if (!phase) {
            return graph_error("staging phase overflow");
        }
        staging->phase = *phase;
    }
    return allocation;
}

// Checks that every number of the child can be shifted before either schedule changes.
Result<void> check_offsets(const Schedule& child, std::uint64_t offset) {
    for (const Allocation& allocation : child.allocations) {
        VEXA_TRY(offset_allocation(allocation, offset));
    }
    for (const Phase& phase : child.phases) {
        const Phase::Compute* compute = phase.compute();
        if (compute != nullptr && !shifted(compute->op.value, offset)) {
            return graph_error("operation ID overflow");
        }
    }
    return {};
}

// Reserves room for `extra` more elements, at least doubling the capacity when it must grow: a
// parent that many children are appended to one after another is then copied O(log n) times, not
// once per append.
template <typename T>
void reserve_geometrically(std::vector<T>& items, std::size_t extra) {
    const std::size_t needed = items.size() + extra;
    if (needed > items.capacity()) {
        items.reserve(std::max(needed, 2 * items.capacity()));
    }
}

}  // namespace

Result<void> append_child_schedule(Schedule& parent, Schedule& child) {
    // Moving a schedule's phases into itself would read what it is overwriting.
    if (&parent == &child) {
        return graph_error("a schedule cannot be appended to itself");
    }
    if (parent.tile_count != child.tile_count) {
        return graph_error("composed schedules have different tile counts");
    }
    const std::uint64_t offset = parent.phases.size();
    VEXA_TRY(check_offsets(child, offset));

    reserve_geometrically(parent.allocations, child.allocations.size());
    for (Allocation& allocation : child.allocations) {
        Result<Allocation> moved = offset_allocation(std::move(allocation), offset);
        VEXA_ASSERT(moved.has_value(), "check_offsets shifted every allocation");
        parent.allocations.push_back(std::move(*moved));
    }
    reserve_geometrically(parent.phases, child.phases.size());
    for (Phase& phase : child.phases) {
        if (Phase::Compute* compute = phase.compute()) {
            compute->op.value += offset;
        }
        parent.phases.push_back(std::move(phase));
    }
    std::ranges::move(child.tensor_names, std::back_inserter(parent.tensor_names));
    child.allocations.clear();
    child.phases.clear();
    child.tensor_names.clear();

    merge_peak_sram(parent.peak_sram, child.peak_sram);
    return {};
}

std::uint64_t largest_tensor_id(std::span<const Allocation> allocations) {
    std::uint64_t largest = 0;
    for (const Allocation& allocation : allocations) {
        largest = std::max(largest, allocation.tensor.value);
    }
    return largest;
}

}  // namespace vexa
