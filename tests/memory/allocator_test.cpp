/*
 * Unit and randomized tests for the tile memory allocator: alignment, lifetime overlap, per-tile
 * occupied-interval lists, and the placement searches built on them. The tests run in layers.
 * Occupied lists are built from allocations filtered by tile and lifetime, and
 * `allocate_from_occupied` searches those lists inside one window. The arena functions try each
 * window in the given order, and `allocate_region` appends to a caller-owned allocation vector
 * while keeping a `TileAllocationIndex` in step. The last three tests compare the real searches
 * against brute-force scans over every aligned address, using fixed seeds so that failures can be
 * reproduced.
 */
#include "vexa/compiler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "memory/occupied_intervals.hpp"

namespace vexa {
namespace {

// Builds the expected error value, so each assertion can compare the whole `CompileError`, message
// text included.
CompileError memory(std::string message) {
    return CompileError{CompileError::Memory{std::move(message)}};
}

// Test allocations all use tensor 0 and leave `kind` at its default, so equality checks depend
// only on tile, address, size and lifetime.
Allocation allocation(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                      std::uint64_t live_from, std::uint64_t live_until) {
    return Allocation{.tensor = TensorId{0},
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = live_from,
                      .live_until = live_until};
}

// Half-open ranges overlap only when each starts before the other ends, so [0, 2) and [2, 4) do
// not. The arguments are 64-bit so that an end past 0xFFFFFFFF, as in address + size, does not
// wrap.
bool intersects(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
                std::uint64_t b_end) {
    return a_start < b_end && b_start < a_end;
}

// --- align_u32 and lifetimes ---------------------------------------------------------------------

TEST(AlignU32, RoundsUpToTheNextMultiple) {
    // One row per expectation, so a failing row prints its own value and alignment.
    struct Case {
        std::uint32_t value;
        std::uint32_t alignment;
        std::uint32_t expected;
    };
    // Alignments need not be powers of two here: 25 rounds up to 48 with alignment 24. Values
    // already on a multiple, including 0, are returned unchanged.
    for (Case c :
         {Case{0, 16, 0}, Case{1, 16, 16}, Case{16, 16, 16}, Case{17, 16, 32}, Case{100, 1, 100},
          Case{25, 24, 48}, Case{0xFFFFFFF0, 16, 0xFFFFFFF0}, Case{0xFFFFFFFF, 1, 0xFFFFFFFF}}) {
        EXPECT_EQ(align_u32(c.value, c.alignment), c.expected) << c.value << " / " << c.alignment;
    }
}

// Zero alignment and results that need a 33rd bit are errors, not wrapped values.
TEST(AlignU32, RejectsZeroAlignmentAndResultsBeyond32Bits) {
    EXPECT_EQ(align_u32(5, 0), std::unexpected(memory("invalid alignment 0")));
    // 0xFFFFFFF1 rounded up to 16 would be 0x100000000, which does not fit in 32 bits.
    EXPECT_EQ(align_u32(0xFFFFFFF1, 16), std::unexpected(memory("address overflow")));
    // 0x80000001 rounded up to 0x80000000 is 2 × 0x80000000 = 0x100000000, which also overflows.
    EXPECT_EQ(align_u32(0x80000001, 0x80000000), std::unexpected(memory("address overflow")));
}

// Lifetimes are half-open phase ranges [from, until), so ranges that only touch at an end do not
// conflict.
TEST(Lifetimes, OverlapOnlyWhenTheyShareAPhase) {
    EXPECT_FALSE(lifetimes_overlap(0, 2, 2, 4));
    EXPECT_FALSE(lifetimes_overlap(2, 4, 0, 2));
    EXPECT_TRUE(lifetimes_overlap(0, 2, 1, 3));
    // `END_OF_PROGRAM` works as an open-ended `until` and overlaps any later phase.
    EXPECT_TRUE(lifetimes_overlap(0, END_OF_PROGRAM, 7, 8));
    // A lifetime ending at 0 is empty.
    EXPECT_FALSE(lifetimes_overlap(0, 0, 0, 5));
    EXPECT_FALSE(lifetimes_overlap(0, 5, 0, 0));
}

// --- occupied lists ------------------------------------------------------------------------------

TEST(MergeOccupiedIntervals, SortsAndMergesTouchingAndOverlappingIntervals) {
    // One inner list per tile, so the third, empty list checks that tiles with no intervals stay
    // present and empty.
    OccupiedByTile occupied{
        {{0x100, 0x200}, {0x200, 0x280}},
        {{0x500, 0x600}, {0x100, 0x180}, {0x520, 0x540}, {0x170, 0x300}, {0x301, 0x302}},
        {},
    };
    // Tile 1 shows each rule. [0x100, 0x180) and [0x170, 0x300) overlap and become [0x100, 0x300).
    // [0x301, 0x302) is one byte away, so it stays separate. [0x520, 0x540) is nested and is
    // absorbed into [0x500, 0x600).
    memory::merge_occupied_intervals(occupied);
    EXPECT_EQ(occupied, (OccupiedByTile{
                            {{0x100, 0x280}},
                            {{0x100, 0x300}, {0x301, 0x302}, {0x500, 0x600}},
                            {},
                        }));
}

// The call asks for 4 tiles, phases [2, 6) and window [0x1000, 0x2000), so the result has exactly
// four lists, and tile 3 is empty.
TEST(OccupiedIntervalsByTile, FiltersByLifetimeClipsToTheWindowAndMerges) {
    // 0x0F00 + 0x200 = 0x1100, clipped to [0x1000, 0x1100). That touches [0x1100, 0x1200), so the
    // two become [0x1000, 0x1200). 0x1F80 + 0x100 = 0x2080 is clipped to 0x2000.
    const std::vector<Allocation> allocations{
        allocation(0, 0x0F00, 0x200, 0, 4),   // clipped at the window base
        allocation(0, 0x1100, 0x100, 2, 3),   // merges with the one above (touching)
        allocation(0, 0x1800, 0x100, 0, 1),   // dead during [2, 6)
        allocation(1, 0x1F80, 0x100, 5, 9),   // clipped at the window limit
        allocation(1, 0x3000, 0x100, 0, 10),  // outside the window
        allocation(2, 0x1400, 0x40, 0, END_OF_PROGRAM),
    };
    Result<OccupiedByTile> occupied =
        occupied_intervals_by_tile(allocations, 4, 2, 6, 0x1000, 0x2000);
    ASSERT_TRUE(occupied.has_value()) << occupied.error();
    EXPECT_EQ(*occupied, (OccupiedByTile{
                             {{0x1000, 0x1200}},
                             {{0x1F80, 0x2000}},
                             {{0x1400, 0x1440}},
                             {},
                         }));
}

// 0xFFFFFF00 + 0x200 needs 33 bits. The expected end is 0xFFFFFFFF rather than a wrapped 0x100,
// which would make the interval look empty.
TEST(OccupiedIntervalsByTile, SaturatesEndsAtTheTopOfTheAddressSpace) {
    const std::vector<Allocation> allocations{allocation(0, 0xFFFFFF00, 0x200, 0, 1)};
    Result<OccupiedByTile> occupied =
        occupied_intervals_by_tile(allocations, 1, 0, 1, 0, 0xFFFFFFFF);
    ASSERT_TRUE(occupied.has_value()) << occupied.error();
    EXPECT_EQ(*occupied, (OccupiedByTile{{{0xFFFFFF00, 0xFFFFFFFF}}}));
}

// The tile count bounds the valid tile numbers. With 4 tiles, tile 4 is rejected. With 0 tiles,
// the first allocation, on tile 0, is the one reported.
TEST(OccupiedIntervalsByTile, RejectsAllocationsOnTilesOutOfRange) {
    const std::vector<Allocation> allocations{allocation(0, 0, 16, 0, 1),
                                              allocation(4, 0, 16, 0, 1)};
    EXPECT_EQ(occupied_intervals_by_tile(allocations, 4, 0, 1, 0, 0x100),
              std::unexpected(memory("allocation on tile 4 outside 4 tiles")));
    EXPECT_EQ(occupied_intervals_by_tile(allocations, 0, 0, 1, 0, 0x100),
              std::unexpected(memory("allocation on tile 0 outside 0 tiles")));
    // With no allocations, zero tiles is accepted and gives an empty result.
    EXPECT_EQ(occupied_intervals_by_tile({}, 0, 0, 1, 0, 0x100), OccupiedByTile{});
}

// --- allocate_from_occupied ----------------------------------------------------------------------

TEST(AllocateFromOccupied, PlacesLowOrHighAndInsertsInOrder) {
    // The window is [0x1000, 0x1100). The free gaps are [0x1010, 0x1040) of 0x30 bytes, [0x1080,
    // 0x10C0) of 0x40 bytes and [0x10C8, 0x1100) of 0x38 bytes.
    const OccupiedList initial{{0x1000, 0x1010}, {0x1040, 0x1080}, {0x10C0, 0x10C8}};
    // Each row lists placement, size, alignment and the expected start address.
    struct Case {
        MemoryPlacement placement;
        std::uint32_t size;
        std::uint32_t alignment;
        std::uint32_t expected;
    };
    for (Case c : {
             // Low takes the lowest aligned fit. With alignment 32, 0x1010 is not aligned and
             // 0x1020 + 0x30 = 0x1050 passes 0x1040, so the next candidate is 0x1080.
             Case{MemoryPlacement::Low, 0x20, 16, 0x1010},   // first gap, aligned start
             Case{MemoryPlacement::Low, 0x31, 16, 0x1080},   // too big for [0x1010, 0x1040)
             Case{MemoryPlacement::Low, 0x30, 32, 0x1080},   // alignment skips 0x1010
             Case{MemoryPlacement::High, 0x20, 16, 0x10E0},  // top of the window
             Case{MemoryPlacement::High, 0x38, 16, 0x1080},  // top gap holds only 0x38 unaligned
             Case{MemoryPlacement::High, 0x30, 32, 0x1080},  // alignment rules out the top gap
         }) {
        // Each row starts from a fresh copy, because a successful call inserts into the list it is
        // given.
        OccupiedList occupied = initial;
        Result<std::uint32_t> address = allocate_from_occupied(
            occupied, c.size, MemoryConstraint{0x1000, 0x1100, c.alignment, c.placement});
        ASSERT_EQ(address, c.expected) << c.placement << " " << c.size;
        // The new interval is inserted in sorted position and not merged with neighbours. The
        // expected list is therefore just the old one plus [address, address + size), sorted.
        OccupiedList expected = initial;
        expected.push_back({c.expected, c.expected + c.size});
        std::ranges::sort(expected);
        EXPECT_EQ(occupied, expected);
    }
}

// An interval that starts at the same address is placed after the new one. Ordering is by start
// only, so {0x10, 0x30} comes before the older {0x10, 0x10}.
TEST(AllocateFromOccupied, InsertsBeforeIntervalsStartingAtTheSameAddress) {
    // An empty interval at 0x10 does not block a region starting there.
    OccupiedList occupied{{0x00, 0x10}, {0x10, 0x10}, {0x40, 0x50}};
    ASSERT_EQ(allocate_from_occupied(occupied, 0x20, {0x00, 0x100, 16, MemoryPlacement::Low}),
              0x10u);
    EXPECT_EQ(occupied, (OccupiedList{{0x00, 0x10}, {0x10, 0x30}, {0x10, 0x10}, {0x40, 0x50}}));
    // `insert_occupied_interval` follows the same rule. [0x40, 0x48) goes before the existing
    // [0x40, 0x50), and [0x60, 0x70) goes at the end.
    memory::insert_occupied_interval(occupied, {0x40, 0x48});
    memory::insert_occupied_interval(occupied, {0x60, 0x70});
    EXPECT_EQ(
        occupied,
        (OccupiedList{
            {0x00, 0x10}, {0x10, 0x30}, {0x10, 0x10}, {0x40, 0x48}, {0x40, 0x50}, {0x60, 0x70}}));
}

// The only gap, [0x1020, 0x1030), holds 0x10 bytes, so a 0x20-byte request fails for both
// placements. On every error path the list must compare equal to `before`.
TEST(AllocateFromOccupied, FailureLeavesTheListUnchanged) {
    OccupiedList occupied{{0x1000, 0x1020}, {0x1030, 0x1100}};
    const OccupiedList before = occupied;
    for (MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
        EXPECT_EQ(allocate_from_occupied(occupied, 0x20, {0x1000, 0x1100, 16, placement}),
                  std::unexpected(memory("no 32-byte region in SRAM arena")));
        EXPECT_EQ(occupied, before);
    }
    // Alignments 0 and 24 are rejected as a bad constraint, although `align_u32` accepts 24. Every
    // alignment these tests accept is a power of two.
    for (std::uint32_t alignment : {0u, 24u}) {
        EXPECT_EQ(allocate_from_occupied(occupied, 0x10, {0, 0x2000, alignment}),
                  std::unexpected(memory("invalid allocation constraint")));
        EXPECT_EQ(occupied, before);
    }
}

// The gap above an interval is bounded by the largest end seen so far (0x400), not the last
// interval's end (0x300). The highest fit is therefore 0x100 − 0x80 = 0x080.
TEST(AllocateFromOccupied, HighPlacementRespectsLongIntervalsInUnmergedLists) {
    // (0x200, 0x300) was inserted beside the longer (0x100, 0x400); the space just below the top
    // of the window is still taken by the longer one.
    OccupiedList occupied{{0x100, 0x400}, {0x200, 0x300}};
    Result<std::uint32_t> address =
        allocate_from_occupied(occupied, 0x80, {0x000, 0x400, 16, MemoryPlacement::High});
    EXPECT_EQ(address, 0x080u);
}

// Window [0, 0x180) leaves only [0x100, 0x180) free, 0x80 bytes, even though [0x100, 0x400) is
// free outside it. In window [0x200, 0x300), High gives 0x300 − 0x100 = 0x200.
TEST(AllocateFromOccupied, NeverLeavesItsWindow) {
    // Intervals beyond the window do not open gaps outside it.
    OccupiedList occupied{{0x000, 0x100}, {0x400, 0x500}};
    EXPECT_EQ(allocate_from_occupied(occupied, 0x100, {0x000, 0x180, 16, MemoryPlacement::Low}),
              std::unexpected(memory("no 256-byte region in SRAM arena")));
    EXPECT_EQ(allocate_from_occupied(occupied, 0x100, {0x200, 0x300, 16, MemoryPlacement::High}),
              0x200u);
}

// The window [0x10, 0xFFFFFFFF) holds 0xFFFFFFEF bytes. With alignment 32, though, the first start
// is 0x20 and 0x20 + 0xFFFFFFE0 = 0x100000000 passes the limit. Going high, 0xFFFFFFFF −
// 0xFFFFFFE0 = 0x1F rounds down to 0, which is below the base.
TEST(AllocateFromOccupied, HandlesSizesNearTheTopOfTheAddressSpace) {
    OccupiedList empty;
    EXPECT_EQ(allocate_from_occupied(empty, 0xFFFFFFE0, {0x10, 0xFFFFFFFF, 32}),
              std::unexpected(memory("no 4294967264-byte region in SRAM arena")));
    EXPECT_EQ(
        allocate_from_occupied(empty, 0xFFFFFFE0, {0x10, 0xFFFFFFFF, 32, MemoryPlacement::High}),
        std::unexpected(memory("no 4294967264-byte region in SRAM arena")));
    // With base 0, address 0 fits and its interval is recorded in the list that started empty.
    EXPECT_EQ(allocate_from_occupied(empty, 0xFFFFFFE0, {0x0, 0xFFFFFFFF, 32}), 0u);
    EXPECT_EQ(empty, (OccupiedList{{0, 0xFFFFFFE0}}));
}

// --- allocate_from_occupied_arenas ---------------------------------------------------------------

TEST(AllocateFromOccupiedArenas, RejectsInvalidRequests) {
    // All the bad requests below must fail with one shared message and leave the list untouched.
    const std::vector<MemoryArena> good{{0x1000, 0x2000}};
    struct Case {
        std::uint32_t size;
        std::vector<MemoryArena> arenas;
        std::uint32_t alignment;
    };
    for (const Case& c : {
             // The rows are: zero size, no arenas, zero alignment, alignment 48, an empty arena,
             // and a reversed arena. One bad arena rejects the whole request, even when an earlier
             // arena is valid.
             Case{0, good, 16},
             Case{16, {}, 16},
             Case{16, good, 0},
             Case{16, good, 48},
             Case{16, {{0x1000, 0x2000}, {0x3000, 0x3000}}, 16},
             Case{16, {{0x1000, 0x2000}, {0x3000, 0x2000}}, 16},
         }) {
        OccupiedList occupied{{0x1000, 0x1010}};
        EXPECT_EQ(allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment,
                                                MemoryPlacement::Low),
                  std::unexpected(memory("invalid SRAM arena allocation")));
        EXPECT_EQ(occupied, (OccupiedList{{0x1000, 0x1010}}));
    }
}

// Two adjacent 0x20-byte arenas form 0x40 contiguous bytes, but each arena is searched on its own,
// so 0x30 fits in neither.
TEST(AllocateFromOccupiedArenas, NeverStraddlesAdjacentArenas) {
    const std::vector<MemoryArena> arenas{{0x1000, 0x1020}, {0x1020, 0x1040}};
    OccupiedList occupied;
    EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x30, arenas, 16, MemoryPlacement::Low),
              std::unexpected(memory("no arena can hold a 48-byte SRAM allocation")));
    EXPECT_TRUE(occupied.empty());
    // With High, the first arena listed is still tried first; placement only picks the end within
    // that arena. Each 0x20 request fills one arena completely.
    EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x20, arenas, 16, MemoryPlacement::High),
              0x1000u);
    EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x20, arenas, 16, MemoryPlacement::High),
              0x1020u);
    EXPECT_EQ(occupied, (OccupiedList{{0x1000, 0x1020}, {0x1020, 0x1040}}));
}

