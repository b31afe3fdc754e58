// The reference workload: one transformer encoder layer.
//
// `EncoderConfig` holds the layer's dimensions, `encoder_graph` builds its tensor graph (layer
// norm, Q/K/V projections, attention, output projection, residual add, second layer norm,
// feed-forward network with GeLU, second residual add) for `compile`, and
// `EncoderWeights::deterministic` generates reproducible weights for the CPU reference in
// `vexa/compile/reference.hpp`.
//
//   EncoderConfig config;   // sequence 32, hidden 64, heads 4, feed-forward 256
//   Result<Graph> graph = encoder_graph(config);
//   EncoderWeights weights = EncoderWeights::deterministic(config);
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/graph/graph.hpp"

namespace vexa {

struct EncoderConfig {
    // Rows (tokens).
    std::uint64_t sequence = 32;
    // Model width.
    std::uint64_t hidden = 64;
    std::uint64_t heads = 4;
    // Inner width of the feed-forward network.
    std::uint64_t feed_forward = 256;

    bool operator==(const EncoderConfig&) const = default;
};
std::ostream& operator<<(std::ostream& os, const EncoderConfig& config);

// The layer's weight matrices, each flat row-major.
struct EncoderWeights {
    std::vector<float> wq;  // hidden x hidden
    std::vector<float> wk;  // hidden x hidden
    std::vector<float> wv;  // hidden x hidden
    std::vector<float> wo;  // hidden x hidden
    std::vector<float> w1;  // hidden x feed_forward
    std::vector<float> w2;  // feed_forward x hidden

    // Element i of a rows x columns matrix with salt s is
    // (((i * 17 + s * 31) mod 101) - 50) / sqrt(50 * rows), in 32-bit floats; the salts are 1 to 6
    // in field order. A matrix whose element count overflows a machine word, or that does not fit
    // in memory, is left empty, which `encoder_reference` reports as a size mismatch.
    static EncoderWeights deterministic(const EncoderConfig& config);

    bool operator==(const EncoderWeights&) const = default;
};
std::ostream& operator<<(std::ostream& os, const EncoderWeights& weights);

// The layer norm epsilon of the encoder (single-precision bits 0x3727C5AC).
inline constexpr float ENCODER_LAYER_NORM_EPSILON = 1e-5f;

// Builds the encoder graph: 7 inputs and weights, then 15 operations whose outputs are tensors
// 7 to 21, with "ffn_residual" as the only output. The graph's attention is one head over the full
// hidden width without scaling; `heads` only has to divide `hidden`. Fails with "invalid encoder
// dimensions" when `sequence`, `hidden` or `heads` is 0 or `heads` does not divide `hidden`.
[[nodiscard]] Result<Graph> encoder_graph(const EncoderConfig& config);

}  // namespace vexa
