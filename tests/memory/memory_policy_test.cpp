/*
 * Tests how VEXA21 regions map onto SRAM arenas, which region lists and bounds
 * MemoryPolicy::vexa21 and validate accept, how a StoragePlacement becomes a policy, and how
 * occupied_all reports occupied intervals per tile. Most occupied_all checks compare the cached
 * answer against reference, which recomputes the intervals from scratch over the whole program
 * lifetime. The cache checks depend on copies and moves of one policy sharing a single cache
 * entry, so work done through any handle is seen by the others. A newly built policy starts with
 * an empty entry of its own.
 */
#include "vexa/memory/memory_policy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/debug.hpp"

namespace vexa {
namespace {

using Region = Vexa21MemoryRegion;

// Every VEXA21 region once, passed both as a resident and as a transient list.
constexpr std::array ALL_REGIONS{Region::OrdinaryHigh, Region::OrdinaryLow, Region::Interleaved};

// Builds an allocation of tensor 0 on one tile; by default it lives from phase 0 to
// END_OF_PROGRAM.
Allocation region(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                  std::uint64_t live_from = 0, std::uint64_t live_until = END_OF_PROGRAM) {
    return Allocation{.tensor = TensorId{0},
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = live_from,
                      .live_until = live_until};
}

// What `occupied_all` must return, computed from scratch.
OccupiedByTile reference(const Schedule& schedule, std::uint32_t base, std::uint32_t limit) {
    // Asks for every allocation live anywhere between 0 and END_OF_PROGRAM, clipped to
    // base..limit; the result is dereferenced without a check, so callers pass only schedules
    // whose tiles all fall within tile_count.
    return *occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0, END_OF_PROGRAM,
                                       base, limit);
}

// Only the low and high arenas move with the arguments: ordinary low runs from the given base up
// to 0x80000, interleaved is fixed at 0x80000..0x88000, and ordinary high runs from 0x88000 up to
// the given data limit.
TEST(Vexa21MemoryRegion, ArenasFollowTheTileMap) {
    EXPECT_EQ(arena(Region::OrdinaryLow, 0x68000, 0xe8000), (MemoryArena{0x68000, 0x80000}));
    EXPECT_EQ(arena(Region::Interleaved, 0x68000, 0xe8000), (MemoryArena{0x80000, 0x88000}));
    EXPECT_EQ(arena(Region::OrdinaryHigh, 0x68000, 0xc0000), (MemoryArena{0x88000, 0xc0000}));
}

// The cases cover an empty list, which counts as not unique, a single region, the full list, and
// duplicates that are adjacent or separated.
TEST(Vexa21MemoryRegion, UniqueRegions) {
    struct Case {
        std::vector<Region> regions;
        bool unique;
    };
    const std::vector<Case> cases{
        {{}, false},
        {{Region::Interleaved}, true},
        {{Region::OrdinaryHigh, Region::OrdinaryLow, Region::Interleaved}, true},
        {{Region::OrdinaryHigh, Region::OrdinaryHigh}, false},
        {{Region::OrdinaryLow, Region::Interleaved, Region::OrdinaryLow}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unique_vexa21_regions(c.regions), c.unique)
            << ::testing::PrintToString(c.regions);
    }
}

// Each listed region becomes its arena in the listed order, so Interleaved then OrdinaryHigh gives
// 0x80000..0x88000 before 0x88000..0xd0000; no assignment is passed, and the result comes out
// Balanced.
TEST(MemoryPolicy, Vexa21KeepsTheGivenRegionOrder) {
    const std::array resident{Region::Interleaved, Region::OrdinaryHigh};
    const std::array transient{Region::OrdinaryLow};
    Result<MemoryPolicy> policy = MemoryPolicy::vexa21(0x60000, 0xd0000, resident, transient);
    ASSERT_TRUE(policy.has_value()) << policy.error();
    EXPECT_EQ(policy->resident, (std::vector<MemoryArena>{{0x80000, 0x88000}, {0x88000, 0xd0000}}));
    EXPECT_EQ(policy->transient, (std::vector<MemoryArena>{{0x60000, 0x80000}}));
    EXPECT_EQ(policy->resident_tile_assignment,
              ResidentTileAssignment{ResidentTileAssignment::Balanced{}});
}

TEST(MemoryPolicy, Vexa21RejectsBoundsOutsideTheTile) {
    struct Case {
        std::uint32_t ordinary_low_base;
        std::uint32_t data_limit;
        std::vector<Region> resident;
        std::vector<Region> transient;
    };
    const std::vector<Region> all(ALL_REGIONS.begin(), ALL_REGIONS.end());
    // Rejected, in order: base 0x80000 leaves the low arena empty, limit 0x88000 leaves the high
    // arena empty, 0xe8001 is past the top accepted limit 0xe8000, either list is empty, and a
    // transient list repeats a region.
    const std::vector<Case> cases{
        {0x80000, 0xe8000, all, all},
        {0x68000, 0x88000, all, all},
        {0x68000, 0xe8001, all, all},
        {0x68000, 0xe8000, {}, all},
        {0x68000, 0xe8000, all, {}},
        {0x68000, 0xe8000, all, {Region::Interleaved, Region::Interleaved}},
    };
    for (const Case& c : cases) {
        Result<MemoryPolicy> policy =
            MemoryPolicy::vexa21(c.ordinary_low_base, c.data_limit, c.resident, c.transient);
        ASSERT_FALSE(policy.has_value());
        EXPECT_EQ(to_string(policy.error()),
                  "SRAM allocation failed: invalid allocatable VEXA21 SRAM bounds");
    }
    // The largest accepted bounds.
    EXPECT_TRUE(MemoryPolicy::vexa21(0x7ffff, 0xe8000, all, all).has_value());
    // The low extremes: 0x58000 is the first base clear of the exchange window, and 0x88001 leaves
    // the high arena exactly one byte.
    EXPECT_TRUE(MemoryPolicy::vexa21(0x58000, 0x88001, all, all).has_value());
}

TEST(MemoryPolicy, Vexa21KeepsOrdinaryLowMemoryOutOfTheExchangeWindow) {
    const std::vector<Region> all(ALL_REGIONS.begin(), ALL_REGIONS.end());
    const std::vector<Region> high{Region::OrdinaryHigh};
    // Each base makes base..0x80000 reach into 0x50000..0x58000: 0x0 and 0x4c000 cover the whole
    // window, 0x50000 starts on it, and 0x57ff8 overlaps its last 8 bytes.
    for (const std::uint32_t base : {0x0u, 0x4c000u, 0x50000u, 0x57ff8u}) {
        SCOPED_TRACE(base);
        // The overlap is refused whether the ordinary low region is listed as resident or as
        // transient.
        for (const auto& [resident, transient] : {std::pair(all, high), std::pair(high, all)}) {
            Result<MemoryPolicy> policy = MemoryPolicy::vexa21(base, 0xe8000, resident, transient);
            ASSERT_FALSE(policy.has_value());
            EXPECT_EQ(policy.error(),
                      (CompileError{CompileError::Memory{
                          "VEXA21 ordinary low memory 0x" + support::hex(base) +
                          "..0x80000 overlaps the exchange window 0x50000..0x58000"}}));
        }
        // Without the ordinary low region the base names no arena.
        EXPECT_TRUE(MemoryPolicy::vexa21(base, 0xe8000, high, high).has_value());
    }
}

TEST(MemoryPolicy, ValidateRejectsEmptyListsAndEmptyArenas) {
    const MemoryArena good{0xa0000, 0xe8000};
    // In order: no transient arena, no resident arena, a zero-length resident arena next to a good
    // one, and a transient arena whose limit is below its base.
    const std::vector<MemoryPolicy> invalid{
        MemoryPolicy{.resident = {good}, .transient = {}},
        MemoryPolicy{.resident = {}, .transient = {good}},
        MemoryPolicy{.resident = {good, {0xa0000, 0xa0000}}, .transient = {good}},
        MemoryPolicy{.resident = {good}, .transient = {{0xe8000, 0xa0000}}},
    };
    for (const MemoryPolicy& policy : invalid) {
        Result<void> valid = policy.validate();
        ASSERT_FALSE(valid.has_value()) << policy;
        EXPECT_EQ(valid.error(), CompileError{CompileError::Memory{"invalid tile-memory policy"}});
    }
    EXPECT_TRUE((MemoryPolicy{.resident = {good}, .transient = {good}}).validate().has_value());
}

TEST(MemoryPolicy, CopiesShareOneCacheAndNewPoliciesGetTheirOwn) {
    Result<MemoryPolicy> first = MemoryPolicy::vexa21(0x68000, 0xe8000, ALL_REGIONS, ALL_REGIONS);
    Result<MemoryPolicy> second = MemoryPolicy::vexa21(0x68000, 0xe8000, ALL_REGIONS, ALL_REGIONS);
    ASSERT_TRUE(first && second);
    // Two policies from separate calls start with distinct entries, even when their arguments are
    // equal.
    EXPECT_FALSE(first->allocation_occupancy.shares_entry_with(second->allocation_occupancy));

    const MemoryPolicy copy = *first;
    MemoryPolicy moved = std::move(*first);
    // A copy and a move of the first policy both keep the first policy's entry.
    EXPECT_TRUE(copy.allocation_occupancy.shares_entry_with(moved.allocation_occupancy));

    // One 64-byte allocation on tile 1 is enough to fill the shared entry.
    Schedule schedule{.tile_count = 2};
    schedule.allocations.push_back(region(1, 0xa0000, 64));
    ASSERT_TRUE(copy.occupied_all(schedule, 0x88000, 0xe8000).has_value());
    // The entry built through the copy is visible through the other handle.
    std::optional<CachedAllocationOccupancy> entry = moved.allocation_occupancy.snapshot();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->allocation_count, 1u);
    // The separately built policy received no call, so its entry stays empty.
    EXPECT_FALSE(second->allocation_occupancy.snapshot().has_value());
    // The cache is not part of a policy's value.
    EXPECT_EQ(copy, *second);
}

