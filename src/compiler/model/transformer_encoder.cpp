// The encoder is assembled by one builder that owns the growing schedule and the one memory
// policy every operator shares (so the policy's occupancy cache follows the schedule from the
// first layer to the last). Each step appends one operator and then ends what that operator was
// the last to read; the order of those two calls is what lets the next operator, and the next
// layer, reuse the storage.
//
// Row shards of all sequences are placed one per tile: shard g (in row order) on tile g. The
// residual adds and layer norms therefore never move data, and the GEMM input views of shard g
// are on tile g. The attention runs one sequence at a time; its query, key and value shards are
// gathered on tiles 3i, 3i + 1, 3i + 2 for shard i of the sequence, so that no tile receives more
// than one shard in one exchange window, and the gathered heads of sequence b are moved from tiles
// 0 .. m - 1 (where the gather leaves them) to the tiles of that sequence's shards.
#include "vexa/model/transformer_encoder.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "a16_block_join.hpp"
#include "encoder_config.hpp"
#include "schedule/tensor_ids.hpp"
#include "schedule_window.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/attention/attention_composition.hpp"
#include "vexa/gemm/a16_gemm.hpp"
#include "vexa/gemm/c16_bias.hpp"
#include "vexa/memory/memory_policy.hpp"
#include "vexa/rowwise/add.hpp"
#include "vexa/rowwise/c16_row_shards.hpp"
#include "vexa/rowwise/gelu.hpp"
#include "vexa/rowwise/layer_norm.hpp"
#include "vexa/rowwise/lifetimes.hpp"
#include "vexa/schedule/compose.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::model {
namespace {

using rowwise::C16RowShardRequest;

constexpr std::uint16_t BLOCK_COLUMNS = 64;
constexpr std::uint32_t PANEL_ROW_BYTES = A16_PANEL_ROW_BYTES;
constexpr std::uint16_t PANEL_COLUMNS = A16_PANEL_COLUMNS;
// The layer inputs feed the QKV projection as A16 operands.
constexpr std::uint32_t INPUT_ALIGNMENT = GEMM_KERNEL_ALIGNMENT;

std::vector<TensorId> tensors_of(std::span<const RowShardPlacement> shards) {
    std::vector<TensorId> tensors;
    tensors.reserve(shards.size());
    for (const RowShardPlacement& shard : shards) {
        tensors.push_back(shard.tensor);
    }
    return tensors;
}

std::vector<TensorId> tensors_of(std::span<const BlockPlacement> blocks) {
    std::vector<TensorId> tensors;
    tensors.reserve(blocks.size());
    for (const BlockPlacement& block : blocks) {
        tensors.push_back(block.tensor);
    }
    return tensors;
}

class EncoderBuilder {
  public:
    EncoderBuilder(const TransformerEncoderConfig& config, EncoderShardLayout layout,
                   MemoryPolicy policy)
        : config_(config),
          layout_(layout),
          policy_(std::move(policy)),
          window_(config.tile_count, config.resident) {}

    Result<std::vector<RowShardPlacement>> place_input();
    // Appends layer `index` (from 0), reading `input`.
    Result<EncoderLayerTensors> append_layer(std::uint16_t index,
                                             std::vector<RowShardPlacement> input);
    Schedule take_schedule() { return std::move(window_).finish(); }

  private:
    struct Projection {
        std::vector<BlockPlacement> output;
        EncoderProjection parameters;
    };

    Schedule& schedule() { return window_.window(); }
    std::uint16_t rows() const {
        return static_cast<std::uint16_t>(std::uint32_t{config_.sequence} * config_.batch);
    }
    std::uint16_t shard_tile(std::size_t global_shard) const {
        return static_cast<std::uint16_t>(global_shard);
    }

