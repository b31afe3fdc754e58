// The strongest check of the composition: a scaled-down encoder stack is lowered and run on the
// reference device (vexa::device), which replays every exchange word on the fabric's timing and
// runs the kernel catalogue's kernels at the addresses the lowering resolved; its output is
// compared with a plain CPU reference of the same layers. The element arrangement of every
// operand is the catalogue's (vexa/target/kernel_catalogue.hpp): activations in the A16 panel
// form, GEMM outputs in the C16 (row-major) form, weight blocks row-major.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"
#include "vexa/device.hpp"

namespace vexa::model {
namespace {

using Matrix = std::vector<std::vector<float>>;

// Rounds through _Float16 so that reference inputs and parameters are exactly the values the
// device stores in FP16.
float round_f16(float value) {
    return static_cast<float>(static_cast<_Float16>(value));
}

// Exact erf form of GeLU rather than a tanh approximation.
float gelu(float x) {
    return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f)));
}

// A deterministic value in [-scale, scale).
float pseudo_random(std::uint64_t seed, float scale) {
    // One linear-congruential step, then two xor-shift and multiply mixes, so nearby seeds give
    // unrelated results.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    seed ^= seed >> 33;
    seed *= 0xff51afd7ed558ccdull;
    seed ^= seed >> 33;
    // seed % 20001 lies in 0 to 20000. Dividing by 10000 and subtracting 1 maps it to -1 to 1, so
    // 0 gives -scale and 10000 gives 0.
    return (static_cast<float>(seed % 20001) / 10000.0f - 1.0f) * scale;
}

// The seed of each element mixes the matrix seed, its row and its column, so matrices with
// different seeds differ, and each value is FP16-rounded.
Matrix random_matrix(std::size_t rows, std::size_t columns, std::uint64_t seed, float scale) {
    Matrix m(rows, std::vector<float>(columns));
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            m[r][c] = round_f16(pseudo_random(seed * 1000003 + r * 4099 + c, scale));
        }
    }
    return m;
}

// Weights are input x output matrices and biases are 1-row matrices. Each norm has two rows: row 0
// scales and row 1 shifts, as layer_norm reads them.
struct ReferenceLayer {
    Matrix qkv_weights, qkv_bias, output_weights, output_bias, up_weights, up_bias, down_weights,
        down_bias, attention_norm, output_norm;
};

ReferenceLayer random_layer(std::uint64_t seed, std::size_t hidden, std::size_t feed_forward) {
    // Scales draw by 1 / sqrt of the input width: hidden 64 gives 0.125, and feed-forward 256
    // gives 0.0625 for the down weights.
    const float hidden_scale = 1.0f / std::sqrt(static_cast<float>(hidden));
    const float feed_forward_scale = 1.0f / std::sqrt(static_cast<float>(feed_forward));
    ReferenceLayer layer{
        .qkv_weights = random_matrix(hidden, 3 * hidden, seed + 1, 2.0f * hidden_scale),
        .qkv_bias = random_matrix(1, 3 * hidden, seed + 2, 0.1f),
        .output_weights = random_matrix(hidden, hidden, seed + 3, hidden_scale),
        .output_bias = random_matrix(1, hidden, seed + 4, 0.1f),
        .up_weights = random_matrix(hidden, feed_forward, seed + 5, hidden_scale),
        .up_bias = random_matrix(1, feed_forward, seed + 6, 0.1f),
        .down_weights = random_matrix(feed_forward, hidden, seed + 7, feed_forward_scale),
        .down_bias = random_matrix(1, hidden, seed + 8, 0.1f),
        .attention_norm = random_matrix(2, hidden, seed + 9, 0.2f),
        .output_norm = random_matrix(2, hidden, seed + 10, 0.2f)};
    // Row 0 of each norm moves from [-0.2, 0.2] to [0.8, 1.2] and is rounded again; row 1 stays
    // near zero.
    for (Matrix* norm : {&layer.attention_norm, &layer.output_norm}) {
        for (float& scale : (*norm)[0]) {
            scale = round_f16(scale + 1.0f);
        }
    }
    return layer;
}

// Computes a x b plus the bias row, accumulating in float from the bias. b.size() is the shared
// inner width, and b[0] must exist.
Matrix multiply(const Matrix& a, const Matrix& b, const Matrix& bias) {
    Matrix c(a.size(), std::vector<float>(b[0].size()));
    for (std::size_t r = 0; r < a.size(); ++r) {
        for (std::size_t j = 0; j < b[0].size(); ++j) {
            float sum = bias[0][j];
            for (std::size_t i = 0; i < b.size(); ++i) {
                sum += a[r][i] * b[i][j];
            }
            c[r][j] = sum;
        }
    }
    return c;
}

