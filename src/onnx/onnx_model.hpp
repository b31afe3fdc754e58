// An ONNX model's graph as plain records, decoded once from the file so that only the reader
// touches the protobuf classes.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/error.hpp"

namespace vexa::onnx {

// `text` from the file with every byte outside printable ASCII written as \xNN, so that names in
// messages cannot carry control sequences to a terminal.
std::string printable(std::string_view text);

// The opsets of the default domain the importer reads.
inline constexpr std::int64_t FIRST_OPSET = 13;
inline constexpr std::int64_t LAST_OPSET = 17;

// A constant: an initializer, a Constant node's value, or a value folded from them. Floating-point
// data is held as float, integer and boolean data as int64.
// `value` truncated to a whole number and held within int64 (NaN is 0): values from a file are
// converted without undefined behaviour.
inline std::int64_t saturating_integer(double value) {
    constexpr double LIMIT = 9223372036854775807.0;  // 2^63, the first double past int64
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= LIMIT) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -LIMIT) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

struct Tensor {
    std::vector<std::int64_t> shape;
    bool is_float = true;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;

    std::size_t size() const { return is_float ? floats.size() : ints.size(); }
    // Element i as a double, whichever the storage.
    double at(std::size_t i) const {
        return is_float ? static_cast<double>(floats[i]) : static_cast<double>(ints[i]);
    }
    // Element i as a whole number: integers as stored, floating point by `saturating_integer`.
    std::int64_t integer_at(std::size_t i) const {
        return is_float ? saturating_integer(floats[i]) : ints[i];
    }
};
using ConstantTensor = std::shared_ptr<const Tensor>;

struct Attribute {
    std::optional<std::int64_t> integer;
    std::optional<float> real;
    std::vector<std::int64_t> integers;
    std::vector<float> reals;
    std::string text;
    ConstantTensor tensor;
};

struct Node {
    std::string name;
    std::string op;
    std::string domain;
    // Empty names are optional inputs or outputs left out.
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::map<std::string, Attribute> attributes;

    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<float> real(const std::string& key) const;
    const std::vector<std::int64_t>* integers(const std::string& key) const;
};

// A dimension: a number, or a name when the model leaves it dynamic.
struct Dimension {
    std::optional<std::int64_t> value;
    std::string parameter;
};

struct ValueDeclaration {
    std::string name;
    // The ONNX element type number (1 is float32).
    std::int32_t element_type = 0;
    std::optional<std::vector<Dimension>> shape;
};

inline constexpr std::int32_t ONNX_FLOAT = 1;

struct Model {
    std::int64_t opset = 0;
    std::vector<Node> nodes;
    std::map<std::string, ConstantTensor> initializers;
    // Inputs that are not initializers.
    std::vector<ValueDeclaration> inputs;
    std::vector<ValueDeclaration> outputs;
};

// Reads and decodes the file. Fails, naming the path, when it cannot be read, is not a model
// (or is cut short), uses opsets outside 13 to 17 or other domains, or holds malformed tensors.
[[nodiscard]] Result<Model> read_model(const std::filesystem::path& path);

}  // namespace vexa::onnx
