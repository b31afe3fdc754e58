// What the row-shard operators share while they append phases to a caller's schedule: fresh
// tensor numbers, the kernel conventions, and undoing a failed append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::rowwise {

// Worker contexts of every row-shard kernel.

// The arguments [n, n / 6, n mod 6] that split `n` work units over the six workers.
inline std::vector<std::uint32_t> worker_split(std::uint32_t units) {
    return {units, units / TILE_WORKERS, units % TILE_WORKERS};
}

// The first of `count` fresh tensor numbers: 1 + the largest tensor number among the schedule's
// allocations, or 1 when there are none. Fails with "tensor ID overflow" when the last of them
// would not fit a machine word.
[[nodiscard]] Result<std::uint64_t> first_fresh_tensors(const Schedule& schedule,
                                                        std::uint64_t count);

// Where new storage written in `compute_phase` may go in [data_base, data_limit): storage live
// from that phase on is occupied, storage that ended before it is free. The exchange window is
// occupied too: what the exchange phase before stages there is read by the same compute phase.
[[nodiscard]] Result<OccupiedByTile> occupancy_from(const Schedule& schedule,
                                                    std::uint64_t compute_phase,
                                                    std::uint32_t data_base,
                                                    std::uint32_t data_limit);

// Names every shard "`what` rows R+N" after the rows it holds.
void name_row_shards(Schedule& schedule, std::span<const RowShardPlacement> shards,
                     std::string_view what);

}  // namespace vexa::rowwise
