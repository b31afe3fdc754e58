/*
 * Builds the value table by visiting the model's nodes in file order and recording, for each named
 * value, the index of the node that makes it, the nodes that read it, its static shape when known,
 * and a folded constant when it can be computed now. Initializers enter first with their shape and
 * value; graph inputs get a shape only from the caller's map. For each node a NodeRule turns the
 * facts of its inputs into output shapes and small folded constants such as shape arithmetic.
 * Every input must be made by an earlier node, and every value is made at most once; lookups of
 * unknown names give null or nothing.
 */
#include "value_table.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include "support/errors.hpp"

namespace vexa::onnx {
namespace {

// Values computed from constants are folded up to this many elements: the shape arithmetic and
// scalars, not the weights.
constexpr std::size_t LARGEST_FOLDED_ELEMENTS = 1 << 16;

// Ops whose output shape is input 0's shape; of these only Identity, Cast and Sqrt are folded.
const std::set<std::string, std::less<>> SAME_SHAPE_OPS = {
    "Identity", "Cast", "Erf",     "Tanh",       "Sqrt", "Relu",    "Softmax",
    "Neg",      "Exp",  "Sigmoid", "Reciprocal", "Abs",  "Dropout", "LogSoftmax"};
// Ops whose output shape is the broadcast of all their inputs; each but Where is folded from its
// first two inputs.
const std::set<std::string, std::less<>> BROADCAST_OPS = {"Add", "Sub",   "Mul",  "Div",
                                                          "Pow", "Equal", "Where"};

// Saturates at the largest size: shapes come from the file.
std::size_t element_count(const Shape& shape) {
    // A scalar shape [] counts 1 element and negative dimensions count as 0, so [2, 3] gives 6 and
    // [2, 0] gives 0; the check before each multiply returns the largest size instead of wrapping,
    // which foldable then refuses.
    std::size_t count = 1;
    for (const std::int64_t dimension : shape) {
        const auto size = static_cast<std::size_t>(std::max<std::int64_t>(dimension, 0));
        if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
            return std::numeric_limits<std::size_t>::max();
        }
        count *= size;
    }
    return count;
}

// An axis counted from the end when negative, or nothing outside [0, rank).
std::optional<std::size_t> normalized_axis(std::int64_t axis, std::size_t rank) {
    // For example axis -1 at rank 3 gives 2, while axis 3 at rank 3, or any axis at rank 0, gives
    // nothing.
    const auto signed_rank = static_cast<std::int64_t>(rank);
    if (axis < 0) {
        axis += signed_rank;
    }
    if (axis < 0 || axis >= signed_rank) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(axis);
}

// Shapes are aligned at their last axis and missing leading axes count as 1: [3, 1] with [4] gives
// [3, 4], [2] with [3] gives nothing, and no shapes at all give [].
std::optional<Shape> broadcast(const std::vector<const Shape*>& shapes) {
    std::size_t rank = 0;
    for (const Shape* shape : shapes) {
        rank = std::max(rank, shape->size());
    }
    Shape result(rank, 1);
    for (const Shape* shape : shapes) {
        const std::size_t offset = rank - shape->size();
        for (std::size_t i = 0; i < shape->size(); ++i) {
            const std::int64_t dimension = (*shape)[i];
            std::int64_t& out = result[offset + i];
            // A 1 stretches to the other size and equal sizes stay, so [0] with [1] gives [0].
            if (dimension == 1 || dimension == out) {
                continue;
            }
            if (out != 1) {
                return std::nullopt;
            }
            out = dimension;
        }
    }
    return result;
}

// Flat index into a tensor of `shape` broadcast to `out_shape`, for the out element `flat`.
std::size_t broadcast_index(const Shape& shape, const Shape& out_shape, std::size_t flat) {
    // Peels coordinates off `flat` from the last output axis; input axes of size 1 add nothing,
    // and axes the input lacks are skipped. For shape [3, 1] into [3, 4] at flat 7: axis 1 gives
    // coordinate 3 but own size 1, axis 0 gives coordinate 1 at stride 1, so index 1.
    std::size_t index = 0;
    std::size_t stride = 1;
    const std::size_t offset = out_shape.size() - shape.size();
    for (std::size_t i = out_shape.size(); i-- > 0;) {
        const auto extent = static_cast<std::size_t>(out_shape[i]);
        const std::size_t coordinate = flat % extent;
        flat /= extent;
        if (i >= offset) {
            const auto own = static_cast<std::size_t>(shape[i - offset]);
            index += (own == 1 ? 0 : coordinate) * stride;
            stride *= own;
        }
    }
    return index;
}

// Both operands arrive as doubles; `integers` changes only Div, which then truncates toward zero,
// so -7 / 2 gives -3. Equal yields 1 or 0.
double apply_binary(const std::string& op, double a, double b, bool integers) {
    if (op == "Add") {
        return a + b;
    }
    if (op == "Sub") {
        return a - b;
    }
    if (op == "Mul") {
        return a * b;
    }
    if (op == "Pow") {
        return std::pow(a, b);
    }
    if (op == "Equal") {
        return a == b ? 1.0 : 0.0;
    }
    VEXA_ASSERT(op == "Div", "only the folded binary ops reach here");
    return integers ? std::trunc(a / b) : a / b;
}

ConstantTensor fold_binary(const std::string& op, const Tensor& a, const Tensor& b,
                           const Shape& out_shape) {
    const bool integers = !a.is_float && !b.is_float;
    // An integer divisor of zero leaves the value unfolded rather than storing a division by zero;
    // float division is folded as double arithmetic gives it.
    if (integers && op == "Div" && std::ranges::any_of(b.ints, [](auto v) { return v == 0; })) {
        return nullptr;
    }
    auto out = std::make_shared<Tensor>();
    out->shape = out_shape;
    // The result is integer only when both operands are, and Equal always stores integers; a float
    // operand makes the result float, with integer operands read through at.
    out->is_float = !integers && op != "Equal";
    const std::size_t count = element_count(out_shape);
    for (std::size_t i = 0; i < count; ++i) {
        const double value = apply_binary(op, a.at(broadcast_index(a.shape, out_shape, i)),
                                          b.at(broadcast_index(b.shape, out_shape, i)), integers);
        if (out->is_float) {
            out->floats.push_back(static_cast<float>(value));
        } else {
            // Integer results pass through double, so they are exact only within double's 53-bit
            // mantissa, and anything outside int64 saturates.
            out->ints.push_back(saturating_integer(value));
        }
    }
    return out;
}

ConstantTensor reshaped(const ConstantTensor& tensor, const Shape& shape) {
    // The data keeps its row-major order, so only the shape changes; the copy leaves the source
    // tensor shared elsewhere untouched.
    auto out = std::make_shared<Tensor>(*tensor);
    out->shape = shape;
    return out;
}

ConstantTensor integer_tensor(Shape shape, std::vector<std::int64_t> values) {
    auto out = std::make_shared<Tensor>();
    out->shape = std::move(shape);
    out->is_float = false;
    out->ints = std::move(values);
    return out;
}

// Attributes are scanned in key order, and the first of value, value_float, value_floats,
// value_int or value_ints that holds data wins. value_float and value_int give shape [], the list
// forms a one-dimensional shape, and a `value` tensor is shared rather than copied.
ConstantTensor constant_attribute(const Node& node) {
    for (const auto& [key, attribute] : node.attributes) {
        if (key == "value" && attribute.tensor) {
            return attribute.tensor;
        }
        auto out = std::make_shared<Tensor>();
        if (key == "value_float" && attribute.real) {
            out->floats = {*attribute.real};
            return out;
        }
        if (key == "value_floats") {
            out->floats = attribute.reals;
            out->shape = {static_cast<std::int64_t>(attribute.reals.size())};
            return out;
        }
        // From here the fresh tensor is switched to integer storage for the two integer keys; any
        // other key drops it and the scan goes on.
        out->is_float = false;
        if (key == "value_int" && attribute.integer) {
            out->ints = {*attribute.integer};
            return out;
        }
        if (key == "value_ints") {
            out->ints = attribute.integers;
            out->shape = {static_cast<std::int64_t>(attribute.integers.size())};
            return out;
        }
    }
    return nullptr;
}

// Gather along `axis` of constant data.
ConstantTensor fold_gather(const Tensor& data, const Tensor& indices, std::size_t axis,
                           const Shape& out_shape) {
    // Data is viewed as outer x extent x inner, and each index copies one run of `inner` elements
    // per outer block. Data [2, 3] at axis 1 with indices [2, 0] has outer 2, extent 3, inner 1,
    // and yields a[0][2], a[0][0], a[1][2], a[1][0].
    std::size_t outer = 1;
    for (std::size_t i = 0; i < axis; ++i) {
        outer *= static_cast<std::size_t>(data.shape[i]);
    }
    const auto extent = static_cast<std::int64_t>(data.shape[axis]);
    std::size_t inner = 1;
    for (std::size_t i = axis + 1; i < data.shape.size(); ++i) {
        inner *= static_cast<std::size_t>(data.shape[i]);
    }
    auto out = std::make_shared<Tensor>();
    out->shape = out_shape;
    out->is_float = data.is_float;
    for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t k = 0; k < indices.size(); ++k) {
            std::int64_t index = indices.integer_at(k);
            // Negative indices count from the end of the axis; one still outside [0, extent) gives
            // null, which gather turns into a refusal.
            index += index < 0 ? extent : 0;
            if (index < 0 || index >= extent) {
                return nullptr;
            }
            for (std::size_t i = 0; i < inner; ++i) {
                const std::size_t from =
                    (o * static_cast<std::size_t>(extent) + static_cast<std::size_t>(index)) *
                        inner +
                    i;
                if (data.is_float) {
                    out->floats.push_back(data.floats[from]);
                } else {
                    out->ints.push_back(data.ints[from]);
                }
            }
        }
    }
    return out;
}

