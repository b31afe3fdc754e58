// Helpers shared by the device tests: deterministic host data, plain float32 references of the
// operators, and a run of a schedule on a fresh device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "vexa/compiler.hpp"
#include "vexa/device.hpp"

namespace vexa::device::testing {

// A deterministic value in [-scale, scale).
inline float pseudo_random(std::uint64_t seed, float scale) {
    // One linear congruential step of the seed, then xor-shift and multiply mixing, so that
    // neighbouring seeds give unrelated values.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    seed ^= seed >> 33;
    seed *= 0xff51afd7ed558ccdull;
    seed ^= seed >> 33;
    // seed % 20001 is 0 to 20000, mapped in steps of scale / 10000: 0 gives -scale, 10000 gives 0
    // and 20000 gives scale.
    return (static_cast<float>(seed % 20001) / 10000.0f - 1.0f) * scale;
}

inline float round_f16(float value) {
    // Converting to _Float16 rounds to the nearest FP16 value. Magnitudes beyond the FP16 range
    // become infinity, and tiny ones become subnormal or zero. Widening back to float is exact.
    return static_cast<float>(static_cast<_Float16>(value));
}

// A rows x columns matrix of pseudo-random values, rounded to FP16 when `f16` (so that host and
// device start from the same numbers).
inline HostMatrix random_matrix(std::uint32_t rows, std::uint32_t columns, std::uint64_t seed,
                                float scale, bool f16 = true) {
    HostMatrix m{.rows = rows, .columns = columns, .values = {}};
    m.values.resize(std::size_t{rows} * columns);
    for (std::size_t index = 0; index < m.values.size(); ++index) {
        // Element seeds are seed × 1000003 + index, so two seeds never share an element seed while
        // each matrix has fewer than 1000003 elements.
        const float value = pseudo_random(seed * 1000003 + index, scale);
        m.values[index] = f16 ? round_f16(value) : value;
    }
    return m;
}

inline HostMatrix multiply(const HostMatrix& a, const HostMatrix& b) {
    HostMatrix c{.rows = a.rows, .columns = b.columns, .values = {}};
    // Each output starts at zero and adds a(r, i) × b(i, j) in float32 for i = 0, 1, ... in order.
    // The bit-for-bit FP16 GEMM test relies on this summation order.
    c.values.assign(std::size_t{a.rows} * b.columns, 0.0f);
    for (std::uint32_t r = 0; r < a.rows; ++r) {
        for (std::uint32_t i = 0; i < a.columns; ++i) {
            for (std::uint32_t j = 0; j < b.columns; ++j) {
                c.at(r, j) += a.at(r, i) * b.at(i, j);
            }
        }
    }
    return c;
}

inline float gelu(float x) {
    // Exact GeLU: x times the normal CDF, computed through erf(x / sqrt 2).
    return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f)));
}

// GeLU's tanh approximation.
inline float gelu_tanh(float x) {
    const float sqrt_2_over_pi = std::sqrt(2.0f / std::numbers::pi_v<float>);
    return 0.5f * x * (1.0f + std::tanh(sqrt_2_over_pi * (x + 0.044715f * x * x * x)));
}

inline HostMatrix apply_gelu(HostMatrix m, rowwise::GeluForm form = rowwise::GeluForm::Erf) {
    for (float& value : m.values) {
        // The matrix is taken by value and transformed in place. Any form other than Tanh uses the
        // erf formula.
        value = form == rowwise::GeluForm::Tanh ? gelu_tanh(value) : gelu(value);
    }
    return m;
}

inline HostMatrix add(HostMatrix a, const HostMatrix& b) {
    // Elementwise sum. b must hold at least as many values as a.
    for (std::size_t index = 0; index < a.values.size(); ++index) {
        a.values[index] += b.values[index];
    }
    return a;
}

// Row-wise layer norm with the scale in row 0 and the shift in row 1 of `affine`.
inline HostMatrix layer_norm(const HostMatrix& x, const HostMatrix& affine, float epsilon) {
    // Copied from x only for its shape; every element is overwritten below.
    HostMatrix y = x;
    for (std::uint32_t r = 0; r < x.rows; ++r) {
        // Two passes per row: the mean first, then the variance as the mean squared deviation,
        // divided by the column count rather than the count minus one.
        float mean = 0.0f;
        for (std::uint32_t c = 0; c < x.columns; ++c) {
            mean += x.at(r, c);
        }
        mean /= static_cast<float>(x.columns);
        float variance = 0.0f;
        for (std::uint32_t c = 0; c < x.columns; ++c) {
            variance += (x.at(r, c) - mean) * (x.at(r, c) - mean);
        }
        variance /= static_cast<float>(x.columns);
        for (std::uint32_t c = 0; c < x.columns; ++c) {
            y.at(r, c) = (x.at(r, c) - mean) / std::sqrt(variance + epsilon) * affine.at(0, c) +
                         affine.at(1, c);
        }
    }
    return y;
}

