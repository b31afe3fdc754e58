/*
 * Exercises the Graph builders, mark_output and validate, each case building a small Graph and
 * checking its tensors, ops, outputs or exact error text. Builders issue tensor and op ids densely
 * in creation order. A rejected build leaves the graph equal to a copy taken before the call.
 * validate reports only the first rule broken, so each validation case breaks one rule on a copy
 * of a graph known to pass, and one case shows tensor checks winning over the output check.
 */
#include "vexa/compiler.hpp"

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Turns an error into its display text so cases can compare it with an exact string.
std::string error_text(const CompileError& error) {
    return to_string(error);
}

// x and w get tensor ids 0 and 1, y and z get 2 and 3, and the two ops get ids 0 and 1. Each op's
// output tensor carries the op's name and records that op as its producer. A matmul of [2, 3] by
// [3, 4] gives [2, 4].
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

// One rejected build: a label for the trace, a call made against the six-input graph built in the
// loop, and the exact error text it must produce.
struct BuilderFailure {
    const char* what;
    std::function<Result<TensorId>(Graph&)> build;
    std::string message;
};

TEST(Graph, RejectedBuildsReportTheRuleAndLeaveTheGraphUnchanged) {
    // Operand ids index the inputs in insertion order: 0 is a [2, 3], 1 is b [3, 4], 2 is c [4,
    // 5], 3 is d [2, 3, 4], 4 is e [4, 8] and 5 is f [8, 4]; 6 and 99 were never issued. So a x c
    // fails on an inner 3 against 4, e + f fails because [4, 8] and [8, 4] differ, and softmax
    // axis 2 equals the rank of a.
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
             // Length matches the rank of a, but axis 0 appears twice, so this is not a
             // permutation.
             return g.transpose("t", TensorId{0}, {0, 0});
         },
         "invalid graph: t: invalid transpose permutation"},
        {"short permutation", [](Graph& g) { return g.transpose("t", TensorId{0}, {0}); },
         "invalid graph: t: invalid transpose permutation"},
        {"axis beyond rank",
         [](Graph& g) {
             // Axis 2 does not exist on a rank-2 tensor.
             return g.transpose("t", TensorId{0}, {0, 2});
         },
         "invalid graph: t: invalid transpose permutation"},
        {"softmax axis equal to rank", [](Graph& g) { return g.softmax("s", TensorId{0}, 2); },
         "invalid graph: s: softmax axis out of range"},
        {"op with unissued input",
         [](Graph& g) {
             const TensorId inputs[] = {TensorId{6}};
             const std::uint64_t shape[] = {1};
             // The generic op builder also checks that its inputs exist before adding anything,
             // and reports the failure under the op's name.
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
        // Graph supports copying and equality, so comparing with this snapshot shows that a failed
        // build appended no tensor or op.
        Graph before = graph;
        auto result = c.build(graph);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), c.message);
        EXPECT_EQ(graph, before);
    }
}

// Accepted boundaries: an inner 3 matching 3 gives [2, 4], permutation {1, 0} turns [2, 3] into
// [3, 2], and softmax axis 1 is the last valid axis of a rank-2 tensor.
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
    // The softmax op stores its axis inside its kind, and operation_name gives the kind's
    // lowercase name.
    EXPECT_EQ(graph.ops.back().kind, OpKind{OpKind::Softmax{1}});
    EXPECT_EQ(operation_name(graph.ops.back().kind), "softmax");
}

TEST(Graph, MarkOutputOverwritesKindListsRepeatsAndRejectsUnknownIds) {
    Graph graph;
    TensorId x = graph.input("x", {1});
    // Marking the same input twice succeeds both times. Its kind changes from Input to Output, and
    // it is appended to outputs on each call, so outputs holds a duplicate.
    ASSERT_TRUE(graph.mark_output(x));
    ASSERT_TRUE(graph.mark_output(x));
    EXPECT_EQ(graph.tensors[0].kind, TensorKind::Output);
    EXPECT_EQ(graph.outputs, (std::vector<TensorId>{x, x}));

    Graph before = graph;
    // Only one tensor exists, so id 1 is unknown. The error prints the id, and the graph stays
    // equal to its snapshot.
    auto unknown = graph.mark_output(TensorId{1});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(error_text(unknown.error()), "invalid graph: unknown output TensorId(1)");
    EXPECT_EQ(graph, before);
}

