#include "vexa/compile/reference.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "support/debug.hpp"
#include "support/errors.hpp"

namespace vexa {
namespace {

using support::cat;

// The kernels proper. Callers have checked that every slice holds rows x columns values.

std::vector<float> multiply(std::span<const float> left, std::span<const float> right,
                            std::uint64_t rows, std::uint64_t inner, std::uint64_t columns) {
    std::vector<float> output;
    output.reserve(rows * columns);
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < columns; ++c) {
            float sum = 0.0f;
            for (std::uint64_t k = 0; k < inner; ++k) {
                sum = left[r * inner + k] * right[k * columns + c] + sum;
            }
            output.push_back(sum);
        }
    }
    return output;
}

std::vector<float> normalise_rows(std::span<const float> input, std::uint64_t rows,
                                  std::uint64_t columns, float epsilon) {
    const float count = static_cast<float>(columns);
    const std::span<const float> values = input.first(rows * columns);
    std::vector<float> output(values.begin(), values.end());
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::span<const float> row = input.subspan(r * columns, columns);
        float sum = -0.0f;
        for (float x : row) {
            sum += x;
        }
        const float mean = sum / count;
        float squares = -0.0f;
        for (float x : row) {
            const float deviation = x - mean;
            squares += deviation * deviation;
        }
        const float variance = squares / count;
        const float scale = 1.0f / std::sqrt(variance + epsilon);
        for (std::uint64_t c = 0; c < columns; ++c) {
            output[r * columns + c] = (row[c] - mean) * scale;
        }
    }
    return output;
}

void softmax_in_place(std::span<float> values, std::uint64_t rows, std::uint64_t columns) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::span<float> row = values.subspan(r * columns, columns);
        float maximum = -std::numeric_limits<float>::infinity();
        for (float x : row) {
            maximum = std::fmax(maximum, x);  // fmax ignores a NaN operand
        }
        float sum = 0.0f;
        for (float& x : row) {
            x = std::exp(x - maximum);
            sum += x;
        }
        for (float& x : row) {
            x /= sum;
        }
    }
}

// Multi-head attention without masking: head h owns the `hidden / heads` columns of q, k and v
// from h * head width and writes the same columns of the returned context.
std::vector<float> attention(const EncoderConfig& config, std::span<const float> q,
                             std::span<const float> k, std::span<const float> v) {
    const std::uint64_t s = config.sequence;
    const std::uint64_t h = config.hidden;
    const std::uint64_t head_width = h / config.heads;
    const float divisor = std::sqrt(static_cast<float>(head_width));
    std::vector<float> context(s * h, 0.0f);
    std::vector<float> scores(s * s, 0.0f);
    for (std::uint64_t head = 0; head < config.heads; ++head) {
        const std::uint64_t first = head * head_width;
        const std::uint64_t last = first + head_width;
        for (std::uint64_t i = 0; i < s; ++i) {
            for (std::uint64_t j = 0; j < s; ++j) {
                float sum = 0.0f;
                for (std::uint64_t c = first; c < last; ++c) {
                    sum = q[i * h + c] * k[j * h + c] + sum;
                }
                scores[i * s + j] = sum / divisor;
            }
        }
        softmax_in_place(scores, s, s);
        for (std::uint64_t i = 0; i < s; ++i) {
            for (std::uint64_t c = first; c < last; ++c) {
                float sum = 0.0f;
                for (std::uint64_t j = 0; j < s; ++j) {
                    sum = scores[i * s + j] * v[j * h + c] + sum;
                }
                context[i * h + c] = sum;
            }
        }
    }
    return context;
}

// The layer on arguments whose sizes have been checked.
std::vector<float> encoder_layer(const EncoderConfig& config, std::span<const float> input,
                                 const EncoderWeights& weights) {
    const std::uint64_t s = config.sequence;
    const std::uint64_t h = config.hidden;
    const std::uint64_t f = config.feed_forward;
    const std::vector<float> normed = normalise_rows(input, s, h, ENCODER_LAYER_NORM_EPSILON);
    const std::vector<float> q = multiply(normed, weights.wq, s, h, h);
    const std::vector<float> k = multiply(normed, weights.wk, s, h, h);
    const std::vector<float> v = multiply(normed, weights.wv, s, h, h);
    const std::vector<float> context = attention(config, q, k, v);

    std::vector<float> residual = multiply(context, weights.wo, s, h, h);
    for (std::size_t n = 0; n < residual.size(); ++n) {
        residual[n] = input[n] + residual[n];
    }
    const std::vector<float> normed2 = normalise_rows(residual, s, h, ENCODER_LAYER_NORM_EPSILON);
    std::vector<float> up = multiply(normed2, weights.w1, s, h, f);
    for (float& x : up) {
        x = gelu(x);
    }
    std::vector<float> output = multiply(up, weights.w2, s, f, h);
    for (std::size_t n = 0; n < output.size(); ++n) {
        output[n] = residual[n] + output[n];
    }
    return output;
}

