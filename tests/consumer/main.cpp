// A downstream program, built against the installed package: the library example of the README
// (plan a GEMM with the tuned row block, lower it, verify it), then a compiled graph written to a
// program image and read back.
#include <vexa/compiler.hpp>
#include <vexa/tools.hpp>
#include <vexa/version.hpp>

#include <iostream>

namespace {

// Plans a 1024 × 1024 × 1024 F16 GEMM with the tuned row block, then lowers it for the m420
// topology and verifies it. The first stage that fails prints its error and returns 1.
int plan_lower_and_verify_a_gemm() {
    auto plan = vexa::plan_blocked_gemm_tuned(
        vexa::blocked_gemm_config(1024, 1024, 1024, vexa::GemmDataType::F16{}));
    if (!plan) {
        std::cerr << "consumer: " << plan.error() << '\n';
        return 1;
    }
    const auto& topology = vexa::exchange::Topology::m420();
    auto programs = vexa::lower_tile_programs(plan->schedule, topology);
    if (!programs) {
        std::cerr << "consumer: " << programs.error() << '\n';
        return 1;
    }
    // The programs are verified only if the schedule itself verifies, so report always holds the
    // first failure.
    vexa::VerifyReport report = vexa::verify_schedule(plan->schedule);
    if (report.ok()) {
        report = vexa::verify_programs(plan->schedule, *programs, topology);
    }
    if (!report.ok()) {
        std::cerr << "consumer: " << report;
        return 1;
    }
    std::cout << "consumer: GEMM of " << plan->output.size()
              << " output blocks planned, lowered to " << programs->size()
              << " programs and verified\n";
    return 0;
}

// Builds y = x · w from a 2 × 3 input and a 3 × 4 weight, compiles it, prints a summary, and
// round-trips the lowered programs through a program image.
int compile_a_graph_into_an_image() {
    vexa::Graph graph;
    vexa::TensorId x = graph.input("x", {2, 3});
    vexa::TensorId w = graph.weight("w", {3, 4});
    auto y = graph.matmul("y", x, w);
    // y is a Result, so it is checked before it is dereferenced for mark_output.
    if (!y || !graph.mark_output(*y) || !graph.validate()) {
        std::cerr << "consumer: graph construction failed\n";
        return 1;
    }
    std::cout << "consumer: built " << graph.tensors.size() << " tensors\n";
    auto schedule = vexa::compile(graph, vexa::CompilerOptions{});
    if (!schedule) {
        std::cerr << "consumer: " << schedule.error() << '\n';
        return 1;
    }
    vexa::tools::print_summary(std::cout, vexa::tools::summarize(*schedule));

    // The program image of the lowered programs reads back equal.
    auto programs = vexa::lower_tile_programs(*schedule, vexa::exchange::Topology::m420());
    if (!programs) {
        std::cerr << "consumer: " << programs.error() << '\n';
        return 1;
    }
    auto bytes = vexa::tools::write_program_image(*schedule, *programs);
    // A write failure is carried into image as its error, so the single check below covers both
    // writing and reading.
    auto image = bytes ? vexa::tools::read_program_image(*bytes) : std::unexpected(bytes.error());
    if (!image || image->programs != *programs) {
        std::cerr << "consumer: the program image did not read back equal\n";
        return 1;
    }
    std::cout << "consumer: program image of " << bytes->size() << " bytes read back equal\n";
    return 0;
}

}  // namespace

int main() {
    std::cout << "consumer: vexa " << vexa::VERSION_STRING << '\n';
    // A nonzero code from the GEMM step ends the program before the image step runs.
    if (int failed = plan_lower_and_verify_a_gemm()) {
        return failed;
    }
    return compile_a_graph_into_an_image();
}
