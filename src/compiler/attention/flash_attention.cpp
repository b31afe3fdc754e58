// The planner runs in four stages, each a function below:
//
//   1. blocking: query and key block sizes from the configuration and the transfer limit;
//   2. placement: tasks (tile i runs task i) and key/value blocks bump-allocated per tile;
//   3. allocations: home storage of every task and block, for the whole plan;
//   4. phases: per key block one exchange and four compute phases, then the FP16 output phase.
//
// Task i and key block k of a head are found by index (tasks and blocks are created head by head),
// so building the phases costs one step per task and key block, with no searching.
#include "vexa/attention/flash_attention.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "memory/tile_cursors.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/arithmetic.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::attention {
namespace {

using support::cat;
using support::DebugStruct;
using support::hex;

// Per-row state of the online softmax, kept after the rows of the accumulator and the weights.
constexpr std::uint32_t ROW_STATE_BYTES = 8;
// Head dimensions are padded, and key blocks stored, in whole panels of 16 columns or rows.
constexpr std::uint32_t PANEL = 16;
// Automatic query blocking never picks fewer rows than this, unless the query itself is shorter.
constexpr std::uint16_t MINIMUM_QUERY_ROWS = 6;
constexpr std::uint64_t PHASES_PER_KEY_BLOCK = 5;

using support::ceil_div;

constexpr std::uint64_t round_up_to_panel(std::uint64_t value) {
    return support::round_up(value, PANEL);
}

// The sizes every later stage works with, derived once from the configuration.
struct Blocking {
    std::uint16_t query_length = 0;
    std::uint16_t head_dimension = 0;
    std::uint16_t padded_head_dimension = 0;
    std::uint16_t query_block_rows = 0;
    std::uint16_t key_block_rows = 0;
    std::uint16_t key_block_columns = 0;
    std::uint16_t query_blocks = 0;
    std::uint16_t key_blocks = 0;
    std::uint64_t head_count = 0;
    std::uint64_t task_count = 0;
    std::uint32_t matrix_size = 0;

