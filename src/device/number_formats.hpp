// The element formats of tile memory and their conversions to and from float32, all rounding to
// nearest, ties to even.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace vexa::device {

// Every FP16 value as a float, by its bits: without hardware conversions a table lookup is far
// cheaper than the library's conversion call, and the kernels convert every operand.
inline const std::array<float, 65536>& f16_table() {
    static const std::array<float, 65536> table = [] {
        std::array<float, 65536> values{};
        for (std::uint32_t bits = 0; bits < values.size(); ++bits) {
            values[bits] =
                static_cast<float>(std::bit_cast<_Float16>(static_cast<std::uint16_t>(bits)));
        }
        return values;
    }();
    return table;
}

inline float f16_to_float(std::uint16_t bits) {
    return f16_table()[bits];
}

// Rounds to the nearest FP16 value, ties to even, by integer arithmetic on the float's bits;
// magnitudes from 65520 up give infinity, NaN gives the quiet NaN 0x7e00 with the sign kept.
inline std::uint16_t float_to_f16(float value) {
    constexpr std::uint32_t SIGN = 0x80000000U;
    constexpr std::uint32_t F32_INFINITY = 255U << 23;
    // The smallest float that rounds to FP16 infinity's exponent.
    constexpr std::uint32_t F16_OVERFLOW = (127U + 16U) << 23;
    // Below 2^-14 the result is subnormal: adding 0.5 (as a float of exponent -1) aligns the
    // mantissa so that the float addition itself rounds at the FP16 subnormal step.
    constexpr std::uint32_t SUBNORMAL_LIMIT = 113U << 23;
    constexpr std::uint32_t DENORMAL_MAGIC = ((127U - 15U) + (23U - 10U) + 1U) << 23;
    std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = bits & SIGN;
    bits ^= sign;
    std::uint32_t half = 0;
    if (bits >= F16_OVERFLOW) {
        half = bits > F32_INFINITY ? 0x7E00U : 0x7C00U;
    } else if (bits < SUBNORMAL_LIMIT) {
        const float shifted = std::bit_cast<float>(bits) + std::bit_cast<float>(DENORMAL_MAGIC);
        half = std::bit_cast<std::uint32_t>(shifted) - DENORMAL_MAGIC;
    } else {
        const std::uint32_t odd = (bits >> 13) & 1U;
        // Rebias the exponent and round the 13 dropped bits to nearest, ties to even.
        bits += ((15U - 127U) << 23) + 0xFFFU + odd;
        half = bits >> 13;
    }
    return static_cast<std::uint16_t>(half | (sign >> 16));
}

// `value` rounded to FP16 and back.
inline float round_to_f16(float value) {
    return f16_to_float(float_to_f16(value));
}

// FP8 with 1 sign bit, 4 exponent bits of bias 7 and 3 mantissa bits; no infinities, S.1111.111
// is NaN; the largest finite magnitude is 448.
inline float f8e4m3_to_float(std::uint8_t bits) {
    const float sign = (bits & 0x80) != 0 ? -1.0f : 1.0f;
    const int exponent = (bits >> 3) & 0xF;
    const int mantissa = bits & 0x7;
    if (exponent == 0xF && mantissa == 0x7) {
        return std::nanf("");
    }
    if (exponent == 0) {
        return sign * std::ldexp(static_cast<float>(mantissa) / 8.0f, -6);
    }
    return sign * std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
}

// The nearest FP8 value (ties to the even code), magnitudes above 448 saturating to 448.
inline std::uint8_t float_to_f8e4m3(float value) {
    if (std::isnan(value)) {
        return 0x7F;
    }
    const std::uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
    const float magnitude = std::fabs(value);
    // Codes 0..126 are the non-negative finite values in increasing order.
    std::uint8_t low = 0;
    std::uint8_t high = 126;
    if (magnitude >= f8e4m3_to_float(high)) {
        return static_cast<std::uint8_t>(sign | high);
    }
    while (high - low > 1) {
        const auto middle = static_cast<std::uint8_t>((low + high) / 2);
        (f8e4m3_to_float(middle) <= magnitude ? low : high) = middle;
    }
    const float below = magnitude - f8e4m3_to_float(low);
    const float above = f8e4m3_to_float(high) - magnitude;
    const bool up = above < below || (above == below && (high & 1) == 0);
    return static_cast<std::uint8_t>(sign | (up ? high : low));
}

}  // namespace vexa::device
