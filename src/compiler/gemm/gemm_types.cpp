#include "vexa/gemm/gemm_types.hpp"

#include "support/debug.hpp"
#include "support/overloaded.hpp"

namespace vexa {

using support::DebugStruct;

std::uint32_t GemmDataType::element_bytes() const {
    return std::holds_alternative<F32>(value) ? 4 : 2;
}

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

std::int8_t GemmDataType::weight_scale() const {
    const auto* f8 = std::get_if<F16F8Weights>(&value);
    return f8 != nullptr ? f8->scale : std::int8_t{0};
}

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
