#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

Transfer transfer(std::uint64_t tensor, std::uint32_t bytes, std::uint16_t source,
                  std::uint16_t destination) {
    return Transfer{source, destination, TensorId{tensor}, bytes};
}

PendingGroup group(std::uint16_t source, std::uint64_t tensor, std::uint32_t bytes,
                   std::vector<std::uint16_t> destinations) {
    return PendingGroup{source, TensorId{tensor}, bytes, std::move(destinations)};
}

// A `Home` allocation of every transfer's tensor on its source tile.
std::vector<Allocation> homes_of_sources(const std::vector<Transfer>& transfers) {
    std::vector<Allocation> allocations;
    for (const Transfer& t : transfers) {
        allocations.push_back(Allocation{.tensor = t.tensor, .tile = t.source_tile, .size = 4});
    }
    return allocations;
}

Result<std::vector<ExchangeSlot>> schedule(const std::vector<Transfer>& transfers,
                                           const std::vector<Allocation>& allocations,
                                           const StagingCopies& staging = {},
                                           std::uint64_t tile_count = 16, std::uint64_t phase = 0) {
    const AllocationIndex index(allocations);
    return schedule_exchange_groups(transfers, phase, tile_count, staging, index);
}

TEST(GroupScheduling, CoalescesFanOutAndPacksDisjointGroupsIntoOneSlot) {
    const std::vector<Transfer> transfers{transfer(0, 64, 0, 2), transfer(0, 64, 0, 1),
                                          transfer(1, 128, 3, 4)};
    const auto slots = schedule(transfers, homes_of_sources(transfers));
    ASSERT_TRUE(slots) << slots.error();
    EXPECT_EQ(*slots, (std::vector<ExchangeSlot>{
                          {group(0, 0, 64, {1, 2}), group(3, 1, 128, {4})},
                      }));
}

TEST(GroupScheduling, SortsAndDeduplicatesDestinations) {
    const std::vector<Transfer> transfers{transfer(0, 4, 5, 3), transfer(0, 4, 5, 1),
                                          transfer(0, 4, 5, 3)};
    const auto slots = schedule(transfers, homes_of_sources(transfers));
    ASSERT_TRUE(slots) << slots.error();
    EXPECT_EQ(*slots, (std::vector<ExchangeSlot>{{group(5, 0, 4, {1, 3})}}));
}