    std::uint64_t phase_count() const { return PHASES_PER_KEY_BLOCK * key_blocks + 1; }
};

// Per-task buffer sizes. With the head dimension capped at 512 by the transfer limit and at most
// 65535 query rows, none of them comes near 32 bits.
struct TaskSizes {
    std::uint32_t query = 0;
    std::uint32_t accumulator = 0;
    std::uint32_t scores = 0;
    std::uint32_t weights = 0;
    std::uint32_t output = 0;
};

TaskSizes task_sizes(const Blocking& b, std::uint32_t rows) {
    return TaskSizes{
        .query = b.padded_head_dimension * rows * F16_BYTES,
        .accumulator = b.head_dimension * rows * F32_BYTES + rows * ROW_STATE_BYTES,
        // The block holds the scores, key-block columns wide, and then the weighted-value
        // product, padded-head columns wide: it is as wide as the wider of the two.
        .scores = std::max<std::uint32_t>(b.key_block_columns, b.padded_head_dimension) * rows *
                  F16_BYTES,
        .weights = b.key_block_columns * rows * F16_BYTES + rows * ROW_STATE_BYTES,
        .output = b.head_dimension * rows * F16_BYTES,
    };
}

// Both arguments are in range by construction (parts >= 1, index < parts).
RowRange split(std::uint16_t total, std::uint16_t parts, std::uint16_t index) {
    return *balanced_partition(total, parts, index);
}

Result<std::uint16_t> choose_query_block_rows(const FlashAttentionConfig& config,
                                              std::uint16_t query_length,
                                              std::uint64_t head_count) {
    if (config.query_block_rows != 0) {
        return std::min(config.query_block_rows, query_length);
    }
    // The smallest blocks, so the most parallel plan, that still give every task a tile.
    for (std::uint32_t rows = std::min(MINIMUM_QUERY_ROWS, query_length); rows <= query_length;
         ++rows) {
        if (head_count * ceil_div(query_length, rows) <= config.tile_count) {
            return static_cast<std::uint16_t>(rows);
        }
    }
    return graph_error(
        cat("attention needs at least ", head_count, " tiles, one for each batch/head"));
}

// The most key rows whose padded block fits one transfer: the last r of 1, 2, ... up to the
// sequence length before the first that does not fit.
std::uint16_t maximum_key_rows(std::uint16_t sequence_length, std::uint16_t padded_dimension) {
    std::uint16_t rows = 1;
    while (rows < sequence_length &&
           key_value_block_bytes(static_cast<std::uint16_t>(rows + 1), padded_dimension) <=
               exchange::MAX_TRANSFER_BYTES) {
        ++rows;
    }
    return rows;
}

Result<Blocking> choose_blocking(const FlashAttentionConfig& config) {
    Blocking b;
    b.query_length =
        config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
    b.head_dimension = config.hidden_size / config.attention_heads;
    if (b.head_dimension % 2 != 0) {
        return graph_error("FP16 attention finalization requires an even head dimension");
    }

    b.head_count = std::uint64_t{config.batch_size} * config.attention_heads;
    VEXA_TRY_ASSIGN(b.query_block_rows,
                    choose_query_block_rows(config, b.query_length, b.head_count));
    b.query_blocks = static_cast<std::uint16_t>(ceil_div(b.query_length, b.query_block_rows));
    b.task_count = b.head_count * b.query_blocks;
    if (config.tile_count < b.task_count) {
        return graph_error(cat("attention needs ", b.task_count, " query tasks but only ",
                               config.tile_count,
                               " tiles are available; increase query_block_rows"));
    }

    // A block of one row is stored as a whole panel; the padded width of a head dimension near the
    // 16-bit limit does not even fit 16 bits.
    const std::uint64_t padded = round_up_to_panel(b.head_dimension);
    if (PANEL * padded * F16_BYTES > exchange::MAX_TRANSFER_BYTES) {
        return graph_error("one attention key row exceeds the exchange limit");
    }
    b.padded_head_dimension = static_cast<std::uint16_t>(padded);
    const std::uint16_t maximum_rows =
        maximum_key_rows(config.sequence_length, b.padded_head_dimension);
    std::uint16_t key_rows = config.key_block_rows;
    if (key_rows == 0) {
        const Result<std::uint16_t> chosen =
            select_key_block_rows(config.sequence_length, maximum_rows);
        VEXA_ASSERT(chosen, "maximum_key_rows is at least 1");
        key_rows = *chosen;
    }
    key_rows = std::min(key_rows, config.sequence_length);
    if (key_rows == 0 || key_rows > maximum_rows) {
        return graph_error(cat("attention key blocks may contain at most ", maximum_rows,
                               " rows for head dimension ", b.head_dimension));
    }
    b.key_block_rows = key_rows;
    b.key_blocks = static_cast<std::uint16_t>(ceil_div(config.sequence_length, key_rows));
    b.key_block_columns = static_cast<std::uint16_t>(round_up_to_panel(key_rows));
    b.matrix_size = static_cast<std::uint32_t>(
        matrix_storage_bytes(b.key_block_columns, b.padded_head_dimension));
    return b;
}

// `size` bytes at the bump pointer of `tile`.
Result<std::uint32_t> allocate(memory::TileCursors& cursors, std::uint16_t tile,
                               std::uint32_t size) {
    const auto address = cursors.take(tile, size);
    if (!address) {
        return memory_error("attention allocation overflow");
    }
    return *address;
}

// Everything the placement and phase stages share while one plan is built.
struct Planner {
    const FlashAttentionConfig& config;
    Blocking blocking;
    FlashAttentionPlan plan;
    // One bump pointer per tile, all starting at `data_base`.
    memory::TileCursors cursors;
    std::uint64_t next_tensor = 0;
    // Kernel names and per-head roles recur across key blocks: one shared copy of each.
    std::map<std::string, SharedText, std::less<>> texts;
};

SharedText intern(Planner& p, std::string_view text) {
    auto found = p.texts.find(text);
    if (found == p.texts.end()) {
        found = p.texts.emplace(std::string(text), SharedText(text)).first;
    }
    return found->second;
}

Result<void> place_task(Planner& p, std::uint16_t batch, std::uint16_t head, RowRange rows) {
    const std::uint64_t tile_index = p.plan.tasks.size();
    VEXA_ASSERT(tile_index < p.config.tile_count, "choose_blocking admits one task per tile");
    const auto tile = static_cast<std::uint16_t>(tile_index);
    const TaskSizes sizes = task_sizes(p.blocking, rows.rows);
    AttentionTaskPlacement task{.batch = batch,
                                .head = head,
                                .query_row_start = rows.start,
                                .query_rows = rows.rows,
                                .tile = tile,
                                .scores_address = ATTENTION_SCORES_ADDRESS};
    VEXA_TRY_ASSIGN(task.query_address, allocate(p.cursors, tile, sizes.query));
    VEXA_TRY_ASSIGN(task.accumulator_address, allocate(p.cursors, tile, sizes.accumulator));
    if (sizes.scores > ATTENTION_SCORES_LIMIT - ATTENTION_SCORES_ADDRESS) {
        return memory_error(
            cat("attention score block for tile ", tile, " exceeds interleaved SRAM"));
    }
    VEXA_TRY_ASSIGN(task.weights_address, allocate(p.cursors, tile, sizes.weights));
    VEXA_TRY_ASSIGN(task.output_address, allocate(p.cursors, tile, sizes.output));
    task.query = TensorId{p.next_tensor++};
    task.accumulator = TensorId{p.next_tensor++};
    task.scores = TensorId{p.next_tensor++};
    task.weights = TensorId{p.next_tensor++};
    task.output = TensorId{p.next_tensor++};
    p.plan.tasks.push_back(task);
    return {};
}

Result<void> place_tasks(Planner& p) {
    const Blocking& b = p.blocking;
    p.plan.tasks.reserve(b.task_count);
    for (std::uint16_t batch = 0; batch < p.config.batch_size; ++batch) {
        for (std::uint16_t head = 0; head < p.config.attention_heads; ++head) {
            for (std::uint16_t q = 0; q < b.query_blocks; ++q) {
                VEXA_TRY(place_task(p, batch, head, split(b.query_length, b.query_blocks, q)));
            }
        }
    }
    return {};
}

// The owner of key block k of a head. A head with one task spreads its blocks over the tiles after
// its own, in one sequence over all heads wrapped around the tiles; a head with several tasks
// stripes its blocks round-robin over its task tiles, so consecutive blocks sit on different tiles.
std::uint16_t owner_tile(const Planner& p, std::uint64_t head_index, std::uint16_t k) {
    const Blocking& b = p.blocking;
    if (b.query_blocks == 1) {
        // Below the 16-bit tile count.
        return static_cast<std::uint16_t>((head_index * b.key_blocks + k) % p.config.tile_count);
    }
    return p.plan.tasks[head_index * b.query_blocks + k % b.query_blocks].tile;
}

Result<void> place_key_values(Planner& p) {
    const Blocking& b = p.blocking;
    p.plan.key_values.reserve(b.head_count * b.key_blocks);
    for (std::uint16_t batch = 0; batch < p.config.batch_size; ++batch) {
        for (std::uint16_t head = 0; head < p.config.attention_heads; ++head) {
            const std::uint64_t head_index = std::uint64_t{batch} * p.config.attention_heads + head;
            for (std::uint16_t k = 0; k < b.key_blocks; ++k) {
                const std::uint16_t owner = owner_tile(p, head_index, k);
                const RowRange rows = split(p.config.sequence_length, b.key_blocks, k);
                VEXA_TRY_ASSIGN(auto key_address, allocate(p.cursors, owner, b.matrix_size));
                VEXA_TRY_ASSIGN(auto value_address, allocate(p.cursors, owner, b.matrix_size));
                const TensorId key_tensor = TensorId{p.next_tensor++};
                const TensorId value_tensor = TensorId{p.next_tensor++};
                p.plan.key_values.push_back(AttentionKeyValuePlacement{
                    .batch = batch,
                    .head = head,
                    .key_row_start = rows.start,
                    .key_rows = rows.rows,
                    .tile = owner,
                    .key_tensor = key_tensor,
                    .value_tensor = value_tensor,
                    .key_address = key_address,
                    .value_address = value_address,
                    .matrix_size = b.matrix_size,
                });
            }
        }
    }
    return {};
}

// How many key/value blocks each tile will own under `owner_tile`, counted without placing them.
std::vector<std::uint64_t> owned_key_blocks(const Planner& p) {
    const Blocking& b = p.blocking;
    const std::uint64_t tiles = p.config.tile_count;
    std::vector<std::uint64_t> owned(tiles, 0);
    if (b.query_blocks == 1) {
        // One sequence over all heads, dealt round-robin.
        const std::uint64_t blocks = b.head_count * b.key_blocks;
        for (std::uint64_t tile = 0; tile < tiles; ++tile) {
            owned[tile] = blocks / tiles + (tile < blocks % tiles ? 1 : 0);
        }
        return owned;
    }
    // Each head's blocks striped over its own task tiles.
    for (std::uint64_t head = 0; head < b.head_count; ++head) {
        for (std::uint64_t r = 0; r < b.query_blocks; ++r) {
            owned[p.plan.tasks[head * b.query_blocks + r].tile] +=
                std::uint64_t{b.key_blocks} / b.query_blocks +
                (r < b.key_blocks % b.query_blocks ? 1U : 0U);
        }
    }
    return owned;
}

// Checks, before any key/value block is placed, that every tile's data ends within the range:
// a tile's blocks follow its task buffers back to back (their size keeps the alignment), so its
// end follows from the count of blocks it owns. The number of blocks is a product of two
// configuration values and is only built once it is known to fit.
Result<void> check_capacity(const Planner& p) {
    const std::vector<std::uint64_t> owned = owned_key_blocks(p);
    const std::uint64_t block_pair = 2 * std::uint64_t{p.blocking.matrix_size};
    std::vector<std::uint64_t> ends(p.cursors.ends().begin(), p.cursors.ends().end());
    for (std::size_t tile = 0; tile < ends.size(); ++tile) {
        if (owned[tile] != 0) {
            ends[tile] =
                support::round_up(ends[tile], ATTENTION_ALIGNMENT) + owned[tile] * block_pair;
        }
    }
    if (std::ranges::any_of(ends, [](std::uint64_t end) { return end > U32_LIMIT; })) {
        return memory_error("attention allocation overflow");
    }
    for (std::size_t tile = 0; tile < ends.size(); ++tile) {
        if (ends[tile] > p.config.data_limit) {
            return memory_error(cat("attention data exhausts tile ", tile, ": 0x",
                                    hex(static_cast<std::uint32_t>(ends[tile])), " exceeds 0x",
                                    hex(p.config.data_limit)));
        }
    }
    return {};
}

// The data range must stay clear of the regions every task uses at fixed addresses: its score
// block in the interleaved memory and the received key/value pair in the exchange window.
Result<void> check_fixed_regions(const Planner& p) {
    const Blocking& b = p.blocking;
    const FlashAttentionConfig& c = p.config;
    const std::uint32_t scores_end =
        ATTENTION_SCORES_ADDRESS + task_sizes(b, b.query_block_rows).scores;
    if (c.data_base < scores_end && c.data_limit > ATTENTION_SCORES_ADDRESS) {
        return memory_error(cat("attention data range 0x", hex(c.data_base), "..0x",
                                hex(c.data_limit), " overlaps the score blocks 0x",
                                hex(ATTENTION_SCORES_ADDRESS), "..0x", hex(scores_end)));
    }
    // Both blocks fit one transfer each, so the pair ends far below 32 bits.
    const std::uint32_t staging_end = ATTENTION_STAGING_ADDRESS + 2 * b.matrix_size;
    if (c.data_base < staging_end && c.data_limit > ATTENTION_STAGING_ADDRESS) {
        return memory_error(cat("attention data range 0x", hex(c.data_base), "..0x",
                                hex(c.data_limit), " overlaps the key/value staging 0x",
                                hex(ATTENTION_STAGING_ADDRESS), "..0x", hex(staging_end)));
    }
    return {};
}

void add_home_allocations(Planner& p) {
    const std::uint64_t phases = p.blocking.phase_count();
    std::vector<Allocation>& allocations = p.plan.schedule.allocations;
    allocations.reserve(5 * p.plan.tasks.size() + 2 * p.plan.key_values.size());
    for (const AttentionTaskPlacement& task : p.plan.tasks) {
        const TaskSizes sizes = task_sizes(p.blocking, task.query_rows);
        allocations.push_back(
            home_allocation(task.query, task.tile, task.query_address, sizes.query, 0, phases));
        allocations.push_back(home_allocation(task.accumulator, task.tile, task.accumulator_address,
                                              sizes.accumulator, 0, phases));
        allocations.push_back(
            home_allocation(task.scores, task.tile, task.scores_address, sizes.scores, 0, phases));
        allocations.push_back(home_allocation(task.weights, task.tile, task.weights_address,
                                              sizes.weights, 0, phases));
        // The output is written by the final phase only.
        allocations.push_back(home_allocation(task.output, task.tile, task.output_address,
                                              sizes.output, phases - 1, phases));
    }
    for (const AttentionKeyValuePlacement& block : p.plan.key_values) {
        allocations.push_back(home_allocation(block.key_tensor, block.tile, block.key_address,
                                              block.matrix_size, 0, phases));
        allocations.push_back(home_allocation(block.value_tensor, block.tile, block.value_address,
                                              block.matrix_size, 0, phases));
    }
}

std::string_view merge_role(std::uint16_t k, std::uint16_t key_blocks) {
    const bool first = k == 0;
    const bool last = k + 1 == key_blocks;
    if (first && last) {
        return "single";
    }
    if (first) {
        return "initial";
    }
    return last ? "final" : "middle";
}

// The four compute phases of one key block step, filled task by task.
struct StepCommands {
    std::vector<KernelCommand> qk, softmax, pv, merge;
};

KernelCommand command(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs,
                      SharedText operation, std::vector<std::uint64_t> shape, SharedText role,
                      KernelMetadata metadata) {
    return KernelCommand{.tile = tile,
                         .output = output,
                         .inputs = std::move(inputs),
                         .arguments = {},
                         .specialization = SpecializationKey{.operation = std::move(operation),
                                                             .shape = std::move(shape),
                                                             .worker_count = ATTENTION_WORKER_COUNT,
                                                             .role = std::move(role),
                                                             .alignment = ATTENTION_ALIGNMENT},
                         .metadata = std::move(metadata)};
}

void add_task_commands(Planner& p, const AttentionTaskPlacement& task,
                       const AttentionKeyValuePlacement& block, std::string_view role_of_merge,
                       StepCommands& step) {
    const Blocking& b = p.blocking;
    const std::string_view query_size = task.query_rows == b.query_block_rows ? "large" : "small";
    const std::string_view key_size = block.key_rows == b.key_block_rows ? "large" : "small";
    const std::uint64_t query_end = task.query_row_start + task.query_rows;
    const std::uint64_t key_end = block.key_row_start + block.key_rows;
    const std::string rows_role =
        cat("-batch-", task.batch, "-head-", task.head, "-queries-", task.query_row_start, "-",
            query_end, "-keys-", block.key_row_start, "-", key_end);
    const std::string head_role = cat("-batch-", task.batch, "-head-", task.head);

    step.qk.push_back(command(task.tile, task.scores, {task.query, block.key_tensor},
                              intern(p, cat("attention_qk_init_", query_size, "_rows")),
                              {task.query_rows, b.padded_head_dimension, b.key_block_columns},
                              cat("attention-qk", rows_role),
                              KernelMetadataBuilder()
                                  .add("batch", task.batch)
                                  .add("head", task.head)
                                  .add("key_rows", block.key_rows)
                                  .add("label", "FlashAttention QK AMP")
                                  .add("query_rows", task.query_rows)
                                  .build()));
    step.softmax.push_back(command(
        task.tile, task.weights, {task.scores, task.scores},
        intern(p, cat("attention_softmax_", query_size, "_query_", key_size, "_key_f16")),
        {task.query_rows, block.key_rows}, cat("attention-softmax", rows_role),
        task_metadata(task, block, p.config, b.head_dimension, "FlashAttention block softmax")));
    step.pv.push_back(
        command(task.tile, task.scores, {task.weights, block.value_tensor},
                intern(p, cat("attention_pv_init_", query_size, "_rows")),
                {task.query_rows, b.key_block_columns, b.padded_head_dimension},
                intern(p, cat("attention-pv", head_role)),
                task_metadata(task, block, p.config, b.head_dimension, "FlashAttention PV AMP")));
    step.merge.push_back(command(
        task.tile, task.accumulator, {task.scores, task.weights},
        intern(p, cat("attention_merge_", query_size, "_query_", role_of_merge, "_block_f16")),
        {task.query_rows, b.head_dimension}, intern(p, cat("attention-merge", head_role)),
        task_metadata(task, block, p.config, b.head_dimension, "FlashAttention FP32 block merge")));
}

// Streams the block to a task on another tile: key and value land side by side in the staging
// window, the value one full block after the key. Only the block's own rows, rounded up to a
// panel, are sent: a block shorter than the plan's largest holds nothing past them (its pack
// writes no more), and no kernel reads past its key rows. Each staged copy lives until the last
// compute phase that reads it (QK for the key, PV for the value).
void stage_block(Planner& p, const AttentionTaskPlacement& task,
                 const AttentionKeyValuePlacement& block, std::uint64_t exchange_phase,
                 std::vector<Transfer>& transfers) {
    // At most `matrix_size`, which fits 32 bits.
    const auto sent = static_cast<std::uint32_t>(
        key_value_block_bytes(block.key_rows, p.blocking.padded_head_dimension));
    for (TensorId tensor : {block.key_tensor, block.value_tensor}) {
        transfers.push_back(Transfer{.source_tile = block.tile,
                                     .destination_tile = task.tile,
                                     .tensor = tensor,
                                     .bytes = sent});
    }
    p.plan.schedule.allocations.push_back(staging_allocation(block.key_tensor, task.tile,
                                                             ATTENTION_STAGING_ADDRESS, sent,
                                                             exchange_phase, exchange_phase + 1));
    p.plan.schedule.allocations.push_back(staging_allocation(
        block.value_tensor, task.tile, ATTENTION_STAGING_ADDRESS + block.matrix_size, sent,
        exchange_phase, exchange_phase + 3));
}

Phase compute_phase(std::uint64_t index, std::vector<KernelCommand> commands) {
    return Phase::Compute{.op = OpId{index}, .commands = std::move(commands)};
}

void add_key_block_step(Planner& p, std::uint16_t k) {
    const Blocking& b = p.blocking;
    const std::uint64_t exchange_phase = PHASES_PER_KEY_BLOCK * k;
    const std::string_view role_of_merge = merge_role(k, b.key_blocks);
    std::vector<Transfer> transfers;
    StepCommands step;
    for (auto* commands : {&step.qk, &step.softmax, &step.pv, &step.merge}) {
        commands->reserve(p.plan.tasks.size());
    }
    for (std::size_t i = 0; i < p.plan.tasks.size(); ++i) {
        const AttentionTaskPlacement& task = p.plan.tasks[i];
        const std::uint64_t head_index = i / b.query_blocks;
        const AttentionKeyValuePlacement& block = p.plan.key_values[head_index * b.key_blocks + k];
        if (block.tile != task.tile) {
            stage_block(p, task, block, exchange_phase, transfers);
        }
        add_task_commands(p, task, block, role_of_merge, step);
    }
    std::vector<Phase>& phases = p.plan.schedule.phases;
    phases.push_back(Phase::Exchange{std::move(transfers)});
    phases.push_back(compute_phase(exchange_phase + 1, std::move(step.qk)));
    phases.push_back(compute_phase(exchange_phase + 2, std::move(step.softmax)));
    phases.push_back(compute_phase(exchange_phase + 3, std::move(step.pv)));
    phases.push_back(compute_phase(exchange_phase + 4, std::move(step.merge)));
}

void add_output_phase(Planner& p) {
    const Blocking& b = p.blocking;
    std::vector<KernelCommand> commands;
    commands.reserve(p.plan.tasks.size());
    for (const AttentionTaskPlacement& task : p.plan.tasks) {
        // The kernel converts two FP32 values per step.
        const auto pairs = static_cast<std::uint32_t>(
            ceil_div(std::uint64_t{task.query_rows} * b.head_dimension, 2));
        KernelCommand output = command(
            task.tile, task.output, {task.accumulator, task.query}, "attention_f32_to_f16",
            {task.query_rows, b.head_dimension},
            cat("batch-", task.batch, "-head-", task.head, "-queries-", task.query_row_start, "-",
                std::uint64_t{task.query_row_start} + task.query_rows),
            {{"label", "Attention FP16 output"},
             {"batch", cat(task.batch)},
             {"head", cat(task.head)},
             {"query_row_start", cat(task.query_row_start)},
             {"query_rows", cat(task.query_rows)}});
        output.arguments = {pairs};
        commands.push_back(std::move(output));
    }
    p.plan.schedule.phases.push_back(
        compute_phase(p.plan.schedule.phases.size(), std::move(commands)));
}

// Peaks count the data range only: the score blocks and the staging window are fixed and shared.
void record_peaks(Planner& p) {
    const std::span<const std::uint32_t> ends = p.cursors.ends();
    for (std::size_t tile = 0; tile < ends.size(); ++tile) {
        if (ends[tile] > p.config.data_base) {
            p.plan.schedule.peak_sram[static_cast<std::uint16_t>(tile)] =
                ends[tile] - p.config.data_base;
        }
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const FlashAttentionConfig& c) {
    return DebugStruct(os, "FlashAttentionConfig")
        .field("batch_size", c.batch_size)
        .field("query_sequence_length", c.query_sequence_length)
        .field("sequence_length", c.sequence_length)
        .field("hidden_size", c.hidden_size)
        .field("attention_heads", c.attention_heads)
        .field("query_block_rows", c.query_block_rows)
        .field("key_block_rows", c.key_block_rows)
        .field("tile_count", c.tile_count)
        .field("data_base", c.data_base)
        .field("data_limit", c.data_limit)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const AttentionTaskPlacement& t) {
    return DebugStruct(os, "AttentionTaskPlacement")
        .field("batch", t.batch)
        .field("head", t.head)
        .field("query_row_start", t.query_row_start)
        .field("query_rows", t.query_rows)
        .field("tile", t.tile)
        .field("query", t.query)
        .field("accumulator", t.accumulator)
        .field("scores", t.scores)
        .field("weights", t.weights)
        .field("output", t.output)
        .field("query_address", t.query_address)
        .field("accumulator_address", t.accumulator_address)
        .field("scores_address", t.scores_address)
        .field("weights_address", t.weights_address)
        .field("output_address", t.output_address)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const AttentionKeyValuePlacement& b) {
    return DebugStruct(os, "AttentionKeyValuePlacement")
        .field("batch", b.batch)
        .field("head", b.head)
        .field("key_row_start", b.key_row_start)
        .field("key_rows", b.key_rows)
        .field("tile", b.tile)
        .field("key_tensor", b.key_tensor)
        .field("value_tensor", b.value_tensor)
        .field("key_address", b.key_address)
        .field("value_address", b.value_address)
        .field("matrix_size", b.matrix_size)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const FlashAttentionPlan& p) {
    return DebugStruct(os, "FlashAttentionPlan")
        .field("schedule", p.schedule)
        .field("tasks", p.tasks)
        .field("key_values", p.key_values)
        .field("head_dimension", p.head_dimension)
        .field("padded_head_dimension", p.padded_head_dimension)
        .field("query_block_rows", p.query_block_rows)
        .field("key_block_rows", p.key_block_rows)
        .field("key_block_columns", p.key_block_columns)
        .finish();
}

Result<void> validate(const FlashAttentionConfig& c) {
    const bool query_length_ok =
        c.query_sequence_length == 0 || c.query_sequence_length >= MINIMUM_QUERY_ROWS;
    const bool valid = c.batch_size != 0 && c.sequence_length != 0 && query_length_ok &&
                       c.hidden_size != 0 && c.attention_heads != 0 && c.tile_count != 0 &&
                       c.hidden_size % c.attention_heads == 0 && c.data_base < c.data_limit &&
                       c.data_base % 8 == 0;
    if (!valid) {
        return graph_error(
            "flash attention requires non-zero dimensions, integral heads, and aligned memory");
    }
    return {};
}

KernelMetadata task_metadata(const AttentionTaskPlacement& task,
                             const AttentionKeyValuePlacement& block,
                             const FlashAttentionConfig& config, std::uint16_t head_dimension,
                             std::string_view label) {
    return KernelMetadataBuilder()
        .add("batch", task.batch)
        .add("causal", "false")
        .add("head", task.head)
        .add("head_dimension", head_dimension)
        .add("key_row_start", block.key_row_start)
        .add("key_rows", block.key_rows)
        .add("label", label)
        .add("query_row_start", task.query_row_start)
        .add("query_rows", task.query_rows)
        .add("sequence_length", config.sequence_length)
        .build();
}

// "batch B head H rows R+N", the batch left out when there is one.
std::string head_rows(const FlashAttentionConfig& config, std::uint16_t batch, std::uint16_t head,
                      std::uint16_t row_start, std::uint16_t rows) {
    std::string text = config.batch_size > 1 ? cat("batch ", batch, ' ') : std::string();
    return cat(text, "head ", head, " rows ", row_start, '+', rows);
}

void name_plan_tensors(Planner& p) {
    Schedule& schedule = p.plan.schedule;
    for (const AttentionTaskPlacement& task : p.plan.tasks) {
        const std::string rows =
            head_rows(p.config, task.batch, task.head, task.query_row_start, task.query_rows);
        name_tensor(schedule, task.query, rows + " query");
        name_tensor(schedule, task.accumulator, rows + " accumulator");
        name_tensor(schedule, task.scores, rows + " scores");
        name_tensor(schedule, task.weights, rows + " softmax weights");
        name_tensor(schedule, task.output, rows + " output");
    }
    for (const AttentionKeyValuePlacement& block : p.plan.key_values) {
        const std::string rows =
            head_rows(p.config, block.batch, block.head, block.key_row_start, block.key_rows);
        name_tensor(schedule, block.key_tensor, rows + " key");
        name_tensor(schedule, block.value_tensor, rows + " value");
    }
}

Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config) {
    VEXA_TRY(validate(config));
    VEXA_TRY_ASSIGN(auto blocking, choose_blocking(config));
    Planner p{
        .config = config,
        .blocking = blocking,
        .plan = {},
        .cursors = memory::TileCursors(config.tile_count, config.data_base, ATTENTION_ALIGNMENT),
        .next_tensor = 0};
    VEXA_TRY(place_tasks(p));
    VEXA_TRY(check_capacity(p));
    VEXA_TRY(check_fixed_regions(p));
    VEXA_TRY(place_key_values(p));

    const Blocking& b = p.blocking;
    p.plan.schedule.tile_count = config.tile_count;
    p.plan.head_dimension = b.head_dimension;
    p.plan.padded_head_dimension = b.padded_head_dimension;
    p.plan.query_block_rows = b.query_block_rows;
    p.plan.key_block_rows = b.key_block_rows;
    p.plan.key_block_columns = b.key_block_columns;
    add_home_allocations(p);
    name_plan_tensors(p);
    p.plan.schedule.phases.reserve(b.phase_count());
    for (std::uint16_t k = 0; k < b.key_blocks; ++k) {
        add_key_block_step(p, k);
    }
    add_output_phase(p);
    record_peaks(p);
    return std::move(p.plan);
}

}  // namespace vexa::attention
