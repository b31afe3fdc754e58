/*
 * Runs the stages every compile and plan command shares, through `run_work` and `run_stages`.
 * Cheap checks come first (the print ranges and the output paths). Then come making the schedule,
 * the checks that need the schedule, lowering (when an output needs programs), verification,
 * writing the files and printing. The device run comes last. `StageTimes` records the wall time of
 * each timed stage for `--time`. `OutputFiles` removes any file it created unless every write
 * succeeded. `add_output_options` binds the flags that make up an `OutputOptions`, and the range
 * parsers fill in `tools::PrintOptions`.
 */
#include "outputs.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <expected>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include "output_files.hpp"
#include "report.hpp"
#include "values.hpp"
#include "vexa/compiler.hpp"
#include "vexa/tools.hpp"

namespace vexa::cli {
namespace {

using Bound = std::optional<std::uint64_t>;

// `from_chars` on an unsigned type takes digits only, and the whole text must be consumed. So "",
// "12x", "-1" and a value above 2^64-1 are all refused as usage errors that name `what`.
Outcome<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return bad_usage("invalid " + std::string(what) + " \"" + std::string(text) + "\"");
    }
    return value;
}

// [first, end) from "A..B", "A..", "..B" or "N".
Outcome<std::pair<Bound, Bound>> parse_range(const std::string& text, std::string_view what) {
    // Without "..", the text is a single index.
    const std::size_t dots = text.find("..");
    if (dots == std::string::npos) {
        auto single = parse_number(text, what);
        if (!single) {
            return std::unexpected(single.error());
        }
        // N + 1 would wrap to 0, so the largest value is refused. Otherwise "7" becomes [7, 8).
        if (*single == std::numeric_limits<std::uint64_t>::max()) {
            return bad_usage("invalid " + std::string(what) + " \"" + text + "\"");
        }
        return std::pair{Bound{*single}, Bound{*single + 1}};
    }
    std::pair<Bound, Bound> range;
    const std::string_view view(text);
    // Each side is parsed on its own, and an empty side stays unset, that is, open. For example,
    // "3.." gives {3, unset}, ".." leaves both sides unset, and in "1...4" the second part ".4" is
    // refused.
    for (auto [part, bound] : {std::pair{view.substr(0, dots), &range.first},
                               std::pair{view.substr(dots + 2), &range.second}}) {
        if (part.empty()) {
            continue;
        }
        auto number = parse_number(part, what);
        if (!number) {
            return std::unexpected(number.error());
        }
        *bound = *number;
    }
    return range;
}

// Wall time of each stage that ran, in order.
class StageTimes {
  public:
    // The stage's result is returned as is, so a failure passes through. The stage is recorded
    // even when it failed, so `--time` also shows the stage that stopped the command.
    template <typename Stage>
    auto time(std::string_view name, Stage&& stage) {
        const auto start = std::chrono::steady_clock::now();
        auto result = stage();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        stages_.emplace_back(name, took.count());
        return result;
    }

    // Each name is padded to 8 characters and each time is shown with 3 decimals; for example,
    // "time: lower   1.234 s".
    void print(std::ostream& out) const {
        for (const auto& [name, seconds] : stages_) {
            out << "time: " << std::left << std::setw(8) << name << std::right << std::fixed
                << std::setprecision(3) << seconds << " s\n";
        }
    }

  private:
    std::vector<std::pair<std::string, double>> stages_;
};

// The lowering's programs and exchange costs, when some output needs them.
using Lowered = std::optional<LoweredProgramsWithCosts>;

// Each of these outputs reads the lowered programs. When none of them is asked for, lowering is
// skipped and only the schedule is verified.
bool needs_programs(const OutputOptions& options) {
    return options.lower || options.per_tile || options.print == "programs" ||
           options.disassemble || !options.image.empty() || !options.timeline.empty() ||
           options.run;
}

// A range is parsed only when it was given. Otherwise the `PrintOptions` defaults stand.
Outcome<tools::PrintOptions> print_options_of(const OutputOptions& options) {
    tools::PrintOptions print_options;
    if (!options.tiles.empty()) {
        if (auto parsed = parse_tile_range(options.tiles, print_options); !parsed) {
            return std::unexpected(parsed.error());
        }
    }
    if (!options.phases.empty()) {
        if (auto parsed = parse_phase_range(options.phases, print_options); !parsed) {
            return std::unexpected(parsed.error());
        }
    }
    return print_options;
}

