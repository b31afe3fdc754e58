// FP16 layer norm with affine parameters, applied row shard by row shard where the rows already
// lie.
//
// The appending form adds two phases to a schedule. The two affine parameter rows (scale and
// shift, `columns` FP16 values each, one after the other) are stored once, resident, on the
// shard tile with the least resident data; an exchange phase copies them once into the exchange
// window of every other shard tile, where all shards of that tile read them; a compute phase then
// runs one "layer_norm_affine_f16" command per shard, writing a new output shard on the shard's
// tile. Outputs live from the compute phase to the end of the program (until `end_tensor_lifetimes`
// shortens them) and may reuse storage whose lifetime ended before it.
//
//   AppendAffineLayerNormConfig config{.data_base = 0xa0000, .data_limit = 0xe8000,
//                                      .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6f)};
//   // The parameters in [0x88000, 0x90000), the outputs in [0xa0000, 0xe8000).
//   Result<AppendedAffineLayerNorm> norm =
//       append_affine_layer_norm_f16(schedule, input, config, MemoryArena{0x88000, 0x90000});
//
// The stand-alone form lays out its own input (shard s, of `row_block_dimension` rows, on tile
// s) in a fresh schedule and appends the layer norm to it.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/memory/memory_policy.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::rowwise {

struct AffineLayerNormConfig {
    std::uint16_t rows = 0;
    // A multiple of 16.
    std::uint16_t columns = 0;
    // Rows per shard; only the last shard may be shorter.
    std::uint16_t row_block_dimension = 0;
    std::uint16_t tile_count = 0;
    // The per-tile SRAM range [data_base, data_limit) for input, parameters and output.
    std::uint32_t data_base = 0;
    std::uint32_t data_limit = 0;
    // The IEEE-754 single-precision bit pattern of epsilon.
    std::uint32_t epsilon_bits = 0;

    bool operator==(const AffineLayerNormConfig&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AffineLayerNormConfig& config);

struct AffineLayerNormPlan {
    Schedule schedule;
    // Shard s on tile s, tensor s, at `data_base`.
    std::vector<RowShardPlacement> input;
    // Parameter rows 0 and 1.
    std::vector<RowShardPlacement> affine;
    // One per input shard, in input order.
    std::vector<RowShardPlacement> output;

    bool operator==(const AffineLayerNormPlan&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AffineLayerNormPlan& plan);

struct AppendAffineLayerNormConfig {
    // The SRAM range [data_base, data_limit) for outputs, unless the placement is a policy.
    std::uint32_t data_base = 0;
    std::uint32_t data_limit = 0;
    // The IEEE-754 single-precision bit pattern of epsilon; epsilon x 2^30, rounded to nearest,
    // must lie in [1, 2^20), so epsilon must stay below about 2^-10.
    std::uint32_t epsilon_bits = 0;

    bool operator==(const AppendAffineLayerNormConfig&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AppendAffineLayerNormConfig& config);

struct AppendedAffineLayerNorm {
    // Parameter rows 0 and 1: one-row shards of their own tensors, contiguous (row 1 directly after
    // row 0) on the owner tile.
    std::vector<RowShardPlacement> affine;
    // One per input shard, in input order, with the shard's tile, rows and columns.
    std::vector<RowShardPlacement> output;

    bool operator==(const AppendedAffineLayerNorm&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AppendedAffineLayerNorm& appended);

// Plans a layer norm of a `rows` x `columns` FP16 matrix in a schedule of its own. Fails with
// "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned
// SRAM", "FP16 affine layer norm needs {shards} tiles for its row shards but only {tiles} are
// available", "FP16 affine layer norm shard {s} exceeds 0x{data_limit}" (a memory error), or an
// error of `append_affine_layer_norm_f16`.
[[nodiscard]] Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(
    const AffineLayerNormConfig& config);

// Appends the exchange and compute phases of the layer norm of `input` to `schedule`, with the
// parameters in the placement's resident arenas (placed high) and the outputs in its transient
// arenas, [data_base, data_limit) unless the placement is a policy (placed low). Fails with the
// policy's validation error; with "appended FP16 affine layer norm has
// incompatible row shards, SRAM, or epsilon" for an empty input, columns that are zero, not a
// multiple of 16 or not the same in every shard, a shard tile outside the schedule, a shard
// address or `data_base` not aligned to 8, an empty data range, or an epsilon that is not finite
// or whose value x 2^30 does not round into [1, 2^20); with "FP16 affine layer norm shard size
// overflow" for a shard larger than 32 bits can address; with "FP16 affine layer norm parameters
// of {bytes} bytes exceed the exchange window of 32768 bytes" when the parameters must be staged
// but both rows do not fit the window, or "FP16 affine layer norm data range 0x{base}..0x{limit}
// overlaps the parameter staging 0x50000..0x{end}" when they must be staged and a transient arena
// reaches into where they land; or with an allocator error. On failure
// the schedule is left as it was.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const StoragePlacement& placement);

}  // namespace vexa::rowwise
