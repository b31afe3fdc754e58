// Importing the committed models: the configuration, every parameter against the arrays the
// generator wrote from the framework's modules, and a plan of the imported stack that verifies.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <string>

#include "onnx/npy_file.hpp"
#include "verify_testing.hpp"
#include "vexa/onnx/import.hpp"

namespace vexa::onnx {
namespace {

using testing::model_directory;
using testing::read_npy;

// One committed model and what its import must yield; `layers` defaults to 2, and only the fused
// cases override it to 1.
struct ModelCase {
    // The model file's stem and the generator's name for its style.
    std::string model;
    std::string style;
    // Empty for models that fix their batch and sequence. The gemm cases give batch 2 and sequence
    // 32 because their batch is dynamic, and the refusal test's dynamic_batch case shows the
    // import fails without them.
    ImportOptions options;
    // Compared bit for bit with the imported config's epsilon, so the import must carry the
    // model's value without rounding.
    float epsilon = 0;
    GeluForm gelu = GeluForm::Erf;
    std::uint16_t layers = 2;
};

// Prints only the model stem, so a failing parameter is reported by its model's name.
std::ostream& operator<<(std::ostream& os, const ModelCase& c) {
    return os << c.model;
}

class ImportedModel : public ::testing::TestWithParam<ModelCase> {};

// Resolves the stem against the models directory, so "gemm.opset17" reads gemm.opset17.onnx there.
Result<ImportedEncoder> import_case(const ModelCase& c) {
    return import_onnx(model_directory() / (c.model + ".onnx"), c.options);
}

TEST_P(ImportedModel, HasTheGeneratedConfiguration) {
    const ModelCase& c = GetParam();
    const Result<ImportedEncoder> imported = import_case(c);
    ASSERT_TRUE(imported.has_value()) << describe(imported.error());
    const model::TransformerEncoderConfig& config = imported->config;
    EXPECT_EQ(config.layers, c.layers);
    EXPECT_EQ(config.hidden, 64);
    EXPECT_EQ(config.heads, 4);
    EXPECT_EQ(config.feed_forward, 256);
    EXPECT_EQ(config.batch, 2);
    EXPECT_EQ(config.sequence, 32);
    // The config keeps epsilon as raw bits; bit_cast turns them back into the float so the
    // comparison is exact.
    EXPECT_EQ(std::bit_cast<float>(config.epsilon_bits), c.epsilon);
    EXPECT_EQ(imported->gelu, c.gelu);
    // The GeLU form is checked twice: once on the import result and once on the config that is
    // handed to the planner.
    EXPECT_EQ(config.gelu, c.gelu);
}

TEST_P(ImportedModel, HoldsEveryParameterAsTheFrameworkHadIt) {
    const ModelCase& c = GetParam();
    const Result<ImportedEncoder> imported = import_case(c);
    ASSERT_TRUE(imported.has_value()) << describe(imported.error());
    // Every opset of a style shares one directory of arrays, because the generator writes the
    // weights once per style.
    const std::filesystem::path weights = model_directory() / (c.style + ".weights");
    std::size_t checked = 0;
    // Directory order is unspecified, which is harmless because each file is matched by name. The
    // stem is the parameter name, so "layer.0.qkv.weight.npy" is looked up as
    // "layer.0.qkv.weight".
    for (const auto& entry : std::filesystem::directory_iterator(weights)) {
        const std::string name = entry.path().stem().string();
        const std::optional<FloatArray> expected = read_npy(entry.path());
        ASSERT_TRUE(expected.has_value()) << entry.path();
        const auto found = imported->weights.find(name);
        ASSERT_NE(found, imported->weights.end()) << name;
        ASSERT_EQ(found->second.shape, expected->shape) << name;
        // The bound is 1e-6 times the larger of 1 and the magnitude: an expected 3.0 allows 3e-6,
        // and an expected 0.2 allows 1e-6.
        for (std::size_t i = 0; i < expected->values.size(); ++i) {
            // Exact but for the query columns the score scale is folded into.
            ASSERT_NEAR(found->second.values[i], expected->values[i],
                        1e-6f * std::max(1.0f, std::abs(expected->values[i])))
                << name << " element " << i;
        }
        ++checked;
    }
    // The files have distinct stems, so this equal count means the importer holds no parameter
    // that has no file.
    EXPECT_EQ(imported->weights.size(), checked);
    // Also requires every role of every layer to be present under the name weight_name builds for
    // it.
    for (std::size_t layer = 0; layer < c.layers; ++layer) {
        for (const std::string_view role : ENCODER_WEIGHT_ROLES) {
            EXPECT_TRUE(imported->weights.contains(weight_name(layer, role))) << role;
        }
    }
}

// Eight cases, two opsets per style. The name generator swaps dots for underscores, so
// "separate.opset13" becomes the test name separate_opset13.
INSTANTIATE_TEST_SUITE_P(
    Committed, ImportedModel,
    ::testing::Values(
        ModelCase{"separate.opset13", "separate", {}, 1e-6f, GeluForm::Erf},
        ModelCase{"separate.opset17", "separate", {}, 1e-6f, GeluForm::Erf},
        ModelCase{"stock.opset13", "stock", {}, 1e-5f, GeluForm::Erf},
        ModelCase{"stock.opset17", "stock", {}, 1e-5f, GeluForm::Erf},
        ModelCase{"gemm.opset13", "gemm", {.batch = 2, .sequence = 32}, 1e-5f, GeluForm::Tanh},
        ModelCase{"gemm.opset17", "gemm", {.batch = 2, .sequence = 32}, 1e-5f, GeluForm::Tanh},
        ModelCase{"fused.opset13", "fused", {}, 1e-5f, GeluForm::Erf, 1},
        ModelCase{"fused.opset17", "fused", {}, 1e-5f, GeluForm::Erf, 1}),
    [](const ::testing::TestParamInfo<ModelCase>& test) {
        std::string name = test.param.model;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

// Small enough to lower quickly: the stack on 16 tiles.
model::TransformerEncoderConfig on_few_tiles(model::TransformerEncoderConfig config) {
    // Both fields are overridden together; the rest of the imported configuration is planned
    // unchanged.
    config.tile_count = 16;
    config.shard_rows = 16;
    return config;
}

TEST(ImportOnnx, ImportedStacksPlanLowerAndVerify) {
    // Only models with a fixed batch and sequence are used, because the import here passes no
    // options.
    for (const std::string model : {"separate.opset13", "stock.opset17"}) {
        SCOPED_TRACE(model);
        const Result<ImportedEncoder> imported = import_onnx(model_directory() / (model + ".onnx"));
        ASSERT_TRUE(imported.has_value()) << describe(imported.error());
        const Result<model::TransformerEncoderPlan> plan =
            model::plan_transformer_encoder(on_few_tiles(imported->config));
        ASSERT_TRUE(plan.has_value()) << describe(plan.error());
        // Both models have two layers, so the plan must hold one entry for each.
        EXPECT_EQ(plan->layers.size(), 2u);
        expect_lowers_verified(plan->schedule);
    }
}

// The gemm model leaves batch and sequence dynamic. Batch 1 and sequence 64 differ from the 2 and
// 32 used above, so the config must take its sizes from the options and the plan must accept them.
TEST(ImportOnnx, DynamicBatchAndSequenceComeFromTheOptions) {
    const std::filesystem::path path = model_directory() / "gemm.opset17.onnx";
    const Result<ImportedEncoder> imported = import_onnx(path, {.batch = 1, .sequence = 64});
    ASSERT_TRUE(imported.has_value()) << describe(imported.error());
    EXPECT_EQ(imported->config.batch, 1);
    EXPECT_EQ(imported->config.sequence, 64);
    const Result<model::TransformerEncoderPlan> plan =
        model::plan_transformer_encoder(on_few_tiles(imported->config));
    ASSERT_TRUE(plan.has_value()) << describe(plan.error());
}

}  // namespace
}  // namespace vexa::onnx
