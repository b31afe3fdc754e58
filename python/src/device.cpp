// The reference device: tile memory, host tensors as NumPy float32 arrays, and runs.
//
//   result = vexa.run(plan, programs, {"input": a, "weights": b})
//   result.outputs["output"], result.report.total_cycles
//
// A run writes every input and parameter from the array given for it (by its name or alias), else
// from the constant the plan carries, as `vexa run` does on the command line.
//
// A tile's SRAM is paged; `TileSram.page(i)` is a read-only uint8 array over page i in place,
// whose base keeps the device memory alive. Writes go through `TileSram.write`, which marks the
// bytes written as the device's checks need, and show in every page view at once.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <map>

#include "bindings.hpp"
#include "vexa/device/host_tensors.hpp"
#include "vexa/device/run.hpp"
#include "vexa/exchange/topology.hpp"

namespace vexa::python {
namespace {

using Memory = std::shared_ptr<device::DeviceMemory>;

// One tile of a device memory, holding the memory alive.
struct TileSram {
    // Shared ownership of the device memory: every TileSram made by DeviceMemory.tile copies this
    // pointer, so a tile object stays usable after the Python DeviceMemory is dropped.
    Memory memory;
    // Always below the memory's tile_count, because DeviceMemory.tile checks the index before it
    // builds a TileSram.
    std::uint16_t tile = 0;

