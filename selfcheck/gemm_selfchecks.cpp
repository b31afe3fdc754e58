// Self-checks of the vexa21 memory policy and the blocked GEMM planner.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

TEST(memory, vexa21_policy_maps_named_regions_without_overlap) {
    const std::uint32_t ordinary_low_base = 0x4c000 + 7 * 0x4000;
    const std::array regions{Vexa21MemoryRegion::OrdinaryHigh, Vexa21MemoryRegion::OrdinaryLow,
                             Vexa21MemoryRegion::Interleaved};
    Result<MemoryPolicy> policy =
        MemoryPolicy::vexa21(ordinary_low_base, VEXA21_DATA_LIMIT, regions, regions);
    ASSERT_TRUE(policy.has_value()) << policy.error();
    const std::vector<MemoryArena> expected{
        {0x88000, 0xe8000}, {0x68000, 0x80000}, {0x80000, 0x88000}};
    EXPECT_EQ(policy->resident, expected);
    EXPECT_EQ(policy->transient, expected);
    for (std::size_t i = 0; i < policy->resident.size(); ++i) {
        const MemoryArena& a = policy->resident[i];
        EXPECT_LT(a.base, a.limit);
        for (std::size_t j = 0; j < i; ++j) {
            const MemoryArena& b = policy->resident[j];
            EXPECT_FALSE(a.base < b.limit && b.base < a.limit) << a << " overlaps " << b;
        }
    }

    const std::array repeated{Vexa21MemoryRegion::OrdinaryHigh, Vexa21MemoryRegion::OrdinaryHigh};
    Result<MemoryPolicy> rejected =
        MemoryPolicy::vexa21(ordinary_low_base, VEXA21_DATA_LIMIT, repeated, regions);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(to_string(rejected.error()),
              "SRAM allocation failed: invalid allocatable VEXA21 SRAM bounds");
}

// The square shapes the tuning rule is exercised on, with 64-column blocks of 32-long inner blocks
// on all 1472 tiles.
constexpr std::array<std::uint16_t, 8> TUNED_DIMENSIONS{64, 128, 256, 1024, 1920, 2048, 2304, 4096};
constexpr std::uint16_t ALL_TILES = 1472;

TEST(gemm, gemm_tuning_candidates_are_feasible_and_layout_distinct) {
    for (std::uint16_t d : TUNED_DIMENSIONS) {
        SCOPED_TRACE(d);
        const std::vector<std::uint16_t> candidates =
            gemm_row_block_candidates(d, 32, d, 64, ALL_TILES);
        ASSERT_FALSE(candidates.empty());
        std::vector<std::uint32_t> row_blocks;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // Feasible: the 32768-byte accumulator bound over 64 FP32 columns is 128 rows.
            EXPECT_GE(candidates[i], 12);
            EXPECT_LE(candidates[i], 128);
            if (i > 0) {
                EXPECT_LT(candidates[i - 1], candidates[i]);
            }
            const std::uint32_t blocks = (d + candidates[i] - 1u) / candidates[i];
            EXPECT_GE(d / blocks, 12u);
            EXPECT_EQ(std::ranges::count(row_blocks, blocks), 0) << "repeated count " << blocks;
            row_blocks.push_back(blocks);
        }
        const std::optional<std::uint16_t> chosen = choose_gemm_row_block(d, 32, d, 64, ALL_TILES);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(std::ranges::count(candidates, *chosen), 1);
    }
    EXPECT_EQ(choose_gemm_row_block(65, 32, 65, 64, ALL_TILES), std::nullopt);
}

}  // namespace
}  // namespace vexa
