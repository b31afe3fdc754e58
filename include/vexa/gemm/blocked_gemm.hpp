// The stand-alone blocked GEMM planner: C = A x B spread over up to `tile_count` tiles.
//
// Every block of A (left), B (right, the weights) and C (output) gets a permanent home on some
// tile, dealt round-robin: left and right blocks by tensor number, the output block of task t on
// the tile after the one computing it. The output blocks are computed in waves of one task per
// tile. In each wave, for every inner block, an exchange phase brings the needed left and right
// blocks to the computing tiles and a compute phase multiplies them into an accumulator in the
// interleaved memory; with FP8 weights a compute phase in between widens the weight block to FP16.
// At the end of the wave an exchange phase moves each accumulator to its output block's tile and
// a compute phase copies it into place.
//
// Per-tile SRAM: resident blocks packed upward from `data_base`; received blocks in the exchange
// window at 0x50000; the accumulator at 0x80000 and the widened weights after it, inside the
// interleaved memory [0x80000, 0x88000).
//
//   BlockedGemmConfig config{.rows = 4096, .inner_dimension = 4096, .columns = 4096,
//                            .block_dimension = 64, .inner_block_dimension = 32,
//                            .row_block_dimension = 90, .tile_count = 1472,
//                            .data_base = 0xa0000, .data_limit = 0xe8000,
//                            .data_type = GemmDataType::F32{}};
//   Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);  // 2944 tasks in two waves
#pragma once

#include <ostream>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/gemm/gemm_types.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

struct BlockedGemmPlan {
    // No layouts and no peak SRAM entries; phases and tensors are numbered from 0.
    Schedule schedule;
    // Blocks of A by row block, then inner block; the index is the tensor number.
    std::vector<BlockPlacement> left;
    // Blocks of B by inner block, then column block.
    std::vector<BlockPlacement> right;
    // Blocks of C by row block, then column block; the index is the task number.
    std::vector<BlockPlacement> output;

    bool operator==(const BlockedGemmPlan&) const = default;
};
std::ostream& operator<<(std::ostream& os, const BlockedGemmPlan& plan);

// Plans one blocked GEMM. Records are made in a fixed order, so equal configurations give equal
// plans. Fails with `CompileError::Graph` for unsupported shapes, a zero row-block dimension, fewer
// than two tiles (an output block would live on the tile computing it, and a transfer needs two
// different tiles), row blocks under GEMM_MINIMUM_BLOCK_ROWS rows or left or right blocks larger
// than one exchange transfer; with `CompileError::Memory` for 32-bit size or address overflow,
// operands that do not fit their memory elements, a resident range that overlaps the accumulator,
// the widening scratch or the staged blocks at the bottom of the exchange window, and a tile whose
// resident blocks pass `data_limit`. Every tile's resident total is checked before any record is
// made, so a configuration far too large fails without building anything.
[[nodiscard]] Result<BlockedGemmPlan> plan_blocked_gemm(BlockedGemmConfig config);

// Where `blocked_gemm_config` puts the resident blocks by default: [0xa0000, VEXA21_DATA_LIMIT),
// clear of the exchange window, the interleaved region and the region below it.
inline constexpr std::uint32_t DEFAULT_GEMM_DATA_BASE = 0xa0000;

// A (rows x inner_dimension) x (inner_dimension x columns) product with the usual blocking: 64
// columns per block, inner blocks of 32, every tile of the board, the data range
// [DEFAULT_GEMM_DATA_BASE, VEXA21_DATA_LIMIT), and the row block left to the tuned choice (0).
//
//   auto plan = plan_blocked_gemm_tuned(blocked_gemm_config(1024, 1024, 1024, GemmDataType::F16{}));
BlockedGemmConfig blocked_gemm_config(std::uint16_t rows, std::uint16_t inner_dimension,
                                      std::uint16_t columns, GemmDataType data_type);

// Plans with `choose_gemm_row_block_for`'s row block when `config` leaves it 0, else as
// `plan_blocked_gemm` does. Fails with `Graph` "no feasible row block for a {rows} x {inner} x
// {columns} GEMM on {tiles} tiles" when no row block fits.
[[nodiscard]] Result<BlockedGemmPlan> plan_blocked_gemm_tuned(BlockedGemmConfig config);

}  // namespace vexa
