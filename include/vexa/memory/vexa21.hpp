// The SRAM map of one tile of the vexa21 architecture, in one place for every planner.
//
//   0x00000 .. 0x50000   ordinary low memory (planners start their own use at a chosen base)
//   0x50000 .. 0x58000   exchange window: every byte a tile receives lands here
//   0x58000 .. 0x80000   ordinary low memory
//   0x80000 .. 0x88000   interleaved memory: accumulators, widened weights, score blocks
//   0x88000 .. 0xe8000   ordinary high memory
//
// All addresses are byte addresses; every range is half-open.
#pragma once

#include <cstdint>

namespace vexa {

// Bounds of the interleaved memory element, as the application package publishes them.
inline constexpr std::uint32_t VEXA21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t VEXA21_INTERLEAVED_MEMORY_LIMIT = 0x88000;
inline constexpr std::uint32_t VEXA21_INTERLEAVED_MEMORY_BYTES =
    VEXA21_INTERLEAVED_MEMORY_LIMIT - VEXA21_INTERLEAVED_MEMORY_BASE;

// The highest data limit a planner may use: nothing of the program's data lies at or above it.
inline constexpr std::uint32_t VEXA21_DATA_LIMIT = 0xe8000;

// The exchange window, where received bytes (staging buffers) land.
inline constexpr std::uint32_t VEXA21_EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t VEXA21_EXCHANGE_WINDOW_LIMIT = 0x58000;

}  // namespace vexa