TEST(StoragePlacement, ArenasStandForABalancedPolicyAroundTheDataRange) {
    const MemoryArena data_range{0xa0000, 0xe8000};
    // A full policy with a Fixed assignment; the "policy" case below expects it back unchanged,
    // cache included.
    const MemoryPolicy memory{.resident = {{0x88000, 0x90000}},
                              .transient = {{0x60000, 0x80000}},
                              .resident_tile_assignment = ResidentTileAssignment::Fixed{}};
    struct Case {
        std::string name;
        StoragePlacement placement;
        std::vector<MemoryArena> resident;
        std::vector<MemoryArena> transient;
        ResidentTileAssignment assignment;
    };
    // The first two cases give only resident arenas: the policy keeps them as resident, takes the
    // data range as its single transient arena, and uses Balanced assignment.
    const std::vector<Case> cases{
        {"one arena",
         MemoryArena{0xc0000, 0xc8000},
         {{0xc0000, 0xc8000}},
         {data_range},
         ResidentTileAssignment::Balanced{}},
        {"arenas",
         std::vector<MemoryArena>{{0x88000, 0x90000}, {0xc0000, 0xc8000}},
         {{0x88000, 0x90000}, {0xc0000, 0xc8000}},
         {data_range},
         ResidentTileAssignment::Balanced{}},
        {"policy", memory, memory.resident, memory.transient, ResidentTileAssignment::Fixed{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            std::vector<MemoryArena>(c.placement.resident().begin(), c.placement.resident().end()),
            c.resident);
        // The data range only supplies the transient list for arena placements; the policy case
        // keeps its own transient arena.
        const MemoryPolicy policy = c.placement.policy(data_range);
        EXPECT_EQ(policy.resident, c.resident);
        EXPECT_EQ(policy.transient, c.transient);
        EXPECT_EQ(policy.resident_tile_assignment, c.assignment);
        // A policy's copy keeps its cache; arenas get a cache of their own.
        EXPECT_EQ(policy.allocation_occupancy.shares_entry_with(memory.allocation_occupancy),
                  c.name == "policy");
    }
    // Arena bounds print in decimal: 786432 is 0xc0000 and 819200 is 0xc8000.
    EXPECT_EQ(::testing::PrintToString(StoragePlacement(MemoryArena{0xc0000, 0xc8000})),
              "StoragePlacement { arenas: [MemoryArena { base: 786432, limit: 819200 }] }");
}

TEST(MemoryPolicyOccupiedAll, ClipsMergesAndSkipsAllocationsThatNeverLive) {
    Schedule schedule{.tile_count = 3};
    schedule.allocations = {
        region(0, 0x90000, 0x100),
        region(0, 0x90080, 0x100),       // overlaps the first
        region(0, 0x90180, 0x80),        // touches the merged pair
        region(2, 0x87f00, 0x200),       // starts below the window
        region(2, 0xa0000, 0x40, 5, 5),  // zero-length lifetime: still counted
        region(1, 0xa0000, 0x40, 0, 0),  // never lives
        region(1, 0xa1000, 0x40, END_OF_PROGRAM, END_OF_PROGRAM),  // never lives
        region(1, 0xe7ff0, 0x100),                                 // ends past the window
        region(1, 0xfffffff0, 0x100),  // outside the window, wraps past 2^32
    };
    MemoryPolicy policy{.resident = {{0x88000, 0xe8000}}, .transient = {{0x88000, 0xe8000}}};
    Result<OccupiedByTile> occupied = policy.occupied_all(schedule, 0x88000, 0xe8000);
    ASSERT_TRUE(occupied.has_value()) << occupied.error();
    // Tile 0 merges 0x90000..0x90100, 0x90080..0x90180 and 0x90180..0x90200 into one interval;
    // tile 1 keeps only 0xe7ff0..0xe80f0, cut at 0xe8000; tile 2 cuts 0x87f00..0x88100 to start at
    // 0x88000 and keeps the zero-length lifetime's 0xa0000..0xa0040.
    const OccupiedByTile expected{
        {{0x90000, 0x90200}},
        {{0xe7ff0, 0xe8000}},
        {{0x88000, 0x88100}, {0xa0000, 0xa0040}},
    };
    EXPECT_EQ(*occupied, expected);
}

TEST(MemoryPolicyOccupiedAll, ExtendsIncrementallyWhileTheScheduleGrows) {
    Schedule schedule{.tile_count = 4};
    MemoryPolicy policy;
    const std::uint32_t base = 0x80000;
    const std::uint32_t limit = 0xe8000;
    // Allocations appended one at a time in a scattered order; after every append the cached
    // answer must equal one computed from scratch.
    for (std::uint32_t step = 0; step < 60; ++step) {
        // The tile cycles 0, 3, 2, 1, the address walks 0x80000..0xdffff in steps of 0x2b00 modulo
        // 0x60000, and the size takes five values from 0x100 to 0x2500, so intervals both overlap
        // and touch in varied orders.
        const std::uint16_t tile = static_cast<std::uint16_t>((step * 7) % 4);
        const std::uint32_t address = 0x80000 + ((step * 0x2b00) % 0x60000);
        const std::uint32_t size = 0x100 + (step % 5) * 0x900;
        // Lifetimes start at 0, 1 or 2 and end at 10 + step, so no lifetime is empty.
        schedule.allocations.push_back(region(tile, address, size, step % 3, 10 + step));
        Result<OccupiedByTile> occupied = policy.occupied_all(schedule, base, limit);
        ASSERT_TRUE(occupied.has_value()) << occupied.error();
        ASSERT_EQ(*occupied, reference(schedule, base, limit)) << "after step " << step;
        std::optional<CachedAllocationOccupancy> entry = policy.allocation_occupancy.snapshot();
        ASSERT_TRUE(entry.has_value());
        // The entry must have folded in exactly the allocations appended so far.
        EXPECT_EQ(entry->allocation_count, schedule.allocations.size());
    }
    // A repeated call returns the same lists.
    EXPECT_EQ(*policy.occupied_all(schedule, base, limit), reference(schedule, base, limit));

    // Edits to allocations already folded in are not seen: proof that the entry was reused.
    schedule.allocations.front().address = 0xe0000;
    // Allocation 0 now lies at 0xe0000 on tile 3, so a fresh computation differs from the cached
    // one, which still holds it at 0x80000 on tile 0.
    schedule.allocations.front().tile = 3;
    Result<OccupiedByTile> stale = policy.occupied_all(schedule, base, limit);
    EXPECT_NE(*stale, reference(schedule, base, limit));
}

TEST(MemoryPolicyOccupiedAll, RebuildsWhenTheKeyChanges) {
    Schedule schedule{.tile_count = 2};
    schedule.allocations = {region(0, 0xa0000, 0x100), region(1, 0x90000, 0x100)};
    MemoryPolicy policy;
    ASSERT_TRUE(policy.occupied_all(schedule, 0x88000, 0xe8000).has_value());

    // Another window.
    Result<OccupiedByTile> narrow = policy.occupied_all(schedule, 0x88000, 0x98000);
    ASSERT_TRUE(narrow.has_value());
    EXPECT_EQ(*narrow, reference(schedule, 0x88000, 0x98000));
    // The rebuilt entry is keyed by the new limit.
    EXPECT_EQ(policy.allocation_occupancy.snapshot()->limit, 0x98000u);

    // Another tile count.
    schedule.tile_count = 3;
    Result<OccupiedByTile> wider = policy.occupied_all(schedule, 0x88000, 0x98000);
    ASSERT_TRUE(wider.has_value());
    // One interval list per tile, so three.
    EXPECT_EQ(wider->size(), 3u);

    // Another schedule object.
    Schedule other{.tile_count = 2};
    other.allocations = {region(1, 0xb0000, 0x40)};
    // Same window and tile count as the first call, but a different Schedule object; the answer
    // must depend on that schedule alone.
    EXPECT_EQ(*policy.occupied_all(other, 0x88000, 0xe8000), reference(other, 0x88000, 0xe8000));

    // A schedule that shrank.
    other.allocations.clear();
    EXPECT_EQ(*policy.occupied_all(other, 0x88000, 0xe8000), reference(other, 0x88000, 0xe8000));

    // The same object, replaced by a different schedule with more allocations.
    other.allocations = {region(0, 0xc0000, 0x40)};
    ASSERT_TRUE(policy.occupied_all(other, 0x88000, 0xe8000).has_value());
    // The assignment replaces the one allocation the entry last folded for this object with
    // schedule's two, and the push makes three, so a count larger than the cached one must not let
    // the old contents be reused.
    other = schedule;
    other.allocations.push_back(region(1, 0xd0000, 0x40));
    EXPECT_EQ(*policy.occupied_all(other, 0x88000, 0xe8000), reference(other, 0x88000, 0xe8000));
}

TEST(MemoryPolicyOccupiedAll, RejectsAllocationsOutsideTheTileCountAndDropsTheEntry) {
    Schedule schedule{.tile_count = 2};
    schedule.allocations = {region(0, 0xa0000, 0x100)};
    MemoryPolicy policy;
    ASSERT_TRUE(policy.occupied_all(schedule, 0x88000, 0xe8000).has_value());
    // Tile 2 is out of range for a tile count of 2; the error must also discard the entry built by
    // the first call.
    schedule.allocations.push_back(region(2, 0xa0000, 0x100));
    Result<OccupiedByTile> occupied = policy.occupied_all(schedule, 0x88000, 0xe8000);
    ASSERT_FALSE(occupied.has_value());
    EXPECT_EQ(occupied.error(),
              CompileError{CompileError::Memory{"allocation on tile 2 outside 2 tiles"}});
    EXPECT_FALSE(policy.allocation_occupancy.snapshot().has_value());
}

TEST(MemoryPolicyOccupiedAll, IsSafeFromSeveralThreadsOnCopiesOfOnePolicy) {
    // Two schedules and two windows, so that the threads keep reusing, extending and replacing
    // the one shared entry.
    std::array<Schedule, 2> schedules{Schedule{.tile_count = 8}, Schedule{.tile_count = 5}};
    for (std::uint32_t i = 0; i < 200; ++i) {
        schedules[i % 2].allocations.push_back(
            region(static_cast<std::uint16_t>(i % (i % 2 == 0 ? 8 : 5)),
                   0x80000 + (i * 0x1340) % 0x60000, 0x200 + (i % 7) * 0x80));
    }
    const std::array<std::array<std::uint32_t, 2>, 2> windows{
        {{0x80000, 0xe8000}, {0x90000, 0xc0000}}};
    const MemoryPolicy policy;
    std::vector<std::thread> threads;
    // Each thread counts failures in its own slot, so no two threads write one counter; the main
    // thread checks all slots after join.
    std::array<int, 4> mismatches{};
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        // Each thread captures its own copy of the policy, and copies share one entry, so all four
        // threads contend on the same entry.
        threads.emplace_back([&, t, copy = policy] {
            for (std::size_t round = 0; round < 50; ++round) {
                // In any round the four threads hold four different schedule and window pairs:
                // round 0 gives (0,0), (1,0), (0,1) and (1,1) for threads 0 to 3.
                const Schedule& schedule = schedules[(t + round) % 2];
                const auto [base, limit] = windows[(t / 2 + round) % 2];
                Result<OccupiedByTile> occupied = copy.occupied_all(schedule, base, limit);
                // A failed call also counts as a mismatch.
                if (!occupied || *occupied != reference(schedule, base, limit)) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, (std::array<int, 4>{}));
}

}  // namespace
}  // namespace vexa
