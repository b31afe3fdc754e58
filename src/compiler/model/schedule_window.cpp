/*
 * Keeps a finished schedule and a smaller working schedule that planners append to. Each window's
 * first allocations are copies of finished ones, at the positions listed in carried_ and in the
 * same order, so flush can write them back one by one and then move everything appended after
 * them. roll flushes and then rebuilds the window from the finished allocations still relevant.
 * finish flushes once more and consumes the object.
 */
#include "schedule_window.hpp"

#include <algorithm>
#include <utility>

#include "schedule/peak_sram.hpp"
#include "support/errors.hpp"

namespace vexa::model {

ScheduleWindow::ScheduleWindow(std::uint16_t tile_count, MemoryArena resident)
    : resident_(resident) {
    finished_.tile_count = tile_count;
    window_.tile_count = tile_count;
}

bool ScheduleWindow::carries(const Allocation& allocation, std::uint64_t first_phase) const {
    // Computed in 64 bits so address plus size cannot wrap; an allocation touching any byte of the
    // resident range is carried whatever its lifetime.
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    const bool resident = allocation.address < resident_.limit && end > resident_.base;
    return allocation.live_until > first_phase || resident;
}

void ScheduleWindow::flush() {
    VEXA_ASSERT(window_.allocations.size() >= carried_.size(), "planners only append allocations");
    for (std::size_t index = 0; index < carried_.size(); ++index) {
        Allocation& original = finished_.allocations[carried_[index]];
        VEXA_ASSERT(original.tensor == window_.allocations[index].tensor,
                    "planners keep the order of a parent's allocations");
        original = window_.allocations[index];
    }
    // Counts for reserve_repeats: only the window's own additions, excluding carried copies and
    // placeholder phases.
    last_allocations_ = window_.allocations.size() - carried_.size();
    last_phases_ = window_.phases.size() - finished_.phases.size();
    last_layouts_ = window_.layouts.size();
    for (std::size_t index = carried_.size(); index < window_.allocations.size(); ++index) {
        const std::size_t position = finished_.allocations.size();
        finished_.allocations.push_back(std::move(window_.allocations[index]));
        const TensorId tensor = finished_.allocations[position].tensor;
        // Tracks the highest tensor number across all windows, so roll can keep that allocation
        // visible and fresh numbers start above it.
        if (!largest_ || finished_.allocations[*largest_].tensor < tensor) {
            largest_ = position;
        }
    }
    // Phases below this count are the placeholders roll created, so only the phases the window
    // planned are moved.
    const std::size_t first_phase = finished_.phases.size();
    for (std::size_t index = first_phase; index < window_.phases.size(); ++index) {
        finished_.phases.push_back(std::move(window_.phases[index]));
    }
    for (Layout& layout : window_.layouts) {
        finished_.layouts.push_back(std::move(layout));
    }
    for (TensorNameGrid& grid : window_.tensor_names) {
        finished_.tensor_names.push_back(std::move(grid));
    }
    merge_peak_sram(finished_.peak_sram, window_.peak_sram);
}

void ScheduleWindow::roll() {
    // Positions from here on are the ones this flush appends.
    const std::size_t first_new = finished_.allocations.size();
    flush();
    const std::uint64_t first_phase = finished_.phases.size();
    // Lifetimes only shrink while an allocation is carried, so one dropped stays dropped.
    std::vector<std::size_t> carried;
    for (std::size_t position : carried_) {
        if (carries(finished_.allocations[position], first_phase)) {
            carried.push_back(position);
        }
    }
    for (std::size_t position = first_new; position < finished_.allocations.size(); ++position) {
        if (carries(finished_.allocations[position], first_phase)) {
            carried.push_back(position);
        }
    }
    // Old positions come first and new ones follow, so carried is ascending; the binary search
    // depends on that, and the insert keeps it ordered for the next roll.
    if (largest_ && !std::ranges::binary_search(carried, *largest_)) {
        carried.insert(std::ranges::lower_bound(carried, *largest_), *largest_);
    }

    window_ = Schedule{.tile_count = finished_.tile_count};
    // Placeholder phases keep the window's phase numbers equal to those of the whole schedule.
    window_.phases.resize(first_phase);
    window_.allocations.reserve(carried.size());
    for (std::size_t position : carried) {
        window_.allocations.push_back(finished_.allocations[position]);
    }
    carried_ = std::move(carried);
}

void ScheduleWindow::reserve_repeats(std::size_t count) {
    // Before the first roll the last_ counts are zero, so nothing is reserved.
    finished_.phases.reserve(finished_.phases.size() + count * last_phases_);
    finished_.allocations.reserve(finished_.allocations.size() + count * last_allocations_);
    finished_.layouts.reserve(finished_.layouts.size() + count * last_layouts_);
}

Schedule ScheduleWindow::finish() && {
    flush();
    return std::move(finished_);
}

}  // namespace vexa::model
