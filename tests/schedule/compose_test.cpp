/*
 * Tests append_child_schedule, which moves a child schedule's phases and allocations onto the end
 * of a parent. Child lifetimes, staging phases and operation ids are expected to grow by the
 * parent's phase count, except that an end of END_OF_PROGRAM stays whole-run. Per-tile SRAM peaks
 * are merged by maximum. The failure cases check that mismatched tile counts, shifted numbers
 * passing END_OF_PROGRAM and appending a schedule to itself are all refused, with both schedules
 * left as they were.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

// Every region sits on tile 0 at the same bytes; these tests look only at lifetimes, kinds and
// order, never at overlaps.
Allocation region(std::uint64_t tensor, std::uint64_t from, std::uint64_t until,
                  AllocationKind kind = AllocationKind::Home{}) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = 0,
                      .address = 0x60000,
                      .size = 256,
                      .live_from = from,
                      .live_until = until,
                      .kind = kind};
}

// The parent's phase count is the shift applied to the child: 10 in the first test, 1, 2 or 3 in
// the others.
Schedule with_phases(std::uint16_t tile_count, std::size_t count) {
    Schedule schedule{.tile_count = tile_count};
    for (std::size_t i = 0; i < count; ++i) {
        schedule.phases.push_back(Phase::Exchange{});
    }
    return schedule;
}

// Compute phases without commands compare by operation id alone, which is how shifted ids are
// checked.
Phase compute(std::uint64_t op) {
    return Phase::Compute{.op = OpId{op}, .commands = {}};
}

TEST(AppendChildSchedule, OffsetsFiniteLifetimesAndKeepsWholeRunResidents) {
    struct Case {
        const char* name;
        std::uint64_t from, until;
        std::uint64_t expected_from, expected_until;
    };
    // With a 10-phase parent, [4, 7) becomes [14, 17) and the empty [5, 5) stays empty as [15,
    // 15); an end of END_OF_PROGRAM is not shifted, so [3, END) becomes [13, END) and [0, END) is
    // unchanged.
    const Case cases[] = {
        {"resident for the whole run", 0, END_OF_PROGRAM, 0, END_OF_PROGRAM},
        {"from phase 3 to the end", 3, END_OF_PROGRAM, 13, END_OF_PROGRAM},
        {"finite from the start", 0, 1, 10, 11},
        {"finite in the middle", 4, 7, 14, 17},
        {"empty lifetime", 5, 5, 15, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule parent = with_phases(4, 10);
        Schedule child{.tile_count = 4};
        child.allocations.push_back(region(0, c.from, c.until));
        ASSERT_TRUE(append_child_schedule(parent, child));
        ASSERT_EQ(parent.allocations.size(), 1u);
        EXPECT_EQ(parent.allocations[0].live_from, c.expected_from);
        EXPECT_EQ(parent.allocations[0].live_until, c.expected_until);
    }
}

// The parent has two phases, so the child's staging phase 0 becomes 2, its compute ids 1 and 2
// become 3 and 4, and its lifetimes [0, 2) and [1, 3) become [2, 4) and [3, 5), appended after the
// parent's own allocation.
TEST(AppendChildSchedule, MovesPhasesAndAllocationsAfterTheParentsInOrder) {
    Schedule parent = with_phases(2, 1);
    parent.phases.push_back(compute(1));
    parent.allocations.push_back(region(9, 0, 2));
    Schedule child{.layouts = {Layout{.tensor = TensorId{1}, .tiles = {0}}}, .tile_count = 2};
    child.phases = {Phase::Exchange{{Transfer{0, 1, TensorId{1}, 64}}}, compute(1), compute(2)};
    child.allocations = {region(1, 0, 2, AllocationKind::ExchangeStaging{0}), region(2, 1, 3)};
    child.peak_sram = {{1, 7}};

    ASSERT_TRUE(append_child_schedule(parent, child));

    ASSERT_EQ(parent.phases.size(), 5u);
    // The exchange phase's transfer is moved as it is; only phase positions, ids and lifetimes
    // shift.
    EXPECT_EQ(parent.phases[2], (Phase{Phase::Exchange{{Transfer{0, 1, TensorId{1}, 64}}}}));
    EXPECT_EQ(parent.phases[3], compute(3));
    EXPECT_EQ(parent.phases[4], compute(4));
    EXPECT_EQ(parent.allocations,
              (std::vector<Allocation>{region(9, 0, 2),
                                       region(1, 2, 4, AllocationKind::ExchangeStaging{2}),
                                       region(2, 3, 5)}));
    // Layouts stay with the child rather than being moved into the parent.
    EXPECT_TRUE(parent.layouts.empty());
    // The moved records are gone from the child; what describes the child itself stays.
    EXPECT_TRUE(child.phases.empty());
    EXPECT_TRUE(child.allocations.empty());
    EXPECT_EQ(child.layouts.size(), 1u);
    EXPECT_EQ(child.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{1, 7}}));
}

TEST(AppendChildSchedule, MergesPeaksByMaximum) {
    Schedule parent{.tile_count = 8, .peak_sram = {{0, 100}, {1, 50}}};
    Schedule child{.tile_count = 8, .peak_sram = {{1, 80}, {2, 10}}};
    ASSERT_TRUE(append_child_schedule(parent, child));
    // Tile 1 takes the larger of 50 and 80; tiles present in only one of the two keep their own
    // peak.
    EXPECT_EQ(parent.peak_sram,
              (std::map<std::uint16_t, std::uint32_t>{{0, 100}, {1, 80}, {2, 10}}));
    EXPECT_TRUE(parent.phases.empty());
    EXPECT_TRUE(parent.allocations.empty());

    // A child with nothing at all changes nothing.
    Schedule before = parent;
    Schedule empty{.tile_count = 8};
    ASSERT_TRUE(append_child_schedule(parent, empty));
    EXPECT_EQ(parent, before);
}

TEST(AppendChildSchedule, FailuresLeaveBothSchedulesUnchanged) {
    constexpr std::uint64_t max = END_OF_PROGRAM;
    struct Case {
        const char* name;
        std::uint16_t child_tiles;
        std::vector<Allocation> allocations;
        std::vector<Phase> phases;
        std::string message;
    };
    // The parent has 3 phases, so every number above max - 3 overflows.
    const Case cases[] = {
        {"tile counts", 32, {}, {}, "composed schedules have different tile counts"},
        {"start of a lifetime", 64, {region(0, max - 2, max)}, {}, "allocation phase overflow"},
        {"end of a lifetime", 64, {region(0, 0, max - 1)}, {}, "allocation phase overflow"},
        {"staging phase",
         64,
         {region(0, 0, max, AllocationKind::ExchangeStaging{max - 2})},
         {},
         "staging phase overflow"},
        {"operation id",
         64,
         {region(0, 0, 1)},
         {compute(0), compute(max - 1)},
         "operation ID overflow"},
        // Allocations are checked before phases, and in order.
        {"first failure wins",
         64,
         {region(0, 0, max, AllocationKind::ExchangeStaging{max}), region(1, max, max)},
         {compute(max)},
         "staging phase overflow"},
        {"tile counts before numbers",
         32,
         {region(0, max - 1, max)},
         {compute(max)},
         "composed schedules have different tile counts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule parent = with_phases(64, 3);
        // Both schedules carry peaks, so the equality checks below also show that the merge of
        // peaks had not started when the failure was found.
        parent.peak_sram = {{0, 1}};
        Schedule child{.phases = c.phases,
                       .allocations = c.allocations,
                       .tile_count = c.child_tiles,
                       .peak_sram = {{0, 2}}};
        const Schedule parent_before = parent;
        const Schedule child_before = child;
        Result<void> joined = append_child_schedule(parent, child);
        ASSERT_FALSE(joined);
        // Every case, the tile-count mismatch included, is reported as a CompileError::Graph with
        // the case's message.
        EXPECT_EQ(joined.error(), CompileError{CompileError::Graph{c.message}});
        EXPECT_EQ(parent, parent_before);
        EXPECT_EQ(child, child_before);
    }
}

// Three parent phases shift max - 3 to exactly max for the start, end, staging phase and operation
// id, the largest values that do not overflow.
TEST(AppendChildSchedule, NumbersAtTheEdgeOfOverflowStillShift) {
    constexpr std::uint64_t max = END_OF_PROGRAM;
    Schedule parent = with_phases(1, 3);
    Schedule child{
        .phases = {compute(max - 3)},
        .allocations = {region(0, max - 3, max - 3, AllocationKind::ExchangeStaging{max - 3})},
        .tile_count = 1};
    ASSERT_TRUE(append_child_schedule(parent, child));
    // A shifted end may land on the largest word, which then reads as "until the end".
    EXPECT_EQ(parent.allocations[0], region(0, max, max, AllocationKind::ExchangeStaging{max}));
    EXPECT_EQ(parent.phases[3], compute(max));
}

TEST(AppendChildSchedule, RejectsAppendingAScheduleToItself) {
    Schedule schedule = with_phases(1, 2);
    const Schedule before = schedule;
    // Passing the same object as parent and child is detected and refused before anything is
    // moved.
    Result<void> joined = append_child_schedule(schedule, schedule);
    ASSERT_FALSE(joined);
    EXPECT_EQ(to_string(joined.error()), "invalid graph: a schedule cannot be appended to itself");
    EXPECT_EQ(schedule, before);
}

}  // namespace
}  // namespace vexa
