// Tensor names: how a grid names its tensors, and that every planner names every tensor it holds,
// each differently, so that listings, memory maps and images never show a bare number.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vexa/compiler.hpp"
#include "vexa/tools/print.hpp"

namespace vexa {
namespace {

TEST(TensorNames, GridsNameTheirTensorsByRowAndColumn) {
    // Three grids: one with no rows or columns given, a single row of three, and two rows of
    // three.
    const TensorNameGrid single{.first = TensorId{7}, .name = "bias"};
    const TensorNameGrid row{.first = TensorId{10}, .rows = 1, .columns = 3, .name = "shard"};
    const TensorNameGrid grid{.first = TensorId{20}, .rows = 2, .columns = 3, .name = "block"};
    struct Case {
        const TensorNameGrid& grid;
        std::uint64_t tensor;
        std::optional<std::string> expected;
    };
    // Worked cases: in the 2 x 3 grid starting at 20, tensor 23 is offset 3, so row 3 / 3 = 1 and
    // column 3 % 3 = 0, giving "block (1, 0)". Tensor 26 is offset 6, past the six tensors, and 19
    // lies before the first. The one-row grid prints only the column, and the single grid prints
    // the bare name.
    const Case cases[] = {
        {single, 7, "bias"},        {single, 6, std::nullopt},  {single, 8, std::nullopt},
        {row, 10, "shard 0"},       {row, 12, "shard 2"},       {row, 13, std::nullopt},
        {grid, 20, "block (0, 0)"}, {grid, 22, "block (0, 2)"}, {grid, 23, "block (1, 0)"},
        {grid, 25, "block (1, 2)"}, {grid, 26, std::nullopt},   {grid, 19, std::nullopt},
    };
    for (const Case& c : cases) {
        // The grid and the tensor are streamed into the failure message so a failing case can be
        // told apart.
        EXPECT_EQ(tensor_name(c.grid, TensorId{c.tensor}), c.expected) << c.grid << " " << c.tensor;
    }
}

TEST(TensorNames, TheFirstGridToNameATensorWinsAndOnlyHeldTensorsAreListed) {
    // Two tiles, each holding one 64-byte home allocation at address 0 from phase 0 to the end of
    // the program.
    Schedule schedule{.tile_count = 2};
    schedule.allocations = {home_allocation(TensorId{1}, 0, 0, 64, 0, END_OF_PROGRAM),
                            home_allocation(TensorId{2}, 1, 0, 64, 0, END_OF_PROGRAM)};
    // Tensor 2 falls in both grids and takes the earlier "first"; tensor 1 falls only in the
    // thousand-wide grid, so it is named "grid 1".
    schedule.tensor_names = {{.first = TensorId{2}, .name = "first"},
                             {.first = TensorId{0}, .rows = 1, .columns = 1000, .name = "grid"}};
    // Tensor 0 and the grid's other ids hold no allocation, so they are left out even though the
    // grid covers them.
    const std::map<TensorId, std::string> expected{{TensorId{1}, "grid 1"}, {TensorId{2}, "first"}};
    EXPECT_EQ(tools::tensor_names(schedule), expected);
}

// One GEMM shape for every data type, so the cases differ only in element format: blocks of 64
// columns, 32 inner and 24 rows over 64 tiles, with data placed between the two addresses.
BlockedGemmConfig gemm(GemmDataType type) {
    return BlockedGemmConfig{.rows = 100,
                             .inner_dimension = 128,
                             .columns = 192,
                             .block_dimension = 64,
                             .inner_block_dimension = 32,
                             .row_block_dimension = 24,
                             .tile_count = 64,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = type};
}

// A two-layer encoder whose feed-forward width is the only thing that varies between the cases
// below.
model::TransformerEncoderConfig encoder(std::uint16_t feed_forward) {
    return model::TransformerEncoderConfig{.layers = 2,
                                           .hidden = 128,
                                           .heads = 2,
                                           .feed_forward = feed_forward,
                                           .sequence = 64,
                                           .tile_count = 128};
}

// A failed plan fails the current test and yields an empty schedule, which the caller's non-empty
// allocations check then stops on.
template <typename Plan>
Schedule schedule_of(const Result<Plan>& plan) {
    EXPECT_TRUE(plan) << plan.error();
    return plan ? plan->schedule : Schedule{};
}

TEST(TensorNames, EveryPlannerNamesEveryTensorItHoldsDifferently) {
    struct Case {
        std::string name;
        std::function<Schedule()> plan;
    };
    // Each planner runs inside a lambda, so it is built only once the loop has opened its trace
    // for that case.
    const Case cases[] = {
        {"gemm f32", [] { return schedule_of(plan_blocked_gemm(gemm(GemmDataType::F32{}))); }},
        {"gemm f16", [] { return schedule_of(plan_blocked_gemm(gemm(GemmDataType::F16{}))); }},
        {"gemm f8",
         [] { return schedule_of(plan_blocked_gemm(gemm(GemmDataType::F16F8Weights{}))); }},
        {"mlp",
         [] {
             return schedule_of(
                 mlp::plan_blocked_mlp(mlp::BlockedMlpConfig{.batch = 48,
                                                             .width = 128,
                                                             .layers = 3,
                                                             .block_dimension = 64,
                                                             .inner_block_dimension = 64,
                                                             .row_block_dimension = 24,
                                                             .tile_count = 16,
                                                             .data_base = 0xa0000,
                                                             .data_limit = 0xe8000,
                                                             .data_type = GemmDataType::F16{}}));
         }},
        {"layer norm",
         [] {
             return schedule_of(rowwise::plan_affine_layer_norm_f16(
                 rowwise::AffineLayerNormConfig{.rows = 100,
                                                .columns = 128,
                                                .row_block_dimension = 32,
                                                .tile_count = 8,
                                                .data_base = 0xa0000,
                                                .data_limit = 0xe8000,
                                                .epsilon_bits = 0x3727c5ac}));
         }},
        {"attention",
         [] {
             return schedule_of(attention::plan_flash_attention(
                 attention::FlashAttentionConfig{.batch_size = 2,
                                                 .sequence_length = 96,
                                                 .hidden_size = 128,
                                                 .attention_heads = 2,
                                                 .tile_count = 64,
                                                 .data_base = 0xa0000,
                                                 .data_limit = 0xe8000}));
         }},
        // The wider feed-forward joins the GeLU's blocks before the down projection.
        {"encoder", [] { return schedule_of(model::plan_transformer_encoder(encoder(256))); }},
        {"encoder joining blocks",
         [] { return schedule_of(model::plan_transformer_encoder(encoder(1024))); }},
        {"compiled graph",
         [] {
             // The graph case goes through the general compile entry point rather than a planner;
             // a failed compile falls back to an empty schedule, which the loop then rejects.
             auto graph = encoder_graph(EncoderConfig{});
             EXPECT_TRUE(graph);
             auto schedule = compile(*graph, CompilerOptions{});
             EXPECT_TRUE(schedule) << schedule.error();
             return schedule ? *schedule : Schedule{};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Schedule schedule = c.plan();
        // With no allocations both checks below would pass trivially, so the case stops here.
        ASSERT_FALSE(schedule.allocations.empty());
        const std::map<TensorId, std::string> names = tools::tensor_names(schedule);
        std::set<std::string> distinct;
        for (const auto& [tensor, name] : names) {
            // insert reports false as its second member when the name is already present, which
            // catches two tensors sharing one name.
            EXPECT_TRUE(distinct.insert(name).second) << "two tensors are named " << name;
        }
        // Every allocated tensor needs a name; a name without an allocation is not required.
        for (const Allocation& allocation : schedule.allocations) {
            EXPECT_TRUE(names.contains(allocation.tensor)) << allocation.tensor << " has no name";
        }
    }
}

TEST(TensorNames, EncoderNamesCarryTheLayerAndTheStep) {
    auto plan = model::plan_transformer_encoder(encoder(256));
    ASSERT_TRUE(plan) << plan.error();
    std::set<std::string> names;
    for (const auto& [tensor, name] : tools::tensor_names(plan->schedule)) {
        names.insert(name);
    }
    // The samples cover the encoder input, a head slice in the second layer, a down-projection
    // block in the first layer and a layer norm parameter, so names must carry the layer and the
    // step at each depth.
    for (const std::string name :
         {"encoder input rows 0+64", "layer 1 attention head 1 query slice rows 0+64",
          "layer 0 feed-forward down projection right block (0, 0)",
          "layer 1 attention add and norm layer norm scale"}) {
        EXPECT_TRUE(names.contains(name)) << name;
    }
}

}  // namespace
}  // namespace vexa
