// Schedule composition: appending a child schedule after everything a parent schedule holds.
//
// Planners build the schedule of one operator on its own, with phases numbered from 0. Appending it
// shifts every phase-relative number of the child (lifetimes, staging phases, compute operation
// ids) by the parent's phase count, moves the child's phases and allocations to the end of the
// parent and merges the per-tile peaks by maximum. Storage resident for the whole run stays
// resident. Tensor ids are left alone: a planner whose tensors must stay apart from the parent's
// renumbers them first.
//
//   Schedule parent = ...;
//   Schedule child = plan.schedule;
//   if (Result<void> joined = append_child_schedule(parent, child); !joined) return joined;
#pragma once

#include <cstdint>
#include <span>

#include "vexa/error.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// Moves the child's phases, allocations and tensor names to the end of the parent. On success the
// child's `phases`, `allocations` and `tensor_names` are empty; its `layouts`, `tile_count` and
// `peak_sram` stay. Every
// check runs before anything is modified, so a failure leaves both schedules unchanged.
[[nodiscard]] Result<void> append_child_schedule(Schedule& parent, Schedule& child);

// The largest tensor number among the allocations, or 0 when there are none; operators appended
// to a schedule number their own tensors above it.
std::uint64_t largest_tensor_id(std::span<const Allocation> allocations);

}  // namespace vexa