Outcome<void> reserve_files(OutputFiles& files, const OutputOptions& options) {
    // Empty paths pass through `reserve` unchanged. On the first failure, the destructor of
    // `files` removes any file reserved before it that the command created.
    for (const std::string* path : {&options.image, &options.timeline, &options.memory_map}) {
        if (auto reserved = files.reserve(*path); !reserved) {
            return reserved;
        }
    }
    return {};
}

// Stays silent on a pass. The "no violations" lines are printed later from the names `verify`
// returns, so they come after the summary.
Outcome<void> check_report(const VerifyReport& report, std::string_view what) {
    if (report.ok()) {
        return {};
    }
    std::cerr << report;
    return failed("verification found " + std::to_string(report.violations.size()) +
                  " violations in the " + std::string(what));
}

// Names what passed: the schedule, and the programs when they were lowered.
Outcome<std::vector<std::string>> verify(const Schedule& schedule, const Lowered& lowered) {
    // The programs are verified, on the m420 topology, only after the schedule passed.
    if (auto checked = check_report(verify_schedule(schedule), "schedule"); !checked) {
        return std::unexpected(checked.error());
    }
    if (!lowered) {
        return std::vector<std::string>{"schedule"};
    }
    auto checked = check_report(
        verify_programs(schedule, lowered->programs, exchange::Topology::m420()), "programs");
    if (!checked) {
        return std::unexpected(checked.error());
    }
    return std::vector<std::string>{"schedule", "programs"};
}

// The predicted cycles of what was lowered, or why there are none.
using Prediction = std::expected<tools::CyclePrediction, tools::UnpricedCommand>;

// The prediction prices every command with the lowering's exchange costs. Its error names the
// first command that has no price.
Prediction predict(const Schedule& schedule, const LoweredProgramsWithCosts& lowered) {
    return tools::predict_cycles(schedule, lowered.exchange_costs);
}

// The busiest tile's live bytes at its fullest phase, and what its data memory has left then.
struct SramPeak {
    std::uint64_t bytes = 0;
    std::uint16_t tile = 0;
    std::uint64_t phase = 0;
    std::int64_t headroom = 0;
};

// Capacity is summed over every region in the report. Headroom is signed because the peak can
// exceed it; for example, capacities of 400000 and 200000 with a peak of 650000 give -50000.
SramPeak sram_peak(const Schedule& schedule) {
    const tools::MemoryReport report = tools::memory_report(schedule);
    std::uint64_t capacity = 0;
    for (const tools::RegionUsage& region : report.regions) {
        capacity += region.capacity;
    }
    return {.bytes = report.peak_bytes,
            .tile = report.peak_tile.value_or(0),
            .phase = report.peak_phase,
            .headroom =
                static_cast<std::int64_t>(capacity) - static_cast<std::int64_t>(report.peak_bytes)};
}

void print_sram_peak(std::ostream& out, const SramPeak& peak) {
    // Three label and value rows. The tile and the phase share one value cell, as in "3, 17".
    out << fmt::format("{:<32} {:>14}\n{:<32} {:>14}\n{:<32} {:>14}\n", "peak SRAM bytes",
                       peak.bytes, "  on tile, at phase",
                       fmt::format("{}, {}", peak.tile, peak.phase), "SRAM headroom",
                       peak.headroom);
}

void print_prediction(std::ostream& out, const Prediction& prediction,
                      const std::vector<tools::PhaseSection>& sections) {
    if (!prediction) {
        out << "predicted cycles: none, " << tools::to_string(prediction.error()) << '\n';
        return;
    }
    tools::print_cycle_prediction(out, *prediction, sections);
}