ConstantTensor fold_transpose(const Tensor& data, const std::vector<std::size_t>& perm,
                              const Shape& out_shape) {
    // Output axis i reads input axis perm[i] through the input's row-major strides. Data [2, 3]
    // with perm [1, 0] has strides [3, 1], so output element (c, r) reads input index c + 3r.
    const std::size_t rank = data.shape.size();
    std::vector<std::size_t> strides(rank, 1);
    for (std::size_t i = rank; i-- > 1;) {
        strides[i - 1] = strides[i] * static_cast<std::size_t>(data.shape[i]);
    }
    auto out = std::make_shared<Tensor>();
    out->shape = out_shape;
    out->is_float = data.is_float;
    const std::size_t count = element_count(out_shape);
    std::vector<std::size_t> coordinate(rank, 0);
    for (std::size_t flat = 0; flat < count; ++flat) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < rank; ++i) {
            from += coordinate[i] * strides[perm[i]];
        }
        if (data.is_float) {
            out->floats.push_back(data.floats[from]);
        } else {
            out->ints.push_back(data.ints[from]);
        }
        // Steps the output coordinate like an odometer, last axis first, carrying into earlier
        // axes when one wraps to 0.
        for (std::size_t i = rank; i-- > 0;) {
            if (++coordinate[i] < static_cast<std::size_t>(out_shape[i])) {
                break;
            }
            coordinate[i] = 0;
        }
    }
    return out;
}

