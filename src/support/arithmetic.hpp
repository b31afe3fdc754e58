// Integer helpers shared by the planners.
#pragma once

#include <cstdint>

namespace vexa::support {

// The quotient rounded up, for a non-zero denominator; never overflows.
constexpr std::uint64_t ceil_div(std::uint64_t numerator, std::uint64_t denominator) {
    return numerator / denominator + (numerator % denominator != 0 ? 1 : 0);
}

// `value` rounded up to a multiple of a non-zero `multiple`; the caller keeps the result in range.
constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
    return ceil_div(value, multiple) * multiple;
}

}  // namespace vexa::support
