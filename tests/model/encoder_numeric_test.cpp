// The strongest check of the composition: a scaled-down encoder stack is run on a CPU
// interpretation of the kernels its schedule names, walked in phase order over byte-level SRAM per
// tile (exchange transfers copy bytes; kernels read and write at the addresses the lowering
// resolved), and its output is compared with a plain CPU reference of the same layers.
//
// Element arrangements the interpretation assumes (the library fixes only rectangles and
// addresses; these are the kernels' side of the contract):
//   A16   16-column panels, each holding all rows, 16 FP16 values per row;
//   C16   row-major FP16, 64 values per row;
//   weights (inner x 64 block) row-major; bias and layer-norm rows plain FP16 vectors;
//   attention query, key and value blocks row-major with padded_head_dimension columns; scores
//   and softmax weights row-major with key_block_columns columns, the softmax's row state
//   (block maximum, block sum as two floats) after its matrix; the accumulator row-major FP32
//   with head_dimension columns, its row state (running maximum, running sum) after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::model {
namespace {

using Matrix = std::vector<std::vector<float>>;

constexpr std::uint32_t SRAM_BYTES = 0xe8000;

float round_f16(float value) {
    return static_cast<float>(static_cast<_Float16>(value));
}

float gelu(float x) {
    return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f)));
}

// A deterministic value in [-scale, scale).
float pseudo_random(std::uint64_t seed, float scale) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    seed ^= seed >> 33;
    seed *= 0xff51afd7ed558ccdull;
    seed ^= seed >> 33;
    return (static_cast<float>(seed % 20001) / 10000.0f - 1.0f) * scale;
}

Matrix random_matrix(std::size_t rows, std::size_t columns, std::uint64_t seed, float scale) {
    Matrix m(rows, std::vector<float>(columns));
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            m[r][c] = round_f16(pseudo_random(seed * 1000003 + r * 4099 + c, scale));
        }
    }
    return m;
}

// Byte-level SRAM of every tile.
class Machine {
  public:
    explicit Machine(std::uint16_t tiles) : sram_(tiles, std::vector<std::uint8_t>(SRAM_BYTES)) {}

    std::uint8_t* at(std::uint16_t tile, std::uint32_t address, std::uint64_t bytes) {
        EXPECT_LE(address + bytes, SRAM_BYTES);
        return sram_.at(tile).data() + address;
    }
    float f16(std::uint16_t tile, std::uint32_t address) {
        _Float16 value;
        std::memcpy(&value, at(tile, address, 2), 2);
        return static_cast<float>(value);
    }
    void set_f16(std::uint16_t tile, std::uint32_t address, float value) {
        const auto half = static_cast<_Float16>(value);
        std::memcpy(at(tile, address, 2), &half, 2);
    }
    float f32(std::uint16_t tile, std::uint32_t address) {
        float value;
        std::memcpy(&value, at(tile, address, 4), 4);
        return value;
    }
    void set_f32(std::uint16_t tile, std::uint32_t address, float value) {
        std::memcpy(at(tile, address, 4), &value, 4);
    }

  private:
    std::vector<std::vector<std::uint8_t>> sram_;
};

// Byte offset of element (r, c) of an A16 rectangle of `rows` rows.
std::uint32_t a16(std::uint32_t rows, std::uint32_t r, std::uint32_t c) {
    return ((c / 16) * rows * 16 + r * 16 + c % 16) * 2;
}
std::uint32_t row_major(std::uint32_t columns, std::uint32_t r, std::uint32_t c) {
    return (r * columns + c) * 2;
}

std::uint64_t number(const LoweredComputeCommand& command, const char* key) {
    return std::stoull(command.metadata.at(key));
}

