// Self-checks of the vexa21 memory policy and the blocked GEMM planner.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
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

}  // namespace
}  // namespace vexa
