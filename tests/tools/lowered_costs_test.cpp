/*
 * Checks that lowering tile programs and exchange costs together agrees with the two separate
 * lowerings on the default encoder, phase for phase. It also checks that the combined lowering
 * fails with the same error when the programs cannot be lowered.
 */
#include <gtest/gtest.h>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

TEST(LoweredCosts, ProgramsAndCostsMatchTheSeparateLowerings) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph);
    auto schedule = compile(*graph, CompilerOptions{});
    ASSERT_TRUE(schedule);
    const exchange::Topology topology = exchange::Topology::m420();

    auto both = lower_tile_programs_with_costs(*schedule, topology);
    ASSERT_TRUE(both) << both.error();
    auto programs = lower_tile_programs(*schedule, topology);
    auto exchanges = lower_exchanges(*schedule, topology);
    ASSERT_TRUE(programs);
    ASSERT_TRUE(exchanges);
    EXPECT_EQ(both->programs, *programs);
    // The costs must line up one to one with the separate exchange lowering, so their counts are
    // compared first.
    ASSERT_EQ(both->exchange_costs.size(), exchanges->size());
    for (std::size_t i = 0; i < exchanges->size(); ++i) {
        EXPECT_EQ(both->exchange_costs[i].phase, (*exchanges)[i].phase);
        EXPECT_EQ(both->exchange_costs[i].cost, (*exchanges)[i].cost);
        // Every exchange must cost at least one launch.
        EXPECT_GT(both->exchange_costs[i].cost.launches, 0u);
    }
}

TEST(LoweredCosts, FailsAsTheProgramLoweringDoes) {
    Schedule schedule;
    schedule.tile_count = 16;
    // Tile 16 is one past the last of 16 tiles, so both lowerings must reject this kernel command.
    schedule.phases = {Phase::Compute{OpId{0}, {KernelCommand{.tile = 16}}}};
    auto both = lower_tile_programs_with_costs(schedule, exchange::Topology::m420());
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), lower_tile_programs(schedule, exchange::Topology::m420()).error());
    EXPECT_EQ(to_string(both.error()),
              "invalid graph: compute command tile 16 exceeds tile count 16");
}

}  // namespace
}  // namespace vexa
