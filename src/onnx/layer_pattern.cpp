// One post-norm encoder layer, from its output back to its input:
//   y = norm1(x + out(attention(x)));  output = norm2(y + down(gelu(up(y)))).
#include <string>

#include "encoder_patterns.hpp"
#include "support/errors.hpp"

namespace vexa::onnx {
namespace {

// The matched projection of a residual Add and the name of its other operand.
struct Residual {
    Projection branch;
    // The other operand, as the Add reads it.
    std::string skip;
};

// The residual Add that makes `value`: one operand a projection, the other the skip connection.
Result<Residual> match_residual(PatternContext& context, const std::string& value,
                                const std::string& what) {
    const Node* add = context.producer(value);
    const std::string expected =
        "the residual Add of the " + what + " projection and the skip connection";
    // A graph input has no producer, so there is no node to refuse and the value is named instead.
    if (!add) {
        return graph_error("value " + printable(value) + ": expected " + expected +
                           ", found a graph input");
    }
    if (add->op != "Add" || data_inputs(context, *add).size() != 2) {
        return context.refuse(*add, expected);
    }
    // A projection node in a form the pattern cannot take says more than the Add.
    std::optional<CompileError> refused_projection;
    // Each operand is tried as the projection in turn. save and restore undo claims left by a
    // failed attempt, so the second side starts clean. The first side that matches wins: it claims
    // the Add, and the other operand becomes the skip.
    for (std::size_t side = 0; side < 2; ++side) {
        const std::set<std::size_t> saved = context.save();
        auto projection = match_projection(context, context.skip_layout(add->inputs[side]));
        if (projection && *projection) {
            context.claim(*add);
            return Residual{std::move(**projection), add->inputs[1 - side]};
        }
        // An error, rather than an empty result, means a projection node was found but refused.
        // The first such error is kept.
        if (!projection && !refused_projection) {
            refused_projection = projection.error();
        }
        context.restore(saved);
    }
    if (refused_projection) {
        return std::unexpected(*refused_projection);
    }
    return context.refuse(*add, expected, "an Add without a projection (MatMul + Add or Gemm)");
}

// Turns "not a layer norm" into a refusal of the producing node, or into a graph error for a graph
// input.
Result<LayerNormMatch> require_layer_norm(PatternContext& context, const std::string& value,
                                          const std::string& what) {
    VEXA_TRY_ASSIGN(std::optional<LayerNormMatch> norm, match_layer_norm(context, value));
    if (norm) {
        return *norm;
    }
    const std::string expected = "the layer norm " + what;
    if (const Node* node = context.producer(value)) {
        return context.refuse(*node, expected);
    }
    return graph_error("value " + printable(value) + ": expected " + expected +
                       ", found a graph input");
}

}  // namespace

// Probes without lasting effect: claims are restored whether or not it matches. True when `value`
// is a layer norm over a residual Add that has a projection on one side.
bool ends_layer(PatternContext& context, const std::string& value) {
    const std::set<std::size_t> saved = context.save();
    bool ends = false;
    if (auto norm = match_layer_norm(context, value); norm && *norm) {
        ends = match_residual(context, (*norm)->input, "feed-forward down").has_value();
    }
    context.restore(saved);
    return ends;
}

// Matches backward from the layer's output in a fixed order: output norm, feed-forward residual,
// down-projection, GeLU, up-projection, attention norm, attention residual, output projection,
// attention. Each later step reads values found by an earlier one.
Result<LayerMatch> match_layer(PatternContext& context, const std::string& value) {
    LayerMatch layer;
    VEXA_TRY_ASSIGN(layer.output_norm, require_layer_norm(context, value, "ending the layer"));
    VEXA_TRY_ASSIGN(Residual feed_forward,
                    match_residual(context, layer.output_norm.input, "feed-forward down"));
    layer.feed_forward_down = std::move(feed_forward.branch);
    VEXA_TRY_ASSIGN(layer.gelu,
                    match_gelu(context, context.skip_layout(layer.feed_forward_down.input)));
    VEXA_TRY_ASSIGN(std::optional<Projection> up, match_projection(context, layer.gelu.input));
    // match_gelu succeeds only on a projection, so an empty `up` here breaks that invariant rather
    // than signalling a model error.
    VEXA_ASSERT(up.has_value(), "the GeLU pattern stops at a projection");
    layer.feed_forward_up = std::move(*up);
    const std::string y = context.skip_layout(feed_forward.skip);
    // Layout ops are skipped on both sides, so y and the up-projection's input compare as the same
    // underlying value.
    if (context.skip_layout(layer.feed_forward_up.input) != y) {
        return context.refuse(*layer.feed_forward_up.node,
                              "the feed-forward up-projection to read the value its residual Add "
                              "adds back");
    }
    VEXA_TRY_ASSIGN(layer.attention_norm, require_layer_norm(context, y, "after attention"));
    VEXA_TRY_ASSIGN(Residual attention,
                    match_residual(context, layer.attention_norm.input, "attention output"));
    layer.attention_output = std::move(attention.branch);
    layer.input = attention.skip;
    // The attention is matched against the row count of the output projection's weight.
    VEXA_TRY_ASSIGN(layer.attention, match_attention(context, layer.attention_output.input,
                                                     layer.attention_output.weight.rows));
    // The attention must read the layer input x, the same value its residual Add adds back.
    if (layer.attention.input != context.skip_layout(layer.input)) {
        return context.refuse(*layer.attention_output.node,
                              "the attention to read the value its residual Add adds back");
    }
    return layer;
}

}  // namespace vexa::onnx