// The higher-addressed arena is listed first. High fills the top free part of [0x3000, 0x3080), at
// 0x3040, and Low then takes 0x3000, which uses up the first arena.
TEST(AllocateFromOccupiedArenas, TriesArenasInTheGivenOrderForEitherPlacement) {
    const std::vector<MemoryArena> arenas{{0x3000, 0x3100}, {0x1000, 0x1100}};
    OccupiedList occupied{{0x1000, 0x1010}, {0x3080, 0x3100}};
    EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x40, arenas, 16, MemoryPlacement::High),
              0x3040u);
    EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x40, arenas, 16, MemoryPlacement::Low),
              0x3000u);
    // The first arena is full now; the next request spills into the second.
    EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x40, arenas, 16, MemoryPlacement::Low),
              0x1010u);
    EXPECT_EQ(occupied, (OccupiedList{{0x1000, 0x1010},
                                      {0x1010, 0x1050},
                                      {0x3000, 0x3040},
                                      {0x3040, 0x3080},
                                      {0x3080, 0x3100}}));
}

// --- find_free_region and find_free_region_in_arenas ---------------------------------------------

TEST(FindFreeRegion, RejectsInvalidConstraints) {
    // Each case pairs a request with a constraint. A row is invalid if any part fails the checks
    // below.
    struct Case {
        std::uint32_t size;
        std::uint64_t live_from;
        std::uint64_t live_until;
        MemoryConstraint constraint;
    };
    for (const Case& c : {
             // The rows are: zero size, empty and reversed lifetimes, alignments 0 and 12, empty
             // and reversed windows, and a size of 0x1001, which is larger than the whole
             // 0x1000-byte window.
             Case{0, 0, 1, {0x1000, 0x2000, 16}},
             Case{16, 1, 1, {0x1000, 0x2000, 16}},
             Case{16, 2, 1, {0x1000, 0x2000, 16}},
             Case{16, 0, 1, {0x1000, 0x2000, 0}},
             Case{16, 0, 1, {0x1000, 0x2000, 12}},
             Case{16, 0, 1, {0x2000, 0x2000, 16}},
             Case{16, 0, 1, {0x2000, 0x1000, 16}},
             Case{0x1001, 0, 1, {0x1000, 0x2000, 16}},
         }) {
        // Validation happens before any allocation is looked at; the allocation list passed here
        // is empty.
        EXPECT_EQ(find_free_region({}, 0, c.size, c.live_from, c.live_until, c.constraint),
                  std::unexpected(memory("invalid allocation constraint")))
            << c.constraint;
    }
}

