// Gathering C16 GEMM output blocks into A16 row shards, and moving row shards between tiles.
//
// A GEMM leaves its result as 64-column C16 blocks spread over the tiles, while the row-shard
// operators (attention, residual add, layer norm) read whole rows on one tile in the A16 panel
// form. `append_c16_blocks_to_a16_row_shards` bridges the two: for every requested shard, the
// blocks of its rows and columns are copied into the exchange window of the shard's tile (blocks
// already there are read in place), and one "copy_f16_c16_to_a16" per block rearranges it into
// its four 16-column panels of the new shard. A block's panels are contiguous in the A16 form
// when the block has the shard's rows, so each command writes one sub-range of the shard:
//
//   shard at address a, rows r:  block of columns [c, c + 64)  ->  [a + r x c x 2, + r x 128)
//
//   std::vector<C16RowShardRequest> requests{{.tile = 5, .row_start = 0, .rows = 16,
//                                             .column_start = 0, .columns = 768}};
//   Result<std::vector<RowShardPlacement>> shards = append_c16_blocks_to_a16_row_shards(
//       schedule, gemm.output, requests, 0x58000, 0x80000);
//
// `append_move_row_shards` copies row shards to other tiles unchanged ("copy_u64"), so that
// storage piling up on a few tiles can be spread before a later operator reads it.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::rowwise {

// Columns of every C16 block the gather accepts.
inline constexpr std::uint16_t C16_BLOCK_COLUMNS = 64;

// One A16 row shard to be built from C16 blocks: rows [row_start, row_start + rows) and columns
// [column_start, column_start + columns) of the blocked matrix, on `tile`.
struct C16RowShardRequest {
    std::uint16_t tile = 0;
    std::uint16_t row_start = 0;
    std::uint16_t rows = 0;
    std::uint16_t column_start = 0;
    std::uint16_t columns = 0;

    bool operator==(const C16RowShardRequest&) const = default;
};
std::ostream& operator<<(std::ostream& os, const C16RowShardRequest& request);

// Appends one exchange phase and one compute phase that build every requested shard from the
// blocks whose rows equal the shard's rows and whose columns lie inside the shard's. Returns one
// shard per request, in request order, with a new tensor placed in [data_base, data_limit)
// (lowest free address from the compute phase on, 32-byte aligned, never in the exchange window
// where the blocks are staged) and living from the compute
// phase to the end of the program. The blocks keep their lifetimes.
//
// Fails with "C16 row-shard gather requires 64-column blocks and aligned SRAM" (no requests, a
// request whose columns are zero or not a multiple of 64, a `data_base` not a multiple of 32, or
// an empty range), "C16 row-shard gather tile {tile} is outside the schedule's {n} tiles", "C16
// row-shard gather has no block for rows {row_start}+{rows} columns {column}", "C16 row-shard
// gather block of rows {row_start}+{rows} columns {column} is {bytes} bytes, more than one
// transfer carries ({limit})" for a block that has to move (`Graph`), "C16 row-shard gather
// exhausts tile {tile} exchange window" (`Memory`), or an allocator error. On failure the
// schedule is left as it was.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_c16_blocks_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> blocks,
    std::span<const C16RowShardRequest> requests, std::uint32_t data_base,
    std::uint32_t data_limit);

// Appends one exchange phase and one compute phase that copy shard i to `tiles[i]` (a shard
// already there is copied in place into fresh storage). A shard travels in pieces of whole
// 16-column panels, each as large as one transfer can carry, and each piece is named by a view
// tensor on both sides ("copy_u64" per piece). Returns the new shards, in input order, placed
// like the gather's. The old shards keep their lifetimes.
//
// Fails with "row-shard move requires one tile per shard and aligned SRAM" (also for columns not
// a multiple of 16 or a panel above one transfer), "row-shard move tile
// {tile} is outside the schedule's {n} tiles" (`Graph`), "row-shard move exhausts tile {tile}
// exchange window" (`Memory`), or an allocator error. On failure the schedule is left as it was.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_move_row_shards(
    Schedule& schedule, std::span<const RowShardPlacement> shards,
    std::span<const std::uint16_t> tiles, std::uint32_t data_base, std::uint32_t data_limit);

}  // namespace vexa::rowwise
