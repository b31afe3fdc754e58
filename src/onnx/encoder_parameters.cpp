#include "vexa/onnx/encoder_parameters.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.hpp"

namespace vexa::onnx {
namespace {

using device::HostMatrix;
using device::HostTensor;
using device::HostValues;
using device::TensorRole;

// The roles that go whole to one host tensor, by the tensor's name after "layer.I.".
struct RoleTensor {
    std::string_view role;
    std::string_view tensor;
};
constexpr RoleTensor WHOLE_ROLES[] = {
    {"attention_output.weight", "attention.output.weight"},
    {"attention_output.bias", "attention.output.bias"},
    {"attention_norm.scale", "attention.norm.weight"},
    {"attention_norm.shift", "attention.norm.bias"},
    {"feed_forward_up.weight", "intermediate.weight"},
    {"feed_forward_up.bias", "intermediate.bias"},
    {"feed_forward_down.weight", "output.weight"},
    {"feed_forward_down.bias", "output.bias"},
    {"output_norm.scale", "output.norm.weight"},
    {"output_norm.shift", "output.norm.bias"},
};

// The parts of the fused projection, left to right.
constexpr std::string_view QKV_PARTS[] = {"query", "key", "value"};

std::string shape_text(std::uint32_t rows, std::uint32_t columns) {
    return std::to_string(rows) + " x " + std::to_string(columns);
}

// A parameter as a matrix: a weight (inputs x outputs) as it is, a one-dimensional one as a row.
Result<HostMatrix> parameter(const ImportedEncoder& model, std::size_t layer,
                             std::string_view role) {
    const std::string name = weight_name(layer, role);
    const auto found = model.weights.find(name);
    if (found == model.weights.end()) {
        return graph_error("the model has no parameter \"" + name + "\"");
    }
    const FloatArray& array = found->second;
    const bool row = array.shape.size() == 1;
    if (!row && array.shape.size() != 2) {
        return graph_error("parameter \"" + name + "\" has " + std::to_string(array.shape.size()) +
                           " dimensions; expected 1 or 2");
    }
    const std::uint64_t rows = row ? 1 : array.shape[0];
    const std::uint64_t columns = array.shape.back();
    if (rows > std::numeric_limits<std::uint32_t>::max() ||
        columns > std::numeric_limits<std::uint32_t>::max() ||
        rows * columns != array.values.size()) {
        return graph_error("parameter \"" + name + "\" holds " +
                           std::to_string(array.values.size()) + " values for its shape");
    }
    return HostMatrix{.rows = static_cast<std::uint32_t>(rows),
                      .columns = static_cast<std::uint32_t>(columns),
                      .values = array.values};
}

// Columns [first, first + count) of `matrix`.
HostMatrix columns_of(const HostMatrix& matrix, std::uint32_t first, std::uint32_t count) {
    VEXA_ASSERT(std::uint64_t{first} + count <= matrix.columns, "the columns lie in the matrix");
    HostMatrix part{.rows = matrix.rows, .columns = count, .values = {}};
    part.values.reserve(std::size_t{matrix.rows} * count);
    for (std::uint32_t r = 0; r < matrix.rows; ++r) {
        for (std::uint32_t c = 0; c < count; ++c) {
            part.values.push_back(matrix.at(r, first + c));
        }
    }
    return part;
}

// Hands each parameter to `use` under its host tensor's name, one at a time, so that a whole
// model's weights are never copied at once; stops at the first error.
using ParameterUse = std::function<Result<void>(std::string name, HostMatrix value)>;

// The query, key and value tensors from the fused `role` of `layer`.
Result<void> split_qkv(const ImportedEncoder& model, std::size_t layer, std::string_view role,
                       std::string_view suffix, const ParameterUse& use) {
    VEXA_TRY_ASSIGN(const HostMatrix fused, parameter(model, layer, role));
    if (fused.columns % 3 != 0) {
        return graph_error("parameter \"" + weight_name(layer, role) + "\" has " +
                           std::to_string(fused.columns) +
                           " columns, which do not split into query, key and value");
    }
    const std::uint32_t width = fused.columns / 3;
    for (std::uint32_t part = 0; part < 3; ++part) {
        const std::string name = "layer." + std::to_string(layer) + ".attention." +
                                 std::string(QKV_PARTS[part]) + "." + std::string(suffix);
        VEXA_TRY(use(name, columns_of(fused, part * width, width)));
    }
    return {};
}

Result<void> for_each_parameter(const ImportedEncoder& model, const ParameterUse& use) {
    for (std::size_t layer = 0; layer < model.config.layers; ++layer) {
        VEXA_TRY(split_qkv(model, layer, "qkv.weight", "weight", use));
        VEXA_TRY(split_qkv(model, layer, "qkv.bias", "bias", use));
        const std::string prefix = "layer." + std::to_string(layer) + ".";
        for (const RoleTensor& entry : WHOLE_ROLES) {
            VEXA_TRY_ASSIGN(HostMatrix value, parameter(model, layer, entry.role));
            VEXA_TRY(use(prefix + std::string(entry.tensor), std::move(value)));
        }
    }
    return {};
}

// The plan's parameter tensor for the model's value `name`, of the value's shape.
Result<const HostTensor*> plan_parameter(const device::PlanTensors& host, const std::string& name,
                                         const HostMatrix& value) {
    const HostTensor* tensor = host.find(name);
    if (tensor == nullptr || tensor->role != TensorRole::Parameter) {
        return graph_error("the plan has no parameter \"" + name +
                           "\" for the model's values (does it have fewer layers?)");
    }
    if (tensor->rows != value.rows || tensor->columns != value.columns) {
        return graph_error("parameter \"" + name + "\" is " +
                           shape_text(value.rows, value.columns) + " in the model and " +
                           shape_text(tensor->rows, tensor->columns) + " in the plan");
    }
    return tensor;
}

// Fails naming the first parameter of the plan that `given` does not hold.
template <typename Given>
Result<void> check_every_parameter_given(const device::PlanTensors& host, const Given& given) {
    for (const HostTensor& tensor : host.tensors) {
        if (tensor.role == TensorRole::Parameter && !given.contains(tensor.name)) {
            return graph_error("the model gives no values for the plan's parameter \"" +
                               tensor.name + "\"");
        }
    }
    return {};
}

// Lets the tensor `name` answer to `alias` too, unless that is its name or another tensor's.
void give_alias(device::PlanTensors& host, std::string_view name, const std::string& alias) {
    if (alias.empty() || host.find(alias) != nullptr) {
        return;
    }
    for (HostTensor& tensor : host.tensors) {
        if (tensor.name == name) {
            tensor.alias = alias;
        }
    }
}

}  // namespace

Result<HostValues> encoder_parameters(const ImportedEncoder& model,
                                      const device::PlanTensors& host) {
    HostValues values;
    const ParameterUse keep = [&](std::string name, HostMatrix value) -> Result<void> {
        VEXA_TRY(plan_parameter(host, name, value));
        values.insert_or_assign(std::move(name), std::move(value));
        return {};
    };
    VEXA_TRY(for_each_parameter(model, keep));
    VEXA_TRY(check_every_parameter_given(host, values));
    return values;
}

Result<void> store_encoder_parameters(const ImportedEncoder& model, device::PlanTensors& host) {
    // Encoded one parameter at a time and kept aside, so that a failure leaves `host` unchanged.
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> constants;
    const ParameterUse encode = [&](std::string name, HostMatrix value) -> Result<void> {
        VEXA_TRY_ASSIGN(const HostTensor* tensor, plan_parameter(host, name, value));
        auto encoded = device::encode_tensor(*tensor, value);
        VEXA_ASSERT(encoded.has_value(), "the values have the tensor's shape");
        constants.insert_or_assign(std::move(name), std::move(*encoded));
        return {};
    };
    VEXA_TRY(for_each_parameter(model, encode));
    VEXA_TRY(check_every_parameter_given(host, constants));
    for (HostTensor& tensor : host.tensors) {
        if (auto constant = constants.find(tensor.name); constant != constants.end()) {
            tensor.constant = std::move(constant->second);
        }
    }
    give_alias(host, "hidden_states", model.input_name);
    give_alias(host, "output", model.output_name);
    return {};
}

}  // namespace vexa::onnx
