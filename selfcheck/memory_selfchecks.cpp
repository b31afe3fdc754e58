// Self-checks of tile memory planning: lifetime-aware placement in windows and arenas.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

// Exercises the tile memory allocators: find_free_region in one aligned window, allocate_region
// over several arenas, allocate_from_occupied_arenas over an occupied list, and
// find_free_region_in_arenas with transient and resident lifetimes. Each check derives its
// expected addresses from the window or arena bounds and from the live ranges of earlier
// allocations on the same tile. A region becomes free again from its live_until phase onward.
TEST(memory, constrained_allocator_obeys_bounds_and_reuses_dead_storage) {
    // The window is 0x50000..0x54000 with 32-byte alignment and High placement, so regions are
    // taken from the top down.
    const MemoryConstraint window{0x50000, 0x54000, 32, MemoryPlacement::High};
    std::vector<Allocation> allocations;
    std::vector<std::uint32_t> answers;
    // Places 256 bytes and records the region so that later requests see it.
    auto place = [&](std::uint16_t tile, std::uint64_t from, std::uint64_t until) {
        Result<std::uint32_t> address =
            find_free_region(allocations, tile, 256, from, until, window);
        EXPECT_TRUE(address.has_value()) << address.error();
        if (!address) {
            return std::uint32_t{0};
        }
        allocations.push_back(Allocation{.tensor = TensorId{allocations.size()},
                                         .tile = tile,
                                         .address = *address,
                                         .size = 256,
                                         .live_from = from,
                                         .live_until = until});
        answers.push_back(*address);
        return *address;
    };

    // The first region sits 256 bytes below the limit at 0x53F00. A second region live at the same
    // time goes directly below it at 0x53E00.
    EXPECT_EQ(place(0, 0, 1), 0x54000u - 256);
    EXPECT_EQ(place(0, 0, 1), 0x54000u - 512);
    // The first region is dead from phase 1 on, so its bytes are free again.
    EXPECT_EQ(place(0, 1, 2), 0x54000u - 256);
    // Another tile's SRAM is independent.
    EXPECT_EQ(place(1, 0, 1), 0x54000u - 256);

    // Every recorded address must be 32-byte aligned and lie wholly inside the window.
    for (std::uint32_t address : answers) {
        EXPECT_EQ(address % 32, 0u);
        EXPECT_GE(address, window.base);
        EXPECT_LE(address + 256, window.limit);
    }
}

TEST(memory, constrained_allocator_reports_exhaustion) {
    // The one existing region fills tile 7's 64-byte window 0x50000..0x50040 and is live 3..5,
    // which overlaps the request's 4..6.
    const std::vector<Allocation> allocations{
        {.tensor = TensorId{0},
         .tile = 7,
         .address = 0x50000,
         .size = 64,
         .live_from = 3,
         .live_until = 5},
    };
    Result<std::uint32_t> address = find_free_region(
        allocations, 7, 32, 4, 6, MemoryConstraint{0x50000, 0x50040, 32, MemoryPlacement::Low});
    ASSERT_FALSE(address.has_value());
    // The error reports the live bytes and the largest gap, which is 0 here.
    EXPECT_EQ(address.error(),
              CompileError{CompileError::Memory{
                  "no 32-byte region for tile 7 in 0x50000..0x50040: 64 live bytes, 0-byte "
                  "largest gap"}});
}

TEST(memory, segmented_allocator_never_spans_holes_and_reuses_lifetimes) {
    // The first arena holds only 0x100 bytes, too few for 0x200. Both requests must therefore go
    // to the second arena rather than span the hole between the arenas.
    const std::vector<MemoryArena> arenas{{0x58000, 0x58100}, {0x60000, 0x60400}};
    std::vector<Allocation> allocations;
    TileAllocationIndex by_tile;

    ASSERT_TRUE(allocate_region(allocations, by_tile,
                                {.tensor = TensorId{0},
                                 .tile = 3,
                                 .size = 0x200,
                                 .live_from = 0,
                                 .live_until = 2,
                                 .alignment = 32,
                                 .kind = AllocationKind::Home{},
                                 .arenas = arenas,
                                 .label = "large tensor"}));
    ASSERT_TRUE(allocate_region(allocations, by_tile,
                                {.tensor = TensorId{1},
                                 .tile = 3,
                                 .size = 0x200,
                                 .live_from = 2,
                                 .live_until = 4,
                                 .alignment = 32,
                                 .kind = AllocationKind::Home{},
                                 .arenas = arenas,
                                 .label = "later tensor"}));

    ASSERT_EQ(allocations.size(), 2u);
    // Both requests land at 0x60000 because their lifetimes, 0..2 and 2..4, do not overlap.
    EXPECT_EQ(allocations[0].address, 0x60000u);
    EXPECT_EQ(allocations[1].address, 0x60000u);
    for (const Allocation& allocation : allocations) {
        bool inside_one_arena = false;
        for (const MemoryArena& arena : arenas) {
            inside_one_arena |= allocation.address >= arena.base &&
                                allocation.address + allocation.size <= arena.limit;
        }
        EXPECT_TRUE(inside_one_arena) << allocation;
    }
}

TEST(memory, occupied_allocator_spills_without_crossing_arena_boundaries) {
    // The first arena is fully occupied, so a 32-byte request spills to the start of the second.
    // The occupied list gains 0x2000..0x2020 and must stay sorted and non-overlapping.
    const std::vector<MemoryArena> arenas{{0x1000, 0x1040}, {0x2000, 0x2080}};
    OccupiedList occupied{{0x1000, 0x1040}};

    Result<std::uint32_t> address =
        allocate_from_occupied_arenas(occupied, 32, arenas, 16, MemoryPlacement::Low);

    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(*address, 0x2000u);
    EXPECT_EQ(occupied, (OccupiedList{{0x1000, 0x1040}, {0x2000, 0x2020}}));
    for (std::size_t i = 1; i < occupied.size(); ++i) {
        EXPECT_LE(occupied[i - 1].end, occupied[i].start);
    }
}

TEST(memory, resident_allocation_does_not_reuse_expired_transient_storage) {
    const std::vector<MemoryArena> arenas{{0x1000, 0x1100}};
    // One region at 0x1000..0x1040, live 0..1.
    const std::vector<Allocation> allocations{
        {.tensor = TensorId{0},
         .tile = 0,
         .address = 0x1000,
         .size = 0x40,
         .live_from = 0,
         .live_until = 1},
    };

    // A transient request live 1..2 can reuse 0x1000. A resident request live 0..END_OF_PROGRAM
    // overlaps phase 0, so it takes the next 16-aligned free address, 0x1040.
    Result<std::uint32_t> transient =
        find_free_region_in_arenas(allocations, 0, 0x40, 1, 2, arenas, 16, MemoryPlacement::Low);
    Result<std::uint32_t> resident = find_free_region_in_arenas(
        allocations, 0, 0x40, 0, END_OF_PROGRAM, arenas, 16, MemoryPlacement::Low);

    ASSERT_TRUE(transient.has_value()) << transient.error();
    ASSERT_TRUE(resident.has_value()) << resident.error();
    EXPECT_EQ(*transient, 0x1000u);
    EXPECT_NE(*resident, *transient);
    EXPECT_EQ(*resident, 0x1040u);
}

}  // namespace
}  // namespace vexa
