// The composition checks the shards, plans, relocates and renumbers the plan on the side, and only
// then touches the parent: three pack phase pairs (attention_pack.cpp) and the attention itself.
// It undoes its own earlier pack phases when a later step fails. The output gather that follows
// is in attention_gather.cpp.
#include "vexa/attention/attention_composition.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "attention_composition_steps.hpp"
#include "attention_records.hpp"
#include "schedule/checkpoint.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/errors.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/compose.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::attention {
namespace {

// Per-row state of the online softmax, kept after the rows of the accumulator and the weights.
constexpr std::uint64_t ROW_STATE_BYTES = 8;

// The number after `largest`: new tensors are numbered above every existing one (from 1 when there
// is none, as the largest is then taken as 0).
Result<std::uint64_t> tensor_after(std::uint64_t largest) {
    if (largest == TENSOR_LIMIT) {
        return graph_error("attention tensor ID overflow");
    }
    return largest + 1;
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

}  // namespace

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

}  // namespace vexa::attention
