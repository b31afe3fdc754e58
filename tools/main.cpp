// The `vexa` command line: compile an ONNX model or the encoder, or plan one operator, then
// summarize, print, lower, verify and write what was made; or inspect or run a program image.
//
//   vexa compile encoder -o encoder.vxpi
//   vexa compile model.onnx --sequence 384 --lower --verify
//   vexa plan gemm --rows 1024 --inner-dimension 1024 --columns 1024 --data-type f16
//   vexa inspect encoder.vxpi --tile 3
//
// Exit status: 0 on success, 1 when a compile, plan, lowering, verification or file step fails
// (the message on standard error), 2 on a command line or configuration the tool cannot take.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failure.hpp"
#include "inspect.hpp"
#include "onnx_command.hpp"
#include "outputs.hpp"
#include "planner_commands.hpp"
#include "run_command.hpp"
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

// "vexa 0.1.0 (commit abc1234, Release)"; the build defines the commit and the build type.
std::string version_text() {
    return "vexa " + std::string(vexa::VERSION_STRING) +
           " (commit " VEXA_COMMIT ", " VEXA_BUILD_TYPE ")";
}

// When the words stop at a command that needs a subcommand: the unknown word given in its place,
// or the lack of one, with the choices. CLI11 would only say that a subcommand is required.
std::optional<std::string> missing_command(const CLI::App& app) {
    const CLI::App* at = &app;
    std::string path;
    while (!at->get_subcommands().empty()) {
        at = at->get_subcommands().front();
        path += (path.empty() ? "" : " ") + at->get_name();
    }
    const std::vector<const CLI::App*> choices =
        at->get_subcommands([](const CLI::App*) { return true; });
    if (choices.empty()) {
        return std::nullopt;
    }
    std::string names;
    for (const CLI::App* choice : choices) {
        names += (names.empty() ? "" : ", ") + choice->get_name();
    }
    for (const std::string& word : app.remaining(true)) {
        if (!word.starts_with("-")) {
            const std::string command = path.empty() ? word : path + " " + word;
            return "unknown command '" + command + "'; choose one of: " + names;
        }
    }
    const std::string after = path.empty() ? "" : " after '" + path + "'";
    return "a command is required" + after + "; choose one of: " + names;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("vexa: compile, plan, lower, verify and inspect programs for the vexa21 tiles",
                 "vexa");
    app.set_version_flag("--version", version_text());
    app.require_subcommand(1);
    app.fallthrough();
    std::string log_level;
    app.add_option("--log", log_level, "Print trace events up to LEVEL on standard error")
        ->check(CLI::IsMember({"error", "warn", "info", "debug", "trace"}))
        ->type_name("LEVEL");

    Runner run;
    OutputOptions outputs;
    CLI::App* compile = app.add_subcommand(
        "compile", "Compile an ONNX model's encoder stack, or a graph with the generic path");
    compile->require_subcommand(0, 1)->fallthrough();
    add_compile_commands(*compile, run, outputs);
    add_model_compile(*compile, run, outputs);
    CLI::App* plan = app.add_subcommand("plan", "Plan one operator with its tuned planner");
    plan->require_subcommand(1)->fallthrough();
    add_planner_commands(*plan, run, outputs);
    add_inspect_command(app, run);
    add_run_command(app, run);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        // Only a missing subcommand is told apart; other requirements keep CLI11's words.
        const bool required = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
        const std::optional<std::string> missing = required ? missing_command(app) : std::nullopt;
        std::cerr << "vexa: " << missing.value_or(std::string(error.what()) + " (see --help)")
                  << '\n';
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
