/*
 * Runs lowered programs on the reference device for the command line. It first checks the --input
 * and output assignments against the plan's host tensors, before any device memory exists. Then it
 * fills every non-output tensor from a file, the program's constant or a seeded generator, and
 * reads each one back. It runs on the m420 topology, prints the cycles, and writes the requested
 * outputs as .npy files. The values read back are the inputs of the optional reference check, so
 * the check compares against what the device actually held. Every failure is returned as an
 * Outcome carrying an exit status.
 */
#include "device_run.hpp"

#include <cmath>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>

#include "values.hpp"
#include "vexa/device.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/tools/npy.hpp"

namespace vexa::cli {
namespace {

using device::HostMatrix;
using device::HostTensor;
using device::TensorRole;

// "input (input, 40 x 64), weights (parameter, 64 x 128)".
std::string tensor_list(const device::PlanTensors& host, bool outputs) {
    std::string list;
    for (const HostTensor& tensor : host.tensors) {
        // `outputs` picks the side: true lists only Output tensors, false lists inputs and
        // parameters; an empty side reads "none".
        if ((tensor.role == TensorRole::Output) == outputs) {
            list += (list.empty() ? "" : ", ") + tensor.name + " (" +
                    std::string(device::to_string(tensor.role)) + ", " +
                    std::to_string(tensor.rows) + " x " + std::to_string(tensor.columns) +
                    (tensor.alias.empty() ? "" : ", also " + tensor.alias) + ")";
        }
    }
    return list.empty() ? "none" : list;
}

// NAME=FILE assignments by the tensor's own name (NAME may be its alias), each tensor once and
// known to `host`.
Outcome<std::map<std::string, std::string>> assignments(const device::PlanTensors& host,
                                                        std::span<const std::string> given,
                                                        std::string_view flag, bool outputs) {
    std::map<std::string, std::string> files;
    for (const std::string& text : given) {
        const std::size_t equals = text.find('=');
        // Refuses a missing '=', an empty name ("=x.npy") and an empty file ("w="). The split is
        // at the first '=', so "a=b=c" names tensor "a" with file "b=c".
        if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
            return bad_usage(std::string(flag) + " \"" + text + "\" is not NAME=FILE.npy");
        }
        const std::string name = text.substr(0, equals);
        const HostTensor* tensor = host.find(name);
        // A tensor that exists but is on the wrong side (an output given to --input) is reported
        // like an unknown name, together with the list of valid ones.
        if (tensor == nullptr || (tensor->role == TensorRole::Output) != outputs) {
            return bad_usage(std::string(flag) + ": the program has no " +
                             (outputs ? "output" : "input or parameter") + " named \"" + name +
                             "\"; it has " + tensor_list(host, outputs));
        }
        // Files are keyed by the tensor's own name, so giving a tensor once by name and once by
        // alias is caught as given twice.
        if (!files.emplace(tensor->name, text.substr(equals + 1)).second) {
            return bad_usage(std::string(flag) + ": tensor \"" + name + "\" is given twice");
        }
    }
    return files;
}

// The values of `tensor` from a .npy file: float32, of the tensor's shape (a 1-D array of
// `columns` values for a one-row tensor; a 3-D batch x sequence x columns array of its rows).
Outcome<HostMatrix> values_from_file(const HostTensor& tensor, const std::string& path) {
    const std::string expected =
        "float32 " + std::to_string(tensor.rows) + " x " + std::to_string(tensor.columns);
    auto array = tools::read_npy_file(path);
    if (!array) {
        return bad_usage("tensor \"" + tensor.name + "\" expects a .npy file of " + expected +
                         ": " + array.error());
    }
    // Only the rows and columns read from the file are compared; the message shows the file's own
    // shape.
    const bool fits = array->matrix.rows == tensor.rows && array->matrix.columns == tensor.columns;
    if (!fits) {
        return bad_usage("tensor \"" + tensor.name + "\" expects " + expected + " values; " + path +
                         " holds shape " + tools::shape_text(array->shape));
    }
    return std::move(array->matrix);
}

// Uniform values in [-1, 1); a parameter of several rows (a weight matrix of inner dimension n)
// is scaled by 1/sqrt(n), so that outputs stay of order 1 through every layer.
HostMatrix random_values(const HostTensor& tensor, std::uint64_t seed, std::size_t index) {
    // The seed and the tensor's index together set each tensor's stream, with unsigned
    // wrap-around, so the same seed repeats the same values and different tensors get different
    // ones.
    std::mt19937_64 generator(seed * 0x9e3779b97f4a7c15ull + index);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // Example: a parameter of 64 rows is scaled by 1/8, giving values in [-0.125, 0.125). One-row
    // parameters and all inputs stay in [-1, 1).
    const float scale = tensor.role == TensorRole::Parameter && tensor.rows > 1
                            ? 1.0f / std::sqrt(static_cast<float>(tensor.rows))
                            : 1.0f;
    HostMatrix values{.rows = tensor.rows, .columns = tensor.columns, .values = {}};
    // The product is taken in std::size_t.
    values.values.resize(std::size_t{tensor.rows} * tensor.columns);
    for (float& value : values.values) {
        value = uniform(generator) * scale;
    }
    return values;
}

// A device fault ends the command with EXIT_FAILED and the fault's text.
std::unexpected<Failure> device_failure(const device::DeviceFault& fault) {
    return failed(device::to_string(fault));
}

Outcome<void> written(const device::Result<void>& status) {
    if (!status) {
        return device_failure(status.error());
    }
    return {};
}

// Writes one input or parameter: from its --input file, else from the constant the program
// carries, else from the seeded generator (`index` picks its stream).
Outcome<void> write_input(device::DeviceMemory& memory, const HostTensor& tensor,
                          const std::map<std::string, std::string>& files,
                          std::optional<std::uint64_t> seed, std::size_t index) {
    // Priority is --input file, then the program's constant (written as raw bytes), then the seed.
    // A file overrides a constant.
    if (const auto file = files.find(tensor.name); file != files.end()) {
        auto values = values_from_file(tensor, file->second);
        if (!values) {
            return std::unexpected(values.error());
        }
        return written(device::write_tensor(memory, tensor, *values));
    }
    if (!tensor.constant.empty()) {
        return written(device::write_tensor_bytes(memory, tensor, tensor.constant));
    }
    if (seed) {
        return written(device::write_tensor(memory, tensor, random_values(tensor, *seed, index)));
    }
    // With no file, constant or seed, the message names both ways to supply the values.
    return bad_usage("tensor \"" + tensor.name + "\" (" +
                     std::string(device::to_string(tensor.role)) + ", float32 " +
                     std::to_string(tensor.rows) + " x " + std::to_string(tensor.columns) +
                     ") has no values: give --input " + tensor.name + "=FILE.npy or --random SEED");
}

// Writes every input and parameter; returns their values as the device holds them.
Outcome<device::HostValues> write_inputs(device::DeviceMemory& memory,
                                         const device::PlanTensors& host,
                                         const std::map<std::string, std::string>& files,
                                         std::optional<std::uint64_t> seed) {
    device::HostValues stored;
    // `index` counts over all tensors, outputs included, so a tensor's random stream depends on
    // its position in `host.tensors`.
    for (std::size_t index = 0; index < host.tensors.size(); ++index) {
        const HostTensor& tensor = host.tensors[index];
        if (tensor.role == TensorRole::Output) {
            continue;
        }
        if (auto status = write_input(memory, tensor, files, seed, index); !status) {
            return std::unexpected(status.error());
        }
        // Reading back after writing makes `stored` the device's copy, which the check then uses
        // as the reference's inputs.
        auto held = device::read_tensor(memory, tensor);
        if (!held) {
            return device_failure(held.error());
        }
        stored.emplace(tensor.name, std::move(*held));
    }
    return stored;
}

void print_cycles(std::ostream& out, const device::RunReport& report) {
    // One line per phase, then the totals.
    for (const device::PhaseCycles& phase : report.phases) {
        out << "cycles: phase " << phase.phase << (phase.exchange ? " exchange " : " compute ")
            << phase.cycles << '\n';
    }
    out << "cycles: exchange " << report.exchange_cycles << ", compute " << report.compute_cycles
        << ", total " << report.total_cycles << '\n';
}

// Example: 0.000123f prints as "1.23e-04".
std::string scientific(float value) {
    std::ostringstream text;
    text << std::scientific << std::setprecision(2) << value;
    return text.str();
}

// Computes the reference outputs from the stored inputs, then reads and compares every output,
// printing each one. Failure comes only after all are compared, so the message names every output
// above tolerance.
Outcome<void> check_outputs(std::ostream& out, const device::DeviceMemory& memory,
                            const device::PlanTensors& host, const device::HostValues& stored) {
    auto expected = device::reference_outputs(host, stored);
    if (!expected) {
        return failed("check: " + expected.error());
    }
    const float tolerance = device::reference_tolerance(host).relative;
    std::string above;
    for (const HostTensor& tensor : host.tensors) {
        if (tensor.role != TensorRole::Output) {
            continue;
        }
        auto actual = device::read_tensor(memory, tensor);
        if (!actual) {
            return device_failure(actual.error());
        }
        const auto reference = expected->find(tensor.name);
        if (reference == expected->end()) {
            return failed("check: the reference gives no \"" + tensor.name + "\"");
        }
        const device::Deviation d = device::deviation(*actual, reference->second);
        out << "check: " << tensor.name << ": largest absolute error " << scientific(d.absolute)
            << ", relative " << scientific(d.relative) << " (tolerance " << scientific(tolerance)
            << ")\n";
        // Written as a negation so that a NaN deviation also counts as above tolerance.
        if (!(d.relative <= tolerance)) {
            above += (above.empty() ? "" : ", ") + tensor.name;
        }
    }
    if (!above.empty()) {
        return failed("check: " + above + " above the tolerance of " + scientific(tolerance) +
                      " of the float32 reference");
    }
    return {};
}

}  // namespace