// Only tile-0 allocations whose lifetime overlaps the request count. For [0, 4) that is [0x1000,
// 0x1040) and [0x1100, 0x1140), which leaves an 0xC0-byte gap at 0x1040 and another at 0x1140.
TEST(FindFreeRegion, AvoidsLiveAllocationsOfItsTileOnly) {
    const std::vector<Allocation> allocations{
        allocation(0, 0x1000, 0x40, 0, 4),
        allocation(0, 0x1040, 0x40, 4, 8),  // dead during [0, 4)
        allocation(1, 0x1040, 0x40, 0, 4),  // another tile
        allocation(0, 0x1100, 0x40, 2, 3),
    };
    const MemoryConstraint low{0x1000, 0x1200, 64, MemoryPlacement::Low};
    const MemoryConstraint high{0x1000, 0x1200, 64, MemoryPlacement::High};
    EXPECT_EQ(find_free_region(allocations, 0, 0x80, 0, 4, low), 0x1040u);
    EXPECT_EQ(find_free_region(allocations, 0, 0xC0, 0, 4, low), 0x1040u);
    // During [3, 5), [0x1040, 0x1080) is live (phases 4..8), while [0x1100, 0x1140) has ended at
    // 3. The occupied span becomes [0x1000, 0x1080), so Low gives 0x1080.
    EXPECT_EQ(find_free_region(allocations, 0, 0x80, 3, 5, low), 0x1080u);
    // 0x1200 − 0x80 = 0x1180 and 0x1200 − 0xC0 = 0x1140 are both multiples of 64.
    EXPECT_EQ(find_free_region(allocations, 0, 0x80, 0, 4, high), 0x1180u);
    EXPECT_EQ(find_free_region(allocations, 0, 0xC0, 0, 4, high), 0x1140u);
    // 0xC1 is one byte more than either gap. The message reports 0x40 + 0x40 = 128 live bytes and
    // 0xC0 = 192 as the largest gap.
    EXPECT_EQ(find_free_region(allocations, 0, 0xC1, 0, 4, high),
              std::unexpected(memory("no 193-byte region for tile 0 in 0x1000..0x1200: 128 live "
                                     "bytes, 192-byte largest gap")));
}

