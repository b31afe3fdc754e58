#include "model/schedule_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vexa::model {
namespace {

constexpr MemoryArena RESIDENT{.base = 0x80000, .limit = 0x90000};
constexpr std::uint32_t TRANSIENT = 0x40000;

std::vector<std::uint64_t> tensors_of(const Schedule& schedule) {
    std::vector<std::uint64_t> tensors;
    for (const Allocation& allocation : schedule.allocations) {
        tensors.push_back(allocation.tensor.value);
    }
    return tensors;
}

Phase exchange_phase(std::uint64_t tensor) {
    return Phase::Exchange{
        .transfers = {
            {.source_tile = 0, .destination_tile = 1, .tensor = TensorId{tensor}, .bytes = 4}}};
}

// The first window: a resident weight (1), a transient tensor read in phase 0 only (2), one live
// on (3), and a dead one with the largest number (9).
ScheduleWindow first_window() {
    ScheduleWindow window(2, RESIDENT);
    Schedule& schedule = window.window();
    schedule.phases.push_back(exchange_phase(2));
    schedule.phases.push_back(exchange_phase(3));
    schedule.allocations = {
        home_allocation(TensorId{1}, 0, RESIDENT.base, 64, 0, END_OF_PROGRAM),
        home_allocation(TensorId{2}, 0, TRANSIENT, 64, 0, 1),
        home_allocation(TensorId{3}, 1, TRANSIENT, 64, 0, END_OF_PROGRAM),
        home_allocation(TensorId{9}, 1, TRANSIENT + 64, 64, 0, 2),
    };
    schedule.peak_sram = {{0, 0x100}, {1, 0x40}};
    return window;
}

TEST(ScheduleWindow, ANewWindowSeesWhatLaterPlacementsAndNumbersDependOn) {
    ScheduleWindow window = first_window();
    window.roll();
    const Schedule& schedule = window.window();
    // Phase numbers continue: the finished phases are placeholders in the window.
    EXPECT_EQ(schedule.phases.size(), 2u);
    // The resident weight, the live tensor and the largest number; not the dead transient.
    EXPECT_EQ(tensors_of(schedule), (std::vector<std::uint64_t>{1, 3, 9}));
    EXPECT_TRUE(schedule.peak_sram.empty());
}

TEST(ScheduleWindow, FinishingGivesTheScheduleAppendedDirectlyWithTheWindowsChangesWrittenBack) {
    ScheduleWindow window = first_window();
    window.roll();
    {
        Schedule& schedule = window.window();
        schedule.phases.push_back(exchange_phase(10));
        // A planner ends tensor 3 (carried) and adds tensor 10.
        auto carried = std::ranges::find(schedule.allocations, TensorId{3}, &Allocation::tensor);
        ASSERT_NE(carried, schedule.allocations.end());
        carried->live_until = 2;
        schedule.allocations.push_back(
            home_allocation(TensorId{10}, 1, TRANSIENT, 64, 2, END_OF_PROGRAM));
        schedule.peak_sram = {{1, 0x80}};
    }
    window.roll();
    // Tensor 3 has ended and 9 is no longer the largest: neither is carried any more.
    EXPECT_EQ(tensors_of(window.window()), (std::vector<std::uint64_t>{1, 10}));

    const Schedule finished = std::move(window).finish();
    Schedule expected = first_window().window();
    expected.allocations[2].live_until = 2;
    expected.allocations.push_back(
        home_allocation(TensorId{10}, 1, TRANSIENT, 64, 2, END_OF_PROGRAM));
    expected.phases.push_back(exchange_phase(10));
    expected.peak_sram = {{0, 0x100}, {1, 0x80}};
    EXPECT_EQ(finished, expected);
}

}  // namespace
}  // namespace vexa::model
