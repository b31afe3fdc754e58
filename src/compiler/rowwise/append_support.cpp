/*
 * Helpers shared by the row-shard operators. They pick fresh tensor numbers, work out which memory
 * a new shard may take from a given compute phase on, and name shards after the rows they hold.
 */
#include "append_support.hpp"

#include <algorithm>

#include "memory/occupied_intervals.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::rowwise {

Result<std::uint64_t> first_fresh_tensors(const Schedule& schedule, std::uint64_t count) {
    const std::optional<std::uint64_t> first = first_fresh_tensor(schedule.allocations, count);
    // Turns the helper's empty optional into an error, so callers can chain it with
    // VEXA_TRY_ASSIGN.
    if (!first) {
        return graph_error("tensor ID overflow");
    }
    return *first;
}

Result<OccupiedByTile> occupancy_from(const Schedule& schedule, std::uint64_t compute_phase,
                                      std::uint32_t data_base, std::uint32_t data_limit) {
    VEXA_TRY_ASSIGN(auto occupied, occupied_intervals_by_tile(
                                       schedule.allocations, schedule.tile_count, compute_phase,
                                       END_OF_PROGRAM, data_base, data_limit));
    // The exchange window is clipped to the data range and marked occupied on every tile. A range
    // reaching past both window ends blocks the whole window, while a range that misses it leaves
    // start ≥ end and inserts nothing.
    const std::uint32_t start = std::max(data_base, VEXA21_EXCHANGE_WINDOW_BASE);
    const std::uint32_t end = std::min(data_limit, VEXA21_EXCHANGE_WINDOW_LIMIT);
    if (start < end) {
        for (OccupiedList& tile : occupied) {
            memory::insert_occupied_interval(tile, {start, end});
        }
    }
    return occupied;
}

void name_row_shards(Schedule& schedule, std::span<const RowShardPlacement> shards,
                     std::string_view what) {
    for (const RowShardPlacement& shard : shards) {
        // A shard at row_start 128 with 64 rows becomes "<what> rows 128+64".
        name_tensor(schedule, shard.tensor,
                    support::cat(what, " rows ", shard.row_start, '+', shard.rows));
    }
}

}  // namespace vexa::rowwise