TEST(FindFreeRegion, ReportsLiveBytesAndTheLargestGap) {
    // After clipping and merging, tile 2 holds [0x1000, 0x1020), [0x1040, 0x10A0) and [0x10F0,
    // 0x1100). The gaps are 0x20 and 0x50 bytes.
    const std::vector<Allocation> allocations{
        allocation(2, 0x0FF0, 0x30, 0, 9),  // clipped: 0x20 bytes inside the window
        allocation(2, 0x1040, 0x40, 0, 9),
        allocation(2, 0x1060, 0x40, 0, 9),  // overlaps the previous one
        allocation(2, 0x10F0, 0x20, 0, 9),  // reaches past the limit
    };
    // High places 0x50 bytes at 0x10F0 − 0x50 = 0x10A0, which fills the largest gap exactly.
    EXPECT_EQ(find_free_region(allocations, 2, 0x50, 5, 6,
                               MemoryConstraint{0x1000, 0x1100, 16, MemoryPlacement::High}),
              0x10A0u);
    // Live bytes count the union of the clipped ranges: 0x20 + 0x60 + 0x10 = 144. Summing sizes,
    // with the overlap counted twice, would give a different number.
    EXPECT_EQ(find_free_region(allocations, 2, 0x51, 5, 6,
                               MemoryConstraint{0x1000, 0x1100, 16, MemoryPlacement::High}),
              std::unexpected(memory("no 81-byte region for tile 2 in 0x1000..0x1100: 144 live "
                                     "bytes, 80-byte largest gap")));
}