// One kernel, by its operation name, at the lowered addresses.
void run_kernel(Machine& m, std::uint16_t tile, const LoweredComputeCommand& k) {
    const std::string_view op = k.specialization.operation;
    const std::vector<std::uint64_t>& shape = k.specialization.shape;
    const std::uint32_t out = k.output_address;
    const std::vector<std::uint32_t>& in = k.input_addresses;
    if (op == "copy_u64") {
        std::memmove(m.at(tile, out, k.arguments[0] * 8ull),
                     m.at(tile, in[0], k.arguments[0] * 8ull), k.arguments[0] * 8ull);
    } else if (op.starts_with("gemm_f16_")) {
        const std::uint32_t rows = shape[0], inner = shape[1], columns = shape[2];
        const bool initialize = op.starts_with("gemm_f16_init");
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::uint32_t c = 0; c < columns; ++c) {
                float sum = initialize ? 0.0f : m.f16(tile, out + row_major(columns, r, c));
                for (std::uint32_t i = 0; i < inner; ++i) {
                    sum += m.f16(tile, in[0] + a16(rows, r, i)) *
                           m.f16(tile, in[1] + row_major(columns, i, c));
                }
                m.set_f16(tile, out + row_major(columns, r, c), sum);
            }
        }
    } else if (op == "add_bias_f16_c16") {
        for (std::uint32_t r = 0; r < shape[0]; ++r) {
            for (std::uint32_t c = 0; c < shape[1]; ++c) {
                const std::uint32_t at = out + row_major(shape[1], r, c);
                m.set_f16(tile, at, m.f16(tile, at) + m.f16(tile, in[1] + c * 2));
            }
        }
    } else if (op == "copy_f16_c16_to_a16" || op == "gelu_f16_c16_to_a16") {
        const bool activate = op.starts_with("gelu");
        for (std::uint32_t r = 0; r < shape[0]; ++r) {
            for (std::uint32_t c = 0; c < shape[1]; ++c) {
                const float x = m.f16(tile, in[0] + row_major(shape[1], r, c));
                m.set_f16(tile, out + a16(shape[0], r, c), activate ? gelu(x) : x);
            }
        }
    } else if (op.starts_with("attention_pack_")) {
        const std::uint32_t rows = k.arguments[0], offset = k.arguments[2];
        const std::uint32_t d = shape[1];
        const std::uint32_t padded = (d + 15) / 16 * 16;
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::uint32_t c = 0; c < padded; ++c) {
                const float x = c < d ? m.f16(tile, in[0] + a16(rows, r, offset + c)) : 0.0f;
                m.set_f16(tile, out + row_major(padded, r, c), x);
            }
        }
    } else if (op.starts_with("attention_qk_init_")) {
        const std::uint32_t rows = shape[0], padded = shape[1], keys = shape[2];
        for (std::uint32_t q = 0; q < rows; ++q) {
            for (std::uint32_t j = 0; j < keys; ++j) {
                float sum = 0.0f;
                for (std::uint32_t c = 0; c < padded; ++c) {
                    sum += m.f16(tile, in[0] + row_major(padded, q, c)) *
                           m.f16(tile, in[1] + row_major(padded, j, c));
                }
                m.set_f16(tile, out + row_major(keys, q, j), sum);
            }
        }
    } else if (op.starts_with("attention_softmax_")) {
        const std::uint32_t rows = shape[0], key_rows = shape[1];
        const std::uint32_t keys = (key_rows + 15) / 16 * 16;
        const float scale = 1.0f / std::sqrt(static_cast<float>(number(k, "head_dimension")));
        const std::uint32_t state = out + rows * keys * 2;
        for (std::uint32_t q = 0; q < rows; ++q) {
            float maximum = -INFINITY;
            for (std::uint32_t j = 0; j < key_rows; ++j) {
                maximum = std::max(maximum, m.f16(tile, in[0] + row_major(keys, q, j)) * scale);
            }
            float sum = 0.0f;
            for (std::uint32_t j = 0; j < keys; ++j) {
                const float p =
                    j < key_rows
                        ? std::exp(m.f16(tile, in[0] + row_major(keys, q, j)) * scale - maximum)
                        : 0.0f;
                m.set_f16(tile, out + row_major(keys, q, j), p);
                sum += round_f16(p);
            }
            m.set_f32(tile, state + q * 8, maximum);
            m.set_f32(tile, state + q * 8 + 4, sum);
        }
    } else if (op.starts_with("attention_pv_init_")) {
        const std::uint32_t rows = shape[0], keys = shape[1], padded = shape[2];
        for (std::uint32_t q = 0; q < rows; ++q) {
            for (std::uint32_t c = 0; c < padded; ++c) {
                float sum = 0.0f;
                for (std::uint32_t j = 0; j < keys; ++j) {
                    sum += m.f16(tile, in[0] + row_major(keys, q, j)) *
                           m.f16(tile, in[1] + row_major(padded, j, c));
                }
                m.set_f16(tile, out + row_major(padded, q, c), sum);
            }
        }
    } else if (op.starts_with("attention_merge_")) {
        const std::uint32_t rows = shape[0], d = shape[1];
        const std::uint32_t padded = (d + 15) / 16 * 16;
        const std::uint32_t keys =
            (static_cast<std::uint32_t>(number(k, "key_rows")) + 15) / 16 * 16;
        const bool first =
            op.find("_initial_") != std::string::npos || op.find("_single_") != std::string::npos;
        const std::uint32_t block_state = in[1] + rows * keys * 2;
        const std::uint32_t state = out + rows * d * 4;
        for (std::uint32_t q = 0; q < rows; ++q) {
            const float block_max = m.f32(tile, block_state + q * 8);
            const float block_sum = m.f32(tile, block_state + q * 8 + 4);
            const float old_max = first ? block_max : m.f32(tile, state + q * 8);
            const float new_max = std::max(old_max, block_max);
            const float keep = first ? 0.0f : std::exp(old_max - new_max);
            const float add = std::exp(block_max - new_max);
            for (std::uint32_t c = 0; c < d; ++c) {
                const std::uint32_t at = out + (q * d + c) * 4;
                const float old = first ? 0.0f : m.f32(tile, at);
                m.set_f32(tile, at,
                          old * keep + m.f16(tile, in[0] + row_major(padded, q, c)) * add);
            }
            const float old_sum = first ? 0.0f : m.f32(tile, state + q * 8 + 4);
            m.set_f32(tile, state + q * 8, new_max);
            m.set_f32(tile, state + q * 8 + 4, old_sum * keep + block_sum * add);
        }
    } else if (op == "attention_f32_to_f16") {
        const std::uint32_t rows = shape[0], d = shape[1];
        for (std::uint32_t q = 0; q < rows; ++q) {
            const float sum = m.f32(tile, in[0] + rows * d * 4 + q * 8 + 4);
            for (std::uint32_t c = 0; c < d; ++c) {
                m.set_f16(tile, out + row_major(d, q, c),
                          m.f32(tile, in[0] + (q * d + c) * 4) / sum);
            }
        }
    } else if (op == "attention_unpack_head_f16") {
        const std::uint32_t rows = k.arguments[0], first_column = k.arguments[1], d = shape[1];
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::uint32_t c = 0; c < d; ++c) {
                m.set_f16(tile, out + a16(rows, r, first_column + c),
                          m.f16(tile, in[0] + row_major(d, r, c)));
            }
        }
    } else if (op == "add_f16") {
        for (std::uint64_t i = 0; i < shape[0] * shape[1]; ++i) {
            m.set_f16(tile, out + i * 2, m.f16(tile, in[0] + i * 2) + m.f16(tile, in[1] + i * 2));
        }
    } else if (op == "layer_norm_affine_f16") {
        const std::uint32_t rows = k.arguments[0], columns = k.arguments[1];
        const float epsilon = static_cast<float>(k.arguments[2]) / static_cast<float>(1u << 30);
        for (std::uint32_t r = 0; r < rows; ++r) {
            float mean = 0.0f, variance = 0.0f;
            for (std::uint32_t c = 0; c < columns; ++c) {
                mean += m.f16(tile, in[0] + a16(rows, r, c));
            }
            mean /= columns;
            for (std::uint32_t c = 0; c < columns; ++c) {
                const float x = m.f16(tile, in[0] + a16(rows, r, c)) - mean;
                variance += x * x;
            }
            variance /= columns;
            for (std::uint32_t c = 0; c < columns; ++c) {
                const float x =
                    (m.f16(tile, in[0] + a16(rows, r, c)) - mean) / std::sqrt(variance + epsilon);
                m.set_f16(tile, out + a16(rows, r, c),
                          x * m.f16(tile, in[1] + c * 2) + m.f16(tile, in[1] + (columns + c) * 2));
            }
        }
    } else {
        ADD_FAILURE() << "no interpretation of kernel " << op;
    }
}

