// The patterns of one post-norm encoder layer, each recognised backwards from the value it makes.
// A pattern that finds a node of its own kind but in a form it cannot take refuses that node; one
// whose first node is of another kind returns nothing where the caller may try something else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pattern_context.hpp"
#include "vexa/onnx/import.hpp"

namespace vexa::onnx {

// x W + b, with W as (inputs x outputs).
struct Projection {
    const Node* node = nullptr;
    std::string input;
    Matrix weight;
    std::vector<float> bias;
};

// MatMul with a constant weight, optionally followed by Add of a constant bias; or Gemm with a
// constant weight (either transpose flag) and bias.
[[nodiscard]] Result<std::optional<Projection>> match_projection(PatternContext& context,
                                                                 const std::string& value);

struct LayerNormMatch {
    std::string input;
    std::vector<float> scale;
    std::vector<float> shift;
    float epsilon = 0;
};

// LayerNormalization over the last axis, or its decomposition ending in Mul by the scale and Add
// of the shift.
[[nodiscard]] Result<std::optional<LayerNormMatch>> match_layer_norm(PatternContext& context,
                                                                     const std::string& value);

struct GeluMatch {
    // The up-projection's output the activation reads.
    std::string input;
    GeluForm form = GeluForm::Erf;
};

// The elementwise nodes from the up-projection's output to `value`, checked to compute GeLU in the
// erf form or the tanh approximation.
[[nodiscard]] Result<GeluMatch> match_gelu(PatternContext& context, const std::string& value);

// Q, K and V side by side as the plan's (hidden x 3 hidden) projection, the score scale folded in.
struct AttentionMatch {
    // The value every projection reads, after layout steps.
    std::string input;
    std::uint64_t heads = 0;
    Matrix qkv_weight;
    std::vector<float> qkv_bias;
};

// From the value the attention's output projection reads back to Q, K and V. `hidden` is the
// model width the output projection takes.
[[nodiscard]] Result<AttentionMatch> match_attention(PatternContext& context,
                                                     const std::string& value,
                                                     std::uint64_t hidden);

struct LayerMatch {
    // The layer's input as its first residual Add reads it.
    std::string input;
    AttentionMatch attention;
    Projection attention_output;
    LayerNormMatch attention_norm;
    Projection feed_forward_up;
    GeluMatch gelu;
    Projection feed_forward_down;
    LayerNormMatch output_norm;
};

// Whether `value` is made by a layer norm of a residual Add with a projection: where a layer ends.
bool ends_layer(PatternContext& context, const std::string& value);

// The layer whose output is `value`.
[[nodiscard]] Result<LayerMatch> match_layer(PatternContext& context, const std::string& value);

}  // namespace vexa::onnx
