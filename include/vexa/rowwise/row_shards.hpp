// Row shards: contiguous runs of whole rows of an FP16 activation matrix, each held on one tile.
//
// The row-shard operators (affine layer norm, residual add) read and write activations shard by
// shard on the tiles that already hold them. A shard occupies `rows` x `columns` x 2 bytes from
// `address`; how the elements are arranged inside that range is agreed between the kernels that
// write and read it.
//
//   RowShardPlacement shard{.tile = 3, .row_start = 36, .rows = 12, .columns = 1152,
//                           .tensor = TensorId{3}, .address = 0xa0000};   // 27648 bytes
#pragma once

#include <cstdint>
#include <ostream>

#include "vexa/graph/ids.hpp"

namespace vexa::rowwise {

// Bytes of one FP16 element.
inline constexpr std::uint64_t F16_BYTES = 2;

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
