// The limits below are those of the planners the encoder chains; each names the reason next to
// it, so that a configuration is refused here with its own field and value rather than deep
// inside a planner.
#include "encoder_config.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/exchange/m420.hpp"
#include "vexa/gemm/gemm_types.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::model {
namespace {

using support::cat;

constexpr std::uint32_t BLOCK_COLUMNS = 64;
constexpr std::uint32_t WIDE_BLOCK_COLUMNS = 128;
constexpr std::uint32_t EXCHANGE_WINDOW_BYTES =
    VEXA21_EXCHANGE_WINDOW_LIMIT - VEXA21_EXCHANGE_WINDOW_BASE;
// The planners place GEMM operands from a range's base.
constexpr std::uint32_t RANGE_ALIGNMENT = GEMM_KERNEL_ALIGNMENT;
constexpr std::uint32_t MAXIMUM_HEAD_DIMENSION = 512;

std::string range_text(const MemoryArena& range) {
    return cat("[0x", support::hex(range.base), ", 0x", support::hex(range.limit), ")");
}

bool ranges_overlap(const MemoryArena& a, std::uint32_t base, std::uint32_t limit) {
    return a.base < limit && base < a.limit;
}

Result<void> check_nonzero(std::string_view field, std::uint64_t value) {
    if (value == 0) {
        return graph_error(cat("transformer encoder ", field, " is 0; it must be at least 1"));
    }
    return {};
}

Result<void> check_range(std::string_view field, const MemoryArena& range) {
    const std::string prefix = cat("transformer encoder ", field, " range ", range_text(range));
    if (range.base >= range.limit) {
        return graph_error(prefix + " is empty");
    }
    if (range.base % RANGE_ALIGNMENT != 0) {
        return graph_error(prefix + " does not start on a 32-byte boundary");
    }
    if (range.limit > VEXA21_DATA_LIMIT) {
        return graph_error(prefix + " ends past 0x" + support::hex(VEXA21_DATA_LIMIT));
    }
    const MemoryArena window{VEXA21_EXCHANGE_WINDOW_BASE, VEXA21_EXCHANGE_WINDOW_LIMIT};
    if (ranges_overlap(range, window.base, window.limit)) {
        return graph_error(prefix + " overlaps the exchange window " + range_text(window));
    }
    const MemoryArena interleaved{VEXA21_INTERLEAVED_MEMORY_BASE, VEXA21_INTERLEAVED_MEMORY_LIMIT};
    if (ranges_overlap(range, interleaved.base, interleaved.limit)) {
        return graph_error(prefix + " overlaps the interleaved region " + range_text(interleaved));
    }
    return {};
}

Result<void> check_fields(const TransformerEncoderConfig& config) {
    const std::array<std::pair<std::string_view, std::uint64_t>, 7> sizes{{
        {"layers", config.layers},
        {"hidden", config.hidden},
        {"heads", config.heads},
        {"feed_forward", config.feed_forward},
        {"sequence", config.sequence},
        {"batch", config.batch},
        {"tile_count", config.tile_count},
    }};
    for (const auto& [field, value] : sizes) {
        VEXA_TRY(check_nonzero(field, value));
    }
    if (config.tile_count > exchange::M420_TILE_COUNT) {
        return graph_error(cat("transformer encoder tile_count is ", config.tile_count,
                               "; the board has ", exchange::M420_TILE_COUNT, " tiles"));
    }
    if (config.hidden % config.heads != 0) {
        return graph_error(cat("transformer encoder hidden ", config.hidden,
                               " is not a multiple of heads ", config.heads));
    }
    // GEMM column blocks, biases and the GeLU all work on 64-column blocks.
    for (const auto& [field, value] :
         {std::pair<std::string_view, std::uint32_t>{"hidden", config.hidden},
          {"feed_forward", config.feed_forward}}) {
        if (value % BLOCK_COLUMNS != 0) {
            return graph_error(
                cat("transformer encoder ", field, " is ", value, "; it must be a multiple of 64"));
        }
    }
    if (std::uint32_t{config.hidden} * 3 > UINT16_MAX) {
        return graph_error(
            cat("transformer encoder hidden is ", config.hidden,
                "; the QKV projection's 3 x hidden columns must stay at most 65535"));
    }
    const std::uint32_t head_dimension = config.hidden / config.heads;
    if (head_dimension % 2 != 0 || head_dimension > MAXIMUM_HEAD_DIMENSION) {
        return graph_error(cat("transformer encoder head dimension (hidden / heads) is ",
                               head_dimension, "; it must be even and at most 512"));
    }
    if (config.sequence < GEMM_MINIMUM_BLOCK_ROWS) {
        return graph_error(cat("transformer encoder sequence is ", config.sequence,
                               "; it must be at least ", GEMM_MINIMUM_BLOCK_ROWS));
    }
    if (std::uint32_t{config.sequence} * config.batch > UINT16_MAX) {
        return graph_error(cat("transformer encoder batch x sequence is ",
                               std::uint32_t{config.sequence} * config.batch,
                               "; it must be at most 65535"));
    }
    for (const auto& [field, range] :
         {std::pair<std::string_view, MemoryArena>{"resident", config.resident},
          {"transient", config.transient}}) {
        VEXA_TRY(check_range(field, range));
    }
    if (ranges_overlap(config.resident, config.transient.base, config.transient.limit)) {
        return graph_error(cat("transformer encoder resident range ", range_text(config.resident),
                               " overlaps transient range ", range_text(config.transient)));
    }
    return {};
}

std::uint32_t round_up_16(std::uint32_t value) {
    return (value + 15) / 16 * 16;
}

// The most rows a row shard may hold so that every operator on it fits its transfer, window and
// buffer limits.
std::uint32_t maximum_shard_rows(const TransformerEncoderConfig& config) {
    const std::uint32_t transfer = exchange::MAX_TRANSFER_BYTES;
    const std::uint32_t head_dimension = config.hidden / config.heads;
    const std::uint32_t padded_head = round_up_16(head_dimension);
    // A whole shard is staged in one exchange window when heads are gathered or blocks are
    // collected into it.
    std::uint32_t limit = EXCHANGE_WINDOW_BYTES / (std::uint32_t{config.hidden} * F16_BYTES);
    // A GEMM input block (rows x 64 columns) is one transfer; an accumulator fits the
    // interleaved region.
    limit = std::min(limit, transfer / (BLOCK_COLUMNS * F16_BYTES));
    limit = std::min(limit, VEXA21_INTERLEAVED_MEMORY_BYTES / (BLOCK_COLUMNS * F16_BYTES));
    // A head's slice of a shard (whole 16-column panels) is one transfer.
    std::uint32_t widest_slice = 0;
    for (std::uint32_t head = 0; head < config.heads; ++head) {
        const std::uint32_t offset = head * head_dimension % 16;
        widest_slice = std::max(widest_slice, round_up_16(offset + head_dimension));
    }
    limit = std::min(limit, transfer / (widest_slice * F16_BYTES));
    // A key block, stored with its rows rounded up to 16, is one transfer.
    limit = std::min(limit, transfer / (padded_head * F16_BYTES) / 16 * 16);
    // A score block (query rows x key rows rounded up to 16) fits the interleaved region.
    while (limit > 0 && round_up_16(limit) * limit * F16_BYTES > VEXA21_INTERLEAVED_MEMORY_BYTES) {
        --limit;
    }
    return limit;
}

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) {
    return (a + b - 1) / b;
}

