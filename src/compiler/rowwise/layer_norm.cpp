// The append runs in four steps, each a function below:
//
//   1. check: the input shards, the data range and epsilon (as the kernel's fixed-point value);
//   2. owner: the shard tile with the least resident data, counted in one pass over the schedule;
//   3. parameters: both rows placed high in the resident arenas of the owner tile, for the run;
//   4. shards: per shard an output placed low in the transient arenas, from one occupancy snapshot
//      taken for [compute phase, end) and updated as outputs are placed, the two parameter copies
//      for shards away from the owner, and the kernel command.
//
// Each step scans the schedule's allocations at most once, so an append costs O(allocations +
// tiles + shards x intervals of a tile), however many shards it places.
#include "vexa/rowwise/layer_norm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "append_support.hpp"
#include "memory/tile_cursors.hpp"
#include "schedule/checkpoint.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::rowwise {
namespace {

using namespace literals;
using support::cat;
using support::DebugStruct;
using support::hex;

// Kernels work on whole 16-column panels.
constexpr std::uint16_t COLUMN_MULTIPLE = 16;
// The kernel takes epsilon as epsilon x 2^30 in 32 bits and needs it below 2^20.
constexpr double Q30_SCALE = 1073741824.0;
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;
constexpr std::uint32_t AFFINE_ROWS = 2;

// epsilon x 2^30 rounded to nearest, halves away from zero, saturated to 32 bits: negative values
// and NaN give 0. Scaling a float by a power of two in double precision is exact.
std::uint32_t epsilon_q30(float epsilon) {
    const double scaled = std::round(static_cast<double>(epsilon) * Q30_SCALE);
    if (!(scaled > 0.0)) {
        return 0;
    }
    if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(scaled);
}

// What the checked input and configuration fix for every command.
struct NormShape {
    std::uint16_t columns = 0;
    std::uint32_t epsilon_q30 = 0;
};

Result<NormShape> check_input(const Schedule& schedule, std::span<const RowShardPlacement> input,
                              const AppendAffineLayerNormConfig& config) {
    const float epsilon = std::bit_cast<float>(config.epsilon_bits);
    const NormShape shape{.columns = input.empty() ? std::uint16_t{0} : input.front().columns,
                          .epsilon_q30 = epsilon_q30(epsilon)};
    const bool shards_agree = std::ranges::all_of(input, [&](const RowShardPlacement& shard) {
        return shard.columns == shape.columns && shard.tile < schedule.tile_count &&
               shard.address % KERNEL_ALIGNMENT == 0;
    });
    const bool valid = !input.empty() && shape.columns != 0 &&
                       shape.columns % COLUMN_MULTIPLE == 0 && shards_agree &&
                       config.data_base % KERNEL_ALIGNMENT == 0 &&
                       config.data_base < config.data_limit && std::isfinite(epsilon) &&
                       shape.epsilon_q30 >= 1 && shape.epsilon_q30 < EPSILON_Q30_LIMIT;
    if (!valid) {
        return graph_error(
            "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
    }
    return shape;
}

bool inside_any(std::span<const MemoryArena> arenas, std::uint32_t address) {
    return std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
        return arena.base <= address && address < arena.limit;
    });
}

// The input shard whose tile holds the least resident data before the compute phase (ties go to
// the lower tile, then to the earlier shard). Allocations on tiles outside the schedule hold no
// shard and are not counted.
const RowShardPlacement& choose_owner(const Schedule& schedule,
                                      std::span<const RowShardPlacement> input,
                                      std::span<const MemoryArena> resident,
                                      std::uint64_t compute_phase) {
    std::vector<std::uint64_t> pressure(schedule.tile_count, 0);
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tile < pressure.size() && allocation.live_from < compute_phase &&
            allocation.live_until > 0 && inside_any(resident, allocation.address)) {
            pressure[allocation.tile] += allocation.size;
        }
    }
    return *std::ranges::min_element(input, {}, [&](const RowShardPlacement& shard) {
        return std::pair(pressure[shard.tile], shard.tile);
    });
}

