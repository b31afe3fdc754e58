#include "vexa/target/kernel_footprint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace vexa {
namespace {

TEST(KernelFootprint, SizesEachOperandFromTheShapeAndArgumentsItsKernelUses) {
    struct Case {
        std::string_view operation;
        std::vector<std::uint64_t> shape;
        std::vector<std::uint32_t> arguments;
        std::optional<KernelFootprint> footprint;
    };
    constexpr auto none = std::nullopt;
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2;
    const Case cases[] = {
        // 320 units of 8 bytes, split over six workers.
        {"copy_u64", {320}, {320, 53, 2}, KernelFootprint{{2560, 2560}, 2560}},
        // 32 pairs of FP16 values.
        {"add_f16", {4, 16}, {32, 5, 2}, KernelFootprint{{128, 128}, 128}},
        // A 20 x 64 block and one bias row of 64 values.
        {"add_bias_f16_c16", {20, 64}, {20, 3, 2}, KernelFootprint{{2560, 128}, 2560}},
        {"gelu_f16_c16_to_a16", {20, 64}, {20, 3, 2}, KernelFootprint{{2560, 2560}, 2560}},
        {"gelu_tanh_f16_c16_to_a16", {20, 64}, {20, 3, 2}, KernelFootprint{{2560, 2560}, 2560}},
        // FP8 weights in, twice as many bytes of FP16 out.
        {"expand_f8_f143_to_f16", {}, {4096, 3}, KernelFootprint{{4096, 4096}, 8192}},
        // The parameter rows stay unsized: they continue past the first row's tensor.
        {"layer_norm_affine_f16", {16, 768}, {16, 768, 0}, KernelFootprint{{24576, none}, 24576}},
        // A 20 x 32 left block, a 32 x 64 right block and a 20 x 64 output block.
        {"gemm_f16_accumulate_small_rows", {20, 32, 64}, {}, KernelFootprint{{1280, 4096}, 2560}},
        {"gemm_f32_init_large_rows", {20, 32, 64}, {}, KernelFootprint{{2560, 8192}, 5120}},
        {"gemm_f16_init_small_rows", {}, {}, none},
        {"attention_pack_query_f16", {64, 64}, {}, none},
        {"copy_u64", {}, {}, none},
        {"gelu_f16_c16_to_a16", {}, {20, 3, 2}, none},
        {"add_bias_f16_c16", {huge, 4}, {}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(kernel_footprint(c.operation, c.shape, c.arguments), c.footprint);
    }
}

}  // namespace
}  // namespace vexa