TEST(GroupScheduling, ColoursAndOrdersConflictingGroups) {
    struct Case {
        const char* name;
        std::vector<Transfer> transfers;
        std::vector<ExchangeSlot> slots;
    };
    const std::vector<Case> cases{
        // Other byte counts form another group; equal keys let the higher index go first.
        {"byte counts split groups",
         {transfer(0, 64, 0, 2), transfer(0, 32, 0, 1)},
         {{group(0, 0, 32, {1})}, {group(0, 0, 64, {2})}}},
        // G2 has two neighbours and goes first; G0 and G1 then share colour 1.
        {"tile role conflicts",
         {transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)},
         {{group(1, 2, 64, {2})}, {group(0, 0, 64, {1}), group(2, 1, 64, {3})}}},
        // Equal saturation and degree: the smaller source tile wins over the later group.
        {"smaller source first",
         {transfer(1, 4, 0, 2), transfer(0, 4, 1, 0)},
         {{group(0, 1, 4, {2})}, {group(1, 0, 4, {0})}}},
        // Equal source: the smaller tensor wins over the later group.
        {"smaller tensor first",
         {transfer(2, 4, 0, 1), transfer(3, 4, 0, 2)},
         {{group(0, 2, 4, {1})}, {group(0, 3, 4, {2})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto slots = schedule(c.transfers, homes_of_sources(c.transfers));
        ASSERT_TRUE(slots) << slots.error();
        EXPECT_EQ(*slots, c.slots);
    }
}

TEST(GroupScheduling, RelayWaitsForTheSlotThatFillsItsSource) {
    // Colour order would run the relay from tile 1 first; tile 1 only holds the data after G0.
    const std::vector<Transfer> transfers{transfer(0, 256, 3, 1), transfer(0, 256, 1, 3)};
    const std::vector<Allocation> allocations{
        Allocation{.tensor = TensorId{0}, .tile = 3, .size = 256}};
    const auto slots = schedule(transfers, allocations);
    ASSERT_TRUE(slots) << slots.error();
    EXPECT_EQ(*slots,
              (std::vector<ExchangeSlot>{{group(3, 0, 256, {1})}, {group(1, 0, 256, {3})}}));
}

TEST(GroupScheduling, LiveStagingCopyCountsAsHeldData) {
    const std::vector<Transfer> transfers{transfer(0, 64, 1, 2), transfer(0, 64, 2, 1)};
    // Tile 2 received tensor 0 in exchange phase 1 and keeps it until phase 6.
    const std::vector<Allocation> copies{
        staging_allocation(TensorId{0}, 2, VEXA21_EXCHANGE_WINDOW_BASE, 64, 1, 6)};
    const auto slots = schedule(transfers, {}, StagingCopies(copies), 16, 3);
    ASSERT_TRUE(slots) << slots.error();
    // Tile 2 holds the data from an earlier phase, so it sends first and fills tile 1.
    EXPECT_EQ(*slots, (std::vector<ExchangeSlot>{{group(2, 0, 64, {1})}, {group(1, 0, 64, {2})}}));
}

TEST(GroupScheduling, StagingCopyHoldsItsDataFromAfterItsFillUntilItsLifeEnds) {
    // Filled by phase 1 and live [1, 6); filled by phase 8 but live only from phase 10.
    const std::vector<Allocation> copies{
        staging_allocation(TensorId{0}, 2, VEXA21_EXCHANGE_WINDOW_BASE, 64, 1, 6),
        Allocation{.tensor = TensorId{0},
                   .tile = 2,
                   .address = VEXA21_EXCHANGE_WINDOW_BASE,
                   .size = 64,
                   .live_from = 10,
                   .live_until = 12,
                   .kind = AllocationKind::ExchangeStaging{8}}};
    const StagingCopies staging(copies);
    const TensorLocation location{TensorId{0}, 2};
    for (const std::uint64_t phase : {2, 5, 10, 11}) {
        EXPECT_TRUE(staging.held(location, phase)) << "phase " << phase;
    }
    for (const std::uint64_t phase : {0, 1, 6, 9, 12}) {
        EXPECT_FALSE(staging.held(location, phase)) << "phase " << phase;
    }
    EXPECT_FALSE(staging.held(TensorLocation{TensorId{0}, 3}, 3));
    EXPECT_FALSE(staging.held(TensorLocation{TensorId{1}, 2}, 3));
}

TEST(GroupScheduling, ChainedRelaysRunInDependencyOrder) {
    // 0 -> 1 -> 2 -> 3, listed backwards; only tile 0 holds the tensor. 1 -> 2 takes colour 0 and
    // the other two colour 1, so no whole class is ready at first: 0 -> 1 runs alone.
    const std::vector<Transfer> transfers{transfer(0, 4, 2, 3), transfer(0, 4, 1, 2),
                                          transfer(0, 4, 0, 1)};
    const std::vector<Allocation> allocations{
        Allocation{.tensor = TensorId{0}, .tile = 0, .size = 4}};
    const auto slots = schedule(transfers, allocations);
    ASSERT_TRUE(slots) << slots.error();
    EXPECT_EQ(*slots, (std::vector<ExchangeSlot>{
                          {group(0, 0, 4, {1})}, {group(1, 0, 4, {2})}, {group(2, 0, 4, {3})}}));
}

TEST(GroupScheduling, ReportsSourcesThatNeverHoldTheData) {
    const std::vector<Transfer> transfers{transfer(0, 64, 1, 2), transfer(0, 64, 2, 1)};
    const AllocationIndex index(std::span<const Allocation>{});
    EXPECT_EQ(schedule_exchange_groups(transfers, 3, 16, {}, index),
              graph_error("exchange phase 3 staging dependencies contain a cycle or missing "
                          "source: tensor 0 on tile 1, tensor 0 on tile 2"));
}

TEST(GroupScheduling, ReportsACycleLeftAfterTheRunnableGroups) {
    // Tensor 1 from its home on tile 0 can run; tiles 1 and 2 wait on each other for tensor 0.
    const std::vector<Transfer> transfers{transfer(1, 4, 0, 3), transfer(0, 64, 1, 2),
                                          transfer(0, 64, 2, 1)};
    const std::vector<Allocation> allocations{
        Allocation{.tensor = TensorId{1}, .tile = 0, .size = 4}};
    EXPECT_EQ(schedule(transfers, allocations),
              graph_error("exchange phase 0 staging dependencies contain a cycle or missing "
                          "source: tensor 0 on tile 1, tensor 0 on tile 2"));
}

TEST(GroupScheduling, RejectsTilesBeyondTheTopology) {
    for (const Transfer& bad : {transfer(0, 4, 16, 1), transfer(0, 4, 1, 16)}) {
        SCOPED_TRACE(testing::Message() << bad);
        EXPECT_EQ(schedule({transfer(1, 4, 0, 1), bad}, {}),
                  graph_error("exchange transfer tile 16 exceeds topology tile count 16"));
    }
}

TEST(GroupScheduling, EmptyPhaseHasNoSlots) {
    const auto slots = schedule({}, {});
    ASSERT_TRUE(slots) << slots.error();
    EXPECT_TRUE(slots->empty());
}

// The saturation-degree colouring done the plain way: rescan every uncoloured group for the
// largest key, the last scanned winning ties.
std::vector<std::vector<PendingGroup>> reference_classes(const std::vector<PendingGroup>& groups) {
    const std::size_t n = groups.size();
    std::vector<std::set<std::size_t>> adjacency(n);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = 0; b < n; ++b) {
            if (a == b) {
                continue;
            }
            auto tiles = [&](std::size_t g) {
                std::set<std::uint16_t> result(groups[g].destinations.begin(),
                                               groups[g].destinations.end());
                result.insert(groups[g].source);
                return result;
            };
            const auto ta = tiles(a);
            const auto tb = tiles(b);
            if (std::ranges::any_of(ta, [&](std::uint16_t t) { return tb.contains(t); })) {
                adjacency[a].insert(b);
            }
        }
    }
    std::vector<std::optional<std::size_t>> colors(n);
    std::vector<std::set<std::size_t>> saturation(n);
    for (std::size_t step = 0; step < n; ++step) {
        std::optional<std::size_t> best;
        auto key = [&](std::size_t g) {
            return std::tuple(saturation[g].size(), adjacency[g].size(),
                              -static_cast<std::int64_t>(groups[g].source),
                              -static_cast<std::int64_t>(groups[g].tensor.value));
        };
        for (std::size_t g = 0; g < n; ++g) {
            if (!colors[g] && (!best || key(g) >= key(*best))) {
                best = g;
            }
        }
        std::size_t color = 0;
        while (saturation[*best].contains(color)) {
            ++color;
        }
        colors[*best] = color;
        for (std::size_t neighbour : adjacency[*best]) {
            if (!colors[neighbour]) {
                saturation[neighbour].insert(color);
            }
        }
    }
    std::vector<std::vector<PendingGroup>> classes;
    for (std::size_t g = 0; g < n; ++g) {
        classes.resize(std::max(classes.size(), *colors[g] + 1));
        classes[*colors[g]].push_back(groups[g]);
    }
    return classes;
}

