// The composition checks the shards, plans, relocates and renumbers the plan on the side, and only
// then touches the parent: three pack phase pairs and the attention itself. The pack phases and
// the gather build their records in local lists and commit them at the end, so a failing step
// leaves nothing behind; the composition undoes its own earlier pack phases when a later step
// fails.
//
// Lookups are ordered maps keyed by (first row, rows), so pairing n blocks with m shards costs
// O((n + m) log m), and each step is one pass over the plan's tasks or blocks.
#include "vexa/attention/attention_composition.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "attention_composition_steps.hpp"
#include "memory/tile_cursors.hpp"
#include "schedule/checkpoint.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/arithmetic.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/compose.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::attention {
namespace {

using support::cat;

constexpr std::uint64_t U16_LIMIT = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t TENSOR_LIMIT = std::numeric_limits<std::uint64_t>::max();
// A16 panels: 16 FP16 columns, so 32 bytes per row of the panel.
constexpr std::uint64_t PANEL_COLUMNS = A16_PANEL_COLUMNS;
constexpr std::uint64_t PANEL_ROW_BYTES = A16_PANEL_ROW_BYTES;
// Per-row state of the online softmax, kept after the rows of the accumulator and the weights.
constexpr std::uint64_t ROW_STATE_BYTES = 8;
// Everything a tile receives lands in its exchange window.
constexpr std::uint32_t STAGING_BASE = VEXA21_EXCHANGE_WINDOW_BASE;
constexpr std::uint64_t STAGING_BYTES = VEXA21_EXCHANGE_WINDOW_LIMIT - STAGING_BASE;

using RowKey = std::pair<std::uint16_t, std::uint16_t>;

using support::ceil_div;
using support::round_up;

Result<void> check_tile(std::uint16_t tile, std::uint16_t tile_count) {
    if (tile >= tile_count) {
        return graph_error(
            cat("attention tile ", tile, " is outside the schedule's ", tile_count, " tiles"));
    }
    return {};
}

// The number after `largest`: new tensors are numbered above every existing one (from 1 when there
// is none, as the largest is then taken as 0).
Result<std::uint64_t> tensor_after(std::uint64_t largest) {
    if (largest == TENSOR_LIMIT) {
        return graph_error("attention tensor ID overflow");
    }
    return largest + 1;
}

// The tensor numbered by `next`, which moves on by one; the last machine word is never handed
// out, so the counter cannot wrap.
Result<TensorId> take_tensor(std::uint64_t& next) {
    if (next == TENSOR_LIMIT) {
        return graph_error("attention tensor ID overflow");
    }
    return TensorId{next++};
}

KernelCommand command(std::uint16_t tile, TensorId output, TensorId input,
                      std::vector<std::uint32_t> arguments, SharedText operation,
                      std::vector<std::uint64_t> shape, SharedText role, KernelMetadata metadata) {
    // The kernels take the same operand twice: their second operand slot is unused.
    return KernelCommand{.tile = tile,
                         .output = output,
                         .inputs = {input, input},
                         .arguments = std::move(arguments),
                         .specialization = SpecializationKey{.operation = std::move(operation),
                                                             .shape = std::move(shape),
                                                             .worker_count = ATTENTION_WORKER_COUNT,
                                                             .role = std::move(role),
                                                             .alignment = ATTENTION_ALIGNMENT},
                         .metadata = std::move(metadata)};
}

Allocation staging(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::uint64_t exchange_phase) {
    return staging_allocation(tensor, tile, address, size, exchange_phase, exchange_phase + 1);
}

// The first shard of each (first row, rows).
std::map<RowKey, const RowShardPlacement*> shards_by_rows(
    std::span<const RowShardPlacement> shards) {
    std::map<RowKey, const RowShardPlacement*> by_rows;
    for (const RowShardPlacement& shard : shards) {
        by_rows.try_emplace(RowKey{shard.row_start, shard.rows}, &shard);
    }
    return by_rows;
}

// ---- Composition checks -------------------------------------------------------------------

Result<void> check_qkv_shards(std::span<const RowShardPlacement> query,
                              std::span<const RowShardPlacement> key,
                              std::span<const RowShardPlacement> value,
                              const FlashAttentionConfig& config) {
    if (config.batch_size != 1 || query.empty() || key.empty() || key.size() != value.size()) {
        return graph_error(
            "row-sharded FlashAttention composition currently requires one batch and matching K/V "
            "shards");
    }
    const std::uint64_t query_length =
        config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
    std::uint64_t query_rows = 0;
    bool query_columns_match = true;
    for (const RowShardPlacement& shard : query) {
        query_rows += shard.rows;
        query_columns_match &= shard.columns == config.hidden_size;
    }
    std::uint64_t key_rows = 0;
    for (const RowShardPlacement& shard : key) {
        key_rows += shard.rows;
    }
    if (query_rows != query_length || key_rows != config.sequence_length || !query_columns_match) {
        return graph_error("row-sharded query layout does not match the attention configuration");
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        const bool paired = key[i].row_start == value[i].row_start &&
                            key[i].rows == value[i].rows && key[i].columns == config.hidden_size &&
                            value[i].columns == config.hidden_size;
        if (!paired) {
            return graph_error("row-sharded K/V layouts do not match the attention configuration");
        }
    }
    return {};
}

std::uint16_t largest_rows(std::span<const RowShardPlacement> shards) {
    std::uint16_t rows = 0;
    for (const RowShardPlacement& shard : shards) {
        rows = std::max(rows, shard.rows);
    }
    return rows;
}

// ---- Pack phases --------------------------------------------------------------------------

// One attention block a pack phase fills, with the rows it takes from its shard.
struct PackTarget {
    std::uint16_t head = 0;
    std::uint16_t tile = 0;
    TensorId tensor;
    std::uint16_t row_start = 0;
    std::uint16_t rows = 0;
};

std::vector<PackTarget> pack_targets(const FlashAttentionPlan& plan, AttentionPackKind kind) {
    std::vector<PackTarget> targets;
    if (kind == AttentionPackKind::Query) {
        targets.reserve(plan.tasks.size());
        for (const AttentionTaskPlacement& task : plan.tasks) {
            targets.push_back(
                {task.head, task.tile, task.query, task.query_row_start, task.query_rows});
        }
        return targets;
    }
    targets.reserve(plan.key_values.size());
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
        const TensorId tensor =
            kind == AttentionPackKind::Key ? block.key_tensor : block.value_tensor;
        targets.push_back({block.head, block.tile, tensor, block.key_row_start, block.key_rows});
    }
    return targets;
}

