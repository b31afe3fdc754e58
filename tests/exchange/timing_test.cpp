/*
 * Checks route_displacement and time_to_mux against fixed values for ordered pairs of physical
 * tiles, and that direction is chosen from the sign of the displacement.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vexa/exchange.hpp"

namespace vexa::exchange {
namespace {

TEST(Timing, DisplacementAndTimeToMuxOfPhysicalPairs) {
    struct Case {
        std::uint32_t source;
        std::uint32_t destination;
        std::int32_t displacement;
        std::int32_t mux;
    };
    // Pairs are ordered: 0 -> 2 and 2 -> 0 differ in both displacement and mux.
    const std::vector<Case> cases = {
        {0, 2, 2, -28},   {0, 64, 1, -31},    {2, 0, 1, -29},   {0, 1409, 5, -69},
        {0, 63, 2, -28},  {260, 520, 7, -36}, {1471, 0, 1, 31}, {37, 1100, -17, -16},
        {700, 12, 13, 4}, {2, 64, 1, -31},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement)
            << c.source << " -> " << c.destination;
        EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux)
            << c.source << " -> " << c.destination;
    }
}

TEST(Timing, DirectionFollowsTheSignOfTheDisplacement) {
    EXPECT_EQ(route_displacement(0, 2), 2);
    EXPECT_EQ(direction(0, 2), 1u);
    // Positive displacement 2 gives direction 1; the negative -17 for 37 -> 1100 gives direction
    // 2.
    EXPECT_EQ(direction(37, 1100), 2u);
}

}  // namespace
}  // namespace vexa::exchange
