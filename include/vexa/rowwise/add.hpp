// The row-sharded residual add: one row-sharded FP16 matrix added into another, in place.
//
// Every destination shard is paired with the source shard covering the same rows (matched by
// `row_start` and `rows`, not by position). A source on the destination's own tile is read where
// it lies; a source on another tile is copied into the exchange window of the destination tile in
// one exchange phase, and one compute phase then runs an "add_f16" command per destination shard.
// No tensor is created: the destination tensors hold the sum and keep their storage and lifetimes.
//
//   Result<std::vector<RowShardPlacement>> sum =
//       append_add_f16_row_shards_in_place(schedule, attention_output, residual);
//
// The remote sources received by one tile are staged side by side from the start of its exchange
// window, each at a 4-byte boundary.
#pragma once

#include <span>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::rowwise {

// Bytes of staging one tile has for its remote sources: the whole exchange window
// [0x50000, 0x58000). A single remote source is further bounded by one transfer.
inline constexpr std::uint32_t ADD_STAGING_LIMIT_BYTES = 0x8000;

// Appends the exchange phase and the compute phase of `destination` += `source` and returns a copy
// of `destination`. Fails with "row-sharded add requires matching non-empty inputs", "row-sharded
// add shard on tile {tile} is outside the schedule's {tile_count} tiles", "row-sharded add source
// is missing", "row-sharded add inputs have incompatible columns" (columns differ or are odd) or
// "row-sharded add source exceeds the exchange window" (a remote source above
// ADD_STAGING_LIMIT_BYTES), "row-sharded add source of {bytes} bytes exceeds one exchange transfer
// of {limit} bytes" (a remote source above `exchange::MAX_TRANSFER_BYTES`, which one transfer
// cannot carry), and with `Memory` "row-sharded add staging exhausts tile {tile}
// exchange window" when the remote sources of one tile together pass the window. On failure the
// schedule is left as it was.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source);

}  // namespace vexa::rowwise