// A split of one sequence into `parts` shards that the GEMMs (balanced row blocks of at least 12
// rows), the attention (balanced query and key blocks) and, with several sequences, the sequence
// boundaries all agree on.
bool usable_split(const TransformerEncoderConfig& config, std::uint32_t parts,
                  std::uint32_t maximum_rows) {
    const std::uint32_t rows = ceil_div(config.sequence, parts);
    if (rows > maximum_rows || config.sequence / parts < GEMM_MINIMUM_BLOCK_ROWS) {
        return false;
    }
    if (ceil_div(config.sequence, rows) != parts) {
        return false;
    }
    return config.batch == 1 || config.sequence % parts == 0;
}

// A wider left block halves a GEMM's multiply (and FP8 widening) commands; it must divide the
// hidden size and, as every left block, be one transfer.
std::uint16_t view_block_columns(const TransformerEncoderConfig& config, std::uint32_t shard_rows) {
    const bool one_transfer =
        shard_rows * WIDE_BLOCK_COLUMNS * F16_BYTES <= exchange::MAX_TRANSFER_BYTES;
    const bool divides = config.hidden % WIDE_BLOCK_COLUMNS == 0;
    return static_cast<std::uint16_t>(one_transfer && divides ? WIDE_BLOCK_COLUMNS : BLOCK_COLUMNS);
}

