/*
 * Tests end_tensor_lifetimes and make_tensors_resident on small hand-built schedules. Helpers
 * build home and staging allocations on chosen tiles and byte ranges and put them in a four-tile
 * schedule with a set number of exchange phases. A further helper reads back each allocation's
 * live_until in schedule order. Ending a tensor is expected to cut its own home allocations, and
 * the homes lying wholly inside its bytes on the same tile, down to the phase count. Retaining a
 * tensor widens its homes to the whole run. The error cases also check how much each function had
 * changed by the time it failed.
 */
#include "vexa/rowwise/lifetimes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rowwise/rowwise_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::rowwise {
namespace {

using testing::error_of;

constexpr std::uint64_t END = END_OF_PROGRAM;

// With the default bounds of 0 and END the home is resident for the whole run; callers pass from
// and until to give it a finite lifetime.
Allocation home_at(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::uint64_t from = 0, std::uint64_t until = END) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = from,
                      .live_until = until,
                      .kind = AllocationKind::Home{}};
}

// A staging buffer lives for the one phase [phase, phase + 1) and records that phase in its kind;
// the tests only need its tensor id, tile and phase, so address and size are fixed.
Allocation staged_at(std::uint64_t tensor, std::uint16_t tile, std::uint64_t phase) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = 0x50000,
                      .size = 64,
                      .live_from = phase,
                      .live_until = phase + 1,
                      .kind = AllocationKind::ExchangeStaging{phase}};
}

// The phase count is the value end_tensor_lifetimes is expected to write as the new end, so
// with_phases(3, ...) makes ended allocations read 3.
Schedule with_phases(std::size_t count, std::vector<Allocation> allocations) {
    Schedule schedule{.allocations = std::move(allocations), .tile_count = 4};
    for (std::size_t i = 0; i < count; ++i) {
        schedule.phases.push_back(Phase::Exchange{});
    }
    return schedule;
}

std::vector<std::uint64_t> ends(const Schedule& schedule) {
    std::vector<std::uint64_t> result;
    for (const Allocation& allocation : schedule.allocations) {
        result.push_back(allocation.live_until);
    }
    return result;
}

CompileError graph(std::string message) {
    return CompileError::Graph{std::move(message)};
}

// Tensor 2 covers 0x10c0..0x1140 and crosses the boundary between tensors 0 and 1, yet it counts
// as inside because the two requested ranges touch; tensor 3 runs to 0x1280, past tensor 1's end
// at 0x1200, so it keeps END.
TEST(EndTensorLifetimes, EndsTheTensorsAndEverythingStoredWhollyInsideThem) {
    Schedule schedule = with_phases(3, {
                                           home_at(0, 0, 0x1000, 0x100),  // requested
                                           home_at(1, 0, 0x1100, 0x100),  // requested, touching 0
                                           home_at(2, 0, 0x10c0, 0x80),   // alias across 0 and 1
                                           home_at(3, 0, 0x1180, 0x100),  // only partly inside
                                           home_at(4, 1, 0x1000, 0x100),  // same bytes, other tile
                                           home_at(5, 0, 0x1040, 0x40, 0, 2),  // already finite
                                           home_at(0, 2, 0x3000, 0x20),        // second shard of 0
                                           staged_at(1, 3, 1),                 // staging is kept
                                       });
    // Tensor 1 is requested twice; the duplicate must neither fail nor change the result.
    const std::vector<TensorId> requested{TensorId{1}, TensorId{0}, TensorId{1}};

    ASSERT_TRUE(end_tensor_lifetimes(schedule, requested));

    // Tensor 5 keeps its end of 2 and is not lengthened to 3, and the staging buffer of tensor 1
    // keeps its end of 1 + 1 = 2.
    EXPECT_EQ(ends(schedule), (std::vector<std::uint64_t>{3, 3, 3, END, END, 2, 3, 2}));
    // Only ends change: every home still starts at 0 and the staging buffer at its phase 1.
    for (const Allocation& allocation : schedule.allocations) {
        EXPECT_EQ(allocation.live_from, allocation.kind.is_home() ? 0u : 1u) << allocation;
    }
}

// Tensor 0 at 0xffffff00 with size 0x200 runs past 2^32 and is expected to stop at the top of the
// address space, so tensor 1, which also runs past 2^32, lies inside it; tensor 2 starts at
// 0xfffffe00, below tensor 0, and so keeps END.
TEST(EndTensorLifetimes, SaturatesRangesAtTheTopOfTheAddressSpace) {
    Schedule schedule =
        with_phases(1, {home_at(0, 0, 0xffffff00, 0x200), home_at(1, 0, 0xffffff80, 0x100),
                        home_at(2, 0, 0xfffffe00, 0x180)});

    ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector{TensorId{0}}));

    EXPECT_EQ(ends(schedule), (std::vector<std::uint64_t>{1, 1, END}));
}

TEST(EndTensorLifetimes, AcceptsTensorsKnownOnlyFromStagingAndEmptyRequests) {
    Schedule schedule = with_phases(2, {home_at(0, 0, 0x1000, 0x100), staged_at(7, 0, 1)});
    const Schedule before = schedule;

    // Tensor 7 has only a staging allocation; the call accepts it and changes nothing, since
    // staging is never ended.
    ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector{TensorId{7}}));
    ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector<TensorId>{}));

    EXPECT_EQ(schedule, before);
}

