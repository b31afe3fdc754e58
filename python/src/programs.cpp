// Lowering a schedule into tile programs, the views of their exchange words, the verifier's
// reports, summaries, printing, the memory report and the program image.
//
// A tile's exchange words are a NumPy uint32 array over the lowering's own shared word array: no
// copy, and the array's base holds a reference to the words, so it stays valid after the programs
// are gone.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>

#include "bindings.hpp"
#include "vexa/compiler.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/tools/memory_report.hpp"
#include "vexa/tools/print.hpp"
#include "vexa/tools/program_image.hpp"
#include "vexa/tools/summary.hpp"

namespace vexa::python {
namespace {

// One step of one tile's program, holding the whole program list alive.
struct Step {
    // A copy of the lowering's Programs, whose shared list keeps every tile's program alive while
    // this Step exists, even after the Python Programs object is gone.
    Programs programs;
    std::size_t tile = 0;
    std::size_t index = 0;

    // Indexes without bounds checks; TileProgram.__getitem__ validates `index` before it makes a
    // Step, and the list is const, so the indices stay valid.
    const LoweredTileStep& step() const { return (*programs.list)[tile].steps[index]; }
};

// One tile's program, holding the whole program list alive.
struct TileProgram {
    Programs programs;
    std::size_t tile = 0;