    Result<void> end(std::span<const TensorId> tensors) {
        return rowwise::end_tensor_lifetimes(schedule(), tensors);
    }
    std::vector<BlockPlacement> a16_views(std::span<const RowShardPlacement> shards);
    Result<Projection> append_projection(std::span<const BlockPlacement> input, std::uint16_t inner,
                                         std::uint16_t inner_block, std::uint16_t columns,
                                         bool input_is_view);
    Result<std::vector<BlockPlacement>> append_bias(std::span<const BlockPlacement> output);
    Result<std::vector<RowShardPlacement>> gather_rows(std::span<const BlockPlacement> blocks,
                                                       std::span<const RowShardPlacement> like,
                                                       std::uint16_t column_start);
    Result<std::vector<RowShardPlacement>> append_attention(
        std::span<const RowShardPlacement> input, std::span<const BlockPlacement> qkv);
    Result<std::vector<RowShardPlacement>> append_sequence_attention(
        std::span<const BlockPlacement> qkv, std::span<const RowShardPlacement> sequence_shards,
        std::uint16_t sequence);
    Result<std::vector<RowShardPlacement>> append_add_norm(
        std::span<const RowShardPlacement> sublayer, std::span<const RowShardPlacement> residual,
        std::vector<RowShardPlacement>& parameters);