// Normalises each row with its mean and population variance (dividing by the row width), then
// applies row 0 as scale and row 1 as shift.
Matrix layer_norm(const Matrix& x, const Matrix& parameters, float epsilon) {
    Matrix y = x;
    for (std::size_t r = 0; r < x.size(); ++r) {
        float mean = 0.0f, variance = 0.0f;
        for (float value : x[r]) {
            mean += value;
        }
        mean /= static_cast<float>(x[r].size());
        for (float value : x[r]) {
            variance += (value - mean) * (value - mean);
        }
        variance /= static_cast<float>(x[r].size());
        for (std::size_t c = 0; c < x[r].size(); ++c) {
            y[r][c] = (x[r][c] - mean) / std::sqrt(variance + epsilon) * parameters[0][c] +
                      parameters[1][c];
        }
    }
    return y;
}

// One encoder layer in plain FP32 arithmetic.
Matrix reference_layer(const Matrix& x, const ReferenceLayer& p,
                       const TransformerEncoderConfig& config, float epsilon) {
    // d is the head width: hidden 64 with 2 heads gives 32.
    const std::size_t hidden = config.hidden, d = hidden / config.heads;
    // qkv columns hold queries in [0, hidden), keys in [hidden, 2 hidden) and values in [2 hidden,
    // 3 hidden). Head h uses the d columns from h x d within each.
    const Matrix qkv = multiply(x, p.qkv_weights, p.qkv_bias);
    Matrix attended(x.size(), std::vector<float>(hidden));
    for (std::size_t sequence = 0; sequence < config.batch; ++sequence) {
        // Rows of sequence s start at s x sequence length. Each query attends only to keys of its
        // own sequence, with no mask.
        const std::size_t first = sequence * config.sequence;
        for (std::size_t head = 0; head < config.heads; ++head) {
            for (std::size_t q = first; q < first + config.sequence; ++q) {
                std::vector<float> scores(config.sequence);
                // Subtracting the row maximum before exp keeps every term at most 1. The weighted
                // sum is divided by the total afterwards, which gives the softmax.
                float maximum = -INFINITY;
                for (std::size_t k = 0; k < config.sequence; ++k) {
                    float sum = 0.0f;
                    for (std::size_t c = 0; c < d; ++c) {
                        sum += qkv[q][head * d + c] * qkv[first + k][hidden + head * d + c];
                    }
                    scores[k] = sum / std::sqrt(static_cast<float>(d));
                    maximum = std::max(maximum, scores[k]);
                }
                float total = 0.0f;
                for (float& score : scores) {
                    score = std::exp(score - maximum);
                    total += score;
                }
                for (std::size_t c = 0; c < d; ++c) {
                    float sum = 0.0f;
                    for (std::size_t k = 0; k < config.sequence; ++k) {
                        sum += scores[k] * qkv[first + k][2 * hidden + head * d + c];
                    }
                    attended[q][head * d + c] = sum / total;
                }
            }
        }
    }
    // Output projection plus the residual x, then layer norm; the feed-forward block below repeats
    // this with GeLU and its own residual.
    Matrix a = multiply(attended, p.output_weights, p.output_bias);
    for (std::size_t r = 0; r < a.size(); ++r) {
        for (std::size_t c = 0; c < hidden; ++c) {
            a[r][c] += x[r][c];
        }
    }
    const Matrix y = layer_norm(a, p.attention_norm, epsilon);
    Matrix u = multiply(y, p.up_weights, p.up_bias);
    for (auto& row : u) {
        for (float& value : row) {
            value = gelu(value);
        }
    }
    Matrix z = multiply(u, p.down_weights, p.down_bias);
    for (std::size_t r = 0; r < z.size(); ++r) {
        for (std::size_t c = 0; c < hidden; ++c) {
            z[r][c] += y[r][c];
        }
    }
    return layer_norm(z, p.output_norm, epsilon);
}

using device::DeviceMemory;
using device::HostMatrix;
using device::HostTensor;
using device::TensorRole;

// Flattens rows into one row-major value list. m.at(0) throws on an empty matrix, and every row is
// assumed to have the same width.
HostMatrix host(const Matrix& m) {
    HostMatrix h{.rows = static_cast<std::uint32_t>(m.size()),
                 .columns = static_cast<std::uint32_t>(m.at(0).size()),
                 .values = {}};
    for (const auto& row : m) {
        h.values.insert(h.values.end(), row.begin(), row.end());
    }
    return h;
}

