// The device's FP16 and FP8 conversions against the compiler's own FP16 type.
#include "device/number_formats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace vexa::device {
namespace {

// Gives the bits of the compiler's own _Float16 conversion, which serves as the reference
// rounding.
std::uint16_t reference_f16(float value) {
    return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
}

// Every FP16 pattern must convert to float and back to the same bits. NaNs are compared only by
// being NaN, since their payloads may differ.
TEST(DeviceNumberFormats, Fp16ConversionsMatchTheCompilersType) {
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
        const auto half = static_cast<std::uint16_t>(bits);
        const float value = f16_to_float(half);
        EXPECT_EQ(std::isnan(value), std::isnan(static_cast<float>(std::bit_cast<_Float16>(half))));
        if (!std::isnan(value)) {
            ASSERT_EQ(float_to_f16(value), half) << bits;
        }
    }
    // Floats between FP16 values (every 4099th bit pattern, both signs): ties, subnormals,
    // overflow and the largest finite values included.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFULL; bits += 4099) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        if (std::isnan(value)) {
            // Any NaN must come out with all exponent bits and the top mantissa bit set, which is
            // a quiet NaN.
            EXPECT_EQ(float_to_f16(value) & 0x7E00, 0x7E00);
            continue;
        }
        ASSERT_EQ(float_to_f16(value), reference_f16(value)) << value;
    }
    // 65520 is the midpoint above the largest finite value 65504 and rounds to infinity. 0x1p-25
    // is half the smallest subnormal and rounds to zero, and 0x3p-25 ties between 2^-24 and 2^-23.
    for (float tie : {65520.0f, 65504.0f, 1.0f + 0x1p-11f, 0x1p-25f, 0x3p-25f, -0x1p-24f}) {
        EXPECT_EQ(float_to_f16(tie), reference_f16(tie)) << tie;
    }
}

// Codes whose low seven bits are all ones are NaN. Every other code must round-trip, and the
// midpoint to the next code must go to whichever of the two codes is even.
TEST(DeviceNumberFormats, Fp8CodesRoundTripAndMidpointsGoToTheEvenCode) {
    for (std::uint32_t code = 0; code < 256; ++code) {
        const auto bits = static_cast<std::uint8_t>(code);
        const float value = f8e4m3_to_float(bits);
        if ((code & 0x7F) == 0x7F) {
            EXPECT_TRUE(std::isnan(value));
            continue;
        }
        // Negative zero keeps its sign bit.
        EXPECT_EQ(float_to_f8e4m3(value), bits) << code;
        if ((code & 0x7F) < 0x7E) {
            const float next = f8e4m3_to_float(static_cast<std::uint8_t>(code + 1));
            const std::uint8_t even = (code & 1) == 0 ? bits : static_cast<std::uint8_t>(code + 1);
            EXPECT_EQ(float_to_f8e4m3((value + next) / 2), even) << code;
        }
    }
    // 0x7E is the largest finite magnitude, 448, and values far beyond it saturate to that code
    // rather than to NaN.
    EXPECT_EQ(f8e4m3_to_float(0x7E), 448.0f);
    EXPECT_EQ(float_to_f8e4m3(1e9f), 0x7E);
}

}  // namespace
}  // namespace vexa::device
