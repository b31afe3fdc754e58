// The host tensors of every plan: what a user writes before a run (inputs and parameters) and
// reads after it (outputs), with the pieces of SRAM that hold each, and the operator the plan
// computes, so that a float32 reference (vexa/device/reference.hpp) can check the run.
//
//   auto plan = plan_blocked_gemm_tuned(config);
//   PlanTensors host = blocked_gemm_tensors(*plan, config);   // "input", "weights", "output"
//   write_tensor(memory, *host.find("input"), values);
//
// Names are stable: "input", "weights", "output" for the GEMM; "input", "layer.I.weights",
// "output" for the MLP; "input", "weight", "bias", "output" for the layer norm; "query", "key",
// "value", "output" (batch x sequence rows, the heads side by side) for attention; for the encoder
// "hidden_states", then for every layer I "layer.I.attention.{query,key,value}.{weight,bias}",
// "layer.I.attention.output.{weight,bias}", "layer.I.attention.norm.{weight,bias}",
// "layer.I.intermediate.{weight,bias}", "layer.I.output.{weight,bias}",
// "layer.I.output.norm.{weight,bias}", and "output". Weights are (in x out) matrices, biases and
// norm parameters 1 x width rows. A bias held in several copies (one per GEMM wave) has a piece
// for each copy; all are written. A tensor may answer to an alias too (an imported model's own
// name for its input or output) and carry its values as a constant (an imported model's
// parameters), which `write_tensor_bytes` writes to every piece.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vexa/attention/flash_attention.hpp"
#include "vexa/device/host_tensors.hpp"
#include "vexa/gemm/blocked_gemm.hpp"
#include "vexa/mlp/blocked_mlp.hpp"
#include "vexa/model/transformer_encoder.hpp"
#include "vexa/rowwise/gelu.hpp"
#include "vexa/rowwise/layer_norm.hpp"

namespace vexa::device {

// What a plan computes, as far as a float32 reference needs to know.
enum class PlanOperator : std::uint8_t {
    // A schedule whose operator nothing records (a compiled graph, an older image).
    Unknown = 0,
    // output = input x weights.
    Gemm = 1,
    // output = GeLU(... GeLU(input x layer.0.weights) ... x layer.L.weights).
    Mlp = 2,
    // output = layer norm of every row of input, times weight, plus bias.
    LayerNorm = 3,
    // A post-norm transformer encoder stack.
    TransformerEncoder = 4,
    // output = softmax(query key^T / sqrt(d)) value for every head and sequence.
    Attention = 5,
};
std::string_view to_string(PlanOperator op);

struct PlanTensors {
    PlanOperator op = PlanOperator::Unknown;
    // The attention heads, the key (and encoder) rows per sequence and the query rows per
    // sequence (0: `sequence`).
    std::uint16_t heads = 0;
    std::uint16_t sequence = 0;
    std::uint16_t query_sequence = 0;
    // The single-precision bits of the layer norms' epsilon.
    std::uint32_t epsilon_bits = 0;
    // The encoder's feed-forward activation.
    rowwise::GeluForm gelu = rowwise::GeluForm::Erf;
    // Inputs, then parameters in the operator's order, then outputs.
    std::vector<HostTensor> tensors;

    // The tensor named or aliased `name`, or null.
    const HostTensor* find(std::string_view name) const;

    bool operator==(const PlanTensors&) const = default;
};

PlanTensors blocked_gemm_tensors(const BlockedGemmPlan& plan, const BlockedGemmConfig& config);
PlanTensors blocked_mlp_tensors(const mlp::BlockedMlpPlan& plan,
                                const mlp::BlockedMlpConfig& config);
PlanTensors layer_norm_tensors(const rowwise::AffineLayerNormPlan& plan,
                               const rowwise::AffineLayerNormConfig& config);
PlanTensors flash_attention_tensors(const attention::FlashAttentionPlan& plan,
                                    const attention::FlashAttentionConfig& config);
PlanTensors transformer_encoder_tensors(const model::TransformerEncoderPlan& plan,
                                        const model::TransformerEncoderConfig& config);

// The weight matrix of a GEMM in `data_type` held in `blocks`: FP32 or FP16 row-major blocks, or
// FP8 blocks carrying the widening scale.
HostTensor gemm_weight_tensor(std::string name, std::uint32_t rows, std::uint32_t columns,
                              GemmDataType data_type, std::span<const BlockPlacement> blocks);

}  // namespace vexa::device
