/*
 * Computes in float32 on the host what each planned operator should output, from named input and
 * parameter values, so device results can be checked against it. reference_outputs dispatches on
 * the operator. Each operand is fetched by its tensor name through Operands, which checks it
 * against the declared shape and keeps the first error. Plain loops then compute matrix products,
 * GELU, layer norm and softmax attention. reference_tolerance picks the allowed relative error for
 * the operator and element types, and deviation measures the worst difference between an actual
 * and an expected matrix.
 */
#include "vexa/device/reference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "support/debug.hpp"
#include "support/errors.hpp"

namespace vexa::device {
namespace {

using support::cat;
using Outcome = std::expected<HostValues, std::string>;

HostMatrix zeros(std::uint32_t rows, std::uint32_t columns) {
    return HostMatrix{.rows = rows,
                      .columns = columns,
                      .values = std::vector<float>(std::size_t{rows} * columns, 0.0f)};
}

// Loops in row, inner, column order so the innermost loop walks rows of b and c contiguously;
// callers must pass a.columns equal to b.rows.
HostMatrix multiply(const HostMatrix& a, const HostMatrix& b) {
    HostMatrix c = zeros(a.rows, b.columns);
    for (std::uint32_t r = 0; r < a.rows; ++r) {
        for (std::uint32_t i = 0; i < a.columns; ++i) {
            const float left = a.at(r, i);
            for (std::uint32_t j = 0; j < b.columns; ++j) {
                c.at(r, j) += left * b.at(i, j);
            }
        }
    }
    return c;
}

// Adds row 0 of `row` to every row of `m`.
HostMatrix add_row(HostMatrix m, const HostMatrix& row) {
    for (std::uint32_t r = 0; r < m.rows; ++r) {
        for (std::uint32_t c = 0; c < m.columns; ++c) {
            m.at(r, c) += row.at(0, c);
        }
    }
    return m;
}

// Adds element by element; b must have at least as many values as a.
HostMatrix add(HostMatrix a, const HostMatrix& b) {
    for (std::size_t index = 0; index < a.values.size(); ++index) {
        a.values[index] += b.values[index];
    }
    return a;
}

// Erf is the exact form and Tanh the cubic approximation. The MLP uses the default, while the
// encoder passes its configured form.
HostMatrix gelu(HostMatrix m, rowwise::GeluForm form = rowwise::GeluForm::Erf) {
    const float sqrt_2_over_pi = std::sqrt(2.0f / std::numbers::pi_v<float>);
    for (float& x : m.values) {
        x = form == rowwise::GeluForm::Tanh
                ? 0.5f * x * (1.0f + std::tanh(sqrt_2_over_pi * (x + 0.044715f * x * x * x)))
                : 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f)));
    }
    return m;
}

// Normalizes each row by its own mean and biased variance (dividing by columns, not columns - 1),
// with epsilon added before the square root. It then applies row 0 of weight and bias column by
// column.
HostMatrix layer_norm(const HostMatrix& x, const HostMatrix& weight, const HostMatrix& bias,
                      float epsilon) {
    HostMatrix y = x;
    for (std::uint32_t r = 0; r < x.rows; ++r) {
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
        const float scale = 1.0f / std::sqrt(variance + epsilon);
        for (std::uint32_t c = 0; c < x.columns; ++c) {
            y.at(r, c) = (x.at(r, c) - mean) * scale * weight.at(0, c) + bias.at(0, c);
        }
    }
    return y;
}

