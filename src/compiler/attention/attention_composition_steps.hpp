// The steps the attention composition is built from: filling the attention's query, key and value
// blocks from row shards (attention_pack.cpp), moving its per-tile data next to the parent's
// storage and renumbering its tensors after the parent's (attention_composition.cpp).
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "vexa/attention/attention_composition.hpp"
#include "vexa/attention/flash_attention.hpp"
#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::attention {

// Which attention tensor a pack phase fills.
enum class AttentionPackKind : std::uint8_t {
    Query = 0,
    Key = 1,
    Value = 2,
};
std::ostream& operator<<(std::ostream& os, AttentionPackKind kind);

// One attention block a pack phase fills, with the rows it takes from its shard.
struct PackTarget {
    std::uint16_t head = 0;
    std::uint16_t tile = 0;
    TensorId tensor;
    std::uint16_t row_start = 0;
    std::uint16_t rows = 0;
};

// The blocks the pack phase of `kind` fills: every task's query block, or every key/value block's
// key or value tensor, in plan order.
[[nodiscard]] std::vector<PackTarget> pack_targets(const FlashAttentionPlan& plan,
                                                   AttentionPackKind kind);

// Appends one exchange phase and one compute phase that fill the plan's query (for every task),
// key or value blocks (for every key/value block) from `source`. Every block takes its head's
// slice of the first shard with the block's rows: the slice becomes a new tensor numbered by
// `next_tensor`, resident over the shard's storage; a slice needed on another tile is staged in
// that tile's exchange window (several slices for one tile side by side); one command per block
// unpacks it into the block. A shard whose tensor has storage recorded on its tile must hold its
// whole 16-column panels there (rows x columns rounded up to 16 x 2 bytes).
//
// Fails with "attention query shard is missing", "attention key/value shard is missing",
// "attention head {head} columns exceed the {columns}-column source shard", "attention source
// shard is {bytes} bytes, larger than one exchange transfer", "attention source shard {tensor} on
// tile {tile} holds {bytes} bytes, fewer than the {bytes} bytes of its 16-column panels",
// "attention source address overflow",
// "attention pack staging exhausts tile {tile} exchange window", "attention tile {tile} is outside
// the schedule's {tile_count} tiles" or "attention tensor ID overflow". On failure neither
// `schedule` nor `next_tensor` changes.
[[nodiscard]] Result<void> append_attention_pack_phase(Schedule& schedule,
                                                       std::uint64_t& next_tensor,
                                                       std::span<const RowShardPlacement> source,
                                                       const FlashAttentionPlan& plan,
                                                       AttentionPackKind kind);

// Moves the per-tile data the planner bump-allocated in [data_base, data_limit) (every task's
// query, accumulator, weights and output, every key and value block) into SRAM that is free in
// `parent` from its current phase count on, largest regions first, lowest address first, 8-byte
// aligned; updates the placements and the plan's `Home` allocations and clears its `peak_sram`.
// The score blocks and staging windows keep their fixed addresses.
//
// Fails with "attention tile {tile} is outside the schedule's {tile_count} tiles", "attention
// region size overflow", or the allocator's errors. On failure the plan is unchanged.
[[nodiscard]] Result<void> relocate_appended_attention(const Schedule& parent,
                                                       FlashAttentionPlan& plan,
                                                       std::uint32_t data_base,
                                                       std::uint32_t data_limit);

// Adds `base` to every tensor number of the plan: its placements, allocations, transfers and
// commands. Fails with "attention tensor ID overflow", leaving the plan unchanged.
[[nodiscard]] Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t base);

}  // namespace vexa::attention
