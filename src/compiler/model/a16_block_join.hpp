// Joining column-adjacent A16 blocks into wider ones, so that a GEMM fed by narrow blocks (the
// GeLU leaves 64-column ones) can read wider left blocks and run fewer, longer multiplies.
//
// Every joined block lands on the tile of its first part. One exchange phase brings the other
// parts there (into the exchange window), and one compute phase copies every part into its
// panels of the joined block: in the A16 form the panels of adjacent column ranges are simply
// consecutive, so a part's copy is one contiguous run of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::model {

// Appends the join of `blocks` (equal widths, each row block's column ranges all present) into
// blocks of `columns` columns, a multiple of their width. The joined blocks are placed in `arena`
// from the compute phase to the end of the program (callers end them once read), and come in the
// order of their first parts. Fails with a `Graph` error when the widths do not fit, a part is
// missing or given twice, a tile is outside the schedule or a part is more than one transfer, and
// with a `Memory` error when a tile's exchange window or the arena is full. The schedule is
// changed only on success.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_a16_block_join(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::uint16_t columns,
    const MemoryArena& arena);

}  // namespace vexa::model
