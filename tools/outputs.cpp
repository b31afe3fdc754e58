#include "outputs.hpp"

#include <charconv>
#include <fstream>
#include <iostream>
#include <limits>
#include <utility>

#include "vexa/compiler.hpp"
#include "vexa/tools.hpp"

namespace vexa::cli {
namespace {

using Bound = std::optional<std::uint64_t>;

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
    const std::size_t dots = text.find("..");
    if (dots == std::string::npos) {
        auto single = parse_number(text, what);
        if (!single) {
            return std::unexpected(single.error());
        }
        if (*single == std::numeric_limits<std::uint64_t>::max()) {
            return bad_usage("invalid " + std::string(what) + " \"" + text + "\"");
        }
        return std::pair{Bound{*single}, Bound{*single + 1}};
    }
    std::pair<Bound, Bound> range;
    const std::string_view view(text);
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

Outcome<std::ofstream> open_output(const std::string& path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        return failed("cannot write " + path);
    }
    return file;
}

Outcome<void> close_output(std::ofstream& file, const std::string& path) {
    file.close();
    if (!file) {
        return failed("cannot write " + path);
    }
    return {};
}

Outcome<void> write_timeline_file(const Schedule& schedule,
                                  std::span<const ExchangePhaseCost> costs,
                                  const std::string& path) {
    auto file = open_output(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    for (const std::string& problem : tools::write_timeline(*file, schedule, costs, {})) {
        std::cerr << "vexa: timeline: " << problem << '\n';
    }
    return close_output(*file, path);
}

Outcome<void> write_memory_map_file(const Schedule& schedule,
                                    const std::map<TensorId, std::string>& tensor_names,
                                    const std::string& title, const std::string& path) {
    auto file = open_output(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    tools::write_memory_map_html(*file, schedule,
                                 {.title = title + " memory map", .tensor_names = tensor_names});
    return close_output(*file, path);
}

// Prints "verify: <what>: no violations", or the violations on standard error.
Outcome<void> report_verification(const VerifyReport& report, std::string_view what) {
    if (report.ok()) {
        std::cout << "verify: " << what << ": no violations\n";
        return {};
    }
    std::cerr << report;
    return failed("verification found " + std::to_string(report.violations.size()) +
                  " violations in the " + std::string(what));
}

}  // namespace

void add_output_options(CLI::App& command, OutputOptions& options) {
    // Options of the commands above (--log) may follow this one's.
    command.fallthrough();
    command.add_flag("--lower", options.lower, "Lower the schedule to tile programs on m420");
    command.add_flag("--verify", options.verify,
                     "Verify the schedule, and the programs when lowered; fails on a violation");
    command.add_flag("--summary", options.summary,
                     "Print the summary (the default when nothing else is printed)");
    command.add_option("--print", options.print, "Print the schedule or the programs")
        ->check(CLI::IsMember({"schedule", "programs"}));
    command.add_option("--tiles", options.tiles, "Tiles to print: A..B (half-open), A.., ..B or N")
        ->needs("--print");
    command
        .add_option("--phases", options.phases, "Phases to print: A..B (half-open), A.., ..B or N")
        ->needs("--print");
    auto* tile = command.add_option("--tile", options.tile, "The tile to disassemble");
    command
        .add_flag("--disassemble", options.disassemble,
                  "Print one tile's program with every exchange word decoded")
        ->needs(tile);
    tile->needs("--disassemble");
    command.add_option("--timeline", options.timeline,
                       "Write the predicted timeline (trace-event JSON) to FILE.json");
    command.add_option("--memory-map", options.memory_map,
                       "Write the SRAM memory map as a self-contained HTML page to FILE.html");
    command.add_option("-o,--output", options.image, "Write the program image to FILE");
}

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
    print_options.phase_end = range->second.value_or(std::numeric_limits<std::uint64_t>::max());
    return {};
}

Outcome<void> produce_outputs(const Schedule& schedule,
                              const std::map<TensorId, std::string>& tensor_names,
                              const std::string& title, const OutputOptions& options) {
    tools::PrintOptions print_options{.tensor_names = tensor_names};
    if (!options.tiles.empty()) {
        if (auto parsed = parse_tile_range(options.tiles, print_options); !parsed) {
            return parsed;
        }
    }
    if (!options.phases.empty()) {
        if (auto parsed = parse_phase_range(options.phases, print_options); !parsed) {
            return parsed;
        }
    }
    if (options.tile && *options.tile >= schedule.tile_count) {
        return bad_usage("tile " + std::to_string(*options.tile) + " is beyond the schedule's " +
                         std::to_string(schedule.tile_count) + " tiles");
    }
    const bool summary = options.summary || (options.print.empty() && !options.disassemble);
    const bool lower = options.lower || options.print == "programs" || options.disassemble ||
                       !options.image.empty() || !options.timeline.empty();

    if (options.verify) {
        if (auto verified = report_verification(verify_schedule(schedule), "schedule"); !verified) {
            return verified;
        }
    }
    LoweredProgramsWithCosts lowered;
    if (lower) {
        auto result = lower_tile_programs_with_costs(schedule, exchange::Topology::m420());
        if (!result) {
            return failed(describe(result.error()));
        }
        lowered = std::move(*result);
    }

    if (summary) {
        tools::print_summary(std::cout, tools::summarize(schedule));
        if (lower) {
            tools::print_summary(std::cout, tools::summarize(lowered.programs));
        }
    }
    if (options.print == "schedule") {
        tools::print_schedule(std::cout, schedule, print_options);
    } else if (options.print == "programs") {
        tools::PrintOptions programs_options = print_options;
        programs_options.show_words = false;
        tools::print_programs(std::cout, lowered.programs, programs_options);
    }
    if (options.disassemble) {
        tools::PrintOptions one_tile{.tensor_names = tensor_names,
                                     .first_tile = *options.tile,
                                     .tile_end = *options.tile + 1u};
        tools::print_programs(std::cout, lowered.programs, one_tile);
    }

    if (!options.timeline.empty()) {
        if (auto written = write_timeline_file(schedule, lowered.exchange_costs, options.timeline);
            !written) {
            return written;
        }
    }
    if (!options.memory_map.empty()) {
        if (auto written = write_memory_map_file(schedule, tensor_names, title, options.memory_map);
            !written) {
            return written;
        }
    }
    if (!options.image.empty()) {
        if (auto written =
                tools::write_program_image_file(options.image, schedule, lowered.programs);
            !written) {
            return failed(to_string(written.error()));
        }
    }
    if (options.verify && lower) {
        return report_verification(
            verify_programs(schedule, lowered.programs, exchange::Topology::m420()), "programs");
    }
    return {};
}

}  // namespace vexa::cli
