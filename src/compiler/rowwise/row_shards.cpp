/*
 * Writes a RowShardPlacement to a stream for debugging, as a named struct listing its tile, rows,
 * columns, tensor and address.
 */
#include "vexa/rowwise/row_shards.hpp"

#include "vexa/support/debug.hpp"

namespace vexa::rowwise {

std::ostream& operator<<(std::ostream& os, const RowShardPlacement& shard) {
    // Returns what finish() yields as the stream itself, so further output can be chained after
    // the placement.
    return support::DebugStruct(os, "RowShardPlacement")
        .field("tile", shard.tile)
        .field("row_start", shard.row_start)
        .field("rows", shard.rows)
        .field("columns", shard.columns)
        .field("tensor", shard.tensor)
        .field("address", shard.address)
        .finish();
}

}  // namespace vexa::rowwise
