// The records every area of the module hands around: tensor ids, schedules, host tensors and
// plans.
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/tools/print.hpp"

namespace vexa::python {
namespace {

// "HostTensor(output, output, 64 x 64 f16, 4 pieces, also last_hidden_state)"; a tensor the plan
// carries values for ends in ", constant".
std::string tensor_repr(const device::HostTensor& tensor) {
    // The alias and constant parts appear only when their strings are non-empty, so a plain output
    // reads "HostTensor(y, output, 12 x 64 f32, 1 pieces)", with the piece count never made
    // singular.
    return "HostTensor(" + tensor.name + ", " + std::string(device::to_string(tensor.role)) + ", " +
           std::to_string(tensor.rows) + " x " + std::to_string(tensor.columns) + " " +
           std::string(to_string(tensor.element)) + ", " + std::to_string(tensor.pieces.size()) +
           " pieces" + (tensor.alias.empty() ? "" : ", also " + tensor.alias) +
           (tensor.constant.empty() ? "" : ", constant") + ")";
}

// Reports counts only, never contents: a 4-tile schedule with 2 phases and 3 allocations gives
// "Schedule(tiles=4, phases=2, allocations=3)", and plan_repr nests this same text.
std::string schedule_repr(const Schedule& schedule) {
    return "Schedule(tiles=" + std::to_string(schedule.tile_count) +
           ", phases=" + std::to_string(schedule.phases.size()) +
           ", allocations=" + std::to_string(schedule.allocations.size()) + ")";
}

std::string plan_repr(const Plan& plan) {
    std::string names;
    for (const device::HostTensor& tensor : plan.host.tensors) {
        // The separator is skipped while nothing has been collected yet, so tensors a, b and c
        // give "a, b, c" with no leading comma.
        names += (names.empty() ? "" : ", ") + tensor.name;
    }
    return "Plan(" + std::string(device::to_string(plan.host.op)) + ", " +
           schedule_repr(*plan.schedule) + ", tensors=[" + names + "])";
}

// Python removes __hash__ from a class that defines __eq__, so both are bound here; hashing the
// raw number gives equal ids equal hashes, which lets a TensorId serve as a dict key or set
// member.
void bind_tensor_id(py::module_& m) {
    py::class_<TensorId>(m, "TensorId", "The number of a tensor in a graph or schedule.")
        .def(py::init([](std::uint64_t value) { return TensorId{value}; }), py::arg("value"))
        .def_readonly("value", &TensorId::value, "The tensor's number.")
        .def("__repr__", [](TensorId id) { return streamed(id); })
        .def(
            "__eq__", [](TensorId a, TensorId b) { return a == b; }, py::is_operator())
        .def("__hash__", [](TensorId id) { return std::hash<std::uint64_t>{}(id.value); });
}

void bind_schedule(py::module_& m) {
    // The shared_ptr holder lets Plan.schedule hand Python the plan's own Schedule rather than a
    // copy, and keeps that object alive while any Python reference to it remains.
    py::class_<Schedule, std::shared_ptr<Schedule>>(
        m, "Schedule",
        "A static schedule: layouts, compute and exchange phases, and SRAM allocations. Shared, "
        "never copied, by the plans, images and programs made from it.")
        .def_readonly("tile_count", &Schedule::tile_count, "Tiles 0 .. tile_count - 1.")
        .def_property_readonly(
            "phase_count", [](const Schedule& s) { return s.phases.size(); }, "Phases in order.")
        .def_property_readonly(
            "allocation_count", [](const Schedule& s) { return s.allocations.size(); },
            "SRAM allocations.")
        .def_property_readonly(
            "tensor_names",
            [](const Schedule& s) {
                // Keys are turned from TensorId into plain integers, so Python receives a dict of
                // int to str filled in ascending number order; if a number came twice, emplace
                // keeps the first name.
                std::map<std::uint64_t, std::string> names;
                for (const auto& [id, name] : tools::tensor_names(s)) {
                    names.emplace(id.value, name);
                }
                return names;
            },
            "The name of every named tensor, by tensor number.")
        .def("__repr__", &schedule_repr)
        .def(
            "__eq__", [](const Schedule& a, const Schedule& b) { return a == b; },
            py::is_operator());
}

void bind_host_tensor(py::module_& m) {
    // Registered without a shared holder; Plan.tensors and Plan.tensor expose these objects by
    // reference into the plan that owns them.
    py::class_<device::HostTensor>(
        m, "HostTensor",
        "A float32 matrix a plan reads (an input or parameter) or writes (an output), with the "
        "pieces of tile SRAM that hold it.")
        .def_readonly("name", &device::HostTensor::name)
        .def_property_readonly(
            "role",
            [](const device::HostTensor& t) { return std::string(device::to_string(t.role)); },
            "\"input\", \"parameter\" or \"output\".")
        .def_readonly("rows", &device::HostTensor::rows)
        .def_readonly("columns", &device::HostTensor::columns)
        .def_property_readonly(
            "shape", [](const device::HostTensor& t) { return py::make_tuple(t.rows, t.columns); },
            "(rows, columns), the shape of the NumPy array that holds it.")
        .def_property_readonly(
            "element",
            [](const device::HostTensor& t) { return std::string(to_string(t.element)); },
            "The element type on the device: \"f32\", \"f16\", \"f8e4m3\" or \"bytes\".")
        .def_property_readonly("piece_count",
                               [](const device::HostTensor& t) { return t.pieces.size(); })
        .def_property_readonly(
            "alias",
            [](const device::HostTensor& t) -> std::optional<std::string> {
                // An empty alias string means the tensor has no second name, and it reaches Python
                // as None.
                return t.alias.empty() ? std::nullopt : std::optional(t.alias);
            },
            "Another name the tensor answers to (an imported model's own name for it), or None.")
        .def_property_readonly(
            "has_constant", [](const device::HostTensor& t) { return !t.constant.empty(); },
            "Whether the plan carries the tensor's values (an imported model's parameters), which "
            "a run writes unless it is given others.")
        .def("__repr__", &tensor_repr);
}

// The schedule getter casts away const because Schedule is registered with a non-const shared_ptr
// holder; the object returned is the one the plan holds. In the tensor lookup, reference_internal
// keeps the plan alive for as long as the returned tensor is referenced.
void bind_plan(py::module_& m) {
    py::class_<Plan>(m, "Plan",
                     "What a planner returns: the schedule and the host tensors its run reads and "
                     "writes.")
        .def_property_readonly(
            "schedule", [](const Plan& p) { return std::const_pointer_cast<Schedule>(p.schedule); },
            "The schedule (shared, not copied).")
        .def_property_readonly(
            "operator", [](const Plan& p) { return std::string(device::to_string(p.host.op)); },
            "The operator the plan computes (\"gemm\", \"mlp\", ...; \"unknown\" for a compiled "
            "graph).")
        // The tensors are the plan's own, not copies (a constant may hold a model's weights),
        // and each keeps the plan alive.
        .def_property_readonly(
            "tensors",
            [](const Plan& p) -> const std::vector<device::HostTensor>& { return p.host.tensors; },
            "The host tensors: inputs, then parameters, then outputs.")
        .def(
            "tensor", [](const Plan& p, const std::string& name) { return p.host.find(name); },
            py::arg("name"), py::return_value_policy::reference_internal,
            "The host tensor named or aliased `name`, or None.")
        .def("__repr__", &plan_repr);
}

}  // namespace

// Plan is registered last so that its method signatures can name Schedule and HostTensor, which
// pybind11 renders only for types already registered when a method is defined.
void bind_records(py::module_& m) {
    bind_tensor_id(m);
    bind_schedule(m);
    bind_host_tensor(m);
    bind_plan(m);
}

}  // namespace vexa::python
