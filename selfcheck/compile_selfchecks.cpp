// Self-checks of the encoder reference and the generic compile path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

// 4 positions x 8 hidden values = 32 inputs, ranging from (0 - 9) / 16 = -0.5625 to (31 - 9) / 16
// = 1.375.
TEST(compile, encoder_reference_is_finite_and_repeatable) {
    const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
    std::vector<float> input;
    for (int i = 0; i < 32; ++i) {
        input.push_back((static_cast<float>(i) - 9.0f) / 16.0f);
    }
    // The weights depend only on the config, so two runs over the same input must match element
    // for element.
    const EncoderWeights weights = EncoderWeights::deterministic(config);

    auto first = encoder_reference(config, input, weights);
    auto second = encoder_reference(config, input, weights);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(first->size(), 32u);
    for (float value : *first) {
        ASSERT_TRUE(std::isfinite(value));
    }
    EXPECT_EQ(*first, *second);

    float checksum = -0.0f;
    for (float value : *first) {
        checksum += value;
    }
    // The sum of all 32 outputs is pinned within 1e-4 of a recorded value. This catches numeric
    // drift that the finiteness and repeatability checks would miss.
    EXPECT_LE(std::fabs(checksum - 107.46423f), 1e-4f) << "checksum=" << checksum;
}

TEST(compile, encoder_graph_compiles_deterministically) {
    const Result<Graph> graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph) << graph.error();
    // Compiling the default encoder twice must give equal schedules.
    const Result<Schedule> first = compile(*graph, CompilerOptions{});
    const Result<Schedule> second = compile(*graph, CompilerOptions{});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, *second);

    const Schedule& schedule = *first;
    expect_verified(schedule);
    // The schedule has at least one phase per graph op.
    EXPECT_GE(schedule.phases.size(), graph->ops.size());
    for (const auto& [tile, peak] : schedule.peak_sram) {
        // Each tile's peak SRAM use stays below 0x8E000 bytes.
        EXPECT_LT(peak, 0x8E000u) << "tile " << tile;
    }
    // At least one allocation is exchange staging, so the exchange lowering below has real
    // transfers to lower.
    EXPECT_TRUE(std::ranges::any_of(schedule.allocations, [](const Allocation& allocation) {
        return allocation.kind.staging_phase().has_value();
    }));

    const exchange::Topology topology = exchange::Topology::m420();
    const auto exchanges = lower_exchanges(schedule, topology);
    ASSERT_TRUE(exchanges) << exchanges.error();
    ASSERT_FALSE(exchanges->empty());
    for (const LoweredExchangePhase& phase : *exchanges) {
        // Every lowered exchange phase costs at least one launch.
        EXPECT_GT(phase.cost.launches, 0u);
    }

    const auto programs = lower_tile_programs(schedule, topology);
    ASSERT_TRUE(programs) << programs.error();
    expect_programs_verified(schedule, *programs);
    ASSERT_EQ(programs->size(), schedule.tile_count);
    // The default encoder spans 64 tiles, and each gets a nonempty program.
    ASSERT_EQ(programs->size(), 64u);
    for (const LoweredTileProgram& program : *programs) {
        EXPECT_FALSE(program.steps.empty()) << "tile " << program.tile;
    }
}

// Within a tile, only allocations whose lifetimes overlap need disjoint half-open ranges [address,
// address + size). For example, one at 0x100 of size 0x100 ends at 0x200 and may sit directly next
// to one starting at 0x200.
TEST(compile, live_allocations_do_not_overlap) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph) << graph.error();
    auto schedule = compile(*graph, CompilerOptions{});
    ASSERT_TRUE(schedule) << schedule.error();

    std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
    for (const Allocation& allocation : schedule->allocations) {
        by_tile[allocation.tile].push_back(&allocation);
    }
    for (const auto& [tile, allocations] : by_tile) {
        for (std::size_t i = 0; i < allocations.size(); ++i) {
            for (std::size_t j = i + 1; j < allocations.size(); ++j) {
                const Allocation& a = *allocations[i];
                const Allocation& b = *allocations[j];
                if (!lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) {
                    continue;
                }
                const bool disjoint =
                    a.address + a.size <= b.address || b.address + b.size <= a.address;
                EXPECT_TRUE(disjoint) << "tile " << tile << ": " << a << " overlaps " << b;
            }
        }
    }
}

}  // namespace
}  // namespace vexa
