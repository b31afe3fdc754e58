/*
 * Checks that encoder_graph builds one encoder layer for the default EncoderConfig, and that
 * EncoderWeights::deterministic gives fixed values. The tests rely on the graph's layout. The
 * seven inputs and weights come first. After them, each intermediate tensor follows in the order
 * of the op that produces it, so tensor i (for i of 7 or more) is the output of op i − 7. Op
 * indices in the second test are found this way. The remaining tests cover the configurations that
 * encoder_graph refuses, and one configuration it accepts but that validate then rejects.
 */
#include "vexa/compiler.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace vexa {
namespace {

TEST(EncoderGraph, DefaultConfigurationBuildsTheLayerInOrder) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph) << graph.error();
    ASSERT_TRUE(graph->validate());

    // One expected tensor: its name, shape and kind, and the raw TensorId values of its producing
    // op's inputs.
    struct Row {
        const char* name;
        std::vector<std::uint64_t> shape;
        TensorKind kind;
        std::vector<std::uint64_t> inputs;  // empty for inputs and weights
    };
    // Input ids point back into this table: "q" takes {7, 1}, which is norm1 and wq, and
    // "k_transpose" takes {9}, which is k.
    const std::vector<Row> expected = {
        {"input", {32, 64}, TensorKind::Input, {}},
        {"wq", {64, 64}, TensorKind::Weight, {}},
        {"wk", {64, 64}, TensorKind::Weight, {}},
        {"wv", {64, 64}, TensorKind::Weight, {}},
        {"wo", {64, 64}, TensorKind::Weight, {}},
        {"w1", {64, 256}, TensorKind::Weight, {}},
        {"w2", {256, 64}, TensorKind::Weight, {}},
        {"norm1", {32, 64}, TensorKind::Intermediate, {0}},
        {"q", {32, 64}, TensorKind::Intermediate, {7, 1}},
        {"k", {32, 64}, TensorKind::Intermediate, {7, 2}},
        {"v", {32, 64}, TensorKind::Intermediate, {7, 3}},
        {"k_transpose", {64, 32}, TensorKind::Intermediate, {9}},
        {"attention_scores", {32, 32}, TensorKind::Intermediate, {8, 11}},
        {"attention_softmax", {32, 32}, TensorKind::Intermediate, {12}},
        {"attention_context", {32, 64}, TensorKind::Intermediate, {13, 10}},
        {"attention_projection", {32, 64}, TensorKind::Intermediate, {14, 4}},
        {"attention_residual", {32, 64}, TensorKind::Intermediate, {0, 15}},
        {"norm2", {32, 64}, TensorKind::Intermediate, {16}},
        {"ffn_up", {32, 256}, TensorKind::Intermediate, {17, 5}},
        {"ffn_gelu", {32, 256}, TensorKind::Intermediate, {18}},
        {"ffn_down", {32, 64}, TensorKind::Intermediate, {19, 6}},
        {"ffn_residual", {32, 64}, TensorKind::Output, {16, 20}},
    };
    // 22 tensors are the 7 leaves plus one output for each of the 15 ops.
    ASSERT_EQ(graph->tensors.size(), 22u);
    ASSERT_EQ(graph->ops.size(), 15u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const Tensor& tensor = graph->tensors[i];
        EXPECT_EQ(tensor.name, expected[i].name);
        EXPECT_EQ(tensor.shape, expected[i].shape);
        EXPECT_EQ(tensor.kind, expected[i].kind);
        // Rows 0 to 6 are the input and the weights, so they have no producer and no inputs to
        // compare.
        if (i < 7) {
            EXPECT_EQ(tensor.producer, std::nullopt);
            continue;
        }
        // Tensor i comes from op i − 7: for example, "q" (tensor 8) is op 1.
        const Op& op = graph->ops[i - 7];
        EXPECT_EQ(tensor.producer, op.id);
        EXPECT_EQ(op.output, tensor.id);
        std::vector<std::uint64_t> inputs;
        for (TensorId input : op.inputs) {
            inputs.push_back(input.value);
        }
        EXPECT_EQ(inputs, expected[i].inputs);
    }
    // Only ffn_residual, id 21, is marked as a graph output.
    EXPECT_EQ(graph->outputs, std::vector<TensorId>{TensorId{21}});
}

