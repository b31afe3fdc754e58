// How many output rows one tile handles at a time in a blocked GEMM.
//
// A row-block dimension r is feasible when one left block (r rows x one inner block) fits one
// exchange transfer, one accumulator (r rows x one column block) fits the interleaved memory
// element, and the balanced split of the rows into ceil(rows / r) blocks leaves at least
// GEMM_MINIMUM_BLOCK_ROWS rows in every block. Of the feasible values, the choice minimises the
// rows the busiest tile processes (longest block x waves), then the waves, then the idle tile slots
// of the last wave:
//
//   choose_gemm_row_block(4096, 32, 4096, 64, 1472);   // 90: 46 row blocks, two full waves
//   gemm_row_block_candidates(64, 32, 64, 64, 1472);  // 13, 16, 22, 32, 64
//
// The functions are pure; the forms without `_for` assume FP32.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vexa/gemm/gemm_types.hpp"

namespace vexa {

// Every feasible row-block dimension that gives a distinct row-block count, strictly increasing;
// each is the smallest dimension giving its count. Empty when any argument is 0 or `columns` is
// not a multiple of `block_dimension`.
std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);
std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                     std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns,
                                                     std::uint16_t block_dimension,
                                                     std::uint16_t tile_count);

// The candidate with the smallest (longest block x waves, waves, idle slots), the smaller
// candidate on ties; nullopt when there is no candidate.
std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count);

}  // namespace vexa