// The state of one append. Allocations go straight into the schedule (the parameters must be
// there before the outputs are placed); the two phases are pushed once every shard is done.
struct Appending {
    Schedule& schedule;
    NormShape shape;
    std::uint64_t exchange_phase = 0;
    std::uint64_t compute_phase = 0;
    std::uint64_t next_tensor = 0;
    std::uint32_t affine_row_bytes = 0;
    AppendedAffineLayerNorm result;
    Phase::Exchange exchange;
    Phase::Compute compute;
};

// Places both parameter rows, contiguous, high in the resident arenas of the owner tile and
// records their resident `Home` allocations.
Result<void> place_affine(Appending& a, std::uint16_t owner_tile,
                          std::span<const MemoryArena> resident) {
    VEXA_TRY_ASSIGN(auto address,
                    find_free_region_in_arenas(a.schedule.allocations, owner_tile,
                                               AFFINE_ROWS * a.affine_row_bytes, 0, END_OF_PROGRAM,
                                               resident, KERNEL_ALIGNMENT, MemoryPlacement::High));
    for (std::uint16_t row = 0; row < AFFINE_ROWS; ++row) {
        const RowShardPlacement affine{.tile = owner_tile,
                                       .row_start = row,
                                       .rows = 1,
                                       .columns = a.shape.columns,
                                       .tensor = TensorId{a.next_tensor++},
                                       .address = address + row * a.affine_row_bytes};
        a.result.affine.push_back(affine);
        a.schedule.allocations.push_back(home_allocation(affine.tensor, affine.tile, affine.address,
                                                         a.affine_row_bytes, 0, END_OF_PROGRAM));
    }
    return {};
}

// Copies both parameter rows from the owner into the exchange window of `tile`.
void stage_affine(Appending& a, std::uint16_t tile) {
    for (std::uint32_t row = 0; row < AFFINE_ROWS; ++row) {
        const RowShardPlacement& affine = a.result.affine[row];
        a.exchange.transfers.push_back(Transfer{.source_tile = affine.tile,
                                                .destination_tile = tile,
                                                .tensor = affine.tensor,
                                                .bytes = a.affine_row_bytes});
        a.schedule.allocations.push_back(staging_allocation(
            affine.tensor, tile, VEXA21_EXCHANGE_WINDOW_BASE + row * a.affine_row_bytes,
            a.affine_row_bytes, a.exchange_phase, a.compute_phase));
    }
}

// Both parameter rows are received side by side at the bottom of the exchange window, where the
// outputs, written while the rows are read, must not go.
Result<void> check_affine_staging(const Appending& a, std::span<const MemoryArena> transient) {
    const std::uint64_t bytes = std::uint64_t{AFFINE_ROWS} * a.affine_row_bytes;
    const std::uint64_t window = VEXA21_EXCHANGE_WINDOW_LIMIT - VEXA21_EXCHANGE_WINDOW_BASE;
    if (bytes > window) {
        return memory_error(cat("FP16 affine layer norm parameters of ", bytes,
                                " bytes exceed the exchange window of ", window, " bytes"));
    }
    const auto staging_end = static_cast<std::uint32_t>(VEXA21_EXCHANGE_WINDOW_BASE + bytes);
    for (const MemoryArena& arena : transient) {
        if (arena.base < staging_end && arena.limit > VEXA21_EXCHANGE_WINDOW_BASE) {
            return memory_error(cat("FP16 affine layer norm data range 0x", hex(arena.base), "..0x",
                                    hex(arena.limit), " overlaps the parameter staging 0x",
                                    hex(VEXA21_EXCHANGE_WINDOW_BASE), "..0x", hex(staging_end)));
        }
    }
    return {};
}

KernelCommand normalize_command(const RowShardPlacement& shard, const RowShardPlacement& output,
                                const Appending& a) {
    return KernelCommand{
        .tile = shard.tile,
        .output = output.tensor,
        // Row 1 lies directly after row 0, on the owner and in the exchange window
        // alike, so the address of row 0 reaches both.
        .inputs = {shard.tensor, a.result.affine[0].tensor},
        .arguments = {shard.rows, shard.columns, a.shape.epsilon_q30},
        .specialization = SpecializationKey{.operation = "layer_norm_affine_f16"_static,
                                            .shape = {shard.rows, shard.columns},
                                            .worker_count = TILE_WORKERS,
                                            .role = "normalize"_static,
                                            .alignment = KERNEL_ALIGNMENT},
        .metadata = {{"row_start", std::to_string(shard.row_start)},
                     {"rows", std::to_string(shard.rows)},
                     {"columns", std::to_string(shard.columns)}}};
}

