/*
 * Builds a dataflow graph of tensors and ops held in two vectors, each element's ID being its
 * index. Builder methods check inputs and derive the output shape, then `Graph::op` appends the op
 * together with a new intermediate tensor that records it as producer. `validate` re-checks these
 * rules on the stored graph: IDs match positions, tensors have non-zero shapes with element counts
 * that fit, inputs are known, each op produces its output, and each output shape agrees with
 * `builder_shape`. The remaining functions print graphs, ops, tensors and shapes for debugging.
 */
#include "vexa/graph/graph.hpp"

#include <algorithm>

#include "support/debug.hpp"
#include "support/errors.hpp"
#include "support/overloaded.hpp"

namespace vexa {
namespace {

using support::cat;

// Fails with "{name}: unknown input" unless every id was issued by `graph`.
Result<void> check_inputs(const Graph& graph, std::string_view name,
                          std::span<const TensorId> inputs) {
    for (TensorId input : inputs) {
        // IDs are issued as the current vector size, so an ID is known exactly when it is below
        // that size.
        if (input.value >= graph.tensors.size()) {
            return graph_error(cat(name, ": unknown input"));
        }
    }
    return {};
}

// An operation whose output has its input's shape.
Result<TensorId> same_shape_op(Graph& graph, std::string_view name, OpKind kind, TensorId input) {
    // A one-element array lets the single input pass wherever a span of inputs is expected.
    const TensorId operands[] = {input};
    VEXA_TRY(check_inputs(graph, name, operands));
    // A copy: adding the output tensor may move the shapes.
    const std::vector<std::uint64_t> shape = graph.tensors[input.value].shape;
    return graph.op(name, std::move(kind), operands, shape);
}

// Each axis in [0, rank) must appear exactly once. {1, 0} passes for rank 2; {0, 0} fails on the
// repeat and {2, 0} on the range. An empty permutation passes for rank 0.
bool is_permutation_of_rank(std::span<const std::uint64_t> permutation, std::size_t rank) {
    if (permutation.size() != rank) {
        return false;
    }
    std::vector<bool> seen(rank, false);
    for (std::uint64_t axis : permutation) {
        if (axis >= rank || seen[axis]) {
            return false;
        }
        seen[axis] = true;
    }
    return true;
}

// The shape the builders give an operation of `kind` on `inputs`, or nullopt when they would
// refuse it. A reshape keeps the element count but its shape is the caller's, so it is checked
// apart (`output_matches_kind`).
std::optional<std::vector<std::uint64_t>> builder_shape(const Graph& graph, const OpKind& kind,
                                                        std::span<const TensorId> inputs) {
    using Shape = std::vector<std::uint64_t>;
    // This indexes without a bounds check. `validate` reaches this code only after it has
    // confirmed that every input ID is known.
    auto shape_of = [&](std::size_t i) -> const Shape& {
        return graph.tensors[inputs[i].value].shape;
    };
    // Layer norm, softmax and GeLU keep their one input's shape; add and mul their two equal ones.
    auto unary = [&]() -> std::optional<Shape> {
        return inputs.size() == 1 ? std::optional(shape_of(0)) : std::nullopt;
    };
    auto binary = [&]() -> std::optional<Shape> {
        return inputs.size() == 2 && shape_of(0) == shape_of(1) ? std::optional(shape_of(0))
                                                                : std::nullopt;
    };
    return std::visit(
        support::Overloaded{
            [&](const OpKind::MatMul&) -> std::optional<Shape> {
                if (inputs.size() != 2) {
                    return std::nullopt;
                }
                const Shape& l = shape_of(0);
                const Shape& r = shape_of(1);
                if (l.size() != 2 || r.size() != 2 || l[1] != r[0]) {
                    return std::nullopt;
                }
                // For example, [3, 4] × [4, 5] gives [3, 5].
                return Shape{l[0], r[1]};
            },
            [&](const OpKind::Add&) { return binary(); },
            [&](const OpKind::Mul&) { return binary(); },
            [&](const OpKind::Reshape&) -> std::optional<Shape> { return std::nullopt; },
            [&](const OpKind::Transpose& k) -> std::optional<Shape> {
                if (inputs.size() != 1 ||
                    !is_permutation_of_rank(k.permutation, shape_of(0).size())) {
                    return std::nullopt;
                }
                Shape shape;
                // For example, shape [2, 3, 4] with permutation {2, 0, 1} gives [4, 2, 3].
                for (std::uint64_t axis : k.permutation) {
                    shape.push_back(shape_of(0)[axis]);
                }
                return shape;
            },
            [&](const OpKind::LayerNorm&) { return unary(); },
            [&](const OpKind::Softmax& k) -> std::optional<Shape> {
                // The axis must name an existing dimension; the shape itself is unchanged.
                if (inputs.size() != 1 || k.axis >= shape_of(0).size()) {
                    return std::nullopt;
                }
                return shape_of(0);
            },
            [&](const OpKind::Gelu&) { return unary(); },
        },
        kind.value);
}

// Whether the op's output shape is the one its kind gives its inputs. A reshape has one input and
// keeps the element count. Expects known input and output ids and element counts that fit a
// machine word.
bool output_matches_kind(const Graph& graph, const Op& op) {
    const Tensor& output = graph.tensors[op.output.value];
    if (std::holds_alternative<OpKind::Reshape>(op.kind.value)) {
        // `elements()` does not detect overflow, but `validate` has already checked every tensor's
        // count with `checked_elements`.
        return op.inputs.size() == 1 &&
               graph.tensors[op.inputs[0].value].elements() == output.elements();
    }
    // A refused kind yields nullopt, which never equals a shape, so such an op fails validation.
    return builder_shape(graph, op.kind, op.inputs) == output.shape;
}

}  // namespace

// For example, {2, 3} gives "[2, 3]" and an empty shape gives "[]".
std::string shape_text(std::span<const std::uint64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

std::optional<std::uint64_t> Tensor::checked_elements() const {
    // An empty shape yields 1, and any product that overflows 64 bits yields nullopt.
    std::uint64_t product = 1;
    for (std::uint64_t dimension : shape) {
        if (__builtin_mul_overflow(product, dimension, &product)) {
            return std::nullopt;
        }
    }
    return product;
}

std::uint64_t Tensor::elements() const {
    std::uint64_t product = 1;
    for (std::uint64_t dimension : shape) {
        // Unsigned multiplication wraps modulo 2^64 on overflow.
        product *= dimension;
    }
    return product;
}

std::string_view operation_name(const OpKind& kind) {
    return std::visit(support::Overloaded{
                          [](const OpKind::MatMul&) { return std::string_view("matmul"); },
                          [](const OpKind::Add&) { return std::string_view("add"); },
                          [](const OpKind::Mul&) { return std::string_view("mul"); },
                          [](const OpKind::Reshape&) { return std::string_view("reshape"); },
                          [](const OpKind::Transpose&) { return std::string_view("transpose"); },
                          [](const OpKind::LayerNorm&) { return std::string_view("layer_norm"); },
                          [](const OpKind::Softmax&) { return std::string_view("softmax"); },
                          [](const OpKind::Gelu&) { return std::string_view("gelu"); },
                      },
                      kind.value);
}

TensorId Graph::input(std::string_view name, std::span<const std::uint64_t> shape) {
    return tensor(name, shape, TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, std::span<const std::uint64_t> shape) {
    return tensor(name, shape, TensorKind::Weight, std::nullopt);
}

TensorId Graph::tensor(std::string_view name, std::span<const std::uint64_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
    // The new ID equals the tensor's index, the invariant `validate` checks first.
    TensorId id{tensors.size()};
    // Every tensor is given the f32 dtype, whatever its kind.
    tensors.push_back(Tensor{
        .id = id,
        .name = std::string(name),
        .dtype = DType::f32(),
        .shape = {shape.begin(), shape.end()},
        .kind = kind,
        .producer = producer,
    });
    return id;
}

Result<TensorId> Graph::op(std::string_view name, OpKind kind, std::span<const TensorId> inputs,
                           std::span<const std::uint64_t> output_shape) {
    VEXA_TRY(check_inputs(*this, name, inputs));
    // The name, shape and inputs may point into this graph (another tensor's name, say), and
    // adding the output tensor can move every tensor: copy them all before anything is added.
    Op op{
        .id = OpId{ops.size()},
        .name = std::string(name),
        .kind = std::move(kind),
        .inputs = {inputs.begin(), inputs.end()},
    };
    const std::vector<std::uint64_t> shape(output_shape.begin(), output_shape.end());
    // The output tensor shares the op's name and records `op.id`, which equals the op's future
    // index in `ops`. This is the producer link that `validate` checks.
    op.output = tensor(op.name, shape, TensorKind::Intermediate, op.id);
    ops.push_back(std::move(op));
    // `op` has been moved into the vector, so the output is read back from the stored element.
    return ops.back().output;
}

Result<TensorId> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
    const TensorId operands[] = {left, right};
    VEXA_TRY(check_inputs(*this, name, operands));
    const auto& l = tensors[left.value].shape;
    const auto& r = tensors[right.value].shape;
    // Only rank-2 operands whose inner dimensions agree are accepted; the error quotes both
    // shapes.
    if (l.size() != 2 || r.size() != 2 || l[1] != r[0]) {
        return graph_error(
            cat(name, ": incompatible matmul ", shape_text(l), " x ", shape_text(r)));
    }
    const std::uint64_t shape[] = {l[0], r[1]};
    return op(name, OpKind::MatMul{}, operands, shape);
}

Result<TensorId> Graph::add(std::string_view name, TensorId left, TensorId right) {
    return binary(name, OpKind::Add{}, left, right);
}

Result<TensorId> Graph::binary(std::string_view name, OpKind kind, TensorId left, TensorId right) {
    const TensorId operands[] = {left, right};
    VEXA_TRY(check_inputs(*this, name, operands));
    // Shapes must match exactly; no broadcasting is done.
    if (tensors[left.value].shape != tensors[right.value].shape) {
        return graph_error(cat(name, ": binary shapes differ"));
    }
    // The shape is copied because `op` appends a tensor, which can reallocate `tensors` while a
    // reference is held.
    const std::vector<std::uint64_t> shape = tensors[left.value].shape;
    return op(name, std::move(kind), operands, shape);
}

Result<TensorId> Graph::transpose(std::string_view name, TensorId input,
                                  std::span<const std::uint64_t> permutation) {
    const TensorId operands[] = {input};
    VEXA_TRY(check_inputs(*this, name, operands));
    const auto& in = tensors[input.value].shape;
    if (!is_permutation_of_rank(permutation, in.size())) {
        return graph_error(cat(name, ": invalid transpose permutation"));
    }
    std::vector<std::uint64_t> shape;
    shape.reserve(permutation.size());
    for (std::uint64_t axis : permutation) {
        shape.push_back(in[axis]);
    }
    // The op keeps its own copy of the permutation.
    return op(name, OpKind::Transpose{{permutation.begin(), permutation.end()}}, operands, shape);
}

Result<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
    return same_shape_op(*this, name, OpKind::LayerNorm{epsilon}, input);
}

Result<TensorId> Graph::softmax(std::string_view name, TensorId input, std::uint64_t axis) {
    const TensorId operands[] = {input};
    VEXA_TRY(check_inputs(*this, name, operands));
    // The input is checked before its shape is read; `same_shape_op` then checks it again.
    if (axis >= tensors[input.value].shape.size()) {
        return graph_error(cat(name, ": softmax axis out of range"));
    }
    return same_shape_op(*this, name, OpKind::Softmax{axis}, input);
}

Result<TensorId> Graph::gelu(std::string_view name, TensorId input) {
    return same_shape_op(*this, name, OpKind::Gelu{}, input);
}

Result<void> Graph::mark_output(TensorId id) {
    if (id.value >= tensors.size()) {
        return graph_error(cat("unknown output ", id));
    }
    // An input or weight marked as output loses its earlier kind, and marking the same ID twice
    // lists it twice in `outputs`.
    tensors[id.value].kind = TensorKind::Output;
    outputs.push_back(id);
    return {};
}

Result<void> Graph::validate() const {
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        // A zero-sized dimension, an empty shape, an ID off its index or an element count
        // overflowing 64 bits each make the tensor invalid.
        bool zero_dimension = std::ranges::find(t.shape, 0u) != t.shape.end();
        if (t.id.value != i || t.shape.empty() || zero_dimension || !t.checked_elements()) {
            return graph_error("invalid tensor " + t.name);
        }
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Op& o = ops[i];
        bool inputs_known = std::ranges::all_of(
            o.inputs, [&](TensorId input) { return input.value < tensors.size(); });
        bool output_produced_here =
            o.output.value < tensors.size() && tensors[o.output.value].producer == o.id;
        // `||` stops at the first failure, so `output_matches_kind` runs only once the inputs and
        // output are known to be in range, as it requires.
        if (o.id.value != i || !inputs_known || !output_produced_here ||
            !output_matches_kind(*this, o)) {
            return graph_error("invalid op " + o.name);
        }
    }
    // Even an otherwise well-formed graph is refused until some tensor is marked as output.
    if (outputs.empty()) {
        return graph_error("graph has no outputs");
    }
    return {};
}