TEST(FindFreeRegion, HandlesSizesNearTheTopOfTheAddressSpace) {
    for (MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
        // With nothing live, the largest gap is the whole window, 0xFFFFFFFF − 0x10 = 4294967279
        // bytes. The request still fails because of alignment, as traced for
        // `allocate_from_occupied`.
        EXPECT_EQ(find_free_region({}, 0, 0xFFFFFFE0, 0, 1, {0x10, 0xFFFFFFFF, 32, placement}),
                  std::unexpected(memory("no 4294967264-byte region for tile 0 in "
                                         "0x10..0xffffffff: 0 live bytes, 4294967279-byte "
                                         "largest gap")));
    }
    // This allocation ends past 32 bits and is held at the limit, so the free space is
    // [0xFFFFFF00, 0xFFFFFFF0). High places at 0xFFFFFFF0 − 0x20 = 0xFFFFFFD0.
    const std::vector<Allocation> at_the_top{allocation(0, 0xFFFFFFF0, 0x100, 0, 1)};
    EXPECT_EQ(find_free_region(at_the_top, 0, 0x20, 0, 1,
                               {0xFFFFFF00, 0xFFFFFFFF, 16, MemoryPlacement::High}),
              0xFFFFFFD0u);
}

// The arenas are listed out of address order. Both allocations are live only during [0, 2).
TEST(FindFreeRegionInArenas, UsesTheArenasInAnyOrder) {
    const std::vector<Allocation> allocations{allocation(0, 0x1000, 0x100, 0, 2),
                                              allocation(0, 0x3000, 0x40, 0, 2)};
    const std::vector<MemoryArena> arenas{{0x3000, 0x3100}, {0x1000, 0x1100}};
    // During [1, 3), [0x3000, 0x3040) is live, so Low in the first arena gives 0x3040.
    EXPECT_EQ(
        find_free_region_in_arenas(allocations, 0, 0x40, 1, 3, arenas, 16, MemoryPlacement::Low),
        0x3040u);
    // During [2, 3) nothing is live, so High takes the top of the first arena: 0x3100 − 0x40 =
    // 0x30C0.
    EXPECT_EQ(
        find_free_region_in_arenas(allocations, 0, 0x40, 2, 3, arenas, 16, MemoryPlacement::High),
        0x30C0u);
    // The first arena has only 0xC0 bytes free and the second is fully live, so 0xC1 bytes fit
    // nowhere.
    EXPECT_EQ(
        find_free_region_in_arenas(allocations, 0, 0xC1, 1, 3, arenas, 16, MemoryPlacement::Low),
        std::unexpected(memory("no arena can hold a 193-byte SRAM allocation")));
}

