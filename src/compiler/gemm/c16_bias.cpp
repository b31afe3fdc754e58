// Everything the bias add appends is built first (bias homes, staging, transfers, commands) and
// added to the schedule only once nothing can fail any more.
#include "vexa/gemm/c16_bias.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "memory/occupied_intervals.hpp"
#include "memory/tile_cursors.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/schedule/compose.hpp"
#include "vexa/target/machine.hpp"

namespace vexa {
namespace {

using namespace literals;
using support::cat;

constexpr std::uint16_t C16_BLOCK_COLUMNS = 64;
// The bias kernel reads its operands in 8-byte units.

Result<void> validate(std::span<const BlockPlacement> output, MemoryArena window,
                      std::uint16_t tile_count) {
    // Rejects empty output, a window whose base is not a multiple of KERNEL_ALIGNMENT, an empty or
    // inverted window, and any block that is not exactly C16_BLOCK_COLUMNS wide. `all_of` is true
    // on an empty span, so emptiness needs its own test.
    const bool wide_blocks = std::ranges::all_of(
        output, [](const BlockPlacement& block) { return block.columns == C16_BLOCK_COLUMNS; });
    if (output.empty() || window.base % KERNEL_ALIGNMENT != 0 || window.base >= window.limit ||
        !wide_blocks) {
        return graph_error("C16 bias add requires 64-column output blocks and aligned SRAM");
    }
    for (const BlockPlacement& block : output) {
        // Later steps index per-tile state (`occupied[block.tile]`, the staging cursors) by this
        // tile, so it must be below the schedule's tile count.
        if (block.tile >= tile_count) {
            return graph_error(cat("C16 output block on tile ", block.tile,
                                   " is outside the schedule's ", tile_count, " tiles"));
        }
    }
    return {};
}

// The staged copies are packed from the bottom of the exchange window, so no bias may be stored
// there.
Result<void> check_arenas_clear_of_window(std::span<const MemoryArena> arenas) {
    for (const MemoryArena& arena : arenas) {
        // A half-open overlap test between [base, limit) and the window. An arena ending exactly
        // at VEXA21_EXCHANGE_WINDOW_BASE has `limit > BASE` false and passes.
        if (arena.base < VEXA21_EXCHANGE_WINDOW_LIMIT &&
            arena.limit > VEXA21_EXCHANGE_WINDOW_BASE) {
            return memory_error(cat("C16 bias arena 0x", support::hex(arena.base), "..0x",
                                    support::hex(arena.limit), " overlaps the exchange window 0x",
                                    support::hex(VEXA21_EXCHANGE_WINDOW_BASE), "..0x",
                                    support::hex(VEXA21_EXCHANGE_WINDOW_LIMIT)));
        }
    }
    return {};
}

// The first output block of every column block 0 ..= the largest `block_column`.
Result<std::vector<const BlockPlacement*>> first_of_each_column(
    std::span<const BlockPlacement> output) {
    // `ranges::max` needs a non-empty range, which `validate` has already ensured.
    const std::uint16_t last =
        std::ranges::max(output, {}, &BlockPlacement::block_column).block_column;
    // There is one slot per column index. For example, block columns {0, 2} give three slots; slot
    // 1 stays null and the call fails. Only the first block of a column in output order is kept.
    // The pointers point into `output`, so they live only as long as its storage.
    std::vector<const BlockPlacement*> first(std::size_t{last} + 1, nullptr);
    for (const BlockPlacement& block : output) {
        if (first[block.block_column] == nullptr) {
            first[block.block_column] = &block;
        }
    }
    if (std::ranges::find(first, nullptr) != first.end()) {
        return graph_error("C16 output has a missing column block");
    }
    return first;
}

// One resident bias per column block, on the tile of its first output block.
Result<std::vector<BlockPlacement>> place_biases(const Schedule& schedule,
                                                 std::span<const BlockPlacement* const> columns,
                                                 std::span<const MemoryArena> arenas,
                                                 MemoryArena window,
                                                 std::vector<Allocation>& homes) {
    // The bias tensors take `columns.size()` consecutive IDs. The one for column c is `first + c`,
    // which lets `name_tensors` later name them as one range.
    const std::optional<std::uint64_t> first_tensor =
        first_fresh_tensor(schedule.allocations, columns.size());
    if (!first_tensor) {
        return graph_error("C16 bias tensor ID overflow");
    }
    VEXA_TRY_ASSIGN(OccupiedByTile occupied,
                    occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0,
                                               END_OF_PROGRAM, window.base, window.limit));
    std::vector<BlockPlacement> biases;
    biases.reserve(columns.size());
    for (std::size_t column = 0; column < columns.size(); ++column) {
        const BlockPlacement& block = *columns[column];
        // `validate` has fixed every block at 64 columns, so each bias is the same size.
        const std::uint32_t bytes = block.columns * F16_BYTES;
        VEXA_TRY_ASSIGN(std::uint32_t address,
                        allocate_from_occupied_arenas(occupied[block.tile], bytes, arenas,
                                                      KERNEL_ALIGNMENT, MemoryPlacement::Low));
        // `columns[column]` has `block_column == column`, so the bias of column c lands at
        // `biases[c]`. The staging loop relies on this indexing.
        const TensorId tensor{*first_tensor + column};
        // The bias keeps its block's tile, block row and column range, but it is a single row
        // starting at row 0.
        biases.push_back(BlockPlacement{.tensor = tensor,
                                        .tile = block.tile,
                                        .address = address,
                                        .block_row = block.block_row,
                                        .block_column = block.block_column,
                                        .row_start = 0,
                                        .rows = 1,
                                        .column_start = block.column_start,
                                        .columns = block.columns});
        // The home spans the whole program. It goes into the caller's list, not the schedule, so a
        // later failure leaves the schedule untouched.
        homes.push_back(home_allocation(tensor, block.tile, address, bytes, 0, END_OF_PROGRAM));
    }
    return biases;
}

// The add is in place: the block's tensor is both the output and the first input. Rows are split
// over TILE_WORKERS as a quotient and a remainder, so `quotient * TILE_WORKERS + remainder ==
// rows`.
KernelCommand bias_command(const BlockPlacement& block, TensorId bias) {
    const std::uint32_t rows = block.rows;
    return KernelCommand{
        .tile = block.tile,
        .output = block.tensor,
        .inputs = {block.tensor, bias},
        .arguments = {rows, rows / TILE_WORKERS, rows % TILE_WORKERS},
        .specialization = {.operation = "add_bias_f16_c16"_static,
                           .shape = {block.rows, block.columns},
                           .worker_count = TILE_WORKERS,
                           .role = "blocked-bias"_static,
                           .alignment = KERNEL_ALIGNMENT},
        .metadata = {{"column_start", std::to_string(block.column_start)},
                     {"label", "blocked bias add"},
                     {"row_start", std::to_string(block.row_start)}},
    };
}

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                        std::span<const BlockPlacement> output,
                                                        const StoragePlacement& placement) {
    // The memory window is the hull of all resident arenas, so `validate` checks alignment on the
    // lowest arena base.
    const std::span<const MemoryArena> arenas = placement.resident();
    const MemoryArena window = memory::arena_hull({arenas});
    VEXA_TRY(validate(output, window, schedule.tile_count));
    VEXA_TRY(check_arenas_clear_of_window(arenas));
    VEXA_TRY(memory::check_window_clear_after(schedule));
    // Every check and placement that can fail runs before `schedule` is touched.
    VEXA_TRY_ASSIGN(std::vector<const BlockPlacement*> columns, first_of_each_column(output));
    std::vector<Allocation> added;
    VEXA_TRY_ASSIGN(std::vector<BlockPlacement> biases,
                    place_biases(schedule, columns, arenas, window, added));

    // The exchange phase gets index `phase` and the compute phase `phase + 1`, which is also the
    // compute op ID. Staging allocations therefore live from the transfer through the compute.
    const std::uint64_t phase = schedule.phases.size();
    Phase::Exchange exchange;
    Phase::Compute compute{.op = OpId{phase + 1}, .commands = {}};
    compute.commands.reserve(output.size());
    memory::TileCursors staging =
        memory::staging_window(schedule.tile_count, PLANNER_STAGING_ALIGNMENT);
    // Output blocks of one column block on one tile share a single staged copy of its bias.
    std::set<std::pair<std::uint16_t, std::uint16_t>> staged;
    for (const BlockPlacement& block : output) {
        // The bias is found by column index, following the layout built in `place_biases`.
        const BlockPlacement& bias = biases[block.block_column];
        const std::uint32_t bytes = block.columns * F16_BYTES;
        // Staging happens only when the block's tile differs from the bias's tile.
        // `emplace(...).second` is true only the first time a (tile, column) pair is seen, so
        // later blocks of that column on that tile reuse the copy.
        if (bias.tile != block.tile && staged.emplace(block.tile, block.block_column).second) {
            auto address = staging.take(block.tile, bytes);
            // The cursor's two refusals give different errors: address arithmetic overflow, or the
            // tile's staging space running out.
            if (!address && address.error() == memory::TileCursors::Refusal::Overflow) {
                return memory_error("C16 bias staging address overflow");
            }
            if (!address) {
                return memory_error(
                    cat("C16 bias staging exhausts tile ", block.tile, " exchange window"));
            }
            // The staged copy keeps the bias's tensor ID on the destination tile, so the command
            // below names the same tensor whether the bias is resident or staged.
            exchange.transfers.push_back({bias.tile, block.tile, bias.tensor, bytes});
            added.push_back(
                staging_allocation(bias.tensor, block.tile, *address, bytes, phase, phase + 1));
        }
        // Every output block gets exactly one command, including blocks on the bias's own tile,
        // which read the resident home directly.
        compute.commands.push_back(bias_command(block, bias.tensor));
    }

    schedule.allocations.insert(schedule.allocations.end(), added.begin(), added.end());
    // The exchange phase is appended even when no transfer was needed, so both phase indices stay
    // as computed above.
    schedule.phases.push_back(std::move(exchange));
    schedule.phases.push_back(std::move(compute));
    if (!biases.empty()) {
        name_tensors(schedule, biases.front().tensor, 1, biases.size(), "bias of column block");
    }
    return biases;
}

}  // namespace vexa
