// The attention planner's own storage helpers: per-tile bump allocation and the plan-local tensor
// counter.
#pragma once

#include <cstdint>

#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::attention {

// Rounds `cursor` up to a multiple of `alignment` (a power of two), reserves `size` bytes there,
// leaves the cursor at their end and returns their start. A 32-bit overflow fails with
// "attention allocation overflow" and leaves the cursor unchanged.
[[nodiscard]] Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size,
                                             std::uint32_t alignment);

// The tensor numbered by the counter `next`, which then moves on by one.
TensorId fresh_tensor(std::uint64_t& next);

}  // namespace vexa::attention