// Describes a tensor spread over row shards, taking its width from the first shard. Pieces default
// to the A16 arrangement, and norm parameters pass RowMajor.
HostTensor shard_tensor(std::string name, TensorRole role, std::size_t rows,
                        const std::vector<RowShardPlacement>& shards,
                        Arrangement arrangement = Arrangement::A16) {
    return HostTensor{.name = std::move(name),
                      .role = role,
                      .rows = static_cast<std::uint32_t>(rows),
                      .columns = shards.at(0).columns,
                      .element = ElementType::F16,
                      .pieces = device::row_shard_pieces(shards, arrangement)};
}

void store(DeviceMemory& memory, const HostTensor& tensor, const Matrix& values) {
    // The ASSERT returns only from this helper, so a failed write is reported but the test keeps
    // running.
    const auto written = device::write_tensor(memory, tensor, host(values));
    ASSERT_TRUE(written.has_value()) << written.error();
}

// Writes weight blocks row-major from the full matrix. Every bias block becomes a 1-row piece
// covering its columns, so blocks that share columns each receive the same values.
void store_projection(DeviceMemory& memory, const EncoderProjection& projection,
                      const Matrix& weights, const Matrix& bias) {
    const auto columns = static_cast<std::uint32_t>(weights.at(0).size());
    store(memory,
          HostTensor{.name = "weights",
                     .role = TensorRole::Parameter,
                     .rows = static_cast<std::uint32_t>(weights.size()),
                     .columns = columns,
                     .element = ElementType::F16,
                     .pieces = device::block_pieces(projection.weights, Arrangement::RowMajor)},
          weights);
    HostTensor bias_row{.name = "bias",
                        .role = TensorRole::Parameter,
                        .rows = 1,
                        .columns = columns,
                        .element = ElementType::F16,
                        .pieces = {}};
    for (const BlockPlacement& block : projection.bias) {
        bias_row.pieces.push_back({.tile = block.tile,
                                   .address = block.address,
                                   .row_start = 0,
                                   .rows = 1,
                                   .column_start = block.column_start,
                                   .columns = block.columns,
                                   .arrangement = Arrangement::RowMajor});
    }
    store(memory, bias_row, bias);
}

