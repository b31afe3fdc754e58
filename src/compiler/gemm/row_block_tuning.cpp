/*
 * Picks a row-block dimension for the blocked GEMM in two steps. First it lists every row-block
 * size that stays within a single-transfer limit and an accumulator-memory limit and gives a new
 * row-block count. Then it scores each candidate by how many rows a tile handles across all waves
 * of (row block, column block) tasks over the tiles. The `_for` forms take the data type; the
 * shorter forms fix F32.
 */
#include "vexa/gemm/row_block_tuning.hpp"

#include <algorithm>
#include <tuple>

#include "support/arithmetic.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/target/machine.hpp"

namespace vexa {
namespace {

using support::ceil_div;

// The largest row-block dimension whose left block fits one transfer and whose accumulator fits
// the interleaved memory element. Both products stay far below 2^32.
std::uint32_t maximum_row_block(std::uint16_t inner_block_dimension, std::uint16_t block_dimension,
                                std::uint32_t element_bytes) {
    // Both quotients round down. If the result is below GEMM_MINIMUM_BLOCK_ROWS, the loop below
    // never runs and no candidate is offered.
    return std::min(exchange::MAX_TRANSFER_BYTES / (inner_block_dimension * element_bytes),
                    VEXA21_INTERLEAVED_MEMORY_BYTES / (block_dimension * element_bytes));
}

}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
    if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 ||
        tile_count == 0 || columns % block_dimension != 0) {
        // The candidate loop does not use `tile_count`, but a zero is refused here so that the
        // chooser can divide by it whenever the list is non-empty.
        return {};
    }
    const std::uint32_t maximum =
        maximum_row_block(inner_block_dimension, block_dimension, data_type.element_bytes());
    std::vector<std::uint16_t> candidates;
    // The block count only falls as r grows, so a repeated count is always the previous one; and
    // equal counts give equal balanced blocks, so one count is accepted or rejected as a whole.
    std::uint64_t previous_blocks = 0;
    for (std::uint32_t r = GEMM_MINIMUM_BLOCK_ROWS; r <= maximum; ++r) {
        const std::uint64_t blocks = ceil_div(rows, r);
        if (blocks == previous_blocks) {
            continue;
        }
        previous_blocks = blocks;
        // `rows / blocks` is the floor of the balanced block height. For example, rows = 100 with
        // r from 34 to 49 all give 3 blocks; only r = 34 is kept, with balanced height 33.
        if (rows / blocks < GEMM_MINIMUM_BLOCK_ROWS) {
            continue;
        }
        candidates.push_back(static_cast<std::uint16_t>(r));
        // Once one block covers all rows, every larger r gives the same count. A pushed r never
        // exceeds `rows`, so the uint16 cast keeps its value.
        if (blocks == 1) {
            break;
        }
    }
    return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                     std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns,
                                                     std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
    return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension,
                                         tile_count, GemmDataType::F32{});
}

std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
    const std::vector<std::uint16_t> candidates = gemm_row_block_candidates_for(
        rows, inner_block_dimension, columns, block_dimension, tile_count, data_type);
    // A non-empty list implies non-zero dimensions and tile count.
    const std::uint64_t column_blocks =
        candidates.empty() ? 0U : std::uint64_t{columns} / block_dimension;
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
    std::optional<std::uint16_t> best;
    // `best_key` is read only after `best` has been set.
    Key best_key;
    for (std::uint16_t r : candidates) {
        const std::uint64_t blocks = ceil_div(rows, r);
        const std::uint64_t balanced = ceil_div(rows, blocks);
        const std::uint64_t tasks = blocks * column_blocks;
        const std::uint64_t waves = ceil_div(tasks, tile_count);
        const std::uint64_t idle = waves * tile_count - tasks;
        // Keys compare lexicographically, and a strict `<` keeps the smaller r on ties. For
        // example, rows 100, 4 column blocks and 8 tiles: r = 50 gives (50, 1, 0), r = 34 gives
        // (68, 2, 4) and r = 25 gives (50, 2, 0), so r = 50 wins on waves.
        const Key key{balanced * waves, waves, idle};
        if (!best || key < best_key) {
            best = r;
            best_key = key;
        }
    }
    return best;
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
    return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension,
                                     tile_count, GemmDataType::F32{});
}

}  // namespace vexa
