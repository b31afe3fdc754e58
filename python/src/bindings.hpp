// What the binding files of the Python module share: the objects Python holds, the library errors
// raised as the `vexa.Error` family, the read-only NumPy views, the few calls one area makes of
// another, and the one entry point of each file.
//
// Every library call returns a `Result`; `unwrap` turns its error into the matching Python
// exception with the library's own text. Long calls release the GIL around the library call only,
// and raise once it is held again.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vexa/device/fault.hpp"
#include "vexa/device/host_tensors.hpp"
#include "vexa/device/plan_tensors.hpp"
#include "vexa/error.hpp"
#include "vexa/lowering/tile_programs.hpp"
#include "vexa/model/transformer_encoder.hpp"
#include "vexa/rowwise/gelu.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/tools/program_image.hpp"

namespace vexa::python {

namespace py = pybind11;

// A schedule with the host tensors it reads and writes: what every planner returns, and what a
// program image holds. The schedule is shared, so a whole model's schedule is never copied.
struct Plan {
    std::shared_ptr<const Schedule> schedule;
    device::PlanTensors host;
};

// One lowered program per tile, shared by every object that views part of it.
struct Programs {
    std::shared_ptr<const std::vector<LoweredTileProgram>> list;
};

// The exception classes, made once when the module loads.
struct ErrorTypes {
    py::handle error;       // vexa.Error, the root
    py::handle config;      // vexa.ConfigError: a configuration field out of its range
    py::handle array;       // vexa.ArrayError: an array of the wrong dtype, shape or name
    py::handle graph;       // vexa.GraphError: CompileError::Graph
    py::handle allocation;  // vexa.AllocationError: CompileError::Memory
    py::handle exchange;    // vexa.ExchangeError: CompileError::Exchange
    py::handle device;      // vexa.DeviceFault
    py::handle image;       // vexa.ImageError
};
const ErrorTypes& error_types();

[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(const CompileError& error);
[[noreturn]] void raise(const device::DeviceFault& fault);
[[noreturn]] void raise(const tools::ImageError& error);

template <typename T, typename E>
T unwrap(std::expected<T, E>&& result) {
    if (!result) {
        raise(result.error());
    }
    return std::move(*result);
}

template <typename E>
void unwrap(std::expected<void, E>&& result) {
    if (!result) {
        raise(result.error());
    }
}

// Calls `work` with the GIL released: it must not touch a Python object.
template <typename Work>
auto without_gil(Work&& work) {
    py::gil_scoped_release release;
    return work();
}

// The record's diagnostic form, from its `operator<<`.
template <typename T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// A read-only array of `shape` over `data` in place, never a copy; its base holds a copy of
// `owner` (a shared pointer to what holds `data`), so the array stays valid as long as it lives.
template <typename T, typename Owner>
py::array_t<T> read_only_view(const Owner& owner, const T* data, std::vector<py::ssize_t> shape) {
    auto* held = new Owner(owner);
    py::capsule base(held, [](void* pointer) { delete static_cast<Owner*>(pointer); });
    py::array_t<T> array(std::move(shape), data, base);
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return array;
}

// A new float32 array of the matrix's rows x columns (device.cpp).
py::array_t<float> matrix_array(const device::HostMatrix& matrix);

// "erf" or "tanh", as TransformerEncoderConfig.gelu reads (planners.cpp).
std::string gelu_name(rowwise::GeluForm form);
// Plans `config` with its host tensors (planners.cpp).
Plan plan_encoder(const model::TransformerEncoderConfig& config);
// `base` with the TransformerEncoderConfig fields `fields` names set, each checked as the
// configuration's own keyword arguments are (planners.cpp).
model::TransformerEncoderConfig encoder_config_with(const model::TransformerEncoderConfig& base,
                                                    const py::kwargs& fields);

void bind_errors(py::module_& m);
void bind_records(py::module_& m);
void bind_planners(py::module_& m);
void bind_programs(py::module_& m);
void bind_device(py::module_& m);
void bind_graph(py::module_& m);
void bind_onnx(py::module_& m);

}  // namespace vexa::python
