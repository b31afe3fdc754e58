// The shared state of the encoder patterns: the value table, the nodes claimed by what has been
// recognised so far, and the steps every pattern takes (following Reshape/Transpose chains back,
// reading scalar constants, refusing a node with what was expected there).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "value_table.hpp"
#include "vexa/error.hpp"

namespace vexa::onnx {

// A row-major float matrix. Its values may be an initializer's own, shared rather than copied, so
// that a large model's weights are not held twice while the layers are recognised.
struct Matrix {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::shared_ptr<const std::vector<float>> values;

    static Matrix owning(std::size_t rows, std::size_t columns, std::vector<float> values) {
        return {rows, columns, std::make_shared<const std::vector<float>>(std::move(values))};
    }
    float at(std::size_t row, std::size_t column) const {
        return (*values)[row * columns + column];
    }
};

class PatternContext {
  public:
    explicit PatternContext(const ValueTable& table) : table_(table) {}

    const ValueTable& table() const { return table_; }
    // The node that makes `value`, or null for inputs and initializers.
    const Node* producer(const std::string& value) const;
    std::optional<std::size_t> producer_index(const std::string& value) const {
        return table_.producer(value);
    }
    ConstantTensor constant(const std::string& value) const { return table_.constant(value); }
    // The value of a one-element float constant.
    std::optional<float> scalar(const std::string& value) const;
    // The last dimension of `value`'s static shape.
    std::optional<std::int64_t> last_dimension(const std::string& value) const;

    // Follows Reshape, Transpose, Squeeze, Unsqueeze, Flatten and Identity back from `value` to the
    // value the chain starts from, claiming the chain's nodes.
    std::string skip_layout(const std::string& value);

    void claim(const Node& node);
    bool claimed(std::size_t node) const { return claimed_.contains(node); }
    // Claims made since `saved` are dropped again (after a trial match).
    std::set<std::size_t> save() const { return claimed_; }
    void restore(std::set<std::size_t> saved) { claimed_ = std::move(saved); }

    // "node NAME: expected EXPECTED, found OP".
    std::unexpected<CompileError> refuse(const Node& node, const std::string& expected) const;
    // "node NAME: expected EXPECTED, found FOUND".
    std::unexpected<CompileError> refuse(const Node& node, const std::string& expected,
                                         const std::string& found) const;

  private:
    const ValueTable& table_;
    std::set<std::size_t> claimed_;
};

bool is_layout_op(const std::string& op);

// The non-constant inputs of `node`.
std::vector<std::string> data_inputs(const PatternContext& context, const Node& node);

}  // namespace vexa::onnx
