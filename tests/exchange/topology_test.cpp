/*
 * Tests Topology, the table from logical to physical tile numbers that the exchange code reads
 * through physical(). The built-in m420 table is checked entry by entry and as a whole, and
 * Topology::create is checked on valid and malformed caller tables. The range of time_to_mux over
 * every ordered pair of distinct physical tiles is pinned to the M420 constants. Out-of-range
 * lookups and malformed tables come back as ExchangeError values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vexa/exchange.hpp"

namespace vexa::exchange {
namespace {

TEST(Topology, M420LogicalToPhysicalTable) {
    struct Case {
        std::uint16_t logical;
        std::uint16_t physical;
    };
    // The free function m420_logical_to_physical and the table inside Topology::m420() must agree
    // on each sampled entry.
    const std::vector<Case> cases = {
        {0, 0},     {1, 2},  {2, 64}, {3, 66},   {44, 1408}, {45, 1410}, {46, 1409},
        {47, 1411}, {91, 3}, {92, 4}, {735, 31}, {1470, 61}, {1471, 63},
    };
    const Topology board = Topology::m420();
    for (const auto& c : cases) {
        EXPECT_EQ(m420_logical_to_physical(c.logical), c.physical) << c.logical;
        EXPECT_EQ(board.physical(c.logical), c.physical) << c.logical;
    }
}

TEST(Topology, M420MapIsABijectionAndEveryPairArrivesWithinTheSenderDelayRange) {
    const Topology board = Topology::m420();
    ASSERT_EQ(board.tile_count(), 1472u);

    // Marking each physical number once shows the map is injective; with 1472 values in 1472 slots
    // it is also onto.
    std::vector<bool> used(M420_TILE_COUNT, false);
    for (std::uint16_t logical = 0; logical < M420_TILE_COUNT; ++logical) {
        const std::uint16_t physical = m420_logical_to_physical(logical);
        ASSERT_LT(physical, M420_TILE_COUNT) << logical;
        ASSERT_FALSE(used[physical]) << "physical tile " << physical << " used twice";
        used[physical] = true;
        ASSERT_EQ(board.logical_to_physical()[logical], physical);
    }

    // Seeding from a real pair keeps min and max from starting at an invented bound.
    std::int32_t lowest = time_to_mux(0, 1);
    std::int32_t highest = lowest;
    std::uint64_t pairs = 0;
    for (std::uint32_t source = 0; source < M420_TILE_COUNT; ++source) {
        for (std::uint32_t destination = 0; destination < M420_TILE_COUNT; ++destination) {
            // A tile never sends to itself, so self pairs are left out and 1472 * 1471 ordered
            // pairs remain.
            if (source == destination) {
                continue;
            }
            const std::int32_t mux = time_to_mux(source, destination);
            lowest = std::min(lowest, mux);
            highest = std::max(highest, mux);
            ++pairs;
        }
    }
    EXPECT_EQ(pairs, 1472u * 1471u);
    EXPECT_EQ(lowest, M420_MIN_TIME_TO_MUX);
    EXPECT_EQ(highest, M420_MAX_TIME_TO_MUX);
    // Pinning the literal values catches a change to the constants as well as to time_to_mux.
    EXPECT_EQ(lowest, -78);
    EXPECT_EQ(highest, 112);
}

TEST(Topology, PhysicalRefusesTilesBeyondTheTable) {
    const Topology board = Topology::m420();
    for (std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{0xFFFF}}) {
        auto physical = board.physical(logical);
        ASSERT_FALSE(physical.has_value());
        EXPECT_EQ(physical.error(), ExchangeError{ExchangeError::Tile{logical}});
    }
    EXPECT_EQ(to_string(board.physical(1472).error()), "logical tile 1472 is out of range");
}

TEST(Topology, CreateAcceptsInjectiveMapsOfBoardTiles) {
    // A table need not cover the board: any physical numbers below 1472 without repeats are
    // accepted, and lookups past its own length fail.
    auto custom = Topology::create({5, 1471, 0});
    ASSERT_TRUE(custom.has_value());
    EXPECT_EQ(custom->tile_count(), 3u);
    EXPECT_EQ(custom->physical(1), 1471);
    EXPECT_EQ(custom->physical(3).error(), ExchangeError{ExchangeError::Tile{3}});

    std::vector<std::uint16_t> table(M420_TILE_COUNT);
    for (std::uint16_t logical = 0; logical < M420_TILE_COUNT; ++logical) {
        table[logical] = m420_logical_to_physical(logical);
    }
    // Rebuilding the full m420 table through create gives a Topology equal to the built-in one.
    EXPECT_EQ(Topology::create(table), Topology::m420());
}

TEST(Topology, CreateRefusesMalformedMaps) {
    std::vector<std::uint16_t> board_plus_one(M420_TILE_COUNT);
    for (std::uint16_t logical = 0; logical < M420_TILE_COUNT; ++logical) {
        board_plus_one[logical] = logical;
    }
    // 1473 entries over 1472 physical tiles: 700 appears twice, so the duplicate check reports it.
    board_plus_one.push_back(700);

    struct Case {
        const char* name;
        std::vector<std::uint16_t> table;
        ExchangeError error;
    };
    // A Tile error names the index of the bad entry, not its value: 1472 sits at index 2. An empty
    // table is reported as Tile{0}.
    const std::vector<Case> cases = {
        {"empty", {}, {ExchangeError::Tile{0}}},
        {"repeated physical tile", {4, 9, 4}, {ExchangeError::DuplicateTile{}}},
        {"adjacent repeat", {7, 7}, {ExchangeError::DuplicateTile{}}},
        {"physical tile beyond the board", {0, 1, 1472}, {ExchangeError::Tile{2}}},
        {"largest physical number", {0xFFFF}, {ExchangeError::Tile{0}}},
        {"more tiles than the board", board_plus_one, {ExchangeError::DuplicateTile{}}},
    };
    for (const auto& c : cases) {
        auto topology = Topology::create(c.table);
        ASSERT_FALSE(topology.has_value()) << c.name;
        EXPECT_EQ(topology.error(), c.error) << c.name;
    }
}

TEST(Topology, DebugFormListsTheTable) {
    std::ostringstream os;
    // operator<< prints the table in logical order.
    os << *Topology::create({3, 1});
    EXPECT_EQ(os.str(), "Topology { logical_to_physical: [3, 1] }");
}

}  // namespace
}  // namespace vexa::exchange