// One node's output shapes and folded values, from what is known of its inputs.
class NodeRule {
  public:
    // Input shapes and values are null where an input is omitted or not known; the shape pointers
    // point into the table's own facts.
    NodeRule(const Node& node, std::vector<const Shape*> input_shapes,
             std::vector<ConstantTensor> input_values)
        : node_(node), shapes_(std::move(input_shapes)), values_(std::move(input_values)) {}

    // The two op sets are tried before the table. An op with no rule sets has_rule false and gives
    // no outputs, and a rule that lacks an input shape or constant it needs also returns with no
    // outputs: an unknown shape is not an error, only contradictory known facts are.
    Result<void> apply() {
        using Rule = Result<void> (NodeRule::*)();
        static const std::map<std::string, Rule, std::less<>> RULES = {
            {"Constant", &NodeRule::constant},
            {"Shape", &NodeRule::shape_of},
            {"MatMul", &NodeRule::matmul},
            {"Gemm", &NodeRule::gemm},
            {"Transpose", &NodeRule::transpose},
            {"Reshape", &NodeRule::reshape},
            {"Unsqueeze", &NodeRule::unsqueeze},
            {"Squeeze", &NodeRule::squeeze},
            {"Concat", &NodeRule::concat},
            {"Gather", &NodeRule::gather},
            {"Slice", &NodeRule::slice},
            {"Split", &NodeRule::split},
            {"ReduceMean", &NodeRule::reduce_mean},
            {"LayerNormalization", &NodeRule::layer_normalization},
            {"Flatten", &NodeRule::flatten}};
        if (SAME_SHAPE_OPS.contains(node_.op)) {
            return same_shape();
        }
        if (BROADCAST_OPS.contains(node_.op)) {
            return broadcast_op();
        }
        const auto rule = RULES.find(node_.op);
        if (rule == RULES.end()) {
            has_rule = false;
            return {};
        }
        return (this->*rule->second)();
    }

    // Whether the op has a rule here; the shapes after one without are lost.
    bool has_rule = true;

    // One entry per output index the rule set, possibly fewer than the node's outputs; constants
    // runs parallel, with null where nothing was folded.
    std::vector<std::optional<Shape>> shapes;
    std::vector<ConstantTensor> constants;

  private:
    // Indices past the given inputs read as null, so a trailing optional input left off looks the
    // same as one whose facts are unknown.
    const Shape* in(std::size_t i) const { return i < shapes_.size() ? shapes_[i] : nullptr; }
    ConstantTensor value(std::size_t i) const { return i < values_.size() ? values_[i] : nullptr; }
    // Grows both vectors so that `output` exists, leaving earlier unset outputs with no shape and
    // no value.
    void set(std::size_t output, Shape shape, ConstantTensor constant = nullptr) {
        shapes.resize(std::max(shapes.size(), output + 1));
        constants.resize(std::max(constants.size(), output + 1));
        shapes[output] = std::move(shape);
        constants[output] = std::move(constant);
    }
    // The output's shape is the tensor's own, so value_float gives a rank-0 constant.
    Result<void> constant() {
        const ConstantTensor value = constant_attribute(node_);
        if (!value) {
            return refuse("holds no value this importer reads");
        }
        set(0, value->shape, value);
        return {};
    }
    std::unexpected<CompileError> refuse(const std::string& what) const {
        return graph_error("node " + node_.name + " (" + node_.op + "): " + what);
    }
    // Folding is limited by the output's element count, so a result above 65536 elements keeps its
    // shape but no value.
    bool foldable(const Shape& shape) const {
        return element_count(shape) <= LARGEST_FOLDED_ELEMENTS;
    }
    // The constant integer list of input `i` (axes, shapes, starts), or nothing.
    std::optional<std::vector<std::int64_t>> integers_of(std::size_t i) const {
        // A float constant gives nothing, so a Reshape with a float target leaves its shape
        // unknown rather than failing.
        const ConstantTensor tensor = value(i);
        if (!tensor || tensor->is_float) {
            return std::nullopt;
        }
        return tensor->ints;
    }