// softmax(Q K^T / sqrt(d)) V for every head and every sequence: `queries` rows of Q and
// `sequence` rows of K and V each.
HostMatrix attention(const HostMatrix& q, const HostMatrix& k, const HostMatrix& v,
                     std::uint32_t heads, std::uint32_t sequence, std::uint32_t queries) {
    // Each head takes d consecutive columns.
    const std::uint32_t d = q.columns / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    HostMatrix out = zeros(q.rows, q.columns);
    std::vector<float> scores(sequence);
    // Batches follow one another: query rows of batch b start at b * queries, and its key and
    // value rows start at b * sequence. For 256 query rows, 128 queries and 512 keys, batch 1
    // reads query rows 128..255 against key rows 512..1023.
    for (std::uint32_t batch = 0; batch * queries < q.rows; ++batch) {
        const std::uint32_t first = batch * sequence;
        for (std::uint32_t head = 0; head < heads; ++head) {
            for (std::uint32_t i = batch * queries; i < (batch + 1) * queries; ++i) {
                // The largest score is subtracted before exp so no term overflows; the result is
                // unchanged because the common factor cancels in sum / total.
                float maximum = -std::numeric_limits<float>::infinity();
                for (std::uint32_t j = 0; j < sequence; ++j) {
                    float sum = 0.0f;
                    for (std::uint32_t c = 0; c < d; ++c) {
                        sum += q.at(i, head * d + c) * k.at(first + j, head * d + c);
                    }
                    scores[j] = sum * scale;
                    maximum = std::max(maximum, scores[j]);
                }
                float total = 0.0f;
                for (float& score : scores) {
                    score = std::exp(score - maximum);
                    total += score;
                }
                for (std::uint32_t c = 0; c < d; ++c) {
                    float sum = 0.0f;
                    for (std::uint32_t j = 0; j < sequence; ++j) {
                        sum += scores[j] * v.at(first + j, head * d + c);
                    }
                    out.at(i, head * d + c) = sum / total;
                }
            }
        }
    }
    return out;
}

// The values of the tensor `name` of `host`, checked against its shape.
class Operands {
  public:
    Operands(const PlanTensors& host, const HostValues& values) : host_(host), values_(values) {}

    // Looks up both the declared tensor and its values by name. On failure it records only the
    // first error, so the message names the first missing or misshapen operand, and it returns
    // null. The returned pointer points into the caller's values.
    const HostMatrix* get(const std::string& name) {
        const HostTensor* tensor = host_.find(name);
        const auto found = values_.find(name);
        if (tensor == nullptr || found == values_.end()) {
            error_ = error_.empty() ? cat("no values for tensor \"", name, "\"") : error_;
            return nullptr;
        }
        const HostMatrix& m = found->second;
        if (m.rows != tensor->rows || m.columns != tensor->columns ||
            m.values.size() != std::size_t{m.rows} * m.columns) {
            error_ = error_.empty()
                         ? cat("tensor \"", name, "\" is ", tensor->rows, " x ", tensor->columns,
                               ", its values ", m.rows, " x ", m.columns)
                         : error_;
            return nullptr;
        }
        return &m;
    }

    const std::string& error() const { return error_; }

  private:
    // Operands holds references, so it must not outlive the plan tensors and values given to it.
    const PlanTensors& host_;
    const HostValues& values_;
    std::string error_;
};

Outcome failure(const Operands& operands) {
    return std::unexpected(operands.error());
}

Outcome gemm(Operands& in) {
    const HostMatrix* input = in.get("input");
    const HostMatrix* weights = in.get("weights");
    if (input == nullptr || weights == nullptr) {
        return failure(in);
    }
    return HostValues{{"output", multiply(*input, *weights)}};
}

// Layers are applied while a layer.N.weights tensor is declared, each as x W followed by GELU in
// its default form, with no bias; layer N's values are then required.
Outcome mlp(const PlanTensors& host, Operands& in) {
    const HostMatrix* input = in.get("input");
    if (input == nullptr) {
        return failure(in);
    }
    HostMatrix x = *input;
    for (std::size_t layer = 0; host.find(cat("layer.", layer, ".weights")) != nullptr; ++layer) {
        const HostMatrix* weights = in.get(cat("layer.", layer, ".weights"));
        if (weights == nullptr) {
            return failure(in);
        }
        x = gelu(multiply(x, *weights));
    }
    return HostValues{{"output", std::move(x)}};
}

