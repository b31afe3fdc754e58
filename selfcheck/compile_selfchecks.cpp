// Self-checks of the encoder reference and the generic compile path.
#include <gtest/gtest.h>

#include <cmath>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

TEST(compile, encoder_reference_is_finite_and_repeatable) {
    const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
    std::vector<float> input;
    for (int i = 0; i < 32; ++i) {
        input.push_back((static_cast<float>(i) - 9.0f) / 16.0f);
    }
    const EncoderWeights weights = EncoderWeights::deterministic(config);

    auto first = encoder_reference(config, input, weights);
    auto second = encoder_reference(config, input, weights);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(first->size(), 32u);
    for (float value : *first) {
        ASSERT_TRUE(std::isfinite(value));
    }
    EXPECT_EQ(*first, *second);

    float checksum = -0.0f;
    for (float value : *first) {
        checksum += value;
    }
    EXPECT_LE(std::fabs(checksum - 107.46423f), 1e-4f) << "checksum=" << checksum;
}

}  // namespace
}  // namespace vexa