std::string_view pack_operation(AttentionPackKind kind) {
    switch (kind) {
        case AttentionPackKind::Query:
            return "attention_pack_query_f16";
        case AttentionPackKind::Key:
            return "attention_pack_key_f16";
        case AttentionPackKind::Value:
            return "attention_pack_value_f16";
    }
    return "attention_pack_value_f16";
}

// The whole panels of an A16 row shard that cover one head's columns.
struct HeadSlice {
    // Offset of the head's first column within the first panel.
    std::uint32_t offset = 0;
    // Columns of the covering panels: a multiple of 16.
    std::uint32_t columns = 0;
    std::uint32_t bytes = 0;
    std::uint32_t address = 0;
};

Result<HeadSlice> head_slice(const RowShardPlacement& shard, std::uint16_t head,
                             std::uint16_t head_dimension) {
    const std::uint64_t first_column = std::uint64_t{head} * head_dimension;
    if (first_column + head_dimension > shard.columns) {
        return graph_error(cat("attention head ", head, " columns exceed the ", shard.columns,
                               "-column source shard"));
    }
    const std::uint64_t panel = first_column / PANEL_COLUMNS;
    const std::uint64_t offset = first_column % PANEL_COLUMNS;
    const std::uint64_t columns = round_up(offset + head_dimension, PANEL_COLUMNS);
    const std::uint64_t bytes = columns * shard.rows * F16_BYTES;
    if (bytes > exchange::MAX_TRANSFER_BYTES) {
        return graph_error(
            cat("attention source shard is ", bytes, " bytes, larger than one exchange transfer"));
    }
    const std::uint64_t address =
        shard.address + std::uint64_t{shard.rows} * panel * PANEL_ROW_BYTES;
    if (address > U32_LIMIT) {
        return memory_error("attention source address overflow");
    }
    return HeadSlice{.offset = static_cast<std::uint32_t>(offset),
                     .columns = static_cast<std::uint32_t>(columns),
                     .bytes = static_cast<std::uint32_t>(bytes),
                     .address = static_cast<std::uint32_t>(address)};
}

