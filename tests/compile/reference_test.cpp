#include "vexa/compiler.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

namespace vexa {
namespace {

const EncoderConfig SMALL{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};

std::vector<float> small_input() {
    std::vector<float> input;
    for (int i = 0; i < 32; ++i) {
        input.push_back((static_cast<float>(i) - 9.0f) / 16.0f);
    }
    return input;
}

TEST(EncoderReference, SmallLayerReproducesItsChecksum) {
    auto output = encoder_reference(SMALL, small_input(), EncoderWeights::deterministic(SMALL));
    ASSERT_TRUE(output) << output.error();
    ASSERT_EQ(output->size(), 32u);
    float sum = -0.0f;
    for (float value : *output) {
        sum += value;
    }
    EXPECT_NEAR(sum, 107.46423f, 1e-4f);
}

TEST(EncoderReference, HeadsChangeTheResult) {
    // One head over the full width is a different computation from two heads of four columns.
    // (The checksum input normalises every row to the same values, which makes attention uniform
    // whatever the heads, so this input varies along the rows.)
    std::vector<float> input;
    for (int i = 0; i < 32; ++i) {
        input.push_back(std::sin(0.7f * static_cast<float>(i)));
    }
    EncoderConfig one_head = SMALL;
    one_head.heads = 1;
    auto split = encoder_reference(SMALL, input, EncoderWeights::deterministic(SMALL));
    auto whole = encoder_reference(one_head, input, EncoderWeights::deterministic(one_head));
    ASSERT_TRUE(split);
    ASSERT_TRUE(whole);
    EXPECT_NE(*split, *whole);
}

TEST(EncoderReference, RejectsInconsistentArguments) {
    const std::vector<float> input = small_input();
    const EncoderWeights weights = EncoderWeights::deterministic(SMALL);
    EncoderConfig wider = SMALL;
    wider.feed_forward = 32;
    EncoderConfig no_heads = SMALL;
    no_heads.heads = 0;
    EncoderConfig three_heads = SMALL;
    three_heads.heads = 3;

    struct Case {
        const char* what;
        EncoderConfig config;
        std::span<const float> input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"31 input values", SMALL, std::span(input).first(31),
         "invalid graph: encoder input size mismatch"},
        {"no heads", no_heads, input, "invalid graph: invalid encoder dimensions"},
        {"heads not dividing hidden", three_heads, input,
         "invalid graph: invalid encoder dimensions"},
        {"weights of another configuration", wider, input,
         "invalid graph: encoder weights size mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto output = encoder_reference(c.config, c.input, weights);
        ASSERT_FALSE(output);
        EXPECT_EQ(to_string(output.error()), c.message);
    }
}

TEST(ReferenceKernels, MatmulAccumulatesInAscendingInnerOrder) {
    // 1 + 1e8 rounds back to 1e8, so ascending order gives 0 where descending would give 1.
    const std::vector<float> left = {1.0f, 1e8f, -1e8f, 1.0f, 2.0f, 3.0f};
    const std::vector<float> right = {1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 2.0f};
    auto product = matmul(left, right, 2, 3, 2);
    ASSERT_TRUE(product);
    EXPECT_EQ(*product, (std::vector<float>{0.0f, -1e8f, 6.0f, 8.0f}));
}

TEST(ReferenceKernels, ShortOperandsAreErrorsNotReads) {
    const std::vector<float> six(6, 1.0f);
    std::vector<float> values(6, 1.0f);
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        Result<void> result;
        std::string message;
    };
    auto status = [](auto result) -> Result<void> {
        if (!result) {
            return std::unexpected(result.error());
        }
        return {};
    };
    const std::vector<Case> cases = {
        {"matmul left", status(matmul(std::span(six).first(5), six, 2, 3, 2)),
         "invalid graph: matmul: left holds 5 values, needs 6"},
        {"matmul right", status(matmul(six, six, 2, 3, 3)),
         "invalid graph: matmul: right holds 6 values, needs 9"},
        {"matmul overflow", status(matmul(six, six, huge, 2, 1)),
         "invalid graph: matmul: left dimensions 18446744073709551615 x 2 overflow"},
        {"layer_norm", status(layer_norm(six, 3, 3, 1e-5f)),
         "invalid graph: layer_norm: input holds 6 values, needs 9"},
        {"softmax_rows", softmax_rows(values, 7, 1),
         "invalid graph: softmax_rows: values holds 6 values, needs 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(to_string(c.result.error()), c.message);
    }
    EXPECT_EQ(values, std::vector<float>(6, 1.0f));
}

TEST(ReferenceKernels, ShapesAreCheckedBeforeAnythingIsAllocatedOrCounted) {
    // Each of these once reserved or looped over a product of unchecked dimensions: zero-width
    // rows leave the operands empty whatever the row count.
    const std::uint64_t huge = std::uint64_t{1} << 40;
    const std::vector<float> none;
    std::vector<float> no_values;
    const EncoderConfig zero_width{
        .sequence = std::uint64_t{1} << 31, .hidden = 0, .heads = 1, .feed_forward = 0};
    struct Case {
        const char* what;
        std::string outcome;
    };
    auto outcome = [](const auto& result) {
        return result ? std::string("success") : to_string(result.error());
    };
    const std::vector<Case> cases = {
        {"matmul with inner 0",
         outcome(matmul(none, none, std::uint64_t{1} << 20, 0, std::uint64_t{1} << 20))},
        {"matmul with no columns", outcome(matmul(none, none, huge, 0, 0))},
        {"layer_norm of rows without columns", outcome(layer_norm(none, huge, 0, 1e-5f))},
        {"softmax_rows of rows without columns", outcome(softmax_rows(no_values, huge, 0))},
        {"encoder_reference of hidden width 0",
         outcome(encoder_reference(zero_width, none, EncoderWeights::deterministic(zero_width)))},
    };
    const std::vector<std::string> expected = {
        "invalid graph: matmul: inner dimension is 0 for a 1048576 x 1048576 output",
        "success",
        "success",
        "success",
        "invalid graph: invalid encoder dimensions",
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(cases[i].outcome, expected[i]);
    }
    EXPECT_EQ(*matmul(none, none, huge, 0, 0), none);
    EXPECT_EQ(*layer_norm(none, huge, 0, 1e-5f), none);
    // A small product with inner 0 still needs no operand values but is refused all the same.
    EXPECT_FALSE(matmul(none, none, 2, 0, 3));
}

#if !defined(__SANITIZE_ADDRESS__)
// The worst shapes, run in a child process whose address space is capped at 1 GiB so that every
// large allocation fails: each must come back as an error, not end the process.
int run_worst_shapes_in_capped_memory() {
    const rlimit cap{.rlim_cur = rlim_t{1} << 30, .rlim_max = rlim_t{1} << 30};
    if (setrlimit(RLIMIT_AS, &cap) != 0) {
        return 2;
    }
    // An outer product of two 64 Ki-value operands: 2^32 values (16 GiB).
    const std::vector<float> wide(std::size_t{1} << 16, 1.0f);
    auto outer = matmul(wide, wide, std::size_t{1} << 16, 1, std::size_t{1} << 16);
    if (outer || to_string(outer.error()) !=
                     "invalid graph: matmul: 65536 x 65536 output: not enough memory") {
        return 3;
    }
    // A sequence of 2^17 one-wide rows: attention scores of 2^34 values (64 GiB).
    const EncoderConfig long_sequence{
        .sequence = std::uint64_t{1} << 17, .hidden = 1, .heads = 1, .feed_forward = 1};
    const std::vector<float> input(std::size_t{1} << 17, 0.5f);
    auto layer =
        encoder_reference(long_sequence, input, EncoderWeights::deterministic(long_sequence));
    if (layer ||
        to_string(layer.error()) != "invalid graph: encoder_reference: not enough memory") {
        return 4;
    }
    // Weights of 2^40 values each are left empty, which the reference reports.
    const EncoderConfig wide_layer{
        .sequence = 1, .hidden = std::uint64_t{1} << 20, .heads = 1, .feed_forward = 1};
    const EncoderWeights weights = EncoderWeights::deterministic(wide_layer);
    if (!weights.wq.empty() || weights.w1.size() != std::size_t{1} << 20) {
        return 5;
    }
    return 0;
}

TEST(ReferenceKernels, ShapesBeyondMemoryGiveErrorsUnderAnAddressSpaceLimit) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        _exit(run_worst_shapes_in_capped_memory());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(ReferenceKernels, LayerNormCentresAndScalesEachRow) {
    const std::vector<float> input = {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
    auto normed = layer_norm(input, 2, 4, 1e-5f);
    ASSERT_TRUE(normed);
    // A zero row has variance 0; epsilon keeps the scale finite.
    EXPECT_EQ(std::vector<float>(normed->begin(), normed->begin() + 4),
              std::vector<float>(4, 0.0f));
    // Mean 2.5, population variance 1.25.
    const float scale = 1.0f / std::sqrt(1.25f + 1e-5f);
    EXPECT_EQ((*normed)[4], -1.5f * scale);
    EXPECT_EQ((*normed)[5], -0.5f * scale);
    EXPECT_EQ((*normed)[6], 0.5f * scale);
    EXPECT_EQ((*normed)[7], 1.5f * scale);
}

TEST(ReferenceKernels, SoftmaxSubtractsTheRowMaximum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> values = {0.0f, 0.0f, 1000.0f, 0.0f, 3.0f, 3.0f};
    ASSERT_TRUE(softmax_rows(values, 3, 2));
    EXPECT_EQ(values, (std::vector<float>{0.5f, 0.5f, 1.0f, 0.0f, 0.5f, 0.5f}));

    // A NaN never becomes the maximum, so the other values keep their finite exponentials.
    std::vector<float> with_nan = {nan, 0.0f, 1000.0f};
    ASSERT_TRUE(softmax_rows(std::span(with_nan).first(2), 1, 2));
    EXPECT_TRUE(std::isnan(with_nan[0]));
    EXPECT_TRUE(std::isnan(with_nan[1]));  // the row sum is NaN
    EXPECT_EQ(with_nan[2], 1000.0f);       // outside the row
}

TEST(ReferenceKernels, GeluMatchesItsTanhForm) {
    EXPECT_EQ(gelu(0.0f), 0.0f);
    EXPECT_NEAR(gelu(1.0f), 0.841192f, 1e-6f);
    EXPECT_NEAR(gelu(-1.0f), -0.158808f, 1e-6f);
    EXPECT_EQ(gelu(10.0f), 10.0f);
    EXPECT_EQ(gelu(-10.0f), -0.0f);
}

}  // namespace
}  // namespace vexa