TEST(FindFreeRegionInArenas, ReportsMissingOrInvalidArenas) {
    // An empty arena list gets its own message, separate from the one for a malformed arena.
    EXPECT_EQ(find_free_region_in_arenas({}, 0, 16, 0, 1, {}, 16, MemoryPlacement::Low),
              std::unexpected(memory("allocation requires an SRAM arena")));
    const std::vector<MemoryArena> reversed{{0x2000, 0x1000}};
    EXPECT_EQ(find_free_region_in_arenas({}, 0, 16, 0, 1, reversed, 16, MemoryPlacement::Low),
              std::unexpected(memory("invalid SRAM arena allocation")));
}

// --- allocate_region -----------------------------------------------------------------------------

class AllocateRegion : public testing::Test {
  protected:
    // Each call gets a distinct tensor id equal to the current vector size and uses the fixture's
    // current `arenas`. A test can therefore reassign `arenas` between calls.
    Result<void> place(std::uint16_t tile, std::uint32_t size, std::uint64_t live_from,
                       std::uint64_t live_until, std::uint32_t alignment,
                       std::string_view label = "t") {
        return allocate_region(allocations, by_tile,
                               {.tensor = TensorId{allocations.size()},
                                .tile = tile,
                                .size = size,
                                .live_from = live_from,
                                .live_until = live_until,
                                .alignment = alignment,
                                .kind = AllocationKind::Home{},
                                .arenas = arenas,
                                .label = label});
    }
    // Valid only after a successful place; a failed call appends nothing.
    std::uint32_t last_address() const { return allocations.back().address; }

    // The first arena starts at 0x1008, which is not 16-aligned, so alignment is tested against
    // absolute addresses.
    std::vector<MemoryArena> arenas{{0x1008, 0x1100}, {0x2000, 0x2400}};
    std::vector<Allocation> allocations;
    // Must stay consistent with `allocations`; the tests below append to and shrink the vector
    // behind its back.
    TileAllocationIndex by_tile;
};

// Trace through the first arena: [0x1010, 0x1040) for phases [0, 4), then 0x1040 as the first
// 64-aligned address for [2, 6), then 0x1070 for [0, 3), past both.
TEST_F(AllocateRegion, AlignsToAbsoluteAddressesAndJumpsPastConflicts) {
    ASSERT_TRUE(place(0, 0x30, 0, 4, 16));
    EXPECT_EQ(last_address(), 0x1010u);  // not the arena base 0x1008
    ASSERT_TRUE(place(0, 0x30, 2, 6, 64));
    EXPECT_EQ(last_address(), 0x1040u);
    ASSERT_TRUE(place(0, 0x20, 0, 3, 16));
    EXPECT_EQ(last_address(), 0x1070u);
    // Only [0x1070, 0x1100) is left in the first arena during [3, 4).
    ASSERT_TRUE(place(0, 0xA0, 3, 4, 16));
    EXPECT_EQ(last_address(), 0x2000u);
    // Phase 7 sees none of the above.
    ASSERT_TRUE(place(0, 0xF0, 7, 8, 16));
    EXPECT_EQ(last_address(), 0x1010u);
    // Nor does another tile.
    ASSERT_TRUE(place(5, 0x30, 0, 4, 16));
    EXPECT_EQ(last_address(), 0x1010u);

    const Allocation& last = allocations.back();
    // This is the sixth placement, so its tensor id is 5.
    EXPECT_EQ(last, (Allocation{.tensor = TensorId{5},
                                .tile = 5,
                                .address = 0x1010,
                                .size = 0x30,
                                .live_from = 0,
                                .live_until = 4,
                                .kind = AllocationKind::Home{}}));
    EXPECT_EQ(by_tile.on_tile(0).size(), 5u);
    EXPECT_EQ(by_tile.on_tile(5).size(), 1u);
}

// The first 0x400 request does not fit in the 0xF8-byte first arena, so it fills [0x2000, 0x2400)
// completely. That leaves no room for a second request of the same size.
TEST_F(AllocateRegion, ReportsExhaustionAndOverflowWithoutAppending) {
    ASSERT_TRUE(place(3, 0x400, 0, 1, 16));
    EXPECT_EQ(place(3, 0x400, 0, 1, 16, "big tensor"),
              std::unexpected(memory("tile 3 has no arena for 1024 bytes allocating big tensor")));
    // The alignment error reuses `align_u32`'s message with the label appended.
    EXPECT_EQ(place(3, 0x10, 0, 1, 0, "odd tensor"),
              std::unexpected(memory("invalid alignment 0 allocating odd tensor")));
    // 0xFFFFFF00 + 0x200 needs 33 bits. This error is passed through without the label.
    arenas = {{0xFFFFFF00, 0xFFFFFFFF}};
    EXPECT_EQ(place(3, 0x200, 0, 1, 16), std::unexpected(memory("address overflow")));
    // With no arenas, `allocate_region` reports the no-room message, unlike
    // `find_free_region_in_arenas`.
    arenas = {};
    EXPECT_EQ(place(3, 0x10, 0, 1, 16, "x"),
              std::unexpected(memory("tile 3 has no arena for 16 bytes allocating x")));
    // None of the four failures appended an allocation or an index entry.
    EXPECT_EQ(allocations.size(), 1u);
    EXPECT_EQ(by_tile.indexed_count(), 1u);
}