// The home allocations of the source shards' tensors on their tiles.
std::unordered_map<TensorId, std::vector<Allocation>> source_homes(
    std::span<const Allocation> allocations, std::span<const RowShardPlacement> source) {
    std::unordered_map<TensorId, std::vector<Allocation>> homes;
    for (const RowShardPlacement& shard : source) {
        homes.try_emplace(shard.tensor);
    }
    for (const Allocation& allocation : allocations) {
        const auto found = homes.find(allocation.tensor);
        if (allocation.kind.is_home() && found != homes.end()) {
            found->second.push_back(allocation);
        }
    }
    return homes;
}

// An A16 shard is stored in whole 16-column panels, so its storage holds its columns rounded up to
// 16. Head slices are cut from whole panels: a shard whose recorded storage is smaller would have
// them read past its end. A shard with no storage recorded in the schedule is taken as given.
Result<void> check_panel_storage(
    const RowShardPlacement& shard,
    const std::unordered_map<TensorId, std::vector<Allocation>>& homes) {
    const auto found = homes.find(shard.tensor);
    if (found == homes.end()) {
        return {};
    }
    std::uint64_t largest = 0;
    bool recorded = false;
    const std::uint64_t panel_bytes = std::uint64_t{shard.rows} *
                                      round_up(std::uint64_t{shard.columns}, PANEL_COLUMNS) *
                                      F16_BYTES;
    for (const Allocation& home : found->second) {
        if (home.tile != shard.tile || home.address > shard.address ||
            shard.address >= std::uint64_t{home.address} + home.size) {
            continue;
        }
        recorded = true;
        const std::uint64_t held = std::uint64_t{home.address} + home.size - shard.address;
        if (held >= panel_bytes) {
            return {};
        }
        largest = std::max(largest, held);
    }
    if (!recorded) {
        return {};
    }
    return graph_error(cat("attention source shard ", shard.tensor, " on tile ", shard.tile,
                           " holds ", largest, " bytes, fewer than the ", panel_bytes,
                           " bytes of its 16-column panels"));
}

// The records of one pack phase pair, committed to the schedule only when every block is packed.
struct PackPhase {
    std::uint64_t exchange_phase = 0;
    std::uint64_t compute_phase = 0;
    std::uint64_t next_tensor = 0;
    std::uint16_t head_dimension = 0;
    SharedText operation;
    std::vector<Allocation> allocations;
    std::vector<Transfer> transfers;
    std::vector<KernelCommand> commands;
    // Where the slices received by each tile are staged: slices for one tile lie side by side.
    memory::TileCursors staging;
};

Result<std::uint32_t> reserve_staging(PackPhase& pack, std::uint16_t tile, std::uint32_t bytes) {
    // A range whose end passes 32 bits passes the window too.
    auto address = pack.staging.take(tile, bytes);
    if (!address) {
        return memory_error(cat("attention pack staging exhausts tile ", tile, " exchange window"));
    }
    return *address;
}

Result<void> pack_shard(PackPhase& pack, const RowShardPlacement& shard, const PackTarget& target) {
    VEXA_TRY_ASSIGN(auto slice, head_slice(shard, target.head, pack.head_dimension));
    VEXA_TRY_ASSIGN(auto alias, take_tensor(pack.next_tensor));
    // The slice is a view of the shard's storage, named from the pack on (the shard may hold other
    // data before) and live as long as the shard is: ending the shard's lifetime ends the slices
    // inside it.
    pack.allocations.push_back(home_allocation(alias, shard.tile, slice.address, slice.bytes,
                                               pack.exchange_phase, END_OF_PROGRAM));
    if (target.tile != shard.tile) {
        VEXA_TRY_ASSIGN(auto address, reserve_staging(pack, target.tile, slice.bytes));
        pack.transfers.push_back(Transfer{.source_tile = shard.tile,
                                          .destination_tile = target.tile,
                                          .tensor = alias,
                                          .bytes = slice.bytes});
        pack.allocations.push_back(
            staging(alias, target.tile, address, slice.bytes, pack.exchange_phase));
    }
    pack.commands.push_back(command(target.tile, target.tensor, alias,
                                    {shard.rows, slice.columns, slice.offset}, pack.operation,
                                    {shard.rows, pack.head_dimension},
                                    cat("head-", target.head, "-rows-", shard.row_start),
                                    {{"row_start", std::to_string(shard.row_start)},
                                     {"rows", std::to_string(shard.rows)},
                                     {"head", std::to_string(target.head)}}));
    return {};
}