Result<void> normalize_shards(Appending& a, std::span<const RowShardPlacement> input,
                              std::span<const MemoryArena> transient) {
    const std::uint32_t base = std::ranges::min(transient, {}, &MemoryArena::base).base;
    const std::uint32_t limit = std::ranges::max(transient, {}, &MemoryArena::limit).limit;
    // Storage whose lifetime ends before the compute phase is free for the outputs.
    VEXA_TRY_ASSIGN(auto occupied,
                    occupied_intervals_by_tile(a.schedule.allocations, a.schedule.tile_count,
                                               a.compute_phase, END_OF_PROGRAM, base, limit));
    const std::uint16_t owner_tile = a.result.affine[0].tile;
    // Shards sharing a tile read one staged copy of the parameters.
    std::vector<bool> staged(a.schedule.tile_count, false);
    a.result.output.reserve(input.size());
    a.compute.commands.reserve(input.size());
    for (const RowShardPlacement& shard : input) {
        if (shard.bytes() > std::numeric_limits<std::uint32_t>::max()) {
            return memory_error("FP16 affine layer norm shard size overflow");
        }
        const auto bytes = static_cast<std::uint32_t>(shard.bytes());
        // The list is updated, so shards sharing a tile get disjoint outputs.
        VEXA_TRY_ASSIGN(auto address,
                        allocate_from_occupied_arenas(occupied[shard.tile], bytes, transient,
                                                      KERNEL_ALIGNMENT, MemoryPlacement::Low));
        if (shard.tile != owner_tile && !staged[shard.tile]) {
            VEXA_TRY(check_affine_staging(a, transient));
            stage_affine(a, shard.tile);
            staged[shard.tile] = true;
        }
        RowShardPlacement output = shard;
        output.tensor = TensorId{a.next_tensor++};
        output.address = address;
        a.schedule.allocations.push_back(home_allocation(output.tensor, output.tile, output.address,
                                                         bytes, a.compute_phase, END_OF_PROGRAM));
        a.compute.commands.push_back(normalize_command(shard, output, a));
        a.result.output.push_back(output);
    }
    return {};
}

Result<AppendedAffineLayerNorm> append_layer_norm(Schedule& schedule,
                                                  std::span<const RowShardPlacement> input,
                                                  const AppendAffineLayerNormConfig& config,
                                                  const MemoryPolicy& memory) {
    VEXA_TRY(memory.validate());
    VEXA_TRY_ASSIGN(auto shape, check_input(schedule, input, config));
    VEXA_TRY(memory::check_window_clear_after(schedule));
    // Two parameter rows and one output per shard.
    VEXA_TRY_ASSIGN(auto first_tensor, first_fresh_tensors(schedule, AFFINE_ROWS + input.size()));
    const std::uint64_t exchange_phase = schedule.phases.size();
    Appending a{.schedule = schedule,
                .shape = shape,
                .exchange_phase = exchange_phase,
                .compute_phase = exchange_phase + 1,
                .next_tensor = first_tensor,
                .affine_row_bytes = static_cast<std::uint32_t>(shape.columns * F16_BYTES),
                .result = {},
                .exchange = {},
                .compute = {.op = OpId{exchange_phase + 1}, .commands = {}}};

    const RowShardPlacement& owner =
        choose_owner(schedule, input, memory.resident, a.compute_phase);
    VEXA_TRY(place_affine(a, owner.tile, memory.resident));
    VEXA_TRY(normalize_shards(a, input, memory.transient));
    schedule.phases.emplace_back(std::move(a.exchange));
    schedule.phases.emplace_back(std::move(a.compute));
    name_tensors(schedule, a.result.affine.front().tensor, 1, 1, "layer norm scale");
    name_tensors(schedule, a.result.affine.back().tensor, 1, 1, "layer norm shift");
    name_row_shards(schedule, a.result.output, "layer norm output");
    return std::move(a.result);
}

