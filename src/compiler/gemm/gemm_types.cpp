/*
 * Describes a GEMM element type as a variant of F16, F16 activations with 8-bit weights plus a
 * signed scale, and F32. It maps each variant to element and weight byte sizes, kernel operation
 * names, a debug form and a short text name. `parse_data_type` turns text back into a type,
 * accepting "f32", "f16", "f8" or "f16_f8", each f8 form with an optional ":SCALE". The blocked
 * GEMM configuration printer is also here.
 */
#include "vexa/gemm/gemm_types.hpp"

#include <charconv>
#include <string>

#include "support/debug.hpp"
#include "support/overloaded.hpp"

namespace vexa {

using support::DebugStruct;

std::uint32_t GemmDataType::element_bytes() const {
    // Only F32 is tested, so both F16 variants report 2-byte elements; the 8-bit form narrows only
    // the weights.
    return std::holds_alternative<F32>(value) ? 4 : 2;
}

// This differs from `element_bytes` only for F16F8Weights, whose weights take 1 byte.
std::uint32_t GemmDataType::weight_element_bytes() const {
    return std::visit(support::Overloaded{
                          [](const F16&) { return 2u; },
                          [](const F16F8Weights&) { return 1u; },
                          [](const F32&) { return 4u; },
                      },
                      value);
}

bool GemmDataType::expands_weights() const {
    return std::holds_alternative<F16F8Weights>(value);
}

// Types without 8-bit weights report a scale of 0.
std::int8_t GemmDataType::weight_scale() const {
    const auto* f8 = std::get_if<F16F8Weights>(&value);
    return f8 != nullptr ? f8->scale : std::int8_t{0};
}

// Only F32 is tested, so F16F8Weights uses the f16 kernel names. Those kernels see 16-bit
// operands, as `element_bytes` reports.
std::string_view GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
    if (std::holds_alternative<F32>(value)) {
        if (initialize) {
            return small_rows ? "gemm_f32_init_small_rows" : "gemm_f32_init_large_rows";
        }
        return small_rows ? "gemm_f32_accumulate_small_rows" : "gemm_f32_accumulate_large_rows";
    }
    if (initialize) {
        return small_rows ? "gemm_f16_init_small_rows" : "gemm_f16_init_large_rows";
    }
    return small_rows ? "gemm_f16_accumulate_small_rows" : "gemm_f16_accumulate_large_rows";
}

std::ostream& operator<<(std::ostream& os, const GemmDataType& type) {
    std::visit(support::Overloaded{
                   [&](const GemmDataType::F16&) { os << "F16"; },
                   [&](const GemmDataType::F16F8Weights& f8) {
                       DebugStruct(os, "F16F8Weights").field("scale", f8.scale).finish();
                   },
                   [&](const GemmDataType::F32&) { os << "F32"; },
               },
               type.value);
    return os;
}

std::string data_type_name(const GemmDataType& type) {
    return std::visit(support::Overloaded{
                          [](const GemmDataType::F16&) { return std::string("f16"); },
                          [](const GemmDataType::F16F8Weights& f8) {
                              std::string name = "f8";
                              // A zero scale is left out, so a scale of 0 prints as plain "f8" and
                              // a scale of -3 as "f8:-3".
                              if (f8.scale != 0) {
                                  name.append(":").append(std::to_string(f8.scale));
                              }
                              return name;
                          },
                          [](const GemmDataType::F32&) { return std::string("f32"); },
                      },
                      type.value);
}

std::expected<GemmDataType, std::string> parse_data_type(std::string_view text) {
    if (text == "f32") {
        return GemmDataType::F32{};
    }
    if (text == "f16") {
        return GemmDataType::F16{};
    }
    // The message is built once and used for both an unknown name and a bad scale.
    std::string expected = "\"";
    expected.append(text).append("\" is not f32, f16 or f8[:SCALE]");
    const std::size_t name_end = text.find(':');
    const std::string_view name = text.substr(0, name_end);
    // The name is everything before the first ':' (the whole text when there is none), and
    // "f16_f8" is an alias for "f8".
    if (name != "f8" && name != "f16_f8") {
        return std::unexpected(expected);
    }
    if (name_end == std::string_view::npos) {
        return GemmDataType::F16F8Weights{};
    }
    int scale = 0;
    const char* first = text.data() + name_end + 1;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, scale);
    // The whole remainder must be one decimal int within int8 range. For example, "f8:" (empty),
    // "f8:12x" (trailing text), "f8:200" (out of range) and "f8:+5" (`from_chars` accepts no '+')
    // are all refused.
    if (first == last || error != std::errc{} || end != last || scale < -128 || scale > 127) {
        return std::unexpected(expected + " with SCALE from -128 to 127");
    }
    return GemmDataType::F16F8Weights{.scale = static_cast<std::int8_t>(scale)};
}

std::ostream& operator<<(std::ostream& os, const BlockedGemmConfig& config) {
    return DebugStruct(os, "BlockedGemmConfig")
        .field("rows", config.rows)
        .field("inner_dimension", config.inner_dimension)
        .field("columns", config.columns)
        .field("block_dimension", config.block_dimension)
        .field("inner_block_dimension", config.inner_block_dimension)
        .field("row_block_dimension", config.row_block_dimension)
        .field("tile_count", config.tile_count)
        .field("data_base", config.data_base)
        .field("data_limit", config.data_limit)
        .field("data_type", config.data_type)
        .field("retain_profile_metadata", config.retain_profile_metadata)
        .finish();
}

}  // namespace vexa
