// Blocked GeLU: GeLU applied to every 64-column block of a GEMM result that is held as
// distributed blocks, each result written next to its source on the same tile, in the form the
// model computes: with the error function ("gelu_f16_c16_to_a16") or with the tanh approximation
// ("gelu_tanh_f16_c16_to_a16").
//
// The source blocks are FP16 GEMM output blocks in the C16 form; each result block is written in
// the A16 form that blocked GEMM inputs use, so that it can feed a following GEMM where it lies.
// One compute phase runs one GeLU command per block; nothing moves between tiles. Results live
// from that phase to the end of the program (until `end_tensor_lifetimes` shortens them) and may
// reuse storage whose lifetime ended before it.
//
//   Result<std::vector<BlockPlacement>> hidden =
//       append_c16_to_a16_blocks_gelu_f16(schedule, gemm.output, 0xa0000, 0xe8000);
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::rowwise {

// The form of the GeLU: 0.5 x (1 + erf(x / sqrt(2))), or its approximation
// 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))).
enum class GeluForm : std::uint8_t {
    Erf = 0,
    Tanh = 1,
};
std::ostream& operator<<(std::ostream& os, GeluForm form);

// Columns of every block the GeLU kernel accepts.
inline constexpr std::uint16_t GELU_BLOCK_COLUMNS = 64;

// Appends the GeLU compute phase and returns one result block per source block, in source order,
// with the source's tile and coordinates, a new tensor and an address in [data_base, data_limit).
// Fails with "blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM" (empty source,
// `data_base` not aligned to 8, empty range, or a block not 64 columns wide), "blocked C16-to-A16
// GeLU block on tile {tile} is outside the schedule's {tile_count} tiles", or an allocator error.
// On failure the schedule is left as it was.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit, GeluForm form = GeluForm::Erf);

}  // namespace vexa::rowwise