// Calls `visit` on every tensor id of the plan: its tasks' and key/value blocks' tensors, then
// its schedule's.
template <typename Plan, typename Visit>
void for_each_tensor_id(Plan& plan, Visit visit) {
    for (auto& task : plan.tasks) {
        for (auto* tensor :
             {&task.query, &task.accumulator, &task.scores, &task.weights, &task.output}) {
            visit(*tensor);
        }
    }
    for (auto& block : plan.key_values) {
        visit(block.key_tensor);
        visit(block.value_tensor);
    }
    vexa::for_each_tensor_id(plan.schedule, visit);
}

// ---- Relocation ---------------------------------------------------------------------------

// One buffer of the plan's data range, to be moved.
struct Region {
    std::uint16_t tile = 0;
    TensorId tensor;
    std::uint64_t size = 0;
    // The placement field holding its address.
    std::uint32_t* address = nullptr;
};

std::vector<Region> relocated_regions(FlashAttentionPlan& plan) {
    const std::uint64_t d = plan.head_dimension;
    std::vector<Region> regions;
    regions.reserve(4 * plan.tasks.size() + 2 * plan.key_values.size());
    for (AttentionTaskPlacement& task : plan.tasks) {
        const std::uint64_t rows = task.query_rows;
        regions.push_back({task.tile, task.query, plan.padded_head_dimension * rows * F16_BYTES,
                           &task.query_address});
        regions.push_back({task.tile, task.accumulator, (d * F32_BYTES + ROW_STATE_BYTES) * rows,
                           &task.accumulator_address});
        regions.push_back(
            {task.tile, task.weights,
             (std::uint64_t{plan.key_block_columns} * F16_BYTES + ROW_STATE_BYTES) * rows,
             &task.weights_address});
        regions.push_back({task.tile, task.output, d * rows * F16_BYTES, &task.output_address});
    }
    for (AttentionKeyValuePlacement& block : plan.key_values) {
        regions.push_back({block.tile, block.key_tensor, block.matrix_size, &block.key_address});
        regions.push_back(
            {block.tile, block.value_tensor, block.matrix_size, &block.value_address});
    }
    return regions;
}

// ---- Output gather ------------------------------------------------------------------------

Result<std::uint16_t> gathered_hidden_size(const FlashAttentionPlan& plan,
                                           std::uint32_t& head_count) {
    std::uint16_t largest_head = 0;
    for (const AttentionTaskPlacement& task : plan.tasks) {
        largest_head = std::max(largest_head, task.head);
    }
    head_count = std::uint32_t{largest_head} + 1;
    const std::uint64_t hidden_size = std::uint64_t{head_count} * plan.head_dimension;
    if (hidden_size > U16_LIMIT) {
        return graph_error("attention hidden size overflow");
    }
    return static_cast<std::uint16_t>(hidden_size);
}

// Tasks sorted by head, unless they are not exactly one task for each of heads 0 .. head_count-1.
Result<void> sort_heads(std::vector<const AttentionTaskPlacement*>& tasks,
                        std::uint32_t head_count) {
    std::ranges::stable_sort(tasks, {}, &AttentionTaskPlacement::head);
    bool complete = tasks.size() == head_count;
    for (std::size_t head = 0; complete && head < tasks.size(); ++head) {
        complete = tasks[head]->head == head;
    }
    if (!complete) {
        return graph_error("attention output has incomplete head coverage");
    }
    return {};
}

// The parent's allocations on each of the first `tiles` tiles, so that each destination search
// scans one tile's allocations rather than the whole schedule.
std::vector<std::vector<Allocation>> allocations_by_tile(std::span<const Allocation> allocations,
                                                         std::size_t tiles) {
    std::vector<std::vector<Allocation>> by_tile(tiles);
    for (const Allocation& allocation : allocations) {
        if (allocation.tile < tiles) {
            by_tile[allocation.tile].push_back(allocation);
        }
    }
    return by_tile;
}

