// Both operators take one occupancy snapshot of their data range for [compute phase, end) and
// place every new shard from it, so shards sharing a tile never collide and the schedule's
// allocations are scanned once. Blocks are found through an ordered map keyed by
// (row_start, rows, column_start), so a gather of n blocks costs O(n log n).
#include "vexa/rowwise/c16_row_shards.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "append_support.hpp"
#include "memory/occupied_intervals.hpp"
#include "memory/tile_cursors.hpp"
#include "schedule/checkpoint.hpp"
#include "schedule/copy_command.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::rowwise {
namespace {

using exchange::MAX_TRANSFER_BYTES;
using namespace literals;
using support::cat;

// The shards feed GEMMs as A16 operands.
constexpr std::uint32_t SHARD_ALIGNMENT = GEMM_KERNEL_ALIGNMENT;
// The A16 form stores a shard as consecutive panels of PANEL_COLUMNS columns, each rows ×
// PANEL_ROW_BYTES bytes, and the panel offsets below rely on this layout.
constexpr std::uint32_t PANEL_ROW_BYTES = A16_PANEL_ROW_BYTES;
constexpr std::uint16_t PANEL_COLUMNS = A16_PANEL_COLUMNS;

using BlockKey = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;

Result<void> check_tile(std::string_view operation, std::uint16_t tile, std::uint16_t tile_count) {
    if (tile >= tile_count) {
        return graph_error(
            cat(operation, " tile ", tile, " is outside the schedule's ", tile_count, " tiles"));
    }
    return {};
}

// The data range must start on a shard-aligned address and be non-empty. The limit itself need not
// be aligned.
bool aligned_range(std::uint32_t data_base, std::uint32_t data_limit) {
    return data_base % SHARD_ALIGNMENT == 0 && data_base < data_limit;
}

// Requests must cover whole blocks: columns a non-zero multiple of C16_BLOCK_COLUMNS and
// column_start on a block boundary, so each request maps onto block keys exactly.
Result<void> check_requests(const Schedule& schedule, std::span<const C16RowShardRequest> requests,
                            std::uint32_t data_base, std::uint32_t data_limit) {
    if (requests.empty() || !aligned_range(data_base, data_limit)) {
        return graph_error("C16 row-shard gather requires 64-column blocks and aligned SRAM");
    }
    for (const C16RowShardRequest& request : requests) {
        if (request.columns == 0 || request.columns % C16_BLOCK_COLUMNS != 0 ||
            request.column_start % C16_BLOCK_COLUMNS != 0) {
            return graph_error("C16 row-shard gather requires 64-column blocks and aligned SRAM");
        }
        VEXA_TRY(check_tile("C16 row-shard gather", request.tile, schedule.tile_count));
    }
    return {};
}

// The command copies one block into the shard's panel alias. Work is split by the block's rows, so
// a block of 100 rows gives arguments [100, 16, 4] over the six workers.
KernelCommand gather_command(const BlockPlacement& block, std::uint16_t tile, TensorId output) {
    return KernelCommand{
        .tile = tile,
        .output = output,
        .inputs = {block.tensor, block.tensor},
        .arguments = worker_split(block.rows),
        .specialization = SpecializationKey{.operation = "copy_f16_c16_to_a16"_static,
                                            .shape = {block.rows, block.columns},
                                            .worker_count = TILE_WORKERS,
                                            .role = "c16-to-a16-row-shard"_static,
                                            .alignment = KERNEL_ALIGNMENT},
        .metadata = {{"label", "gather C16 block into A16 row shard"},
                     {"row_start", std::to_string(block.row_start)},
                     {"column_start", std::to_string(block.column_start)}}};
}

Result<std::vector<RowShardPlacement>> append_gather(Schedule& schedule,
                                                     std::span<const BlockPlacement> blocks,
                                                     std::span<const C16RowShardRequest> requests,
                                                     std::uint32_t data_base,
                                                     std::uint32_t data_limit) {
    // All argument checks and the window check run before any lookup, numbering or allocation.
    VEXA_TRY(check_requests(schedule, requests, data_base, data_limit));
    VEXA_TRY(memory::check_window_clear_after(schedule));
    std::map<BlockKey, const BlockPlacement*> by_position;
    // Block tiles are checked even for blocks that no request uses. The first block with a key
    // wins, and a later duplicate is ignored.
    for (const BlockPlacement& block : blocks) {
        VEXA_TRY(check_tile("C16 row-shard gather", block.tile, schedule.tile_count));
        by_position.try_emplace({block.row_start, block.rows, block.column_start}, &block);
    }
    const std::uint64_t exchange_phase = schedule.phases.size();
    const std::uint64_t compute_phase = exchange_phase + 1;
    std::uint64_t block_count = 0;
    // Blocks are counted up front so every tensor number is reserved at once. Requests two and
    // three blocks wide need 2 shard tensors plus 5 aliases, 7 numbers in all.
    for (const C16RowShardRequest& request : requests) {
        block_count += request.columns / C16_BLOCK_COLUMNS;
    }
    // One shard tensor per request and one output alias per block.
    VEXA_TRY_ASSIGN(auto next_tensor, first_fresh_tensors(schedule, requests.size() + block_count));
    VEXA_TRY_ASSIGN(auto occupied, occupancy_from(schedule, compute_phase, data_base, data_limit));
    // New shards go inside [data_base, data_limit) at SHARD_ALIGNMENT, placed low.
    const MemoryConstraint constraint{.base = data_base,
                                      .limit = data_limit,
                                      .alignment = SHARD_ALIGNMENT,
                                      .placement = MemoryPlacement::Low};

    std::vector<RowShardPlacement> result;
    result.reserve(requests.size());
    std::vector<Allocation> allocations;
    std::vector<TensorNameGrid> views;
    Phase::Exchange exchange;
    Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
    memory::TileCursors window =
        memory::staging_window(schedule.tile_count, PLANNER_STAGING_ALIGNMENT);
    for (const C16RowShardRequest& request : requests) {
        // At most 65535 rows of 65535 FP16 values: checked against 32 bits below.
        const std::uint64_t shard_bytes = std::uint64_t{request.rows} * request.columns * F16_BYTES;
        if (shard_bytes > UINT32_MAX) {
            return memory_error("C16 row-shard gather shard size overflow");
        }
        VEXA_TRY_ASSIGN(auto address, allocate_from_occupied(
                                          occupied[request.tile],
                                          static_cast<std::uint32_t>(shard_bytes), constraint));
        const RowShardPlacement shard{.tile = request.tile,
                                      .row_start = request.row_start,
                                      .rows = request.rows,
                                      .columns = request.columns,
                                      .tensor = TensorId{next_tensor++},
                                      .address = address};
        // The shard's own storage is reserved from the compute phase that fills it to program end,
        // so later appends see it as occupied.
        allocations.push_back(home_allocation(shard.tensor, shard.tile, shard.address,
                                              static_cast<std::uint32_t>(shard_bytes),
                                              compute_phase, END_OF_PROGRAM));
        // The loop takes one step per block across the request's width, with offset counted from
        // column_start. A request at column_start 128, two blocks wide, looks up 128 and 128 +
        // C16_BLOCK_COLUMNS.
        for (std::uint32_t offset = 0; offset < request.columns; offset += C16_BLOCK_COLUMNS) {
            const auto column = static_cast<std::uint16_t>(request.column_start + offset);
            const auto found = by_position.find({request.row_start, request.rows, column});
            // A block must exist at exactly this row range and column and be exactly one block
            // wide. A wider block under the same key is rejected too.
            if (found == by_position.end() || found->second->columns != C16_BLOCK_COLUMNS) {
                return graph_error(cat("C16 row-shard gather has no block for rows ",
                                       request.row_start, "+", request.rows, " columns ", column));
            }
            const BlockPlacement& block = *found->second;
            const std::uint32_t block_bytes = std::uint32_t{block.rows} * block.columns * F16_BYTES;
            // A block already on the request tile is read in place. Only a remote block is
            // transferred and staged, and it must fit one transfer because it crosses whole.
            if (block.tile != request.tile) {
                if (block_bytes > MAX_TRANSFER_BYTES) {
                    return graph_error(cat("C16 row-shard gather block of rows ", block.row_start,
                                           "+", block.rows, " columns ", column, " is ",
                                           block_bytes, " bytes, more than one transfer carries (",
                                           MAX_TRANSFER_BYTES, ")"));
                }
                // This fails once the tile's window can no longer fit the block. The schedule is
                // still untouched at this point, and the checkpoint in the public entry covers the
                // error path.
                auto staged = window.take(request.tile, block_bytes);
                if (!staged) {
                    return memory_error(cat("C16 row-shard gather exhausts tile ", request.tile,
                                            " exchange window"));
                }
                exchange.transfers.push_back(Transfer{.source_tile = block.tile,
                                                      .destination_tile = request.tile,
                                                      .tensor = block.tensor,
                                                      .bytes = block_bytes});
                // The staged copy sits on the request tile and lives from the exchange that writes
                // it to the compute phase that reads it.
                allocations.push_back(staging_allocation(block.tensor, request.tile, *staged,
                                                         block_bytes, exchange_phase,
                                                         compute_phase));
            }
            // The block's four panels: it names the shard's storage for the command without
            // reserving it again, hence the empty lifetime.
            const std::uint32_t panel_offset =
                std::uint32_t{request.rows} * (offset / PANEL_COLUMNS) * PANEL_ROW_BYTES;
            // Earlier blocks of the request fill offset / PANEL_COLUMNS panels of rows ×
            // PANEL_ROW_BYTES each, so this alias starts right after them. If a block spans four
            // panels, the third block starts 8 × rows × PANEL_ROW_BYTES into the shard.
            const TensorId panels{next_tensor++};
            allocations.push_back(home_allocation(panels, shard.tile, shard.address + panel_offset,
                                                  block_bytes, compute_phase, compute_phase));
            // The alias is named after its column and the shard's rows, e.g. "columns 128 of row
            // shard rows 0+64".
            views.push_back({.first = panels,
                             .name = cat("columns ", column, " of row shard rows ", shard.row_start,
                                         '+', shard.rows)});
            // Each block becomes one command, which reads the block tensor and writes the panel
            // alias on the request tile.
            compute.commands.push_back(gather_command(block, request.tile, panels));
        }
        result.push_back(shard);
    }
    // Allocations, both phases and names are appended only after every request has succeeded. The
    // phase indices computed above assume no other phase is appended in between.
    schedule.allocations.insert(schedule.allocations.end(), allocations.begin(), allocations.end());
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
    name_row_shards(schedule, result, "row shard");
    // Shard names come first, then the block aliases in request order.
    std::ranges::move(views, std::back_inserter(schedule.tensor_names));
    return result;
}

// One piece of a shard that one transfer can carry: `panels` whole 16-column panels starting at
// panel `first_panel`, contiguous in the A16 form.
struct ShardPiece {
    // Byte offset of the piece within the shard, and its length, both whole multiples of rows ×
    // PANEL_ROW_BYTES.
    std::uint32_t offset = 0;
    std::uint32_t bytes = 0;
};

// Splits a shard into runs of whole panels, each run as many panels as one transfer carries. If a
// transfer holds 3 panels and the shard has 8, pieces start at panels 0, 3 and 6, and the last
// holds 2.
std::vector<ShardPiece> shard_pieces(const RowShardPlacement& shard) {
    const std::uint32_t panel_bytes = std::uint32_t{shard.rows} * PANEL_ROW_BYTES;
    const std::uint32_t panels = shard.columns / PANEL_COLUMNS;
    // Keeping at least one panel per piece lets the loop advance even when a single panel exceeds
    // a transfer. check_move rejects such shards before they reach this point.
    const std::uint32_t per_piece = std::max<std::uint32_t>(1, MAX_TRANSFER_BYTES / panel_bytes);
    std::vector<ShardPiece> pieces;
    for (std::uint32_t first = 0; first < panels; first += per_piece) {
        const std::uint32_t count = std::min(per_piece, panels - first);
        pieces.push_back(ShardPiece{.offset = first * panel_bytes, .bytes = count * panel_bytes});
    }
    return pieces;
}

KernelCommand move_command(const RowShardPlacement& source, std::uint16_t tile, TensorId input,
                           TensorId output, std::uint32_t bytes) {
    // A copy command on the target tile from `input` to `output` over `bytes`, tagged with the
    // source shard's rows.
    return copy_u64_command(tile, output, input, bytes, "row-shard-move"_static,
                            {{"label", "move row shard"},
                             {"row_start", std::to_string(source.row_start)},
                             {"rows", std::to_string(source.rows)}});
}

Result<void> check_move(const Schedule& schedule, std::span<const RowShardPlacement> shards,
                        std::span<const std::uint16_t> tiles, std::uint32_t data_base,
                        std::uint32_t data_limit) {
    // Needs one target tile per shard, and applies the same aligned, non-empty data range rule as
    // the gather.
    if (shards.empty() || shards.size() != tiles.size() || !aligned_range(data_base, data_limit)) {
        return graph_error("row-shard move requires one tile per shard and aligned SRAM");
    }
    for (std::size_t i = 0; i < shards.size(); ++i) {
        // The shard's current tile and its target tile must both exist in the schedule.
        for (std::uint16_t tile : {shards[i].tile, tiles[i]}) {
            VEXA_TRY(check_tile("row-shard move", tile, schedule.tile_count));
        }
        // Whole panels, and one panel (rows x 32 bytes) within one transfer.
        if (shards[i].rows == 0 || shards[i].columns == 0 ||
            shards[i].columns % PANEL_COLUMNS != 0 ||
            std::uint32_t{shards[i].rows} * PANEL_ROW_BYTES > MAX_TRANSFER_BYTES) {
            return graph_error("row-shard move requires one tile per shard and aligned SRAM");
        }
    }
    return {};
}

Result<std::vector<RowShardPlacement>> append_move(Schedule& schedule,
                                                   std::span<const RowShardPlacement> shards,
                                                   std::span<const std::uint16_t> tiles,
                                                   std::uint32_t data_base,
                                                   std::uint32_t data_limit) {
    VEXA_TRY(check_move(schedule, shards, tiles, data_base, data_limit));
    VEXA_TRY(memory::check_window_clear_after(schedule));
    const std::uint64_t exchange_phase = schedule.phases.size();
    const std::uint64_t compute_phase = exchange_phase + 1;
    // Pieces are counted up front so every tensor number is reserved at once. Two shards of 3 and
    // 1 pieces need 2 + 2 × 4 = 10 numbers.
    std::uint64_t piece_count = 0;
    for (const RowShardPlacement& shard : shards) {
        piece_count += shard_pieces(shard).size();
    }
    // One new shard per shard, and a source view and a target view per piece.
    VEXA_TRY_ASSIGN(auto next_tensor,
                    first_fresh_tensors(schedule, shards.size() + 2 * piece_count));
    VEXA_TRY_ASSIGN(auto occupied, occupancy_from(schedule, compute_phase, data_base, data_limit));
    const MemoryConstraint constraint{.base = data_base,
                                      .limit = data_limit,
                                      .alignment = SHARD_ALIGNMENT,
                                      .placement = MemoryPlacement::Low};
    std::vector<RowShardPlacement> result;
    result.reserve(shards.size());
    std::vector<Allocation> allocations;
    std::vector<TensorNameGrid> views;
    Phase::Exchange exchange;
    Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
    memory::TileCursors window =
        memory::staging_window(schedule.tile_count, PLANNER_STAGING_ALIGNMENT);
    for (std::size_t i = 0; i < shards.size(); ++i) {
        const RowShardPlacement& source = shards[i];
        const auto bytes = static_cast<std::uint32_t>(source.bytes());
        // Target storage comes from the same snapshot at SHARD_ALIGNMENT in the data range, even
        // when the target tile equals the shard's current tile.
        VEXA_TRY_ASSIGN(auto address,
                        allocate_from_occupied(occupied[tiles[i]], bytes, constraint));
        // The moved shard copies every placement field, then takes the new tile, tensor and
        // address.
        RowShardPlacement target = source;
        target.tile = tiles[i];
        target.tensor = TensorId{next_tensor++};
        target.address = address;
        allocations.push_back(home_allocation(target.tensor, target.tile, target.address, bytes,
                                              compute_phase, END_OF_PROGRAM));
        for (const ShardPiece& piece : shard_pieces(source)) {
            // The piece under a name of its own on both sides: read by this exchange and copy.
            const TensorId from{next_tensor++};
            const TensorId to{next_tensor++};
            // The source view's lifetime runs from the exchange phase to one past the compute
            // phase. The target view has an empty lifetime, like the gather's panel aliases, and
            // only names part of the target shard.
            allocations.push_back(home_allocation(from, source.tile, source.address + piece.offset,
                                                  piece.bytes, exchange_phase, compute_phase + 1));
            allocations.push_back(home_allocation(to, target.tile, target.address + piece.offset,
                                                  piece.bytes, compute_phase, compute_phase));
            // A piece that stays on one tile needs no transfer, and the copy reads the source view
            // in place.
            if (source.tile != target.tile) {
                auto staged = window.take(target.tile, piece.bytes);
                if (!staged) {
                    return memory_error(
                        cat("row-shard move exhausts tile ", target.tile, " exchange window"));
                }
                exchange.transfers.push_back(Transfer{.source_tile = source.tile,
                                                      .destination_tile = target.tile,
                                                      .tensor = from,
                                                      .bytes = piece.bytes});
                // The staged piece is registered under the source view's tensor on the target tile
                // and lives across the exchange and compute phases.
                allocations.push_back(staging_allocation(from, target.tile, *staged, piece.bytes,
                                                         exchange_phase, compute_phase));
            }
            compute.commands.push_back(move_command(source, target.tile, from, to, piece.bytes));
            const std::string piece_name =
                cat(" of row shard rows ", source.row_start, '+', source.rows, " bytes ",
                    piece.offset, '+', piece.bytes);
            views.push_back({.first = from, .name = "moving piece" + piece_name});
            views.push_back({.first = to, .name = "moved piece" + piece_name});
        }
        // Result shards keep the caller's order, one per input shard.
        result.push_back(target);
    }
    schedule.allocations.insert(schedule.allocations.end(), allocations.begin(), allocations.end());
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
    name_row_shards(schedule, result, "moved row shard");
    std::ranges::move(views, std::back_inserter(schedule.tensor_names));
    return result;
}

}  // namespace

