// The blocked attention planner: multi-head attention computed block by block with an online
// softmax, one task per query block of every (batch, head) on a tile of its own.
//
// The keys and values of each head are cut into key blocks stored once, on owner tiles, and
// streamed to every task of that head: one exchange phase per key block, followed by four compute
// phases (scores, block softmax, weighted values, merge into an FP32 accumulator). One final phase
// converts every accumulator into FP16 output. The plan is a stand-alone schedule whose phases and
// tensors are numbered from 0; each task's query and each key/value block must be in place before
// phase 0, and each task's output is valid after the last phase.
//
//   FlashAttentionConfig config{.batch_size = 8, .sequence_length = 256, .hidden_size = 1024,
//                               .attention_heads = 16, .tile_count = 1472,
//                               .data_base = 0xa0000, .data_limit = 0xe8000};
//   Result<FlashAttentionPlan> plan = plan_flash_attention(config);  // 1408 tasks of 23-24 rows
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/attention/blocking.hpp"
#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::attention {

// Every task's score block sits at this fixed address in the interleaved SRAM region, which ends
// at ATTENTION_SCORES_LIMIT.
inline constexpr std::uint32_t ATTENTION_SCORES_ADDRESS = VEXA21_INTERLEAVED_MEMORY_BASE;
inline constexpr std::uint32_t ATTENTION_SCORES_LIMIT = VEXA21_INTERLEAVED_MEMORY_LIMIT;
// Staged keys land here on a receiving task tile, the staged values right after them.
inline constexpr std::uint32_t ATTENTION_STAGING_ADDRESS = VEXA21_EXCHANGE_WINDOW_BASE;
// Kernel worker contexts and operand alignment of every attention command.
inline constexpr std::uint8_t ATTENTION_WORKER_COUNT = TILE_WORKERS;
inline constexpr std::uint32_t ATTENTION_ALIGNMENT = KERNEL_ALIGNMENT;

struct FlashAttentionConfig {
    // Independent sequences.
    std::uint16_t batch_size = 0;
    // Query rows per sequence; 0 means the same as `sequence_length`.
    std::uint16_t query_sequence_length = 0;
    // Key/value rows per sequence.
    std::uint16_t sequence_length = 0;
    // Model width, split evenly over the heads.
    std::uint16_t hidden_size = 0;
    std::uint16_t attention_heads = 0;
    // Query rows per task; 0 chooses the smallest blocks that still give every task a tile.
    std::uint16_t query_block_rows = 0;
    // Key/value rows per key block; 0 chooses by `select_key_block_rows`.
    std::uint16_t key_block_rows = 0;
    // Tiles 0 to tile_count - 1 are available.
    std::uint16_t tile_count = 0;
    // The per-tile data range [data_base, data_limit) holding everything but the score blocks and
    // staged copies.
    std::uint32_t data_base = 0;
    std::uint32_t data_limit = 0;

    bool operator==(const FlashAttentionConfig&) const = default;
};
std::ostream& operator<<(std::ostream& os, const FlashAttentionConfig& config);

// One query block of one (batch, head), computed on one tile.
struct AttentionTaskPlacement {
    std::uint16_t batch = 0;
    std::uint16_t head = 0;
    std::uint16_t query_row_start = 0;
    std::uint16_t query_rows = 0;
    std::uint16_t tile = 0;
    // FP16, `padded_head_dimension` columns per row.
    TensorId query;
    // FP32 running output, `head_dimension` columns per row, plus 8 bytes of row state per row.
    TensorId accumulator;
    // FP16 scores, `key_block_columns` columns per row; also receives the weighted-value product,
    // `padded_head_dimension` columns per row, so it is as wide as the wider of the two.
    TensorId scores;
    // FP16 softmax block, `key_block_columns` columns per row, plus 8 bytes of row state per row.
    TensorId weights;
    // FP16 final output, `head_dimension` columns per row.
    TensorId output;
    std::uint32_t query_address = 0;
    std::uint32_t accumulator_address = 0;
    // Always ATTENTION_SCORES_ADDRESS.
    std::uint32_t scores_address = 0;
    std::uint32_t weights_address = 0;
    std::uint32_t output_address = 0;

    bool operator==(const AttentionTaskPlacement&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AttentionTaskPlacement& task);

// One key block and the matching value block of one (batch, head), stored on their owner tile.
struct AttentionKeyValuePlacement {
    std::uint16_t batch = 0;
    std::uint16_t head = 0;
    std::uint16_t key_row_start = 0;
    std::uint16_t key_rows = 0;
    std::uint16_t tile = 0;
    TensorId key_tensor;
    TensorId value_tensor;
    std::uint32_t key_address = 0;
    std::uint32_t value_address = 0;
    // Bytes of each of the two blocks; both are stored with `key_block_columns` rows. A block is
    // sent to other tasks with only its own rows rounded up to 16
    // (`key_value_block_bytes(key_rows, padded_head_dimension)`), which can be less.
    std::uint32_t matrix_size = 0;

    bool operator==(const AttentionKeyValuePlacement&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AttentionKeyValuePlacement& block);

struct FlashAttentionPlan {
    Schedule schedule;
    // In creation order: batch, then head, then query block.
    std::vector<AttentionTaskPlacement> tasks;
    // In creation order: batch, then head, then key block.
    std::vector<AttentionKeyValuePlacement> key_values;
    std::uint16_t head_dimension = 0;
    // `head_dimension` rounded up to a multiple of 16.
    std::uint16_t padded_head_dimension = 0;
    // The block sizes actually used, after clamping to the sequence lengths.
    std::uint16_t query_block_rows = 0;
    std::uint16_t key_block_rows = 0;
    // `key_block_rows` rounded up to a multiple of 16: the stored rows of every key block.
    std::uint16_t key_block_columns = 0;

    bool operator==(const FlashAttentionPlan&) const = default;
};
std::ostream& operator<<(std::ostream& os, const FlashAttentionPlan& plan);

// Rejects configurations with a zero dimension, heads that do not divide the hidden size, an
// empty data range, a data base not aligned to 8 bytes, or 1 to 5 query rows.
[[nodiscard]] Result<void> validate(const FlashAttentionConfig& config);

// Plans the whole attention. Equal configurations give equal plans; a failure returns the first
// error found and no plan. A data range that overlaps the score blocks [0x80000, 0x80000 + the
// largest score block) or the key/value staging [0x50000, 0x50000 + two key blocks) fails with
// `CompileError::Memory` naming both ranges.
[[nodiscard]] Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

// The metadata of a task's softmax, weighted-value and merge commands for one key block: the label,
// the task's batch, head and query rows, the block's key rows, the configuration's key/value
// sequence length, the head dimension and "causal" = "false".
KernelMetadata task_metadata(const AttentionTaskPlacement& task,
                             const AttentionKeyValuePlacement& block,
                             const FlashAttentionConfig& config, std::uint16_t head_dimension,
                             std::string_view label);

}  // namespace vexa::attention
