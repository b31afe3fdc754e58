// Appending an FP16 blocked GEMM whose left operand is already spread over the tiles as A16
// blocks.
//
// An A16 block is a rectangle of an FP16 matrix held on one tile, its columns stored as
// consecutive 16-column panels (each panel holds all of the block's rows, 32 bytes per row, so
// column c starts rows x floor(c / 16) x 32 bytes after the block's address). Every A16 block
// given here must cover exactly one left block of the GEMM: a row block of its balanced row split
// by `inner_block_dimension` columns. No tile ever needs a whole row of the operand: each left
// block is fetched from wherever its A16 block lives.
//
// The append adds, after the schedule's w phases:
//
//   phase w       exchange: every A16 block on another tile than its left block is copied into
//                 that tile's exchange window (staged ranges packed upward from 0x50000, 32-byte
//                 aligned);
//   phase w + 1   compute: one "copy_u64" per left block places the input (staged or local) into
//                 the left block's home;
//   phase w + 2.. the GEMM itself, re-placed next to the schedule's storage and with tensor ids
//                 above the schedule's.
//
//   Result<AppendedBlockedGemm> gemm =
//       append_blocked_gemm_f16_with_a16_blocks(schedule, query_blocks, config, policy);
//   // gemm->output: the C16 output blocks, ready for a bias add or a GeLU.
#pragma once

#include <span>

#include "vexa/error.hpp"
#include "vexa/gemm/appended_gemm.hpp"
#include "vexa/gemm/gemm_types.hpp"
#include "vexa/memory/memory_policy.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// Appends the input prelude and the GEMM `config` to `schedule`, fed by the A16 blocks `input`.
// The GEMM is re-placed as `append_blocked_gemm` re-places it: weights in the placement's
// resident arenas, its other blocks in the transient arenas ([config.data_base,
// config.data_limit) unless the placement is a policy). New tensor ids start above the largest of
// the schedule's allocations. Lifetimes: each staged input [w, w + 1); each left block's home
// [w + 1, w + 2 + N) for a GEMM of N phases; each output block's home from w + 3 to the end of the
// program; each weight block resident.
//
// Fails with "A16 block composition requires an FP16 GEMM", "A16 input block on tile {tile} is
// outside the schedule's {n} tiles", "GEMM input block ({block_row}, {block_column}) is missing",
// "GEMM tensor ID overflow" (`Graph`); "A16 staging address overflow", "distributed A16 GEMM input
// staging exhausts tile {tile} exchange window", "A16 GEMM arena 0x{base}..0x{limit} overlaps the
// exchange window 0x50000..0x58000" (an arena of the placement, where inputs may be staged)
// (`Memory`); and with the errors of `MemoryPolicy::validate`, of the re-placement and of
// `append_child_schedule`. On failure the schedule is left as it was.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, BlockedGemmConfig config,
    const StoragePlacement& placement);

}  // namespace vexa