TEST(EncoderGraph, OperationKindsCarryTheirParameters) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph);
    const auto& ops = graph->ops;
    // Op 0 is norm1. Its epsilon is compared bit for bit, so the exact float is fixed and not just
    // close.
    const auto* norm1 = std::get_if<OpKind::LayerNorm>(&ops[0].kind.value);
    ASSERT_NE(norm1, nullptr);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(norm1->epsilon), 0x3727C5ACu);
    // Op 10 is norm2 (tensor 17), and its kind must equal norm1's, epsilon included.
    EXPECT_EQ(ops[10].kind, ops[0].kind);
    // Op 4 is k_transpose (tensor 11), with permutation {1, 0}. Op 6 is attention_softmax (tensor
    // 13), op 12 is ffn_gelu, and ops 9 and 14 are the two residual adds.
    EXPECT_EQ(ops[4].kind, (OpKind{OpKind::Transpose{{1, 0}}}));
    EXPECT_EQ(ops[6].kind, OpKind{OpKind::Softmax{1}});
    EXPECT_EQ(ops[12].kind, OpKind{OpKind::Gelu{}});
    EXPECT_EQ(ops[9].kind, OpKind{OpKind::Add{}});
    EXPECT_EQ(ops[14].kind, OpKind{OpKind::Add{}});
    // These are q, k, v, attention_scores, attention_context, attention_projection, ffn_up and
    // ffn_down: the eight ops whose tensors have two inputs that are multiplied.
    for (std::size_t i : {1, 2, 3, 5, 7, 8, 11, 13}) {
        EXPECT_EQ(ops[i].kind, OpKind{OpKind::MatMul{}}) << ops[i].name;
    }
}

// 3 heads do not divide a hidden width of 64. Zero heads, zero hidden and zero sequence are
// refused in the same way, before any graph is returned.
TEST(EncoderGraph, RejectsDimensionsItCannotSplit) {
    const std::vector<EncoderConfig> invalid = {
        {.sequence = 32, .hidden = 64, .heads = 3, .feed_forward = 256},
        {.sequence = 32, .hidden = 64, .heads = 0, .feed_forward = 256},
        {.sequence = 32, .hidden = 0, .heads = 4, .feed_forward = 256},
        {.sequence = 0, .hidden = 64, .heads = 4, .feed_forward = 256},
    };
    for (const EncoderConfig& config : invalid) {
        SCOPED_TRACE(::testing::PrintToString(config));
        auto graph = encoder_graph(config);
        ASSERT_FALSE(graph);
        EXPECT_EQ(to_string(graph.error()), "invalid graph: invalid encoder dimensions");
    }
}

// feed_forward is not checked by encoder_graph, so the graph builds. validate then reports w1,
// whose shape here is {64, 0}.
TEST(EncoderGraph, ZeroFeedForwardWidthBuildsAGraphThatFailsValidation) {
    auto graph = encoder_graph({.sequence = 32, .hidden = 64, .heads = 4, .feed_forward = 0});
    ASSERT_TRUE(graph);
    auto valid = graph->validate();
    ASSERT_FALSE(valid);
    EXPECT_EQ(to_string(valid.error()), "invalid graph: invalid tensor w1");
}

TEST(EncoderWeights, DeterministicValuesFollowRowsAndSalts) {
    const EncoderConfig config{};
    const EncoderWeights weights = EncoderWeights::deterministic(config);
    // Remainders 31, 48, 65 and 82 over sqrt(50 * 64).
    EXPECT_EQ(weights.wq[0], -0.33587572f);
    EXPECT_EQ(weights.wq[1], -0.035355341f);
    EXPECT_EQ(weights.wq[2], 0.26516503f);
    EXPECT_EQ(weights.wq[3], 0.56568545f);
    // Salt 2 starts at remainder 62; w1 (salt 5) divides by its 64 rows, w2 (salt 6) by 256.
    EXPECT_EQ(weights.wk[0], 12.0f / std::sqrt(3200.0f));
    EXPECT_EQ(weights.w1[0], 4.0f / std::sqrt(3200.0f));
    EXPECT_EQ(weights.w2[0], 35.0f / std::sqrt(12800.0f));

    for (const auto* matrix : {&weights.wq, &weights.wk, &weights.wv, &weights.wo}) {
        EXPECT_EQ(matrix->size(), 64u * 64u);
    }
    EXPECT_EQ(weights.w1.size(), 64u * 256u);
    EXPECT_EQ(weights.w2.size(), 256u * 64u);
    // About 0.884. No wo value may exceed 50 over the root, in either sign.
    const float bound = 50.0f / std::sqrt(50.0f * 64.0f);
    for (float value : weights.wo) {
        ASSERT_LE(std::fabs(value), bound);
    }
    // A second call with the same config must return equal weights.
    EXPECT_EQ(EncoderWeights::deterministic(config), weights);
}

}  // namespace
}  // namespace vexa