nlohmann::ordered_json prediction_json(const Prediction& prediction,
                                       const std::vector<tools::PhaseSection>& sections) {
    // An unavailable prediction becomes an object holding only the reason, so the key is always
    // present whenever programs were lowered.
    if (!prediction) {
        return {{"unavailable", tools::to_string(prediction.error())}};
    }
    const auto totals_json = [](const tools::CycleTotals& totals) {
        return nlohmann::ordered_json{{"total", totals.total_cycles},
                                      {"exchange", totals.exchange_cycles},
                                      {"compute", totals.compute_cycles}};
    };
    nlohmann::ordered_json json = totals_json(prediction->totals);
    // Each section carries its own totals, taken over [first_phase, end_phase) of the prediction.
    // The key is left out when there are no sections.
    if (!sections.empty()) {
        nlohmann::ordered_json& parts = json["sections"] = nlohmann::ordered_json::array();
        for (const tools::PhaseSection& section : sections) {
            nlohmann::ordered_json part =
                totals_json(prediction->between(section.first_phase, section.end_phase));
            part["name"] = section.name;
            parts.push_back(std::move(part));
        }
    }
    return json;
}

void print_json(std::ostream& out, const Work& work, const Made& made, const Lowered& lowered,
                const std::vector<std::string>& verified, const OutputOptions& options) {
    // `ordered_json` keeps insertion order, so the keys come out as: name, choices, schedule,
    // sram, programs, predicted_cycles, verified.
    nlohmann::ordered_json json{{"name", work.title}};
    for (const auto& [what, choice] : made.choices) {
        // "choices" appears only when the work reported any.
        json["choices"][what] = choice;
    }
    json["schedule"] = summary_json(tools::summarize(made.schedule));
    const SramPeak peak = sram_peak(made.schedule);
    json["sram"] = {{"peak_bytes", peak.bytes},
                    {"peak_tile", peak.tile},
                    {"peak_phase", peak.phase},
                    {"headroom", peak.headroom}};
    if (lowered) {
        json["programs"] = summary_json(tools::summarize(lowered->programs), options.per_tile);
        json["predicted_cycles"] = prediction_json(predict(made.schedule, *lowered), made.sections);
    }
    // Under `--no-verify` this is an empty array.
    json["verified"] = verified;
    out << json.dump() << '\n';
}

void print_text(std::ostream& out, const Made& made, const Lowered& lowered,
                const std::vector<std::string>& verified, tools::PrintOptions print_options,
                const OutputOptions& options) {
    // Tensor names are looked up only when a listing will use them.
    if (!options.print.empty() || options.disassemble) {
        print_options.tensor_names = tools::tensor_names(made.schedule);
    }
    // The summary is printed on request, or when neither `--print` nor `--disassemble` was given;
    // so `--print schedule` alone prints only the schedule.
    if (options.summary || (options.print.empty() && !options.disassemble)) {
        for (const auto& [what, choice] : made.choices) {
            out << fmt::format("{:<32} {:>14}\n", what, choice);
        }
        tools::print_summary(out, tools::summarize(made.schedule));
        print_sram_peak(out, sram_peak(made.schedule));
        if (lowered) {
            print_summary(out, tools::summarize(lowered->programs), options.per_tile);
            print_prediction(out, predict(made.schedule, *lowered), made.sections);
        }
    }
    if (options.print == "schedule") {
        tools::print_schedule(out, made.schedule, print_options);
    } else if (options.print == "programs") {
        // `--disassemble` builds its own options below, so this setting does not reach that
        // listing.
        print_options.show_words = false;
        // `lowered` is set here, because `--print programs` is one of the outputs `needs_programs`
        // lowers for.
        tools::print_programs(out, lowered->programs, print_options);
    }
    if (options.disassemble) {
        // `--disassemble` needs `--tile`, so `options.tile` is set. `run_stages` has already
        // refused a tile beyond the schedule.
        tools::print_programs(out, lowered->programs,
                              {.tensor_names = print_options.tensor_names,
                               .first_tile = *options.tile,
                               .tile_end = *options.tile + 1u});
    }
    for (const std::string& what : verified) {
        out << "verify: " << what << ": no violations\n";
    }
}