    // The known input shape becomes a one-dimensional integer constant, which lets later Gather,
    // Concat and Reshape chains fold. start and end count from the end when negative and are
    // clamped to [0, rank]: at rank 4 with start -2 the dims are input dims 2 and 3, of shape [2],
    // and a start past the end gives [0].
    Result<void> shape_of() {
        if (!in(0)) {
            return {};
        }
        const auto rank = static_cast<std::int64_t>(in(0)->size());
        std::int64_t start = node_.integer("start").value_or(0);
        std::int64_t end = node_.integer("end").value_or(rank);
        start = std::clamp(start < 0 ? start + rank : start, std::int64_t{0}, rank);
        end = std::clamp(end < 0 ? end + rank : end, std::int64_t{0}, rank);
        std::vector<std::int64_t> dims;
        for (std::int64_t i = start; i < end; ++i) {
            dims.push_back((*in(0))[static_cast<std::size_t>(i)]);
        }
        const auto size = static_cast<std::int64_t>(dims.size());
        set(0, {size}, integer_tensor({size}, std::move(dims)));
        return {};
    }

    // Keeps input 0's shape; Identity passes its constant on as is, while Cast and Sqrt compute
    // new values within the fold limit.
    Result<void> same_shape() {
        if (!in(0)) {
            return {};
        }
        ConstantTensor folded;
        const ConstantTensor source = value(0);
        if (source && node_.op == "Identity") {
            folded = source;
        } else if (source && node_.op == "Cast" && foldable(*in(0))) {
            auto out = std::make_shared<Tensor>();
            out->shape = source->shape;
            const std::int64_t to = node_.integer("to").value_or(1);
            // The listed target types are stored as floats; every other target is stored as
            // integers.
            out->is_float = to == 1 || to == 10 || to == 11;
            for (std::size_t i = 0; i < source->size(); ++i) {
                if (out->is_float) {
                    out->floats.push_back(static_cast<float>(source->at(i)));
                } else {
                    // integer_at truncates and saturates floats, so Cast of 2.7 gives 2 and of
                    // -2.7 gives -2.
                    out->ints.push_back(source->integer_at(i));
                }
            }
            folded = out;
        } else if (source && node_.op == "Sqrt" && source->is_float && foldable(*in(0))) {
            auto out = std::make_shared<Tensor>(*source);
            for (float& x : out->floats) {
                // A negative element gives NaN here.
                x = std::sqrt(x);
            }
            folded = out;
        }
        set(0, *in(0), folded);
        return {};
    }

    // Every input's shape must be known, or the output stays unknown; Where broadcasts all three
    // of its inputs but is never folded.
    Result<void> broadcast_op() {
        std::vector<const Shape*> inputs;
        for (std::size_t i = 0; i < node_.inputs.size(); ++i) {
            if (!in(i)) {
                return {};
            }
            inputs.push_back(in(i));
        }
        const std::optional<Shape> out = broadcast(inputs);
        if (!out) {
            std::string text;
            for (const Shape* shape : inputs) {
                text += (text.empty() ? "" : " and ") + shape_text(*shape);
            }
            return refuse("shapes " + text + " do not broadcast");
        }
        ConstantTensor folded;
        if (node_.op != "Where" && value(0) && value(1) && foldable(*out)) {
            folded = fold_binary(node_.op, *value(0), *value(1), *out);
        }
        set(0, *out, folded);
        return {};
    }

    // Follows matrix product shape rules: a one-dimensional operand gets a 1 added and its axis is
    // dropped from the result, and batch axes broadcast. [2, 5, 3] x [3, 4] gives batch [2], then
    // 5 and 4, so [2, 5, 4]; [3] x [3, 4] gives [4]. The product is never folded.
    Result<void> matmul() {
        if (!in(0) || !in(1)) {
            return {};
        }
        Shape a = *in(0);
        Shape b = *in(1);
        if (a.empty() || b.empty()) {
            return refuse("a scalar operand");
        }
        const bool vector_a = a.size() == 1;
        const bool vector_b = b.size() == 1;
        if (vector_a) {
            a.insert(a.begin(), 1);
        }
        if (vector_b) {
            b.push_back(1);
        }
        // After promotion each operand has at least two axes, so b[b.size() - 2] exists.
        if (a.back() != b[b.size() - 2]) {
            return refuse("inner dimensions differ: " + shape_text(*in(0)) + " x " +
                          shape_text(*in(1)));
        }
        const Shape batch_a(a.begin(), a.end() - 2);
        const Shape batch_b(b.begin(), b.end() - 2);
        std::optional<Shape> out = broadcast({&batch_a, &batch_b});
        if (!out) {
            return refuse("batch dimensions of " + shape_text(*in(0)) + " and " +
                          shape_text(*in(1)) + " do not broadcast");
        }
        if (!vector_a) {
            out->push_back(a[a.size() - 2]);
        }
        if (!vector_b) {
            out->push_back(b.back());
        }
        set(0, *out);
        return {};
    }

