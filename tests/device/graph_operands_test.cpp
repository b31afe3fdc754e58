#include "vexa/device/graph_operands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa::device {
namespace {

std::optional<MissingOperand> missing_in(const Graph& graph, std::uint16_t tiles = 64) {
    auto schedule = compile(graph, CompilerOptions{.tile_count = tiles});
    EXPECT_TRUE(schedule) << schedule.error();
    return schedule ? first_missing_operand(graph, *schedule) : std::nullopt;
}

// The encoder layer's first projection multiplies rows of the normed input by the whole query
// weight, which the generic path leaves spread over 16 tiles: tile 0 holds 256 of its 4096
// elements.
TEST(GraphOperands, TheEncoderLayersFirstProjectionLacksItsWeight) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph);
    const auto missing = missing_in(*graph);
    ASSERT_TRUE(missing);
    EXPECT_EQ(to_string(*missing),
              "op q (matmul) in phase 1 on tile 0 computes elements [0, 256) of q and reads 4096 "
              "elements of wq [64, 64], of which it holds 256: elements [256, 4096) are on other "
              "tiles");
}

struct Case {
    std::string name;
    // Builds the graph; the tensors it makes are 4 KiB and more, so they span several tiles.
    std::function<void(Graph&)> build;
    // The expected report, or empty when every tile holds what it reads.
    std::string expected;
};

TEST(GraphOperands, FindsWhatEachKindOfOperationReadsFromOtherTiles) {
    const std::vector<Case> cases = {
        {"element-wise operations read their own elements",
         [](Graph& g) {
             const TensorId x = g.input("x", {32, 64});
             const TensorId y = g.input("y", {32, 64});
             const TensorId sum = *g.add("sum", x, y);
             ASSERT_TRUE(g.mark_output(*g.gelu("out", sum)));
         },
         ""},
        {"a layer norm reads whole rows, and 96-element rows straddle the 256-element shares",
         [](Graph& g) {
             const TensorId x = g.input("x", {8, 96});
             ASSERT_TRUE(g.mark_output(*g.layer_norm("norm", x, 1e-5f)));
         },
         "op norm (layer_norm) in phase 0 on tile 0 computes elements [0, 256) of norm and reads "
         "288 elements of x [8, 96], of which it holds 256: elements [256, 288) are on other "
         "tiles"},
        {"a softmax over the first axis reads a column from every share",
         [](Graph& g) {
             const TensorId x = g.input("x", {32, 64});
             ASSERT_TRUE(g.mark_output(*g.softmax("soft", x, 0)));
         },
         "op soft (softmax) in phase 0 on tile 0 computes elements [0, 256) of soft and reads "
         "2048 elements of x [32, 64], of which it holds 256: elements [256, 2048) are on other "
         "tiles"},
        {"a transpose reads columns, spread over every share",
         [](Graph& g) {
             const TensorId x = g.input("x", {32, 64});
             ASSERT_TRUE(g.mark_output(*g.transpose("t", x, {1, 0})));
         },
         "op t (transpose) in phase 0 on tile 0 computes elements [0, 256) of t and reads 256 "
         "elements of x [32, 64], of which it holds 32: elements [256, 264) are on other tiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Graph graph;
        c.build(graph);
        const auto missing = missing_in(graph);
        EXPECT_EQ(missing ? to_string(*missing) : "", c.expected);
    }
}

// A graph that does not match the schedule (here a permutation changed after compiling) must not
// be read past its shapes: the operation is taken to read its whole input.
TEST(GraphOperands, AnOperationItCannotReadIsTakenToReadItsWholeInput) {
    Graph graph;
    const TensorId x = graph.input("x", {32, 64});
    auto t = graph.transpose("t", x, {1, 0});
    ASSERT_TRUE(t);
    ASSERT_TRUE(graph.mark_output(*t));
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule) << schedule.error();
    graph.ops[0].kind = OpKind::Transpose{.permutation = {0, 5}};
    const auto missing = first_missing_operand(graph, *schedule);
    ASSERT_TRUE(missing);
    EXPECT_EQ(to_string(*missing),
              "op t (transpose) in phase 0 on tile 0 computes elements [0, 256) of t and reads "
              "2048 elements of x [32, 64], of which it holds 256: elements [256, 2048) are on "
              "other tiles");
}

}  // namespace
}  // namespace vexa::device
