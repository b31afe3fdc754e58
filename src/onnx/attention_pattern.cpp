// Self-attention: from the merged heads back through the weighted sum of V, the Softmax and the
// scores to the Q, K and V projections.
#include <array>
#include <cmath>
#include <string>

#include "encoder_patterns.hpp"
#include "support/errors.hpp"

namespace vexa::onnx {
namespace {

// Tolerance for deciding that the combined Q scale is 1.
constexpr double UNIT_SCALE_TOLERANCE = 1e-6;

// Where Q, K or V comes from: columns [begin, end) of a projection, times a scale.
struct Source {
    // The matched projection; begin and end index its weight columns.
    Projection projection;
    std::size_t begin = 0;
    std::size_t end = 0;
    // Product of the constant Mul/Div factors met between the projection and the use.
    double scale = 1.0;
};

// The node's data input when it multiplies or divides it by a scalar constant.
std::optional<std::string> scaled_input(const PatternContext& context, const Node& node,
                                        double& scale) {
    // Only a binary Mul or Div qualifies.
    if ((node.op != "Mul" && node.op != "Div") || node.inputs.size() != 2) {
        return std::nullopt;
    }
    // Constant second input: Mul multiplies the scale and Div divides it. For example, x / 8 on
    // scale 1 gives 0.125. A constant data input is refused, so a product of two constants is not
    // taken as a scaling.
    const std::optional<float> second = context.scalar(node.inputs[1]);
    if (second && !context.constant(node.inputs[0])) {
        scale = node.op == "Mul" ? scale * *second : scale / *second;
        return node.inputs[0];
    }
    // A constant first input is accepted only for Mul, since c / x is not a scaling of x.
    const std::optional<float> first = context.scalar(node.inputs[0]);
    if (node.op == "Mul" && first && !context.constant(node.inputs[1])) {
        scale *= *first;
        return node.inputs[1];
    }
    return std::nullopt;
}

bool on_last_axis(const PatternContext& context, const std::string& value, std::int64_t axis) {
    const Shape* shape = context.table().shape(value);
    // -1 always counts as the last axis. Another axis counts only when the rank is known and the
    // axis equals rank - 1, so other negative axes fail.
    return axis == -1 || (shape && axis == static_cast<std::int64_t>(shape->size()) - 1);
}

// Columns [begin, end) a Slice takes from the last axis of its input.
Result<std::pair<std::size_t, std::size_t>> slice_columns(const PatternContext& context,
                                                          const Node& node) {
    const std::string expected = "a Slice of a fused projection's last axis with unit steps";
    // Starts and ends must be single constants. Axes and steps are optional, but a given step must
    // be the single value 1, and the input's last dimension must be known.
    const ConstantTensor starts =
        node.inputs.size() > 2 ? context.constant(node.inputs[1]) : nullptr;
    const ConstantTensor ends = node.inputs.size() > 2 ? context.constant(node.inputs[2]) : nullptr;
    const ConstantTensor axes = node.inputs.size() > 3 ? context.constant(node.inputs[3]) : nullptr;
    const ConstantTensor steps =
        node.inputs.size() > 4 ? context.constant(node.inputs[4]) : nullptr;
    const auto width = context.last_dimension(node.inputs[0]);
    if (!starts || !ends || starts->size() != 1 || ends->size() != 1 || !width ||
        (steps && (steps->size() != 1 || steps->at(0) != 1.0))) {
        return context.refuse(node, expected);
    }
    // Without axes, the axis is 0, which is the last axis only for a 1-d input.
    const std::int64_t axis = axes && axes->size() == 1 ? axes->integer_at(0) : 0;
    if (!on_last_axis(context, node.inputs[0], axis)) {
        return context.refuse(node, expected, "a Slice on axis " + std::to_string(axis));
    }
    // Negative positions count from the end and are then clamped to [0, width]. For example, with
    // width 768, start -256 gives 512, and an end far above 768 gives 768.
    auto clamp = [&](std::int64_t position) {
        if (position < 0) {
            position = position < -*width ? 0 : position + *width;
        }
        return static_cast<std::size_t>(std::clamp<std::int64_t>(position, 0, *width));
    };
    return std::pair{clamp(starts->integer_at(0)), clamp(ends->integer_at(0))};
}

// Columns the Split output `value` takes from the last axis of the Split's input.
Result<std::pair<std::size_t, std::size_t>> split_columns(const PatternContext& context,
                                                          const Node& node,
                                                          const std::string& value) {
    const std::string expected = "a Split of a fused projection's last axis";
    if (node.inputs.empty() ||
        !on_last_axis(context, node.inputs[0], node.integer("axis").value_or(0))) {
        return context.refuse(node, expected, "a Split on another axis");
    }
    std::size_t begin = 0;
    // Adds up output widths in order until it reaches `value`. For example, with outputs of 64, 64
    // and 64 columns, the second covers [64, 128).
    for (const std::string& output : node.outputs) {
        const auto width = context.last_dimension(output);
        if (!width) {
            return context.refuse(node, expected + " of known sizes");
        }
        const std::size_t end = begin + static_cast<std::size_t>(*width);
        if (output == value) {
            return std::pair{begin, end};
        }
        begin = end;
    }
    // `value` comes from this node's producer lookup, so the loop above returns first.
    VEXA_ASSERT(false, "a node's output is among its outputs");
    return std::pair{begin, begin};
}

Result<Source> trace_source(PatternContext& context, const std::string& value,
                            const std::string& role) {
    const std::string expected = "the " + role +
                                 " projection (MatMul + Add or Gemm), or a Slice or Split of a "
                                 "fused projection, through Reshape/Transpose steps";
    Source source;
    std::string at = value;
    // Walks producers back from `value`, claiming each skipped node, until a projection matches or
    // the walk is refused.
    while (true) {
        const Node* node = context.producer(at);
        if (!node) {
            return graph_error("value " + printable(at) + ": expected " + expected +
                               ", found a graph input");
        }
        // Layout steps whose data input is not a constant are passed through unchanged.
        if (is_layout_op(node->op) && !node->inputs.empty() && !context.constant(node->inputs[0])) {
            context.claim(*node);
            at = node->inputs[0];
            continue;
        }
        // Constant Mul/Div steps fold into source.scale.
        if (const auto input = scaled_input(context, *node, source.scale)) {
            context.claim(*node);
            at = *input;
            continue;
        }
        std::optional<std::pair<std::size_t, std::size_t>> columns;
        if (node->op == "Slice") {
            VEXA_TRY_ASSIGN(columns, slice_columns(context, *node));
        } else if (node->op == "Split") {
            VEXA_TRY_ASSIGN(columns, split_columns(context, *node, at));
        }
        // After a Slice or Split, the projection is sought at its input; otherwise at the current
        // value.
        const std::string projected = columns ? node->inputs[0] : at;
        VEXA_TRY_ASSIGN(std::optional<Projection> projection, match_projection(context, projected));
        if (!projection) {
            // Once a slice is seen, the refusal names the node that should have been the fused
            // projection.
            const Node* refused = columns ? context.producer(projected) : node;
            return context.refuse(refused ? *refused : *node, expected);
        }
        // The slice is claimed only after its projection matched.
        if (columns) {
            context.claim(*node);
        }
        source.projection = std::move(*projection);
        source.begin = columns ? columns->first : 0;
        // Without a slice, the source is the weight's full column range.
        source.end = columns ? columns->second : source.projection.weight.columns;
        return source;
    }
}

Result<void> check_width(const PatternContext& context, const Source& source,
                         const std::string& role, std::uint64_t hidden) {
    // Requires a hidden x hidden block inside the weight. For example, a fused 768 x 2304
    // projection sliced to [768, 1536) passes for hidden 768.
    const std::uint64_t width = source.end - source.begin;
    if (width != hidden || source.projection.weight.rows != hidden ||
        source.end > source.projection.weight.columns) {
        return context.refuse(
            *source.projection.node,
            "a " + role + " projection of " + std::to_string(hidden) + " x " +
                std::to_string(hidden) + " (the model width)",
            std::to_string(source.projection.weight.rows) + " x " + std::to_string(width));
    }
    return {};
}

// A source with the factor its columns are scaled by.
struct Scaled {
    // Holds a reference, so the Source must outlive it; here both live in match_attention.
    const Source& source;
    double factor = 1.0;
};

// Q, K and V side by side, each scaled by its factor.
void join(AttentionMatch& match, const std::array<Scaled, 3>& parts, std::uint64_t hidden) {
    // Row-major hidden x 3*hidden, with part p in columns [p*hidden, (p+1)*hidden). For example,
    // with hidden 4, key column 1 lands in column 5.
    std::vector<float> weights(hidden * 3 * hidden);
    match.qkv_bias.assign(3 * hidden, 0.0f);
    for (std::size_t part = 0; part < 3; ++part) {
        const Source& source = parts[part].source;
        const Matrix& weight = source.projection.weight;
        const auto factor = static_cast<float>(parts[part].factor);
        for (std::size_t c = 0; c < hidden; ++c) {
            const std::size_t from = source.begin + c;
            const std::size_t to = part * hidden + c;
            for (std::size_t r = 0; r < hidden; ++r) {
                weights[r * 3 * hidden + to] = weight.at(r, from) * factor;
            }
            // The bias is scaled by the same factor, since (xW + b) * f = xWf + bf.
            match.qkv_bias[to] = source.projection.bias[from] * factor;
        }
    }
    match.qkv_weight = Matrix::owning(hidden, 3 * hidden, std::move(weights));
}

}  // namespace

Result<AttentionMatch> match_attention(PatternContext& context, const std::string& value,
                                       std::uint64_t hidden) {
    const std::string merged = context.skip_layout(value);
    const Node* weighted = context.producer(merged);
    const std::string expected = "the attention's MatMul of the Softmax by V";
    if (!weighted) {
        return graph_error("value " + printable(merged) + ": expected " + expected +
                           ", found a graph input");
    }
    // The weighted sum must be a MatMul with exactly two data inputs: Softmax first, V second.
    if (weighted->op != "MatMul" || data_inputs(context, *weighted).size() != 2) {
        return context.refuse(*weighted, expected);
    }
    const Node* softmax = context.producer(weighted->inputs[0]);
    if (!softmax || softmax->op != "Softmax" || softmax->inputs.size() != 1) {
        return context.refuse(softmax ? *softmax : *weighted, "Softmax of the attention scores");
    }
    // Softmax's axis defaults to -1, which on_last_axis accepts.
    const std::int64_t axis = softmax->integer("axis").value_or(-1);
    if (!on_last_axis(context, softmax->inputs[0], axis)) {
        return context.refuse(*softmax, "Softmax over the last axis",
                              "axis " + std::to_string(axis));
    }
    double score_scale = 1.0;
    std::string scores_value = softmax->inputs[0];
    // Peels constant Mul/Div steps off the scores, folding them into score_scale.
    while (const Node* node = context.producer(scores_value)) {
        const auto input = scaled_input(context, *node, score_scale);
        if (!input) {
            break;
        }
        context.claim(*node);
        scores_value = *input;
    }
    const Node* scores = context.producer(scores_value);
    if (!scores || scores->op != "MatMul" || data_inputs(context, *scores).size() != 2) {
        return context.refuse(scores ? *scores : *softmax,
                              "the attention scores: MatMul of Q by K transposed, scaled by a "
                              "constant");
    }
    // The head width is Q's last dimension and must divide the model width. For example, hidden
    // 768 with head width 64 gives 12 heads.
    const auto head_width = context.last_dimension(scores->inputs[0]);
    if (!head_width || *head_width <= 0 || hidden % static_cast<std::uint64_t>(*head_width) != 0) {
        return context.refuse(
            *scores,
            "scores over a head width that divides the model width " + std::to_string(hidden),
            "head width " + std::to_string(head_width.value_or(0)));
    }
    // Claimed only once the attention core has matched; later steps may still refuse.
    context.claim(*weighted);
    context.claim(*softmax);
    context.claim(*scores);
    VEXA_TRY_ASSIGN(const Source query, trace_source(context, scores->inputs[0], "query"));
    VEXA_TRY_ASSIGN(const Source key, trace_source(context, scores->inputs[1], "key"));
    VEXA_TRY_ASSIGN(const Source values, trace_source(context, weighted->inputs[1], "value"));
    VEXA_TRY(check_width(context, query, "query", hidden));
    VEXA_TRY(check_width(context, key, "key", hidden));
    VEXA_TRY(check_width(context, values, "value", hidden));
    AttentionMatch match{.input = context.skip_layout(query.projection.input),
                         .heads = hidden / static_cast<std::uint64_t>(*head_width)};
    // K and V must read the same layer input as Q, compared after layout steps are skipped.
    for (const Source* source : {&key, &values}) {
        if (context.skip_layout(source->projection.input) != match.input) {
            return context.refuse(*source->projection.node,
                                  "Q, K and V projections of the same layer input");
        }
    }
    // The planner scales the scores by 1/sqrt(head width); any other scale goes into Q.
    const double scale = query.scale * key.scale * score_scale;
    // For example, with head width 64 and scores divided by 8, the factor is 0.125 * 8 = 1. With
    // no scale in the graph it is 8, which cancels the planner's division.
    double query_factor = scale * std::sqrt(static_cast<double>(*head_width));
    // A float constant for 1/sqrt(width) is off by rounding; the weights stay as they are.
    if (std::abs(query_factor - 1.0) < UNIT_SCALE_TOLERANCE) {
        query_factor = 1.0;
    }
    // K's own scale is already folded into query_factor, while V keeps its own.
    join(match, {Scaled{query, query_factor}, Scaled{key, 1.0}, Scaled{values, values.scale}},
         hidden);
    return match;
}

}  // namespace vexa::onnx
