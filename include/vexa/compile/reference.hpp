// The CPU reference of the encoder layer and its four numeric kernels.
//
// Plain single-threaded 32-bit float arithmetic in one fixed order, so every result is repeatable
// bit for bit; compiled programs are compared against these numbers. Unlike the encoder graph, the
// reference splits attention into `heads` heads, each scaled by 1 / sqrt(head width).
//
//   EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
//   Result<std::vector<float>> output =
//       encoder_reference(config, input, EncoderWeights::deterministic(config));
//
// Matrices are flat row-major: element (r, c) of a rows x columns matrix is at r * columns + c.
// A kernel whose slice holds fewer values than its dimensions need fails with
// "{kernel}: {operand} holds {n} values, needs {m}" instead of reading past its end; sizes are
// checked before anything is allocated or counted, an empty shape gives an empty result at once,
// and a result that does not fit in memory fails with "{kernel}: ...: not enough memory".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexa/compile/encoder.hpp"
#include "vexa/error.hpp"

namespace vexa {

// The encoder layer on `input` (sequence x hidden values); returns sequence x hidden values.
// Fails with "encoder input size mismatch" for an input of another length, "invalid encoder
// dimensions" when `hidden` or `heads` is 0 or `heads` does not divide `hidden` (or a buffer size
// overflows a machine word), and "encoder weights size mismatch" when a weight matrix does not have
// the shape `config` gives it.
[[nodiscard]] Result<std::vector<float>> encoder_reference(const EncoderConfig& config,
                                                           std::span<const float> input,
                                                           const EncoderWeights& weights);

// left (rows x inner) times right (inner x columns). Each output element accumulates
// sum = product + sum from 0.0 with k ascending; rows outer, columns middle. An inner dimension
// of 0 with a non-empty output fails ("matmul: inner dimension is 0 for a {r} x {c} output"):
// empty operands cannot vouch for the output's size.
[[nodiscard]] Result<std::vector<float>> matmul(std::span<const float> left,
                                                std::span<const float> right, std::uint64_t rows,
                                                std::uint64_t inner, std::uint64_t columns);

// Normalises each row to mean 0 and variance 1 (population variance, no gain or bias); row sums
// run in element order from -0.0 and the scale is 1 / sqrt(variance + epsilon).
[[nodiscard]] Result<std::vector<float>> layer_norm(std::span<const float> input,
                                                    std::uint64_t rows, std::uint64_t columns,
                                                    float epsilon);

// Replaces each row by its softmax in place. The row maximum (NaN never wins) is subtracted
// before exponentiating, so large values stay finite; the exponentials are summed from 0.0.
[[nodiscard]] Result<void> softmax_rows(std::span<float> values, std::uint64_t rows,
                                        std::uint64_t columns);

// The tanh approximation (0.5 x) (1 + tanh(0.7978846 (x + 0.044715 x^3))).
float gelu(float x);

}  // namespace vexa