    // Only A and B are checked; C is not read for the shape. With transB, A [4, 3] and B [5, 3]
    // share inner size 3 and give [4, 5].
    Result<void> gemm() {
        if (!in(0) || !in(1)) {
            return {};
        }
        const Shape& a = *in(0);
        const Shape& b = *in(1);
        if (a.size() != 2 || b.size() != 2) {
            return refuse("operands " + shape_text(a) + " and " + shape_text(b) +
                          " are not matrices");
        }
        const bool trans_a = node_.integer("transA").value_or(0) != 0;
        const bool trans_b = node_.integer("transB").value_or(0) != 0;
        const std::int64_t inner_a = trans_a ? a[0] : a[1];
        const std::int64_t inner_b = trans_b ? b[1] : b[0];
        if (inner_a != inner_b) {
            return refuse("inner dimensions differ: " + shape_text(a) + " x " + shape_text(b) +
                          (trans_b ? " transposed" : ""));
        }
        set(0, {trans_a ? a[1] : a[0], trans_b ? b[0] : b[1]});
        return {};
    }

    Result<void> transpose() {
        if (!in(0)) {
            return {};
        }
        const Shape& shape = *in(0);
        std::vector<std::size_t> perm(shape.size());
        // Filling through reverse iterators makes the default permutation reverse the axes: rank 3
        // gives [2, 1, 0].
        std::iota(perm.rbegin(), perm.rend(), std::size_t{0});
        if (const auto* given = node_.integers("perm")) {
            if (given->size() != shape.size()) {
                return refuse("permutation of " + std::to_string(given->size()) +
                              " axes for a shape " + shape_text(shape));
            }
            std::vector<bool> seen(shape.size(), false);
            // Each entry may count from the end but must name a distinct axis, so [0, 0] is
            // refused.
            for (std::size_t i = 0; i < given->size(); ++i) {
                const auto axis = normalized_axis((*given)[i], shape.size());
                if (!axis || seen[*axis]) {
                    return refuse("invalid permutation");
                }
                seen[*axis] = true;
                perm[i] = *axis;
            }
        }
        Shape out;
        for (const std::size_t axis : perm) {
            out.push_back(shape[axis]);
        }
        ConstantTensor folded;
        if (value(0)) {
            folded = fold_transpose(*value(0), perm, out);
        }
        set(0, out, folded);
        return {};
    }

    // The target comes from constant input 1, or the shape stays unknown. Without allowzero a 0
    // copies the input's size at that place, and a single -1 takes the remaining count: input [2,
    // 3, 4] with target [0, -1] gives 2, then 24 / 2 = 12, so [2, 12].
    Result<void> reshape() {
        const auto target = integers_of(1);
        if (!in(0) || !target) {
            return {};
        }
        const bool allow_zero = node_.integer("allowzero").value_or(0) != 0;
        Shape out;
        std::optional<std::size_t> inferred;
        std::size_t known = 1;
        for (std::size_t i = 0; i < target->size(); ++i) {
            std::int64_t dimension = (*target)[i];
            if (dimension == 0 && !allow_zero) {
                if (i >= in(0)->size()) {
                    return refuse("copies a dimension the input lacks");
                }
                dimension = (*in(0))[i];
            }
            if (dimension == -1) {
                if (inferred) {
                    return refuse("infers more than one dimension");
                }
                inferred = i;
                out.push_back(1);
                continue;
            }
            if (dimension < 0) {
                return refuse("a negative dimension");
            }
            out.push_back(dimension);
            known *= static_cast<std::size_t>(dimension);
        }
        const std::size_t count = element_count(*in(0));
        if (inferred) {
            // A known product of 0, or one that does not divide the input count, leaves -1 with no
            // size to take.
            if (known == 0 || count % known != 0) {
                return refuse("cannot reshape " + shape_text(*in(0)) + " to " +
                              shape_text(*target));
            }
            out[*inferred] = static_cast<std::int64_t>(count / known);
        } else if (known != count) {
            return refuse("cannot reshape " + shape_text(*in(0)) + " to " + shape_text(out));
        }
        set(0, out, value(0) ? reshaped(value(0), out) : nullptr);
        return {};
    }

    Result<void> unsqueeze() { return squeeze_or_unsqueeze(true); }
    Result<void> squeeze() { return squeeze_or_unsqueeze(false); }

