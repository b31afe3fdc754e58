/*
 * Joins side-by-side A16 column blocks into wider blocks by appending one exchange phase and one
 * compute phase to the schedule. `part_columns` first checks that every block has one width that
 * divides the joined width. Each block whose `column_start` is a multiple of the joined width then
 * starts a joined block, allocated in the arena on that block's own tile. Each part of that joined
 * block is staged to that tile when it lives elsewhere, then copied by a command into a panel
 * alias at its place in the joined layout. The joined blocks are returned in the order of the
 * blocks that start them.
 */
#include "a16_block_join.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "memory/tile_cursors.hpp"
#include "rowwise/append_support.hpp"
#include "schedule/copy_command.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::model {
namespace {

using namespace literals;
using support::cat;

// (row_start, rows, column_start) of a block.
using BlockKey = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;

// The product is computed in 32 bits; `part_columns` limits each part to one transfer before the
// join relies on this size.
std::uint32_t block_bytes(const BlockPlacement& block) {
    return std::uint32_t{block.rows} * block.columns * F16_BYTES;
}

// Copies `part` (its home, or what the exchange staged on `tile`) into `panels`.
KernelCommand copy_command(const BlockPlacement& part, std::uint16_t tile, TensorId panels) {
    return copy_u64_command(tile, panels, part.tensor, block_bytes(part), "A16 block join"_static,
                            {{"column_start", std::to_string(part.column_start)},
                             {"label", "join A16 blocks"},
                             {"row_start", std::to_string(part.row_start)}});
}

// Returns the shared part width. For example, joining to 128 columns with 64-column parts passes,
// while 48-column parts fail because 128 % 48 != 0. Requiring `column_start` to be a multiple of
// the width lets the join find each part at `first.column_start` plus a whole number of widths.
Result<std::uint16_t> part_columns(const Schedule& schedule, std::span<const BlockPlacement> blocks,
                                   std::uint16_t columns) {
    if (blocks.empty()) {
        return graph_error("A16 block join has no blocks");
    }
    const std::uint16_t width = blocks.front().columns;
    // Rejecting zero here keeps the `%` tests below from dividing by zero.
    if (width == 0 || columns == 0) {
        return graph_error("A16 block join needs blocks and joined blocks of at least one column");
    }
    for (const BlockPlacement& block : blocks) {
        if (block.columns != width || width % A16_PANEL_COLUMNS != 0 || columns % width != 0 ||
            block.column_start % width != 0) {
            return graph_error(cat("A16 block join needs blocks of one width (a multiple of ",
                                   A16_PANEL_COLUMNS, " columns) that divides ", columns));
        }
        if (block.tile >= schedule.tile_count) {
            return graph_error(cat("A16 block join tile ", block.tile,
                                   " is outside the schedule's ", schedule.tile_count, " tiles"));
        }
        // Each moved part travels as a single transfer, so a larger part is refused rather than
        // split.
        if (block_bytes(block) > exchange::MAX_TRANSFER_BYTES) {
            return graph_error(cat("A16 block join part of ", block_bytes(block),
                                   " bytes is more than one transfer carries (",
                                   exchange::MAX_TRANSFER_BYTES, ")"));
        }
    }
    return width;
}

}  // namespace

