// The tensor graph: the compiler's input.
//
// An append-only list of tensors, an append-only list of operations that each produce one new
// tensor, and the tensors the caller wants as results. Builders check shapes as they go, so a graph
// built through them is in topological order by construction; a failed build leaves the graph
// unchanged.
//
//   Graph graph;
//   TensorId x = graph.input("x", {32, 64});
//   TensorId w = graph.weight("w", {64, 64});
//   Result<TensorId> y = graph.matmul("y", x, w);
//   graph.mark_output(*y);
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"

namespace vexa {

// Element type; every tensor is 32-bit float.
struct DType {
    enum Value : std::uint8_t { F32 };
    Value value = F32;

    static constexpr DType f32() { return {F32}; }
    // Bytes per element.
    constexpr std::uint64_t size() const { return 4; }
    bool operator==(const DType&) const = default;
};
std::ostream& operator<<(std::ostream& os, DType dtype);

enum class TensorKind : std::uint8_t { Input = 0, Weight = 1, Intermediate = 2, Output = 3 };
std::ostream& operator<<(std::ostream& os, TensorKind kind);

struct Tensor {
    TensorId id;
    std::string name;
    DType dtype;
    std::vector<std::uint64_t> shape;
    TensorKind kind = TensorKind::Intermediate;
    std::optional<OpId> producer;

    // Product of the dimensions (1 for an empty shape), or nullopt when it overflows 64 bits.
    std::optional<std::uint64_t> checked_elements() const;
    // Product of the dimensions (1 for an empty shape); wraps on overflow, which `validate`
    // rejects.
    std::uint64_t elements() const;

    bool operator==(const Tensor&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Tensor& tensor);

// The kind of an operation; variant numbers follow declaration order (MatMul = 0 ... Gelu = 7).
struct OpKind {
    struct MatMul {
        bool operator==(const MatMul&) const = default;
    };
    struct Add {
        bool operator==(const Add&) const = default;
    };
    struct Mul {
        bool operator==(const Mul&) const = default;
    };
    struct Reshape {
        std::vector<std::uint64_t> shape;
        bool operator==(const Reshape&) const = default;
    };
    struct Transpose {
        std::vector<std::uint64_t> permutation;
        bool operator==(const Transpose&) const = default;
    };
    struct LayerNorm {
        float epsilon = 0.0f;
        bool operator==(const LayerNorm&) const = default;
    };
    struct Softmax {
        std::uint64_t axis = 0;
        bool operator==(const Softmax&) const = default;
    };
    struct Gelu {
        bool operator==(const Gelu&) const = default;
    };
    using Variant = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;

    OpKind() = default;
    template <typename Kind>
    requires std::is_constructible_v<Variant, Kind> OpKind(Kind kind) : value(std::move(kind)) {}

    Variant value;

    bool operator==(const OpKind&) const = default;
};
std::ostream& operator<<(std::ostream& os, const OpKind& kind);

// The kernel operation name of a kind: "matmul", "add", "mul", "reshape", "transpose",
// "layer_norm", "softmax" or "gelu".
std::string_view operation_name(const OpKind& kind);

struct Op {
    OpId id;
    std::string name;
    OpKind kind;
    std::vector<TensorId> inputs;
    TensorId output;

    bool operator==(const Op&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Op& op);

struct Graph {
    std::vector<Tensor> tensors;
    std::vector<Op> ops;
    std::vector<TensorId> outputs;

    TensorId input(std::string_view name, std::span<const std::uint64_t> shape);
    TensorId weight(std::string_view name, std::span<const std::uint64_t> shape);
    TensorId tensor(std::string_view name, std::span<const std::uint64_t> shape, TensorKind kind,
                    std::optional<OpId> producer);
    TensorId input(std::string_view name, std::initializer_list<std::uint64_t> shape) {
        return input(name, std::span<const std::uint64_t>(shape.begin(), shape.size()));
    }
    TensorId weight(std::string_view name, std::initializer_list<std::uint64_t> shape) {
        return weight(name, std::span<const std::uint64_t>(shape.begin(), shape.size()));
    }

    // Appends an operation and its output tensor; fails with "{name}: unknown input" when an input
    // id was never issued by this graph.
    [[nodiscard]] Result<TensorId> op(std::string_view name, OpKind kind,
                                      std::span<const TensorId> inputs,
                                      std::span<const std::uint64_t> output_shape);
    [[nodiscard]] Result<TensorId> matmul(std::string_view name, TensorId left, TensorId right);
    [[nodiscard]] Result<TensorId> add(std::string_view name, TensorId left, TensorId right);
    [[nodiscard]] Result<TensorId> binary(std::string_view name, OpKind kind, TensorId left,
                                          TensorId right);
    [[nodiscard]] Result<TensorId> transpose(std::string_view name, TensorId input,
                                             std::span<const std::uint64_t> permutation);
    [[nodiscard]] Result<TensorId> transpose(std::string_view name, TensorId input,
                                             std::initializer_list<std::uint64_t> permutation) {
        return transpose(name, input,
                         std::span<const std::uint64_t>(permutation.begin(), permutation.size()));
    }
    [[nodiscard]] Result<TensorId> layer_norm(std::string_view name, TensorId input, float epsilon);
    [[nodiscard]] Result<TensorId> softmax(std::string_view name, TensorId input,
                                           std::uint64_t axis);
    [[nodiscard]] Result<TensorId> gelu(std::string_view name, TensorId input);

    // Marks a tensor as a result: its kind becomes `Output` and its id is appended to `outputs`.
    // Fails with "{id}: unknown output" for an id this graph never issued.
    [[nodiscard]] Result<void> mark_output(TensorId id);

    // Re-checks the structural invariants: tensor ids, shapes, op ids, inputs, producers, outputs.
    // An operation whose inputs or output shape break its builder's rules (a reshape: one input,
    // the same element count) fails with "invalid op {name}", as `Graph::op` accepts any shape.
    [[nodiscard]] Result<void> validate() const;

    bool operator==(const Graph&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Graph& graph);

// A shape in list form: "[2, 3]".
std::string shape_text(std::span<const std::uint64_t> shape);

}  // namespace vexa
