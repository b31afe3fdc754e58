// The output gather: the heads of every query block collected into one row shard that holds all
// heads side by side. The gather builds its records in local lists and commits them at the end, so
// a failing step leaves nothing behind.
//
// Tasks are grouped in an ordered map keyed by (first row, rows), and each step is one pass over
// the plan's tasks.
#include "vexa/attention/attention_composition.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "attention_records.hpp"
#include "memory/tile_cursors.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/arithmetic.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::attention {
namespace {

using support::cat;

constexpr std::uint64_t U16_LIMIT = std::numeric_limits<std::uint16_t>::max();
// Everything a tile receives lands in its exchange window.
constexpr std::uint32_t STAGING_BASE = VEXA21_EXCHANGE_WINDOW_BASE;
constexpr std::uint64_t STAGING_BYTES = VEXA21_EXCHANGE_WINDOW_LIMIT - STAGING_BASE;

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
    std::vector<TensorNameGrid> views;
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
    // An A16 shard is stored in whole 16-column panels: the last head's unpack writes into the
    // last panel, and readers of A16 shards take whole panels (a later attention's pack checks
    // that the storage holds them).
    const std::uint64_t activation_bytes =
        std::uint64_t{rows} * support::round_up(std::uint64_t{g.hidden_size}, A16_PANEL_COLUMNS) *
        F16_BYTES;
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
            g.allocations.push_back(exchange_staging(task->output, tile, staged_at,
                                                     static_cast<std::uint32_t>(head_bytes),
                                                     g.exchange_phase));
        }
        // Each command writes its head's columns through an alias of the whole shard, with an
        // empty lifetime: it names the shard's storage without reserving it a second time.
        VEXA_TRY_ASSIGN(auto alias, take_tensor(g.next_tensor));
        g.allocations.push_back(home_allocation(alias, tile, address,
                                                static_cast<std::uint32_t>(activation_bytes),
                                                g.compute_phase, g.compute_phase));
        g.views.push_back({.first = alias,
                           .name = cat("head ", task->head, " view of attention output rows ",
                                       row_start, '+', rows)});
        const std::uint64_t first_column = std::uint64_t{task->head} * g.head_dimension;
        g.commands.push_back(attention_command(
            tile, alias, task->output, {rows, static_cast<std::uint32_t>(first_column)},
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
    for (const RowShardPlacement& shard : g.shards) {
        name_tensor(schedule, shard.tensor,
                    cat("attention output rows ", shard.row_start, '+', shard.rows));
    }
    std::ranges::move(g.views, std::back_inserter(schedule.tensor_names));
    return std::move(g.shards);
}

}  // namespace vexa::attention
