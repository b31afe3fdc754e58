#include <vexa/compiler.hpp>
#include <vexa/tools.hpp>

#include <iostream>

int main() {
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
    return 0;
}
