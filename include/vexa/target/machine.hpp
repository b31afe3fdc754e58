// Facts of the vexa21 tile and the m420 board that the compiler and its planners share, each named
// once: data sizes, the workers of a tile, the SRAM map, kernel operand alignments and the 32-bit
// limit. The exchange encoder, a library below this one, owns what it encodes: the transfer limit
// (`exchange::MAX_TRANSFER_BYTES`, vexa/exchange/error.hpp) and the receive window that the
// exchange window below is made from (vexa/exchange/m420.hpp).
//
// The SRAM map of one tile:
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
#include <limits>

#include "vexa/exchange/m420.hpp"

namespace vexa {

// --- Data sizes and workers -------------------------------------------------------------------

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

// --- The SRAM map -----------------------------------------------------------------------------

// Bounds of the interleaved memory element, as the application package publishes them.
inline constexpr std::uint32_t VEXA21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t VEXA21_INTERLEAVED_MEMORY_LIMIT = 0x88000;
inline constexpr std::uint32_t VEXA21_INTERLEAVED_MEMORY_BYTES =
    VEXA21_INTERLEAVED_MEMORY_LIMIT - VEXA21_INTERLEAVED_MEMORY_BASE;

// The highest data limit a planner may use: nothing of the program's data lies at or above it.
inline constexpr std::uint32_t VEXA21_DATA_LIMIT = 0xe8000;

// The exchange window, where received bytes (staging buffers) land: the encoder's receive window.
inline constexpr std::uint32_t VEXA21_EXCHANGE_WINDOW_BASE = exchange::RECEIVE_WINDOW_BASE;
inline constexpr std::uint32_t VEXA21_EXCHANGE_WINDOW_LIMIT =
    exchange::RECEIVE_WINDOW_BASE + exchange::RECEIVE_WINDOW_WORDS * BYTES_PER_WORD;

// Where the generic compile path's default data arenas end: 32 KiB below VEXA21_DATA_LIMIT, so a
// schedule compiled with the default options leaves the top of the data range,
// [0xe0000, 0xe8000), free for what the caller places beside it.
inline constexpr std::uint32_t VEXA21_COMPILE_DATA_LIMIT = 0xe0000;

// --- Kernel operand alignments ----------------------------------------------------------------

// The alignment, in bytes, that a kernel command names for its SRAM operands.
// The GEMM kernels; the GEMM planners place every block on these boundaries.
inline constexpr std::uint32_t GEMM_KERNEL_ALIGNMENT = 32;
// The copy, bias-add, GeLU, layer-norm and attention kernels.
inline constexpr std::uint32_t KERNEL_ALIGNMENT = 8;
// The FP16 add ("add_f16") and the FP8 weight widening ("expand_f8_f143_to_f16").
inline constexpr std::uint32_t WORD_KERNEL_ALIGNMENT = 4;

// A16 operands (the GEMM kernels' left-hand form) are stored as panels of 16 FP16 columns, one
// panel after another, each holding every row of its columns.
inline constexpr std::uint32_t A16_PANEL_COLUMNS = 16;
inline constexpr std::uint32_t A16_PANEL_ROW_BYTES = A16_PANEL_COLUMNS * F16_BYTES;

// Staged copies that the planners pack side by side into the exchange window start on these
// boundaries (the generic compile path aligns its staging buffers to 16: STAGING_ALIGNMENT).
inline constexpr std::uint32_t PLANNER_STAGING_ALIGNMENT = 32;

}  // namespace vexa
