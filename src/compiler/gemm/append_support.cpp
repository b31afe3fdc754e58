/*
 * Picks the first tensor number above every number the schedule's allocations use, and gives
 * nullopt when adding one would wrap.
 */
#include "append_support.hpp"

#include <limits>

#include "vexa/schedule/compose.hpp"

namespace vexa::gemm_append {

std::optional<std::uint64_t> first_new_tensor(const Schedule& schedule) {
    const std::uint64_t largest = largest_tensor_id(schedule.allocations);
    if (largest == std::numeric_limits<std::uint64_t>::max()) {
        return std::nullopt;
    }
    return largest + 1;
}

}  // namespace vexa::gemm_append
