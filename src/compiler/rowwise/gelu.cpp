// The GeLU takes one occupancy snapshot of its data range for [its phase, end) and places every
// result block from it, updating the tile's list as it goes, so blocks sharing a tile never
// collide and the schedule's allocations are scanned once however many blocks there are.
#include "vexa/rowwise/gelu.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "append_support.hpp"
#include "schedule/checkpoint.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::rowwise {
namespace {

using namespace literals;
using support::cat;

// Rejects an empty source, a misaligned or empty data range, any block whose width is not
// GELU_BLOCK_COLUMNS, and any block on a tile at or past schedule.tile_count. The tile check
// matters because append_gelu indexes the per-tile occupancy lists directly by block.tile.
Result<void> check_source(const Schedule& schedule, std::span<const BlockPlacement> source,
                          std::uint32_t data_base, std::uint32_t data_limit) {
    const bool all_64_columns = std::ranges::all_of(
        source, [](const BlockPlacement& block) { return block.columns == GELU_BLOCK_COLUMNS; });
    if (source.empty() || data_base % KERNEL_ALIGNMENT != 0 || data_base >= data_limit ||
        !all_64_columns) {
        return graph_error("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM");
    }
    for (const BlockPlacement& block : source) {
        if (block.tile >= schedule.tile_count) {
            return graph_error(cat("blocked C16-to-A16 GeLU block on tile ", block.tile,
                                   " is outside the schedule's ", schedule.tile_count, " tiles"));
        }
    }
    return {};
}

// Builds the command for one block. It runs on the block's tile, passes the source tensor in both
// input slots, and takes its arguments from worker_split of the row count. The GeluForm picks the
// tanh kernel name or the plain one.
KernelCommand gelu_command(const BlockPlacement& block, TensorId output, GeluForm form) {
    return KernelCommand{
        .tile = block.tile,
        .output = output,
        .inputs = {block.tensor, block.tensor},
        .arguments = worker_split(block.rows),
        .specialization = SpecializationKey{.operation = form == GeluForm::Tanh
                                                             ? "gelu_tanh_f16_c16_to_a16"_static
                                                             : "gelu_f16_c16_to_a16"_static,
                                            .shape = {block.rows, block.columns},
                                            .worker_count = TILE_WORKERS,
                                            .role = "blocked-gelu"_static,
                                            .alignment = KERNEL_ALIGNMENT},
        .metadata = {{"label", "blocked GeLU"},
                     {"row_start", std::to_string(block.row_start)},
                     {"column_start", std::to_string(block.column_start)}}};
}

// Appends a single compute phase with one command and one fresh output per source block, in source
// order. Each output copies its source placement and replaces only the tensor id and the address,
// so its tile, rows and column start match the input.
Result<std::vector<BlockPlacement>> append_gelu(Schedule& schedule,
                                                std::span<const BlockPlacement> source,
                                                std::uint32_t data_base, std::uint32_t data_limit,
                                                GeluForm form) {
    VEXA_TRY(check_source(schedule, source, data_base, data_limit));
    // The new phase gets the current phase count as its index because it is pushed only after the
    // loop. Allocations made before that push already use this index as their start.
    const std::uint64_t phase = schedule.phases.size();
    // Ids are handed out in block order from this first value, so result.front() holds the lowest
    // one.
    VEXA_TRY_ASSIGN(auto next_tensor, first_fresh_tensors(schedule, source.size()));
    // Storage whose lifetime ends before this phase is free; the still-live sources are not.
    VEXA_TRY_ASSIGN(auto occupied,
                    occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, phase,
                                               END_OF_PROGRAM, data_base, data_limit));
    // Low placement packs outputs toward data_base. Every address is a multiple of
    // KERNEL_ALIGNMENT and lies inside [data_base, data_limit).
    const MemoryConstraint constraint{.base = data_base,
                                      .limit = data_limit,
                                      .alignment = KERNEL_ALIGNMENT,
                                      .placement = MemoryPlacement::Low};

    std::vector<BlockPlacement> result;
    result.reserve(source.size());
    Phase::Compute compute{.op = OpId{phase}, .commands = {}};
    compute.commands.reserve(source.size());
    for (const BlockPlacement& block : source) {
        // At most 65535 rows of 64 FP16 values, well inside 32 bits.
        const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * F16_BYTES;
        // Passing this tile's list lets each placement shrink the free space seen by later blocks
        // on the same tile. When no room is left, the error returns early, after earlier outputs
        // were already pushed.
        VEXA_TRY_ASSIGN(auto address,
                        allocate_from_occupied(occupied[block.tile], bytes, constraint));
        BlockPlacement output = block;
        output.tensor = TensorId{next_tensor++};
        output.address = address;
        // The output is live from this phase to END_OF_PROGRAM, so later appends scanning the
        // allocations treat it as occupied.
        schedule.allocations.push_back(home_allocation(output.tensor, output.tile, output.address,
                                                       bytes, phase, END_OF_PROGRAM));
        compute.commands.push_back(gelu_command(block, output.tensor, form));
        result.push_back(output);
    }
    // Pushing the phase last keeps its position equal to `phase`, matching the OpId and the
    // live_from values recorded above.
    schedule.phases.emplace_back(std::move(compute));
    if (!result.empty()) {
        name_tensors(schedule, result.front().tensor, 1, result.size(), "GeLU output block");
    }
    return result;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, GeluForm form) {
    // Any value other than Tanh prints as "Erf".
    return os << (form == GeluForm::Tanh ? "Tanh" : "Erf");
}

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit, GeluForm form) {
    // The checkpoint is taken before append_gelu changes the schedule, so a failed append returns
    // it to this state, undoing any pushed allocations.
    const ScheduleCheckpoint checkpoint(schedule);
    return checkpoint.restore_on_error(schedule,
                                       append_gelu(schedule, source, data_base, data_limit, form));
}

}  // namespace vexa::rowwise