Outcome<void> write_files(const OutputFiles& files, const Work& work, const Made& made,
                          const Lowered& lowered, const OutputOptions& options) {
    if (!options.image.empty()) {
        // The image is made in memory before the file is truncated, so a failure here leaves an
        // existing file as it was.
        auto image = tools::write_program_image(made.schedule, lowered->programs, made.host);
        if (!image) {
            return failed(to_string(image.error()));
        }
        auto written = files.write(options.image, [&](std::ostream& out) {
            out.write(reinterpret_cast<const char*>(image->data()),
                      static_cast<std::streamsize>(image->size()));
        });
        if (!written) {
            return written;
        }
    }
    if (!options.timeline.empty()) {
        tools::TimelineResult<std::vector<std::string>> problems;
        auto written = files.write(options.timeline, [&](std::ostream& out) {
            // The timeline's problems are captured inside the callback. They are examined only
            // after the file write itself succeeded.
            problems = tools::write_timeline(out, made.schedule, lowered->exchange_costs, {});
        });
        if (!written) {
            return written;
        }
        // A timeline error fails the command after the file was written. `keep()` is then skipped,
        // so a newly created file is removed.
        if (!problems) {
            return failed(to_string(problems.error()));
        }
        // The other problems do not stop the command; each is reported on standard error.
        for (const std::string& problem : *problems) {
            std::cerr << "vexa: timeline: " << problem << '\n';
        }
    }
    if (!options.memory_map.empty()) {
        // The memory map is written last, and its outcome is the function's outcome.
        return files.write(options.memory_map, [&](std::ostream& out) {
            tools::write_memory_map_html(out, made.schedule,
                                         {.title = work.title + " memory map",
                                          .tensor_names = tools::tensor_names(made.schedule)});
        });
    }
    return {};
}

// A timeline needs every kernel's cycles; the check runs before the lowering and before any file
// is written, so a refused timeline costs no time and leaves nothing behind.
Outcome<void> check_timeline(const Schedule& schedule, const OutputOptions& options) {
    if (options.timeline.empty()) {
        return {};
    }
    // No unpriced command means every kernel can be placed on the timeline.
    const auto unpriced = tools::find_unpriced_command(schedule, {});
    if (!unpriced) {
        return {};
    }
    std::string message = to_string(tools::TimelineError{to_string(*unpriced)});
    // A command with no shape can be priced only if it is planned again with the profile metadata,
    // so only then does the message add that hint.
    if (!unpriced->has_shape) {
        message +=
            "; plan with the profile metadata kept (--retain-profile-metadata true, the default "
            "of plan gemm and plan transformer-encoder) for a prediction";
    }
    return failed(std::move(message));
}

// The device sizes every kernel from the numbers its command gives it, and a GEMM planned
// without its profile metadata carries no shapes: such a run is refused before any work instead
// of faulting after it.
Outcome<void> check_runnable(const Made& made, const OutputOptions& options) {
    if (!options.run) {
        return {};
    }
    // A non-empty `cannot_run` holds the reason the work cannot run on the device.
    if (!made.cannot_run.empty()) {
        return failed("cannot run on the device: " + made.cannot_run);
    }
    const auto unpriced = tools::find_unpriced_command(made.schedule, {});
    // An unpriced kernel that still carries its shape can be run. Only a kernel without a shape is
    // refused.
    if (!unpriced || unpriced->has_shape) {
        return {};
    }
    return failed("cannot run on the device: kernel " + unpriced->operation + " in phase " +
                  std::to_string(unpriced->phase) + " on tile " + std::to_string(unpriced->tile) +
                  " carries no shape to size it by; plan with the profile metadata kept "
                  "(--retain-profile-metadata true)");
}

// Hands records over to be freed only by the process's exit. A whole model's records take seconds
// to free piece by piece, and the command ends right after its outputs, when the system takes the
// memory back at once. They stay reachable, so leak checkers do not count them.
template <typename Records>
void keep_until_exit(Records&& records) {
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    kept->push_back(std::make_shared<std::decay_t<Records>>(std::forward<Records>(records)));
}