// The records of the gather, committed to the schedule only when every query block is gathered.
struct Gather {
    std::uint64_t exchange_phase = 0;
    std::uint64_t compute_phase = 0;
    std::uint64_t next_tensor = 0;
    std::uint16_t head_dimension = 0;
    std::uint16_t hidden_size = 0;
    std::uint32_t data_base = 0;
    std::uint32_t data_limit = 0;
    std::vector<Allocation> allocations;
    std::vector<Transfer> transfers;
    std::vector<KernelCommand> commands;
    std::vector<RowShardPlacement> shards;
    // The phase after the last one that reads each task output: its exchange phase when the
    // output is sent, its compute phase when it is read in place.
    std::unordered_map<TensorId, std::uint64_t> read_until;
};

// An output home whose lifetime must grow to cover the gather's reads of it.
struct Extension {
    std::size_t allocation = 0;
    std::uint64_t live_until = 0;
};

bool bytes_overlap(const Allocation& a, const Allocation& b) {
    return std::uint64_t{a.address} < std::uint64_t{b.address} + b.size &&
           std::uint64_t{b.address} < std::uint64_t{a.address} + a.size;
}

// The task outputs' homes end with the attention's last phase, before the gather reads them.
// Lists how far each must grow, or fails when the parent has meanwhile given its bytes to
// something else.
Result<std::vector<Extension>> output_extensions(
    std::span<const Allocation> allocations,
    const std::unordered_map<TensorId, std::uint64_t>& read_until) {
    std::vector<Extension> extensions;
    std::unordered_map<std::uint16_t, std::vector<std::size_t>> extended_on_tile;
    for (std::size_t i = 0; i < allocations.size(); ++i) {
        const Allocation& allocation = allocations[i];
        const auto found = read_until.find(allocation.tensor);
        if (!allocation.kind.is_home() || found == read_until.end() ||
            allocation.live_until >= found->second) {
            continue;
        }
        extended_on_tile[allocation.tile].push_back(extensions.size());
        extensions.push_back({i, found->second});
    }
    for (std::size_t j = 0; j < allocations.size(); ++j) {
        const Allocation& other = allocations[j];
        const auto on_tile = extended_on_tile.find(other.tile);
        if (on_tile == extended_on_tile.end() || other.live_from >= other.live_until) {
            continue;
        }
        for (std::size_t e : on_tile->second) {
            const Extension& extension = extensions[e];
            const Allocation& output = allocations[extension.allocation];
            const bool meanwhile =
                other.live_from < extension.live_until && output.live_until < other.live_until;
            if (j != extension.allocation && meanwhile && bytes_overlap(output, other)) {
                return memory_error(cat("attention output ", output.tensor, " on tile ",
                                        output.tile, " is overwritten by ", other.tensor,
                                        " before the gather reads it"));
            }
        }
    }
    return extensions;
}