TEST(TransformerEncoderNumerics, ScaledDownStackMatchesTheCpuReference) {
    // Two sequences move gathered heads between tiles; six tiles give the feed-forward GEMMs two
    // waves, hence two bias adds and two copies of each bias; hidden 128 cuts the projections'
    // inputs into 128-column left blocks and joins the GeLU's blocks in pairs; 40 rows in shards
    // of 14, 13 and 13 give the attention large and small query and key blocks.
    struct Case {
        // batch, tiles and hidden must be given; sequence and shard_rows default to 32 and 16.
        std::uint16_t batch;
        std::uint16_t tiles;
        std::uint16_t hidden;
        std::uint16_t sequence = 32;
        std::uint16_t shard_rows = 16;
    };
    // The last case uses 40 rows with shard_rows 14.
    for (const Case run : {Case{1, 16, 64}, Case{2, 16, 64}, Case{1, 6, 64}, Case{1, 16, 128},
                           Case{1, 16, 64, 40, 14}}) {
        const std::uint16_t batch = run.batch;
        SCOPED_TRACE(testing::Message()
                     << "batch " << batch << ", tiles " << run.tiles << ", hidden " << run.hidden
                     << ", sequence " << run.sequence);
        const TransformerEncoderConfig config{.layers = 2,
                                              .hidden = run.hidden,
                                              .heads = 2,
                                              .feed_forward = 256,
                                              .sequence = run.sequence,
                                              .batch = batch,
                                              .tile_count = run.tiles,
                                              .shard_rows = run.shard_rows};
        auto plan = plan_transformer_encoder(config);
        ASSERT_TRUE(plan) << plan.error();
        // Sixteen tiles: the up-projection's 8 output blocks in one bias add; six tiles: two.
        EXPECT_EQ(plan->layers[0].feed_forward_up.bias.size(), run.tiles == 6 ? 8u : 4u);
        auto programs = lower_tile_programs(plan->schedule, exchange::Topology::m420());
        ASSERT_TRUE(programs) << programs.error();
        expect_verified(plan->schedule);
        expect_programs_verified(plan->schedule, *programs);

        // Number of activation rows, e.g. 2 sequences x 32 = 64.
        const std::size_t rows = std::size_t{config.sequence} * batch;
        // The planner keeps epsilon as raw bits; bit_cast turns them back into the float the
        // reference uses.
        const float epsilon = std::bit_cast<float>(config.epsilon_bits);
        DeviceMemory memory(config.tile_count);
        // expected starts as the input. Each pass replaces it with that layer's reference output,
        // so after the loop it holds the stack's expected result.
        Matrix expected = random_matrix(rows, config.hidden, 7, 1.0f);
        store(memory, shard_tensor("input", TensorRole::Input, rows, plan->layers[0].input),
              expected);
        for (std::size_t index = 0; index < plan->layers.size(); ++index) {
            const EncoderLayerTensors& layer = plan->layers[index];
            // Layer seeds 100 and 200 make random_layer use seeds 101 to 110 and 201 to 210, so no
            // two matrices share a seed.
            const ReferenceLayer parameters =
                random_layer(100 * (index + 1), config.hidden, config.feed_forward);
            store_projection(memory, layer.qkv, parameters.qkv_weights, parameters.qkv_bias);
            store_projection(memory, layer.attention_output, parameters.output_weights,
                             parameters.output_bias);
            store_projection(memory, layer.feed_forward_up, parameters.up_weights,
                             parameters.up_bias);
            store_projection(memory, layer.feed_forward_down, parameters.down_weights,
                             parameters.down_bias);
            store(memory,
                  shard_tensor("attention norm", TensorRole::Parameter, 2, layer.attention_norm,
                               Arrangement::RowMajor),
                  parameters.attention_norm);
            store(memory,
                  shard_tensor("output norm", TensorRole::Parameter, 2, layer.output_norm,
                               Arrangement::RowMajor),
                  parameters.output_norm);
            // Parameters are stored and the reference advanced in the same pass, so device and CPU
            // see identical values for each layer.
            expected = reference_layer(expected, parameters, config, epsilon);
        }

        // Hidden 128: every GEMM, the down projection (fed by joined GeLU blocks) included,
        // reads 128-column left blocks.
        std::uint64_t widest_left_block = 0;
        // Starting at the largest value lets the first GEMM's width replace it.
        std::uint64_t narrowest_left_block = UINT64_MAX;
        for (const LoweredTileProgram& program : *programs) {
            for (const LoweredTileStep& step : program.steps) {
                const auto* compute = step.compute();
                if (compute != nullptr &&
                    compute->command->specialization.operation.starts_with("gemm_f16_")) {
                    // Index 1 of the GEMM shape is read as the left-block width.
                    const std::uint64_t width = compute->command->specialization.shape[1];
                    widest_left_block = std::max(widest_left_block, width);
                    narrowest_left_block = std::min(narrowest_left_block, width);
                }
            }
        }
        EXPECT_EQ(widest_left_block, run.hidden == 128 ? 128u : 64u);
        // Equal minimum and maximum mean every GEMM in every tile program used one left-block
        // width.
        EXPECT_EQ(narrowest_left_block, widest_left_block);
        const auto report = device::run(memory, *programs, exchange::Topology::m420());
        ASSERT_TRUE(report.has_value()) << report.error();

        const auto output = device::read_tensor(
            memory, shard_tensor("output", TensorRole::Output, rows, plan->layers.back().output));
        ASSERT_TRUE(output.has_value()) << output.error();
        const HostMatrix& actual = *output;
        float worst = 0.0f;
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < config.hidden; ++c) {
                const float value =
                    actual.at(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
                // Stops at the first non-finite value and names its position.
                ASSERT_TRUE(std::isfinite(value)) << r << ", " << c;
                // Keeps the largest absolute difference over all elements.
                worst = std::max(worst, std::abs(value - expected[r][c]));
            }
        }
        // Layer-norm outputs are of order 1; FP16 storage between every kernel costs a few
        // units of 2^-11 per step.
        EXPECT_LT(worst, 0.05f);
        // The worst difference of each run is recorded in the test report under a name built from
        // batch, tiles, hidden and sequence.
        RecordProperty("worst_difference_batch_" + std::to_string(batch) + "_tiles_" +
                           std::to_string(run.tiles) + "_hidden_" + std::to_string(run.hidden) +
                           "_sequence_" + std::to_string(run.sequence),
                       std::to_string(worst));
    }
}

}  // namespace
}  // namespace vexa::model