// Empty, reversed and unalignable arenas (0xFFFFFFF1 rounded to 16 overflows) are passed over
// without an error. The first usable arena in list order wins, even though a lower address exists.
TEST_F(AllocateRegion, SkipsEmptyAndUnalignableArenasAndKeepsTheGivenOrder) {
    arenas = {{0x3000, 0x3000},
              {0x4000, 0x3000},
              {0xFFFFFFF1, 0xFFFFFFFF},
              {0x2000, 0x2100},
              {0x1000, 0x1100}};
    ASSERT_TRUE(place(0, 0x100, 0, 1, 16));
    EXPECT_EQ(last_address(), 0x2000u);
    ASSERT_TRUE(place(0, 0x100, 0, 1, 16));
    EXPECT_EQ(last_address(), 0x1000u);
}

// The first placement takes [0x1010, 0x1050), and the hand-made one covers [0x1050, 0x1090).
TEST_F(AllocateRegion, IndexFollowsAllocationsAppendedByTheCaller) {
    ASSERT_TRUE(place(0, 0x40, 0, 4, 16));
    // Appended directly, not through allocate_region.
    allocations.push_back(allocation(0, 0x1050, 0x40, 0, 4));
    // The result 0x1090 shows that the index picked up the hand-appended entry before searching.
    ASSERT_TRUE(place(0, 0x40, 0, 4, 16));
    EXPECT_EQ(last_address(), 0x1090u);

    // A shrunken array is re-indexed from scratch.
    allocations.resize(1);
    // With only [0x1010, 0x1050) left, 0x1050 is free again.
    ASSERT_TRUE(place(0, 0x40, 0, 4, 16));
    EXPECT_EQ(last_address(), 0x1050u);
    // The index stores positions in `allocations`, not addresses; both surviving entries are on
    // tile 0.
    EXPECT_EQ(std::vector<std::size_t>(by_tile.on_tile(0).begin(), by_tile.on_tile(0).end()),
              (std::vector<std::size_t>{0, 1}));
    // A tile with no allocations yields an empty range rather than an error.
    EXPECT_TRUE(by_tile.on_tile(9).empty());
}

// --- properties against exhaustive search --------------------------------------------------------

// The lowest aligned address in the first arena with room, by trying every aligned address.
std::optional<std::uint32_t> exhaustive_first_fit(const std::vector<Allocation>& allocations,
                                                  std::uint16_t tile, std::uint32_t size,
                                                  std::uint64_t live_from, std::uint64_t live_until,
                                                  std::uint32_t alignment,
                                                  const std::vector<MemoryArena>& arenas) {
    // Arenas are scanned in the given order, and each start is rounded up from the arena base in
    // 64 bits.
    for (const MemoryArena& arena : arenas) {
        std::uint64_t start = (arena.base + alignment - 1) / alignment * alignment;
        // The loop stops when the region would pass the limit. The comparison is done in 64 bits
        // so that a large x + size cannot wrap.
        for (std::uint64_t x = start; x + size <= arena.limit; x += alignment) {
            bool free = true;
            for (const Allocation& a : allocations) {
                // A candidate is blocked only by an allocation on the same tile whose lifetime
                // overlaps the request and whose bytes intersect it.
                free &= a.tile != tile ||
                        !lifetimes_overlap(live_from, live_until, a.live_from, a.live_until) ||
                        !intersects(x, x + size, a.address, std::uint64_t{a.address} + a.size);
            }
            if (free) {
                return static_cast<std::uint32_t>(x);
            }
        }
    }
    return std::nullopt;
}

TEST(AllocatorProperties, AllocateRegionFindsTheLowestFreeAlignedAddress) {
    // A fixed seed makes every run replay the same 600 requests.
    std::mt19937 random(7);
    auto pick = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    // The unaligned base 0x105 and the lowest arena listed last check both absolute alignment and
    // the given arena order.
    const std::vector<MemoryArena> arenas{{0x105, 0x300}, {0x400, 0x480}, {0x000, 0x100}};
    std::vector<Allocation> allocations;
    TileAllocationIndex by_tile;
    for (int request = 0; request < 600; ++request) {
        std::uint16_t tile = static_cast<std::uint16_t>(pick(0, 3));
        std::uint32_t size = pick(1, 0x60);
        std::uint64_t live_from = pick(0, 12);
        std::uint64_t live_until = live_from + pick(1, 4);
        // Alignment is a power of two from 1 to 32.
        std::uint32_t alignment = std::uint32_t{1} << pick(0, 5);
        std::optional<std::uint32_t> expected =
            exhaustive_first_fit(allocations, tile, size, live_from, live_until, alignment, arenas);
        Result<void> placed = allocate_region(allocations, by_tile,
                                              {.tensor = TensorId{0},
                                               .tile = tile,
                                               .size = size,
                                               .live_from = live_from,
                                               .live_until = live_until,
                                               .alignment = alignment,
                                               .kind = AllocationKind::Home{},
                                               .arenas = arenas,
                                               .label = "t"});
        // Success and failure must match the brute force, and so must the address when there is a
        // fit.
        ASSERT_EQ(placed.has_value(), expected.has_value()) << "request " << request;
        if (expected) {
            ASSERT_EQ(allocations.back().address, *expected) << "request " << request;
        }
        // Drop the oldest regions now and then so that storage is reused.
        if (allocations.size() > 40) {
            allocations.erase(allocations.begin(), allocations.begin() + 10);
            by_tile.rebuild(allocations);
        }
    }
}