// Prints each field of a request, for diagnostics.
std::ostream& operator<<(std::ostream& os, const C16RowShardRequest& request) {
    return os << "C16RowShardRequest { tile: " << request.tile
              << ", row_start: " << request.row_start << ", rows: " << request.rows
              << ", column_start: " << request.column_start << ", columns: " << request.columns
              << " }";
}

Result<std::vector<RowShardPlacement>> append_c16_blocks_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> blocks,
    std::span<const C16RowShardRequest> requests, std::uint32_t data_base,
    std::uint32_t data_limit) {
    // The checkpoint is built before append_gather runs. restore_on_error puts the schedule back
    // as captured if the gather returns an error.
    const ScheduleCheckpoint checkpoint(schedule);
    return checkpoint.restore_on_error(
        schedule, append_gather(schedule, blocks, requests, data_base, data_limit));
}

Result<std::vector<RowShardPlacement>> append_move_row_shards(
    Schedule& schedule, std::span<const RowShardPlacement> shards,
    std::span<const std::uint16_t> tiles, std::uint32_t data_base, std::uint32_t data_limit) {
    const ScheduleCheckpoint checkpoint(schedule);
    // Applies the same rollback as the gather entry, this time around the move.
    return checkpoint.restore_on_error(schedule,
                                       append_move(schedule, shards, tiles, data_base, data_limit));
}

}  // namespace vexa::rowwise