// Places shard s of the stand-alone plan on tile s at `data_base`, resident.
Result<RowShardPlacement> place_input_shard(const AffineLayerNormConfig& config,
                                            std::uint16_t shard_index) {
    const std::uint16_t row_start =
        static_cast<std::uint16_t>(shard_index * config.row_block_dimension);
    const RowShardPlacement shard{
        .tile = shard_index,
        .row_start = row_start,
        .rows = std::min(config.row_block_dimension,
                         static_cast<std::uint16_t>(config.rows - row_start)),
        .columns = config.columns,
        .tensor = TensorId{shard_index},
        .address = config.data_base};
    if (std::uint64_t{config.data_base} + shard.bytes() > config.data_limit) {
        return memory_error(cat("FP16 affine layer norm shard ", shard_index, " exceeds 0x",
                                hex(config.data_limit)));
    }
    return shard;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const AffineLayerNormConfig& config) {
    return DebugStruct(os, "AffineLayerNormConfig")
        .field("rows", config.rows)
        .field("columns", config.columns)
        .field("row_block_dimension", config.row_block_dimension)
        .field("tile_count", config.tile_count)
        .field("data_base", config.data_base)
        .field("data_limit", config.data_limit)
        .field("epsilon_bits", config.epsilon_bits)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const AffineLayerNormPlan& plan) {
    return DebugStruct(os, "AffineLayerNormPlan")
        .field("schedule", plan.schedule)
        .field("input", plan.input)
        .field("affine", plan.affine)
        .field("output", plan.output)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const AppendAffineLayerNormConfig& config) {
    return DebugStruct(os, "AppendAffineLayerNormConfig")
        .field("data_base", config.data_base)
        .field("data_limit", config.data_limit)
        .field("epsilon_bits", config.epsilon_bits)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const AppendedAffineLayerNorm& appended) {
    return DebugStruct(os, "AppendedAffineLayerNorm")
        .field("affine", appended.affine)
        .field("output", appended.output)
        .finish();
}

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
    if (config.rows == 0 || config.columns == 0 || config.columns % COLUMN_MULTIPLE != 0 ||
        config.row_block_dimension == 0 || config.tile_count == 0 ||
        config.data_base >= config.data_limit || config.data_base % KERNEL_ALIGNMENT != 0) {
        return graph_error(
            "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, "
            "and aligned SRAM");
    }
    const std::uint32_t shard_count =
        (std::uint32_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension;
    if (config.tile_count < shard_count) {
        return graph_error(cat("FP16 affine layer norm needs ", shard_count,
                               " tiles for its row shards but only ", config.tile_count,
                               " are available"));
    }

    AffineLayerNormPlan plan;
    plan.schedule.tile_count = config.tile_count;
    plan.input.reserve(shard_count);
    plan.schedule.allocations.reserve(shard_count);
    // Fewer shards than tiles, so every shard index fits 16 bits.
    const auto shards = static_cast<std::uint16_t>(shard_count);
    for (std::uint16_t s = 0; s < shards; ++s) {
        VEXA_TRY_ASSIGN(auto shard, place_input_shard(config, s));
        plan.input.push_back(shard);
        plan.schedule.allocations.push_back(
            home_allocation(shard.tensor, shard.tile, shard.address,
                            static_cast<std::uint32_t>(shard.bytes()), 0, END_OF_PROGRAM));
    }
    name_row_shards(plan.schedule, plan.input, "layer norm input");
    VEXA_TRY_ASSIGN(auto appended,
                    append_affine_layer_norm_f16(
                        plan.schedule, plan.input,
                        AppendAffineLayerNormConfig{.data_base = config.data_base,
                                                    .data_limit = config.data_limit,
                                                    .epsilon_bits = config.epsilon_bits},
                        MemoryArena{.base = config.data_base, .limit = config.data_limit}));
    plan.affine = std::move(appended.affine);
    plan.output = std::move(appended.output);
    return plan;
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const StoragePlacement& placement) {
    const MemoryPolicy memory =
        placement.policy({.base = config.data_base, .limit = config.data_limit});
    const ScheduleCheckpoint checkpoint(schedule);
    return checkpoint.restore_on_error(schedule,
                                       append_layer_norm(schedule, input, config, memory));
}

}  // namespace vexa::rowwise
