#include <vexa/compiler.hpp>
#include <vexa/tools.hpp>
#include <vexa/version.hpp>

#include <iostream>

int main() {
    std::cout << "consumer: vexa " << vexa::VERSION_STRING << '\n';
    vexa::Graph graph;
    vexa::TensorId x = graph.input("x", {2, 3});
    vexa::TensorId w = graph.weight("w", {3, 4});
    auto y = graph.matmul("y", x, w);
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
    auto programs = schedule->lower_tile_programs(vexa::exchange::Topology::m420());
    if (!programs) {
        std::cerr << "consumer: " << programs.error() << '\n';
        return 1;
    }
    auto bytes = vexa::tools::write_program_image(*schedule, *programs);
    auto image = bytes ? vexa::tools::read_program_image(*bytes) : std::unexpected(bytes.error());
    if (!image || image->programs != *programs) {
        std::cerr << "consumer: the program image did not read back equal\n";
        return 1;
    }
    std::cout << "consumer: program image of " << bytes->size() << " bytes read back equal\n";
    return 0;
}
