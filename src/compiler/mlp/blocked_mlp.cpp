// The planner runs in three stages:
//
//   1. every layer is planned as a stand-alone GEMM, its resident range starting above everything
//      the previous layer placed and its tensors numbered above the previous layer's;
//   2. the final output blocks are placed above the last layer, dealt round-robin over the tiles;
//   3. the layers are joined in order: each is labelled with its number, stripped of its output
//      move unless it is the last, preceded by the GeLU transition from the previous layer and
//      appended; the final outputs' homes and the last GeLU transition close the schedule.
//
// With a single-wave layer the output block of task t is computed on tile t and the next layer's
// left block t lives on tile t too, so the interior transitions move nothing; the last layer's
// output block t sits on tile t + 1 and the final transition moves it to tile t.
#include "vexa/mlp/blocked_mlp.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "layer_assembly.hpp"
#include "memory/tile_cursors.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/arithmetic.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/gemm/blocked_gemm.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::mlp {
namespace {

using support::cat;
using support::DebugStruct;
using support::hex;

BlockedGemmConfig layer_config(const BlockedMlpConfig& config, std::uint32_t data_base) {
    return BlockedGemmConfig{.rows = config.batch,
                             .inner_dimension = config.width,
                             .columns = config.width,
                             .block_dimension = config.block_dimension,
                             .inner_block_dimension = config.inner_block_dimension,
                             .row_block_dimension = config.row_block_dimension,
                             .tile_count = config.tile_count,
                             .data_base = data_base,
                             .data_limit = config.data_limit,
                             .data_type = config.data_type,
                             .retain_profile_metadata = true};
}

// The layers' GEMM plans, renumbered, with the first free resident address and tensor id above
// them.
struct Layers {
    std::vector<BlockedGemmPlan> plans;
    std::uint32_t data_end = 0;
    std::uint64_t next_tensor = 0;
};

Result<Layers> plan_layers(const BlockedMlpConfig& config) {
    const std::uint32_t element_bytes = config.data_type.element_bytes();
    Layers layers{.plans = {}, .data_end = config.data_base, .next_tensor = 0};
    layers.plans.reserve(config.layers);
    for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
        VEXA_TRY_ASSIGN(BlockedGemmPlan plan,
                        plan_blocked_gemm(layer_config(config, layers.data_end)));
        VEXA_TRY_ASSIGN(std::uint32_t end, resident_end(plan, element_bytes));
        // The next layer's range starts on a boundary the GEMM planner accepts as a data base.
        if (end > U32_LIMIT - (GEMM_KERNEL_ALIGNMENT - 1)) {
            return memory_error("MLP data arena alignment overflow");
        }
        layers.data_end = static_cast<std::uint32_t>(support::round_up(end, GEMM_KERNEL_ALIGNMENT));
        remap_tensors(plan, layers.next_tensor);
        if (__builtin_add_overflow(maximum_tensor(plan), 1, &layers.next_tensor)) {
            return graph_error("MLP tensor ID overflow");
        }
        layers.plans.push_back(std::move(plan));
    }
    return layers;
}

// One final block per output block of the last layer: block i on tile i mod tile_count, packed
// upward from `data_base` on each tile, numbered from `first_tensor`.
Result<std::vector<BlockPlacement>> place_final_outputs(const BlockedMlpConfig& config,
                                                        const std::vector<BlockPlacement>& last,
                                                        std::uint32_t data_base,
                                                        std::uint64_t first_tensor) {
    const std::uint32_t element_bytes = config.data_type.element_bytes();
    // The GEMM planner accepted `tile_count`, so it is at least 2 and every tile number below it
    // fits 16 bits.
    memory::TileCursors cursors(config.tile_count, data_base);
    std::vector<BlockPlacement> outputs;
    outputs.reserve(last.size());
    for (std::size_t i = 0; i < last.size(); ++i) {
        BlockPlacement block = last[i];
        if (__builtin_add_overflow(first_tensor, i, &block.tensor.value)) {
            return graph_error("MLP tensor ID overflow");
        }
        block.tile = static_cast<std::uint16_t>(i % config.tile_count);
        const std::uint64_t bytes = std::uint64_t{block.rows} * block.columns * element_bytes;
        if (bytes > U32_LIMIT) {
            return memory_error("MLP output address overflow");
        }
        const auto address = cursors.take(block.tile, static_cast<std::uint32_t>(bytes));
        if (!address) {
            return memory_error("MLP output address overflow");
        }
        block.address = *address;
        outputs.push_back(block);
    }
    const std::span<const std::uint32_t> ends = cursors.ends();
    for (std::size_t tile = 0; tile < ends.size(); ++tile) {
        if (ends[tile] > config.data_limit) {
            return memory_error(cat("MLP resident data exhausts tile ", tile, ": 0x",
                                    hex(ends[tile]), " exceeds 0x", hex(config.data_limit)));
        }
    }
    return outputs;
}