    const TransformerEncoderConfig& config_;
    EncoderShardLayout layout_;
    MemoryPolicy policy_;
    ScheduleWindow window_;
};

// The first layer's input: shard g on tile g, transient, live from the start.
Result<std::vector<RowShardPlacement>> EncoderBuilder::place_input() {
    std::vector<RowShardPlacement> shards;
    const std::uint16_t parts = layout_.shards_per_sequence;
    for (std::uint16_t sequence = 0; sequence < config_.batch; ++sequence) {
        for (std::uint16_t part = 0; part < parts; ++part) {
            // Balanced: the first sequence % parts shards are one row longer.
            const std::uint16_t base = config_.sequence / parts;
            const std::uint16_t larger = config_.sequence % parts;
            const auto local_start =
                static_cast<std::uint16_t>(part * base + std::min(part, larger));
            const std::size_t global = std::size_t{sequence} * parts + part;
            shards.push_back(RowShardPlacement{
                .tile = shard_tile(global),
                .row_start = static_cast<std::uint16_t>(sequence * config_.sequence + local_start),
                .rows = static_cast<std::uint16_t>(base + (part < larger ? 1 : 0)),
                .columns = config_.hidden,
                .tensor = TensorId{global},
                .address = 0});
        }
    }
    for (RowShardPlacement& shard : shards) {
        const auto bytes = static_cast<std::uint32_t>(shard.bytes());
        VEXA_TRY_ASSIGN(
            shard.address,
            find_free_region(schedule().allocations, shard.tile, bytes, 0, END_OF_PROGRAM,
                             MemoryConstraint{.base = config_.transient.base,
                                              .limit = config_.transient.limit,
                                              .alignment = INPUT_ALIGNMENT,
                                              .placement = MemoryPlacement::Low}));
        schedule().allocations.push_back(
            home_allocation(shard.tensor, shard.tile, shard.address, bytes, 0, END_OF_PROGRAM));
        name_tensor(schedule(), shard.tensor,
                    support::cat("encoder input rows ", shard.row_start, '+', shard.rows));
    }
    return shards;
}

// Every block of `view_block_columns` columns of every shard as a GEMM input block: a view (a
// tensor of its own) over the block's panels inside the shard, live while the GEMM's input
// prelude reads it.
std::vector<BlockPlacement> EncoderBuilder::a16_views(std::span<const RowShardPlacement> shards) {
    const std::uint64_t prelude = schedule().phases.size();
    std::uint64_t next = largest_tensor_id(schedule().allocations) + 1;
    const std::uint16_t width = layout_.view_block_columns;
    std::vector<BlockPlacement> views;
    for (std::size_t index = 0; index < shards.size(); ++index) {
        const RowShardPlacement& shard = shards[index];
        for (std::uint16_t column = 0; column < shard.columns; column += width) {
            const std::uint32_t offset =
                std::uint32_t{shard.rows} * (column / PANEL_COLUMNS) * PANEL_ROW_BYTES;
            const BlockPlacement view{.tensor = TensorId{next++},
                                      .tile = shard.tile,
                                      .address = shard.address + offset,
                                      .block_row = static_cast<std::uint16_t>(index),
                                      .block_column = static_cast<std::uint16_t>(column / width),
                                      .row_start = shard.row_start,
                                      .rows = shard.rows,
                                      .column_start = column,
                                      .columns = width};
            // The prelude's exchange and copy phases are the only readers.
            schedule().allocations.push_back(home_allocation(view.tensor, view.tile, view.address,
                                                             std::uint32_t{view.rows} * width * 2,
                                                             prelude, prelude + 2));
            name_tensor(schedule(), view.tensor,
                        support::cat("input view rows ", view.row_start, '+', view.rows,
                                     " columns ", column, '+', width));
            views.push_back(view);
        }
    }
    return views;
}

// A GEMM of the (rows x inner) input blocks, each `inner_block` columns wide, with a fresh
// resident (inner x columns) weight matrix, then the bias add. An input of its own is ended once
// the GEMM has read it; views end by themselves, and ending them would end the shard they view.
Result<EncoderBuilder::Projection> EncoderBuilder::append_projection(
    std::span<const BlockPlacement> input, std::uint16_t inner, std::uint16_t inner_block,
    std::uint16_t columns, bool input_is_view) {
    const GemmDataType type = config_.weight_type == EncoderWeightType::F8
                                  ? GemmDataType{GemmDataType::F16F8Weights{}}
                                  : GemmDataType{GemmDataType::F16{}};
    const BlockedGemmConfig gemm_config{.rows = rows(),
                                        .inner_dimension = inner,
                                        .columns = columns,
                                        .block_dimension = BLOCK_COLUMNS,
                                        .inner_block_dimension = inner_block,
                                        .row_block_dimension = layout_.shard_rows,
                                        .tile_count = config_.tile_count,
                                        .data_base = config_.resident.base,
                                        .data_limit = config_.resident.limit,
                                        .data_type = type,
                                        .retain_profile_metadata = config_.retain_profile_metadata};
    VEXA_TRY_ASSIGN(auto gemm, append_blocked_gemm_f16_with_a16_blocks(schedule(), input,
                                                                       gemm_config, policy_));
    if (!input_is_view) {
        VEXA_TRY(end(tensors_of(input)));
    }
    VEXA_TRY_ASSIGN(auto bias, append_bias(gemm.output));
    return Projection{
        .output = std::move(gemm.output),
        .parameters = EncoderProjection{.weights = std::move(gemm.right), .bias = std::move(bias)}};
}

// The bias add, a few row blocks at a time. Consecutive output blocks (in task order) sit on
// consecutive tiles, so a group of at most tile_count of them never puts two blocks on one tile;
// blocks further apart can share a tile and a column block, and one bias add would then send
// that column's bias to the tile twice in one exchange phase. Each group holds whole row blocks
// (every column block, as the bias add requires), at most tile_count blocks when a row block fits
// that, else one row block, whose blocks all differ in column. A GEMM of several groups keeps one
// resident copy of every column's bias per group.
Result<std::vector<BlockPlacement>> EncoderBuilder::append_bias(
    std::span<const BlockPlacement> output) {
    std::uint16_t column_blocks = 0;
    for (const BlockPlacement& block : output) {
        column_blocks = std::max<std::uint16_t>(column_blocks, block.block_column + 1);
    }
    const std::size_t groups =
        std::max<std::size_t>(1, config_.tile_count / std::max<std::size_t>(1, column_blocks));
    const std::size_t group = std::size_t{column_blocks} * groups;
    std::vector<BlockPlacement> bias;
    for (std::size_t first = 0; first < output.size(); first += group) {
        const std::size_t count = std::min(group, output.size() - first);
        VEXA_TRY_ASSIGN(auto added, append_bias_f16_c16(schedule(), output.subspan(first, count),
                                                        config_.resident));
        bias.insert(bias.end(), added.begin(), added.end());
    }
    return bias;
}

// Row shards of columns [column_start, column_start + hidden) of the blocks, with the rows and
// tiles of `like`.
Result<std::vector<RowShardPlacement>> EncoderBuilder::gather_rows(
    std::span<const BlockPlacement> blocks, std::span<const RowShardPlacement> like,
    std::uint16_t column_start) {
    std::vector<C16RowShardRequest> requests;
    requests.reserve(like.size());
    for (const RowShardPlacement& shard : like) {
        requests.push_back(C16RowShardRequest{.tile = shard.tile,
                                              .row_start = shard.row_start,
                                              .rows = shard.rows,
                                              .column_start = column_start,
                                              .columns = config_.hidden});
    }
    return rowwise::append_c16_blocks_to_a16_row_shards(
        schedule(), blocks, requests, config_.transient.base, config_.transient.limit);
}

// The attention of one sequence, from its query, key and value columns of the QKV blocks to one
// row shard per shard of `sequence_shards`, on the same tiles and rows.
Result<std::vector<RowShardPlacement>> EncoderBuilder::append_sequence_attention(
    std::span<const BlockPlacement> qkv, std::span<const RowShardPlacement> sequence_shards,
    std::uint16_t sequence) {
    const std::uint16_t first_row = static_cast<std::uint16_t>(sequence * config_.sequence);
    // Query, key and value of shard i on tiles 3i, 3i + 1 and 3i + 2: each tile receives one
    // shard's blocks in the gather's exchange window.
    std::vector<RowShardPlacement> parts[3];
    const std::size_t first_name = schedule().tensor_names.size();
    constexpr std::string_view part_names[3] = {"query", "key", "value"};
    for (std::uint16_t part = 0; part < 3; ++part) {
        const std::size_t part_name = schedule().tensor_names.size();
        std::vector<RowShardPlacement> like(sequence_shards.begin(), sequence_shards.end());
        for (std::size_t i = 0; i < like.size(); ++i) {
            like[i].tile = static_cast<std::uint16_t>(3 * i + part);
        }
        VEXA_TRY_ASSIGN(auto gathered,
                        gather_rows(qkv, like, static_cast<std::uint16_t>(part * config_.hidden)));
        // The attention numbers rows from the start of its sequence.
        for (RowShardPlacement& shard : gathered) {
            shard.row_start = static_cast<std::uint16_t>(shard.row_start - first_row);
        }
        parts[part] = std::move(gathered);
        prefix_tensor_names(schedule(), part_name, part_names[part]);
    }
    const attention::FlashAttentionConfig attention_config{.batch_size = 1,
                                                           .query_sequence_length = 0,
                                                           .sequence_length = config_.sequence,
                                                           .hidden_size = config_.hidden,
                                                           .attention_heads = config_.heads,
                                                           .query_block_rows = 0,
                                                           .key_block_rows = 0,
                                                           .tile_count = config_.tile_count,
                                                           .data_base = config_.transient.base,
                                                           .data_limit = config_.transient.limit};
    VEXA_TRY_ASSIGN(auto plan, attention::append_flash_attention_from_a16_qkv(
                                   schedule(), parts[0], parts[1], parts[2], attention_config));
    for (const auto& part : parts) {
        VEXA_TRY(end(tensors_of(part)));
    }
    VEXA_TRY_ASSIGN(auto heads,
                    attention::append_flash_attention_to_a16_row_shards(
                        schedule(), plan, config_.transient.base, config_.transient.limit));
    for (RowShardPlacement& shard : heads) {
        shard.row_start = static_cast<std::uint16_t>(shard.row_start + first_row);
    }
    const bool in_place = std::ranges::equal(heads, sequence_shards, {}, &RowShardPlacement::tile,
                                             &RowShardPlacement::tile);
    // The attention of every sequence numbers its rows from 0.
    const auto name_sequence = [&] {
        if (config_.batch > 1) {
            prefix_tensor_names(schedule(), first_name, support::cat("sequence ", sequence));
        }
    };
    if (in_place) {
        name_sequence();
        return heads;
    }
    std::vector<std::uint16_t> tiles;
    for (const RowShardPlacement& shard : sequence_shards) {
        tiles.push_back(shard.tile);
    }
    VEXA_TRY_ASSIGN(auto moved,
                    rowwise::append_move_row_shards(
                        schedule(), heads, tiles, config_.transient.base, config_.transient.limit));
    VEXA_TRY(end(tensors_of(heads)));
    name_sequence();
    return moved;
}

// The attention of every sequence, as row shards with the rows and tiles of `input`.
Result<std::vector<RowShardPlacement>> EncoderBuilder::append_attention(
    std::span<const RowShardPlacement> input, std::span<const BlockPlacement> qkv) {
    const std::size_t parts = layout_.shards_per_sequence;
    std::vector<RowShardPlacement> result;
    result.reserve(input.size());
    for (std::uint16_t sequence = 0; sequence < config_.batch; ++sequence) {
        VEXA_TRY_ASSIGN(auto shards, append_sequence_attention(
                                         qkv, input.subspan(sequence * parts, parts), sequence));
        result.insert(result.end(), shards.begin(), shards.end());
    }
    return result;
}

// sublayer += residual, then the layer norm of the sum; the residual and the sum are ended once
// read. `parameters` receives the norm's two parameter rows.
Result<std::vector<RowShardPlacement>> EncoderBuilder::append_add_norm(
    std::span<const RowShardPlacement> sublayer, std::span<const RowShardPlacement> residual,
    std::vector<RowShardPlacement>& parameters) {
    VEXA_TRY_ASSIGN(auto sum,
                    rowwise::append_add_f16_row_shards_in_place(schedule(), sublayer, residual));
    VEXA_TRY(end(tensors_of(residual)));
    VEXA_TRY_ASSIGN(auto norm,
                    rowwise::append_affine_layer_norm_f16(
                        schedule(), sum,
                        rowwise::AppendAffineLayerNormConfig{.data_base = config_.transient.base,
                                                             .data_limit = config_.transient.limit,
                                                             .epsilon_bits = config_.epsilon_bits},
                        policy_));
    VEXA_TRY(end(tensors_of(sum)));
    parameters = std::move(norm.affine);
    return std::move(norm.output);
}

Result<EncoderLayerTensors> EncoderBuilder::append_layer(std::uint16_t index,
                                                         std::vector<RowShardPlacement> input) {
    window_.roll();
    // The first layer has just been rolled into the schedule; every later one is its size.
    if (index == 1) {
        window_.reserve_repeats(config_.layers - 1);
    }
    // The policy's occupancy cache follows one schedule object, and the window has new contents.
    policy_.allocation_occupancy = {};
    EncoderLayerTensors layer{.input = std::move(input), .first_phase = schedule().phases.size()};
    const std::uint16_t hidden = config_.hidden;
    // Every step's tensors are named after the layer and the step.
    std::size_t named = schedule().tensor_names.size();
    const auto name_step = [&](std::string_view step) {
        prefix_tensor_names(schedule(), named, support::cat("layer ", index, ' ', step));
        named = schedule().tensor_names.size();
    };

    const std::uint16_t view_block = layout_.view_block_columns;
    VEXA_TRY_ASSIGN(auto qkv, append_projection(a16_views(layer.input), hidden, view_block,
                                                static_cast<std::uint16_t>(3 * hidden), true));
    layer.qkv = std::move(qkv.parameters);
    name_step("query/key/value projection");
    VEXA_TRY_ASSIGN(auto attended, append_attention(layer.input, qkv.output));
    name_step("attention");
    VEXA_TRY(end(tensors_of(qkv.output)));

    VEXA_TRY_ASSIGN(auto projected,
                    append_projection(a16_views(attended), hidden, view_block, hidden, true));
    VEXA_TRY(end(tensors_of(attended)));
    layer.attention_output = std::move(projected.parameters);
    VEXA_TRY_ASSIGN(auto projected_rows, gather_rows(projected.output, layer.input, 0));
    name_step("attention output projection");
    VEXA_TRY(end(tensors_of(projected.output)));
    VEXA_TRY_ASSIGN(auto normed,
                    append_add_norm(projected_rows, layer.input, layer.attention_norm));
    name_step("attention add and norm");

    VEXA_TRY_ASSIGN(auto up, append_projection(a16_views(normed), hidden, view_block,
                                               config_.feed_forward, true));
    layer.feed_forward_up = std::move(up.parameters);
    name_step("feed-forward up projection");
    VEXA_TRY_ASSIGN(auto activated, rowwise::append_c16_to_a16_blocks_gelu_f16(
                                        schedule(), up.output, config_.transient.base,
                                        config_.transient.limit, config_.gelu));
    name_step("feed-forward GeLU");
    VEXA_TRY(end(tensors_of(up.output)));
    // The GeLU leaves 64-column blocks, as the bias add needs them; wider left blocks halve the
    // down projection's multiplies, the largest share of a layer's commands.
    const std::uint16_t down_block = layout_.feed_forward_block_columns;
    if (down_block != BLOCK_COLUMNS) {
        VEXA_TRY_ASSIGN(auto joined, append_a16_block_join(schedule(), activated, down_block,
                                                           config_.transient));
        VEXA_TRY(end(tensors_of(activated)));
        activated = std::move(joined);
        name_step("feed-forward GeLU");
    }
    VEXA_TRY_ASSIGN(auto down,
                    append_projection(activated, config_.feed_forward, down_block, hidden, false));
    layer.feed_forward_down = std::move(down.parameters);
    VEXA_TRY_ASSIGN(auto down_rows, gather_rows(down.output, normed, 0));
    name_step("feed-forward down projection");
    VEXA_TRY(end(tensors_of(down.output)));
    VEXA_TRY_ASSIGN(layer.output, append_add_norm(down_rows, normed, layer.output_norm));
    name_step("output add and norm");
    layer.end_phase = schedule().phases.size();
    return layer;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, EncoderWeightType type) {
    return os << (type == EncoderWeightType::F8 ? "F8" : "F16");
}

std::ostream& operator<<(std::ostream& os, const TransformerEncoderConfig& config) {
    return os << "TransformerEncoderConfig { layers: " << config.layers
              << ", hidden: " << config.hidden << ", heads: " << config.heads
              << ", feed_forward: " << config.feed_forward << ", sequence: " << config.sequence
              << ", batch: " << config.batch << ", weight_type: " << config.weight_type
              << ", tile_count: " << config.tile_count << ", resident: " << config.resident
              << ", transient: " << config.transient << ", shard_rows: " << config.shard_rows
              << ", epsilon_bits: " << config.epsilon_bits
              << ", retain_profile_metadata: " << config.retain_profile_metadata
              << ", gelu: " << config.gelu << " }";
}

Result<TransformerEncoderPlan> plan_transformer_encoder(const TransformerEncoderConfig& config) {
    VEXA_TRY_ASSIGN(auto layout, check_encoder_config(config));
    const MemoryPolicy policy{.resident = {config.resident},
                              .transient = {config.transient},
                              .resident_tile_assignment = ResidentTileAssignment::Balanced{},
                              .allocation_occupancy = {}};
    EncoderBuilder builder(config, layout, policy);
    VEXA_TRY_ASSIGN(auto input, builder.place_input());
    TransformerEncoderPlan plan;
    plan.layers.reserve(config.layers);
    std::vector<RowShardPlacement> current = std::move(input);
    for (std::uint16_t index = 0; index < config.layers; ++index) {
        VEXA_TRY_ASSIGN(auto layer, builder.append_layer(index, std::move(current)));
        current = layer.output;
        plan.layers.push_back(std::move(layer));
    }
    plan.schedule = builder.take_schedule();
    return plan;
}

}  // namespace vexa::model
