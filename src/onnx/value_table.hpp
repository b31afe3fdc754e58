// What is known of every value of a model's graph once the input's shape is fixed: its static
// shape, its constant contents where it is computed from constants alone (the shape arithmetic an
// exporter writes folds away here), the node that makes it and the nodes that read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "onnx_model.hpp"
#include "vexa/error.hpp"

namespace vexa::onnx {

using Shape = std::vector<std::int64_t>;

// "[2, 32, 64]".
std::string shape_text(const Shape& shape);

class ValueTable {
  public:
    // Walks the nodes in order. `input_shapes` gives each graph input's static shape. Fails when a
    // node reads a value made later or nowhere, or when the sizes of a recognised op disagree.
    [[nodiscard]] static Result<ValueTable> build(
        const Model& model, const std::unordered_map<std::string, Shape>& input_shapes);

    const Model& model() const { return *model_; }
    // The index of the node that makes `value`; nothing for inputs and initializers.
    std::optional<std::size_t> producer(const std::string& value) const;
    const std::vector<std::size_t>& consumers(const std::string& value) const;
    const Shape* shape(const std::string& value) const;
    // The constant contents of `value`, or null.
    ConstantTensor constant(const std::string& value) const;
    bool is_constant(const std::string& value) const { return constant(value) != nullptr; }
    // Nodes, in graph order, of ops without a shape rule here that read values of known shape:
    // where the shapes stop.
    const std::vector<std::size_t>& opaque_nodes() const { return opaque_; }

  private:
    struct Facts {
        std::optional<Shape> shape;
        ConstantTensor constant;
        std::optional<std::size_t> producer;
        std::vector<std::size_t> consumers;
    };

    Result<void> visit(std::size_t index);

    const Model* model_ = nullptr;
    std::unordered_map<std::string, Facts> facts_;
    std::vector<std::size_t> opaque_;
};

}  // namespace vexa::onnx