Result<std::vector<BlockPlacement>> append_a16_block_join(Schedule& schedule,
                                                          std::span<const BlockPlacement> blocks,
                                                          std::uint16_t columns,
                                                          const MemoryArena& arena) {
    VEXA_TRY_ASSIGN(const std::uint16_t width, part_columns(schedule, blocks, columns));
    // The staging cursors built below take only a tile count and an alignment, so they know
    // nothing of what the schedule already holds in the window.
    VEXA_TRY(memory::check_window_clear_after(schedule));
    std::map<BlockKey, const BlockPlacement*> by_position;
    std::size_t joined_count = 0;
    for (const BlockPlacement& block : blocks) {
        // The key leaves out the tile, so two blocks covering the same rows and columns count as
        // duplicates even when they sit on different tiles.
        if (!by_position.try_emplace({block.row_start, block.rows, block.column_start}, &block)
                 .second) {
            return graph_error(cat("A16 block join has two blocks for rows ", block.row_start, "+",
                                   block.rows, " columns ", block.column_start));
        }
        // For example, with `columns` 128 and parts at columns 0, 64, 128 and 192, the parts at 0
        // and 128 start the two joined blocks.
        if (block.column_start % columns == 0) {
            ++joined_count;
        }
    }
    // Both phases are appended at the end in this order, so their numbers are the current phase
    // count and the next one.
    const std::uint64_t exchange_phase = schedule.phases.size();
    const std::uint64_t compute_phase = exchange_phase + 1;
    // One tensor per joined block and one panel alias per part.
    VEXA_TRY_ASSIGN(auto next_tensor,
                    rowwise::first_fresh_tensors(schedule, joined_count + blocks.size()));
    // Occupancy is taken at the compute phase, the phase in which the joined blocks' lifetimes
    // begin.
    VEXA_TRY_ASSIGN(auto occupied,
                    rowwise::occupancy_from(schedule, compute_phase, arena.base, arena.limit));
    const MemoryConstraint constraint{.base = arena.base,
                                      .limit = arena.limit,
                                      .alignment = GEMM_KERNEL_ALIGNMENT,
                                      .placement = MemoryPlacement::Low};
    memory::TileCursors window =
        memory::staging_window(schedule.tile_count, PLANNER_STAGING_ALIGNMENT);

    std::vector<BlockPlacement> joined;
    joined.reserve(joined_count);
    std::vector<Allocation> allocations;
    std::vector<TensorNameGrid> names;
    Phase::Exchange exchange;
    Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
    for (const BlockPlacement& first : blocks) {
        if (first.column_start % columns != 0) {
            continue;
        }
        // This is computed in 64 bits because up to 65535 rows × 65535 columns × 2 bytes can pass
        // 32 bits.
        const std::uint64_t joined_bytes = std::uint64_t{first.rows} * columns * F16_BYTES;
        if (joined_bytes > UINT32_MAX) {
            return memory_error("A16 block join block size overflow");
        }
        const auto bytes = static_cast<std::uint32_t>(joined_bytes);
        // The joined block goes on the tile of its first part, so that part needs no transfer.
        VEXA_TRY_ASSIGN(auto address,
                        allocate_from_occupied(occupied[first.tile], bytes, constraint));
        // `block_column` counts joined blocks rather than parts: a `column_start` of 128 with
        // `columns` 128 gives 1. The row coordinates come from the first part, and the lookup key
        // forces every other part to match them.
        const BlockPlacement block{
            .tensor = TensorId{next_tensor++},
            .tile = first.tile,
            .address = address,
            .block_row = first.block_row,
            .block_column = static_cast<std::uint16_t>(first.column_start / columns),
            .row_start = first.row_start,
            .rows = first.rows,
            .column_start = first.column_start,
            .columns = columns};
        // The joined block is written in the compute phase and stays reserved to the end of the
        // program.
        allocations.push_back(home_allocation(block.tensor, block.tile, block.address, bytes,
                                              compute_phase, END_OF_PROGRAM));
        const std::string name = cat("joined block rows ", block.row_start, '+', block.rows,
                                     " columns ", block.column_start, '+', columns);
        names.push_back({.first = block.tensor, .name = name});
        for (std::uint16_t offset = 0; offset < columns; offset += width) {
            // Using 32 bits means a column past 65535 is reported as missing below, instead of
            // wrapping to the key of another block.
            const std::uint32_t column = std::uint32_t{first.column_start} + offset;
            const auto found = column > UINT16_MAX
                                   ? by_position.end()
                                   : by_position.find({first.row_start, first.rows,
                                                       static_cast<std::uint16_t>(column)});
            if (found == by_position.end()) {
                return graph_error(cat("A16 block join has no block for rows ", first.row_start,
                                       "+", first.rows, " columns ", column));
            }
            const BlockPlacement& part = *found->second;
            if (part.tile != block.tile) {
                // Each part from another tile takes the next free window space on the joining
                // tile. Its staging record runs from the exchange phase to the compute phase, so
                // it still holds the bytes when the copy reads them.
                auto staged = window.take(block.tile, block_bytes(part));
                if (!staged) {
                    return memory_error(
                        cat("A16 block join exhausts tile ", block.tile, " exchange window"));
                }
                exchange.transfers.push_back(Transfer{.source_tile = part.tile,
                                                      .destination_tile = block.tile,
                                                      .tensor = part.tensor,
                                                      .bytes = block_bytes(part)});
                allocations.push_back(staging_allocation(part.tensor, block.tile, *staged,
                                                         block_bytes(part), exchange_phase,
                                                         compute_phase));
            }
            // The part's panels inside the joined block: they name its storage for the copy
            // without reserving it again, hence the empty lifetime.
            const TensorId panels{next_tensor++};
            // Panels are laid out one after another, each holding every row. So a part at `offset`
            // starts after `offset / A16_PANEL_COLUMNS` whole panels, each `rows ×
            // A16_PANEL_ROW_BYTES` long.
            const std::uint32_t panel_offset =
                std::uint32_t{block.rows} * (offset / A16_PANEL_COLUMNS) * A16_PANEL_ROW_BYTES;
            allocations.push_back(home_allocation(panels, block.tile, block.address + panel_offset,
                                                  block_bytes(part), compute_phase, compute_phase));
            names.push_back({.first = panels, .name = cat("columns ", column, " of ", name)});
            // The copy reads `part.tensor` on the joining tile: the part's home when it is local,
            // otherwise the staging record added above.
            compute.commands.push_back(copy_command(part, block.tile, panels));
        }
        joined.push_back(block);
    }
    schedule.allocations.insert(schedule.allocations.end(), allocations.begin(), allocations.end());
    // The exchange is appended before the compute, matching the numbers `exchange_phase` and
    // `compute_phase` that the records above already use.
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
    std::ranges::move(names, std::back_inserter(schedule.tensor_names));
    return joined;
}

}  // namespace vexa::model