// Room for every record the assembly makes: the layers' own, at most one staged block per final
// output block and transition, and the final outputs' homes.
void reserve_schedule(Schedule& schedule, const std::vector<BlockedGemmPlan>& plans,
                      std::size_t output_blocks) {
    std::size_t phases = 2 * plans.size();
    std::size_t allocations = (plans.size() + 1) * output_blocks;
    for (const BlockedGemmPlan& plan : plans) {
        phases += plan.schedule.phases.size();
        allocations += plan.schedule.allocations.size();
    }
    schedule.phases.reserve(phases);
    schedule.allocations.reserve(allocations);
}

// Joins the layers in order with a GeLU transition after each, ending in `outputs`.
Result<Schedule> assemble(const BlockedMlpConfig& config, std::vector<BlockedGemmPlan>& plans,
                          const std::vector<BlockPlacement>& outputs) {
    Schedule schedule{.tile_count = config.tile_count};
    reserve_schedule(schedule, plans, outputs.size());
    std::vector<Phase>& phases = schedule.phases;
    std::vector<Allocation>& allocations = schedule.allocations;
    // The result of the layer before, in its accumulators or (after the last layer) its outputs.
    std::vector<BlockPlacement> previous;
    for (std::uint64_t layer = 0; layer < plans.size(); ++layer) {
        BlockedGemmPlan& plan = plans[layer];
        annotate_layer(plan.schedule, layer);
        const bool last = layer + 1 == plans.size();
        std::vector<BlockPlacement> result;
        if (!last) {
            VEXA_TRY_ASSIGN(std::vector<BlockPlacement> accumulators,
                            defer_single_wave_output(plan));
            result = std::move(accumulators);
        }
        if (layer > 0) {
            VEXA_TRY(append_activation_transition(phases, allocations, previous, plan.left,
                                                  layer - 1, config.data_type));
        }
        prefix_tensor_names(plan.schedule, 0, support::cat("layer ", layer));
        std::ranges::move(plan.schedule.tensor_names, std::back_inserter(schedule.tensor_names));
        VEXA_TRY(append_schedule(phases, allocations, std::move(plan.schedule)));
        previous = last ? std::move(plan.output) : std::move(result);
    }

    const std::uint32_t element_bytes = config.data_type.element_bytes();
    for (const BlockPlacement& output : outputs) {
        // Placed below the data limit, so the size fits 32 bits.
        const auto bytes =
            static_cast<std::uint32_t>(std::uint64_t{output.rows} * output.columns * element_bytes);
        allocations.push_back(
            home_allocation(output.tensor, output.tile, output.address, bytes, 0, END_OF_PROGRAM));
        name_tensor(
            schedule, output.tensor,
            support::cat("output block (", output.block_row, ", ", output.block_column, ')'));
    }
    VEXA_TRY(append_activation_transition(phases, allocations, previous, outputs, plans.size() - 1,
                                          config.data_type));
    return schedule;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const BlockedMlpConfig& config) {
    return DebugStruct(os, "BlockedMlpConfig")
        .field("batch", config.batch)
        .field("width", config.width)
        .field("layers", config.layers)
        .field("block_dimension", config.block_dimension)
        .field("inner_block_dimension", config.inner_block_dimension)
        .field("row_block_dimension", config.row_block_dimension)
        .field("tile_count", config.tile_count)
        .field("data_base", config.data_base)
        .field("data_limit", config.data_limit)
        .field("data_type", config.data_type)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const BlockedMlpPlan& plan) {
    return DebugStruct(os, "BlockedMlpPlan")
        .field("schedule", plan.schedule)
        .field("input", plan.input)
        .field("weights", plan.weights)
        .field("output", plan.output)
        .finish();
}

Result<BlockedMlpPlan> plan_blocked_mlp(BlockedMlpConfig config) {
    if (config.layers == 0) {
        return graph_error("blocked MLP requires at least one layer");
    }
    VEXA_TRY_ASSIGN(Layers layers, plan_layers(config));
    std::vector<BlockedGemmPlan>& plans = layers.plans;
    VEXA_TRY_ASSIGN(
        std::vector<BlockPlacement> outputs,
        place_final_outputs(config, plans.back().output, layers.data_end, layers.next_tensor));
    VEXA_TRY_ASSIGN(Schedule schedule, assemble(config, plans, outputs));

    BlockedMlpPlan plan{.schedule = std::move(schedule),
                        .input = std::move(plans.front().left),
                        .weights = {},
                        .output = std::move(outputs)};
    plan.weights.reserve(plans.size());
    for (BlockedGemmPlan& layer : plans) {
        plan.weights.push_back(std::move(layer.right));
    }
    return plan;
}

}  // namespace vexa::mlp