TEST(EndTensorLifetimes, RejectsUnknownTensorsBeforeChangingAnything) {
    Schedule schedule = with_phases(2, {home_at(0, 0, 0x1000, 0x100)});
    const Schedule before = schedule;

    // The error names 9, the first unknown id in request order, not 8, and the known tensor 0 is
    // left unended: every id is checked before any allocation changes.
    EXPECT_EQ(error_of(end_tensor_lifetimes(schedule,
                                            std::vector{TensorId{0}, TensorId{9}, TensorId{8}})),
              graph("cannot end unknown tensor 9"));
    EXPECT_EQ(schedule, before);
}

// Tensor 1 lies inside tensor 0 but becomes live only at phase 2, which is also the end of this
// two-phase schedule, so tensor 0 cannot end there.
TEST(EndTensorLifetimes, RejectsAnAliasThatIsNotLiveYet) {
    Schedule schedule = with_phases(2, {
                                           home_at(0, 0, 0x1000, 0x100),
                                           home_at(1, 0, 0x1080, 0x40, 2),  // starts at phase 2
                                           home_at(2, 0, 0x10c0, 0x40),
                                       });

    EXPECT_EQ(error_of(end_tensor_lifetimes(schedule, std::vector{TensorId{0}})),
              graph("tensor cannot end before an alias becomes live"));
    // The allocations before the alias in schedule order were already shortened.
    EXPECT_EQ(ends(schedule), (std::vector<std::uint64_t>{2, END, END}));
}

// Both shards of tensor 0 become [0, END) whatever their old bounds; tensor 0's staging buffer and
// tensor 1's home keep theirs.
TEST(MakeTensorsResident, SpansEveryHomeAllocationOverTheWholeRun) {
    Schedule schedule =
        with_phases(4, {home_at(0, 0, 0x1000, 0x100, 1, 3), home_at(0, 1, 0x1000, 0x100, 2, END),
                        staged_at(0, 2, 1), home_at(1, 0, 0x2000, 0x100, 1, 3)});

    ASSERT_TRUE(make_tensors_resident(schedule, std::vector{TensorId{0}}));

    const std::vector<Allocation>& allocations = schedule.allocations;
    EXPECT_EQ(allocations[0], home_at(0, 0, 0x1000, 0x100));
    EXPECT_EQ(allocations[1], home_at(0, 1, 0x1000, 0x100));
    EXPECT_EQ(allocations[2], staged_at(0, 2, 1));
    EXPECT_EQ(allocations[3], home_at(1, 0, 0x2000, 0x100, 1, 3));
}

TEST(MakeTensorsResident, RefusesAWideningOntoStorageAnotherTensorUsesAtOtherTimes) {
    // Tensor 1 reuses tensor 0's bytes after it ends; tensor 2 lives beside it, and tensor 3 is a
    // slice of tensor 0 while it lives: neither stands in the way.
    Schedule schedule =
        with_phases(4, {home_at(0, 0, 0x1000, 0x100, 0, 2), home_at(1, 0, 0x1080, 0x40, 2, 4),
                        home_at(2, 0, 0x1100, 0x100, 0, 4), home_at(3, 0, 0x1000, 0x40, 1, 2)});
    const Schedule before = schedule;

    // Tensor 1's bytes 0x1080..0x10c0 lie inside tensor 0's 0x1000..0x1100 and are used in [2, 4),
    // after tensor 0 ends at 2, so widening tensor 0 would overlap them; the call fails before
    // anything changes.
    EXPECT_EQ(error_of(make_tensors_resident(schedule, std::vector{TensorId{0}})),
              graph("cannot retain tensor 0: its storage on tile 0 is used by tensor 1 in phases "
                    "[2, 4), outside its lifetime"));
    EXPECT_EQ(schedule, before);
    // Neither tensor 2 nor tensor 3 shares bytes with tensor 1, so both widen to [0, END).
    ASSERT_TRUE(make_tensors_resident(schedule, std::vector{TensorId{2}, TensorId{3}}));
    EXPECT_EQ(schedule.allocations[2], home_at(2, 0, 0x1100, 0x100));
    EXPECT_EQ(schedule.allocations[3], home_at(3, 0, 0x1000, 0x40));
}

TEST(MakeTensorsResident, RejectsTensorsWithoutHomeStorageAfterRetainingTheKnownOnes) {
    Schedule schedule = with_phases(4, {home_at(0, 0, 0x1000, 0x100, 1, 3), staged_at(5, 0, 1)});

    // Tensor 5 has no home, only staging, so it counts as unknown here, unlike in
    // end_tensor_lifetimes; tensor 0, listed after it, is still widened, so known tensors are
    // retained before the error is returned.
    EXPECT_EQ(error_of(make_tensors_resident(schedule, std::vector{TensorId{5}, TensorId{0}})),
              graph("cannot retain unknown tensor 5"));
    EXPECT_EQ(schedule.allocations[0], home_at(0, 0, 0x1000, 0x100));
    // The error names the unknown tensor even when a known one comes before it.
    EXPECT_EQ(error_of(make_tensors_resident(schedule, std::vector{TensorId{0}, TensorId{6}})),
              graph("cannot retain unknown tensor 6"));
}

}  // namespace
}  // namespace vexa::rowwise