Result<void> gather_query_block(Gather& g, std::size_t index, RowKey rows_key,
                                std::span<const AttentionTaskPlacement* const> tasks,
                                std::uint16_t tile_count, std::vector<Allocation>& occupants) {
    const auto [row_start, rows] = rows_key;
    if (index > U16_LIMIT) {
        return graph_error("attention destination tile overflow");
    }
    const auto tile = static_cast<std::uint16_t>(index);
    if (tile >= tile_count) {
        return graph_error("attention output needs more row-shard destination tiles");
    }
    const std::uint64_t activation_bytes = std::uint64_t{rows} * g.hidden_size * F16_BYTES;
    if (activation_bytes > STAGING_BYTES) {
        return graph_error(cat("attention row shard is ", activation_bytes,
                               " bytes, larger than the exchange window"));
    }
    const std::uint64_t head_bytes = std::uint64_t{rows} * g.head_dimension * F16_BYTES;
    // Staged heads sit side by side, each on the unpacking kernel's operand boundary.
    const std::uint64_t head_stride = support::round_up(head_bytes, ATTENTION_ALIGNMENT);
    if (head_stride * (g.hidden_size / g.head_dimension) > STAGING_BYTES) {
        return graph_error(cat("attention row shard's staged heads take ",
                               head_stride * (g.hidden_size / g.head_dimension),
                               " bytes, more than the exchange window"));
    }
    // The heads computed on this tile are read in place by the gather's own commands while they
    // write the shard, so the shard must not overlap them even though their lifetimes have ended.
    // So are the heads staged in this tile's exchange window.
    for (const AttentionTaskPlacement* task : tasks) {
        const std::uint32_t read_at =
            task->tile == tile
                ? task->output_address
                : static_cast<std::uint32_t>(STAGING_BASE + task->head * head_stride);
        occupants.push_back(home_allocation(task->output, tile, read_at,
                                            static_cast<std::uint32_t>(head_bytes), g.compute_phase,
                                            g.compute_phase + 1));
    }
    VEXA_TRY_ASSIGN(auto address,
                    find_free_region(occupants, tile, static_cast<std::uint32_t>(activation_bytes),
                                     g.compute_phase, END_OF_PROGRAM,
                                     MemoryConstraint{.base = g.data_base,
                                                      .limit = g.data_limit,
                                                      .alignment = ATTENTION_ALIGNMENT,
                                                      .placement = MemoryPlacement::Low}));
    VEXA_TRY_ASSIGN(auto destination, take_tensor(g.next_tensor));
    g.allocations.push_back(home_allocation(destination, tile, address,
                                            static_cast<std::uint32_t>(activation_bytes),
                                            g.compute_phase, END_OF_PROGRAM));
    g.shards.push_back(RowShardPlacement{.tile = tile,
                                         .row_start = row_start,
                                         .rows = rows,
                                         .columns = g.hidden_size,
                                         .tensor = destination,
                                         .address = address});

    for (const AttentionTaskPlacement* task : tasks) {
        g.read_until[task->output] =
            task->tile == tile ? g.compute_phase + 1 : g.exchange_phase + 1;
        if (task->tile != tile) {
            // The heads land side by side and fit the window, as the whole shard does.
            const auto staged_at =
                static_cast<std::uint32_t>(STAGING_BASE + task->head * head_stride);
            g.transfers.push_back(Transfer{.source_tile = task->tile,
                                           .destination_tile = tile,
                                           .tensor = task->output,
                                           .bytes = static_cast<std::uint32_t>(head_bytes)});
            g.allocations.push_back(staging(task->output, tile, staged_at,
                                            static_cast<std::uint32_t>(head_bytes),
                                            g.exchange_phase));
        }
        // Each command writes its head's columns through an alias of the whole shard, with an
        // empty lifetime: it names the shard's storage without reserving it a second time.
        VEXA_TRY_ASSIGN(auto alias, take_tensor(g.next_tensor));
        g.allocations.push_back(home_allocation(alias, tile, address,
                                                static_cast<std::uint32_t>(activation_bytes),
                                                g.compute_phase, g.compute_phase));
        const std::uint64_t first_column = std::uint64_t{task->head} * g.head_dimension;
        g.commands.push_back(command(tile, alias, task->output,
                                     {rows, static_cast<std::uint32_t>(first_column)},
                                     "attention_unpack_head_f16", {rows, g.head_dimension},
                                     cat("head-", task->head, "-rows-", row_start),
                                     {{"label", "gather attention heads"},
                                      {"head", std::to_string(task->head)},
                                      {"row_start", std::to_string(row_start)},
                                      {"rows", std::to_string(rows)}}));
    }
    return {};
}

}  // namespace

std::ostream& operator<<(std::ostream& os, AttentionPackKind kind) {
    switch (kind) {
        case AttentionPackKind::Query:
            return os << "Query";
        case AttentionPackKind::Key:
            return os << "Key";
        case AttentionPackKind::Value:
            return os << "Value";
    }
    return os << "AttentionPackKind(" << static_cast<int>(kind) << ')';
}

