// Attention composed into a parent schedule: from row-sharded query, key and value activations to
// row-sharded output.
//
// The attention planner expects every task's query block and every key/value block in place
// before its first phase, and leaves each (head, query block) output on its own task tile. The
// composition connects it to activations that earlier operators left as A16 row shards:
//
//   1. plan the attention with blocks as large as the largest shards, so that every query block
//      and key block is exactly one shard (the planner splits rows the same balanced way);
//   2. move the plan's per-tile data into SRAM the parent leaves free, and renumber its tensors
//      after the parent's;
//   3. append three pack phase pairs (query, key, value), each copying every head's columns out
//      of the row shards into the attention's blocks;
//   4. append the attention itself.
//
// A gather then collects the heads of every query block into one row shard holding all heads side
// by side, on tile i for the i-th query block.
//
// In the A16 form of a row shard the columns are stored as consecutive 16-column panels, each
// holding all of the shard's rows with 32 bytes per row. The columns of head h start at column
// h x head_dimension, so a head's slice is the run of whole panels covering its columns, found by
// address alone: panel p starts rows x p x 32 bytes after the shard's address.
//
//   Result<FlashAttentionPlan> plan =
//       append_flash_attention_from_a16_qkv(schedule, query, key, value, config);
//   Result<std::vector<RowShardPlacement>> output =
//       append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, 0xe8000);
//
// The entry points leave the schedule as it was when they fail.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexa/attention/flash_attention.hpp"
#include "vexa/error.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::attention {

using rowwise::RowShardPlacement;

// Appends the attention for one sequence whose query, key and value are A16 row shards of
// `hidden_size` columns already in `schedule`: the three pack phase pairs, then the attention's
// 5 x key_blocks + 1 phases. The configuration's block sizes are replaced by the largest query and
// key shard; its data range receives the attention's per-tile data wherever the parent leaves it
// free. Returns the plan with its tensors, tiles and addresses as they stand in the composed
// schedule (its own schedule has been moved into `schedule`).
//
// Fails with "row-sharded FlashAttention composition currently requires one batch and matching
// K/V shards", "row-sharded query layout does not match the attention configuration" (row sums or
// query columns), "row-sharded K/V layouts do not match the attention configuration" (key and
// value shard i differ in rows, or either is not `hidden_size` wide), "composed schedules have
// different tile counts", with the errors of the planner, or with those of steps 2 and 3 above
// (texts beginning "attention", such as "attention pack staging exhausts tile {tile} exchange
// window", and the allocator's). The task and key blocks must coincide with shards, which holds
// when the shards are a balanced split of the rows.
//
// The attention's storage lives from its own second phase on, except its query, key and value
// blocks, which live from the compute phase of the pack that writes them.
[[nodiscard]] Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config);

// Appends one exchange phase and one compute phase that gather the outputs of every query block's
// heads into one row shard of all heads side by side, placed in [data_base, data_limit) on tile i
// for the i-th query block (in ascending row order), each stored in whole 16-column panels (rows x
// hidden size rounded up to 16 x 2 bytes). Returns those shards.
//
// The destination shards live from the gather's compute phase on and avoid the head outputs the
// gather reads on their own tile; they are otherwise free to reuse storage the attention no longer
// needs. The head outputs' lifetimes grow to cover the gather's reads of them (the exchange phase
// for a head sent to another tile, the compute phase for one read in place). Fails with "attention
// output {tensor} on tile {tile} is overwritten by {tensor} before the gather reads it" when the
// parent has given an output's bytes to another tensor after the attention, with "attention output
// gather requires tasks and an aligned SRAM arena",
// "row-sharded attention output currently requires one batch", "attention tile {tile} is outside
// the schedule's {tile_count} tiles", "attention hidden size overflow", "attention output has
// incomplete head coverage", "attention destination tile overflow", "attention output needs more
// row-shard destination tiles", "attention row shard is {bytes} bytes, larger than the exchange
// window", "attention tensor ID overflow" or the allocator's errors. On failure the schedule is
// unchanged.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit);

}  // namespace vexa::attention