std::vector<CLI::Option*> add_device_run_options(CLI::App& command, DeviceRunOptions& options,
                                                 const std::string& output_flag) {
    // Kept so that assignment errors name the flag the user actually typed.
    options.output_flag = output_flag;
    // One value per flag, so that a positional argument after it stays positional.
    return {
        command
            .add_option("--input", options.inputs,
                        "Values of an input or parameter, over those the program carries: "
                        "NAME=FILE.npy (float32, C order), repeatable")
            ->allow_extra_args(false),
        command
            .add_option(output_flag, options.outputs,
                        "Write an output after the run: NAME=FILE.npy, repeatable")
            ->allow_extra_args(false),
        add_number_option(command, "--random", options.seed,
                          "Give every input and parameter without --input or values in the "
                          "program seeded random values"),
        command.add_flag("--cycles", options.cycles,
                         "Print the predicted cycles of every phase and in total"),
        command.add_flag("--check", options.check,
                         "Compare every output with a float32 CPU reference of the operator; fail "
                         "above its tolerance")};
}

Outcome<void> run_on_device(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                            const device::PlanTensors& host, const DeviceRunOptions& options,
                            unsigned threads, std::ostream& out) {
    // Refused before anything is parsed or written.
    if (host.tensors.empty()) {
        return failed(
            "the program names no host tensors to write or read, so it cannot be run (compiled "
            "graphs do not name theirs)");
    }
    // Both assignment lists are checked before device memory is created, so a bad name fails
    // without writing or running anything.
    auto inputs = assignments(host, options.inputs, "--input", false);
    if (!inputs) {
        return std::unexpected(inputs.error());
    }
    auto outputs = assignments(host, options.outputs, options.output_flag, true);
    if (!outputs) {
        return std::unexpected(outputs.error());
    }
    // One memory per tile of the schedule.
    device::DeviceMemory memory(schedule.tile_count);
    auto stored = write_inputs(memory, host, *inputs, options.seed);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    // The topology is always m420; `threads` is passed through unchanged.
    auto report = device::run(memory, programs, exchange::Topology::m420(), {.threads = threads});
    if (!report) {
        return device_failure(report.error());
    }
    out << "run: " << report->total_cycles << " cycles predicted, " << report->kernels
        << " kernels, " << report->exchanged_bytes << " bytes exchanged\n";
    if (options.cycles) {
        print_cycles(out, *report);
    }
    // Outputs are written in name order. Each key is the own name of a tensor that `assignments`
    // found, so the lookup is expected to succeed.
    for (const auto& [name, path] : *outputs) {
        auto values = device::read_tensor(memory, *host.find(name));
        if (!values) {
            return device_failure(values.error());
        }
        if (auto written = tools::write_npy_file(path, *values); !written) {
            return failed(written.error());
        }
    }
    // The check runs after the outputs are written, so their files exist even when the check
    // fails.
    if (options.check) {
        return check_outputs(out, memory, host, *stored);
    }
    return {};
}

}  // namespace vexa::cli
