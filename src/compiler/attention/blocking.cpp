/*
 * Splits row counts into near-equal parts and sizes FP16 key and value blocks for the attention
 * planner. balanced_partition computes one part's range directly, without building the others.
 * select_key_block_rows tries every block height up to a maximum and keeps the one with the least
 * padded storage, counting whole 16-row panels.
 */
#include "vexa/attention/blocking.hpp"

#include <algorithm>
#include <tuple>

#include "support/arithmetic.hpp"
#include "support/debug.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::attention {
namespace {

using support::ceil_div;

}  // namespace

std::ostream& operator<<(std::ostream& os, const RowRange& range) {
    return support::DebugStruct(os, "RowRange")
        .field("start", range.start)
        .field("rows", range.rows)
        .finish();
}

Result<RowRange> balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index) {
    if (parts == 0) {
        return graph_error(support::cat("cannot split ", total, " rows into 0 parts"));
    }
    if (index >= parts) {
        return graph_error(
            support::cat("part ", index, " is out of range for ", parts, " balanced parts"));
    }
    // With 10 rows in 3 parts, base is 3 and larger is 1: part 0 covers rows 0 to 3, part 1 starts
    // at 3 + 1 = 4 with 3 rows, and part 2 starts at 7 with 3 rows.
    const std::uint32_t base = total / parts;
    const std::uint32_t larger = total % parts;
    // Every part before `index` is complete, so start + rows <= total and both fit 16 bits.
    const std::uint32_t start = index * base + std::min<std::uint32_t>(index, larger);
    const std::uint32_t rows = index < larger ? base + 1 : base;
    return RowRange{.start = static_cast<std::uint16_t>(start),
                    .rows = static_cast<std::uint16_t>(rows)};
}

std::uint64_t matrix_storage_bytes(std::uint16_t storage_rows, std::uint16_t padded_dimension) {
    return std::uint64_t{storage_rows} * padded_dimension * F16_BYTES;
}

std::uint64_t key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension) {
    // Rounded up, 65535 rows become 65536, which no longer fits the 16-bit argument.
    return support::round_up(rows, 16) * padded_dimension * F16_BYTES;
}

Result<std::uint16_t> select_key_block_rows(std::uint16_t sequence_length,
                                            std::uint16_t maximum_rows) {
    if (maximum_rows == 0) {
        return graph_error("maximum key rows is non-zero");
    }
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;
    std::uint16_t best_rows = 0;
    Key best_key{};
    for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
        const std::uint64_t blocks = ceil_div(sequence_length, rows);
        const std::uint64_t padded_rows = blocks * support::round_up(rows, 16);
        // Ordered by padded rows plus 16 per block, then padded rows alone, then fewer unused
        // rows. For 40 rows and a maximum of 40, a height of 20 gives (96, 64, 20), but a height
        // of 40 gives (64, 48, 0) and wins.
        const Key key{padded_rows + 16 * blocks, padded_rows, maximum_rows - rows};
        if (best_rows == 0 || key < best_key) {
            best_rows = static_cast<std::uint16_t>(rows);
            best_key = key;
        }
    }
    return best_rows;
}

}  // namespace vexa::attention
