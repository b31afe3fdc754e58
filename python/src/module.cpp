// The module `vexa._vexa` and its exceptions, one family rooted at `vexa.Error`.
#include <Python.h>

#include <optional>
#include <variant>

#include "bindings.hpp"
#include "vexa/version.hpp"

namespace vexa::python {
namespace {

// A function-local static: its handles stay null until bind_errors fills them, and error_types
// only reads them.
ErrorTypes& mutable_error_types() {
    static ErrorTypes types;
    return types;
}

// A new exception class `vexa.NAME` deriving from `bases` (a class or a tuple of classes).
py::handle new_error_type(py::module_& m, const char* name, const char* doc, py::handle bases) {
    // The dotted name places the class in the module `vexa`, so Python shows it as vexa.Error and
    // so on.
    const std::string qualified = std::string("vexa.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (type == nullptr) {
        // The failing call already set the Python error, which error_already_set carries out.
        throw py::error_already_set();
    }
    // The module keeps the class alive for the life of the interpreter.
    m.attr(name) = py::handle(type);
    return type;
}

template <typename T>
py::object optional_number(const std::optional<T>& value) {
    // An empty optional becomes None and a present one becomes a Python int.
    return value ? py::object(py::int_(*value)) : py::object(py::none());
}

}  // namespace

const ErrorTypes& error_types() {
    return mutable_error_types();
}

void raise(py::handle type, const std::string& message) {
    // Sets Python's error indicator, then throws; pybind11 turns error_already_set back into that
    // exception when the binding returns.
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise(const CompileError& error) {
    const ErrorTypes& types = error_types();
    // GraphError unless the error is a Memory or Exchange case, so any other CompileError case is
    // a GraphError.
    py::handle type = types.graph;
    if (std::holds_alternative<CompileError::Memory>(error.value)) {
        type = types.allocation;
    } else if (std::holds_alternative<CompileError::Exchange>(error.value)) {
        type = types.exchange;
    }
    raise(type, describe(error));
}

void raise(const device::DeviceFault& fault) {
    // An instance is built with the message first, so the fields can be attached to it as
    // attributes; absent optionals become None.
    py::object exception = error_types().device(to_string(fault));
    exception.attr("kind") = std::string(to_string(fault.kind));
    exception.attr("phase") = optional_number(fault.phase);
    exception.attr("exchange_phase") = fault.exchange_phase;
    exception.attr("tile") = optional_number(fault.tile);
    exception.attr("cycle") = optional_number(fault.cycle);
    exception.attr("address") = optional_number(fault.address);
    exception.attr("detail") = fault.detail;
    // The instance itself is raised, so the attributes set above reach the caller's except block.
    PyErr_SetObject(error_types().device.ptr(), exception.ptr());
    throw py::error_already_set();
}

void raise(const tools::ImageError& error) {
    raise(error_types().image, to_string(error));
}

void bind_errors(py::module_& m) {
    ErrorTypes& types = mutable_error_types();
    // Made first, because every other class derives from it.
    types.error = new_error_type(m, "Error", "The root of every error the vexa module raises.",
                                 PyExc_Exception);
    types.config =
        new_error_type(m, "ConfigError", "A configuration field set to a value outside its range.",
                       py::make_tuple(types.error, py::handle(PyExc_ValueError)));
    types.array = new_error_type(
        m, "ArrayError",
        "An array of the wrong dtype or shape, or one named after no host tensor of the plan.",
        py::make_tuple(types.error, py::handle(PyExc_ValueError)));
    types.graph =
        new_error_type(m, "GraphError",
                       "An invalid graph, planner configuration, transfer list or composition "
                       "(\"invalid graph: ...\").",
                       types.error);
    types.allocation =
        new_error_type(m, "AllocationError",
                       "Tile memory planning failed, or a 32-bit address or size overflowed "
                       "(\"SRAM allocation failed: ...\").",
                       types.error);
    types.exchange = new_error_type(m, "ExchangeError",
                                    "The exchange encoder failed while lowering.", types.error);
    types.device = new_error_type(
        m, "DeviceFault",
        "The device stopped a run, or a host tensor did not fit it. Attributes: kind, phase, "
        "exchange_phase, tile, cycle, address (None when absent) and detail.",
        types.error);
    types.image = new_error_type(m, "ImageError", "A program image that cannot be written or read.",
                                 types.error);
}

}  // namespace vexa::python

PYBIND11_MODULE(_vexa, m) {
    m.doc() =
        "vexa: plan, compile, lower, verify and run programs for the vexa21 tiled accelerator.";
    m.attr("__version__") = std::string(vexa::VERSION_STRING);
    // Runs before every other binding, so error_types holds the classes before any later code can
    // raise through them.
    vexa::python::bind_errors(m);
    vexa::python::bind_records(m);
    vexa::python::bind_planners(m);
    vexa::python::bind_programs(m);
    vexa::python::bind_device(m);
    vexa::python::bind_graph(m);
    vexa::python::bind_onnx(m);  // after the planners: it adds to plan_transformer_encoder
}
