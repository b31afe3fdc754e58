// The graph builder and the generic compile path.
//
//   graph = vexa.Graph()
//   x = graph.input("x", [64, 64]); w = graph.weight("w", [64, 64])
//   graph.mark_output(graph.matmul("y", x, w))
//   schedule = vexa.compile(graph, tile_count=16)
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vexa/compile/compile.hpp"
#include "vexa/compile/encoder.hpp"
#include "vexa/graph/graph.hpp"

namespace vexa::python {
namespace {

using Shape = std::vector<std::uint64_t>;

// Uses TensorKind's operator<<, so Python sees the same text as the library's diagnostics.
std::string kind_name(TensorKind kind) {
    return streamed(kind);
}

void bind_graph_builder(py::module_& m) {
    // Read-only from Python; tensors are made only through Graph's builder methods.
    py::class_<Tensor>(m, "Tensor", "A tensor of a graph.")
        .def_readonly("id", &Tensor::id)
        .def_readonly("name", &Tensor::name)
        .def_readonly("shape", &Tensor::shape)
        .def_property_readonly("kind", [](const Tensor& t) { return kind_name(t.kind); })
        .def("__repr__", [](const Tensor& t) { return streamed(t); });

    py::class_<Graph>(m, "Graph", "A tensor graph, built operation by operation.")
        .def(py::init<>())
        .def(
            "input",
            [](Graph& g, const std::string& name, const Shape& shape) {
                // Returned as is with no unwrap; `input` and `weight` give the new tensor's id
                // directly.
                return g.input(name, shape);
            },
            py::arg("name"), py::arg("shape"), "Adds an input tensor; returns its id.")
        .def(
            "weight",
            [](Graph& g, const std::string& name, const Shape& shape) {
                return g.weight(name, shape);
            },
            py::arg("name"), py::arg("shape"), "Adds a weight tensor; returns its id.")
        .def(
            "matmul",
            [](Graph& g, const std::string& name, TensorId left, TensorId right) {
                // unwrap turns a graph error into GraphError with the library's text; on success
                // this is the new tensor's id, for use in later calls.
                return unwrap(g.matmul(name, left, right));
            },
            py::arg("name"), py::arg("left"), py::arg("right"),
            "left x right; raises GraphError for shapes that do not multiply.")
        .def(
            "add",
            [](Graph& g, const std::string& name, TensorId left, TensorId right) {
                return unwrap(g.add(name, left, right));
            },
            py::arg("name"), py::arg("left"), py::arg("right"), "left + right, broadcasting.")
        .def(
            "transpose",
            [](Graph& g, const std::string& name, TensorId input, const Shape& permutation) {
                // The permutation reaches the library unchanged; unwrap raises GraphError when the
                // library refuses it.
                return unwrap(g.transpose(name, input, permutation));
            },
            py::arg("name"), py::arg("input"), py::arg("permutation"))
        .def(
            "layer_norm",
            [](Graph& g, const std::string& name, TensorId input, float epsilon) {
                // When epsilon is left out, 1e-5 is used, as py::arg below sets.
                return unwrap(g.layer_norm(name, input, epsilon));
            },
            py::arg("name"), py::arg("input"), py::arg("epsilon") = 1e-5f)
        .def(
            "softmax",
            [](Graph& g, const std::string& name, TensorId input, std::uint64_t axis) {
                return unwrap(g.softmax(name, input, axis));
            },
            py::arg("name"), py::arg("input"), py::arg("axis"))
        .def(
            "gelu",
            [](Graph& g, const std::string& name, TensorId input) {
                return unwrap(g.gelu(name, input));
            },
            py::arg("name"), py::arg("input"))
        .def(
            "mark_output", [](Graph& g, TensorId id) { unwrap(g.mark_output(id)); }, py::arg("id"),
            "Marks a tensor as a result of the graph.")
        .def(
            "validate", [](const Graph& g) { unwrap(g.validate()); },
            "Re-checks the graph's invariants; raises GraphError.")
        .def_readonly("tensors", &Graph::tensors)
        .def_readonly("outputs", &Graph::outputs)
        .def("__repr__", [](const Graph& g) {
            // Counts only, so the repr stays short even for a whole model's graph.
            return "Graph(tensors=" + std::to_string(g.tensors.size()) +
                   ", ops=" + std::to_string(g.ops.size()) +
                   ", outputs=" + std::to_string(g.outputs.size()) + ")";
        });

    m.def(
        "compile",
        [](const Graph& graph, std::uint16_t tile_count) {
            // The compile runs with the GIL released; the lambda reaches only the C++ Graph and
            // options, and the error is raised after the GIL is back.
            auto schedule = unwrap(without_gil(
                [&] { return compile(graph, CompilerOptions{.tile_count = tile_count}); }));
            // The schedule is moved, not copied, into a shared pointer, the form in which Plan
            // also holds a schedule.
            return std::make_shared<Schedule>(std::move(schedule));
        },
        py::arg("graph"), py::kw_only(), py::arg("tile_count") = CompilerOptions{}.tile_count,
        "Compiles a graph into a schedule over tiles 0 .. tile_count - 1 with the default data "
        "arenas. Raises GraphError or AllocationError.");
    m.def(
        "encoder_graph",
        [](std::uint64_t sequence, std::uint64_t hidden, std::uint64_t heads,
           std::uint64_t feed_forward) {
            // Unlike compile, this builds the graph with the GIL held; any field left out takes
            // EncoderConfig's default.
            return unwrap(encoder_graph({.sequence = sequence,
                                         .hidden = hidden,
                                         .heads = heads,
                                         .feed_forward = feed_forward}));
        },
        py::kw_only(), py::arg("sequence") = EncoderConfig{}.sequence,
        py::arg("hidden") = EncoderConfig{}.hidden, py::arg("heads") = EncoderConfig{}.heads,
        py::arg("feed_forward") = EncoderConfig{}.feed_forward,
        "The graph of one transformer encoder layer, for the generic compile path.");
}

}  // namespace

void bind_graph(py::module_& m) {
    bind_graph_builder(m);
}

}  // namespace vexa::python
