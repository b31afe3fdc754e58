// The committed models run on the reference device with the parameters the importer read, stored
// in the host tensors as the program image carries them, against the framework's own output.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "onnx/npy_file.hpp"
#include "verify_testing.hpp"
#include "vexa/compiler.hpp"
#include "vexa/device.hpp"
#include "vexa/onnx/encoder_parameters.hpp"
#include "vexa/onnx/import.hpp"
#include "vexa/tools/program_image.hpp"

namespace vexa::onnx {
namespace {

using device::HostMatrix;
using device::HostTensor;
using device::PlanTensors;
using device::TensorRole;
using testing::model_directory;
using testing::read_npy;

// The largest deviation from the framework's float32 output, relative to the larger of 1 and
// the output's magnitude (the outputs are layer-normed, of magnitude about 4), as
// device::deviation gives it. Measured over all eight models: 0.97e-3 to 1.35e-3 with FP16
// weights (largest absolute 5.2e-3; the gemm models' tanh GeLU gave 1.45e-3 computed in the erf
// form, 1.26e-3 in its own), 1.7e-2 to 2.4e-2 with FP8 weights (largest absolute 9.6e-2). Each
// bound is 2.5 to 3.7 times the largest measured.
constexpr float FP16_TOLERANCE = 5e-3f;
// The FP8 bound is 12 times the FP16 one, in line with the larger deviations measured above.
constexpr float FP8_TOLERANCE = 6e-2f;

// One model to run: the stem names its output array, and the style names the input array it shares
// with its other opset.
struct RunCase {
    // The model file's stem and the generator's name for its style.
    std::string model;
    std::string style;
    // The gemm models need batch 2 and sequence 32 because their batch is dynamic.
    ImportOptions options;
};

std::ostream& operator<<(std::ostream& os, const RunCase& c) {
    return os << c.model;
}

// Index 1 is separate.opset17 and index 3 is stock.opset17; the single tests below pick their
// models by these indices.
const RunCase COMMITTED[] = {
    {"separate.opset13", "separate", {}},
    {"separate.opset17", "separate", {}},
    {"stock.opset13", "stock", {}},
    {"stock.opset17", "stock", {}},
    {"gemm.opset13", "gemm", {.batch = 2, .sequence = 32}},
    {"gemm.opset17", "gemm", {.batch = 2, .sequence = 32}},
    {"fused.opset13", "fused", {}},
    {"fused.opset17", "fused", {}},
};

// A (batch, sequence, width) array as a matrix of its rows.
HostMatrix rows_of(const std::filesystem::path& path) {
    // A (2, 32, 64) array becomes 64 rows of 64 columns, in the same element order.
    const std::optional<FloatArray> array = read_npy(path);
    EXPECT_TRUE(array.has_value()) << path;
    // A missing or malformed file gives an empty matrix after a failure is recorded, so the
    // callers' row and column checks fail instead of reading garbage.
    if (!array || array->shape.size() != 3) {
        ADD_FAILURE() << path << " is not a 3-D float32 array";
        return {};
    }
    return HostMatrix{.rows = static_cast<std::uint32_t>(array->shape[0] * array->shape[1]),
                      .columns = static_cast<std::uint32_t>(array->shape[2]),
                      .values = array->values};
}

// An imported model planned on few tiles, lowered and verified, with its parameters stored.
struct Compiled {
    // All four members are moved out of the compile steps, so a Compiled owns its schedule,
    // programs and host tensors independently of the import.
    ImportedEncoder model;
    Schedule schedule;
    std::vector<LoweredTileProgram> programs;
    PlanTensors host;
};

// Order: import, fix tiles, shard rows and weight type, plan, lower for the m420 topology, verify
// the schedule and the programs, lay out the host tensors, then store the imported parameters in
// them. Any failure records an error and returns nothing.
std::optional<Compiled> compile(const RunCase& c, model::EncoderWeightType weights) {
    Result<ImportedEncoder> imported =
        import_onnx(model_directory() / (c.model + ".onnx"), c.options);
    EXPECT_TRUE(imported.has_value()) << describe(imported.error());
    if (!imported) {
        return std::nullopt;
    }
    model::TransformerEncoderConfig config = imported->config;
    config.tile_count = 16;
    config.shard_rows = 16;
    config.weight_type = weights;
    Result<model::TransformerEncoderPlan> plan = model::plan_transformer_encoder(config);
    EXPECT_TRUE(plan.has_value()) << describe(plan.error());
    if (!plan) {
        return std::nullopt;
    }
    auto programs = lower_tile_programs(plan->schedule, exchange::Topology::m420());
    EXPECT_TRUE(programs.has_value()) << programs.error();
    if (!programs) {
        return std::nullopt;
    }
    expect_verified(plan->schedule);
    expect_programs_verified(plan->schedule, *programs);
    // The tensors are laid out from the same config the planner used, weight type included, so the
    // stored constants match the plan.
    PlanTensors host = device::transformer_encoder_tensors(*plan, config);
    const Result<void> stored = store_encoder_parameters(*imported, host);
    EXPECT_TRUE(stored.has_value()) << describe(stored.error());
    return Compiled{std::move(*imported), std::move(plan->schedule), std::move(*programs),
                    std::move(host)};
}

// Writes the input and every constant, runs, and reads the output back.
std::optional<HostMatrix> run(const Schedule& schedule,
                              std::span<const LoweredTileProgram> programs, const PlanTensors& host,
                              const HostMatrix& input) {
    // Fresh memory on every call, so two runs share no state.
    device::DeviceMemory memory(schedule.tile_count);
    for (const HostTensor& tensor : host.tensors) {
        // Input tensors take the given matrix and Parameter tensors take their stored constant
        // bytes; every other role is written nothing and counts as success.
        const device::Result<void> written =
            tensor.role == TensorRole::Input
                ? device::write_tensor(memory, tensor, input)
                : (tensor.role == TensorRole::Parameter
                       ? device::write_tensor_bytes(memory, tensor, tensor.constant)
                       : device::Result<void>{});
        EXPECT_TRUE(written.has_value()) << tensor.name << ": " << written.error();
        if (!written) {
            return std::nullopt;
        }
    }
    // The programs run against the same topology they were lowered for.
    const auto report = device::run(memory, programs, exchange::Topology::m420());
    EXPECT_TRUE(report.has_value()) << report.error();
    if (!report) {
        return std::nullopt;
    }
    // The output is looked up by the plan's name "output", whatever the model calls it.
    auto output = device::read_tensor(memory, *host.find("output"));
    EXPECT_TRUE(output.has_value()) << output.error();
    return output ? std::optional(std::move(*output)) : std::nullopt;
}

// The run of `c`'s model on its stored input, against the framework's output.
void expect_matches_framework(const RunCase& c, model::EncoderWeightType weights, float tolerance) {
    // The input comes from the style's array, shared by both opsets, and the expected output from
    // the model's own array.
    const std::optional<Compiled> compiled = compile(c, weights);
    ASSERT_TRUE(compiled.has_value());
    const HostMatrix input = rows_of(model_directory() / (c.style + ".input.npy"));
    const HostMatrix expected = rows_of(model_directory() / (c.model + ".output.npy"));
    const std::optional<HostMatrix> output =
        run(compiled->schedule, compiled->programs, compiled->host, input);
    ASSERT_TRUE(output.has_value());
    ASSERT_EQ(output->rows, expected.rows);
    ASSERT_EQ(output->columns, expected.columns);
    const device::Deviation d = device::deviation(*output, expected);
    // Only the relative deviation is checked; the absolute one is printed to help explain a
    // failure.
    EXPECT_LE(d.relative, tolerance) << "largest absolute deviation " << d.absolute;
}

class CommittedModel : public ::testing::TestWithParam<RunCase> {};

TEST_P(CommittedModel, RunsAsTheFrameworkDoesWithFp16Weights) {
    expect_matches_framework(GetParam(), model::EncoderWeightType::F16, FP16_TOLERANCE);
}

INSTANTIATE_TEST_SUITE_P(Committed, CommittedModel, ::testing::ValuesIn(COMMITTED),
                         [](const ::testing::TestParamInfo<RunCase>& test) {
                             std::string name = test.param.model;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// FP8 is checked on one model only, stock.opset17.
TEST(RunImportedModel, RunsAsTheFrameworkDoesWithFp8Weights) {
    expect_matches_framework(COMMITTED[3], model::EncoderWeightType::F8, FP8_TOLERANCE);
}

// The bits of a run's output.
std::vector<std::uint32_t> bits_of(const HostMatrix& matrix) {
    std::vector<std::uint32_t> bits;
    for (const float value : matrix.values) {
        bits.push_back(std::bit_cast<std::uint32_t>(value));
    }
    return bits;
}

// Writes the program image, reads it back, requires the host tensors to survive unchanged, and
// requires a run from the image to give exactly the bits of the run from memory.
TEST(RunImportedModel, TheImageCarriesTheParametersAndRunsToTheSameBits) {
    const RunCase& c = COMMITTED[1];
    const std::optional<Compiled> compiled = compile(c, model::EncoderWeightType::F16);
    ASSERT_TRUE(compiled.has_value());
    const HostMatrix input = rows_of(model_directory() / (c.style + ".input.npy"));
    const std::optional<HostMatrix> in_memory =
        run(compiled->schedule, compiled->programs, compiled->host, input);
    ASSERT_TRUE(in_memory.has_value());

    auto bytes = tools::write_program_image(compiled->schedule, compiled->programs, compiled->host);
    ASSERT_TRUE(bytes) << bytes.error();
    auto image = tools::read_program_image(*bytes);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->host, compiled->host);
    const std::optional<HostMatrix> from_image =
        run(image->schedule, image->programs, image->host, input);
    ASSERT_TRUE(from_image.has_value());
    EXPECT_EQ(bits_of(*from_image), bits_of(*in_memory));
}

// The separate model's import and its plan on few tiles, for the mapping's own checks.
struct Mapped {
    ImportedEncoder model;
    PlanTensors host;
};

// planned_layers changes only the plan: the model still has its two layers, so separate_model(1)
// gives a model with more layers than its plan. On failure it records the error and returns an
// empty Mapped; value_or avoids reading an error as a value.
Mapped separate_model(std::uint16_t planned_layers = 2) {
    Result<ImportedEncoder> imported = import_onnx(model_directory() / "separate.opset13.onnx");
    EXPECT_TRUE(imported.has_value()) << describe(imported.error());
    model::TransformerEncoderConfig config = imported.value_or(ImportedEncoder{}).config;
    config.layers = planned_layers;
    config.tile_count = 16;
    config.shard_rows = 16;
    Result<model::TransformerEncoderPlan> plan = model::plan_transformer_encoder(config);
    EXPECT_TRUE(plan.has_value()) << describe(plan.error());
    if (!imported || !plan) {
        return {};
    }
    return {std::move(*imported), device::transformer_encoder_tensors(*plan, config)};
}

TEST(EncoderParameters, SplitsTheFusedProjectionAndNamesEveryParameter) {
    const Mapped mapped = separate_model();
    // The result is keyed by the plan's tensor names, and it must hold exactly one entry for each
    // Parameter tensor.
    const Result<device::HostValues> values = encoder_parameters(mapped.model, mapped.host);
    ASSERT_TRUE(values.has_value()) << describe(values.error());
    std::size_t parameters = 0;
    for (const HostTensor& tensor : mapped.host.tensors) {
        if (tensor.role == TensorRole::Parameter) {
            ++parameters;
            EXPECT_TRUE(values->contains(tensor.name)) << tensor.name;
        }
    }
    EXPECT_EQ(values->size(), parameters);

    const std::uint32_t hidden = mapped.model.config.hidden;
    // The fused weight is hidden rows by 3 × hidden columns, and the bias is one row; part p holds
    // columns p × hidden onward. With hidden 64, the key's last corner is index 63 × 192 + 64 + 63
    // = 12223.
    for (const std::string role : {"weight", "bias"}) {
        const FloatArray& fused = mapped.model.weights.at(weight_name(1, "qkv." + role));
        const std::uint32_t rows = role == "weight" ? hidden : 1;
        const char* parts[] = {"query", "key", "value"};
        for (std::uint32_t part = 0; part < 3; ++part) {
            SCOPED_TRACE(std::string(parts[part]) + " " + role);
            const HostMatrix& split =
                values->at("layer.1.attention." + std::string(parts[part]) + "." + role);
            ASSERT_EQ(split.rows, rows);
            ASSERT_EQ(split.columns, hidden);
            // Only the four corners of each part are compared, which is enough to catch an offset
            // or a transposed split.
            for (const std::uint32_t r : {0u, rows - 1}) {
                for (const std::uint32_t column : {0u, hidden - 1}) {
                    EXPECT_EQ(split.at(r, column),
                              fused.values[std::size_t{r} * 3 * hidden + part * hidden + column]);
                }
            }
        }
    }
    // The model's output_norm.shift is stored under the plan's name layer.0.output.norm.bias.
    EXPECT_EQ(values->at("layer.0.output.norm.bias").values,
              mapped.model.weights.at(weight_name(0, "output_norm.shift")).values);
}

TEST(EncoderParameters, StoresConstantsAndTheModelsNames) {
    Mapped mapped = separate_model();
    ASSERT_TRUE(store_encoder_parameters(mapped.model, mapped.host).has_value());
    for (const HostTensor& tensor : mapped.host.tensors) {
        // After storing, exactly the Parameter tensors carry constants.
        EXPECT_EQ(tensor.constant.empty(), tensor.role != TensorRole::Parameter) << tensor.name;
    }
    // The model calls its input what the plan does, and its output otherwise.
    EXPECT_EQ(mapped.model.input_name, "hidden_states");
    EXPECT_EQ(mapped.model.output_name, "last_hidden_state");
    // find also matches the alias, so the model's output name reaches the tensor the plan calls
    // "output".
    const HostTensor* output = mapped.host.find("last_hidden_state");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->name, "output");
    // The model's input name equals the plan's, so no alias is set.
    EXPECT_EQ(mapped.host.find("hidden_states")->alias, "");
}

TEST(EncoderParameters, RefusesParametersThePlanCannotTake) {
    const Mapped mapped = separate_model();
    const Mapped one_layer = separate_model(1);
    struct Case {
        std::string name;
        std::function<void(ImportedEncoder&)> change;
        const PlanTensors* host;
        std::string message;
    };
    // Sets the last dimension to `columns` and resizes the values to rows × columns, where rows is
    // the first dimension of a 2-D array and 1 otherwise.
    const auto resize = [](std::string name, std::uint64_t columns) {
        return [name, columns](ImportedEncoder& model) {
            FloatArray& array = model.weights.at(name);
            const std::uint64_t rows = array.shape.size() == 2 ? array.shape[0] : 1;
            array.shape.back() = columns;
            array.values.resize(rows * columns);
        };
    };
    // Messages name model parameters when the model is missing one or its fused projection will
    // not split, and plan names once a parameter is mapped. 191 is not a multiple of 3, and 63 is
    // one short of the 64 the shape needs.
    const std::vector<Case> cases{
        {"missing parameter",
         [](ImportedEncoder& model) { model.weights.erase(weight_name(1, "output_norm.shift")); },
         &mapped.host, "the model has no parameter \"layer.1.output_norm.shift\""},
        {"other shape", resize(weight_name(0, "feed_forward_up.bias"), 255), &mapped.host,
         "parameter \"layer.0.intermediate.bias\" is 1 x 255 in the model and 1 x 256 in the "
         "plan"},
        {"fused projection that does not split", resize(weight_name(0, "qkv.weight"), 191),
         &mapped.host,
         "parameter \"layer.0.qkv.weight\" has 191 columns, which do not split into query, key "
         "and value"},
        {"values that do not fill the shape",
         [](ImportedEncoder& model) {
             model.weights.at(weight_name(0, "attention_norm.scale")).values.pop_back();
         },
         &mapped.host, "parameter \"layer.0.attention_norm.scale\" holds 63 values for its shape"},
        {"more layers than the plan", [](ImportedEncoder&) {}, &one_layer.host,
         "the plan has no parameter \"layer.1."},
        {"fewer layers than the plan", [](ImportedEncoder& model) { model.config.layers = 1; },
         &mapped.host, "the model gives no values for the plan's parameter \"layer.1."},
    };
    for (const Case& c : cases) {
        ImportedEncoder model = mapped.model;
        c.change(model);
        const Result<device::HostValues> values = encoder_parameters(model, *c.host);
        ASSERT_FALSE(values.has_value()) << c.name;
        // find(...) == 0 checks a prefix, not the whole message.
        EXPECT_EQ(to_string(values.error()).find("invalid graph: " + c.message), 0u)
            << c.name << ": " << to_string(values.error());
        // Stores into a copy and requires the copy to be unchanged after a refusal, so nothing may
        // be written until every check has passed.
        PlanTensors host = *c.host;
        EXPECT_FALSE(store_encoder_parameters(model, host).has_value()) << c.name;
        EXPECT_EQ(host, *c.host) << c.name;
    }
}

}  // namespace
}  // namespace vexa::onnx