    // As with Step, the shared list makes this reference valid for the object's lifetime.
    const LoweredTileProgram& program() const { return (*programs.list)[tile]; }
};

// A read-only uint32 array over `words`, whose base keeps the shared array alive.
py::array_t<std::uint32_t> words_array(const SharedWords& words) {
    // A one-dimensional view of all the words, with no copy; per the file's opening comment, the
    // array's base keeps the shared words alive.
    return read_only_view(words, words->data(), {static_cast<py::ssize_t>(words->size())});
}

std::string step_kind(const LoweredTileStep& step) {
    // The exchange check comes first, so a step is classed as an exchange whenever it has one; a
    // step with neither an exchange nor a compute part reads as "idle".
    if (step.exchange() != nullptr) {
        return "exchange";
    }
    return step.compute() != nullptr ? "compute" : "idle";
}

std::uint64_t step_phase(const LoweredTileStep& step) {
    // Takes the phase from whichever part the step has, in the same order as step_kind; the last
    // case reads the idle step's phase.
    if (const auto* exchange = step.exchange()) {
        return exchange->phase;
    }
    if (const auto* compute = step.compute()) {
        return compute->command->phase;
    }
    return step.idle_compute()->phase;
}

Programs lower(const Schedule& schedule, unsigned threads) {
    // Lowering runs with the GIL released, always for the m420 topology. The error is unwrapped
    // after the GIL returns.
    auto lowered = without_gil([&] {
        return lower_tile_programs(schedule, exchange::Topology::m420(), {.threads = threads});
    });
    // Wrapped in a shared pointer to a const vector, so every Programs, TileProgram and Step copy
    // shares one list.
    return Programs{
        std::make_shared<const std::vector<LoweredTileProgram>>(unwrap(std::move(lowered)))};
}

void bind_lowering(py::module_& m) {
    py::class_<Step>(m, "Step", "One step of a tile's program: an exchange, a kernel or idle.")
        .def_property_readonly(
            "kind", [](const Step& s) { return step_kind(s.step()); },
            "\"exchange\", \"compute\" or \"idle\".")
        .def_property_readonly(
            "phase", [](const Step& s) { return step_phase(s.step()); },
            "The phase's index in the schedule.")
        .def_property_readonly(
            "epoch",
            [](const Step& s) -> std::optional<std::uint64_t> {
                const auto* exchange = s.step().exchange();
                // Only exchange steps have an epoch; compute and idle steps give None.
                return exchange ? std::optional(exchange->epoch) : std::nullopt;
            },
            "The exchange epoch, or None for a compute step.")
        .def_property_readonly(
            "operation",
            [](const Step& s) -> std::optional<std::string> {
                const auto* compute = s.step().compute();
                if (compute == nullptr) {
                    return std::nullopt;
                }
                // The operation's view is copied into a std::string, so the Python str does not
                // refer to the schedule's memory.
                return std::string(compute->command->specialization.operation.view());
            },
            "The kernel a compute step runs, or None.")
        .def_property_readonly(
            "words",
            [](const Step& s) -> py::object {
                const auto* exchange = s.step().exchange();
                // A compute or idle step gives None rather than an empty array.
                return exchange ? py::object(words_array(exchange->row)) : py::object(py::none());
            },
            "An exchange step's instruction words as a read-only uint32 array, without a copy; "
            "None for other steps.")
        .def("__repr__", [](const Step& s) { return streamed(s.step()); });

    py::class_<TileProgram>(m, "TileProgram", "The lockstep program of one tile.")
        .def_property_readonly("tile", [](const TileProgram& p) { return p.program().tile; })
        .def("__len__", [](const TileProgram& p) { return p.program().steps.size(); })
        .def(
            "__getitem__",
            [](const TileProgram& p, std::size_t index) {
                // Unlike a Python list, this index has no negative form and no wrap-around; an
                // index at or past the end raises IndexError with the program's length.
                if (index >= p.program().steps.size()) {
                    throw py::index_error("step " + std::to_string(index) + " of a program of " +
                                          std::to_string(p.program().steps.size()) + " steps");
                }
                // Each Step holds its own copy of the Programs, so the Step stays usable after the
                // TileProgram is gone.
                return Step{p.programs, p.tile, index};
            },
            py::arg("index"), "Step `index`, in execution order.")
        .def("__repr__", [](const TileProgram& p) {
            return "TileProgram(tile=" + std::to_string(p.program().tile) +
                   ", steps=" + std::to_string(p.program().steps.size()) + ")";
        });

    py::class_<Programs>(m, "Programs", "One lowered program per tile, in tile order.")
        .def("__len__", [](const Programs& p) { return p.list->size(); })
        .def(
            "__getitem__",
            [](const Programs& p, std::size_t tile) {
                // An IndexError also ends Python's iteration through __getitem__, so a for loop
                // over Programs stops after the last tile.
                if (tile >= p.list->size()) {
                    throw py::index_error("tile " + std::to_string(tile) + " of " +
                                          std::to_string(p.list->size()) + " programs");
                }
                return TileProgram{p, tile};
            },
            py::arg("tile"), "The program of `tile`.")
        .def(
            "__eq__", [](const Programs& a, const Programs& b) { return *a.list == *b.list; },
            py::is_operator())
        .def("__repr__", [](const Programs& p) {
            return "Programs(tiles=" + std::to_string(p.list->size()) + ")";
        });

    // This overload and the Plan one that follows are both exported as "lower"; pybind11 tries
    // them in the order defined and calls the first whose argument types match.
    m.def(
        "lower", [](const Schedule& s, unsigned threads) { return lower(s, threads); },
        py::arg("schedule"), py::kw_only(), py::arg("threads") = 0,
        "Lowers a schedule into one lockstep program per tile for the m420 board (threads 0: one "
        "per core). Raises GraphError, AllocationError or ExchangeError.");
    m.def(
        "lower", [](const Plan& p, unsigned threads) { return lower(*p.schedule, threads); },
        py::arg("plan"), py::kw_only(), py::arg("threads") = 0, "Lowers a plan's schedule.");
}

void bind_verify(py::module_& m) {
    py::class_<Violation>(m, "Violation", "One rule a schedule or its programs break.")
        .def_property_readonly("kind",
                               [](const Violation& v) { return std::string(to_string(v.kind)); })
        .def_readonly("phase", &Violation::phase)
        .def_readonly("tile", &Violation::tile)
        .def_property_readonly("tensor",
                               [](const Violation& v) -> std::optional<std::uint64_t> {
                                   return v.tensor ? std::optional(v.tensor->value) : std::nullopt;
                               })
        .def_readonly("address", &Violation::address)
        .def_readonly("text", &Violation::text)
        .def("__repr__", [](const Violation& v) { return streamed(v); });

    py::class_<VerifyReport>(m, "VerifyReport", "Every violation found, in the order found.")
        .def_readonly("violations", &VerifyReport::violations)
        .def_property_readonly("ok", &VerifyReport::ok, "True when nothing is wrong.")
        .def("__bool__", &VerifyReport::ok)
        .def("__len__", [](const VerifyReport& r) { return r.violations.size(); })
        .def("__str__", [](const VerifyReport& r) { return to_string(r); })
        .def("__repr__", [](const VerifyReport& r) {
            return "VerifyReport(violations=" + std::to_string(r.violations.size()) + ")";
        });

    // Shared by the Schedule and Plan overloads below, so both run the same check with the GIL
    // released.
    const auto schedule_check = [](const Schedule& s, unsigned threads) {
        return without_gil([&] { return verify_schedule(s, {.threads = threads}); });
    };
    const auto program_check = [](const Schedule& s, const Programs& p, unsigned threads) {
        return without_gil([&] {
            // Programs are checked against the m420 topology, the same one lower() uses.
            return verify_programs(s, *p.list, exchange::Topology::m420(), {.threads = threads});
        });
    };
    m.def("verify_schedule", schedule_check, py::arg("schedule"), py::kw_only(),
          py::arg("threads") = 0,
          "Checks a schedule's allocations, layouts, phases and data flow; returns the report.");
    m.def(
        "verify_schedule",
        [schedule_check](const Plan& p, unsigned threads) {
            return schedule_check(*p.schedule, threads);
        },
        py::arg("plan"), py::kw_only(), py::arg("threads") = 0, "Checks a plan's schedule.");
    m.def("verify_programs", program_check, py::arg("schedule"), py::arg("programs"), py::kw_only(),
          py::arg("threads") = 0,
          "Checks the lowered programs against the schedule on the m420 board's timing; returns "
          "the report.");
    m.def(
        "verify_programs",
        [program_check](const Plan& p, const Programs& programs, unsigned threads) {
            return program_check(*p.schedule, programs, threads);
        },
        py::arg("plan"), py::arg("programs"), py::kw_only(), py::arg("threads") = 0,
        "Checks the lowered programs against a plan's schedule.");
}

template <typename Summary>
std::string summary_text(const Summary& summary) {
    // The summary is printed into a string stream and the resulting text is returned.
    std::ostringstream out;
    tools::print_summary(out, summary);
    return out.str();
}

void bind_summaries(py::module_& m) {
    using tools::ProgramsSummary;
    using tools::ScheduleSummary;
    py::class_<ScheduleSummary>(m, "ScheduleSummary", "Counts of a schedule's records.")
        .def_readonly("tile_count", &ScheduleSummary::tile_count)
        .def_readonly("compute_phases", &ScheduleSummary::compute_phases)
        .def_readonly("exchange_phases", &ScheduleSummary::exchange_phases)
        .def_readonly("commands_by_operation", &ScheduleSummary::commands_by_operation)
        .def_readonly("commands", &ScheduleSummary::commands)
        .def_readonly("transfers", &ScheduleSummary::transfers)
        .def_readonly("bytes_moved", &ScheduleSummary::bytes_moved)
        .def_readonly("allocations", &ScheduleSummary::allocations)
        .def_readonly("home_bytes", &ScheduleSummary::home_bytes)
        .def_readonly("staging_bytes", &ScheduleSummary::staging_bytes)
        .def_readonly("tiles_used", &ScheduleSummary::tiles_used)
        .def("__str__", &summary_text<ScheduleSummary>)
        .def("__repr__", [](const ScheduleSummary& s) {
            return "ScheduleSummary(compute_phases=" + std::to_string(s.compute_phases) +
                   ", exchange_phases=" + std::to_string(s.exchange_phases) +
                   ", commands=" + std::to_string(s.commands) +
                   ", transfers=" + std::to_string(s.transfers) + ")";
        });
    py::class_<ProgramsSummary>(m, "ProgramsSummary", "Counts of the lowered programs' steps.")
        .def_readonly("steps", &ProgramsSummary::steps)
        .def_readonly("words", &ProgramsSummary::words)
        .def_readonly("distinct_rows", &ProgramsSummary::distinct_rows)
        .def_readonly("broken_steps", &ProgramsSummary::broken_steps)
        .def("__str__", &summary_text<ProgramsSummary>)
        .def("__repr__", [](const ProgramsSummary& s) {
            // The repr counts programs through s.programs, a member not exposed as a property
            // above.
            return "ProgramsSummary(programs=" + std::to_string(s.programs.size()) +
                   ", steps=" + std::to_string(s.steps) + ", words=" + std::to_string(s.words) +
                   ")";
        });
    m.def(
        "summarize", [](const Schedule& s) { return tools::summarize(s); }, py::arg("schedule"),
        "Counts a schedule's phases, commands, transfers and allocations.");
    m.def(
        "summarize", [](const Plan& p) { return tools::summarize(*p.schedule); }, py::arg("plan"),
        "Counts a plan's schedule.");
    m.def(
        "summarize", [](const Programs& p) { return tools::summarize(*p.list); },
        py::arg("programs"), "Counts the programs' steps and words.");
}

// Turns the Python arguments into print options; the tensor names are looked up from the schedule
// on every call.
tools::PrintOptions print_options(const Schedule& schedule, std::uint32_t first_tile,
                                  std::optional<std::uint32_t> tile_end, std::uint64_t first_phase,
                                  std::optional<std::uint64_t> phase_end, bool show_words) {
    tools::PrintOptions options{.tensor_names = tools::tensor_names(schedule),
                                .first_tile = first_tile,
                                .first_phase = first_phase,
                                .show_words = show_words};
    // An end is written only when one is given, so None keeps PrintOptions' own default for that
    // end.
    if (tile_end) {
        options.tile_end = *tile_end;
    }
    if (phase_end) {
        options.phase_end = *phase_end;
    }
    return options;
}

void bind_printing(py::module_& m) {
    m.def(
        "format_schedule",
        [](const Schedule& s, std::uint32_t first_tile, std::optional<std::uint32_t> tile_end,
           std::uint64_t first_phase, std::optional<std::uint64_t> phase_end) {
            std::ostringstream out;
            // format_schedule always shows words; only format_programs lets the caller turn them
            // off.
            tools::print_schedule(
                out, s, print_options(s, first_tile, tile_end, first_phase, phase_end, true));
            return out.str();
        },
        py::arg("schedule"), py::kw_only(), py::arg("first_tile") = 0,
        py::arg("tile_end") = py::none(), py::arg("first_phase") = 0,
        py::arg("phase_end") = py::none(),
        "The schedule as text, limited to tiles [first_tile, tile_end) and phases "
        "[first_phase, phase_end).");
    m.def(
        "format_programs",
        [](const Schedule& s, const Programs& p, std::uint32_t first_tile,
           std::optional<std::uint32_t> tile_end, std::uint64_t first_phase,
           std::optional<std::uint64_t> phase_end, bool show_words) {
            std::ostringstream out;
            tools::print_programs(
                out, *p.list,
                print_options(s, first_tile, tile_end, first_phase, phase_end, show_words));
            return out.str();
        },
        py::arg("schedule"), py::arg("programs"), py::kw_only(), py::arg("first_tile") = 0,
        py::arg("tile_end") = py::none(), py::arg("first_phase") = 0,
        py::arg("phase_end") = py::none(), py::arg("show_words") = true,
        "The programs as text with the schedule's tensor names, limited like format_schedule.");
}

// A memory report with its printed form, which needs the schedule's tensor names.
struct MemoryReport {
    // The report as computed, together with its text. The text is printed once at creation,
    // because printing needs the schedule's tensor names and the Python object keeps no schedule.
    tools::MemoryReport report;
    std::string text;
};

void bind_memory_report(py::module_& m) {
    py::class_<tools::RegionUsage>(m, "RegionUsage", "The peak use of one region of the SRAM map.")
        .def_property_readonly("name",
                               [](const tools::RegionUsage& r) { return std::string(r.name); })
        .def_readonly("base", &tools::RegionUsage::base)
        .def_readonly("limit", &tools::RegionUsage::limit)
        .def_readonly("capacity", &tools::RegionUsage::capacity)
        .def_readonly("peak_bytes", &tools::RegionUsage::peak_bytes)
        .def_readonly("peak_tile", &tools::RegionUsage::peak_tile)
        .def_property_readonly("headroom", &tools::RegionUsage::headroom)
        .def("__repr__", [](const tools::RegionUsage& r) {
            return "RegionUsage(" + std::string(r.name) +
                   ", peak_bytes=" + std::to_string(r.peak_bytes) +
                   ", capacity=" + std::to_string(r.capacity) + ")";
        });
    py::class_<MemoryReport>(m, "MemoryReport",
                             "The bytes in use on every tile in every phase, and the peak.")
        .def_property_readonly("peak_tile",
                               [](const MemoryReport& r) { return r.report.peak_tile; })
        .def_property_readonly("peak_phase",
                               [](const MemoryReport& r) { return r.report.peak_phase; })
        .def_property_readonly("peak_bytes",
                               [](const MemoryReport& r) { return r.report.peak_bytes; })
        .def_property_readonly("regions", [](const MemoryReport& r) { return r.report.regions; })
        .def_property_readonly("problems", [](const MemoryReport& r) { return r.report.problems; })
        .def("__str__", [](const MemoryReport& r) { return r.text; })
        .def("__repr__", [](const MemoryReport& r) {
            return "MemoryReport(peak_bytes=" + std::to_string(r.report.peak_bytes) +
                   ", peak_phase=" + std::to_string(r.report.peak_phase) + ")";
        });
    const auto report = [](const Schedule& s, std::size_t largest_buffers) {
        return without_gil([&] {
            // The report and its text are both made while the GIL is released.
            MemoryReport made{tools::memory_report(s, {.largest_buffers = largest_buffers}), {}};
            std::ostringstream out;
            tools::print_memory_report(out, made.report, tools::tensor_names(s));
            made.text = out.str();
            return made;
        });
    };
    m.def("memory_report", report, py::arg("schedule"), py::kw_only(),
          py::arg("largest_buffers") = 10,
          "The schedule's memory use; str() of the report prints it with the tensor names.");
    m.def(
        "memory_report",
        [report](const Plan& p, std::size_t largest_buffers) {
            return report(*p.schedule, largest_buffers);
        },
        py::arg("plan"), py::kw_only(), py::arg("largest_buffers") = 10,
        "The memory use of a plan's schedule.");
}

// A program image read back: the header, the plan and the programs.
struct Image {
    // The image's header, its schedule and host tensors as a Plan, and its programs as Programs,
    // so the read-back parts can be passed to the same functions as freshly planned and lowered
    // ones.
    tools::ProgramImageHeader header;
    Plan plan;
    Programs programs;
};

// Consumes `image`: the header, schedule, host tensors and programs are moved out into shared,
// const holders.
Image image_from(tools::ProgramImage&& image) {
    return Image{
        std::move(image.header),
        Plan{std::make_shared<const Schedule>(std::move(image.schedule)), std::move(image.host)},
        Programs{
            std::make_shared<const std::vector<LoweredTileProgram>>(std::move(image.programs))}};
}

void bind_image(py::module_& m) {
    using tools::ProgramImageHeader;
    py::class_<ProgramImageHeader>(m, "ProgramImageHeader", "What a program image was made for.")
        .def_readonly("format_version", &ProgramImageHeader::format_version)
        .def_readonly("architecture", &ProgramImageHeader::architecture)
        .def_readonly("board", &ProgramImageHeader::board)
        .def_readonly("tile_count", &ProgramImageHeader::tile_count)
        .def_readonly("producer_version", &ProgramImageHeader::producer_version)
        .def("__repr__", [](const ProgramImageHeader& h) {
            return "ProgramImageHeader(format_version=" + std::to_string(h.format_version) +
                   ", architecture=" + h.architecture + ", board=" + h.board +
                   ", tile_count=" + std::to_string(h.tile_count) + ")";
        });
    py::class_<Image>(m, "ProgramImage", "A program image read back.")
        .def_readonly("header", &Image::header)
        .def_readonly("plan", &Image::plan)
        .def_readonly("programs", &Image::programs)
        .def("__repr__", [](const Image& i) {
            return "ProgramImage(tiles=" + std::to_string(i.header.tile_count) + ", " +
                   std::string(device::to_string(i.plan.host.op)) + ")";
        });

    m.def(
        "write_image",
        [](const Plan& p, const Programs& programs) {
            auto bytes = unwrap(without_gil(
                [&] { return tools::write_program_image(*p.schedule, *programs.list, p.host); }));
            // Copies the image bytes into a new Python bytes object.
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        py::arg("plan"), py::arg("programs"),
        "The program image of a plan and its programs, as bytes. Raises ImageError.");
    m.def(
        "write_image_file",
        [](const std::filesystem::path& path, const Plan& p, const Programs& programs) {
            unwrap(without_gil([&] {
                return tools::write_program_image_file(path, *p.schedule, *programs.list, p.host);
            }));
        },
        py::arg("path"), py::arg("plan"), py::arg("programs"),
        "Writes the program image to `path`. Raises ImageError.");
    m.def(
        "read_image",
        [](const py::bytes& data) {
            // A view of the bytes object's own buffer, with no copy; it stays valid while `data`
            // is alive, which covers this call.
            const std::string_view bytes = data;
            const std::span<const std::uint8_t> view(
                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            return image_from(unwrap(without_gil([&] { return tools::read_program_image(view); })));
        },
        py::arg("data"), "Reads a program image from bytes. Raises ImageError.");
    m.def(
        "read_image_file",
        [](const std::filesystem::path& path) {
            return image_from(
                unwrap(without_gil([&] { return tools::read_program_image_file(path); })));
        },
        py::arg("path"), "Reads a program image file. Raises ImageError.");
}

// Plans and lowers `config` as plan_gemm and lower do, timed in C++ alone: the baseline the
// Python overhead benchmark compares with. As there, freeing the results is not timed.
double time_plan_and_lower_gemm(const BlockedGemmConfig& config, unsigned repeats) {
    // Checked first because the mean below divides by `repeats`.
    if (repeats == 0) {
        raise(error_types().config, "repeats: 0 is not at least 1");
    }
    return unwrap(without_gil([&]() -> Result<double> {
        std::chrono::duration<double> elapsed{0};
        for (unsigned i = 0; i < repeats; ++i) {
            // Only planning, host tensor building and lowering fall between the two clock reads.
            // The plan and programs are destroyed at the end of each iteration, after the time has
            // been added, so freeing them is not timed.
            const auto start = std::chrono::steady_clock::now();
            auto plan = plan_blocked_gemm_tuned(config);
            if (!plan) {
                // The first failing repeat ends the loop, and its error is raised by unwrap.
                return std::unexpected(plan.error());
            }
            // Built and then discarded so the timed work matches what plan_gemm does, including
            // the host tensors.
            const device::PlanTensors host = device::blocked_gemm_tensors(*plan, config);
            auto programs = lower_tile_programs(plan->schedule, exchange::Topology::m420());
            if (!programs) {
                return std::unexpected(programs.error());
            }
            elapsed += std::chrono::steady_clock::now() - start;
        }
        // The mean per repeat; for example, 3 repeats totalling 0.6 s give 0.2.
        return elapsed.count() / repeats;
    }));
}

}  // namespace

// Registers the lowering, verifying, summary, printing, memory report and image bindings, then the
// timing function.
void bind_programs(py::module_& m) {
    bind_lowering(m);
    bind_verify(m);
    bind_summaries(m);
    bind_printing(m);
    bind_memory_report(m);
    bind_image(m);
    m.def("time_plan_and_lower_gemm", &time_plan_and_lower_gemm, py::arg("config"), py::kw_only(),
          py::arg("repeats") = 1,
          "Seconds one plan_gemm and lower of `config` take in C++ alone, the mean of `repeats` "
          "runs: the baseline of the Python overhead benchmark.");
}

}  // namespace vexa::python