TEST(Graph, ValidationReportsTheFirstFailureInOrder) {
    Graph valid;
    TensorId x = valid.input("x", {2, 2});
    ASSERT_TRUE(valid.gelu("g", x));
    // Tensor 1 is the gelu output; with it marked the graph passes, which leaves each case below
    // exactly one rule to break.
    ASSERT_TRUE(valid.mark_output(TensorId{1}));
    ASSERT_TRUE(valid.validate());

    // Each mutation breaks one rule; where several are broken the earliest check wins.
    struct Case {
        const char* what;
        std::function<void(Graph&)> mutate;
        std::string message;
    };
    // Clearing the gelu output's producer is reported as an invalid op, not an invalid tensor, so
    // the op check is the one that ties an op's output back to that op.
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
             // Each dimension is 2^40, so the element count 2^80 cannot fit in 64 bits, and the
             // tensor is rejected just like a zero or empty shape.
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
             // Here both the outputs and tensor x are broken, and the tensor error is the one
             // reported.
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

TEST(Graph, OpCopiesANameThatPointsIntoTheGraphBeforeAddingTheOutput) {
    // With no spare capacity, adding the output tensor moves every tensor; a short name lives
    // inside its string, so a view of it dangles once the tensors have moved. Names of both
    // lengths must be copied before anything is added.
    for (const std::string name : {"x", "a name longer than any small-string buffer"}) {
        SCOPED_TRACE(name);
        Graph graph;
        const TensorId x = graph.input(name, {2, 3});
        // Dropping spare capacity forces the gelu builder's push of its output tensor to
        // reallocate the tensor vector, which moves the very string the name argument was taken
        // from.
        graph.tensors.shrink_to_fit();
        auto first = graph.gelu(graph.tensors[x.value].name, x);
        ASSERT_TRUE(first);
        graph.tensors.shrink_to_fit();
        graph.ops.shrink_to_fit();
        // This name comes from the ops vector, which is also shrunk, so the same hazard is checked
        // for ops as well as for tensors.
        auto second = graph.layer_norm(graph.ops[0].name, *first, 1e-5f);
        ASSERT_TRUE(second);
        // Every op and its output tensor must still hold the original name.
        for (const Op& op : graph.ops) {
            EXPECT_EQ(op.name, name);
            EXPECT_EQ(graph.tensors[op.output.value].name, name);
        }
    }
}

TEST(Graph, ValidationChecksEveryOutputShapeAgainstItsKind) {
    // Inputs: a [32, 64], b [128, 64], c [64, 16], d [2, 3, 4], e [4, 8].
    struct Case {
        const char* what;
        OpKind kind;
        std::vector<TensorId> inputs;
        std::vector<std::uint64_t> output;
        bool valid;
    };
    const TensorId a{0};
    const TensorId b{1};
    const TensorId c{2};
    const TensorId d{3};
    const TensorId e{4};
    // The generic op builder accepts any declared output shape for known inputs, so every case
    // builds and only validate applies the kind's rule. For example, transpose {2, 0, 1} of [2, 3,
    // 4] takes input axes 2, 0 and 1 in turn and gives [4, 2, 3]. A reshape of e keeps its 32
    // elements as [8, 4] or [32], but not as [8, 8].
    const std::vector<Case> cases = {
        {"matmul as the builder makes it", OpKind::MatMul{}, {a, c}, {32, 16}, true},
        {"matmul of [32, 64] x [128, 64] declared [7, 7]", OpKind::MatMul{}, {a, b}, {7, 7}, false},
        {"matmul with the wrong output", OpKind::MatMul{}, {a, c}, {32, 17}, false},
        {"matmul with one operand", OpKind::MatMul{}, {a}, {32, 64}, false},
        {"matmul of a three-dimensional operand", OpKind::MatMul{}, {d, e}, {2, 8}, false},
        {"add of equal shapes", OpKind::Add{}, {a, a}, {32, 64}, true},
        {"add of different shapes", OpKind::Add{}, {a, b}, {32, 64}, false},
        {"add with another output", OpKind::Add{}, {a, a}, {64, 32}, false},
        {"mul as a binary op", OpKind::Mul{}, {e, e}, {4, 8}, true},
        {"mul of one input", OpKind::Mul{}, {e}, {4, 8}, false},
        {"mul of different shapes", OpKind::Mul{}, {c, e}, {4, 8}, false},
        {"reshape keeping the element count", OpKind::Reshape{{8, 4}}, {e}, {8, 4}, true},
        {"reshape to a flat shape", OpKind::Reshape{{32}}, {e}, {32}, true},
        {"reshape changing the element count", OpKind::Reshape{{8, 8}}, {e}, {8, 8}, false},
        {"reshape of two inputs", OpKind::Reshape{{8, 4}}, {e, e}, {8, 4}, false},
        {"transpose as the builder makes it", OpKind::Transpose{{2, 0, 1}}, {d}, {4, 2, 3}, true},
        {"transpose with the input's shape", OpKind::Transpose{{1, 0}}, {e}, {4, 8}, false},
        {"transpose with a repeated axis", OpKind::Transpose{{0, 0}}, {e}, {4, 4}, false},
        {"layer norm keeping the shape", OpKind::LayerNorm{1e-5f}, {a}, {32, 64}, true},
        {"layer norm changing the shape", OpKind::LayerNorm{1e-5f}, {a}, {64, 32}, false},
        {"softmax on the last axis", OpKind::Softmax{1}, {e}, {4, 8}, true},
        {"softmax axis out of range", OpKind::Softmax{2}, {e}, {4, 8}, false},
        {"gelu keeping the shape", OpKind::Gelu{}, {e}, {4, 8}, true},
        {"gelu of two inputs", OpKind::Gelu{}, {e, e}, {4, 8}, false},
        {"gelu flattening", OpKind::Gelu{}, {e}, {32}, false},
    };
    for (const Case& c_ : cases) {
        SCOPED_TRACE(c_.what);
        Graph graph;
        graph.input("a", {32, 64});
        graph.input("b", {128, 64});
        graph.input("c", {64, 16});
        graph.input("d", {2, 3, 4});
        graph.input("e", {4, 8});
        auto output = graph.op("o", c_.kind, c_.inputs, c_.output);
        ASSERT_TRUE(output);
        // Marking the output keeps the no-outputs check from firing, so the op's shape is the only
        // rule left that can fail.
        ASSERT_TRUE(graph.mark_output(*output));
        auto valid = graph.validate();
        if (c_.valid) {
            EXPECT_TRUE(valid) << valid.error();
        } else {
            ASSERT_FALSE(valid);
            EXPECT_EQ(error_text(valid.error()), "invalid graph: invalid op o");
        }
    }

    // Every graph the builders make passes.
    auto encoder = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(encoder->validate());
}

TEST(Graph, ElementsAndDtypeSize) {
    Graph graph;
    // An empty shape has an element count of 1, the empty product, even though validate rejects a
    // tensor with that shape.
    graph.input("x", std::span<const std::uint64_t>{});
    graph.input("y", {3, 5});
    EXPECT_EQ(graph.tensors[0].elements(), 1u);
    // 3 x 5 gives 15 elements.
    EXPECT_EQ(graph.tensors[1].elements(), 15u);
    // The default dtype takes four bytes per element.
    EXPECT_EQ(graph.tensors[1].dtype.size(), 4u);
}

}  // namespace
}  // namespace vexa