std::ostream& operator<<(std::ostream& os, DType) {
    // Every DType prints as "F32", matching the only dtype tensors are given.
    return os << "F32";
}

std::ostream& operator<<(std::ostream& os, TensorKind kind) {
    switch (kind) {
        case TensorKind::Input:
            return os << "Input";
        case TensorKind::Weight:
            return os << "Weight";
        case TensorKind::Intermediate:
            return os << "Intermediate";
        case TensorKind::Output:
            return os << "Output";
    }
    // Values outside the four named kinds print as their number.
    return os << "TensorKind(" << static_cast<int>(kind) << ')';
}

std::ostream& operator<<(std::ostream& os, const OpKind& kind) {
    std::visit(
        support::Overloaded{
            [&](const OpKind::MatMul&) { os << "MatMul"; },
            [&](const OpKind::Add&) { os << "Add"; },
            [&](const OpKind::Mul&) { os << "Mul"; },
            [&](const OpKind::Reshape& k) {
                support::DebugStruct(os, "Reshape").field("shape", k.shape).finish();
            },
            [&](const OpKind::Transpose& k) {
                support::DebugStruct(os, "Transpose").field("permutation", k.permutation).finish();
            },
            [&](const OpKind::LayerNorm& k) {
                support::DebugStruct(os, "LayerNorm").field("epsilon", k.epsilon).finish();
            },
            [&](const OpKind::Softmax& k) {
                support::DebugStruct(os, "Softmax").field("axis", k.axis).finish();
            },
            [&](const OpKind::Gelu&) { os << "Gelu"; },
        },
        kind.value);
    return os;
}

std::ostream& operator<<(std::ostream& os, const Tensor& t) {
    return support::DebugStruct(os, "Tensor")
        .field("id", t.id)
        .field("name", t.name)
        .field("dtype", t.dtype)
        .field("shape", t.shape)
        .field("kind", t.kind)
        .field("producer", t.producer)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const Op& o) {
    return support::DebugStruct(os, "Op")
        .field("id", o.id)
        .field("name", o.name)
        .field("kind", o.kind)
        .field("inputs", o.inputs)
        .field("output", o.output)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const Graph& g) {
    return support::DebugStruct(os, "Graph")
        .field("tensors", g.tensors)
        .field("ops", g.ops)
        .field("outputs", g.outputs)
        .finish();
}

}  // namespace vexa
