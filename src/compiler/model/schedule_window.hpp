// A schedule planned one layer at a time through a window, so that planning a layer costs what
// the layer holds, not what every earlier layer left behind.
//
// The planners read a parent schedule's allocations in full (fresh tensor numbers, the storage
// live from the current phase on, the resident storage of the whole run), and a whole model holds
// millions of them. The window is a schedule of its own that the planners append to. It starts
// with placeholder phases up to the first phase it plans, so phase numbers stay those of the whole
// schedule, and with copies of the finished allocations a planner can still see:
//   - those live at or after the window's first phase (the storage a later placement must avoid,
//     and the tensors a later operator reads or ends);
//   - those inside the resident range, whatever their lifetime (a resident placement avoids every
//     byte used at any phase of the run);
//   - the one with the largest tensor number (fresh numbers start above it).
// Every other allocation ended before the window starts and lies outside the resident range, so
// no planner decision depends on it. Rolling the window writes the carried copies back (a planner
// may have ended them) and moves the window's own phases and allocations to the finished schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::model {

class ScheduleWindow {
  public:
    ScheduleWindow(std::uint16_t tile_count, MemoryArena resident);

    // The schedule the planners append to.
    Schedule& window() { return window_; }

    // Finishes what the window planned and opens a new window after it.
    void roll();

    // Makes room in the whole schedule for `count` more windows the size of the one rolled last,
    // so that a model of many equal layers does not copy its millions of records whenever the
    // arrays grow.
    void reserve_repeats(std::size_t count);

    // The whole schedule.
    [[nodiscard]] Schedule finish() &&;

  private:
    void flush();
    bool carries(const Allocation& allocation, std::uint64_t first_phase) const;

    MemoryArena resident_;
    Schedule finished_;
    Schedule window_;
    // The positions in `finished_.allocations` of the window's first allocations, in order.
    std::vector<std::size_t> carried_;
    // The position in `finished_.allocations` of the allocation with the largest tensor number.
    std::optional<std::size_t> largest_;
    // What the last window added to the finished schedule.
    std::size_t last_phases_ = 0;
    std::size_t last_allocations_ = 0;
    std::size_t last_layouts_ = 0;
};

}  // namespace vexa::model
