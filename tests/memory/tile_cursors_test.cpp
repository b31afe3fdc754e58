/*
 * Tests the per-tile cursors that hand out aligned SRAM ranges, their refusals on 32-bit overflow
 * or exhaustion, and the check that no exchange-window bytes stay held after a schedule's last
 * phase.
 */
#include "memory/tile_cursors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vexa/target/machine.hpp"

namespace vexa::memory {
namespace {

using Refusal = TileCursors::Refusal;

TEST(TileCursors, EachTileRunsUpwardFromTheStartOnAlignedBoundaries) {
    // Two tiles starting at 0xa0000 with 32-byte alignment.
    TileCursors cursors(2, 0xa0000, 32);
    EXPECT_EQ(cursors.take(0, 40), 0xa0000u);
    EXPECT_EQ(cursors.take(0, 8), 0xa0040u);  // 0xa0028 rounded up
    EXPECT_EQ(cursors.take(1, 8), 0xa0000u);  // the other tile is untouched
    // 0xa0040 + 8 ends at 0xa0048, which rounds up to 0xa0060; a zero-byte take still returns that
    // aligned start and moves the end there.
    EXPECT_EQ(cursors.take(0, 0), 0xa0060u);
    // ends() reports the unrounded end of each tile's last range, which is why tile 1 shows
    // 0xa0008.
    EXPECT_EQ(cursors.ends()[0], 0xa0060u);
    EXPECT_EQ(cursors.ends()[1], 0xa0008u);
}

TEST(TileCursors, RefusalsLeaveThePointerWhereItWas) {
    struct Case {
        const char* what;
        TileCursors cursors;
        std::uint32_t bytes;
        Refusal refusal;
    };
    // Each case fails in one way: 0xffffff00 + 0x100 ends at 2^32, 0xffffffe1 rounds up to 2^32
    // even for zero bytes, 0x1000 + 0x1001 passes the limit 0x2000, and the window is one byte too
    // small.
    std::vector<Case> cases = {
        {"end at 2^32", TileCursors(1, 0xffffff00), 0x100, Refusal::Overflow},
        {"alignment passes 2^32", TileCursors(1, 0xffffffe1, 32), 0, Refusal::Overflow},
        {"past the limit", TileCursors(1, 0x1000, 1, 0x2000), 0x1001, Refusal::Exhausted},
        {"past the window", staging_window(1, 32),
         VEXA21_EXCHANGE_WINDOW_LIMIT - VEXA21_EXCHANGE_WINDOW_BASE + 1, Refusal::Exhausted},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t before = c.cursors.ends()[0];
        EXPECT_EQ(c.cursors.take(0, c.bytes), std::unexpected(c.refusal));
        EXPECT_EQ(c.cursors.ends()[0], before);
    }
    // A range may end exactly at the limit, and at the last byte of the address space.
    TileCursors window = staging_window(1, 32);
    // A take of exactly the window's size ends at its limit and is accepted, so the limit is
    // exclusive.
    EXPECT_EQ(window.take(0, VEXA21_EXCHANGE_WINDOW_LIMIT - VEXA21_EXCHANGE_WINDOW_BASE),
              VEXA21_EXCHANGE_WINDOW_BASE);
    TileCursors top(1, 0xffffff00);
    // 0xffffff00 + 0xff ends at 0xffffffff, the last byte below 2^32.
    EXPECT_EQ(top.take(0, 0xff), 0xffffff00u);
}

TEST(CheckWindowClearAfter, RefusesOnlyWindowBytesStillHeldAfterTheLastPhase) {
    struct Case {
        const char* what;
        Allocation allocation;
        bool clear;
    };
    // The parent has phases 0 and 1, so a copy live until 2 ends with the last phase while one
    // live until 3 does not; a 64-byte home at 0x4ffc0 ends exactly at the window base, and one at
    // the window limit starts just past the window.
    const Case cases[] = {
        {"a copy ending with the last phase", staging_allocation(TensorId{1}, 0, 0x50000, 64, 1, 2),
         true},
        {"a copy kept live after it", staging_allocation(TensorId{1}, 0, 0x57fc0, 64, 1, 3), false},
        {"a home inside the window",
         home_allocation(TensorId{1}, 0, 0x50100, 64, 0, END_OF_PROGRAM), false},
        {"a home just below the window",
         home_allocation(TensorId{1}, 0, 0x4ffc0, 64, 0, END_OF_PROGRAM), true},
        {"a home just above the window",
         home_allocation(TensorId{1}, 0, VEXA21_EXCHANGE_WINDOW_LIMIT, 64, 0, END_OF_PROGRAM),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Schedule parent{.tile_count = 1};
        parent.phases = {Phase::Exchange{}, Phase::Compute{}};
        parent.allocations = {c.allocation};
        EXPECT_EQ(check_window_clear_after(parent).has_value(), c.clear);
    }
}

}  // namespace
}  // namespace vexa::memory
