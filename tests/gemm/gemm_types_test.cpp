/*
 * Tests GemmDataType's per-variant element and weight sizes, weight expansion and scale, and the
 * kernel operation it names for first versus accumulating passes and small versus large rows. It
 * also checks its stream output and the round trip between user-facing names and types through
 * parse_data_type and data_type_name, including the messages for refused names.
 */
#include "vexa/gemm/gemm_types.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace {

TEST(GemmDataType, SizesAndWidening) {
    struct Case {
        GemmDataType type;
        std::uint32_t element_bytes;
        std::uint32_t weight_element_bytes;
        bool expands_weights;
        std::int8_t weight_scale;
    };
    // Only the F8-weight variant stores weights narrower than its 2-byte elements and expands
    // them; the other variants report scale 0.
    const std::vector<Case> cases{
        {GemmDataType::F16{}, 2, 2, false, 0},
        {GemmDataType::F16F8Weights{.scale = -3}, 2, 1, true, -3},
        {GemmDataType::F16F8Weights{.scale = 5}, 2, 1, true, 5},
        {GemmDataType::F32{}, 4, 4, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.type));
        EXPECT_EQ(c.type.element_bytes(), c.element_bytes);
        EXPECT_EQ(c.type.weight_element_bytes(), c.weight_element_bytes);
        EXPECT_EQ(c.type.expands_weights(), c.expands_weights);
        EXPECT_EQ(c.type.weight_scale(), c.weight_scale);
    }
}

TEST(GemmDataType, KernelOperations) {
    struct Case {
        GemmDataType type;
        bool initialize;
        bool small_rows;
        std::string_view operation;
    };
    const GemmDataType f16 = GemmDataType::F16{};
    const GemmDataType f8 = GemmDataType::F16F8Weights{.scale = 1};
    const GemmDataType f32 = GemmDataType::F32{};
    // The F8-weight variant picks the same f16 kernels as plain F16, so weight width does not
    // change the operation name.
    const std::vector<Case> cases{
        {f16, true, true, "gemm_f16_init_small_rows"},
        {f16, true, false, "gemm_f16_init_large_rows"},
        {f16, false, true, "gemm_f16_accumulate_small_rows"},
        {f16, false, false, "gemm_f16_accumulate_large_rows"},
        {f8, true, true, "gemm_f16_init_small_rows"},
        {f8, true, false, "gemm_f16_init_large_rows"},
        {f8, false, true, "gemm_f16_accumulate_small_rows"},
        {f8, false, false, "gemm_f16_accumulate_large_rows"},
        {f32, true, true, "gemm_f32_init_small_rows"},
        {f32, true, false, "gemm_f32_init_large_rows"},
        {f32, false, true, "gemm_f32_accumulate_small_rows"},
        {f32, false, false, "gemm_f32_accumulate_large_rows"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.type.kernel_operation(c.initialize, c.small_rows), c.operation);
    }
}

TEST(GemmDataType, PrintsItsVariant) {
    std::ostringstream os;
    // Variants print by name, with any fields in braces.
    os << GemmDataType{GemmDataType::F16F8Weights{.scale = -3}} << ' '
       << GemmDataType{GemmDataType::F32{}};
    EXPECT_EQ(os.str(), "F16F8Weights { scale: -3 } F32");
}

// The names users give the data types read back to the type they name, and a bad name says what
// is accepted.
TEST(GemmDataType, NamesReadBack) {
    // A bare "f8" means the default scale, and naming that type gives "f8" back with no suffix.
    const std::vector<std::pair<std::string, GemmDataType>> named = {
        {"f32", GemmDataType::F32{}},
        {"f16", GemmDataType::F16{}},
        {"f8", GemmDataType::F16F8Weights{}},
        {"f8:-3", GemmDataType::F16F8Weights{.scale = -3}},
        {"f8:127", GemmDataType::F16F8Weights{.scale = 127}},
    };
    for (const auto& [name, type] : named) {
        EXPECT_EQ(parse_data_type(name), type) << name;
        EXPECT_EQ(data_type_name(type), name);
    }
    // "f16_f8" is accepted as input but never produced, so it is checked in one direction only.
    EXPECT_EQ(parse_data_type("f16_f8:2"), GemmDataType{GemmDataType::F16F8Weights{.scale = 2}});
    // Once a colon appears the message adds the scale range, that of the int8_t scale: 128 is one
    // past it, and an empty or trailing-garbage scale is refused as well.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"f64", "\"f64\" is not f32, f16 or f8[:SCALE]"},
        {"", "\"\" is not f32, f16 or f8[:SCALE]"},
        {"f8:", "\"f8:\" is not f32, f16 or f8[:SCALE] with SCALE from -128 to 127"},
        {"f8:128", "\"f8:128\" is not f32, f16 or f8[:SCALE] with SCALE from -128 to 127"},
        {"f8:1x", "\"f8:1x\" is not f32, f16 or f8[:SCALE] with SCALE from -128 to 127"},
    };
    for (const auto& [name, text] : refused) {
        // A refused name yields its message as the unexpected value rather than a type.
        EXPECT_EQ(parse_data_type(name), std::unexpected(text)) << name;
    }
}

}  // namespace
}  // namespace vexa
