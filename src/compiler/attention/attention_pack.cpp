// The pack phases: each fills the attention's query, key or value blocks with every head's slice of
// the row shards. A pack phase builds its records in local lists and commits them at the end, so a
// failing step leaves nothing behind.
//
// Lookups are ordered maps keyed by (first row, rows), so pairing n blocks with m shards costs
// O((n + m) log m), and each step is one pass over the plan's tasks or blocks.
#include "attention_composition_steps.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "attention_records.hpp"
#include "memory/tile_cursors.hpp"
#include "support/arithmetic.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::attention {
namespace {

using support::cat;

// A16 panels: 16 FP16 columns, so 32 bytes per row of the panel.
constexpr std::uint64_t PANEL_COLUMNS = A16_PANEL_COLUMNS;
constexpr std::uint64_t PANEL_ROW_BYTES = A16_PANEL_ROW_BYTES;

using support::round_up;

// The first shard of each (first row, rows).
std::map<RowKey, const RowShardPlacement*> shards_by_rows(
    std::span<const RowShardPlacement> shards) {
    std::map<RowKey, const RowShardPlacement*> by_rows;
    for (const RowShardPlacement& shard : shards) {
        by_rows.try_emplace(RowKey{shard.row_start, shard.rows}, &shard);
    }
    return by_rows;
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
    std::vector<TensorNameGrid> names;
    // "query", "key" or "value".
    std::string_view what;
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
    pack.names.push_back({.first = alias,
                          .name = cat("head ", target.head, ' ', pack.what, " slice rows ",
                                      shard.row_start, '+', shard.rows)});
    if (target.tile != shard.tile) {
        VEXA_TRY_ASSIGN(auto address, reserve_staging(pack, target.tile, slice.bytes));
        pack.transfers.push_back(Transfer{.source_tile = shard.tile,
                                          .destination_tile = target.tile,
                                          .tensor = alias,
                                          .bytes = slice.bytes});
        pack.allocations.push_back(
            exchange_staging(alias, target.tile, address, slice.bytes, pack.exchange_phase));
    }
    pack.commands.push_back(attention_command(target.tile, target.tensor, alias,
                                              {shard.rows, slice.columns, slice.offset},
                                              pack.operation, {shard.rows, pack.head_dimension},
                                              cat("head-", target.head, "-rows-", shard.row_start),
                                              {{"row_start", std::to_string(shard.row_start)},
                                               {"rows", std::to_string(shard.rows)},
                                               {"head", std::to_string(target.head)}}));
    return {};
}

}  // namespace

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
                   .names = {},
                   .what = kind == AttentionPackKind::Query ? "query"
                           : kind == AttentionPackKind::Key ? "key"
                                                            : "value",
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
    std::ranges::move(pack.names, std::back_inserter(schedule.tensor_names));
    next_tensor = pack.next_tensor;
    return {};
}

}  // namespace vexa::attention