    // Axes come from constant input 1, or else from the axes attribute. Unsqueeze needs axes, and
    // reads them against the output rank: [3, 4] with axes [0, -1] has rank 4, marks axes 0 and 3,
    // and gives [1, 3, 4, 1].
    Result<void> squeeze_or_unsqueeze(bool inserting) {
        if (!in(0)) {
            return {};
        }
        std::optional<std::vector<std::int64_t>> axes = integers_of(1);
        if (!axes && node_.integers("axes")) {
            axes = *node_.integers("axes");
        }
        Shape shape = *in(0);
        if (inserting) {
            if (!axes) {
                return {};
            }
            const std::size_t rank = shape.size() + axes->size();
            std::vector<bool> inserted(rank, false);
            for (const std::int64_t axis : *axes) {
                const auto at = normalized_axis(axis, rank);
                if (!at || inserted[*at]) {
                    return refuse("invalid axes");
                }
                inserted[*at] = true;
            }
            Shape out;
            std::size_t from = 0;
            for (std::size_t i = 0; i < rank; ++i) {
                out.push_back(inserted[i] ? 1 : shape[from++]);
            }
            set(0, out, value(0) ? reshaped(value(0), out) : nullptr);
            return {};
        }
        // Without axes every axis is a candidate and only the 1s are dropped, so [1, 3, 1] gives
        // [3]; listed axes must each be 1.
        std::vector<bool> removed(shape.size(), !axes);
        if (axes) {
            for (const std::int64_t axis : *axes) {
                const auto at = normalized_axis(axis, shape.size());
                if (!at || shape[*at] != 1) {
                    return refuse("squeezes an axis that is not 1");
                }
                removed[*at] = true;
            }
        }
        Shape out;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (!removed[i] || shape[i] != 1) {
                out.push_back(shape[i]);
            }
        }
        set(0, out, value(0) ? reshaped(value(0), out) : nullptr);
        return {};
    }

    // Every input's shape must be known, all ranks must agree, and sizes off the axis must match;
    // the axis sizes add up, so [2, 3] and [2, 5] on axis 1 give [2, 8]. A value is folded only
    // when every input is an integer constant of rank 1, as shape lists are.
    Result<void> concat() {
        if (node_.inputs.empty() || !in(0)) {
            return {};
        }
        const auto axis = normalized_axis(node_.integer("axis").value_or(0), in(0)->size());
        if (!axis) {
            return refuse("invalid axis");
        }
        Shape out = *in(0);
        // The axis starts at 0 because the loop adds input 0's size again.
        out[*axis] = 0;
        bool constant = true;
        for (std::size_t i = 0; i < node_.inputs.size(); ++i) {
            if (!in(i)) {
                return {};
            }
            if (in(i)->size() != out.size()) {
                return refuse("inputs of different ranks");
            }
            for (std::size_t d = 0; d < out.size(); ++d) {
                if (d != *axis && (*in(i))[d] != out[d]) {
                    return refuse("shapes " + shape_text(*in(0)) + " and " + shape_text(*in(i)) +
                                  " differ off the axis");
                }
            }
            out[*axis] += (*in(i))[*axis];
            constant = constant && value(i) && !value(i)->is_float;
        }
        ConstantTensor folded;
        // Shape lists: one-dimensional integer constants.
        if (constant && out.size() == 1) {
            std::vector<std::int64_t> values;
            for (std::size_t i = 0; i < node_.inputs.size(); ++i) {
                values.insert(values.end(), value(i)->ints.begin(), value(i)->ints.end());
            }
            folded = integer_tensor(out, std::move(values));
        }
        set(0, out, folded);
        return {};
    }

    // The output shape is the data's axes before `axis`, then the indices' shape, then the data's
    // axes after it; data [4] with a scalar index at axis 0 gives [], a rank-0 value.
    Result<void> gather() {
        if (!in(0) || !in(1)) {
            return {};
        }
        const auto axis = normalized_axis(node_.integer("axis").value_or(0), in(0)->size());
        if (!axis) {
            return refuse("invalid axis");
        }
        Shape out(in(0)->begin(), in(0)->begin() + static_cast<std::ptrdiff_t>(*axis));
        out.insert(out.end(), in(1)->begin(), in(1)->end());
        out.insert(out.end(), in(0)->begin() + static_cast<std::ptrdiff_t>(*axis) + 1,
                   in(0)->end());
        ConstantTensor folded;
        // Float indices are not folded, leaving only the shape.
        if (value(0) && value(1) && !value(1)->is_float && foldable(out)) {
            folded = fold_gather(*value(0), *value(1), *axis, out);
            if (!folded) {
                return refuse("an index out of range");
            }
        }
        set(0, out, folded);
        return {};
    }

    // Starts and ends must be constant, axes default to 0, 1, ... in order, and every step must be
    // 1. Each listed axis keeps clamp(end) - clamp(start), floored at 0: size 10 with start 2 and
    // end -1 gives 9 - 2 = 7, and a huge end clamps to 10.
    Result<void> slice() {
        const auto starts = integers_of(1);
        const auto ends = integers_of(2);
        if (!in(0) || !starts || !ends) {
            return {};
        }
        const Shape& shape = *in(0);
        std::vector<std::int64_t> axes(starts->size());
        std::iota(axes.begin(), axes.end(), std::int64_t{0});
        if (node_.inputs.size() > 3 && !node_.inputs[3].empty()) {
            const auto given = integers_of(3);
            if (!given) {
                return {};
            }
            axes = *given;
        }
        std::vector<std::int64_t> steps(starts->size(), 1);
        if (node_.inputs.size() > 4 && !node_.inputs[4].empty()) {
            const auto given = integers_of(4);
            if (!given) {
                return {};
            }
            steps = *given;
        }
        if (axes.size() != starts->size() || ends->size() != starts->size() ||
            steps.size() != starts->size()) {
            return refuse("starts, ends, axes and steps of different lengths");
        }
        Shape out = shape;
        for (std::size_t i = 0; i < axes.size(); ++i) {
            const auto axis = normalized_axis(axes[i], shape.size());
            if (!axis || steps[i] != 1) {
                return refuse("only unit steps on valid axes are read");
            }
            const std::int64_t extent = shape[*axis];
            auto clamp = [extent](std::int64_t at) {
                return std::clamp(at < 0 ? at + extent : at, std::int64_t{0}, extent);
            };
            out[*axis] = std::max<std::int64_t>(0, clamp((*ends)[i]) - clamp((*starts)[i]));
        }
        ConstantTensor folded;
        // Only rank-1 data is folded, by listing the indices first, first + 1, ... and gathering
        // them along axis 0.
        if (value(0) && shape.size() == 1) {
            const auto extent = shape[0];
            const std::int64_t first = std::clamp(
                (*starts)[0] < 0 ? (*starts)[0] + extent : (*starts)[0], std::int64_t{0}, extent);
            auto indices = integer_tensor({out[0]}, {});
            // The index tensor was made just above and nothing else holds it, so its values are
            // filled in place.
            auto& values = std::const_pointer_cast<Tensor>(indices)->ints;
            for (std::int64_t i = 0; i < out[0]; ++i) {
                values.push_back(first + i);
            }
            folded = fold_gather(*value(0), *indices, 0, out);
        }
        set(0, out, folded);
        return {};
    }

    // Sizes come from constant input 1, then from the split attribute, and otherwise each output
    // gets an equal share: 12 in 3 outputs gives [4, 4, 4], while 10 in 3 is refused. The sizes
    // must number the outputs and add up to the axis.
    Result<void> split() {
        if (!in(0)) {
            return {};
        }
        const Shape& shape = *in(0);
        const auto axis = normalized_axis(node_.integer("axis").value_or(0), shape.size());
        if (!axis) {
            return refuse("invalid axis");
        }
        std::optional<std::vector<std::int64_t>> sizes = integers_of(1);
        if (!sizes && node_.integers("split")) {
            sizes = *node_.integers("split");
        }
        const std::size_t parts = node_.outputs.size();
        if (!sizes) {
            if (parts == 0 || shape[*axis] % static_cast<std::int64_t>(parts) != 0) {
                return refuse("cannot split " + shape_text(shape) + " into " +
                              std::to_string(parts) + " equal parts");
            }
            sizes =
                std::vector<std::int64_t>(parts, shape[*axis] / static_cast<std::int64_t>(parts));
        }
        if (sizes->size() != parts ||
            std::accumulate(sizes->begin(), sizes->end(), std::int64_t{0}) != shape[*axis]) {
            return refuse("split sizes do not add up to the axis of " + shape_text(shape));
        }
        for (std::size_t i = 0; i < parts; ++i) {
            Shape out = shape;
            out[*axis] = (*sizes)[i];
            set(i, out);
        }
        return {};
    }

    // Axes come only from the attribute, and missing or empty axes reduce every axis. [2, 5, 8]
    // with axes [-1] gives [2, 5, 1] with keepdims and [2, 5] without; an axis listed twice is
    // reduced once.
    Result<void> reduce_mean() {
        if (!in(0)) {
            return {};
        }
        const Shape& shape = *in(0);
        const bool keep = node_.integer("keepdims").value_or(1) != 0;
        std::vector<bool> reduced(shape.size(), true);
        if (const auto* axes = node_.integers("axes"); axes && !axes->empty()) {
            std::fill(reduced.begin(), reduced.end(), false);
            for (const std::int64_t axis : *axes) {
                const auto at = normalized_axis(axis, shape.size());
                if (!at) {
                    return refuse("invalid axes");
                }
                reduced[*at] = true;
            }
        }
        Shape out;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (!reduced[i]) {
                out.push_back(shape[i]);
            } else if (keep) {
                out.push_back(1);
            }
        }
        set(0, out);
        return {};
    }

    // Output 0 keeps the input shape, and any further outputs (the statistics) set every axis from
    // `axis` on to 1: [2, 5, 8] at axis -1 gives [2, 5, 1].
    Result<void> layer_normalization() {
        if (!in(0)) {
            return {};
        }
        const Shape& shape = *in(0);
        const auto axis = normalized_axis(node_.integer("axis").value_or(-1), shape.size());
        if (!axis) {
            return refuse("invalid axis");
        }
        set(0, shape);
        Shape statistics = shape;
        for (std::size_t i = *axis; i < statistics.size(); ++i) {
            statistics[i] = 1;
        }
        for (std::size_t output = 1; output < node_.outputs.size(); ++output) {
            set(output, statistics);
        }
        return {};
    }

    // `axis` may equal the rank, making columns 1; sizes before it multiply into rows and the rest
    // into columns, so [2, 3, 4] at axis 1 gives [2, 12] and at axis 0 gives [1, 24].
    Result<void> flatten() {
        if (!in(0)) {
            return {};
        }
        const Shape& shape = *in(0);
        std::int64_t axis = node_.integer("axis").value_or(1);
        axis += axis < 0 ? static_cast<std::int64_t>(shape.size()) : 0;
        if (axis < 0 || axis > static_cast<std::int64_t>(shape.size())) {
            return refuse("invalid axis");
        }
        std::int64_t rows = 1;
        std::int64_t columns = 1;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            (static_cast<std::int64_t>(i) < axis ? rows : columns) *= shape[i];
        }
        set(0, {rows, columns}, value(0) ? reshaped(value(0), {rows, columns}) : nullptr);
        return {};
    }

    const Node& node_;
    std::vector<const Shape*> shapes_;
    std::vector<ConstantTensor> values_;
};

}  // namespace