    // Looks the tile up on each call; the method is const, yet it yields a writable TileMemory
    // because only the pointer is const, which is how the const write bindings can store bytes.
    device::TileMemory& sram() const { return memory->tile(tile); }
};

// Keeps the memory a run used next to its outputs and report, so after vexa.run the caller can
// still look into tile SRAM through result.memory.
struct RunResult {
    py::dict outputs;
    device::RunReport report;
    Memory memory;
};

// The values of `tensor` from `array`: a float32 array of the tensor's shape.
device::HostMatrix host_values(const device::HostTensor& tensor, py::handle value) {
    // The checks run in order (a NumPy array, then float32, then shape), and the first failure
    // raises ArrayError naming the tensor.
    const ErrorTypes& types = error_types();
    if (!py::isinstance<py::array>(value)) {
        raise(types.array, tensor.name + ": expected a NumPy float32 array, got " +
                               std::string(py::str(py::type::of(value))));
    }
    const auto array = py::reinterpret_borrow<py::array>(value);
    // The dtype must already be exactly float32; nothing is cast, so a float64 array of the right
    // shape is refused rather than converted.
    if (!array.dtype().is(py::dtype::of<float>())) {
        raise(types.array, tensor.name + ": expected a float32 array, got " +
                               std::string(py::str(array.dtype())));
    }
    // Only a 2-D array of exactly rows x columns passes: for a 64 x 128 tensor, shape (128, 64)
    // fails, and so does a 1-D array of 8192 values; NumPy's signed extents are cast to unsigned
    // for the comparison.
    const bool shape_matches = array.ndim() == 2 &&
                               static_cast<std::uint64_t>(array.shape(0)) == tensor.rows &&
                               static_cast<std::uint64_t>(array.shape(1)) == tensor.columns;
    if (!shape_matches) {
        raise(types.array, tensor.name + ": expected shape (" + std::to_string(tensor.rows) + ", " +
                               std::to_string(tensor.columns) + "), got " +
                               std::string(py::str(py::tuple(array.attr("shape")))));
    }
    // A C-ordered copy of whatever layout the caller's array has.
    const auto contiguous = py::array_t<float, py::array::c_style>::ensure(array);
    // The values are copied into a vector the HostMatrix owns, row after row, so nothing refers to
    // the caller's array once this returns.
    const float* first = contiguous.data();
    return device::HostMatrix{tensor.rows, tensor.columns,
                              std::vector<float>(first, first + contiguous.size())};
}

// Converts the array while the GIL is held, since that touches Python objects, and releases the
// GIL only for the library write; used both by DeviceMemory.write_tensor and by run_plan through
// write_input.
void write_host_tensor(device::DeviceMemory& memory, const device::HostTensor& tensor,
                       py::handle value) {
    const device::HostMatrix values = host_values(tensor, value);
    // The lambda captures only C++ objects (memory, tensor, values), which is what makes releasing
    // the GIL here allowed.
    unwrap(without_gil([&] { return device::write_tensor(memory, tensor, values); }));
}

py::array_t<float> read_host_tensor(const device::DeviceMemory& memory,
                                    const device::HostTensor& tensor) {
    // The read runs without the GIL, and matrix_array copies the result into a new NumPy array
    // once the GIL is held again.
    return matrix_array(unwrap(without_gil([&] { return device::read_tensor(memory, tensor); })));
}

device::RunReport run_programs(device::DeviceMemory& memory, const Programs& programs,
                               unsigned threads) {
    return unwrap(without_gil([&] {
        // Every run uses the m420 topology, and `threads` is passed through unchanged; the program
        // list is dereferenced, so Programs must hold a list.
        return device::run(memory, *programs.list, exchange::Topology::m420(),
                           {.threads = threads});
    }));
}

// "input, weights" or "hidden_states (also input_ids), ...": what a run may be given.
std::string written_tensor_list(const device::PlanTensors& host) {
    std::string names;
    for (const device::HostTensor& tensor : host.tensors) {
        // Outputs are left out because a run computes them, so they can never be given.
        if (tensor.role == device::TensorRole::Output) {
            continue;
        }
        // The separator goes only between entries: tensors input and weights, with weights aliased
        // as w, give "input, weights (also w)".
        names += (names.empty() ? "" : ", ") + tensor.name;
        if (!tensor.alias.empty()) {
            names += " (also " + tensor.alias + ")";
        }
    }
    // A plan whose tensors are all outputs is reported as "none".
    return names.empty() ? "none" : names;
}

// The arrays of `inputs` by their tensor's own name. Every key names an input or parameter of the
// plan, or its alias, and no tensor is named twice.
std::map<std::string, py::handle> given_arrays(const device::PlanTensors& host,
                                               const py::dict& inputs) {
    // Keyed by the tensor's own name, so a name and an alias that reach the same tensor land on
    // the same key.
    std::map<std::string, py::handle> given;
    for (const auto& [key, value] : inputs) {
        // Any key is turned to its string form, so the key 1 is looked up as "1".
        const std::string name = py::str(key);
        // The lookup takes a name or an alias; after it, tensor->name is the one key used for that
        // tensor.
        const device::HostTensor* tensor = host.find(name);
        if (tensor == nullptr || tensor->role == device::TensorRole::Output) {
            raise(error_types().array, "no input or parameter named \"" + name +
                                           "\"; the plan has " + written_tensor_list(host));
        }
        // A Python dict cannot repeat a key, so emplace fails only when both the name and the
        // alias of one tensor were given.
        if (!given.emplace(tensor->name, value).second) {
            raise(error_types().array,
                  tensor->name + " is given twice, by its name and its alias " + tensor->alias);
        }
    }
    return given;
}

// Writes `tensor` from the array given for it, else from the constant the plan carries for it.
void write_input(device::DeviceMemory& memory, const device::HostTensor& tensor,
                 const std::map<std::string, py::handle>& given) {
    // An array the caller gave wins over any constant the plan carries.
    if (const auto array = given.find(tensor.name); array != given.end()) {
        write_host_tensor(memory, tensor, array->second);
        return;
    }
    // With no array and an empty constant there is nothing to write, and the run stops with
    // ArrayError.
    if (tensor.constant.empty()) {
        raise(error_types().array, "no values for " + tensor.name);
    }
    // The constant is written as raw bytes, without the dtype and shape checks that a given array
    // goes through.
    unwrap(
        without_gil([&] { return device::write_tensor_bytes(memory, tensor, tensor.constant); }));
}

// Writes every input and parameter, from `inputs` or the plan's constants, runs, and reads every
// output.
RunResult run_plan(const Plan& plan, const Programs& programs, const py::dict& inputs,
                   unsigned threads) {
    // Every key is checked before any memory is made or written, so a misspelt name fails before
    // device work starts.
    const std::map<std::string, py::handle> given = given_arrays(plan.host, inputs);
    // One memory per run, sized by the schedule's tile_count and built with a single argument.
    auto memory = std::make_shared<device::DeviceMemory>(plan.schedule->tile_count);
    // Inputs and parameters are written in the plan's tensor order; one that lacks values raises
    // partway through, and the partly written memory is dropped with the exception.
    for (const device::HostTensor& tensor : plan.host.tensors) {
        if (tensor.role != device::TensorRole::Output) {
            write_input(*memory, tensor, given);
        }
    }
    // The run happens while the result is built; the memory pointer stored here is the same one
    // the run used, so result.memory shows the state after the run.
    RunResult result{py::dict(), run_programs(*memory, programs, threads), memory};
    for (const device::HostTensor& tensor : plan.host.tensors) {
        if (tensor.role == device::TensorRole::Output) {
            // Outputs are keyed by the tensor's own name, never by its alias.
            result.outputs[py::str(tensor.name)] = read_host_tensor(*memory, tensor);
        }
    }
    return result;
}

// Checks [address, address + bytes) lies in the tile's SRAM.
void check_range(const TileSram& t, std::uint64_t address, std::uint64_t bytes) {
    if (!t.sram().contains(address, bytes)) {
        // The end address in the message is computed in 64 bits, so address 4294967295 with 2
        // bytes prints 4294967297 rather than wrapping.
        raise(error_types().array, "bytes [" + std::to_string(address) + ", " +
                                       std::to_string(address + bytes) + ") leave tile " +
                                       std::to_string(t.tile) + "'s SRAM of " +
                                       std::to_string(t.sram().size()) + " bytes");
    }
}

py::object page_view(const TileSram& t, std::uint32_t index) {
    // An index past the last page raises IndexError, not ArrayError.
    if (index >= t.sram().page_count()) {
        throw py::index_error("page " + std::to_string(index) + " of " +
                              std::to_string(t.sram().page_count()));
    }
    const std::span<const std::byte> bytes = t.sram().page_bytes(index);
    // An empty page span gives None, which the docstring describes as a page where nothing was
    // written yet.
    if (bytes.empty()) {
        return py::none();
    }
    // The view's base holds a copy of t.memory, so the array keeps the device memory alive; it
    // points at the SRAM in place, so later writes show through it.
    return read_only_view(t.memory, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                          {static_cast<py::ssize_t>(bytes.size())});
}

void bind_memory(py::module_& m) {
    py::class_<TileSram>(m, "TileSram", "The SRAM of one tile of a device memory.")
        .def_property_readonly("tile", [](const TileSram& t) { return t.tile; })
        .def_property_readonly("size", [](const TileSram& t) { return t.sram().size(); })
        .def_property_readonly("page_count",
                               [](const TileSram& t) { return t.sram().page_count(); })
        .def_property_readonly_static("page_bytes",
                                      [](py::handle) { return device::TileMemory::PAGE_BYTES; })
        .def("page", &page_view, py::arg("index"),
             "Page `index` (bytes index * page_bytes onward) as a read-only uint8 array over the "
             "SRAM in place, or None while nothing was written in it.")
        .def(
            "write",
            [](const TileSram& t, std::uint32_t address,
               const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& data) {
                // forcecast has already turned another dtype or a non-contiguous array into a
                // C-ordered uint8 array; the range is checked before any byte is written, so a
                // write that would leave the SRAM writes nothing.
                check_range(t, address, static_cast<std::uint64_t>(data.size()));
                // The bytes are viewed in place, without a copy, for the write that marks them
                // written.
                t.sram().write(address, std::as_bytes(std::span(data.data(), data.size())));
            },
            py::arg("address"), py::arg("data"),
            "Writes bytes at `address` and marks them written.")
        .def(
            "write",
            [](const TileSram& t, std::uint32_t address, const py::bytes& data) {
                // A view over the bytes object's own buffer, valid while `data` lives, which is
                // the whole call.
                const std::string_view bytes = data;
                check_range(t, address, bytes.size());
                t.sram().write(address, std::as_bytes(std::span(bytes.data(), bytes.size())));
            },
            py::arg("address"), py::arg("data"), "Writes a bytes object at `address`.")
        .def(
            "read",
            [](const TileSram& t, std::uint32_t address, std::uint32_t count) {
                check_range(t, address, count);
                // A new array of `count` bytes that the read fills; a count of 0 gives an empty
                // array.
                py::array_t<std::uint8_t> out(count);
                t.sram().read(address,
                              std::as_writable_bytes(std::span(out.mutable_data(), out.size())));
                return out;
            },
            py::arg("address"), py::arg("count"),
            "A copy of `count` bytes from `address`; unwritten bytes read as 0.")
        .def(
            "first_unwritten",
            [](const TileSram& t, std::uint32_t address, std::uint32_t count) {
                check_range(t, address, count);
                return t.sram().first_unwritten(address, count);
            },
            py::arg("address"), py::arg("count"),
            "The first address of the range nothing wrote, or None.")
        .def("__repr__", [](const TileSram& t) {
            return "TileSram(tile=" + std::to_string(t.tile) +
                   ", resident_bytes=" + std::to_string(t.sram().resident_bytes()) + ")";
        });

    // The shared-pointer holder lets DeviceMemory, TileSram, RunResult and page views share
    // ownership of one memory.
    py::class_<device::DeviceMemory, Memory>(
        m, "DeviceMemory", "The SRAM of every tile, paged, remembering which bytes were written.")
        .def(py::init([](std::uint16_t tile_count, std::uint32_t sram_bytes) {
                 // Built through make_shared to match the holder type.
                 return std::make_shared<device::DeviceMemory>(tile_count, sram_bytes);
             }),
             py::arg("tile_count"), py::arg("sram_bytes") = VEXA21_DATA_LIMIT)
        .def_property_readonly("tile_count", &device::DeviceMemory::tile_count)
        .def_property_readonly("sram_bytes", &device::DeviceMemory::sram_bytes)
        .def_property_readonly("resident_bytes", &device::DeviceMemory::resident_bytes)
        .def(
            "tile",
            [](const Memory& memory, std::uint16_t tile) {
                // Python integers outside uint16 are rejected by the argument conversion before
                // this check runs; this check rejects tiles between tile_count and 65535.
                if (tile >= memory->tile_count()) {
                    throw py::index_error("tile " + std::to_string(tile) + " of " +
                                          std::to_string(memory->tile_count()));
                }
                // The TileSram copies the shared pointer, so the tile and the memory live
                // together.
                return TileSram{memory, tile};
            },
            py::arg("tile"), "The SRAM of `tile`.")
        .def("write_tensor", &write_host_tensor, py::arg("tensor"), py::arg("values"),
             "Writes a float32 array of the tensor's shape into its pieces. Raises ArrayError or "
             "DeviceFault.")
        .def("read_tensor", &read_host_tensor, py::arg("tensor"),
             "The tensor read back from its pieces as a new float32 array. Raises DeviceFault.")
        .def("__repr__", [](const device::DeviceMemory& memory) {
            return "DeviceMemory(tiles=" + std::to_string(memory.tile_count()) +
                   ", resident_bytes=" + std::to_string(memory.resident_bytes()) + ")";
        });
}

void bind_run(py::module_& m) {
    py::class_<device::PhaseCycles>(m, "PhaseCycles", "The predicted cycles of one phase.")
        .def_readonly("phase", &device::PhaseCycles::phase)
        .def_readonly("exchange", &device::PhaseCycles::exchange)
        .def_readonly("cycles", &device::PhaseCycles::cycles)
        .def("__repr__", [](const device::PhaseCycles& p) { return streamed(p); });
    py::class_<device::RunReport>(m, "RunReport", "The predicted cycles and the work of a run.")
        .def_readonly("phases", &device::RunReport::phases)
        .def_readonly("exchange_cycles", &device::RunReport::exchange_cycles)
        .def_readonly("compute_cycles", &device::RunReport::compute_cycles)
        .def_readonly("total_cycles", &device::RunReport::total_cycles)
        .def_readonly("exchanged_bytes", &device::RunReport::exchanged_bytes)
        .def_readonly("kernels", &device::RunReport::kernels)
        .def("__repr__", [](const device::RunReport& r) {
            return "RunReport(total_cycles=" + std::to_string(r.total_cycles) +
                   ", exchange_cycles=" + std::to_string(r.exchange_cycles) +
                   ", compute_cycles=" + std::to_string(r.compute_cycles) +
                   ", kernels=" + std::to_string(r.kernels) + ")";
        });
    py::class_<RunResult>(m, "RunResult", "What a run of a plan gives back.")
        .def_readonly("outputs", &RunResult::outputs,
                      "Every output as a float32 array, by host tensor name.")
        .def_readonly("report", &RunResult::report)
        .def_readonly("memory", &RunResult::memory, "The device memory after the run.")
        .def("__repr__", [](const RunResult& r) {
            return "RunResult(outputs=" + std::string(py::str(r.outputs.attr("keys")())) + ", " +
                   "total_cycles=" + std::to_string(r.report.total_cycles) + ")";
        });

    // `threads` is keyword-only, so `inputs` is the last positional argument.
    m.def("run", &run_plan, py::arg("plan"), py::arg("programs"), py::arg("inputs"), py::kw_only(),
          py::arg("threads") = 0,
          "Writes every input and parameter, runs the programs on the m420 board and reads every "
          "output. `inputs` gives float32 arrays by host tensor name or alias; a tensor it leaves "
          "out is written from the constant the plan carries (an imported model's parameters). "
          "Raises ArrayError for an unknown, repeated or ill-shaped array or a tensor with no "
          "values, and DeviceFault when the device stops.");
    // Runs on a memory the caller prepared, for example by hand through TileSram.write, with no
    // writes or reads of host tensors.
    m.def("run_programs", &run_programs, py::arg("memory"), py::arg("programs"), py::kw_only(),
          py::arg("threads") = 0,
          "Runs the programs on `memory` as it is; returns the report. Raises DeviceFault.");
}

}  // namespace

// Copies the values in storage order into a new rows x columns array, so `values` must hold rows *
// columns floats, row after row.
py::array_t<float> matrix_array(const device::HostMatrix& matrix) {
    py::array_t<float> array(
        {static_cast<py::ssize_t>(matrix.rows), static_cast<py::ssize_t>(matrix.columns)});
    std::copy(matrix.values.begin(), matrix.values.end(), array.mutable_data());
    return array;
}

// Binds the memory classes first, then the run records and functions.
void bind_device(py::module_& m) {
    bind_memory(m);
    bind_run(m);
}

}  // namespace vexa::python
