/*
 * Runs the verifier over full-size schedules from the library's own producers: a compiled encoder
 * layer, a 1024 by 1024 by 1024 blocked F32 GEMM, a 1024-row flash-attention plan and a
 * three-layer blocked MLP. Each test builds its schedule and stops with ASSERT if the producer
 * returned no value. It then hands the schedule to expect_lowers_verified from verify_testing.hpp,
 * and the test names state that the schedule and the programs lowered from it must both verify
 * clean. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

TEST(VerifyProducers, TheCompiledEncoderLayerAndItsProgramsVerifyClean) {
    // Default encoder config and default compiler options. value() is taken on the graph directly,
    // so only the compiled schedule is guarded by ASSERT before it is dereferenced.
    const auto schedule = compile(encoder_graph(EncoderConfig{}).value(), CompilerOptions{});
    ASSERT_TRUE(schedule.has_value());
    expect_lowers_verified(*schedule);
}

TEST(VerifyProducers, A1024CubedF32GemmAndItsProgramsVerifyClean) {
    // The row block is chosen first and fed into row_block_dimension below. A failure here
    // therefore ends the test before any planning is done.
    const auto row_block = choose_gemm_row_block(1024, 32, 1024, 64, 1472);
    ASSERT_TRUE(row_block.has_value());
    const auto plan = plan_blocked_gemm({.rows = 1024,
                                         .inner_dimension = 1024,
                                         .columns = 1024,
                                         .block_dimension = 64,
                                         .inner_block_dimension = 32,
                                         .row_block_dimension = *row_block,
                                         .tile_count = 1472,
                                         .data_base = 0xa0000,
                                         .data_limit = VEXA21_DATA_LIMIT,
                                         .data_type = GemmDataType::F32{}});
    ASSERT_TRUE(plan.has_value());
    // The plan holds more than a schedule, and only its schedule field goes through verification
    // and lowering.
    expect_lowers_verified(plan->schedule);
}

TEST(VerifyProducers, A1024RowAttentionPlanAndItsProgramsVerifyClean) {
    const auto plan = attention::plan_flash_attention({.batch_size = 1,
                                                       .sequence_length = 1024,
                                                       .hidden_size = 1152,
                                                       .attention_heads = 16,
                                                       .tile_count = 1472,
                                                       .data_base = 0xa0000,
                                                       .data_limit = VEXA21_DATA_LIMIT});
    ASSERT_TRUE(plan.has_value());
    // As with the GEMM, only the schedule inside the attention plan is checked.
    expect_lowers_verified(plan->schedule);
}

TEST(VerifyProducers, AMultiLayerMlpAndItsProgramsVerifyClean) {
    const auto plan = mlp::plan_blocked_mlp({.batch = 128,
                                             .width = 512,
                                             .layers = 3,
                                             .block_dimension = 64,
                                             .inner_block_dimension = 64,
                                             .row_block_dimension = 13,
                                             .tile_count = 1472,
                                             .data_base = 0xa0000,
                                             .data_limit = VEXA21_DATA_LIMIT,
                                             .data_type = GemmDataType::F32{}});
    // Unlike the other producers, a failed MLP plan streams its error message with the assertion,
    // which makes a planning failure readable in the test log.
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_lowers_verified(plan->schedule);
}

}  // namespace
}  // namespace vexa
