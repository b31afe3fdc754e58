/*
 * Gives encoder patterns their shared lookups over the value table: a value's producing node,
 * one-element constants and last dimensions, and a walk back through layout-only nodes. Claimed
 * nodes are kept as indices into the model's node list, worked out from each node's address, so
 * every node passed to claim must be one of the table model's own nodes.
 */
#include "pattern_context.hpp"

#include <set>
#include <string_view>

namespace vexa::onnx {

bool is_layout_op(const std::string& op) {
    static const std::set<std::string, std::less<>> LAYOUT_OPS = {
        "Reshape", "Transpose", "Squeeze", "Unsqueeze", "Flatten", "Identity"};
    return LAYOUT_OPS.contains(op);
}

std::vector<std::string> data_inputs(const PatternContext& context, const Node& node) {
    std::vector<std::string> inputs;
    for (const std::string& input : node.inputs) {
        // Omitted optional inputs and constants, whether initializers or folded values, are left
        // out, so only data computed at run time remains.
        if (!input.empty() && !context.constant(input)) {
            inputs.push_back(input);
        }
    }
    return inputs;
}

const Node* PatternContext::producer(const std::string& value) const {
    const std::optional<std::size_t> index = table_.producer(value);
    return index ? &table_.model().nodes[*index] : nullptr;
}

std::optional<float> PatternContext::scalar(const std::string& value) const {
    const ConstantTensor tensor = table_.constant(value);
    // Any one-element constant counts, whatever its rank, so [] and [1, 1] both give a value;
    // integer constants are converted to float.
    if (!tensor || tensor->size() != 1) {
        return std::nullopt;
    }
    return static_cast<float>(tensor->at(0));
}

std::optional<std::int64_t> PatternContext::last_dimension(const std::string& value) const {
    const Shape* shape = table_.shape(value);
    if (!shape || shape->empty()) {
        return std::nullopt;
    }
    return shape->back();
}

std::string PatternContext::skip_layout(const std::string& value) {
    std::string at = value;
    // Every step moves to a value made earlier, so the walk ends.
    while (const Node* node = producer(at)) {
        // The walk follows only input 0 and stops before a layout node whose data is constant, so
        // a reshaped weight is returned as that layout node's output, unclaimed.
        if (!is_layout_op(node->op) || node->inputs.empty() || constant(node->inputs[0])) {
            break;
        }
        claim(*node);
        at = node->inputs[0];
    }
    return at;
}

void PatternContext::claim(const Node& node) {
    const auto* first = table_.model().nodes.data();
    claimed_.insert(static_cast<std::size_t>(&node - first));
}

std::unexpected<CompileError> PatternContext::refuse(const Node& node,
                                                     const std::string& expected) const {
    return refuse(node, expected, node.op);
}

std::unexpected<CompileError> PatternContext::refuse(const Node& node, const std::string& expected,
                                                     const std::string& found) const {
    return graph_error("node " + node.name + ": expected " + expected + ", found " + found);
}

}  // namespace vexa::onnx
