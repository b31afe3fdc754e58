/*
 * Turns the placements chosen by each compiled plan into PlanTensors: a list of host-side tensors.
 * Each tensor has a name, a role, a shape, an element type and pieces telling which tile and
 * address hold which block of rows and columns, in what arrangement. There is one builder per
 * operator, and each names its tensors by a fixed scheme ("input", "weights", "layer.N.weights",
 * "layer.N.attention.query.weight" and so on) that the reference computation looks up by name, so
 * the two must change together. Operator-wide values such as the head count, sequence lengths,
 * epsilon bits and the GELU form travel in PlanTensors fields beside the list.
 */
#include "vexa/device/plan_tensors.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "support/errors.hpp"

namespace vexa::device {
namespace {

// Compares by value against the F32 alternative; every other type, including the FP8-weight ones,
// counts as not F32.
bool is_f32(GemmDataType type) {
    return type == GemmDataType{GemmDataType::F32{}};
}

// Row `row` (0: scale, 1: shift) of a layer norm's parameters, one-row shards, one per row, as
// a 1 x columns tensor.
HostTensor affine_row(std::string name, std::span<const rowwise::RowShardPlacement> shards,
                      std::uint32_t row) {
    // Only the chosen shard is checked to be one row. Row 0 becomes the scale tensor and row 1 the
    // shift, each a single row-major piece at column 0.
    VEXA_ASSERT(shards.size() == 2 && shards[row].rows == 1,
                "layer-norm parameters are two one-row shards");
    const rowwise::RowShardPlacement& shard = shards[row];
    return HostTensor{.name = std::move(name),
                      .role = TensorRole::Parameter,
                      .rows = 1,
                      .columns = shard.columns,
                      .element = ElementType::F16,
                      .pieces = {{.tile = shard.tile,
                                  .address = shard.address,
                                  .row_start = 0,
                                  .rows = 1,
                                  .column_start = 0,
                                  .columns = shard.columns,
                                  .arrangement = Arrangement::RowMajor}}};
}

// Bias blocks covering columns [first, first + columns) of a projection's bias row, as a
// 1 x columns tensor.
HostTensor bias_row(std::string name, std::span<const BlockPlacement> blocks, std::uint32_t first,
                    std::uint32_t columns) {
    HostTensor tensor{.name = std::move(name),
                      .role = TensorRole::Parameter,
                      .rows = 1,
                      .columns = columns,
                      .element = ElementType::F16,
                      .pieces = {}};
    // A block belongs to this tensor when its start column lies in [first, first + columns), and
    // its column is rebased to the tensor. For the key part of a QKV bias with hidden 768, first
    // is 768, so a block at column 800 becomes column 32.
    for (const BlockPlacement& block : blocks) {
        if (block.column_start < first || block.column_start >= first + columns) {
            continue;
        }
        // Blocks are chosen by start column alone, so one that starts inside the range must also
        // end inside it.
        VEXA_ASSERT(block.column_start + block.columns <= first + columns,
                    "a block lies across two tensors");
        tensor.pieces.push_back({.tile = block.tile,
                                 .address = block.address,
                                 .row_start = 0,
                                 .rows = 1,
                                 .column_start = block.column_start - first,
                                 .columns = block.columns,
                                 .arrangement = Arrangement::RowMajor});
    }
    return tensor;
}

// Weight blocks covering columns [first, first + columns) of a projection's weight matrix.
HostTensor weight_columns(std::string name, std::uint32_t rows, GemmDataType data_type,
                          std::span<const BlockPlacement> blocks, std::uint32_t first,
                          std::uint32_t columns) {
    std::vector<BlockPlacement> inside;
    // Each block is taken by value so its column_start can be rebased without touching the plan;
    // rows are kept whole.
    for (BlockPlacement block : blocks) {
        if (block.column_start < first || block.column_start >= first + columns) {
            continue;
        }
        VEXA_ASSERT(block.column_start + block.columns <= first + columns,
                    "a block lies across two tensors");
        block.column_start = static_cast<std::uint16_t>(block.column_start - first);
        inside.push_back(block);
    }
    // The rebased blocks then go through gemm_weight_tensor, so the FP8 arrangement and scale
    // apply to each slice just as to a whole matrix.
    return gemm_weight_tensor(std::move(name), rows, columns, data_type, inside);
}

// Adds prefix.weight, all columns of a rows x columns matrix, and prefix.bias, its 1 x columns
// row, both starting at column 0.
void add_projection(PlanTensors& out, const std::string& prefix,
                    const model::EncoderProjection& projection, std::uint32_t rows,
                    std::uint32_t columns, GemmDataType data_type) {
    out.tensors.push_back(
        weight_columns(prefix + ".weight", rows, data_type, projection.weights, 0, columns));
    out.tensors.push_back(bias_row(prefix + ".bias", projection.bias, 0, columns));
}

// prefix.weight comes from shard 0 and prefix.bias from shard 1 of the layer norm's parameters.
void add_norm(PlanTensors& out, const std::string& prefix,
              std::span<const rowwise::RowShardPlacement> shards) {
    out.tensors.push_back(affine_row(prefix + ".weight", shards, 0));
    out.tensors.push_back(affine_row(prefix + ".bias", shards, 1));
}

}  // namespace

// The final return covers values outside the listed enumerators.
std::string_view to_string(PlanOperator op) {
    switch (op) {
        case PlanOperator::Unknown:
            return "unknown";
        case PlanOperator::Gemm:
            return "gemm";
        case PlanOperator::Mlp:
            return "mlp";
        case PlanOperator::LayerNorm:
            return "layer-norm";
        case PlanOperator::TransformerEncoder:
            return "transformer-encoder";
        case PlanOperator::Attention:
            return "attention";
    }
    return "unknown";
}

// Matches the name or a non-empty alias, so an empty alias never matches. The first match in list
// order wins, and the pointer stays valid only while tensors is not reallocated.
const HostTensor* PlanTensors::find(std::string_view name) const {
    const auto found = std::find_if(tensors.begin(), tensors.end(), [&](const HostTensor& tensor) {
        return tensor.name == name || (!tensor.alias.empty() && tensor.alias == name);
    });
    return found == tensors.end() ? nullptr : &*found;
}

HostTensor gemm_weight_tensor(std::string name, std::uint32_t rows, std::uint32_t columns,
                              GemmDataType data_type, std::span<const BlockPlacement> blocks) {
    // Types that do not expand weights keep them as F32 or F16 in row-major order; the others
    // store FP8 E4M3 in the Fp8Block arrangement, with the data type's weight scale recorded on
    // the tensor.
    if (!data_type.expands_weights()) {
        return block_tensor(std::move(name), TensorRole::Parameter, rows, columns,
                            is_f32(data_type) ? ElementType::F32 : ElementType::F16, blocks,
                            Arrangement::RowMajor);
    }
    HostTensor tensor = block_tensor(std::move(name), TensorRole::Parameter, rows, columns,
                                     ElementType::F8E4M3, blocks, Arrangement::Fp8Block);
    tensor.fp8_scale = data_type.weight_scale();
    return tensor;
}

PlanTensors blocked_gemm_tensors(const BlockedGemmPlan& plan, const BlockedGemmConfig& config) {
    // Input and output share one element type. F32 inputs are laid out as A8 and F16 ones as A16,
    // while the output is always row-major.
    const bool f32 = is_f32(config.data_type);
    const ElementType element = f32 ? ElementType::F32 : ElementType::F16;
    // The tensors are listed as input, weights, output.
    PlanTensors out{.op = PlanOperator::Gemm};
    out.tensors.push_back(block_tensor("input", TensorRole::Input, config.rows,
                                       config.inner_dimension, element, plan.left,
                                       f32 ? Arrangement::A8 : Arrangement::A16));
    out.tensors.push_back(gemm_weight_tensor("weights", config.inner_dimension, config.columns,
                                             config.data_type, plan.right));
    out.tensors.push_back(block_tensor("output", TensorRole::Output, config.rows, config.columns,
                                       element, plan.output, Arrangement::RowMajor));
    return out;
}

PlanTensors blocked_mlp_tensors(const mlp::BlockedMlpPlan& plan,
                                const mlp::BlockedMlpConfig& config) {
    const bool f32 = is_f32(config.data_type);
    const ElementType element = f32 ? ElementType::F32 : ElementType::F16;
    const Arrangement activations = f32 ? Arrangement::A8 : Arrangement::A16;
    PlanTensors out{.op = PlanOperator::Mlp};
    out.tensors.push_back(block_tensor("input", TensorRole::Input, config.batch, config.width,
                                       element, plan.input, activations));
    // Each layer's weights are square, width by width, and numbered from 0 without gaps. The
    // reference walks layer.0, layer.1 and so on until a name is missing, so a gap would end its
    // walk early.
    for (std::size_t layer = 0; layer < plan.weights.size(); ++layer) {
        out.tensors.push_back(gemm_weight_tensor("layer." + std::to_string(layer) + ".weights",
                                                 config.width, config.width, config.data_type,
                                                 plan.weights[layer]));
    }
    out.tensors.push_back(block_tensor("output", TensorRole::Output, config.batch, config.width,
                                       element, plan.output, activations));
    return out;
}

PlanTensors layer_norm_tensors(const rowwise::AffineLayerNormPlan& plan,
                               const rowwise::AffineLayerNormConfig& config) {
    // epsilon is kept as its float bits, which the reference reinterprets as a float.
    PlanTensors out{.op = PlanOperator::LayerNorm, .epsilon_bits = config.epsilon_bits};
    out.tensors.push_back(shard_tensor("input", TensorRole::Input, config.rows, plan.input));
    out.tensors.push_back(affine_row("weight", plan.affine, 0));
    out.tensors.push_back(affine_row("bias", plan.affine, 1));
    out.tensors.push_back(shard_tensor("output", TensorRole::Output, config.rows, plan.output));
    return out;
}

PlanTensors flash_attention_tensors(const attention::FlashAttentionPlan& plan,
                                    const attention::FlashAttentionConfig& config) {
    // A query length of 0 means self-attention, with as many queries as keys.
    const std::uint32_t queries =
        config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
    const std::uint32_t keys = config.sequence_length;
    const std::uint32_t d = plan.head_dimension;
    // Every tensor stacks all batches' sequences as rows and all heads side by side as columns,
    // giving batch_size * rows by hidden_size F16 values.
    const auto tensor = [&](std::string name, TensorRole role, std::uint32_t rows) {
        return HostTensor{.name = std::move(name),
                          .role = role,
                          .rows = config.batch_size * rows,
                          .columns = config.hidden_size,
                          .element = ElementType::F16,
                          .pieces = {}};
    };
    HostTensor query = tensor("query", TensorRole::Input, queries);
    HostTensor key = tensor("key", TensorRole::Input, keys);
    HostTensor value = tensor("value", TensorRole::Input, keys);
    HostTensor output = tensor("output", TensorRole::Output, queries);
    // Each task owns one block of query rows of one head, and its output block covers the same
    // rows and columns at output_address, row-major. For 128 queries, batch 1, query_row_start 64
    // and head 2 with d 64, the piece starts at row 192 and column 128.
    for (const attention::AttentionTaskPlacement& task : plan.tasks) {
        const TensorPiece piece{.tile = task.tile,
                                .address = task.query_address,
                                .row_start = task.batch * queries + task.query_row_start,
                                .rows = task.query_rows,
                                .column_start = task.head * d,
                                .columns = d,
                                .arrangement = Arrangement::HeadRows};
        query.pieces.push_back(piece);
        TensorPiece out = piece;
        out.address = task.output_address;
        out.arrangement = Arrangement::RowMajor;
        output.pieces.push_back(out);
    }
    for (const attention::AttentionKeyValuePlacement& block : plan.key_values) {
        // Key and value blocks hold zero rows up to a multiple of 16, which the kernels and the
        // transfers read.
        TensorPiece piece{.tile = block.tile,
                          .address = block.key_address,
                          .row_start = block.batch * keys + block.key_row_start,
                          .rows = block.key_rows,
                          .column_start = block.head * d,
                          .columns = d,
                          .arrangement = Arrangement::HeadRows,
                          .stored_rows = (block.key_rows + 15u) / 16u * 16u};
        // Key and value pieces share rows, columns and stored rows and differ only in address; 20
        // key rows, for example, are stored as 32.
        key.pieces.push_back(piece);
        piece.address = block.value_address;
        value.pieces.push_back(piece);
    }
    // The four tensors are listed as query, key, value, output, with the head count and both
    // sequence lengths kept for the reference.
    return PlanTensors{
        .op = PlanOperator::Attention,
        .heads = config.attention_heads,
        .sequence = config.sequence_length,
        .query_sequence = static_cast<std::uint16_t>(queries),
        .tensors = {std::move(query), std::move(key), std::move(value), std::move(output)}};
}

PlanTensors transformer_encoder_tensors(const model::TransformerEncoderPlan& plan,
                                        const model::TransformerEncoderConfig& config) {
    VEXA_ASSERT(!plan.layers.empty(), "an encoder plan has layers");
    // An F8 weight type selects F16 activations with FP8 weights; any other weight type falls back
    // to plain F16.
    const GemmDataType weights = config.weight_type == model::EncoderWeightType::F8
                                     ? GemmDataType{GemmDataType::F16F8Weights{}}
                                     : GemmDataType{GemmDataType::F16{}};
    // Rows stack every sequence of the batch, so sequence 128 with batch 8 gives 1024 rows; the
    // product is taken in 32 bits.
    const std::uint32_t rows = std::uint32_t{config.sequence} * config.batch;
    const std::uint32_t hidden = config.hidden;
    PlanTensors out{.op = PlanOperator::TransformerEncoder,
                    .heads = config.heads,
                    .sequence = config.sequence,
                    .epsilon_bits = config.epsilon_bits,
                    .gelu = config.gelu};
    // The encoder's input is the first layer's input shards and its output the last layer's output
    // shards; the layers in between get no activation tensors of their own.
    out.tensors.push_back(
        shard_tensor("hidden_states", TensorRole::Input, rows, plan.layers.front().input));
    for (std::size_t index = 0; index < plan.layers.size(); ++index) {
        const model::EncoderLayerTensors& layer = plan.layers[index];
        const std::string prefix = "layer." + std::to_string(index);
        // The QKV projection holds query, key and value side by side; each is its own tensor.
        const char* parts[] = {"query", "key", "value"};
        // Part p takes columns [p * hidden, (p + 1) * hidden) of the fused weights and bias; with
        // hidden 768, value is columns 1536 to 2303.
        for (std::uint32_t part = 0; part < 3; ++part) {
            const std::string name = prefix + ".attention." + parts[part];
            out.tensors.push_back(weight_columns(name + ".weight", hidden, weights,
                                                 layer.qkv.weights, part * hidden, hidden));
            out.tensors.push_back(bias_row(name + ".bias", layer.qkv.bias, part * hidden, hidden));
        }
        // Names follow the reference encoder layer: attention.output and attention.norm after
        // attention, then intermediate (hidden to feed_forward), output (feed_forward to hidden)
        // and output.norm.
        add_projection(out, prefix + ".attention.output", layer.attention_output, hidden, hidden,
                       weights);
        add_norm(out, prefix + ".attention.norm", layer.attention_norm);
        add_projection(out, prefix + ".intermediate", layer.feed_forward_up, hidden,
                       config.feed_forward, weights);
        add_projection(out, prefix + ".output", layer.feed_forward_down, config.feed_forward,
                       hidden, weights);
        add_norm(out, prefix + ".output.norm", layer.output_norm);
    }
    out.tensors.push_back(
        shard_tensor("output", TensorRole::Output, rows, plan.layers.back().output));
    return out;
}

}  // namespace vexa::device