// The order keeps failures cheap: options and paths are checked before the make, and the
// schedule's own checks come before lowering. Nothing is written until verification has passed.
Outcome<void> run_stages(const Work& work, const OutputOptions& options, StageTimes& times) {
    auto print_options = print_options_of(options);
    if (!print_options) {
        return std::unexpected(print_options.error());
    }
    OutputFiles files;
    if (auto reserved = reserve_files(files, options); !reserved) {
        return reserved;
    }
    // `work.stage` names the timed stage, e.g. "compile".
    auto made = times.time(work.stage, work.make);
    if (!made) {
        return std::unexpected(made.error());
    }
    const Schedule& schedule = made->schedule;
    // This check waits for the make, because the tile count comes from the schedule.
    if (options.tile && *options.tile >= schedule.tile_count) {
        return bad_usage("tile " + std::to_string(*options.tile) + " is beyond the schedule's " +
                         std::to_string(schedule.tile_count) + " tiles");
    }
    if (auto checked = check_timeline(schedule, options); !checked) {
        return checked;
    }
    if (auto checked = check_runnable(*made, options); !checked) {
        return checked;
    }
    // Left empty unless some output needs programs. The printers and the verifier treat an empty
    // value as "schedule only".
    Lowered lowered;
    if (needs_programs(options)) {
        auto result = times.time("lower", [&] {
            // Per the help text, a thread count of 0 means one thread per core, and the programs
            // are the same on any count.
            return lower_tile_programs_with_costs(schedule, exchange::Topology::m420(),
                                                  {.threads = options.threads});
        });
        if (!result) {
            return failed(describe(result.error()));
        }
        lowered = std::move(*result);
    }
    std::vector<std::string> verified;
    if (!options.no_verify) {
        auto passed = times.time("verify", [&] { return verify(schedule, lowered); });
        if (!passed) {
            return std::unexpected(passed.error());
        }
        verified = std::move(*passed);
    }

    // Files are written only after verification passed. `keep()` follows only when every write
    // succeeded, so any earlier return removes the files this command created.
    if (files.reserved()) {
        auto written =
            times.time("write", [&] { return write_files(files, work, *made, lowered, options); });
        if (!written) {
            return written;
        }
        files.keep();
    }
    // Standard output carries an output file when one is "-"; the text then goes to standard error.
    std::ostream& text = files.writes_standard_output() ? std::cerr : std::cout;
    // `--json` excludes `--run`, `--print` and `--disassemble` at parse time, so the JSON object
    // is the only thing printed.
    if (options.json) {
        print_json(text, work, *made, lowered, verified, options);
    } else if (!options.quiet) {
        print_text(text, *made, lowered, verified, *print_options, options);
    }
    if (options.run) {
        // Under `--quiet`, the run's printout is collected here and dropped.
        std::ostringstream quiet;
        auto ran = times.time("run", [&] {
            // `--run` is one of the outputs `needs_programs` lowers for, so `lowered` is set.
            return run_on_device(schedule, lowered->programs, made->host, options.device,
                                 options.threads, options.quiet ? quiet : text);
        });
        if (!ran) {
            return ran;
        }
    }
    // Done last, after every use of these records, so that they are kept rather than freed when
    // this function returns.
    keep_until_exit(std::move(lowered));
    keep_until_exit(std::move(*made));
    return {};
}

}  // namespace

