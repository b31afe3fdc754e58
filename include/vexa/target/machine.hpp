// Facts of the machine that every planner shares: data sizes, the workers of a tile and the limit
// of 32-bit SRAM addresses. The SRAM map and the exchange window are in vexa/memory/vexa21.hpp,
// the transfer limit in vexa/exchange/error.hpp.
#pragma once

#include <cstdint>
#include <limits>

namespace vexa {

// Bytes of one FP16 element.
inline constexpr std::uint32_t F16_BYTES = 2;
// Bytes of one FP32 element.
inline constexpr std::uint32_t F32_BYTES = 4;
// Bytes of one exchange word: every transfer moves whole words.
inline constexpr std::uint32_t BYTES_PER_WORD = 4;
// Worker threads of one tile: a kernel splits its rows among at most this many.
inline constexpr std::uint8_t TILE_WORKERS = 6;
// The largest byte count or address a 32-bit SRAM field holds.
inline constexpr std::uint64_t U32_LIMIT = std::numeric_limits<std::uint32_t>::max();

}  // namespace vexa
