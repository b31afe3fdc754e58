// Sizes of the machine's data: bytes per element of each value type and per exchange word.
#pragma once

#include <cstdint>

namespace vexa {

// Bytes of one FP16 element.
inline constexpr std::uint32_t F16_BYTES = 2;
// Bytes of one FP32 element.
inline constexpr std::uint32_t F32_BYTES = 4;
// Bytes of one exchange word: every transfer moves whole words.
inline constexpr std::uint32_t BYTES_PER_WORD = 4;

}  // namespace vexa
