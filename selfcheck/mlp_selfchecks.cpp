// Self-checks of the blocked MLP planner.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

// Plans an eight-layer blocked MLP over 1472 tiles, verifies its schedule and checks the plan's
// shape. It expects one weight entry per layer and output blocks with the same geometry as the
// input blocks. Every allocation at or above the data base must end by the data limit. There must
// be one gelu phase per layer and one store phase, and each command's output must have a home on
// the tile that computes it.
TEST(mlp, composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries) {
    // The row block is chosen for the same batch, widths and tile count used below, and the
    // remaining expectations assume it is 13.
    const std::optional<std::uint16_t> row_block = choose_gemm_row_block(512, 64, 2048, 64, 1472);
    ASSERT_EQ(row_block, 13);
    const mlp::BlockedMlpConfig config{.batch = 512,
                                       .width = 2048,
                                       .layers = 8,
                                       .block_dimension = 64,
                                       .inner_block_dimension = 64,
                                       .row_block_dimension = *row_block,
                                       .tile_count = 1472,
                                       .data_base = 0xa0000,
                                       .data_limit = 0xe8000,
                                       .data_type = GemmDataType::F32{}};
    Result<mlp::BlockedMlpPlan> plan = mlp::plan_blocked_mlp(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_verified(plan->schedule);
    EXPECT_EQ(plan->weights.size(), 8u);

    ASSERT_EQ(plan->input.size(), plan->output.size());
    for (std::size_t i = 0; i < plan->input.size(); ++i) {
        const BlockPlacement& in = plan->input[i];
        const BlockPlacement& out = plan->output[i];
        EXPECT_EQ(in.row_start, out.row_start) << i;
        EXPECT_EQ(in.rows, out.rows) << i;
        EXPECT_EQ(in.column_start, out.column_start) << i;
        EXPECT_EQ(in.columns, out.columns) << i;
    }

    const Schedule& schedule = plan->schedule;
    std::set<std::pair<TensorId, std::uint16_t>> homes;
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.kind.is_home()) {
            homes.insert({allocation.tensor, allocation.tile});
        }
        // The sum is widened to 64 bits so that address plus size cannot wrap before the
        // comparison with the limit.
        if (allocation.address >= 0xa0000) {
            EXPECT_LE(std::uint64_t{allocation.address} + allocation.size, 0xe8000u) << allocation;
        }
    }
    int gelu_phases = 0;
    int store_phases = 0;
    for (const Phase& phase : schedule.phases) {
        const Phase::Compute* compute = phase.compute();
        if (compute == nullptr || compute->commands.empty()) {
            continue;
        }
        // Each compute phase is classified by its first command's operation.
        const std::string_view operation = compute->commands.front().specialization.operation;
        gelu_phases += operation == "gelu_c16_to_a8";
        store_phases += operation == "copy_u64";
        for (const KernelCommand& command : compute->commands) {
            EXPECT_TRUE(homes.contains({command.output, command.tile}))
                << command.output << " has no home on tile " << command.tile;
        }
    }
    EXPECT_EQ(gelu_phases, 8);
    EXPECT_EQ(store_phases, 1);
}

}  // namespace
}  // namespace vexa