TEST(GroupScheduling, MatchesThePlainSaturationColouringOnRandomGraphs) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const std::uint16_t tiles = 2 + random() % 14;
        const std::size_t count = 1 + random() % 40;
        std::vector<Transfer> transfers;
        for (std::size_t i = 0; i < count; ++i) {
            const auto source = static_cast<std::uint16_t>(random() % tiles);
            auto destination = static_cast<std::uint16_t>(random() % tiles);
            if (destination == source) {
                destination = (destination + 1) % tiles;
            }
            // Few tensors and sizes, so that fan-out groups and equal keys are common.
            transfers.push_back(
                transfer(random() % 4, 4 * (1 + random() % 2), source, destination));
        }
        // Every source holds its data, so the slots keep colour order.
        const auto slots = schedule(transfers, homes_of_sources(transfers), {}, tiles);
        ASSERT_TRUE(slots) << slots.error();

        std::vector<PendingGroup> groups;
        for (const Transfer& t : transfers) {
            auto same = std::ranges::find_if(groups, [&](const PendingGroup& g) {
                return g.source == t.source_tile && g.tensor == t.tensor && g.bytes == t.bytes;
            });
            if (same == groups.end()) {
                groups.push_back(group(t.source_tile, t.tensor.value, t.bytes, {}));
                same = groups.end() - 1;
            }
            same->destinations.push_back(t.destination_tile);
        }
        for (PendingGroup& g : groups) {
            std::ranges::sort(g.destinations);
            g.destinations.erase(std::ranges::unique(g.destinations).begin(), g.destinations.end());
        }
        EXPECT_EQ(*slots, reference_classes(groups));
    }
}

