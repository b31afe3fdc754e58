// The ONNX front end: an encoder stack imported from a model, planned with its parameters stored
// in the plan, so that a run needs only the hidden states.
//
//   encoder = vexa.import_onnx("encoder.onnx", batch=2)
//   plan = vexa.plan_transformer_encoder(encoder)          # carries the model's parameters
//   result = vexa.run(plan, vexa.lower(plan), {"hidden_states": rows})
//
// The Python ImportedEncoder holds the library's own record, shared, so that the library's
// functions take it as it is; its weights reach NumPy as read-only views over that record.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "bindings.hpp"
#include "vexa/onnx/encoder_parameters.hpp"
#include "vexa/onnx/import.hpp"

namespace vexa::python {
namespace {

using Model = std::shared_ptr<const onnx::ImportedEncoder>;

struct ImportedEncoder {
    Model model;
    // Every parameter of `model` by "layer.N.ROLE", as a read-only view over its values.
    py::dict weights;
};

ImportedEncoder imported_encoder(onnx::ImportedEncoder&& imported) {
    ImportedEncoder encoder{std::make_shared<const onnx::ImportedEncoder>(std::move(imported)),
                            py::dict()};
    for (const auto& [name, values] : encoder.model->weights) {
        std::vector<py::ssize_t> shape(values.shape.begin(), values.shape.end());
        encoder.weights[py::str(name)] =
            read_only_view(encoder.model, values.values.data(), std::move(shape));
    }
    return encoder;
}

ImportedEncoder import_model(const std::filesystem::path& path, std::optional<std::uint16_t> batch,
                             std::optional<std::uint16_t> sequence) {
    return imported_encoder(unwrap(without_gil(
        [&] { return onnx::import_onnx(path, {.batch = batch, .sequence = sequence}); })));
}

// Plans the model's configuration with the fields `overrides` names set, and stores every
// parameter in its host tensor.
Plan plan_imported(const ImportedEncoder& encoder, const py::kwargs& overrides) {
    Plan plan = plan_encoder(encoder_config_with(encoder.model->config, overrides));
    unwrap(without_gil([&] { return onnx::store_encoder_parameters(*encoder.model, plan.host); }));
    return plan;
}

py::dict parameters(const ImportedEncoder& encoder, const Plan& plan) {
    const device::HostValues values =
        unwrap(without_gil([&] { return onnx::encoder_parameters(*encoder.model, plan.host); }));
    py::dict arrays;
    for (const auto& [name, matrix] : values) {
        arrays[py::str(name)] = matrix_array(matrix);
    }
    return arrays;
}

}  // namespace

void bind_onnx(py::module_& m) {
    py::class_<ImportedEncoder>(m, "ImportedEncoder", "An encoder stack read from an ONNX model.")
        .def_property_readonly(
            "config", [](const ImportedEncoder& e) { return e.model->config; },
            "The model's configuration (a copy): plan_transformer_encoder(encoder, **overrides) "
            "plans it with the parameters.")
        .def_readonly("weights", &ImportedEncoder::weights,
                      "Every weight, bias and layer-norm parameter as a read-only float32 array, "
                      "by name \"layer.N.ROLE\".")
        .def_property_readonly(
            "gelu", [](const ImportedEncoder& e) { return gelu_name(e.model->gelu); },
            "The GeLU form: \"erf\" or \"tanh\".")
        .def_property_readonly(
            "input_name", [](const ImportedEncoder& e) { return e.model->input_name; },
            "The model's name for the hidden states it takes.")
        .def_property_readonly(
            "output_name", [](const ImportedEncoder& e) { return e.model->output_name; },
            "The model's name for the output it gives.")
        .def("__repr__", [](const ImportedEncoder& e) {
            return "ImportedEncoder(" + streamed(e.model->config) +
                   ", weights=" + std::to_string(e.model->weights.size()) + ")";
        });
    m.def("import_onnx", &import_model, py::arg("path"), py::kw_only(),
          py::arg("batch") = py::none(), py::arg("sequence") = py::none(),
          "Reads a post-norm transformer encoder stack from an ONNX file; `batch` and `sequence` "
          "give what the model leaves dynamic. Raises GraphError naming what it cannot take.");
    m.def("plan_transformer_encoder", &plan_imported, py::arg("encoder"),
          "Plans an imported model's encoder stack, its configuration with the "
          "TransformerEncoderConfig fields given as keywords set (tile_count=16, "
          "weight_type=\"f8\", ...), and stores every parameter in the plan as its host tensor's "
          "constant, the model's input and output names as aliases: a run needs only the hidden "
          "states. Raises GraphError when the parameters do not fit the plan.");
    m.def("encoder_parameters", &parameters, py::arg("encoder"), py::arg("plan"),
          "Every parameter of the imported model as a float32 array of its host tensor's shape, "
          "by the plan's tensor name: the fused query, key and value projection split, biases and "
          "norm parameters as 1 x width rows. Raises GraphError when the plan has no tensor of "
          "that shape for one of them.");
}

}  // namespace vexa::python