// The schedule's transfers of one exchange phase: every source is read before any destination is
// written, as the fabric moves all of a phase's data at once.
void run_exchange(Machine& m, const AllocationIndex& index, const Phase::Exchange& exchange,
                  std::uint64_t phase) {
    std::vector<std::pair<const Transfer*, std::vector<std::uint8_t>>> payloads;
    for (const Transfer& transfer : exchange.transfers) {
        const Allocation* held = nullptr;
        for (const Allocation& allocation : index.at(transfer.tensor, transfer.source_tile)) {
            const auto filled_by = allocation.kind.staging_phase();
            const bool staged_earlier = filled_by && *filled_by < phase &&
                                        allocation.live_from <= phase &&
                                        phase < allocation.live_until;
            if (staged_earlier || (!filled_by && held == nullptr)) {
                held = &allocation;
                if (staged_earlier) {
                    break;
                }
            }
        }
        ASSERT_NE(held, nullptr) << transfer;
        const std::uint8_t* source = m.at(transfer.source_tile, held->address, transfer.bytes);
        payloads.emplace_back(&transfer,
                              std::vector<std::uint8_t>(source, source + transfer.bytes));
    }
    for (const auto& [transfer, bytes] : payloads) {
        const Allocation* staging = nullptr;
        for (const Allocation& allocation :
             index.at(transfer->tensor, transfer->destination_tile)) {
            if (allocation.kind.staging_phase() == phase) {
                staging = &allocation;
                break;
            }
        }
        ASSERT_NE(staging, nullptr) << *transfer;
        std::memcpy(m.at(transfer->destination_tile, staging->address, bytes.size()), bytes.data(),
                    bytes.size());
    }
}

