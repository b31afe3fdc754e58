// Layer norms: LayerNormalization, or ReduceMean, Sub, Pow, ReduceMean, Add epsilon, Sqrt, Div,
// Mul by the scale and Add of the shift.
#include <string>

#include "encoder_patterns.hpp"
#include "support/errors.hpp"

namespace vexa::onnx {
namespace {

// Yields the floats only for a float tensor of exactly `width` elements. A missing tensor, integer
// data, or a scalar that would broadcast yields nothing, and callers refuse on that.
std::optional<std::vector<float>> row_of(const ConstantTensor& tensor, std::int64_t width) {
    if (!tensor || !tensor->is_float || tensor->size() != static_cast<std::size_t>(width)) {
        return std::nullopt;
    }
    return tensor->floats;
}

// The one non-constant input and the one constant input of a binary node.
struct Operands {
    // The operand that no constant backs, through which the match keeps walking up the graph.
    std::string data;
    std::string constant;
};

// Gives nothing for a null node, another op, or an arity other than two. It also gives nothing
// when both inputs or neither are constant. So `x + b` and `b + x` both match, but `x + y` does
// not.
std::optional<Operands> data_and_constant(const PatternContext& context, const Node* node,
                                          const std::string& op) {
    if (!node || node->op != op || node->inputs.size() != 2) {
        return std::nullopt;
    }
    const bool first_constant = context.constant(node->inputs[0]) != nullptr;
    const bool second_constant = context.constant(node->inputs[1]) != nullptr;
    if (first_constant == second_constant) {
        return std::nullopt;
    }
    return first_constant ? Operands{node->inputs[1], node->inputs[0]}
                          : Operands{node->inputs[0], node->inputs[1]};
}

// Rejects a second input (axes given as an input), more than one axis, and keepdims = 0 (its
// default is 1). Axis -1 passes without a known shape. A non-negative axis needs the input's rank:
// for rank 3, axis 2 passes.
bool reduces_last_axis(const PatternContext& context, const Node& node) {
    const auto* axes = node.integers("axes");
    if (node.inputs.size() != 1 || !axes || axes->size() != 1 ||
        node.integer("keepdims").value_or(1) == 0) {
        return false;
    }
    const Shape* shape = context.table().shape(node.inputs[0]);
    return (*axes)[0] == -1 ||
           (shape && (*axes)[0] == static_cast<std::int64_t>(shape->size()) - 1);
}

// Accepts only a normalization over the last axis whose extra outputs go unused and whose scale
// and bias are constant rows of the width. It claims the node only after every check passes.
// Epsilon defaults to 1e-5.
Result<LayerNormMatch> fused_layer_norm(PatternContext& context, const Node& node) {
    if (node.inputs.empty()) {
        return context.refuse(node, "LayerNormalization of a value");
    }
    // The width comes from the shape, or from the scale where an op the importer does not know
    // left the shape open.
    const Shape* shape = context.table().shape(node.inputs[0]);
    const std::int64_t axis = node.integer("axis").value_or(-1);
    if (axis != -1 && (!shape || axis != static_cast<std::int64_t>(shape->size()) - 1)) {
        return context.refuse(node, "LayerNormalization over the last axis",
                              "axis " + std::to_string(axis));
    }
    // Output 0 is the normalized value. Any later output, the mean or the inverse deviation, must
    // be unnamed or unread, since the match keeps only output 0.
    for (std::size_t i = 1; i < node.outputs.size(); ++i) {
        if (!node.outputs[i].empty() && !context.table().consumers(node.outputs[i]).empty()) {
            return context.refuse(node, "LayerNormalization whose mean and deviation go unused");
        }
    }
    const ConstantTensor scale_tensor =
        node.inputs.size() > 1 ? context.constant(node.inputs[1]) : nullptr;
    // For a shape [1, 128, 768] the width is 768. With no shape, or a rank-0 one, it is the
    // scale's size. With neither it is 0, and the missing scale is then refused.
    const std::int64_t width = shape && !shape->empty() ? shape->back()
                               : scale_tensor ? static_cast<std::int64_t>(scale_tensor->size())
                                              : 0;
    const auto scale =
        node.inputs.size() > 1 ? row_of(context.constant(node.inputs[1]), width) : std::nullopt;
    // No bias input is a zero shift, one value per column the scale has.
    std::optional<std::vector<float>> shift;
    // An empty name means the optional bias was left out.
    if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
        shift = row_of(context.constant(node.inputs[2]), width);
    } else if (scale) {
        shift = std::vector<float>(scale->size(), 0.0f);
    }
    if (!scale || !shift) {
        return context.refuse(node, "LayerNormalization with constant scale and bias of " +
                                        std::to_string(width) + " values");
    }
    context.claim(node);
    return LayerNormMatch{node.inputs[0], *scale, *shift, node.real("epsilon").value_or(1e-5f)};
}

// The decomposition, from its closing Add of the shift.
Result<LayerNormMatch> decomposed_layer_norm(PatternContext& context, const Node& add,
                                             const Operands& shifted, const Operands& scaled) {
    // The walk goes up from the Mul's data operand: Div(centre, Sqrt(Add(ReduceMean(Pow(centre,
    // 2)), epsilon))), where centre = Sub(x, ReduceMean(x)).
    const std::string expected = " of a layer norm's decomposition";
    const Node* divide = context.producer(scaled.data);
    if (!divide || divide->op != "Div" || divide->inputs.size() != 2) {
        // Each refusal names the node that was found when there is one, and otherwise the node
        // that led to it.
        return context.refuse(divide ? *divide : add, "the Div by the deviation" + expected);
    }
    const Node* root = context.producer(divide->inputs[1]);
    if (!root || root->op != "Sqrt" || root->inputs.size() != 1) {
        return context.refuse(root ? *root : *divide, "the Sqrt" + expected);
    }
    // The Add inside the Sqrt must pair the variance with exactly one constant, and that constant
    // must be a scalar, such as 1e-12.
    const std::optional<Operands> plus_epsilon =
        data_and_constant(context, context.producer(root->inputs[0]), "Add");
    const std::optional<float> epsilon =
        plus_epsilon ? context.scalar(plus_epsilon->constant) : std::nullopt;
    if (!epsilon) {
        return context.refuse(*root, "the Sqrt of the variance plus a scalar epsilon" + expected);
    }
    const Node* variance = context.producer(plus_epsilon->data);
    if (!variance || variance->op != "ReduceMean" || !reduces_last_axis(context, *variance)) {
        return context.refuse(variance ? *variance : *root,
                              "the ReduceMean over the last axis" + expected);
    }
    const std::optional<Operands> square =
        data_and_constant(context, context.producer(variance->inputs[0]), "Pow");
    // The exponent must be exactly 2, and the squared value must be the Div's numerator. The
    // variance is then of the same centred value that is divided.
    if (!square || context.scalar(square->constant) != 2.0f || square->data != divide->inputs[0]) {
        return context.refuse(*variance, "the mean of the squared deviations" + expected);
    }
    const Node* centre = context.producer(divide->inputs[0]);
    if (!centre || centre->op != "Sub" || centre->inputs.size() != 2) {
        return context.refuse(*divide, "the Sub of the mean" + expected);
    }
    const Node* mean = context.producer(centre->inputs[1]);
    // The subtracted mean must be taken over the Sub's own first input, x.
    if (!mean || mean->op != "ReduceMean" || !reduces_last_axis(context, *mean) ||
        mean->inputs[0] != centre->inputs[0]) {
        return context.refuse(*centre, "the Sub of the mean over the last axis" + expected);
    }
    const ConstantTensor scale_tensor = context.constant(scaled.constant);
    // scaled.constant is non-null, since data_and_constant names only a constant that
    // context.constant found. The width is x's last dimension when known, else the scale's size.
    const auto width = context.last_dimension(centre->inputs[0])
                           .value_or(static_cast<std::int64_t>(scale_tensor->size()));
    const auto scale = row_of(scale_tensor, width);
    const auto shift = row_of(context.constant(shifted.constant), width);
    if (!scale || !shift) {
        return context.refuse(add, "a layer norm's scale and shift of one value per column");
    }
    // All nine nodes are claimed only after every check and both rows pass, so a refusal leaves
    // nothing claimed.
    for (const Node* node :
         {&add, context.producer(shifted.data), divide, root, context.producer(root->inputs[0]),
          variance, context.producer(variance->inputs[0]), centre, mean}) {
        context.claim(*node);
    }
    return LayerNormMatch{centre->inputs[0], *scale, *shift, *epsilon};
}

}  // namespace

// Gives nothing when `value` does not end in a LayerNormalization or in an Add and a Mul that each
// have one constant operand. Gives an error when it does, but a deeper part does not fit.
Result<std::optional<LayerNormMatch>> match_layer_norm(PatternContext& context,
                                                       const std::string& value) {
    const Node* node = context.producer(value);
    if (node && node->op == "LayerNormalization") {
        return fused_layer_norm(context, *node);
    }
    const std::optional<Operands> shifted = data_and_constant(context, node, "Add");
    if (!shifted) {
        return std::nullopt;
    }
    const std::optional<Operands> scaled =
        data_and_constant(context, context.producer(shifted->data), "Mul");
    if (!scaled) {
        return std::nullopt;
    }
    return decomposed_layer_norm(context, *node, *shifted, *scaled);
}

}  // namespace vexa::onnx
