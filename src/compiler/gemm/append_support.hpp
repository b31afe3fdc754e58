// What the GEMM-side appending operations (distributed A16 inputs, C16 bias) share: fresh tensor
// numbers above a schedule's and the alignment of their staged copies.
#pragma once

#include <cstdint>
#include <optional>

#include "vexa/schedule/schedule.hpp"

namespace vexa::gemm_append {

// Staged copies start on 32-byte boundaries for the copy and bias-add kernels.
inline constexpr std::uint32_t STAGING_ALIGNMENT = 32;

// 1 + the largest tensor number among the schedule's allocations, or 1 when it has none; nullopt
// when the largest number is already the largest machine word.
std::optional<std::uint64_t> first_new_tensor(const Schedule& schedule);

}  // namespace vexa::gemm_append
