// Projections: MatMul (+ Add) and Gemm with constant weights.
#include <string>

#include "encoder_patterns.hpp"
#include "support/errors.hpp"

namespace vexa::onnx {
namespace {

// A constant rank-2 float tensor becomes a matrix of input rows by output columns; with
// `transposed` the axes are swapped into a fresh copy, so a [3, 2] tensor gives a 2 x 3 matrix.
std::optional<Matrix> matrix_of(const ConstantTensor& tensor, bool transposed) {
    if (!tensor || !tensor->is_float || tensor->shape.size() != 2) {
        return std::nullopt;
    }
    const auto rows = static_cast<std::size_t>(tensor->shape[0]);
    const auto columns = static_cast<std::size_t>(tensor->shape[1]);
    if (!transposed) {
        // Shares the initializer's values, which live as long as the tensor.
        return Matrix{rows, columns,
                      std::shared_ptr<const std::vector<float>>(tensor, &tensor->floats)};
    }
    std::vector<float> values(rows * columns);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            // Element (r, c) lands at row c, column r of a result whose rows are `rows` wide: in a
            // 2 x 3 tensor, (1, 2) goes to index 2 * 2 + 1 = 5.
            values[c * rows + r] = tensor->floats[r * columns + c];
        }
    }
    return Matrix::owning(columns, rows, std::move(values));
}

// A bias of `columns` values: one row, or a scalar repeated.
std::optional<std::vector<float>> bias_of(const ConstantTensor& tensor, std::size_t columns) {
    if (!tensor || !tensor->is_float) {
        return std::nullopt;
    }
    // Every dimension before the last must be 1, so [1, 1, 768] is taken and [2, 768] refused.
    for (std::size_t i = 0; i + 1 < tensor->shape.size(); ++i) {
        if (tensor->shape[i] != 1) {
            return std::nullopt;
        }
    }
    // A single element is repeated: [3.0] with 4 columns gives four 3.0 values.
    if (tensor->size() == 1) {
        return std::vector<float>(columns, tensor->floats[0]);
    }
    if (tensor->size() != columns) {
        return std::nullopt;
    }
    return tensor->floats;
}

std::string size_text(const Matrix& matrix) {
    return std::to_string(matrix.rows) + " x " + std::to_string(matrix.columns);
}

// Input A must be a run-time activation and B a constant; transB is undone in matrix_of, so the
// weight is always input rows by output columns.
Result<Projection> gemm_projection(PatternContext& context, const Node& node) {
    if (node.inputs.size() < 2 || context.constant(node.inputs[0])) {
        return context.refuse(node, "a projection Gemm of an activation by a constant weight");
    }
    if (node.integer("transA").value_or(0) != 0) {
        return context.refuse(node, "a projection Gemm without transA", "transA = 1");
    }
    const bool transposed = node.integer("transB").value_or(0) != 0;
    std::optional<Matrix> weight = matrix_of(context.constant(node.inputs[1]), transposed);
    if (!weight) {
        return context.refuse(node, "a projection Gemm whose B is a constant float matrix");
    }
    const float alpha = node.real("alpha").value_or(1.0f);
    const float beta = node.real("beta").value_or(1.0f);
    if (alpha != 1.0f) {
        // Alpha is applied to a copy, since the shared values may be the initializer's own.
        std::vector<float> scaled = *weight->values;
        for (float& x : scaled) {
            x *= alpha;
        }
        weight = Matrix::owning(weight->rows, weight->columns, std::move(scaled));
    }
    std::vector<float> bias(weight->columns, 0.0f);
    if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
        const auto given = bias_of(context.constant(node.inputs[2]), weight->columns);
        if (!given) {
            return context.refuse(node, "a projection Gemm whose C is a constant bias of " +
                                            std::to_string(weight->columns) + " values");
        }
        // Beta scales only a given C; without C the bias stays zero.
        bias = *given;
        for (float& x : bias) {
            x *= beta;
        }
    }
    // Claiming comes after every check, so a refusal leaves the claims as they were.
    context.claim(node);
    return Projection{&node, node.inputs[0], std::move(*weight), std::move(bias)};
}

Result<Projection> matmul_projection(PatternContext& context, const Node& node) {
    // Expects a node that passed is_weight_matmul, so input 1 exists and is constant.
    std::optional<Matrix> weight = matrix_of(context.constant(node.inputs[1]), false);
    if (!weight) {
        return context.refuse(node,
                              "a projection MatMul whose second input is a constant float "
                              "matrix");
    }
    context.claim(node);
    Projection projection{&node, node.inputs[0], std::move(*weight), {}};
    projection.bias.assign(projection.weight.columns, 0.0f);
    return projection;
}

// Only activation times constant weight counts; a MatMul with the constant first, or with two
// constants, is no projection.
bool is_weight_matmul(const PatternContext& context, const Node* node) {
    return node && node->op == "MatMul" && node->inputs.size() == 2 &&
           !context.constant(node->inputs[0]) && context.constant(node->inputs[1]);
}

}  // namespace

Result<std::optional<Projection>> match_projection(PatternContext& context,
                                                   const std::string& value) {
    // Returns nothing when `value` is not made by a Gemm, a weight MatMul or an Add of such a
    // MatMul and a constant, and an error when such a node has a form that is not read.
    const Node* node = context.producer(value);
    if (!node) {
        return std::nullopt;
    }
    if (node->op == "Gemm") {
        return gemm_projection(context, *node);
    }
    if (is_weight_matmul(context, node)) {
        return matmul_projection(context, *node);
    }
    if (node->op != "Add" || node->inputs.size() != 2) {
        return std::nullopt;
    }
    // The bias may be either operand of the Add.
    const bool bias_first = context.constant(node->inputs[0]) != nullptr;
    const std::string& bias_value = node->inputs[bias_first ? 0 : 1];
    const std::string& product = node->inputs[bias_first ? 1 : 0];
    if (!context.constant(bias_value) || !is_weight_matmul(context, context.producer(product))) {
        return std::nullopt;
    }
    VEXA_TRY_ASSIGN(Projection projection, matmul_projection(context, *context.producer(product)));
    const auto bias = bias_of(context.constant(bias_value), projection.weight.columns);
    if (!bias) {
        return context.refuse(*node, "the bias Add of a " + size_text(projection.weight) +
                                         " projection to hold " +
                                         std::to_string(projection.weight.columns) + " values");
    }
    context.claim(*node);
    // The Add becomes the projection's node, as its output is the value the projection stands for,
    // while the input stays the MatMul's activation.
    projection.node = node;
    projection.bias = *bias;
    return projection;
}

}  // namespace vexa::onnx
