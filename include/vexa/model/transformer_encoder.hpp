// A whole transformer encoder stack compiled from the operator planners into one schedule.
//
// Every layer chains, on one growing schedule and under one memory policy:
//
//   x (row shards) -> QKV projection + bias -> C16 blocks gathered into Q, K, V row shards
//     -> attention, one sequence at a time -> heads gathered into row shards
//     -> output projection + bias -> row shards -> += x -> layer norm = y
//     -> up-projection + bias -> GeLU (A16 blocks) [-> joined in pairs] -> down-projection
//     + bias -> row shards
//     -> += y -> layer norm = the layer's output, the next layer's input.
//
// The GEMMs read row shards where they lie: a row shard in the A16 panel form holds each block of
// whole 16-column panels as one contiguous range, so every GEMM input block is a view into a
// shard. The views are 128 columns wide where the hidden size is a multiple of 128 and such a
// block is one transfer (half the multiply and FP8 widening commands of 64-column views), else
// 64. The GeLU leaves 64-column blocks; where the views are 128 columns wide and the
// feed-forward size is a multiple of 128, one exchange and one copy phase join them in pairs,
// side by side, so the down-projection (a layer's largest GEMM) reads 128-column blocks too.
// The weights, biases and layer-norm parameters are resident for the whole run in the resident
// range; every activation is transient and its lifetime is ended as soon as the operator after
// it has read it, so later operators and later layers reuse the storage.
//
//   TransformerEncoderConfig config{.layers = 12, .hidden = 768, .heads = 12,
//                                   .feed_forward = 3072, .sequence = 384, .batch = 1};
//   Result<TransformerEncoderPlan> plan = plan_transformer_encoder(config);
//   lower_tile_programs(plan->schedule, exchange::Topology::m420());
#pragma once

#include <bit>
#include <cstdint>
#include <ostream>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/gemm/gemm_types.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/rowwise/gelu.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::model {

using rowwise::RowShardPlacement;

// How the weight matrices are stored; activations, biases and parameters are always FP16.
enum class EncoderWeightType : std::uint8_t {
    F16 = 0,
    // FP8 storage, widened to FP16 on the tile before each multiply.
    F8 = 1,
};
std::ostream& operator<<(std::ostream& os, EncoderWeightType type);

struct TransformerEncoderConfig {
    std::uint16_t layers = 0;
    std::uint16_t hidden = 0;
    std::uint16_t heads = 0;
    std::uint16_t feed_forward = 0;
    // Rows of one sequence, and independent sequences.
    std::uint16_t sequence = 0;
    std::uint16_t batch = 1;
    EncoderWeightType weight_type = EncoderWeightType::F16;
    std::uint16_t tile_count = 1472;
    // Per-tile SRAM for the weights, biases and parameters (live for the whole run) and for the
    // activations. Both must stay clear of the exchange window [0x50000, 0x58000), the
    // interleaved region [0x80000, 0x88000) and each other, end at or below 0xe8000, and start
    // on a 32-byte boundary.
    MemoryArena resident{.base = VEXA21_INTERLEAVED_MEMORY_LIMIT, .limit = VEXA21_DATA_LIMIT};
    MemoryArena transient{.base = VEXA21_EXCHANGE_WINDOW_LIMIT,
                          .limit = VEXA21_INTERLEAVED_MEMORY_BASE};
    // Rows of every row shard (the last of a sequence may be shorter); 0 picks the fewest
    // shards the planners accept.
    std::uint16_t shard_rows = 0;
    // The single-precision bit pattern of the layer norms' epsilon.
    std::uint32_t epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f);
    // When false, GEMM commands carry no shapes, descriptive roles or metadata (leaner schedules
    // for kernels specialised elsewhere).
    bool retain_profile_metadata = true;
    // The feed-forward activation: GeLU with the error function or its tanh approximation.
    rowwise::GeluForm gelu = rowwise::GeluForm::Erf;

    bool operator==(const TransformerEncoderConfig&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TransformerEncoderConfig& config);

// The weights and bias of one projection: weight block (k, j) covers rows [ik, ik + i) and
// columns [64j, 64j + 64) of the (inner x columns) weight matrix, where i is the projection's
// input block width (128 or 64, the block's `rows`); a bias block covers the 64 columns from its
// `column_start`. A GEMM of several waves keeps one copy of the bias per wave,
// so a column may have several bias blocks, all holding the same values.
struct EncoderProjection {
    std::vector<BlockPlacement> weights;
    std::vector<BlockPlacement> bias;

    bool operator==(const EncoderProjection&) const = default;
};

// The external tensors of one layer: its input, its parameters and its output. The QKV weight
// matrix is (hidden x 3 hidden) with query, key and value side by side, in that order.
struct EncoderLayerTensors {
    // Row shards of the (batch x sequence) x hidden input, in row order; row b x sequence + s is
    // row s of sequence b.
    std::vector<RowShardPlacement> input;
    EncoderProjection qkv;
    EncoderProjection attention_output;
    // Rows 0 and 1 (scale, then shift) of the layer norm after attention.
    std::vector<RowShardPlacement> attention_norm;
    EncoderProjection feed_forward_up;
    EncoderProjection feed_forward_down;
    std::vector<RowShardPlacement> output_norm;
    // Row shards of the layer's output, in row order; the next layer's `input`.
    std::vector<RowShardPlacement> output;
    // The schedule's phases [first_phase, end_phase) compute this layer.
    std::uint64_t first_phase = 0;
    std::uint64_t end_phase = 0;

    bool operator==(const EncoderLayerTensors&) const = default;
};

struct TransformerEncoderPlan {
    Schedule schedule;
    std::vector<EncoderLayerTensors> layers;

    bool operator==(const TransformerEncoderPlan&) const = default;
};

// Bytes of resident SRAM the configuration's weights, biases and parameters need.
std::uint64_t transformer_encoder_resident_bytes(const TransformerEncoderConfig& config);

// Plans the whole stack. Fails with a `Graph` error naming the field, its value and the limit for
// a configuration the planners cannot take (zero sizes, heads not dividing hidden, widths not
// multiples of 64, sequences the row shards or the attention cannot split, too few tiles,
// misplaced or overlapping SRAM ranges); with a `Memory` error saying how many bytes are needed
// and available when the weights do not fit the resident range (and whether FP8 weights would);
// and with the errors of the planners it calls. The schedule is returned only on success.
[[nodiscard]] Result<TransformerEncoderPlan> plan_transformer_encoder(
    const TransformerEncoderConfig& config);

}  // namespace vexa::model
