// What the GEMM-side appending operations (distributed A16 inputs, C16 bias) share: fresh tensor
// numbers above a schedule's.
#pragma once

#include <cstdint>
#include <optional>

#include "vexa/schedule/schedule.hpp"

namespace vexa::gemm_append {

// 1 + the largest tensor number among the schedule's allocations, or 1 when it has none; nullopt
// when the largest number is already the largest machine word.
std::optional<std::uint64_t> first_new_tensor(const Schedule& schedule);

}  // namespace vexa::gemm_append
