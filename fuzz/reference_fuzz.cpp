// CPU reference kernels: arbitrary dimensions, operand lengths and values (NaN and infinities
// included). A result must have its dimensions' size, repeat bit for bit, and keep the numeric
// promises of its kernel: the matrix product sums in the stated order, layer norm rows have mean 0
// and variance 1 where the input spreads enough, softmax rows are distributions, GeLU lies between
// 0 and its argument.
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "harness.hpp"
#include "oracles.hpp"

namespace vexa::fuzz {
namespace {

// Draws one float from one of four sources: a small integer from -8 to 8, a uniform value in
// [-100, 100], a fixed edge case (signed zeros, both infinities, NaN, huge magnitudes, the
// subnormal 1e-40f), or a raw 32-bit pattern reinterpreted, which can yield any float including
// NaNs with arbitrary payloads.
float fuzzed_value(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return static_cast<float>(input.ConsumeIntegralInRange<int>(-8, 8));
        case 1:
            return input.ConsumeFloatingPointInRange<float>(-100.0f, 100.0f);
        case 2:
            return pick<float>(input,
                               {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1e30f, -1e30f, 1e-40f});
        default:
            return std::bit_cast<float>(input.ConsumeIntegral<std::uint32_t>());
    }
}

// The braced list is built before pick runs, so the random length is consumed from the input even
// when it is not chosen. Two of five entries give the expected length, and the others give one
// more, one fewer (0 stays 0), or anything up to 64, so short and long operands reach the kernels.
std::vector<float> fuzzed_values(FuzzedDataProvider& input, std::uint64_t usual) {
    const std::uint64_t length =
        pick<std::uint64_t>(input, {usual, usual, usual + 1, usual == 0 ? 0 : usual - 1,
                                    input.ConsumeIntegralInRange<std::uint64_t>(0, 64)});
    std::vector<float> values(length);
    for (float& value : values) {
        value = fuzzed_value(input);
    }
    return values;
}

// Any two NaNs count as equal whatever their sign or payload, but every other value must match bit
// for bit, so 0.0f and -0.0f differ.
bool same_bits(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_bits(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// Half the entries are real sizes from 0 to 9, and the other half are 2^62 and the largest uint64,
// so that products of dimensions overflow or need impossible lengths.
std::uint64_t dimension(FuzzedDataProvider& input) {
    return pick<std::uint64_t>(input, {input.ConsumeIntegralInRange<std::uint64_t>(0, 9),
                                       input.ConsumeIntegralInRange<std::uint64_t>(0, 9),
                                       std::uint64_t{1} << 62, 0xffffffffffffffff});
}

void check_matmul(FuzzedDataProvider& input) {
    const std::uint64_t rows = dimension(input);
    const std::uint64_t inner = dimension(input);
    const std::uint64_t columns = dimension(input);
    // With any huge dimension the products below could overflow, so operands get a usual length of
    // 4, and acceptance is legal only when the sizes still fit. For example, 2^62 x 0 x 0 needs
    // zero values and may return an empty result.
    const bool small = rows < 10 && inner < 10 && columns < 10;
    const std::vector<float> left = fuzzed_values(input, small ? rows * inner : 4);
    const std::vector<float> right = fuzzed_values(input, small ? inner * columns : 4);
    // Rejection is always acceptable, and only an accepted call is checked.
    const Result<std::vector<float>> product = matmul(left, right, rows, inner, columns);
    if (!product) {
        return;
    }
    std::uint64_t left_size = 0;
    std::uint64_t right_size = 0;
    std::uint64_t output_size = 0;
    // Evaluation short-circuits at the first overflow, leaving later sizes at 0, but the require
    // below then fails anyway.
    const bool overflows = __builtin_mul_overflow(rows, inner, &left_size) ||
                           __builtin_mul_overflow(inner, columns, &right_size) ||
                           __builtin_mul_overflow(rows, columns, &output_size);
    // Operands may be longer than needed (the usual + 1 case) but never shorter.
    require(!overflows && left.size() >= left_size && right.size() >= right_size,
            "matmul accepted ", rows, " x ", inner, " x ", columns, " over ", left.size(), " and ",
            right.size(), " values");
    require(product->size() == output_size, "matmul result size");
    // Huge dimensions skip the element loop, which could not finish.
    if (!small) {
        return;
    }
    // Together with the size check, an inner dimension of 0 is acceptable only when rows * columns
    // is 0, since the expected size is otherwise nonzero.
    require(inner > 0 || product->empty(), "matmul with inner dimension 0 gave a result");
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < columns; ++c) {
            float sum = 0.0f;
            for (std::uint64_t k = 0; k < inner; ++k) {
                // Operands are row-major, so with inner 3, left[1 * 3 + 2] is row 1, column 2.
                // Terms are added for k ascending, each as product + running sum, and a kernel
                // that reorders the sum will differ in low bits.
                sum = left[r * inner + k] * right[k * columns + c] + sum;
            }
            // Because the sum starts at +0.0f, a single product of -0.0f yields +0.0f, and the
            // kernel must give exactly that.
            require(same_bits((*product)[r * columns + c], sum), "matmul element (", r, ", ", c,
                    ") is ", (*product)[r * columns + c], ", summing in order gives ", sum);
        }
    }
}

// Finite values within ±1000 keep the double sums below far from overflow and cancellation. An
// empty span counts as moderate.
bool moderate(std::span<const float> values) {
    for (const float value : values) {
        if (!std::isfinite(value) || std::fabs(value) > 1000.0f) {
            return false;
        }
    }
    return true;
}

void check_layer_norm(FuzzedDataProvider& input) {
    const std::uint64_t rows = dimension(input);
    const std::uint64_t columns = dimension(input);
    const bool small = rows < 10 && columns < 10;
    const std::vector<float> values = fuzzed_values(input, small ? rows * columns : 4);
    // Negative and NaN epsilons are included to exercise rejection. The extra fuzzed_value is
    // drawn even when it is not picked.
    const float epsilon = pick<float>(input, {1e-5f, 0.0f, 1.0f, -1.0f, NAN, fuzzed_value(input)});
    const Result<std::vector<float>> normed = layer_norm(values, rows, columns, epsilon);
    if (!normed) {
        return;
    }
    std::uint64_t elements = 0;
    require(!__builtin_mul_overflow(rows, columns, &elements) && values.size() >= elements &&
                normed->size() == elements,
            "layer_norm result size for ", rows, " x ", columns, " over ", values.size());
    if (!small) {
        return;
    }
    // Repeatability uses same_values, so NaN outputs need only both be NaN.
    require(same_values(*normed, *layer_norm(values, rows, columns, epsilon)),
            "layer_norm is not repeatable");
    // A NaN epsilon fails both comparisons and returns. A larger epsilon would pull the mean
    // square noticeably below 1.
    if (!(epsilon >= 0.0f && epsilon <= 1e-3f)) {
        return;
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::span<const float> in(values.data() + r * columns, columns);
        // A single column has variance 0, and non-moderate rows would make the double statistics
        // meaningless.
        if (columns < 2 || !moderate(in)) {
            continue;
        }
        double mean = 0.0;
        for (const float v : in) {
            mean += v;
        }
        mean /= static_cast<double>(columns);
        double variance = 0.0;
        for (const float v : in) {
            variance += (v - mean) * (v - mean);
        }
        // The population variance must be at least 1, so epsilon adds at most 0.1%. For the row
        // {0, 2}: the mean is 1 and the variance is 1, the output is about {-1, 1}, and the mean
        // square is 1/(1+epsilon), well within 1e-2.
        if (variance / static_cast<double>(columns) < 1.0) {
            continue;
        }
        double out_mean = 0.0;
        double out_square = 0.0;
        for (std::uint64_t c = 0; c < columns; ++c) {
            const double v = (*normed)[r * columns + c];
            out_mean += v;
            out_square += v * v;
        }
        out_mean /= static_cast<double>(columns);
        out_square /= static_cast<double>(columns);
        // With the mean near 0, the mean square stands in for the variance.
        require(std::fabs(out_mean) < 1e-3 && std::fabs(out_square - 1.0) < 1e-2, "layer_norm row ",
                r, " has mean ", out_mean, " and mean square ", out_square);
    }
}

void check_softmax(FuzzedDataProvider& input) {
    const std::uint64_t rows = dimension(input);
    const std::uint64_t columns = dimension(input);
    const bool small = rows < 10 && columns < 10;
    std::vector<float> values = fuzzed_values(input, small ? rows * columns : 4);
    const std::vector<float> original = values;
    // softmax_rows works in place, so the copy above is what proves a failed call left its buffer
    // unchanged.
    if (!softmax_rows(values, rows, columns)) {
        require(same_values(values, original), "a failed softmax_rows changed its values");
        return;
    }
    std::uint64_t elements = 0;
    require(!__builtin_mul_overflow(rows, columns, &elements) && original.size() >= elements,
            "softmax_rows accepted ", rows, " x ", columns, " over ", original.size());
    if (!small) {
        return;
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::span<const float> in(original.data() + r * columns, columns);
        // Only rows whose input is moderate must form distributions, so a row holding an infinity
        // or NaN is skipped.
        if (!moderate(in)) {
            continue;
        }
        double sum = 0.0;
        for (std::uint64_t c = 0; c < columns; ++c) {
            const float p = values[r * columns + c];
            require(p >= 0.0f && p <= 1.0f, "softmax value ", p, " outside [0, 1]");
            sum += p;
        }
        // An empty row sums to 0 and is exempt. Otherwise the double sum must be within 1e-4 of 1.
        require(columns == 0 || std::fabs(sum - 1.0) < 1e-4, "softmax row ", r, " sums to ", sum);
    }
}

void check_gelu(FuzzedDataProvider& input) {
    const float x = fuzzed_value(input);
    const float y = gelu(x);
    // NaN must propagate rather than be clamped.
    if (std::isnan(x)) {
        require(std::isnan(y), "gelu(NaN) = ", y);
        return;
    }
    // Infinities are exempt from the bound.
    if (!std::isfinite(x)) {
        return;
    }
    // For x = -3 the result must lie in [-3, 0], and for x = 2 in [0, 2].
    require(std::fmin(x, 0.0f) <= y && y <= std::fmax(x, 0.0f), "gelu(", x, ") = ", y,
            " is not between 0 and its argument");
}

void check_encoder(FuzzedDataProvider& input) {
    const EncoderConfig config{.sequence = input.ConsumeIntegralInRange<std::uint64_t>(0, 6),
                               .hidden = input.ConsumeIntegralInRange<std::uint64_t>(0, 12),
                               .heads = input.ConsumeIntegralInRange<std::uint64_t>(0, 4),
                               .feed_forward = input.ConsumeIntegralInRange<std::uint64_t>(0, 16)};
    // Growing w1 by one element half the time makes the encoder run with weights one longer than
    // the config gives them.
    EncoderWeights weights = EncoderWeights::deterministic(config);
    if (input.ConsumeBool()) {
        weights.w1.resize(weights.w1.size() + 1);
    }
    // Zero dimensions make the usual length 0, yet a random length can still supply values.
    const std::vector<float> values = fuzzed_values(input, config.sequence * config.hidden);
    const Result<std::vector<float>> output = encoder_reference(config, values, weights);
    if (!output) {
        return;
    }
    // Acceptance requires nonzero hidden and heads, with heads dividing hidden: 12 with 4 heads
    // passes, while 10 with 4 heads must have been rejected.
    require(config.hidden > 0 && config.heads > 0 && config.hidden % config.heads == 0,
            "encoder_reference accepted ", config);
    // Unlike matmul, the encoder input must be exactly sequence * hidden long, and the output has
    // the same size.
    require(values.size() == config.sequence * config.hidden &&
                output->size() == config.sequence * config.hidden,
            "encoder_reference sizes for ", config);
    require(same_values(*output, *encoder_reference(config, values, weights)),
            "encoder_reference is not repeatable");
}

}  // namespace

// Runs from one to eight randomly chosen checks on a single byte stream, so each check consumes
// what the previous one left.
void fuzz_reference(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto steps = input.ConsumeIntegralInRange<int>(1, 8);
    // FuzzedDataProvider returns default values once its bytes run out, so stopping here avoids
    // repeating checks on constant data.
    for (int step = 0; step < steps && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
                check_matmul(input);
                break;
            case 1:
                check_layer_norm(input);
                break;
            case 2:
                check_softmax(input);
                break;
            case 3:
                check_gelu(input);
                break;
            default:
                check_encoder(input);
                break;
        }
    }
}

}  // namespace vexa::fuzz
