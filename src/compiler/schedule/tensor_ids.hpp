// Tensor ids for the planners that append to a parent schedule: where new numbers start, and
// visiting every id a schedule or a plan names, to renumber a plan before appending it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/errors.hpp"

#include "vexa/schedule/compose.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// The first of `count` new tensor numbers above every number `allocations` use: 1 + the largest,
// or 1 when there are none. Empty when the last of them would not fit a machine word.
inline std::optional<std::uint64_t> first_fresh_tensor(std::span<const Allocation> allocations,
                                                       std::uint64_t count = 1) {
    const std::uint64_t largest = largest_tensor_id(allocations);
    std::uint64_t last = 0;
    if (__builtin_add_overflow(largest, count, &last)) {
        return std::nullopt;
    }
    return largest + 1;
}

// Names the `rows` x `columns` tensors numbered row by row from `first` (see `TensorNameGrid`);
// an empty grid names nothing.
inline void name_tensors(Schedule& schedule, TensorId first, std::uint64_t rows,
                         std::uint64_t columns, std::string name) {
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    VEXA_ASSERT(rows <= limit, "a planner's block counts fit 32 bits");
    VEXA_ASSERT(columns <= limit, "a planner's block counts fit 32 bits");
    if (rows == 0 || columns == 0) {
        return;
    }
    schedule.tensor_names.push_back({.first = first,
                                     .rows = static_cast<std::uint32_t>(rows),
                                     .columns = static_cast<std::uint32_t>(columns),
                                     .name = std::move(name)});
}

inline void name_tensor(Schedule& schedule, TensorId tensor, std::string name) {
    name_tensors(schedule, tensor, 1, 1, std::move(name));
}

// Puts `prefix` and a space before every name given from position `from` on, so that what an
// operator appends for one part of a model is named after that part.
inline void prefix_tensor_names(Schedule& schedule, std::size_t from, std::string_view prefix) {
    for (std::size_t index = from; index < schedule.tensor_names.size(); ++index) {
        std::string& name = schedule.tensor_names[index].name;
        name.insert(0, std::string(prefix) + ' ');
    }
}

// Calls `visit` on the tensor id of every allocation and transfer, on the output and inputs of
// every command, and on the first tensor of every name grid, in that order. `Sched` is `Schedule`
// or `const Schedule`.
template <typename Sched, typename Visit>
requires std::is_same_v<std::remove_const_t<Sched>, Schedule>
void for_each_tensor_id(Sched& schedule, Visit&& visit) {
    for (auto& allocation : schedule.allocations) {
        visit(allocation.tensor);
    }
    for (auto& phase : schedule.phases) {
        if (auto* exchange = phase.exchange()) {
            for (auto& transfer : exchange->transfers) {
                visit(transfer.tensor);
            }
            continue;
        }
        for (auto& command : phase.compute()->commands) {
            visit(command.output);
            for (auto& input : command.inputs) {
                visit(input);
            }
        }
    }
    for (auto& grid : schedule.tensor_names) {
        visit(grid.first);
    }
}

// The same for a plan of blocks, such as a GEMM plan: its left, right and output blocks first, then
// its schedule.
template <typename Plan, typename Visit>
requires requires(Plan& plan) {
    plan.left.front().tensor;
    plan.right.front().tensor;
    plan.output.front().tensor;
    plan.schedule.allocations;
}
void for_each_tensor_id(Plan& plan, Visit&& visit) {
    for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
        for (auto& block : *blocks) {
            visit(block.tensor);
        }
    }
    for_each_tensor_id(plan.schedule, visit);
}

}  // namespace vexa