// The lowest or highest aligned address of the window that avoids every interval.
std::optional<std::uint32_t> exhaustive_gap_fit(const OccupiedList& occupied, std::uint32_t size,
                                                const MemoryConstraint& constraint) {
    // Holds the latest fit; for High, each later aligned fit replaces it.
    std::optional<std::uint32_t> found;
    // Every aligned x in the window is tested against every interval, so nested, overlapping and
    // unsorted intervals are all handled.
    for (std::uint64_t x = (constraint.base + constraint.alignment - 1) / constraint.alignment *
                           constraint.alignment;
         x + size <= constraint.limit; x += constraint.alignment) {
        bool free = true;
        for (const OccupiedInterval& interval : occupied) {
            free &= !intersects(x, x + size, interval.start, interval.end);
        }
        if (!free) {
            continue;
        }
        found = static_cast<std::uint32_t>(x);
        // Low can stop at the first fit, while High must scan to the top of the window.
        if (constraint.placement == MemoryPlacement::Low) {
            return found;
        }
    }
    return found;
}

TEST(AllocatorProperties, OccupiedListSearchesMatchExhaustiveSearch) {
    std::mt19937 random(11);
    auto pick = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    // Each round draws a window alignment of 1 to 32, a placement, and up to eight intervals
    // clipped at 0x300.
    for (int round = 0; round < 300; ++round) {
        // Random sorted, possibly overlapping and nested intervals inside the window.
        MemoryConstraint constraint{0x100, 0x300, std::uint32_t{1} << pick(0, 5),
                                    pick(0, 1) == 0 ? MemoryPlacement::Low : MemoryPlacement::High};
        OccupiedList occupied;
        for (std::uint32_t n = pick(0, 8); n > 0; --n) {
            std::uint32_t start = pick(0x100, 0x2F0);
            occupied.push_back({start, std::min<std::uint32_t>(start + pick(1, 0x80), 0x300)});
        }
        std::ranges::sort(occupied);
        // Six requests share one list, so later searches see the unmerged intervals inserted by
        // earlier successes.
        for (int request = 0; request < 6; ++request) {
            std::uint32_t size = pick(1, 0x80);
            std::optional<std::uint32_t> expected = exhaustive_gap_fit(occupied, size, constraint);
            const OccupiedList before = occupied;
            Result<std::uint32_t> address = allocate_from_occupied(occupied, size, constraint);
            ASSERT_EQ(address.has_value(), expected.has_value()) << constraint;
            // A failed search must leave the list exactly as it was.
            if (!expected) {
                EXPECT_EQ(occupied, before);
                continue;
            }
            ASSERT_EQ(*address, *expected) << constraint;
            // The list only has to stay sorted by start. Ties are ordered newest first, which a
            // full sort by pair would not reproduce.
            ASSERT_TRUE(std::ranges::is_sorted(occupied, {}, &OccupiedInterval::start));
        }
    }
}

TEST(AllocatorProperties, FindFreeRegionMatchesExhaustiveSearch) {
    std::mt19937 random(13);
    auto pick = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    // Allocations spill past the window on both sides and lie on tile 0 or 1, so clipping and tile
    // filtering both come into play.
    for (int round = 0; round < 300; ++round) {
        std::vector<Allocation> allocations;
        for (std::uint32_t n = pick(0, 10); n > 0; --n) {
            std::uint64_t from = pick(0, 6);
            allocations.push_back(allocation(static_cast<std::uint16_t>(pick(0, 1)),
                                             pick(0xC0, 0x340), pick(1, 0x60), from,
                                             from + pick(1, 3)));
        }
        MemoryConstraint constraint{0x100, 0x300, std::uint32_t{1} << pick(0, 5),
                                    pick(0, 1) == 0 ? MemoryPlacement::Low : MemoryPlacement::High};
        std::uint32_t size = pick(1, 0xC0);
        std::uint64_t live_from = pick(0, 6);
        std::uint64_t live_until = live_from + pick(1, 3);

        // The reference list keeps unclipped ranges. `exhaustive_gap_fit` only tests intersection,
        // so parts outside the window have no effect.
        OccupiedList live;
        for (const Allocation& a : allocations) {
            if (a.tile == 0 &&
                lifetimes_overlap(live_from, live_until, a.live_from, a.live_until)) {
                // The largest end is 0x340 + 0x60, far below 32 bits, so the sum cannot wrap.
                live.push_back({a.address, a.address + a.size});
            }
        }
        std::optional<std::uint32_t> expected = exhaustive_gap_fit(live, size, constraint);
        Result<std::uint32_t> address =
            find_free_region(allocations, 0, size, live_from, live_until, constraint);
        // `find_free_region` must agree with the brute force on whether a fit exists and, when it
        // does, on the address.
        ASSERT_EQ(address.has_value(), expected.has_value()) << constraint;
        if (expected) {
            EXPECT_EQ(*address, *expected) << constraint;
        }
    }
}

}  // namespace
}  // namespace vexa
