#include "vexa/gemm/row_block_tuning.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "vexa/gemm/blocked_gemm.hpp"

namespace vexa {
namespace {

constexpr std::uint16_t TILES = 1472;

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) {
    return (a + b - 1) / b;
}

TEST(RowBlockTuning, ChoosesTheWorkedRowBlocks) {
    struct Case {
        std::uint16_t d;
        std::uint16_t row_block;
    };
    const std::vector<Case> cases{
        {64, 13}, {128, 13}, {256, 13}, {1024, 13}, {1920, 40}, {2048, 45}, {2304, 19}, {4096, 90},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_gemm_row_block(c.d, 32, c.d, 64, TILES), c.row_block) << "d = " << c.d;
    }
}

TEST(RowBlockTuning, CandidatesForASmallMatrix) {
    EXPECT_EQ(gemm_row_block_candidates(64, 32, 64, 64, TILES),
              (std::vector<std::uint16_t>{13, 16, 22, 32, 64}));
}

// Every candidate is the smallest dimension of its row-block count, the counts are distinct and
// every balanced block holds at least 12 rows; nothing feasible is missing.
TEST(RowBlockTuning, CandidatesAreExactlyTheSmallestFeasibleDimensionPerCount) {
    for (std::uint16_t rows : {12, 13, 23, 24, 64, 100, 777, 1920, 4096, 65535}) {
        const std::vector<std::uint16_t> candidates =
            gemm_row_block_candidates(rows, 32, 128, 64, TILES);
        std::vector<std::uint16_t> expected;
        std::uint32_t previous = 0;
        for (std::uint32_t r = 12; r <= 128; ++r) {
            const std::uint32_t blocks = ceil_div(rows, r);
            if (blocks != previous && rows / blocks >= 12) {
                expected.push_back(static_cast<std::uint16_t>(r));
            }
            previous = blocks;
        }
        EXPECT_EQ(candidates, expected) << "rows = " << rows;
    }
}

TEST(RowBlockTuning, BoundsFollowTheElementSize) {
    // FP16, 64 x 64 blocks: min(16592 / 128, 32768 / 128) = 129 rows fit in one block.
    EXPECT_EQ(gemm_row_block_candidates_for(129, 64, 64, 64, TILES, GemmDataType::F16{}).back(),
              129);
    // FP32 with the same blocks allows at most 64 rows, so 129 rows need three blocks, which 43
    // is the smallest dimension to give.
    EXPECT_EQ(gemm_row_block_candidates_for(129, 64, 64, 64, TILES, GemmDataType::F32{}).back(),
              43);
    // The transfer bound can be the tighter one: 16592 / (128 x 4) = 32.
    EXPECT_EQ(gemm_row_block_candidates(32, 128, 64, 64, TILES).back(), 32);
    EXPECT_EQ(gemm_row_block_candidates(33, 128, 64, 64, TILES), (std::vector<std::uint16_t>{17}));
    // Maximum below 12: 16592 / (1024 x 4) = 4.
    EXPECT_TRUE(gemm_row_block_candidates(64, 1024, 64, 64, TILES).empty());
}

TEST(RowBlockTuning, NoCandidateForUnusableShapes) {
    struct Case {
        std::uint16_t rows, inner_block, columns, block, tiles;
    };
    const std::vector<Case> cases{
        {0, 32, 64, 64, TILES},  {64, 0, 64, 64, TILES}, {64, 32, 0, 64, TILES},
        {64, 32, 64, 0, TILES},  {64, 32, 64, 64, 0},    {65, 32, 65, 64, TILES},
        {11, 32, 64, 64, TILES},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(
            gemm_row_block_candidates(c.rows, c.inner_block, c.columns, c.block, c.tiles).empty());
        EXPECT_EQ(choose_gemm_row_block(c.rows, c.inner_block, c.columns, c.block, c.tiles),
                  std::nullopt);
    }
}

TEST(RowBlockTuning, TiesGoToTheSmallerCandidate) {
    // 24 rows, one column block, plenty of tiles: r = 12 gives two blocks of 12 in one wave, and
    // r = 24 one block of 24; 12 x 1 < 24 x 1 so 12 wins.
    EXPECT_EQ(choose_gemm_row_block(24, 32, 64, 64, TILES), 12);
    // With one tile the busiest tile processes 24 rows either way (2 waves of 12 or 1 wave of
    // 24); fewer waves win.
    EXPECT_EQ(choose_gemm_row_block(24, 32, 64, 64, 1), 24);
}

TEST(PlanBlockedGemmTuned, PlansWithTheTunedRowBlockOrSaysThatNoneFits) {
    const BlockedGemmConfig config = blocked_gemm_config(1024, 512, 256, GemmDataType::F16{});
    const auto row_block = choose_gemm_row_block_for(1024, 32, 256, 64, 1472, GemmDataType::F16{});
    ASSERT_TRUE(row_block);
    BlockedGemmConfig tuned = config;
    tuned.row_block_dimension = *row_block;
    const auto plan = plan_blocked_gemm_tuned(config);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(*plan, plan_blocked_gemm(tuned).value());

    const auto none = plan_blocked_gemm_tuned(blocked_gemm_config(11, 64, 64, GemmDataType::F16{}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              CompileError(CompileError::Graph{"no feasible row block for a 11 x 64 x 64 GEMM on "
                                               "1472 tiles"}));
}

}  // namespace
}  // namespace vexa
