/*
 * Debug printers for tensor locations, block placements and row-shard placements. Each writes the
 * type's name and its fields in a fixed order through DebugStruct.
 */
#include "vexa/schedule/placement.hpp"

#include "support/debug.hpp"

namespace vexa {

std::ostream& operator<<(std::ostream& os, const TensorLocation& location) {
    return support::DebugStruct(os, "TensorLocation")
        .field("tensor", location.tensor)
        .field("tile", location.tile)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const BlockPlacement& block) {
    return support::DebugStruct(os, "BlockPlacement")
        .field("tensor", block.tensor)
        .field("tile", block.tile)
        .field("address", block.address)
        .field("block_row", block.block_row)
        .field("block_column", block.block_column)
        .field("row_start", block.row_start)
        .field("rows", block.rows)
        .field("column_start", block.column_start)
        .field("columns", block.columns)
        .finish();
}

}  // namespace vexa

namespace vexa::rowwise {

// Unlike BlockPlacement, the tile comes first here and the tensor and address come last.
std::ostream& operator<<(std::ostream& os, const RowShardPlacement& shard) {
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
