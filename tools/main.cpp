// The `vexa` command line: compile the encoder or plan one operator, then summarize, print, lower,
// verify and write what was made; or inspect a program image.
//
//   vexa compile encoder --lower --verify -o encoder.vxpi
//   vexa plan gemm --rows 1024 --inner-dimension 1024 --columns 1024 --data-type f16
//   vexa inspect encoder.vxpi --tile 3
//
// Exit status: 0 on success, 1 when a compile, plan, lowering, verification or file step fails
// (the message on standard error), 2 on a command line or configuration the tool cannot take.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "failure.hpp"
#include "inspect.hpp"
#include "outputs.hpp"
#include "planner_commands.hpp"
#include "vexa/trace.hpp"
#include "vexa/version.hpp"

namespace {

using namespace vexa::cli;

// Trace events at `level` and above go to standard error, one line each.
void install_log(const std::string& level) {
    if (level.empty()) {
        return;
    }
    vexa::trace::set_sink(std::make_shared<vexa::trace::ConsoleSink>(
        vexa::trace::SinkFilter{.max_level = *vexa::trace::level_from_name(level)}));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("vexa: compile, plan, lower, verify and inspect programs for the vexa21 tiles",
                 "vexa");
    app.set_version_flag("--version", std::string(vexa::VERSION_STRING));
    app.require_subcommand(1);
    app.fallthrough();
    std::string log_level;
    app.add_option("--log", log_level, "Print trace events up to LEVEL on standard error")
        ->check(CLI::IsMember({"error", "warn", "info", "debug", "trace"}))
        ->type_name("LEVEL");

    Runner run;
    OutputOptions outputs;
    CLI::App* compile = app.add_subcommand("compile", "Compile a graph with the generic path");
    compile->require_subcommand(1)->fallthrough();
    add_compile_commands(*compile, run, outputs);
    CLI::App* plan = app.add_subcommand("plan", "Plan one operator with its tuned planner");
    plan->require_subcommand(1)->fallthrough();
    add_planner_commands(*plan, run, outputs);
    add_inspect_command(app, run);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::cerr << "vexa: " << error.what() << " (see --help)\n";
        return EXIT_USAGE;
    }
    install_log(log_level);
    const Outcome<void> outcome = run();
    if (!outcome) {
        std::cerr << "vexa: " << outcome.error().message << '\n';
        return outcome.error().status;
    }
    return 0;
}