Outcome norm(const PlanTensors& host, Operands& in) {
    const HostMatrix* input = in.get("input");
    const HostMatrix* weight = in.get("weight");
    const HostMatrix* bias = in.get("bias");
    if (input == nullptr || weight == nullptr || bias == nullptr) {
        return failure(in);
    }
    // epsilon travels as float bits and is read back unchanged by bit_cast.
    return HostValues{
        {"output", layer_norm(*input, *weight, *bias, std::bit_cast<float>(host.epsilon_bits))}};
}

// x W + b with the weight and bias of `prefix`.
std::optional<HostMatrix> projection(Operands& in, const HostMatrix& x, const std::string& prefix) {
    const HostMatrix* weight = in.get(prefix + ".weight");
    const HostMatrix* bias = in.get(prefix + ".bias");
    // A missing weight or bias leaves its message in Operands, which the caller reports.
    if (weight == nullptr || bias == nullptr) {
        return std::nullopt;
    }
    return add_row(multiply(x, *weight), *bias);
}

std::optional<HostMatrix> normed(Operands& in, const HostMatrix& x, const std::string& prefix,
                                 float epsilon) {
    const HostMatrix* weight = in.get(prefix + ".weight");
    const HostMatrix* bias = in.get(prefix + ".bias");
    if (weight == nullptr || bias == nullptr) {
        return std::nullopt;
    }
    return layer_norm(x, *weight, *bias, epsilon);
}

// Runs one encoder layer in post-norm order: self-attention over the Q, K and V projections, an
// output projection, a residual add and a norm. Then come the feed-forward up projection, GELU in
// the plan's form, the down projection, a residual add onto the first norm's output and a second
// norm. Queries equal keys here, so sequence is passed twice.
std::optional<HostMatrix> encoder_layer(const PlanTensors& host, Operands& in, const HostMatrix& x,
                                        const std::string& prefix) {
    const float epsilon = std::bit_cast<float>(host.epsilon_bits);
    const auto q = projection(in, x, prefix + ".attention.query");
    const auto k = projection(in, x, prefix + ".attention.key");
    const auto v = projection(in, x, prefix + ".attention.value");
    if (!q || !k || !v) {
        return std::nullopt;
    }
    const auto attended =
        projection(in, attention(*q, *k, *v, host.heads, host.sequence, host.sequence),
                   prefix + ".attention.output");
    if (!attended) {
        return std::nullopt;
    }
    const auto y = normed(in, add(*attended, x), prefix + ".attention.norm", epsilon);
    if (!y) {
        return std::nullopt;
    }
    const auto up = projection(in, *y, prefix + ".intermediate");
    if (!up) {
        return std::nullopt;
    }
    const auto down = projection(in, gelu(*up, host.gelu), prefix + ".output");
    if (!down) {
        return std::nullopt;
    }
    return normed(in, add(*down, *y), prefix + ".output.norm", epsilon);
}

Outcome multi_head_attention(const PlanTensors& host, Operands& in) {
    const HostMatrix* q = in.get("query");
    const HostMatrix* k = in.get("key");
    const HostMatrix* v = in.get("value");
    if (q == nullptr || k == nullptr || v == nullptr) {
        return failure(in);
    }
    // A query_sequence of 0 means self-attention.
    const std::uint32_t queries = host.query_sequence == 0 ? host.sequence : host.query_sequence;
    // These checks keep the attention loops in range: heads divide the columns, query rows fall
    // into whole sequences, and key rows equal the batch count times the key length. A 256 x 768
    // query with 12 heads, 128 queries and 512 keys thus needs a 1024 x 768 key. The value matrix
    // is read with the key's shape.
    if (host.heads == 0 || host.sequence == 0 || q->columns % host.heads != 0 ||
        q->rows % queries != 0 || k->rows != q->rows / queries * host.sequence ||
        k->columns != q->columns) {
        return std::unexpected(
            cat("attention of ", host.heads, " heads, ", queries, " query and ", host.sequence,
                " key rows per sequence cannot "
                "take a ",
                q->rows, " x ", q->columns, " query and a ", k->rows, " x ", k->columns, " key"));
    }
    return HostValues{{"output", attention(*q, *k, *v, host.heads, host.sequence, queries)}};
}

