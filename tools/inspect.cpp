/*
 * Implements `vexa inspect`. The callback only stores a runner, so the work starts after parsing:
 * `inspect` reads the whole image, or only its header under `--header`. It then prints the header,
 * the summary (the host tensors, the schedule's counts and the programs' totals) and one tile's
 * listing, as the options select. Last, unless `--no-verify` is given, it verifies the schedule
 * and then the programs. `InspectOptions` is shared through a `shared_ptr` between the option
 * setup and that runner, so it outlives `add_inspect_command`.
 */
#include "inspect.hpp"

#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "report.hpp"
#include "values.hpp"
#include "vexa/compiler.hpp"
#include "vexa/device/plan_tensors.hpp"
#include "vexa/tools.hpp"

namespace vexa::cli {
namespace {

struct InspectOptions {
    std::string path;
    // Unset means no listing. The summary is then printed even without `--summary`.
    std::optional<std::uint16_t> tile;
    bool summary = false;
    bool per_tile = false;
    bool header_only = false;
    bool no_verify = false;
};

// Reading an image refuses it when its checksum does not match, so a header printed has passed.
void print_header(const std::string& path, const tools::ProgramImageHeader& header) {
    std::cout << "image         " << path << '\n'
              << "format        " << header.format_version << '\n'
              << "architecture  " << header.architecture << '\n'
              << "board         " << header.board << '\n'
              << "tiles         " << header.tile_count << '\n'
              << "producer      vexa " << header.producer_version << '\n'
              << "checksum      CRC-32C matches\n";
}

// What a run writes and reads: the operator, then one row per host tensor.
void print_host_tensors(const device::PlanTensors& host) {
    if (host.tensors.empty()) {
        std::cout << "host tensors  none (the image cannot be run)\n";
        return;
    }
    // The header's 40-wide first column matches each row's two-space indent plus its 38-wide name.
    std::cout << "operator      " << device::to_string(host.op) << '\n'
              << fmt::format("{:<40} {:<10} {:<7} {:>13} {:>7}\n", "host tensor", "role", "element",
                             "rows x cols", "pieces");
    for (const device::HostTensor& tensor : host.tensors) {
        std::cout << fmt::format("  {:<38} {:<10} {:<7} {:>13} {:>7}\n", tensor.name,
                                 device::to_string(tensor.role), to_string(tensor.element),
                                 fmt::format("{} x {}", tensor.rows, tensor.columns),
                                 tensor.pieces.size());
    }
}

// Prints a one-line pass on standard output. On violations it prints the report on standard error
// and returns a failure that counts them, e.g. "verification found 3 violations in the image's
// programs".
Outcome<void> verified(const VerifyReport& report, std::string_view what) {
    if (report.ok()) {
        std::cout << "verify: " << what << ": no violations\n";
        return {};
    }
    std::cerr << report;
    return failed("verification found " + std::to_string(report.violations.size()) +
                  " violations in the image's " + std::string(what));
}

// The header alone, for a quick look at a large image: the schedule and programs stay undecoded.
Outcome<void> inspect_header(const InspectOptions& options) {
    // The error is turned into the command's message by `to_string`, so it carries the reader's
    // own reason.
    auto header = tools::read_program_image_header_file(options.path);
    if (!header) {
        return failed(to_string(header.error()));
    }
    print_header(options.path, *header);
    return {};
}

Outcome<void> inspect(const InspectOptions& options) {
    if (options.header_only) {
        return inspect_header(options);
    }
    auto image = tools::read_program_image_file(options.path);
    if (!image) {
        return failed(to_string(image.error()));
    }
    // Tiles are numbered from 0, so on a 4-tile image `--tile 4` is refused as a usage error,
    // after the full read, because the count comes from the header.
    if (options.tile && *options.tile >= image->header.tile_count) {
        return bad_usage("tile " + std::to_string(*options.tile) + " is beyond the image's " +
                         std::to_string(image->header.tile_count) + " tiles");
    }
    print_header(options.path, image->header);
    // `--tile 3` alone prints the header and the listing, while `--tile 3 --summary` adds the
    // summary. With no `--tile`, the summary is the only thing printed after the header.
    if (options.summary || options.per_tile || !options.tile) {
        print_host_tensors(image->host);
        tools::print_summary(std::cout, tools::summarize(image->schedule));
        print_summary(std::cout, tools::summarize(image->programs), options.per_tile);
    }
    if (options.tile) {
        // A half-open range of one tile, [tile, tile + 1), so the listing holds exactly the chosen
        // tile.
        tools::print_programs(std::cout, image->programs,
                              {.tensor_names = tools::tensor_names(image->schedule),
                               .first_tile = *options.tile,
                               .tile_end = *options.tile + 1u});
    }
    if (options.no_verify) {
        return {};
    }
    // The programs are checked against the schedule, so they are verified only after the schedule
    // passes. The first failure ends the command.
    if (auto schedule = verified(verify_schedule(image->schedule), "schedule"); !schedule) {
        return schedule;
    }
    // Programs are verified on the m420 topology whatever the header's board says.
    return verified(verify_programs(image->schedule, image->programs, exchange::Topology::m420()),
                    "programs");
}

}  // namespace

void add_inspect_command(CLI::App& app, Runner& run) {
    // Both the option bindings and the runner built by the callback hold this pointer, so the
    // options outlive this function.
    auto options = std::make_shared<InspectOptions>();
    CLI::App* command = app.add_subcommand(
        "inspect", "Read a program image: its summary, one tile's listing, and verification");
    command->fallthrough();
    command->add_option("FILE", options->path, "The program image")->required();
    CLI::Option* tile =
        add_number_option(*command, "--tile", options->tile,
                          "Print this tile's program with every exchange word decoded");
    CLI::Option* summary = command->add_flag(
        "--summary", options->summary,
        "Print the summary (the default without --tile), with the programs' totals");
    CLI::Option* per_tile = command->add_flag("--per-tile", options->per_tile,
                                              "Add each tile's program counts to the summary");
    command->add_flag("--no-verify", options->no_verify,
                      "Skip the verifier's check of the programs against the schedule");
    // `--no-verify` stays allowed with `--header`, but it changes nothing there, because
    // `inspect_header` returns before any verification.
    command
        ->add_flag("--header", options->header_only,
                   "Print only the header, after checking the checksum, without decoding the "
                   "schedule or the programs")
        ->excludes(tile)
        ->excludes(summary)
        ->excludes(per_tile);
    // The callback only assigns `run`. `main` calls it after parsing and after the trace sink is
    // installed.
    command->callback([options, &run] { run = [options] { return inspect(*options); }; });
}

}  // namespace vexa::cli