// `parts` balanced shards per sequence, and the GEMM input blocks they allow.
EncoderShardLayout shard_layout(const TransformerEncoderConfig& config, std::uint32_t parts) {
    const std::uint32_t rows = ceil_div(config.sequence, parts);
    const std::uint16_t view_block = view_block_columns(config, rows);
    const std::uint16_t feed_forward_block =
        config.feed_forward % view_block == 0 ? view_block : BLOCK_COLUMNS;
    return EncoderShardLayout{.shards_per_sequence = static_cast<std::uint16_t>(parts),
                              .shard_rows = static_cast<std::uint16_t>(rows),
                              .view_block_columns = view_block,
                              .feed_forward_block_columns = feed_forward_block};
}

Result<EncoderShardLayout> choose_shards(const TransformerEncoderConfig& config) {
    const std::uint32_t maximum_rows = maximum_shard_rows(config);
    const char* equal = config.batch > 1 ? " (equal shards, as batch is above 1)" : "";
    if (config.shard_rows != 0) {
        const std::uint32_t parts = ceil_div(config.sequence, config.shard_rows);
        if (!usable_split(config, parts, maximum_rows)) {
            return graph_error(cat("transformer encoder shard_rows is ", config.shard_rows,
                                   "; it must split sequence ", config.sequence,
                                   " into shards of 12 to ", maximum_rows, " rows", equal));
        }
        return shard_layout(config, parts);
    }
    for (std::uint32_t parts = 1; parts <= config.sequence / GEMM_MINIMUM_BLOCK_ROWS; ++parts) {
        if (usable_split(config, parts, maximum_rows)) {
            return shard_layout(config, parts);
        }
    }
    return graph_error(cat("transformer encoder sequence ", config.sequence,
                           " cannot be split into row shards of 12 to ", maximum_rows, " rows",
                           equal));
}

Result<void> check_tiles(const TransformerEncoderConfig& config, const EncoderShardLayout& layout) {
    const std::uint32_t parts = layout.shards_per_sequence;
    // One tile per shard of all sequences, one per attention task (head x query block), and
    // three per shard of one sequence for its query, key and value.
    const std::uint32_t needed = std::max({parts * config.batch, parts * config.heads, parts * 3});
    if (needed > config.tile_count) {
        return graph_error(cat("transformer encoder tile_count is ", config.tile_count, "; ",
                               needed, " tiles are needed for ", parts,
                               " row shards per sequence, ", config.batch, " sequences and ",
                               config.heads, " heads"));
    }
    return {};
}

std::uint64_t resident_bytes_with(const TransformerEncoderConfig& config,
                                  std::uint64_t weight_bytes) {
    const std::uint64_t hidden = config.hidden;
    const std::uint64_t feed_forward = config.feed_forward;
    const std::uint64_t weights = (4 * hidden * hidden + 2 * hidden * feed_forward) * weight_bytes;
    const std::uint64_t biases = (5 * hidden + feed_forward) * F16_BYTES;
    // Two layer norms of two parameter rows each.
    const std::uint64_t norms = 4 * hidden * F16_BYTES;
    return config.layers * (weights + biases + norms);
}

Result<void> check_fit(const TransformerEncoderConfig& config) {
    const std::uint64_t needed = transformer_encoder_resident_bytes(config);
    const std::uint64_t per_tile = config.resident.limit - config.resident.base;
    const std::uint64_t available = per_tile * config.tile_count;
    if (needed <= available) {
        return {};
    }
    std::string fp8;
    if (config.weight_type == EncoderWeightType::F8) {
        fp8 = "the weights are already FP8";
    } else {
        const std::uint64_t with_fp8 = resident_bytes_with(config, 1);
        fp8 = cat("FP8 weights would need ", with_fp8, " bytes and ",
                  with_fp8 <= available ? "would fit" : "would not fit either");
    }
    return memory_error(cat("transformer encoder weights, biases and layer-norm parameters need ",
                            needed, " bytes of resident SRAM but ", config.tile_count, " tiles x ",
                            per_tile, " bytes provide ", available, "; ", fp8));
}

}  // namespace

std::uint64_t transformer_encoder_resident_bytes(const TransformerEncoderConfig& config) {
    return resident_bytes_with(config, config.weight_type == EncoderWeightType::F8 ? 1 : 2);
}

Result<EncoderShardLayout> check_encoder_config(const TransformerEncoderConfig& config) {
    VEXA_TRY(check_fields(config));
    VEXA_TRY_ASSIGN(auto layout, choose_shards(config));
    VEXA_TRY(check_tiles(config, layout));
    VEXA_TRY(check_fit(config));
    return layout;
}

}  // namespace vexa::model
