// The host tensors every plan names, run on the device against the float32 reference.
#include "vexa/device/plan_tensors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "device_testing.hpp"

namespace vexa::device {
namespace {

using namespace testing;

// The data region every plan in this file is placed in: each config below passes this same pair as
// data_base and data_limit.
constexpr std::uint32_t DATA_BASE = 0xa0000;
constexpr std::uint32_t DATA_LIMIT = 0xe8000;

// Pairs a plan's schedule, which is lowered and run on the device model, with the host tensors
// used to write the inputs, read the output back and compute the float32 reference.
struct Planned {
    Schedule schedule;
    PlanTensors host;
};

// Plans a blocked GEMM in the given element type, with an input of 40 x 64 and weights of 64 x
// 128, over six tiles. It returns the schedule together with the tensors that blocked_gemm_tensors
// derives from the plan and the same config.
Planned gemm(GemmDataType type) {
    BlockedGemmConfig config{.rows = 40,
                             .inner_dimension = 64,
                             .columns = 128,
                             .block_dimension = 64,
                             .inner_block_dimension = 32,
                             .row_block_dimension = 20,
                             .tile_count = 6,
                             .data_base = DATA_BASE,
                             .data_limit = DATA_LIMIT,
                             .data_type = type,
                             .retain_profile_metadata = true};
    auto plan = plan_blocked_gemm(config);
    // ASSERT_ cannot be used in a function that returns a value, so a refused plan is recorded
    // with EXPECT_TRUE and the planner's message.
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return {plan->schedule, blocked_gemm_tensors(*plan, config)};
}

// Plans a two-layer MLP with batch 32 and width 64 over eight tiles, in the given element type.
Planned mlp_plan(GemmDataType type) {
    const mlp::BlockedMlpConfig config{.batch = 32,
                                       .width = 64,
                                       .layers = 2,
                                       .block_dimension = 64,
                                       .inner_block_dimension = 64,
                                       .row_block_dimension = 16,
                                       .tile_count = 8,
                                       .data_base = DATA_BASE,
                                       .data_limit = DATA_LIMIT,
                                       .data_type = type};
    auto plan = mlp::plan_blocked_mlp(config);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return {plan->schedule, blocked_mlp_tensors(*plan, config)};
}

// Plans an affine layer norm over 40 rows of 64 columns. Its row block of 12 does not divide the
// 40 rows evenly.
Planned layer_norm_plan() {
    // Epsilon is passed as the raw bit pattern of the float 1e-5, taken with std::bit_cast.
    const rowwise::AffineLayerNormConfig config{
        .rows = 40,
        .columns = 64,
        .row_block_dimension = 12,
        .tile_count = 8,
        .data_base = DATA_BASE,
        .data_limit = DATA_LIMIT,
        .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)};
    auto plan = rowwise::plan_affine_layer_norm_f16(config);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return {plan->schedule, layer_norm_tensors(*plan, config)};
}

// Queries of 24 rows against keys of 40, heads of 22 columns (padded to 32), two sequences.
Planned attention_plan() {
    // A hidden size of 88 over 4 heads gives the 22 columns per head named in the comment above.
    const attention::FlashAttentionConfig config{.batch_size = 2,
                                                 .query_sequence_length = 24,
                                                 .sequence_length = 40,
                                                 .hidden_size = 88,
                                                 .attention_heads = 4,
                                                 .tile_count = 16,
                                                 .data_base = DATA_BASE,
                                                 .data_limit = DATA_LIMIT};
    auto plan = attention::plan_flash_attention(config);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return {plan->schedule, flash_attention_tensors(*plan, config)};
}

// Plans a two-layer encoder with hidden size 64, 2 heads and a feed-forward width of 128. Sequence
// 32 times batch 2 gives the 64 rows of its hidden_states, as the names test below expects.
Planned encoder(model::EncoderWeightType weights) {
    const model::TransformerEncoderConfig config{.layers = 2,
                                                 .hidden = 64,
                                                 .heads = 2,
                                                 .feed_forward = 128,
                                                 .sequence = 32,
                                                 .batch = 2,
                                                 .weight_type = weights,
                                                 .tile_count = 6,
                                                 .shard_rows = 16};
    auto plan = model::plan_transformer_encoder(config);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return {plan->schedule, transformer_encoder_tensors(*plan, config)};
}

// Every element of the tensor lies in some piece.
bool covered(const HostTensor& tensor) {
    // Holds one flag per element in row-major order. The row count is widened to size_t before
    // multiplying so the product cannot wrap in 32 bits.
    std::vector<bool> seen(std::size_t{tensor.rows} * tensor.columns, false);
    for (const TensorPiece& piece : tensor.pieces) {
        for (std::uint32_t r = piece.row_start; r < piece.row_start + piece.rows; ++r) {
            for (std::uint32_t c = piece.column_start; c < piece.column_start + piece.columns;
                 ++c) {
                // at() throws when a piece reaches past the tensor's shape, so such a piece fails
                // the test instead of writing past the vector. Overlapping pieces just set a flag
                // twice, so disjointness is not checked.
                seen.at(std::size_t{r} * tensor.columns + c) = true;
            }
        }
    }
    // True only when every element was marked by some piece. A tensor with no elements counts as
    // covered.
    return std::ranges::all_of(seen, [](bool element) { return element; });
}

// For each plan this checks that tensor names are unique and that pieces cover each tensor, then
// fills every non-output tensor with seeded random values. It runs the lowered schedule on the
// device with the m420 topology and compares the single output with the float32 reference within
// the plan's tolerance.
TEST(DevicePlanTensors, EveryPlanRunsToItsReference) {
    // Each case is built lazily by name, and the SCOPED_TRACE below tags any failure with that
    // name. The FP8 cases pass a scale to the weight type as given.
    const std::vector<std::pair<std::string, std::function<Planned()>>> cases{
        {"GEMM FP32", [] { return gemm(GemmDataType::F32{}); }},
        {"GEMM FP16", [] { return gemm(GemmDataType::F16{}); }},
        {"GEMM FP8 weights", [] { return gemm(GemmDataType::F16F8Weights{.scale = -3}); }},
        {"MLP FP32", [] { return mlp_plan(GemmDataType::F32{}); }},
        {"MLP FP8 weights", [] { return mlp_plan(GemmDataType::F16F8Weights{.scale = -2}); }},
        {"layer norm", layer_norm_plan},
        {"attention", attention_plan},
        {"encoder FP16", [] { return encoder(model::EncoderWeightType::F16); }},
        {"encoder FP8 weights", [] { return encoder(model::EncoderWeightType::F8); }},
    };
    for (const auto& [name, build] : cases) {
        SCOPED_TRACE(name);
        const Planned planned = build();
        DeviceMemory memory(planned.schedule.tile_count);
        HostValues stored;
        std::set<std::string> names;
        // The seed restarts at 1 for each case so every case is reproducible. It is incremented
        // before each use, so the first tensor gets seed 2 and each later tensor a different seed.
        std::uint64_t seed = 1;
        for (const HostTensor& tensor : planned.host.tensors) {
            // insert(...).second is false when the name is already in the set, which flags a
            // duplicate.
            EXPECT_TRUE(names.insert(tensor.name).second) << tensor.name << " named twice";
            EXPECT_TRUE(covered(tensor)) << tensor.name;
            // Output tensors get no values: the device writes them. They are still checked above
            // for a unique name and full coverage.
            if (tensor.role == TensorRole::Output) {
                continue;
            }
            // Weights of an inner dimension n at 1/sqrt(n), so every output stays of order 1.
            const float scale = tensor.rows > 1 && tensor.role == TensorRole::Parameter
                                    ? 1.0f / std::sqrt(static_cast<float>(tensor.rows))
                                    : 1.0f;
            const HostMatrix values =
                random_matrix(tensor.rows, tensor.columns, ++seed, scale, false);
            // A failed write ends the whole test, not just this case.
            ASSERT_TRUE(write_tensor(memory, tensor, values).has_value()) << tensor.name;
            // The reference starts from the values as the device holds them.
            stored.emplace(tensor.name, read_tensor(memory, tensor).value());
        }
        // The schedule is lowered to device programs and run against the memory filled above.
        const auto report = run(memory, lower(planned.schedule), exchange::Topology::m420());
        ASSERT_TRUE(report.has_value()) << report.error();
        // The reference is computed from the host description and the values as read back, so
        // rounding to the device element type is already included in its inputs.
        const auto expected = reference_outputs(planned.host, stored);
        ASSERT_TRUE(expected.has_value()) << expected.error();
        // Each plan here must yield exactly one reference output, the tensor named "output".
        ASSERT_EQ(expected->size(), 1u);
        const HostTensor* output = planned.host.find("output");
        ASSERT_NE(output, nullptr);
        const auto actual = read_tensor(memory, *output);
        ASSERT_TRUE(actual.has_value()) << actual.error();
        // The relative deviation must stay within the tolerance reference_tolerance gives for this
        // plan; the absolute deviation is printed on failure.
        const Deviation d = deviation(*actual, expected->at("output"));
        EXPECT_LE(d.relative, reference_tolerance(planned.host).relative) << d.absolute;
        // A run that left the output untouched would not pass: the reference is not all zeros.
        EXPECT_GT(deviation(HostMatrix{.rows = actual->rows,
                                       .columns = actual->columns,
                                       .values = std::vector<float>(actual->values.size())},
                            expected->at("output"))
                      .absolute,
                  0.1f);
    }
}

// Checks that the encoder's tensors carry the listed names, roles, shapes and element types. With
// F8 weights, the weight matrices are stored as F8E4M3 while the biases, norm parameters, input
// and output stay F16.
TEST(DevicePlanTensors, EncoderTensorsCarryImporterNames) {
    const PlanTensors host = encoder(model::EncoderWeightType::F8).host;
    struct Expected {
        std::string name;
        TensorRole role;
        std::uint32_t rows;
        std::uint32_t columns;
        ElementType element;
    };
    // The intermediate weight is 64 x 128, hidden by feed_forward, and the output weight is its
    // 128 x 64 transpose in shape. Biases and norm parameters are single rows.
    for (const Expected& e : std::vector<Expected>{
             {"hidden_states", TensorRole::Input, 64, 64, ElementType::F16},
             {"layer.0.attention.query.weight", TensorRole::Parameter, 64, 64, ElementType::F8E4M3},
             {"layer.0.attention.value.bias", TensorRole::Parameter, 1, 64, ElementType::F16},
             {"layer.1.attention.output.weight", TensorRole::Parameter, 64, 64,
              ElementType::F8E4M3},
             {"layer.1.attention.norm.weight", TensorRole::Parameter, 1, 64, ElementType::F16},
             {"layer.1.intermediate.weight", TensorRole::Parameter, 64, 128, ElementType::F8E4M3},
             {"layer.1.intermediate.bias", TensorRole::Parameter, 1, 128, ElementType::F16},
             {"layer.1.output.weight", TensorRole::Parameter, 128, 64, ElementType::F8E4M3},
             {"layer.1.output.norm.bias", TensorRole::Parameter, 1, 64, ElementType::F16},
             {"output", TensorRole::Output, 64, 64, ElementType::F16},
         }) {
        const HostTensor* tensor = host.find(e.name);
        ASSERT_NE(tensor, nullptr) << e.name;
        EXPECT_EQ(tensor->role, e.role) << e.name;
        EXPECT_EQ(tensor->rows, e.rows) << e.name;
        EXPECT_EQ(tensor->columns, e.columns) << e.name;
        EXPECT_EQ(tensor->element, e.element) << e.name;
    }
    // With two layers they are numbered 0 and 1, so there is no tensor for layer 2.
    EXPECT_EQ(host.find("layer.2.attention.query.weight"), nullptr);
}

// Each case must make reference_outputs fail, with an error containing the listed text.
TEST(DevicePlanTensors, ReferenceRefusesWhatItCannotCompute) {
    const PlanTensors host = gemm(GemmDataType::F32{}).host;
    const HostMatrix input = random_matrix(40, 64, 1, 1.0f, false);
    const HostMatrix weights = random_matrix(64, 128, 2, 1.0f, false);
    // This copy keeps the real tensors and gets valid values below, so its failure can only come
    // from the Unknown operator.
    PlanTensors unknown = host;
    unknown.op = PlanOperator::Unknown;
    struct Case {
        std::string name;
        PlanTensors host;
        HostValues values;
        std::string message;
    };
    // The "wrong shape" case passes the 40 x 64 input as the weights, and the message gives the
    // tensor's shape first and the values' shape second.
    for (const Case& c : std::vector<Case>{
             {"missing weights", host, {{"input", input}}, "no values for tensor \"weights\""},
             {"wrong shape",
              host,
              {{"input", input}, {"weights", input}},
              "tensor \"weights\" is 64 x 128, its values 40 x 64"},
             {"unknown operator",
              unknown,
              {{"input", input}, {"weights", weights}},
              "no reference is known"},
         }) {
        const auto outputs = reference_outputs(c.host, c.values);
        ASSERT_FALSE(outputs.has_value()) << c.name;
        // Only a substring is required, so the error may carry more text around the expected
        // message.
        EXPECT_NE(outputs.error().find(c.message), std::string::npos)
            << c.name << ": " << outputs.error();
    }
}

}  // namespace
}  // namespace vexa::device
