// The model front end: reads an exported post-norm transformer encoder stack from an ONNX file and
// returns the planners' configuration with every parameter as float32 arrays.
//
//   Result<onnx::ImportedEncoder> model = onnx::import_onnx("encoder.onnx", {.sequence = 384});
//   Result<model::TransformerEncoderPlan> plan = model::plan_transformer_encoder(model->config);
//   const onnx::FloatArray& qkv = model->weights.at(onnx::weight_name(0, "qkv.weight"));
//
// What is recognised, per layer, at opsets 13 to 17 of the default domain:
//   - Q, K and V as three MatMul + Add or Gemm projections, or as one fused projection whose output
//     is split by Slice or Split on its last axis;
//   - the head split and merge as Reshape/Transpose chains; the score scale as Div or Mul by a
//     scalar constant on the query, the key or the scores (a scale other than 1/sqrt(head width)
//     is folded into the query projection); Softmax over the last axis;
//   - the residual adds; the attention output and feed-forward projections as MatMul + Add or Gemm
//     (either transpose flag of the weight);
//   - layer norms as LayerNormalization or its decomposition (ReduceMean, Sub, Pow, ReduceMean,
//     Add epsilon, Sqrt, Div, Mul, Add), epsilon from the graph;
//   - GeLU in the erf form or the tanh approximation.
// Everything else is refused with the node's name, its op type and what was expected there; nodes
// before the first layer or after the last (embeddings, a pooler) and inputs besides the hidden
// states (an attention mask) are refused with the list of those nodes and inputs. All failures are
// `CompileError::Graph` errors; the file is read with its size checked, and a file that is not a
// model, a truncated one or one with unknown opsets gives an error, never a crash.
//
// The Reshape/Transpose chains between the recognised operators are checked by the shapes at their
// ends (the head width going into the scores, the model width coming out of the merge), not
// element by element.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/model/transformer_encoder.hpp"
#include "vexa/rowwise/gelu.hpp"

namespace vexa::onnx {

struct ImportOptions {
    // The batch and sequence when the model leaves them dynamic. When the model fixes a dimension,
    // a value given here must agree with it.
    std::optional<std::uint16_t> batch;
    std::optional<std::uint16_t> sequence;

    bool operator==(const ImportOptions&) const = default;
};

// A dense float32 array, row-major.
struct FloatArray {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;

    bool operator==(const FloatArray&) const = default;
};
std::ostream& operator<<(std::ostream& os, const FloatArray& array);

// The form of the feed-forward activation the model computes, as the planners name it.
using GeluForm = rowwise::GeluForm;

// The roles of one layer's parameters, each named "layer.{index}.{role}". Weights are
// (inputs x outputs), as the plan's projections hold them (`qkv.weight` is hidden x 3 hidden with
// query, key and value side by side); biases and layer-norm parameters are one row.
inline constexpr std::string_view ENCODER_WEIGHT_ROLES[] = {
    "qkv.weight",
    "qkv.bias",
    "attention_output.weight",
    "attention_output.bias",
    "attention_norm.scale",
    "attention_norm.shift",
    "feed_forward_up.weight",
    "feed_forward_up.bias",
    "feed_forward_down.weight",
    "feed_forward_down.bias",
    "output_norm.scale",
    "output_norm.shift",
};

// "layer.{layer}.{role}".
std::string weight_name(std::size_t layer, std::string_view role);

struct ImportedEncoder {
    // Layers, widths, heads, batch, sequence, epsilon and the GeLU form; the other fields keep
    // their defaults.
    model::TransformerEncoderConfig config;
    // Every parameter, by `weight_name`.
    std::map<std::string, FloatArray> weights;
    GeluForm gelu = GeluForm::Erf;
    // The graph's names for the hidden states it takes and the output it gives.
    std::string input_name;
    std::string output_name;

    bool operator==(const ImportedEncoder&) const = default;
};

// Reads the model at `path` and recognises its encoder stack.
[[nodiscard]] Result<ImportedEncoder> import_onnx(const std::filesystem::path& path,
                                                  const ImportOptions& options = {});

}  // namespace vexa::onnx