Result<void> append_attention_pack_phase(Schedule& schedule, std::uint64_t& next_tensor,
                                         std::span<const RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind) {
    VEXA_TRY(memory::check_window_clear_after(schedule));
    const std::string_view missing = kind == AttentionPackKind::Query
                                         ? "attention query shard is missing"
                                         : "attention key/value shard is missing";
    PackPhase pack{.exchange_phase = schedule.phases.size(),
                   .compute_phase = schedule.phases.size() + 1,
                   .next_tensor = next_tensor,
                   .head_dimension = plan.head_dimension,
                   .operation = pack_operation(kind),
                   .allocations = {},
                   .transfers = {},
                   .commands = {},
                   .staging = memory::staging_window(schedule.tile_count, ATTENTION_ALIGNMENT)};
    const std::vector<PackTarget> targets = pack_targets(plan, kind);
    const std::map<RowKey, const RowShardPlacement*> shards = shards_by_rows(source);
    const auto homes = source_homes(schedule.allocations, source);
    pack.commands.reserve(targets.size());
    for (const PackTarget& target : targets) {
        const auto found = shards.find(RowKey{target.row_start, target.rows});
        if (found == shards.end()) {
            return graph_error(std::string(missing));
        }
        const RowShardPlacement& shard = *found->second;
        for (std::uint16_t tile : {shard.tile, target.tile}) {
            VEXA_TRY(check_tile(tile, schedule.tile_count));
        }
        VEXA_TRY(check_panel_storage(shard, homes));
        VEXA_TRY(pack_shard(pack, shard, target));
    }
    schedule.allocations.insert(schedule.allocations.end(), pack.allocations.begin(),
                                pack.allocations.end());
    schedule.phases.push_back(Phase::Exchange{std::move(pack.transfers)});
    schedule.phases.push_back(
        Phase::Compute{.op = OpId{pack.compute_phase}, .commands = std::move(pack.commands)});
    next_tensor = pack.next_tensor;
    return {};
}

Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::uint32_t data_base, std::uint32_t data_limit) {
    std::vector<Region> regions = relocated_regions(plan);
    for (const Region& region : regions) {
        VEXA_TRY(check_tile(region.tile, parent.tile_count));
        if (region.size > U32_LIMIT) {
            return memory_error("attention region size overflow");
        }
    }
    // Largest first packs best; the stable sort keeps equal sizes in plan order.
    std::ranges::stable_sort(regions, std::ranges::greater{}, &Region::size);

    VEXA_TRY_ASSIGN(auto occupied, occupied_intervals_by_tile(parent.allocations, parent.tile_count,
                                                              parent.phases.size(), END_OF_PROGRAM,
                                                              data_base, data_limit));
    const MemoryConstraint constraint{.base = data_base,
                                      .limit = data_limit,
                                      .alignment = ATTENTION_ALIGNMENT,
                                      .placement = MemoryPlacement::Low};
    std::vector<std::uint32_t> addresses;
    addresses.reserve(regions.size());
    for (const Region& region : regions) {
        VEXA_TRY_ASSIGN(auto address, allocate_from_occupied(
                                          occupied[region.tile],
                                          static_cast<std::uint32_t>(region.size), constraint));
        addresses.push_back(address);
    }

    std::unordered_map<TensorId, std::uint32_t> moved;
    moved.reserve(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        *regions[i].address = addresses[i];
        moved[regions[i].tensor] = addresses[i];
    }
    for (Allocation& allocation : plan.schedule.allocations) {
        if (!allocation.kind.is_home()) {
            continue;
        }
        if (const auto found = moved.find(allocation.tensor); found != moved.end()) {
            allocation.address = found->second;
        }
    }
    plan.schedule.peak_sram.clear();
    return {};
}

Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t base) {
    std::uint64_t largest = 0;
    for_each_tensor_id(std::as_const(plan),
                       [&](TensorId tensor) { largest = std::max(largest, tensor.value); });
    // Checking every number first leaves the plan untouched when one would overflow.
    if (largest > TENSOR_LIMIT - base) {
        return graph_error("attention tensor ID overflow");
    }
    for_each_tensor_id(plan, [base](TensorId& tensor) { tensor.value += base; });
    return {};
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config) {
    VEXA_TRY(check_qkv_shards(query, key, value, config));
    // Blocks as large as the largest shards make every block one shard when the shards are a
    // balanced split, which is how the planner splits rows.
    FlashAttentionConfig blocked = config;
    blocked.query_block_rows = largest_rows(query);
    blocked.key_block_rows = largest_rows(key);
    VEXA_TRY_ASSIGN(auto plan, plan_flash_attention(blocked));
    // Joining would reject it at the end; checking here keeps every tile inside the parent.
    if (plan.schedule.tile_count != schedule.tile_count) {
        return graph_error("composed schedules have different tile counts");
    }
    VEXA_TRY(relocate_appended_attention(schedule, plan, config.data_base, config.data_limit));
    const std::uint64_t parent_largest = largest_tensor_id(schedule.allocations);
    VEXA_TRY_ASSIGN(auto tensor_base, tensor_after(parent_largest));
    VEXA_TRY(remap_attention_tensors(plan, tensor_base));
    VEXA_TRY_ASSIGN(
        auto next_tensor,
        tensor_after(std::max(parent_largest, largest_tensor_id(plan.schedule.allocations))));

    const ScheduleCheckpoint checkpoint(schedule);
    const std::pair<AttentionPackKind, std::span<const RowShardPlacement>> packs[] = {
        {AttentionPackKind::Query, query},
        {AttentionPackKind::Key, key},
        {AttentionPackKind::Value, value},
    };
    std::unordered_map<TensorId, std::uint64_t> filled_in;
    for (const auto& [kind, source] : packs) {
        const std::uint64_t pack_compute_phase = schedule.phases.size() + 1;
        if (auto packed = append_attention_pack_phase(schedule, next_tensor, source, plan, kind);
            !packed) {
            checkpoint.restore(schedule);
            return std::unexpected(packed.error());
        }
        for (const PackTarget& target : pack_targets(plan, kind)) {
            filled_in.emplace(target.tensor, pack_compute_phase);
        }
    }
    // The attention's storage begins with its own phases rather than with the whole program.
    for (Allocation& allocation : plan.schedule.allocations) {
        if (allocation.kind.is_home() && allocation.live_from == 0) {
            allocation.live_from = 1;
        }
    }
    const std::size_t first_joined = schedule.allocations.size();
    if (auto joined = append_child_schedule(schedule, plan.schedule); !joined) {
        checkpoint.restore(schedule);
        return std::unexpected(joined.error());
    }
    // Except the query, key and value blocks: the pack kernels write them, so they begin with the
    // compute phase of their pack. Relocation kept them clear of the parent from the first pack on.
    for (std::size_t i = first_joined; i < schedule.allocations.size(); ++i) {
        Allocation& allocation = schedule.allocations[i];
        const auto found = filled_in.find(allocation.tensor);
        if (allocation.kind.is_home() && found != filled_in.end()) {
            allocation.live_from = found->second;
        }
    }
    return plan;
}

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit) {
    if (plan.tasks.empty() || data_base % ATTENTION_ALIGNMENT != 0 || data_base >= data_limit) {
        return graph_error("attention output gather requires tasks and an aligned SRAM arena");
    }
    VEXA_TRY(memory::check_window_clear_after(schedule));
    for (const AttentionTaskPlacement& task : plan.tasks) {
        if (task.batch != 0) {
            return graph_error("row-sharded attention output currently requires one batch");
        }
    }
    for (const AttentionTaskPlacement& task : plan.tasks) {
        VEXA_TRY(check_tile(task.tile, schedule.tile_count));
    }
    std::uint32_t head_count = 0;
    VEXA_TRY_ASSIGN(auto hidden_size, gathered_hidden_size(plan, head_count));
    std::map<RowKey, std::vector<const AttentionTaskPlacement*>> groups;
    for (const AttentionTaskPlacement& task : plan.tasks) {
        groups[RowKey{task.query_row_start, task.query_rows}].push_back(&task);
    }
    std::optional<std::uint64_t> next_tensor = first_fresh_tensor(schedule.allocations);
    if (!next_tensor) {
        return graph_error("attention tensor ID overflow");
    }

    Gather g{.exchange_phase = schedule.phases.size(),
             .compute_phase = schedule.phases.size() + 1,
             .next_tensor = *next_tensor,
             .head_dimension = plan.head_dimension,
             .hidden_size = hidden_size,
             .data_base = data_base,
             .data_limit = data_limit,
             .allocations = {},
             .transfers = {},
             .commands = {},
             .shards = {},
             .read_until = {}};
    g.shards.reserve(groups.size());
    g.commands.reserve(plan.tasks.size());
    // Query block i goes to tile i.
    std::vector<std::vector<Allocation>> occupants =
        allocations_by_tile(schedule.allocations, groups.size());
    std::size_t index = 0;
    for (auto& [rows_key, tasks] : groups) {
        VEXA_TRY(sort_heads(tasks, head_count));
        VEXA_TRY(
            gather_query_block(g, index, rows_key, tasks, schedule.tile_count, occupants[index]));
        ++index;
    }
    VEXA_TRY_ASSIGN(auto extensions, output_extensions(schedule.allocations, g.read_until));
    for (const Extension& extension : extensions) {
        schedule.allocations[extension.allocation].live_until = extension.live_until;
    }
    schedule.allocations.insert(schedule.allocations.end(), g.allocations.begin(),
                                g.allocations.end());
    schedule.phases.push_back(Phase::Exchange{std::move(g.transfers)});
    schedule.phases.push_back(
        Phase::Compute{.op = OpId{g.compute_phase}, .commands = std::move(g.commands)});
    return std::move(g.shards);
}

}  // namespace vexa::attention
