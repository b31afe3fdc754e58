#include "append_support.hpp"

#include <algorithm>
#include <limits>

namespace vexa::rowwise {

Result<std::uint64_t> first_fresh_tensors(const Schedule& schedule, std::uint64_t count) {
    std::uint64_t largest = 0;
    for (const Allocation& allocation : schedule.allocations) {
        largest = std::max(largest, allocation.tensor.value);
    }
    std::uint64_t end = 0;
    if (__builtin_add_overflow(largest, count, &end)) {
        return graph_error("tensor ID overflow");
    }
    return largest + 1;
}

void AppendCheckpoint::restore(Schedule& schedule) const {
    if (schedule.phases.size() > phases_) {
        schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(phases_),
                              schedule.phases.end());
    }
    if (schedule.allocations.size() > allocations_) {
        schedule.allocations.erase(
            schedule.allocations.begin() + static_cast<std::ptrdiff_t>(allocations_),
            schedule.allocations.end());
    }
}

}  // namespace vexa::rowwise
