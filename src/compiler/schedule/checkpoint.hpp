// Undoing a failed append: the planners' append functions grow a parent schedule step by step and
// hand it back unchanged when a later step fails.
//
//   const ScheduleCheckpoint checkpoint(schedule);
//   ...append phases and allocations...
//   if (!joined) { checkpoint.restore(schedule); return joined; }
#pragma once

#include <algorithm>
#include <cstddef>

#include "vexa/error.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// Remembers how many phases, allocations and tensor names a schedule had, so that a failed append can drop
// whatever it added before failing and hand the schedule back as it was.
class ScheduleCheckpoint {
  public:
    explicit ScheduleCheckpoint(const Schedule& schedule)
        : phases_(schedule.phases.size()),
          allocations_(schedule.allocations.size()),
          names_(schedule.tensor_names.size()) {}

    void restore(Schedule& schedule) const {
        schedule.phases.resize(std::min(schedule.phases.size(), phases_));
        schedule.allocations.resize(std::min(schedule.allocations.size(), allocations_));
        schedule.tensor_names.resize(std::min(schedule.tensor_names.size(), names_));
    }

    // Returns `result` unchanged, restoring the schedule first when it is an error.
    template <typename T>
    Result<T> restore_on_error(Schedule& schedule, Result<T> result) const {
        if (!result) {
            restore(schedule);
        }
        return result;
    }

  private:
    std::size_t phases_ = 0;
    std::size_t allocations_ = 0;
    std::size_t names_ = 0;
};

}  // namespace vexa
