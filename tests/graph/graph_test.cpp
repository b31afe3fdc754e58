#include "vexa/compiler.hpp"

#include <gtest/gtest.h>

namespace vexa {
namespace {

std::string error_text(const CompileError& error) {
    return to_string(error);
}

TEST(Graph, BuildersNumberTensorsAndOpsDenselyAndNameOutputsAfterOps) {
    Graph graph;
    TensorId x = graph.input("x", {2, 3});
    TensorId w = graph.weight("w", {3, 4});
    auto y = graph.matmul("y", x, w);
    ASSERT_TRUE(y);
    auto z = graph.gelu("z", *y);
    ASSERT_TRUE(z);

    ASSERT_EQ(graph.tensors.size(), 4u);
    ASSERT_EQ(graph.ops.size(), 2u);
    EXPECT_EQ(graph.tensors[2].shape, (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(graph.tensors[2].name, "y");
    EXPECT_EQ(graph.tensors[2].producer, OpId{0});
    EXPECT_EQ(graph.tensors[3].producer, OpId{1});
    EXPECT_EQ(graph.ops[1].inputs, std::vector<TensorId>{TensorId{2}});
    EXPECT_EQ(graph.tensors[0].kind, TensorKind::Input);
    EXPECT_EQ(graph.tensors[1].kind, TensorKind::Weight);
    EXPECT_EQ(graph.tensors[3].kind, TensorKind::Intermediate);
}

struct BuilderFailure {
    const char* what;
    std::function<Result<TensorId>(Graph&)> build;
    std::string message;
};

TEST(Graph, RejectedBuildsReportTheRuleAndLeaveTheGraphUnchanged) {
    const std::vector<BuilderFailure> cases = {
        {"mismatched inner dimension",
         [](Graph& g) { return g.matmul("mm", TensorId{0}, TensorId{2}); },
         "invalid graph: mm: incompatible matmul [2, 3] x [4, 5]"},
        {"three-dimensional operand",
         [](Graph& g) { return g.matmul("mm", TensorId{3}, TensorId{1}); },
         "invalid graph: mm: incompatible matmul [2, 3, 4] x [3, 4]"},
        {"add of transposed shapes",
         [](Graph& g) { return g.add("sum", TensorId{4}, TensorId{5}); },
         "invalid graph: sum: binary shapes differ"},
        {"repeated axis",
         [](Graph& g) {
             return g.transpose("t", TensorId{0}, {0, 0});
         },
         "invalid graph: t: invalid transpose permutation"},
        {"short permutation", [](Graph& g) { return g.transpose("t", TensorId{0}, {0}); },
         "invalid graph: t: invalid transpose permutation"},
        {"axis beyond rank",
         [](Graph& g) {
             return g.transpose("t", TensorId{0}, {0, 2});
         },
         "invalid graph: t: invalid transpose permutation"},
        {"softmax axis equal to rank", [](Graph& g) { return g.softmax("s", TensorId{0}, 2); },
         "invalid graph: s: softmax axis out of range"},
        {"op with unissued input",
         [](Graph& g) {
             const TensorId inputs[] = {TensorId{6}};
             const std::uint64_t shape[] = {1};
             return g.op("o", OpKind::Gelu{}, inputs, shape);
         },
         "invalid graph: o: unknown input"},
        {"matmul with unissued operand",
         [](Graph& g) { return g.matmul("mm", TensorId{0}, TensorId{99}); },
         "invalid graph: mm: unknown input"},
        {"gelu with unissued operand", [](Graph& g) { return g.gelu("g", TensorId{6}); },
         "invalid graph: g: unknown input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Graph graph;
        graph.input("a", {2, 3});
        graph.input("b", {3, 4});
        graph.input("c", {4, 5});
        graph.input("d", {2, 3, 4});
        graph.input("e", {4, 8});
        graph.input("f", {8, 4});
        Graph before = graph;
        auto result = c.build(graph);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), c.message);
        EXPECT_EQ(graph, before);
    }
}

TEST(Graph, ShapeRulesAcceptTheirBoundaryCases) {
    Graph graph;
    TensorId a = graph.input("a", {2, 3});
    TensorId b = graph.input("b", {3, 4});
    EXPECT_EQ(graph.tensors[graph.matmul("mm", a, b)->value].shape,
              (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(graph.tensors[graph.transpose("t", a, {1, 0})->value].shape,
              (std::vector<std::uint64_t>{3, 2}));
    auto softmax = graph.softmax("s", a, 1);
    ASSERT_TRUE(softmax);
    EXPECT_EQ(graph.ops.back().kind, OpKind{OpKind::Softmax{1}});
    EXPECT_EQ(operation_name(graph.ops.back().kind), "softmax");
}

TEST(Graph, MarkOutputOverwritesKindListsRepeatsAndRejectsUnknownIds) {
    Graph graph;
    TensorId x = graph.input("x", {1});
    ASSERT_TRUE(graph.mark_output(x));
    ASSERT_TRUE(graph.mark_output(x));
    EXPECT_EQ(graph.tensors[0].kind, TensorKind::Output);
    EXPECT_EQ(graph.outputs, (std::vector<TensorId>{x, x}));

    Graph before = graph;
    auto unknown = graph.mark_output(TensorId{1});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(error_text(unknown.error()), "invalid graph: unknown output TensorId(1)");
    EXPECT_EQ(graph, before);
}

TEST(Graph, ValidationReportsTheFirstFailureInOrder) {
    Graph valid;
    TensorId x = valid.input("x", {2, 2});
    ASSERT_TRUE(valid.gelu("g", x));
    ASSERT_TRUE(valid.mark_output(TensorId{1}));
    ASSERT_TRUE(valid.validate());

    // Each mutation breaks one rule; where several are broken the earliest check wins.
    struct Case {
        const char* what;
        std::function<void(Graph&)> mutate;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"zero dimension",
         [](Graph& g) {
             g.tensors[0].shape = {2, 0};
         },
         "invalid graph: invalid tensor x"},
        {"empty shape", [](Graph& g) { g.tensors[0].shape.clear(); },
         "invalid graph: invalid tensor x"},
        {"element count overflow",
         [](Graph& g) {
             g.tensors[0].shape = {1ull << 40, 1ull << 40};
         },
         "invalid graph: invalid tensor x"},
        {"wrong tensor id", [](Graph& g) { g.tensors[1].id = TensorId{7}; },
         "invalid graph: invalid tensor g"},
        {"unknown op input", [](Graph& g) { g.ops[0].inputs = {TensorId{9}}; },
         "invalid graph: invalid op g"},
        {"foreign producer", [](Graph& g) { g.tensors[1].producer = std::nullopt; },
         "invalid graph: invalid op g"},
        {"no outputs", [](Graph& g) { g.outputs.clear(); }, "invalid graph: graph has no outputs"},
        {"tensor checked before outputs",
         [](Graph& g) {
             g.outputs.clear();
             g.tensors[0].shape.clear();
         },
         "invalid graph: invalid tensor x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Graph graph = valid;
        c.mutate(graph);
        auto result = graph.validate();
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), c.message);
    }
}

TEST(Graph, ElementsAndDtypeSize) {
    Graph graph;
    graph.input("x", std::span<const std::uint64_t>{});
    graph.input("y", {3, 5});
    EXPECT_EQ(graph.tensors[0].elements(), 1u);
    EXPECT_EQ(graph.tensors[1].elements(), 15u);
    EXPECT_EQ(graph.tensors[1].dtype.size(), 4u);
}

}  // namespace
}  // namespace vexa
