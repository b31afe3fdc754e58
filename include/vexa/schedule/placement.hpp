// Where planned data lives: the vocabulary every planner and the lowering share.
//
//   TensorLocation{TensorId{7}, 3}                         // tensor 7 on tile 3
//   BlockPlacement{.tensor = TensorId{4}, .tile = 2, .address = 0xa0000, ...}   // a matrix block
//   rowwise::RowShardPlacement{.tile = 3, .row_start = 36, .rows = 12, .columns = 1152,
//                              .tensor = TensorId{3}, .address = 0xa0000};      // 27648 bytes
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

#include "vexa/graph/ids.hpp"
#include "vexa/target/machine.hpp"

namespace vexa {

// Where a tensor's data may be: one tensor on one tile.
struct TensorLocation {
    TensorId tensor;
    std::uint16_t tile = 0;

    bool operator==(const TensorLocation&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TensorLocation& location);

// Where one rectangular block of a matrix lives.
struct BlockPlacement {
    TensorId tensor;
    // The tile holding the block's home copy.
    std::uint16_t tile = 0;
    // Byte address of the home copy in that tile's SRAM.
    std::uint32_t address = 0;
    // Coordinates in the block grid.
    std::uint16_t block_row = 0;
    std::uint16_t block_column = 0;
    // The matrix rows [row_start, row_start + rows) and columns [column_start, column_start +
    // columns) the block covers.
    std::uint16_t row_start = 0;
    std::uint16_t rows = 0;
    std::uint16_t column_start = 0;
    std::uint16_t columns = 0;

    bool operator==(const BlockPlacement&) const = default;
};
std::ostream& operator<<(std::ostream& os, const BlockPlacement& block);

}  // namespace vexa

template <>
struct std::hash<vexa::TensorLocation> {
    std::size_t operator()(const vexa::TensorLocation& location) const noexcept {
        // Tiles fit 16 bits; mixing them into the low bits of a shifted tensor index keeps
        // neighbouring locations apart.
        return std::hash<std::uint64_t>{}((location.tensor.value << 16) ^ location.tile);
    }
};

// Row shards: contiguous runs of whole rows of an FP16 activation matrix, each held on one tile.
// The row-shard operators (affine layer norm, residual add) read and write activations shard by
// shard on the tiles that already hold them. A shard occupies `rows` x `columns` x 2 bytes from
// `address`; how the elements are arranged inside that range is agreed between the kernels that
// write and read it.
namespace vexa::rowwise {

using vexa::F16_BYTES;

struct RowShardPlacement {
    // The tile that holds the shard.
    std::uint16_t tile = 0;
    // The first matrix row in the shard.
    std::uint16_t row_start = 0;
    std::uint16_t rows = 0;
    // Columns of the matrix: every row of a shard is whole.
    std::uint16_t columns = 0;
    TensorId tensor;
    // SRAM byte address of the shard's first element on `tile`.
    std::uint32_t address = 0;

    // `rows` x `columns` x 2, which may exceed 32 bits for a shard no tile can hold.
    std::uint64_t bytes() const { return std::uint64_t{rows} * columns * F16_BYTES; }

    bool operator==(const RowShardPlacement&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RowShardPlacement& shard);

}  // namespace vexa::rowwise