void add_output_options(CLI::App& command, OutputOptions& options) {
    // Options of the commands above (--log) may follow this one's.
    command.fallthrough();
    command.add_flag("--lower", options.lower,
                     "Lower the schedule to tile programs on m420 (any output that needs the "
                     "programs lowers them too)");
    CLI::Option* no_verify = command.add_flag(
        "--no-verify", options.no_verify,
        "Skip the verifier, which by default checks the schedule, and the programs when they are "
        "lowered, before anything is printed or written");
    // Bound to no field, so it changes nothing. It only conflicts with `--no-verify`.
    command.add_flag("--verify")
        ->description("Verify (the default; accepted for older scripts)")
        ->excludes(no_verify);
    CLI::Option* summary = command.add_flag(
        "--summary", options.summary,
        "Print the summary (the default when nothing else is printed): counts of the schedule, "
        "and totals of the programs when lowered");
    CLI::Option* per_tile = command.add_flag(
        "--per-tile", options.per_tile, "Add each tile's program counts to the summary (lowers)");
    CLI::Option* json = command.add_flag(
        "--json", options.json,
        "Print the summary, and what was verified, as one JSON object instead of text");
    CLI::Option* time = command.add_flag("--time", options.time,
                                         "Print the wall time of each stage on standard error");
    CLI::Option* print =
        command.add_option("--print", options.print, "Print the schedule or the programs")
            ->check(CLI::IsMember({"schedule", "programs"}));
    command.add_option("--tiles", options.tiles, "Tiles to print: A..B (half-open), A.., ..B or N")
        ->needs(print);
    command
        .add_option("--phases", options.phases, "Phases to print: A..B (half-open), A.., ..B or N")
        ->needs(print);
    CLI::Option* tile =
        add_number_option(command, "--tile", options.tile, "The tile to disassemble");
    CLI::Option* disassemble =
        command
            .add_flag("--disassemble", options.disassemble,
                      "Print one tile's program with every exchange word decoded")
            ->needs(tile);
    // Each of `--tile` and `--disassemble` needs the other, so `--tile` alone is refused at parse
    // time.
    tile->needs(disassemble);
    // `--quiet` conflicts with every flag that asks for printed output. Errors still reach
    // standard error through `main`.
    command.add_flag("-q,--quiet", options.quiet, "Print nothing on success (errors still show)")
        ->excludes(summary)
        ->excludes(per_tile)
        ->excludes(json)
        ->excludes(time)
        ->excludes(print)
        ->excludes(disassemble);
    json->excludes(print)->excludes(disassemble);
    add_number_option(command, "--threads", options.threads,
                      "Threads to lower on (0, the default: one per core); the programs are the "
                      "same on any number");
    command.add_option("--timeline", options.timeline,
                       "Write the predicted timeline (trace-event JSON) to FILE.json");
    command.add_option("--memory-map", options.memory_map,
                       "Write the SRAM memory map as a self-contained HTML page to FILE.html");
    CLI::Option* run = command.add_flag(
        "--run", options.run,
        "Run the programs on the reference device (lowers); --input, --run-output, --random, "
        "--cycles and --check as for `vexa run`");
    // A run prints its own text, which JSON output would mix with.
    run->excludes(json);
    // Every device option needs `--run`, so giving one alone is refused at parse time.
    for (CLI::Option* option : add_device_run_options(command, options.device, "--run-output")) {
        option->needs(run);
    }
    command.add_option("-o,--output", options.image,
                       "Write the program image to FILE. One output file may be \"-\", standard "
                       "output; what the command prints then goes to standard error");
}

// Both bounds are clamped to 32 bits. For example, "2..5" selects tiles 2, 3 and 4, ".." selects
// [0, 4294967295), and 5000000000 becomes 4294967295.
Outcome<void> parse_tile_range(const std::string& text, tools::PrintOptions& print_options) {
    auto range = parse_range(text, "tile range");
    if (!range) {
        return std::unexpected(range.error());
    }
    constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint32_t>::max();
    print_options.first_tile =
        static_cast<std::uint32_t>(std::min(range->first.value_or(0), LIMIT));
    print_options.tile_end =
        static_cast<std::uint32_t>(std::min(range->second.value_or(LIMIT), LIMIT));
    return {};
}

Outcome<void> parse_phase_range(const std::string& text, tools::PrintOptions& print_options) {
    auto range = parse_range(text, "phase range");
    if (!range) {
        return std::unexpected(range.error());
    }
    print_options.first_phase = range->first.value_or(0);
    // An open end becomes the largest 64-bit value, so "4.." lists every phase from 4 on.
    print_options.phase_end = range->second.value_or(std::numeric_limits<std::uint64_t>::max());
    return {};
}

Outcome<void> run_work(const Work& work, const OutputOptions& options) {
    StageTimes times;
    Outcome<void> outcome = run_stages(work, options, times);
    // The times are printed even when a stage failed, and before `main` prints the error.
    if (options.time) {
        times.print(std::cerr);
    }
    return outcome;
}

// One section per planned layer, named "layer 0", "layer 1" and so on, each covering that layer's
// phases [first_phase, end_phase). The cycle prediction uses them to break down its totals.
std::vector<tools::PhaseSection> layer_sections(const model::TransformerEncoderPlan& plan) {
    std::vector<tools::PhaseSection> sections;
    sections.reserve(plan.layers.size());
    for (std::size_t index = 0; index < plan.layers.size(); ++index) {
        const model::EncoderLayerTensors& layer = plan.layers[index];
        sections.push_back({.name = "layer " + std::to_string(index),
                            .first_phase = layer.first_phase,
                            .end_phase = layer.end_phase});
    }
    return sections;
}

}  // namespace vexa::cli
