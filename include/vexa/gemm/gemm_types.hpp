// The vocabulary shared by the blocked GEMM planners: element formats, the planner configuration
// and the record saying where one block of a matrix lives.
//
// A GEMM computes C (rows x columns) = A (rows x inner_dimension) x B (inner_dimension x columns),
// B being the weights. A row block is a run of consecutive output rows, a column block
// `block_dimension` consecutive output columns, an inner block `inner_block_dimension` consecutive
// positions of the shared dimension. One output block is one task; a wave is up to `tile_count`
// tasks computed at once, one per tile.
//
//   GemmDataType type = GemmDataType::F16F8Weights{.scale = -3};
//   type.element_bytes();                  // 2: activations, accumulators, widened weights
//   type.weight_element_bytes();           // 1: stored weights
//   type.kernel_operation(true, false);    // "gemm_f16_init_large_rows"
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "vexa/graph/ids.hpp"
#include "vexa/schedule/placement.hpp"

namespace vexa {

// No balanced row block of a blocked GEMM may hold fewer rows than this.
inline constexpr std::uint16_t GEMM_MINIMUM_BLOCK_ROWS = 12;

// The element format of a blocked GEMM.
struct GemmDataType {
    // Activations, weights, accumulators and outputs in FP16.
    struct F16 {
        bool operator==(const F16&) const = default;
    };
    // FP16 everywhere except the stored weights, which are FP8 and widened to FP16 on the tile
    // before each multiply; `scale` is handed to the widening kernel.
    struct F16F8Weights {
        std::int8_t scale = 0;
        bool operator==(const F16F8Weights&) const = default;
    };
    // Everything in FP32.
    struct F32 {
        bool operator==(const F32&) const = default;
    };
    using Variant = std::variant<F16, F16F8Weights, F32>;

    GemmDataType() = default;
    GemmDataType(F16 f16) : value(f16) {}
    GemmDataType(F16F8Weights f8) : value(f8) {}
    GemmDataType(F32 f32) : value(f32) {}

    Variant value;

    // Bytes per element of left blocks, accumulators, outputs and widened weights.
    std::uint32_t element_bytes() const;
    // Bytes per element of the stored right (weight) blocks.
    std::uint32_t weight_element_bytes() const;
    // True when stored weights must be widened before use.
    bool expands_weights() const;
    // The widening scale; 0 for formats that do not widen.
    std::int8_t weight_scale() const;
    // The per-tile multiply kernel: an init kernel writes the accumulator (first inner block), an
    // accumulate kernel adds into it; `small_rows` selects the variant for the shorter row blocks
    // of an uneven split. Both FP16 formats use the FP16 kernels.
    std::string_view kernel_operation(bool initialize, bool small_rows) const;

    bool operator==(const GemmDataType&) const = default;
};
std::ostream& operator<<(std::ostream& os, const GemmDataType& type);

// The data type by the name users give it: "f32", "f16", or "f8" for FP16 with FP8 weights, with
// its widening scale when not 0 ("f8:-3").
std::string data_type_name(const GemmDataType& type);
// Reads such a name ("f16_f8" is the earlier spelling of "f8"); the error says what was expected
// ("\"f4\" is not f32, f16 or f8[:SCALE]").
std::expected<GemmDataType, std::string> parse_data_type(std::string_view text);

// The configuration of one blocked GEMM plan.
struct BlockedGemmConfig {
    // Rows of the left operand and of the output.
    std::uint16_t rows = 0;
    // The shared dimension.
    std::uint16_t inner_dimension = 0;
    // Columns of the right operand and of the output.
    std::uint16_t columns = 0;
    // Width of a column block (and column count of a right block).
    std::uint16_t block_dimension = 0;
    // Length of an inner block.
    std::uint16_t inner_block_dimension = 0;
    // Requested maximum rows per row block; the planner derives the row-block count from it and
    // then balances the rows.
    std::uint16_t row_block_dimension = 0;
    // Tiles 0 to tile_count - 1 are available.
    std::uint16_t tile_count = 0;
    // The per-tile SRAM range [data_base, data_limit) for the resident blocks.
    std::uint32_t data_base = 0;
    std::uint32_t data_limit = 0;
    GemmDataType data_type;
    // When true, kernel commands carry shapes, descriptive roles and metadata maps.
    bool retain_profile_metadata = false;

    bool operator==(const BlockedGemmConfig&) const = default;
};
std::ostream& operator<<(std::ostream& os, const BlockedGemmConfig& config);

}  // namespace vexa
