/*
 * Registers the `run` subcommand, whose callback only stores the work in `run` for the caller to
 * invoke after parsing. That work reads the program image file and hands the image's schedule,
 * programs and host parts to the device run. It also passes the parsed device options and thread
 * count, and the run writes to standard output.
 */
#include "run_command.hpp"

#include <iostream>
#include <memory>
#include <string>

#include "device_run.hpp"
#include "values.hpp"
#include "vexa/tools/program_image.hpp"

namespace vexa::cli {
namespace {

// Targets of the flags, held in a shared_ptr so they outlive this function and both lambdas can
// reach them.
struct RunCommandOptions {
    std::string path;
    DeviceRunOptions device;
    unsigned threads = 0;
};

}  // namespace

void add_run_command(CLI::App& app, Runner& run) {
    auto options = std::make_shared<RunCommandOptions>();
    CLI::App* command =
        app.add_subcommand("run", "Run a program image on the reference device, bit by bit");
    // Options this subcommand does not know are passed up to the parent app to be matched there.
    command->fallthrough();
    command->add_option("IMAGE", options->path, "The program image")->required();
    add_device_run_options(*command, options->device, "--output");
    add_number_option(*command, "--threads", options->threads,
                      "Threads to run tiles on (0, the default: one per core); the results are "
                      "the same on any number");
    command->footer(
        "Exit status 2 for a tensor name the image does not have, a missing value, or a file that "
        "is not a float32 .npy of the tensor's shape; 1 for a device fault or an output above the "
        "check's tolerance (1e-5 of the output's magnitude, at least 1, for FP32 programs; 1e-2 "
        "for FP16 and FP8 weights; 5e-2 for an encoder stack).");
    // `run` is captured by reference, so the Runner the caller passed must still exist when
    // parsing finishes.
    command->callback([options, &run] {
        run = [options]() -> Outcome<void> {
            auto image = tools::read_program_image_file(options->path);
            // A failed read becomes a failed outcome carrying the error's text, and the device is
            // never started.
            if (!image) {
                return failed(to_string(image.error()));
            }
            return run_on_device(image->schedule, image->programs, image->host, options->device,
                                 options->threads, std::cout);
        };
    });
}

}  // namespace vexa::cli