struct ReferenceLayer {
    Matrix qkv_weights, qkv_bias, output_weights, output_bias, up_weights, up_bias, down_weights,
        down_bias, attention_norm, output_norm;
};

ReferenceLayer random_layer(std::uint64_t seed, std::size_t hidden, std::size_t feed_forward) {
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
    for (Matrix* norm : {&layer.attention_norm, &layer.output_norm}) {
        for (float& scale : (*norm)[0]) {
            scale = round_f16(scale + 1.0f);
        }
    }
    return layer;
}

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
    const std::size_t hidden = config.hidden, d = hidden / config.heads;
    const Matrix qkv = multiply(x, p.qkv_weights, p.qkv_bias);
    Matrix attended(x.size(), std::vector<float>(hidden));
    for (std::size_t sequence = 0; sequence < config.batch; ++sequence) {
        const std::size_t first = sequence * config.sequence;
        for (std::size_t head = 0; head < config.heads; ++head) {
            for (std::size_t q = first; q < first + config.sequence; ++q) {
                std::vector<float> scores(config.sequence);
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

void store_shards(Machine& m, const std::vector<RowShardPlacement>& shards, const Matrix& values) {
    for (const RowShardPlacement& shard : shards) {
        for (std::uint32_t r = 0; r < shard.rows; ++r) {
            for (std::uint32_t c = 0; c < shard.columns; ++c) {
                m.set_f16(shard.tile, shard.address + a16(shard.rows, r, c),
                          values[shard.row_start + r][c]);
            }
        }
    }
}

Matrix load_shards(Machine& m, const std::vector<RowShardPlacement>& shards, std::size_t rows) {
    Matrix values(rows, std::vector<float>(shards.at(0).columns));
    for (const RowShardPlacement& shard : shards) {
        for (std::uint32_t r = 0; r < shard.rows; ++r) {
            for (std::uint32_t c = 0; c < shard.columns; ++c) {
                values[shard.row_start + r][c] =
                    m.f16(shard.tile, shard.address + a16(shard.rows, r, c));
            }
        }
    }
    return values;
}

void store_projection(Machine& m, const EncoderProjection& projection, const Matrix& weights,
                      const Matrix& bias) {
    for (const BlockPlacement& block : projection.weights) {
        for (std::uint32_t r = 0; r < block.rows; ++r) {
            for (std::uint32_t c = 0; c < block.columns; ++c) {
                m.set_f16(block.tile, block.address + row_major(block.columns, r, c),
                          weights[block.row_start + r][block.column_start + c]);
            }
        }
    }
    for (const BlockPlacement& block : projection.bias) {
        for (std::uint32_t c = 0; c < block.columns; ++c) {
            m.set_f16(block.tile, block.address + c * 2, bias[0][block.column_start + c]);
        }
    }
}

void store_norm(Machine& m, const std::vector<RowShardPlacement>& rows, const Matrix& parameters) {
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::uint32_t c = 0; c < rows[row].columns; ++c) {
            m.set_f16(rows[row].tile, rows[row].address + c * 2, parameters[row][c]);
        }
    }
}

TEST(TransformerEncoderNumerics, ScaledDownStackMatchesTheCpuReference) {
    // Two sequences move gathered heads between tiles; six tiles give the feed-forward GEMMs two
    // waves, hence two bias adds and two copies of each bias; hidden 128 cuts the projections'
    // inputs into 128-column left blocks and joins the GeLU's blocks in pairs.
    struct Case {
        std::uint16_t batch;
        std::uint16_t tiles;
        std::uint16_t hidden;
    };
    for (const Case run : {Case{1, 16, 64}, Case{2, 16, 64}, Case{1, 6, 64}, Case{1, 16, 128}}) {
        const std::uint16_t batch = run.batch;
        SCOPED_TRACE(testing::Message()
                     << "batch " << batch << ", tiles " << run.tiles << ", hidden " << run.hidden);
        const TransformerEncoderConfig config{.layers = 2,
                                              .hidden = run.hidden,
                                              .heads = 2,
                                              .feed_forward = 256,
                                              .sequence = 32,
                                              .batch = batch,
                                              .tile_count = run.tiles,
                                              .shard_rows = 16};
        auto plan = plan_transformer_encoder(config);
        ASSERT_TRUE(plan) << plan.error();
        // Sixteen tiles: the up-projection's 8 output blocks in one bias add; six tiles: two.
        EXPECT_EQ(plan->layers[0].feed_forward_up.bias.size(), run.tiles == 6 ? 8u : 4u);
        auto programs = lower_tile_programs(plan->schedule, exchange::Topology::m420());
        ASSERT_TRUE(programs) << programs.error();
        expect_verified(plan->schedule);
        expect_programs_verified(plan->schedule, *programs);

        const std::size_t rows = std::size_t{config.sequence} * batch;
        const float epsilon = std::bit_cast<float>(config.epsilon_bits);
        Machine machine(config.tile_count);
        Matrix expected = random_matrix(rows, config.hidden, 7, 1.0f);
        store_shards(machine, plan->layers[0].input, expected);
        for (std::size_t index = 0; index < plan->layers.size(); ++index) {
            const EncoderLayerTensors& layer = plan->layers[index];
            const ReferenceLayer parameters =
                random_layer(100 * (index + 1), config.hidden, config.feed_forward);
            store_projection(machine, layer.qkv, parameters.qkv_weights, parameters.qkv_bias);
            store_projection(machine, layer.attention_output, parameters.output_weights,
                             parameters.output_bias);
            store_projection(machine, layer.feed_forward_up, parameters.up_weights,
                             parameters.up_bias);
            store_projection(machine, layer.feed_forward_down, parameters.down_weights,
                             parameters.down_bias);
            store_norm(machine, layer.attention_norm, parameters.attention_norm);
            store_norm(machine, layer.output_norm, parameters.output_norm);
            expected = reference_layer(expected, parameters, config, epsilon);
        }

        // Every tile's lowered commands, by phase.
        std::map<std::uint64_t, std::vector<std::pair<std::uint16_t, const LoweredComputeCommand*>>>
            commands;
        for (const LoweredTileProgram& program : *programs) {
            for (const LoweredTileStep& step : program.steps) {
                if (const auto* compute = step.compute()) {
                    commands[compute->command->phase].emplace_back(program.tile,
                                                                   compute->command.get());
                }
            }
        }
        // Hidden 128: every GEMM, the down projection (fed by joined GeLU blocks) included,
        // reads 128-column left blocks.
        std::uint64_t widest_left_block = 0;
        std::uint64_t narrowest_left_block = UINT64_MAX;
        for (const auto& [phase, tile_commands] : commands) {
            for (const auto& [tile, command] : tile_commands) {
                if (command->specialization.operation.starts_with("gemm_f16_")) {
                    const std::uint64_t width = command->specialization.shape[1];
                    widest_left_block = std::max(widest_left_block, width);
                    narrowest_left_block = std::min(narrowest_left_block, width);
                }
            }
        }
        EXPECT_EQ(widest_left_block, run.hidden == 128 ? 128u : 64u);
        EXPECT_EQ(narrowest_left_block, widest_left_block);
        const AllocationIndex index(plan->schedule.allocations);
        for (std::uint64_t phase = 0; phase < plan->schedule.phases.size(); ++phase) {
            if (const auto* exchange =
                    std::get_if<Phase::Exchange>(&plan->schedule.phases[phase].value)) {
                run_exchange(machine, index, *exchange, phase);
                continue;
            }
            for (const auto& [tile, command] : commands[phase]) {
                run_kernel(machine, tile, *command);
            }
        }

        const Matrix actual = load_shards(machine, plan->layers.back().output, rows);
        float worst = 0.0f;
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < config.hidden; ++c) {
                ASSERT_TRUE(std::isfinite(actual[r][c])) << r << ", " << c;
                worst = std::max(worst, std::abs(actual[r][c] - expected[r][c]));
            }
        }
        // Layer-norm outputs are of order 1; FP16 storage between every kernel costs a few
        // units of 2^-11 per step.
        EXPECT_LT(worst, 0.05f);
        RecordProperty("worst_difference_batch_" + std::to_string(batch) + "_tiles_" +
                           std::to_string(run.tiles) + "_hidden_" + std::to_string(run.hidden),
                       std::to_string(worst));
    }
}

}  // namespace
}  // namespace vexa::model
