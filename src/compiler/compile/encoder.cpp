/*
 * Builds the deterministic weights and the computation graph of one encoder layer.
 * `deterministic_matrix` fills each weight from a fixed arithmetic pattern, so repeated runs give
 * identical values. `encoder_graph` checks the dimensions, then adds the operations in order:
 * normalise, project to q/k/v, score, softmax, project, residual, normalise, feed-forward,
 * residual. The two printers write every field for debugging.
 */
#include "vexa/compile/encoder.hpp"

#include <cmath>
#include <exception>
#include <optional>

#include "support/debug.hpp"
#include "support/errors.hpp"

namespace vexa {
namespace {

// Row-major rows x columns values. Element i is ((i*17 + salt*31) % 101 - 50) / sqrt(50*rows), so
// it lies in [-50, 50] / sqrt(50*rows). Example: rows 4, salt 1, i 0 gives (31 - 50) / sqrt(200) ≈
// -1.34.
std::vector<float> deterministic_matrix(std::uint64_t rows, std::uint64_t columns,
                                        std::uint64_t salt) {
    std::uint64_t count = 0;
    // An overflowing size yields an empty matrix, which has the wrong size for its dimensions.
    if (__builtin_mul_overflow(rows, columns, &count)) {
        return {};
    }
    // Grows with the number of rows, the inner dimension when the matrix is the right operand, so
    // larger inputs get smaller entries.
    const float divisor = std::sqrt(50.0f * static_cast<float>(rows));
    std::vector<float> matrix;
    try {
        matrix.reserve(count);
    } catch (const std::exception&) {
        // std::bad_alloc or std::length_error: no room for the matrix.
        return {};
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t remainder = (i * 17 + salt * 31) % 101;
        matrix.push_back((static_cast<float>(remainder) + -50.0f) / divisor);
    }
    return matrix;
}

}  // namespace

// A distinct salt per matrix shifts each pattern so no two weights are equal; w1 is hidden x
// feed_forward and w2 the reverse.
EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
    const std::uint64_t h = config.hidden;
    const std::uint64_t f = config.feed_forward;
    return EncoderWeights{
        .wq = deterministic_matrix(h, h, 1),
        .wk = deterministic_matrix(h, h, 2),
        .wv = deterministic_matrix(h, h, 3),
        .wo = deterministic_matrix(h, h, 4),
        .w1 = deterministic_matrix(h, f, 5),
        .w2 = deterministic_matrix(f, h, 6),
    };
}

Result<Graph> encoder_graph(const EncoderConfig& config) {
    const std::uint64_t s = config.sequence;
    const std::uint64_t h = config.hidden;
    const std::uint64_t f = config.feed_forward;
    // `heads` is only checked here and is not used elsewhere in the graph.
    if (h == 0 || s == 0 || config.heads == 0 || h % config.heads != 0) {
        return graph_error("invalid encoder dimensions");
    }

    Graph graph;
    const TensorId input = graph.input("input", {s, h});
    const TensorId wq = graph.weight("wq", {h, h});
    const TensorId wk = graph.weight("wk", {h, h});
    const TensorId wv = graph.weight("wv", {h, h});
    const TensorId wo = graph.weight("wo", {h, h});
    const TensorId w1 = graph.weight("w1", {h, f});
    const TensorId w2 = graph.weight("w2", {f, h});

    VEXA_TRY_ASSIGN(const TensorId norm1,
                    graph.layer_norm("norm1", input, ENCODER_LAYER_NORM_EPSILON));
    VEXA_TRY_ASSIGN(const TensorId q, graph.matmul("q", norm1, wq));
    VEXA_TRY_ASSIGN(const TensorId k, graph.matmul("k", norm1, wk));
    VEXA_TRY_ASSIGN(const TensorId v, graph.matmul("v", norm1, wv));
    // Swaps the two axes so k is hidden x sequence and the scores come out sequence x sequence.
    VEXA_TRY_ASSIGN(const TensorId k_transpose, graph.transpose("k_transpose", k, {1, 0}));
    VEXA_TRY_ASSIGN(const TensorId scores, graph.matmul("attention_scores", q, k_transpose));
    // Axis 1 normalises each row of scores over the keys.
    VEXA_TRY_ASSIGN(const TensorId softmax, graph.softmax("attention_softmax", scores, 1));
    VEXA_TRY_ASSIGN(const TensorId context, graph.matmul("attention_context", softmax, v));
    VEXA_TRY_ASSIGN(const TensorId projection, graph.matmul("attention_projection", context, wo));
    // Adds the raw input, not norm1, so normalisation applies only on the branch.
    VEXA_TRY_ASSIGN(const TensorId residual, graph.add("attention_residual", input, projection));
    VEXA_TRY_ASSIGN(const TensorId norm2,
                    graph.layer_norm("norm2", residual, ENCODER_LAYER_NORM_EPSILON));
    VEXA_TRY_ASSIGN(const TensorId up, graph.matmul("ffn_up", norm2, w1));
    VEXA_TRY_ASSIGN(const TensorId activated, graph.gelu("ffn_gelu", up));
    VEXA_TRY_ASSIGN(const TensorId down, graph.matmul("ffn_down", activated, w2));
    VEXA_TRY_ASSIGN(const TensorId output, graph.add("ffn_residual", residual, down));
    VEXA_TRY(graph.mark_output(output));
    return graph;
}

std::ostream& operator<<(std::ostream& os, const EncoderConfig& config) {
    return support::DebugStruct(os, "EncoderConfig")
        .field("sequence", config.sequence)
        .field("hidden", config.hidden)
        .field("heads", config.heads)
        .field("feed_forward", config.feed_forward)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const EncoderWeights& weights) {
    return support::DebugStruct(os, "EncoderWeights")
        .field("wq", weights.wq)
        .field("wk", weights.wk)
        .field("wv", weights.wv)
        .field("wo", weights.wo)
        .field("w1", weights.w1)
        .field("w2", weights.w2)
        .finish();
}

}  // namespace vexa
