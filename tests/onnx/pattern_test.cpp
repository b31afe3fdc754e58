// The layer patterns on committed models changed record by record: a scale other than
// 1/sqrt(head width) folded into the query, and a table of what each pattern refuses.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "onnx/import_model.hpp"
#include "onnx/npy_file.hpp"
#include "onnx/onnx_model.hpp"

namespace vexa::onnx {
namespace {

using testing::model_directory;
using testing::read_npy;

// On a read failure, records a non-fatal failure and returns an empty Model so the test goes on
// and fails at its later checks.
Model load(const std::string& name) {
    Result<Model> model = read_model(model_directory() / (name + ".onnx"));
    if (!model) {
        ADD_FAILURE() << describe(model.error());
        return {};
    }
    return *std::move(model);
}

// Takes the first node with that name. When none matches, it records a failure and returns the
// first node so the caller still has a reference.
Node& node_named(Model& model, const std::string& name) {
    for (Node& node : model.nodes) {
        if (node.name == name) {
            return node;
        }
    }
    ADD_FAILURE() << "no node " << name;
    return model.nodes.front();
}

// Replaces a Constant node's value by a float scalar.
void set_scalar(Model& model, const std::string& constant, float value) {
    // Replaces whatever tensor the "value" attribute held with a fresh one that holds just this
    // float; operator[] adds the attribute if it is absent.
    auto tensor = std::make_shared<Tensor>();
    tensor->floats = {value};
    node_named(model, constant).attributes["value"].tensor = std::move(tensor);
}

TEST(OnnxPatterns, ScoreScaleOtherThanTheHeadWidthsIsFoldedIntoTheQuery) {
    Model model = load("separate.opset13");
    // Scores divided by 2 where the planner divides by sqrt(16) = 4: the query doubles.
    set_scalar(model, "/layers.0/attention/Constant_3", 2.0f);
    // Imports the edited graph in memory, so the change never goes through a file.
    const Result<ImportedEncoder> imported = import_model(model, {});
    ASSERT_TRUE(imported.has_value()) << describe(imported.error());
    const auto expected = read_npy(model_directory() / "separate.weights/layer.0.qkv.weight.npy");
    const auto expected_bias =
        read_npy(model_directory() / "separate.weights/layer.0.qkv.bias.npy");
    ASSERT_TRUE(expected && expected_bias);
    const FloatArray& weight = imported->weights.at(weight_name(0, "qkv.weight"));
    const FloatArray& bias = imported->weights.at(weight_name(0, "qkv.bias"));
    ASSERT_EQ(weight.shape, expected->shape);
    // The fused projection is 64 rows of 3 × 64 columns, with the query columns first, then key,
    // then value.
    const std::size_t columns = 3 * 64;
    for (std::size_t i = 0; i < weight.values.size(); ++i) {
        // i % columns is the column of element i in the row-major weight. For example, i = 200 is
        // column 8, a query column, so it doubles; i = 300 is column 108, a key column, so it is
        // unchanged.
        const float factor = i % columns < 64 ? 2.0f : 1.0f;
        ASSERT_FLOAT_EQ(weight.values[i], expected->values[i] * factor) << i;
    }
    // The bias is a single row of 192, so its index is already the column.
    for (std::size_t i = 0; i < columns; ++i) {
        ASSERT_FLOAT_EQ(bias.values[i], expected_bias->values[i] * (i < 64 ? 2.0f : 1.0f)) << i;
    }
    // The second layer keeps its 1/sqrt(16).
    const auto second = read_npy(model_directory() / "separate.weights/layer.1.qkv.weight.npy");
    ASSERT_TRUE(second.has_value());
    // Exact equality on layer 1 shows that the edit to layer 0's constant reached no other layer.
    EXPECT_EQ(imported->weights.at(weight_name(1, "qkv.weight")).values, second->values);
}

// One refusal case: the test name, the committed model to load, the in-memory edit to apply, and
// the full message expected.
struct PatternRefusal {
    std::string name;
    std::string model;
    std::function<void(Model&)> change;
    // After "invalid graph: ".
    std::string message;
};

std::ostream& operator<<(std::ostream& os, const PatternRefusal& refusal) {
    return os << refusal.name;
}

class RefusedPattern : public ::testing::TestWithParam<PatternRefusal> {};

// Each case edits one record of layer 0 and expects the importer to name the node where the
// pattern stops matching.
TEST_P(RefusedPattern, NamesTheNodeAndWhatWasExpected) {
    const PatternRefusal& refusal = GetParam();
    Model model = load(refusal.model);
    refusal.change(model);
    const Result<ImportedEncoder> imported = import_model(model, {});
    ASSERT_FALSE(imported.has_value());
    // The whole message is compared, so its wording, including the node names, is part of what is
    // tested.
    EXPECT_EQ(to_string(imported.error()), "invalid graph: " + refusal.message);
}

// Opset 13 and 17 models of the separate style, and the stock style's LayerNormalization and Gemm
// records, are each changed in one place. Both GeLU edits must give the same message, whichever
// node was altered.
INSTANTIATE_TEST_SUITE_P(
    ChangedModels, RefusedPattern,
    ::testing::Values(
        PatternRefusal{"variance_of_cubes", "separate.opset13",
                       [](Model& m) { set_scalar(m, "/layers.0/attention_norm/Constant", 3.0f); },
                       "node /layers.0/attention_norm/ReduceMean_1: expected the mean of the "
                       "squared deviations of a layer norm's decomposition, found ReduceMean"},
        PatternRefusal{"gelu_halved_wrongly", "separate.opset13",
                       [](Model& m) { set_scalar(m, "/layers.0/activation/Constant_2", 0.4f); },
                       "node /layers.0/activation/Mul_1 and the 4 elementwise nodes before it "
                       "compute neither GeLU form (erf or tanh approximation) between the "
                       "feed-forward projections"},
        PatternRefusal{"gelu_with_tanh_for_erf", "separate.opset13",
                       [](Model& m) { node_named(m, "/layers.0/activation/Erf").op = "Tanh"; },
                       "node /layers.0/activation/Mul_1 and the 4 elementwise nodes before it "
                       "compute neither GeLU form (erf or tanh approximation) between the "
                       "feed-forward projections"},
        PatternRefusal{"scores_by_another_op", "separate.opset13",
                       [](Model& m) { node_named(m, "/layers.0/attention/MatMul").op = "Einsum"; },
                       "node /layers.0/attention/MatMul: expected an op of a post-norm encoder "
                       "layer, found Einsum"},
        PatternRefusal{
            "log_softmax", "separate.opset17",
            [](Model& m) { node_named(m, "/layers.0/attention/Softmax").op = "LogSoftmax"; },
            "node /layers.0/attention/Softmax: expected Softmax of the attention "
            "scores, found LogSoftmax"},
        PatternRefusal{"residual_subtracted", "separate.opset17",
                       [](Model& m) { node_named(m, "/layers.0/Add").op = "Sub"; },
                       "node /layers.0/Add: expected the residual Add of the attention output "
                       "projection and the skip connection, found Sub"},
        PatternRefusal{
            "layer_norm_on_another_axis", "stock.opset17",
            [](Model& m) {
                // Axis 1 instead of the last axis, which the message reports by number.
                node_named(m, "/layers.0/norm1/LayerNormalization").attributes["axis"].integer = 1;
            },
            "node /layers.0/norm1/LayerNormalization: expected LayerNormalization "
            "over the last axis, found axis 1"},
        PatternRefusal{"projection_with_trans_a", "stock.opset17",
                       [](Model& m) {
                           // Setting transA to 1 on the attention projection's Gemm is refused,
                           // and the message gives its value.
                           node_named(m, "/layers.0/self_attn/Gemm").attributes["transA"].integer =
                               1;
                       },
                       "node /layers.0/self_attn/Gemm: expected a projection Gemm without "
                       "transA, found transA = 1"}),
    [](const ::testing::TestParamInfo<PatternRefusal>& test) { return test.param.name; });

}  // namespace
}  // namespace vexa::onnx
