#include "append_support.hpp"

#include "vexa/schedule/compose.hpp"

namespace vexa::rowwise {

Result<std::uint64_t> first_fresh_tensors(const Schedule& schedule, std::uint64_t count) {
    const std::uint64_t largest = largest_tensor_id(schedule.allocations);
    std::uint64_t end = 0;
    if (__builtin_add_overflow(largest, count, &end)) {
        return graph_error("tensor ID overflow");
    }
    return largest + 1;
}

}  // namespace vexa::rowwise
