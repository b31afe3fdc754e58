// Adding a per-column bias to the C16 output blocks of a GEMM.
//
// A C16 block is an FP16 GEMM output block as the blocked GEMM planners produce it; the bias
// kernel takes only blocks exactly 64 columns wide. The bias of each column block is one row of 64
// FP16 values (128 bytes), stored once, resident, on the tile of the first output block of that
// column block; every other output block of the column block receives its own staged copy in one
// exchange phase, and one compute phase then runs an "add_bias_f16_c16" per output block, in place.
//
//   Result<std::vector<BlockPlacement>> bias =
//       append_bias_f16_c16(schedule, gemm->output, MemoryArena{0xa0000, 0xe8000});
//   // one placement per column block: the bias tensor, its tile and address
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/gemm/gemm_types.hpp"
#include "vexa/memory/memory_policy.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// Stores the bias of every column block of `output` once, in the placement's resident arenas
// (lowest address first, 8-byte aligned, clear of every allocation the schedule ever makes on the
// tile), and appends the exchange phase that stages the biases for the other tiles and the
// compute phase that adds them.
// Returns one placement per column block: the new bias tensor (ids start above the largest of the
// schedule's allocations), its tile and address, the output block's `block_row`, `block_column`,
// `column_start` and `columns`, and `row_start` 0, `rows` 1.
//
// Fails with "C16 bias add requires 64-column output blocks and aligned SRAM" (empty output, an
// arena range that is empty or whose base is not a multiple of 8, or a block not 64 columns wide),
// "C16 output block on tile {tile} is outside the schedule's {n} tiles", "C16 output has a missing
// column block", "C16 bias tensor ID overflow" (`Graph`); "C16 bias arena 0x{base}..0x{limit}
// overlaps the exchange window 0x50000..0x58000", "C16 bias staging address overflow", "C16 bias
// staging exhausts tile {tile} exchange window" (`Memory`); and with the allocator's
// errors. On failure the schedule is left as it was.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16(
    Schedule& schedule, std::span<const BlockPlacement> output, const StoragePlacement& placement);

}  // namespace vexa