// Multi-head attention of one sequence: softmax(Q K^T / sqrt(d)) V per head, where query, key
// and value are column ranges [offset + head x d, ...) of their matrices.
inline HostMatrix attention(const HostMatrix& q, const HostMatrix& k, const HostMatrix& v,
                            std::uint32_t heads, std::uint32_t hidden, std::uint32_t q_offset = 0,
                            std::uint32_t k_offset = 0, std::uint32_t v_offset = 0,
                            std::uint32_t first_row = 0, std::uint32_t rows = 0) {
    // A rows value of 0 means all of q's rows. A nonzero rows restricts the queries, keys and
    // values to rows [first_row, first_row + rows), and rows outside that window stay zero in the
    // output.
    rows = rows == 0 ? q.rows : rows;
    // Integer division: 88 hidden columns over 4 heads gives d = 22.
    const std::uint32_t d = hidden / heads;
    HostMatrix out{.rows = q.rows, .columns = hidden, .values = {}};
    out.values.assign(std::size_t{q.rows} * hidden, 0.0f);
    std::vector<float> scores(rows);
    for (std::uint32_t head = 0; head < heads; ++head) {
        for (std::uint32_t i = first_row; i < first_row + rows; ++i) {
            float maximum = -std::numeric_limits<float>::infinity();
            for (std::uint32_t j = 0; j < rows; ++j) {
                float sum = 0.0f;
                for (std::uint32_t c = 0; c < d; ++c) {
                    sum += q.at(i, q_offset + head * d + c) *
                           k.at(first_row + j, k_offset + head * d + c);
                }
                scores[j] = sum / std::sqrt(static_cast<float>(d));
                maximum = std::max(maximum, scores[j]);
            }
            float total = 0.0f;
            for (float& score : scores) {
                // Subtracting the row's largest score keeps every exponent at most 0, so exp
                // cannot overflow, and the softmax is unchanged.
                score = std::exp(score - maximum);
                total += score;
            }
            for (std::uint32_t c = 0; c < d; ++c) {
                float sum = 0.0f;
                for (std::uint32_t j = 0; j < rows; ++j) {
                    sum += scores[j] * v.at(first_row + j, v_offset + head * d + c);
                }
                // A head's output columns start at head × d, whatever the input offsets are.
                out.at(i, head * d + c) = sum / total;
            }
        }
    }
    return out;
}

// The largest absolute difference, and the largest magnitude of `expected`.
struct Difference {
    float worst = 0.0f;
    float scale = 0.0f;
    bool finite = true;
};
inline Difference difference(const HostMatrix& actual, const HostMatrix& expected) {
    Difference d;
    // Iterates over expected's size, so actual must hold at least that many values.
    for (std::size_t index = 0; index < expected.values.size(); ++index) {
        // std::max(worst, NaN) keeps worst, so a NaN in actual would not show in worst. `finite`
        // records it instead.
        d.finite = d.finite && std::isfinite(actual.values[index]);
        d.worst = std::max(d.worst, std::abs(actual.values[index] - expected.values[index]));
        d.scale = std::max(d.scale, std::abs(expected.values[index]));
    }
    return d;
}

// A bias row: each block holds `columns` values of row 0 from its `column_start`.
inline HostTensor bias_tensor(std::string name, std::uint32_t columns,
                              std::span<const BlockPlacement> blocks) {
    HostTensor tensor{.name = std::move(name),
                      .role = TensorRole::Parameter,
                      .rows = 1,
                      .columns = columns,
                      .element = ElementType::F16,
                      .pieces = {}};
    // One piece per block, taking the block's tile, address and column range but always a single
    // row starting at row 0.
    for (const BlockPlacement& block : blocks) {
        tensor.pieces.push_back({.tile = block.tile,
                                 .address = block.address,
                                 .row_start = 0,
                                 .rows = 1,
                                 .column_start = block.column_start,
                                 .columns = block.columns,
                                 .arrangement = Arrangement::RowMajor});
    }
    return tensor;
}

// Lowers `schedule` for the m420 board.
inline std::vector<LoweredTileProgram> lower(const Schedule& schedule) {
    // On failure the error is recorded as a non-fatal failure and an empty program list is
    // returned, which the caller then runs.
    auto programs = lower_tile_programs(schedule, exchange::Topology::m420());
    EXPECT_TRUE(programs.has_value()) << programs.error();
    return programs ? std::move(*programs) : std::vector<LoweredTileProgram>{};
}

}  // namespace vexa::device::testing