// rows x columns, or nullopt when the product overflows a machine word.
std::optional<std::uint64_t> checked_product(std::uint64_t rows, std::uint64_t columns) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(rows, columns, &product)) {
        return std::nullopt;
    }
    return product;
}

// Checks that an operand slice holds at least rows x columns values.
Result<void> require_values(std::string_view kernel, std::string_view operand, std::size_t held,
                            std::uint64_t rows, std::uint64_t columns) {
    const auto needed = checked_product(rows, columns);
    if (!needed) {
        return graph_error(
            cat(kernel, ": ", operand, " dimensions ", rows, " x ", columns, " overflow"));
    }
    if (held < *needed) {
        return graph_error(cat(kernel, ": ", operand, " holds ", held, " values, needs ", *needed));
    }
    return {};
}

// Runs `compute` and turns a failed allocation into an error: a shape whose buffers do not fit in
// memory is the caller's to fix, not a reason to end the process.
template <typename Compute>
auto within_memory(std::string_view what, Compute&& compute) -> decltype(compute()) {
    const auto not_enough_memory = [&] { return graph_error(cat(what, ": not enough memory")); };
    try {
        return compute();
    } catch (const std::bad_alloc&) {
        return not_enough_memory();
    } catch (const std::length_error&) {
        return not_enough_memory();
    }
}

bool has_shape(const std::vector<float>& matrix, std::uint64_t rows, std::uint64_t columns) {
    return checked_product(rows, columns) == matrix.size();
}

bool weights_match(const EncoderConfig& config, const EncoderWeights& weights) {
    const std::uint64_t h = config.hidden;
    const std::uint64_t f = config.feed_forward;
    return has_shape(weights.wq, h, h) && has_shape(weights.wk, h, h) &&
           has_shape(weights.wv, h, h) && has_shape(weights.wo, h, h) &&
           has_shape(weights.w1, h, f) && has_shape(weights.w2, f, h);
}

}  // namespace

Result<std::vector<float>> matmul(std::span<const float> left, std::span<const float> right,
                                  std::uint64_t rows, std::uint64_t inner, std::uint64_t columns) {
    VEXA_TRY(require_values("matmul", "left", left.size(), rows, inner));
    VEXA_TRY(require_values("matmul", "right", right.size(), inner, columns));
    if (!checked_product(rows, columns)) {
        return graph_error(cat("matmul: output dimensions ", rows, " x ", columns, " overflow"));
    }
    if (rows == 0 || columns == 0) {
        return std::vector<float>{};
    }
    // With inner 0 the operands are empty and say nothing about the output's size, which could be
    // any product of two machine words.
    if (inner == 0) {
        return graph_error(
            cat("matmul: inner dimension is 0 for a ", rows, " x ", columns, " output"));
    }
    // Now rows <= left.size() and columns <= right.size(): the output is bounded by the operands.
    return within_memory(cat("matmul: ", rows, " x ", columns, " output"), [&] {
        return Result<std::vector<float>>(multiply(left, right, rows, inner, columns));
    });
}

Result<std::vector<float>> layer_norm(std::span<const float> input, std::uint64_t rows,
                                      std::uint64_t columns, float epsilon) {
    VEXA_TRY(require_values("layer_norm", "input", input.size(), rows, columns));
    // Rows of no columns (or no rows) normalise to nothing; counting through them could take
    // 2^64 steps.
    if (rows == 0 || columns == 0) {
        return std::vector<float>{};
    }
    return within_memory("layer_norm", [&] {
        return Result<std::vector<float>>(normalise_rows(input, rows, columns, epsilon));
    });
}

Result<void> softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns) {
    VEXA_TRY(require_values("softmax_rows", "values", values.size(), rows, columns));
    if (rows == 0 || columns == 0) {
        return {};
    }
    softmax_in_place(values, rows, columns);
    return {};
}

float gelu(float x) {
    const float cube = x * x * x;
    return (0.5f * x) * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * cube)));
}

Result<std::vector<float>> encoder_reference(const EncoderConfig& config,
                                             std::span<const float> input,
                                             const EncoderWeights& weights) {
    const std::uint64_t s = config.sequence;
    const std::uint64_t h = config.hidden;
    const std::uint64_t f = config.feed_forward;
    if (checked_product(s, h) != input.size()) {
        return graph_error("encoder input size mismatch");
    }
    // The score and feed-forward buffers hold sequence x sequence and sequence x feed_forward. A
    // hidden width of 0 leaves the input empty whatever the sequence, so nothing would bound them.
    if (h == 0 || config.heads == 0 || h % config.heads != 0 || !checked_product(s, s) ||
        !checked_product(s, f)) {
        return graph_error("invalid encoder dimensions");
    }
    if (!weights_match(config, weights)) {
        return graph_error("encoder weights size mismatch");
    }

    // Every slice now holds exactly the values its dimensions name, so the sequence is bounded by
    // the input and the feed-forward width by w1.
    return within_memory("encoder_reference", [&] {
        return Result<std::vector<float>>(encoder_layer(config, input, weights));
    });
}

}  // namespace vexa
