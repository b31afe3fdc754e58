// Block sizes of the attention planner: balanced row splits, key/value block storage and the
// automatic key block size.
//
// Query and key rows are split into nearly equal blocks (the first blocks one row longer), and a
// key or value block is stored with its rows rounded up to a multiple of 16, so that every block of
// a plan has the same storage size and fits one exchange transfer.
//
//   Result<RowRange> part = balanced_partition(256, 11, 0);   // {start 0, rows 24}
//   std::uint64_t bytes = key_value_block_bytes(13, 80);       // 16 rows x 80 columns x 2 bytes
#pragma once

#include <cstdint>
#include <ostream>

#include "vexa/error.hpp"

namespace vexa::attention {

// Rows [start, start + rows) of a sequence.
struct RowRange {
    std::uint16_t start = 0;
    std::uint16_t rows = 0;

    bool operator==(const RowRange&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RowRange& range);

// Part `index` of `total` rows split into `parts` nearly equal parts: with base = total / parts
// and larger = total % parts, the first `larger` parts have base + 1 rows and the others base
// rows. Fails when `parts` is 0 or `index` is not below it.
[[nodiscard]] Result<RowRange> balanced_partition(std::uint16_t total, std::uint16_t parts,
                                                  std::uint16_t index);

// Bytes of an FP16 matrix of `storage_rows` rows and `padded_dimension` columns. The result can
// exceed 32 bits for the largest 16-bit inputs, so it is a machine word.
std::uint64_t matrix_storage_bytes(std::uint16_t storage_rows, std::uint16_t padded_dimension);

// Bytes of one key (or value) block of `rows` rows: the block is stored with its rows rounded up
// to a multiple of 16.
std::uint64_t key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension);

// The automatic key block size for `sequence_length` key rows, at most `maximum_rows`: the r that
// minimises (padded rows + 16 x blocks, padded rows, maximum_rows - r), compared in that order.
// The first term charges every block 16 rows of overhead on top of its padded storage, the second
// prefers less padding and the third the larger block. Fails when `maximum_rows` is 0.
[[nodiscard]] Result<std::uint16_t> select_key_block_rows(std::uint16_t sequence_length,
                                                          std::uint16_t maximum_rows);

}  // namespace vexa::attention