Outcome encoder(const PlanTensors& host, Operands& in) {
    const HostMatrix* input = in.get("hidden_states");
    if (input == nullptr) {
        return failure(in);
    }
    // The same checks as for attention, with queries equal to the sequence.
    if (host.heads == 0 || host.sequence == 0 || input->columns % host.heads != 0 ||
        input->rows % host.sequence != 0) {
        return std::unexpected(cat("an encoder of ", host.heads, " heads and sequences of ",
                                   host.sequence, " rows cannot take a ", input->rows, " x ",
                                   input->columns, " input"));
    }
    HostMatrix x = *input;
    // Layers run while layer.N.attention.query.weight is declared, each taking the previous
    // layer's output.
    for (std::size_t layer = 0;
         host.find(cat("layer.", layer, ".attention.query.weight")) != nullptr; ++layer) {
        auto next = encoder_layer(host, in, x, cat("layer.", layer));
        if (!next) {
            return failure(in);
        }
        x = std::move(*next);
    }
    return HostValues{{"output", std::move(x)}};
}

}  // namespace

// Operands lives for this call only, and every operator's result is named "output".
std::expected<HostValues, std::string> reference_outputs(const PlanTensors& host,
                                                         const HostValues& values) {
    Operands operands(host, values);
    switch (host.op) {
        case PlanOperator::Gemm:
            return gemm(operands);
        case PlanOperator::Mlp:
            return mlp(host, operands);
        case PlanOperator::LayerNorm:
            return norm(host, operands);
        case PlanOperator::TransformerEncoder:
            return encoder(host, operands);
        case PlanOperator::Attention:
            return multi_head_attention(host, operands);
        case PlanOperator::Unknown:
            break;
    }
    // Reached for Unknown and for values outside the enumerators.
    return std::unexpected(std::string("no reference is known for this program's operator"));
}

// The encoder always gets 5%. Otherwise 1e-5 applies only when every tensor is F32 (an empty list
// counts as all F32), and 1e-2 when any tensor is not.
Tolerance reference_tolerance(const PlanTensors& host) {
    if (host.op == PlanOperator::TransformerEncoder) {
        return {.relative = 5e-2f};
    }
    const bool f32 = std::all_of(host.tensors.begin(), host.tensors.end(), [](const auto& tensor) {
        return tensor.element == ElementType::F32;
    });
    return {.relative = f32 ? 1e-5f : 1e-2f};
}

// Any non-finite difference (NaN or infinity) makes the worst difference infinite for good. The
// relative figure divides by the largest expected magnitude but never by less than 1, so worst
// 0.02 with magnitude 4 gives 0.005, and outputs smaller than 1 are judged absolutely.
Deviation deviation(const HostMatrix& actual, const HostMatrix& expected) {
    VEXA_ASSERT(actual.values.size() == expected.values.size(), "one shape");
    float worst = 0.0f;
    float magnitude = 0.0f;
    for (std::size_t index = 0; index < expected.values.size(); ++index) {
        const float difference = std::abs(actual.values[index] - expected.values[index]);
        worst = std::isfinite(difference) ? std::max(worst, difference)
                                          : std::numeric_limits<float>::infinity();
        magnitude = std::max(magnitude, std::abs(expected.values[index]));
    }
    return {.absolute = worst, .relative = worst / std::max(1.0f, magnitude)};
}

}  // namespace vexa::device