// For example [2, 3] is written "[2, 3]", and a scalar shape "[]".
std::string shape_text(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    }
    return text + "]";
}

// Initializers enter first; graph inputs are then created even without a shape, so reading them is
// not an error. Nodes are visited in file order, so the graph must already be sorted, and the
// first failing node ends the build.
Result<ValueTable> ValueTable::build(const Model& model,
                                     const std::unordered_map<std::string, Shape>& input_shapes) {
    ValueTable table;
    table.model_ = &model;
    for (const auto& [name, tensor] : model.initializers) {
        table.facts_[name] = {.shape = tensor->shape, .constant = tensor};
    }
    for (const ValueDeclaration& input : model.inputs) {
        Facts& facts = table.facts_[input.name];
        if (const auto found = input_shapes.find(input.name); found != input_shapes.end()) {
            facts.shape = found->second;
        }
    }
    for (std::size_t i = 0; i < model.nodes.size(); ++i) {
        VEXA_TRY(table.visit(i));
    }
    return table;
}

// Each input name must already have an entry; this node is added to its consumers, once per read,
// so a node reading a value twice appears twice.
Result<void> ValueTable::visit(std::size_t index) {
    const Node& node = model_->nodes[index];
    std::vector<const Shape*> shapes;
    std::vector<ConstantTensor> values;
    for (const std::string& input : node.inputs) {
        if (input.empty()) {
            shapes.push_back(nullptr);
            values.push_back(nullptr);
            continue;
        }
        const auto found = facts_.find(input);
        if (found == facts_.end()) {
            return graph_error("node " + node.name + " (" + node.op + ") reads " +
                               printable(input) +
                               ", which no earlier node makes (the graph is not in order, or " +
                               "the value is missing)");
        }
        found->second.consumers.push_back(index);
        shapes.push_back(found->second.shape ? &*found->second.shape : nullptr);
        values.push_back(found->second.constant);
    }
    // Only a node with no rule that had at least one known input shape is listed as opaque, where
    // shape knowledge is lost; one fed only by shapeless values is not listed.
    const bool shaped_input =
        std::ranges::any_of(shapes, [](const Shape* shape) { return shape != nullptr; });
    NodeRule rule(node, std::move(shapes), std::move(values));
    VEXA_TRY(rule.apply());
    if (!rule.has_rule && shaped_input) {
        opaque_.push_back(index);
    }
    for (std::size_t i = 0; i < node.outputs.size(); ++i) {
        if (node.outputs[i].empty()) {
            continue;
        }
        Facts& facts = facts_[node.outputs[i]];
        // An output that is already produced, or is an initializer, is refused.
        if (facts.producer || facts.constant) {
            return graph_error("node " + node.name + " (" + node.op + ") makes " +
                               printable(node.outputs[i]) + ", which is already made elsewhere");
        }
        facts.producer = index;
        // Outputs the rule did not set keep no shape and no value.
        if (i < rule.shapes.size()) {
            facts.shape = rule.shapes[i];
        }
        if (i < rule.constants.size()) {
            facts.constant = rule.constants[i];
        }
    }
    return {};
}

// Gives nothing both for unknown names and for initializers and graph inputs, which have no
// producer.
std::optional<std::size_t> ValueTable::producer(const std::string& value) const {
    const auto found = facts_.find(value);
    return found == facts_.end() ? std::nullopt : found->second.producer;
}

const std::vector<std::size_t>& ValueTable::consumers(const std::string& value) const {
    // A static empty list, so the reference returned for an unknown name stays valid.
    static const std::vector<std::size_t> none;
    const auto found = facts_.find(value);
    return found == facts_.end() ? none : found->second.consumers;
}

// The pointer refers into the table and lasts as long as the table does.
const Shape* ValueTable::shape(const std::string& value) const {
    const auto found = facts_.find(value);
    return found == facts_.end() || !found->second.shape ? nullptr : &*found->second.shape;
}

ConstantTensor ValueTable::constant(const std::string& value) const {
    const auto found = facts_.find(value);
    return found == facts_.end() ? nullptr : found->second.constant;
}

}  // namespace vexa::onnx