// The groups of `transfers` as the grouping step forms them.
std::vector<PendingGroup> expected_groups(const std::vector<Transfer>& transfers) {
    std::vector<PendingGroup> groups;
    for (const Transfer& t : transfers) {
        auto same = std::ranges::find_if(groups, [&](const PendingGroup& g) {
            return g.source == t.source_tile && g.tensor == t.tensor && g.bytes == t.bytes;
        });
        if (same == groups.end()) {
            groups.push_back(group(t.source_tile, t.tensor.value, t.bytes, {}));
            same = groups.end() - 1;
        }
        same->destinations.push_back(t.destination_tile);
    }
    for (PendingGroup& g : groups) {
        std::ranges::sort(g.destinations);
        g.destinations.erase(std::ranges::unique(g.destinations).begin(), g.destinations.end());
    }
    return groups;
}

TEST(GroupScheduling, MatchesThePlainSaturationColouringOnDenseGraphs) {
    // Hundreds of groups on a handful of tiles: every group has about a hundred neighbours, so
    // saturations grow many times per group and the colouring's queue fills with stale entries.
    std::mt19937_64 random(11);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::uint16_t tiles = 4 + random() % 3;
        const std::size_t count = 150 + random() % 150;
        std::vector<Transfer> transfers;
        for (std::size_t i = 0; i < count; ++i) {
            const auto source = static_cast<std::uint16_t>(random() % tiles);
            auto destination = static_cast<std::uint16_t>(random() % tiles);
            if (destination == source) {
                destination = (destination + 1) % tiles;
            }
            transfers.push_back(transfer(i, 4 * (1 + random() % 3), source, destination));
        }
        const auto slots = schedule(transfers, homes_of_sources(transfers), {}, tiles);
        ASSERT_TRUE(slots) << slots.error();
        EXPECT_EQ(*slots, reference_classes(expected_groups(transfers)));
    }
}

// Transfers of `count` distinct tensors from tile 0, to tiles 1 to 1471 in turn.
std::vector<Transfer> fan_out_from_tile_0(std::size_t count) {
    std::vector<Transfer> transfers;
    transfers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        transfers.push_back(transfer(i, 4, 0, static_cast<std::uint16_t>(1 + i % 1471)));
    }
    return transfers;
}

TEST(GroupScheduling, EveryGroupOfOneTileGetsASlotOfItsOwn) {
    const std::vector<Transfer> transfers = fan_out_from_tile_0(1000);
    const auto slots = schedule(transfers, homes_of_sources(transfers), {}, 1472);
    ASSERT_TRUE(slots) << slots.error();
    ASSERT_EQ(slots->size(), 1000u);
    std::set<std::uint64_t> tensors;
    for (const ExchangeSlot& slot : *slots) {
        ASSERT_EQ(slot.size(), 1u);
        tensors.insert(slot[0].tensor.value);
    }
    EXPECT_EQ(tensors.size(), 1000u);
}

TEST(GroupScheduling, RefusesATileWithMoreGroupsThanOnePhaseHasSlots) {
    // Slot k starts at cycle 60 k or later and no slot may start after cycle 0x80000, so a tile
    // can take part in at most 8739 groups of one phase. Refusing costs one pass over the
    // transfers, where colouring would touch every pair of the tile's 20000 groups.
    const std::vector<Transfer> transfers = fan_out_from_tile_0(20000);
    const auto slots = schedule(transfers, homes_of_sources(transfers), {}, 1472);
    ASSERT_FALSE(slots);
    EXPECT_EQ(slots.error(),
              CompileError{CompileError::Graph{"exchange phase 0 needs 20000 slots for the groups "
                                               "of tile 0, more than the 8739 one phase can "
                                               "hold"}});

    // The lowering meets the same refusal.
    Schedule phase{.phases = {Phase{Phase::Exchange{transfers}}}, .tile_count = 1472};
    phase.allocations = homes_of_sources(transfers);
    const auto lowered = lower_exchanges(phase, exchange::Topology::m420());
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error(), slots.error());
}

}  // namespace
}  // namespace vexa
