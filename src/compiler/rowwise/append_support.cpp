#include "append_support.hpp"

#include "schedule/tensor_ids.hpp"

namespace vexa::rowwise {

Result<std::uint64_t> first_fresh_tensors(const Schedule& schedule, std::uint64_t count) {
    const std::optional<std::uint64_t> first = first_fresh_tensor(schedule.allocations, count);
    if (!first) {
        return graph_error("tensor ID overflow");
    }
    return *first;
}

}  // namespace vexa::rowwise
