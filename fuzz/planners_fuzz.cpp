// Planners and compositions: every stand-alone planner with a size-capped configuration, and a
// chain of append forms on one parent schedule, each step fed by what earlier steps left (row
// shards, C16 output blocks). A stand-alone plan must be sound; an append that succeeds must leave
// a parent the verifier accepts, one that fails must leave the parent as it was; the parent at
// the end must be sound. Sizes stay small enough that one input takes well under a second and a
// gigabyte.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "harness.hpp"
#include "oracles.hpp"

namespace vexa::fuzz {
namespace {

using attention::FlashAttentionConfig;
using rowwise::RowShardPlacement;

// State carried between appends: the schedule being grown, the memory policy fixed at the start,
// and the latest row shards and C16 output blocks, which later steps read and successful appends
// replace.
struct Chain {
    Schedule parent;
    MemoryPolicy policy;
    std::vector<RowShardPlacement> shards;
    std::vector<BlockPlacement> blocks;
};

// Data ranges for stand-alone plans, including ones across the exchange window and the
// interleaved memory.
MemoryArena fuzzed_range(FuzzedDataProvider& input) {
    // The first range is listed twice, so it comes up twice as often; the last spans only 256
    // bytes.
    return pick<MemoryArena>(input, {{0xa0000, 0xe8000},
                                     {0xa0000, 0xe8000},
                                     {0x88000, 0xe8000},
                                     {0x58000, 0x80000},
                                     {0x40000, 0x60000},
                                     {0x70000, 0x90000},
                                     {0x50000, 0x58000},
                                     {0xc0000, 0xc0100}});
}

// Data ranges for the chain. Operators stage what they receive at the bottom of the exchange
// window without asking what the parent keeps there, so outputs left in the window by an earlier
// append (which some appends allow) collide with a later operator's staging: the chain keeps its
// outputs out of the window until that is settled.
MemoryArena chain_range(FuzzedDataProvider& input) {
    // Same as fuzzed_range without the two ranges that reach into 0x50000 to 0x58000.
    return pick<MemoryArena>(input, {{0xa0000, 0xe8000},
                                     {0xa0000, 0xe8000},
                                     {0x88000, 0xe8000},
                                     {0x58000, 0x80000},
                                     {0x70000, 0x90000},
                                     {0xc0000, 0xc0100}});
}

GemmDataType fuzzed_type(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            return GemmDataType::F16{};
        case 1:
            // The F8 weights scale is any signed byte, negatives included.
            return GemmDataType::F16F8Weights{.scale = input.ConsumeIntegral<std::int8_t>()};
        default:
            return GemmDataType::F32{};
    }
}

BlockedGemmConfig fuzzed_gemm(FuzzedDataProvider& input, std::uint16_t tiles) {
    // The inner dimension is 1 to 4 inner blocks and the columns 1 to 3 blocks, so both divide
    // evenly. Rows and row block are free, so a row block of 0 or above rows is possible.
    // Designated initializers evaluate in member order, which fixes the order the bytes are
    // consumed in.
    const auto inner_block = pick<std::uint16_t>(input, {8, 16, 32, 64, 24});
    const auto block = pick<std::uint16_t>(input, {64, 64, 128, 32});
    const MemoryArena range = fuzzed_range(input);
    return BlockedGemmConfig{
        .rows = input.ConsumeIntegralInRange<std::uint16_t>(1, 160),
        .inner_dimension = static_cast<std::uint16_t>(
            inner_block * input.ConsumeIntegralInRange<std::uint16_t>(1, 4)),
        .columns =
            static_cast<std::uint16_t>(block * input.ConsumeIntegralInRange<std::uint16_t>(1, 3)),
        .block_dimension = block,
        .inner_block_dimension = inner_block,
        .row_block_dimension = input.ConsumeIntegralInRange<std::uint16_t>(0, 160),
        .tile_count = tiles,
        .data_base = range.base,
        .data_limit = range.limit,
        .data_type = fuzzed_type(input),
        .retain_profile_metadata = input.ConsumeBool()};
}

std::uint16_t fuzzed_tiles(FuzzedDataProvider& input) {
    // Half the picks give 1 to 16 tiles; the rest are 0 or 64.
    return pick<std::uint16_t>(input, {input.ConsumeIntegralInRange<std::uint16_t>(1, 16),
                                       input.ConsumeIntegralInRange<std::uint16_t>(1, 16), 0, 64});
}

FlashAttentionConfig fuzzed_attention(FuzzedDataProvider& input, std::uint16_t tiles) {
    // The hidden size is a multiple of the head count, 1 to 40 columns per head; sequence lengths
    // and block rows may be 0.
    const auto heads = input.ConsumeIntegralInRange<std::uint16_t>(1, 4);
    const MemoryArena range = fuzzed_range(input);
    return FlashAttentionConfig{
        .batch_size = input.ConsumeIntegralInRange<std::uint16_t>(1, 2),
        .query_sequence_length = input.ConsumeIntegralInRange<std::uint16_t>(0, 64),
        .sequence_length = input.ConsumeIntegralInRange<std::uint16_t>(0, 96),
        .hidden_size =
            static_cast<std::uint16_t>(heads * input.ConsumeIntegralInRange<std::uint16_t>(1, 40)),
        .attention_heads = heads,
        .query_block_rows = input.ConsumeIntegralInRange<std::uint16_t>(0, 40),
        .key_block_rows = input.ConsumeIntegralInRange<std::uint16_t>(0, 64),
        .tile_count = tiles,
        .data_base = range.base,
        .data_limit = range.limit};
}

std::uint32_t fuzzed_epsilon(FuzzedDataProvider& input) {
    // Bit patterns of 1e-5, 1e-6 and 1.0, a fixed pattern, and all-zero bits.
    return pick<std::uint32_t>(
        input, {std::bit_cast<std::uint32_t>(1e-5f), std::bit_cast<std::uint32_t>(1e-6f),
                std::bit_cast<std::uint32_t>(1.0f), 0x7fc00000, 0});
}

// --- stand-alone planners ----------------------------------------------------------------------

// The candidates strictly increase, the choice is one of them, and a plan with the choice either
// fails with a clear error or is sound.
void check_row_block_tuning(FuzzedDataProvider& input, std::uint16_t tiles) {
    BlockedGemmConfig config = fuzzed_gemm(input, tiles);
    const std::vector<std::uint16_t> candidates =
        gemm_row_block_candidates_for(config.rows, config.inner_block_dimension, config.columns,
                                      config.block_dimension, tiles, config.data_type);
    const std::optional<std::uint16_t> chosen =
        choose_gemm_row_block_for(config.rows, config.inner_block_dimension, config.columns,
                                  config.block_dimension, tiles, config.data_type);
    // adjacent_find with greater_equal finds the first entry that is not below its successor; {16,
    // 32, 32} fails at the pair of 32s.
    require(std::ranges::adjacent_find(candidates, std::greater_equal{}) == candidates.end(),
            "row-block candidates do not strictly increase");
    require(chosen.has_value() != candidates.empty() &&
                (!chosen || std::ranges::find(candidates, *chosen) != candidates.end()),
            "the chosen row block is not a candidate");
    if (!chosen) {
        return;
    }
    // The fuzzed row block is replaced by the chosen one; a refused plan is not a finding.
    config.row_block_dimension = *chosen;
    if (Result<BlockedGemmPlan> plan = plan_blocked_gemm(config)) {
        require_sound_schedule(plan->schedule, "plan_blocked_gemm with the chosen row block");
    }
}

void check_stand_alone(FuzzedDataProvider& input) {
    const std::uint16_t tiles = fuzzed_tiles(input);
    // One planner per case; the tile count drawn above serves every case, though the transformer
    // may pick a fixed count instead.
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
        case 5:
            check_row_block_tuning(input, tiles);
            return;
        case 0: {
            const BlockedGemmConfig config = fuzzed_gemm(input, tiles);
            if (Result<BlockedGemmPlan> plan = plan_blocked_gemm(config)) {
                require_sound_schedule(plan->schedule, "plan_blocked_gemm");
            }
            return;
        }
        case 1: {
            // MLP width and block sizes come from short lists, and layers may be 0.
            const auto width = pick<std::uint16_t>(input, {64, 128, 32});
            const MemoryArena range = fuzzed_range(input);
            const mlp::BlockedMlpConfig config{
                .batch = input.ConsumeIntegralInRange<std::uint16_t>(1, 96),
                .width = width,
                .layers = input.ConsumeIntegralInRange<std::uint16_t>(0, 3),
                .block_dimension = pick<std::uint16_t>(input, {64, 64, 32}),
                .inner_block_dimension = pick<std::uint16_t>(input, {64, 64, 32, 16}),
                .row_block_dimension = input.ConsumeIntegralInRange<std::uint16_t>(0, 96),
                .tile_count = tiles,
                .data_base = range.base,
                .data_limit = range.limit,
                .data_type = fuzzed_type(input)};
            if (Result<mlp::BlockedMlpPlan> plan = mlp::plan_blocked_mlp(config)) {
                require_sound_schedule(plan->schedule, "plan_blocked_mlp");
            }
            return;
        }
        case 2: {
            if (Result<attention::FlashAttentionPlan> plan =
                    attention::plan_flash_attention(fuzzed_attention(input, tiles))) {
                require_sound_schedule(plan->schedule, "plan_flash_attention");
            }
            return;
        }
        case 3: {
            const MemoryArena range = fuzzed_range(input);
            // Columns are a multiple of 16, zero included, and rows and row block may be 0.
            const rowwise::AffineLayerNormConfig config{
                .rows = input.ConsumeIntegralInRange<std::uint16_t>(0, 96),
                .columns = static_cast<std::uint16_t>(
                    16 * input.ConsumeIntegralInRange<std::uint16_t>(0, 40)),
                .row_block_dimension = input.ConsumeIntegralInRange<std::uint16_t>(0, 40),
                .tile_count = tiles,
                .data_base = range.base,
                .data_limit = range.limit,
                .epsilon_bits = fuzzed_epsilon(input)};
            if (Result<rowwise::AffineLayerNormPlan> plan =
                    rowwise::plan_affine_layer_norm_f16(config)) {
                require_sound_schedule(plan->schedule, "plan_affine_layer_norm_f16");
            }
            return;
        }
        default: {
            const auto heads = pick<std::uint16_t>(input, {1, 2, 4, 3});
            // Hidden size and heads are picked independently, so 3 heads meet hidden sizes 3 does
            // not divide, such as 64; layers, sequence and batch may be 0.
            const model::TransformerEncoderConfig config{
                .layers = input.ConsumeIntegralInRange<std::uint16_t>(0, 2),
                .hidden = pick<std::uint16_t>(input, {64, 128, 96, 48}),
                .heads = heads,
                .feed_forward = pick<std::uint16_t>(input, {64, 128, 256, 100}),
                .sequence = input.ConsumeIntegralInRange<std::uint16_t>(0, 40),
                .batch = input.ConsumeIntegralInRange<std::uint16_t>(0, 2),
                .weight_type = input.ConsumeBool() ? model::EncoderWeightType::F8
                                                   : model::EncoderWeightType::F16,
                .tile_count = pick<std::uint16_t>(input, {16, 32, 8, 64, tiles}),
                .shard_rows = input.ConsumeIntegralInRange<std::uint16_t>(0, 24),
                .retain_profile_metadata = input.ConsumeBool()};
            if (Result<model::TransformerEncoderPlan> plan =
                    model::plan_transformer_encoder(config)) {
                require_sound_schedule(plan->schedule, "plan_transformer_encoder");
            }
            return;
        }
    }
}

// --- the chain ---------------------------------------------------------------------------------

// Storage for a new resident tensor of `bytes` on `tile`, clear of everything the parent holds.
std::optional<std::uint32_t> free_resident(const Schedule& parent, std::uint16_t tile,
                                           std::uint32_t bytes) {
    // The two arenas match the resident and transient ranges of the spelled-out policy in
    // fuzzed_policy. The region must be free on that tile from phase 0 to END_OF_PROGRAM, and a
    // failed search becomes an empty optional.
    const std::array arenas{MemoryArena{0x58000, 0x80000}, MemoryArena{0x88000, 0xe8000}};
    Result<std::uint32_t> address = find_free_region_in_arenas(
        parent.allocations, tile, bytes, 0, END_OF_PROGRAM, arenas, 32, MemoryPlacement::Low);
    return address ? std::optional(*address) : std::nullopt;
}

TensorId next_tensor(const Schedule& parent) {
    // One above the largest id among the allocations, or 0 when there are none; a caller must push
    // the allocation for an id before asking again, or the same id comes back.
    return TensorId{parent.allocations.empty() ? 0 : largest_tensor_id(parent.allocations) + 1};
}

// Row shards of `rows` x `columns` in runs of fuzzed lengths on fuzzed tiles, resident.
std::vector<RowShardPlacement> add_shards(FuzzedDataProvider& input, Schedule& parent,
                                          std::uint16_t rows, std::uint16_t columns) {
    std::vector<RowShardPlacement> shards;
    // Runs of 1 to 24 rows, clipped to what remains: 30 rows with draws 24 and 24 give shards of
    // 24 and 6. The loop stops at the first shard without room, so the shards may cover only the
    // leading rows.
    for (std::uint16_t start = 0; start < rows;) {
        const auto length =
            std::min<std::uint16_t>(input.ConsumeIntegralInRange<std::uint16_t>(1, 24),
                                    static_cast<std::uint16_t>(rows - start));
        RowShardPlacement shard{
            .tile = input.ConsumeIntegralInRange<std::uint16_t>(0, parent.tile_count - 1),
            .row_start = start,
            .rows = length,
            .columns = columns,
            .tensor = next_tensor(parent)};
        const auto bytes = static_cast<std::uint32_t>(shard.bytes());
        const std::optional<std::uint32_t> address = free_resident(parent, shard.tile, bytes);
        if (!address) {
            break;
        }
        shard.address = *address;
        // Each shard is registered as a home allocation for the whole program before the next id
        // is drawn.
        parent.allocations.push_back(
            home_allocation(shard.tensor, shard.tile, shard.address, bytes, 0, END_OF_PROGRAM));
        shards.push_back(shard);
        start = static_cast<std::uint16_t>(start + length);
    }
    return shards;
}

// A16 blocks covering exactly the left blocks of `config` (its balanced row split by inner
// blocks), resident on fuzzed tiles.
std::vector<BlockPlacement> add_a16_blocks(FuzzedDataProvider& input, Schedule& parent,
                                           const BlockedGemmConfig& config) {
    std::vector<BlockPlacement> blocks;
    // A zero row or inner block size gives no blocks.
    if (config.row_block_dimension == 0 || config.inner_block_dimension == 0) {
        return blocks;
    }
    // Rows split as evenly as possible: 10 rows with row block 4 give 3 row blocks of 4, 3 and 3
    // rows, the first rows % row_blocks getting one extra. Each block holds rows x inner block
    // elements of two bytes.
    const std::uint32_t row_blocks =
        (config.rows + config.row_block_dimension - 1) / config.row_block_dimension;
    const std::uint32_t inner_blocks = config.inner_dimension / config.inner_block_dimension;
    std::uint32_t row_start = 0;
    for (std::uint32_t i = 0; i < row_blocks; ++i) {
        const std::uint32_t rows =
            config.rows / row_blocks + (i < config.rows % row_blocks ? 1 : 0);
        for (std::uint32_t k = 0; k < inner_blocks; ++k) {
            const auto tile = input.ConsumeIntegralInRange<std::uint16_t>(0, parent.tile_count - 1);
            const std::uint32_t bytes = rows * config.inner_block_dimension * 2;
            const std::optional<std::uint32_t> address = free_resident(parent, tile, bytes);
            // On the first block without room the blocks placed so far are returned, and they stay
            // registered in the parent.
            if (!address) {
                return blocks;
            }
            const BlockPlacement block{
                .tensor = next_tensor(parent),
                .tile = tile,
                .address = *address,
                .block_row = static_cast<std::uint16_t>(i),
                .block_column = static_cast<std::uint16_t>(k),
                .row_start = static_cast<std::uint16_t>(row_start),
                .rows = static_cast<std::uint16_t>(rows),
                .column_start = static_cast<std::uint16_t>(k * config.inner_block_dimension),
                .columns = config.inner_block_dimension};
            parent.allocations.push_back(
                home_allocation(block.tensor, tile, block.address, bytes, 0, END_OF_PROGRAM));
            blocks.push_back(block);
        }
        row_start += rows;
    }
    return blocks;
}

// Runs one append on the chain's parent: a failure must leave the parent as it was, a success
// must leave a parent the verifier accepts.
template <typename Append>
auto appended(Chain& chain, std::string_view what, Append append) {
    // The copy is the whole schedule, so a failing append must leave allocations and everything
    // else untouched. The result is returned either way so callers can keep its output.
    const Schedule before = chain.parent;
    auto result = append(chain.parent);
    if (!result) {
        require(chain.parent == before, what, " failed with \"", result.error(),
                "\" and changed the schedule");
        return result;
    }
    const VerifyReport report = verify_schedule(chain.parent);
    require(report.ok(), what, " left a schedule the verifier rejects:\n", report);
    return result;
}

void append_gemm(FuzzedDataProvider& input, Chain& chain) {
    // The config is drawn for the parent's tile count, then its data range is replaced with a
    // chain range.
    BlockedGemmConfig config = fuzzed_gemm(input, chain.parent.tile_count);
    const MemoryArena range = chain_range(input);
    config.data_base = range.base;
    config.data_limit = range.limit;
    Result<AppendedBlockedGemm> gemm;
    if (input.ConsumeBool()) {
        // The A16 blocks are registered in the parent before appended takes its copy, so they stay
        // even if the append fails. The placement is the config's range, two chain ranges, or the
        // chain's policy.
        const std::vector<BlockPlacement> a16 = add_a16_blocks(input, chain.parent, config);
        const int form = input.ConsumeIntegralInRange<int>(0, 2);
        const std::vector<MemoryArena> arenas{chain_range(input), chain_range(input)};
        const StoragePlacement placement = form == 0   ? StoragePlacement(range)
                                           : form == 1 ? StoragePlacement(arenas)
                                                       : StoragePlacement(chain.policy);
        gemm = appended(chain, "append_blocked_gemm_f16_with_a16_blocks", [&](Schedule& parent) {
            return append_blocked_gemm_f16_with_a16_blocks(parent, a16, config, placement);
        });
    } else {
        gemm = appended(chain, "append_blocked_gemm", [&](Schedule& parent) {
            return append_blocked_gemm(parent, config, chain.policy);
        });
    }
    // Only a successful GEMM replaces the blocks later block operators read.
    if (gemm) {
        chain.blocks = gemm->output;
    }
}

void append_block_operator(FuzzedDataProvider& input, Chain& chain) {
    // Range and arenas are drawn before the case, so every operator consumes them; chain.blocks is
    // empty until a GEMM succeeds.
    const MemoryArena range = chain_range(input);
    const bool in_arenas = input.ConsumeBool();
    const std::vector<MemoryArena> arenas{chain_range(input), chain_range(input)};
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        // Neither the bias nor the GELU result is stored in the chain, so later steps keep reading
        // the same blocks.
        case 0:
            (void)appended(chain, "append_bias_f16_c16", [&](Schedule& parent) {
                return append_bias_f16_c16(
                    parent, chain.blocks,
                    in_arenas ? StoragePlacement(arenas) : StoragePlacement(range));
            });
            return;
        case 1:
            (void)appended(chain, "append_c16_to_a16_blocks_gelu_f16", [&](Schedule& parent) {
                return rowwise::append_c16_to_a16_blocks_gelu_f16(parent, chain.blocks, range.base,
                                                                  range.limit);
            });
            return;
        default: {
            // One shard per row block of the blocks, all their columns, on fuzzed tiles.
            std::vector<rowwise::C16RowShardRequest> requests;
            // A block in column 0 stands for its row block; the column extent is the furthest
            // column_start + columns in that row, so 64-column blocks at 0 and 64 give 128.
            for (const BlockPlacement& block : chain.blocks) {
                if (block.block_column != 0) {
                    continue;
                }
                std::uint16_t columns = 0;
                for (const BlockPlacement& other : chain.blocks) {
                    if (other.block_row == block.block_row) {
                        columns =
                            std::max<std::uint16_t>(columns, other.column_start + other.columns);
                    }
                }
                // The tile range includes tile_count, one past the last tile.
                requests.push_back({.tile = input.ConsumeIntegralInRange<std::uint16_t>(
                                        0, chain.parent.tile_count),
                                    .row_start = block.row_start,
                                    .rows = block.rows,
                                    .column_start = 0,
                                    .columns = columns});
            }
            auto shards =
                appended(chain, "append_c16_blocks_to_a16_row_shards", [&](Schedule& parent) {
                    return rowwise::append_c16_blocks_to_a16_row_shards(
                        parent, chain.blocks, requests, range.base, range.limit);
                });
            // A successful conversion replaces the chain's shards with the new A16 row shards.
            if (shards) {
                chain.shards = *shards;
            }
            return;
        }
    }
}

void append_shard_operator(FuzzedDataProvider& input, Chain& chain) {
    const MemoryArena range = chain_range(input);
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: {
            // By default the shards are added to themselves. Otherwise fresh resident shards with
            // the same row extent and the first shard's column count are made, which may cover
            // fewer rows when memory runs out. The sum lands in chain.shards in place, so the
            // chain keeps the same shards.
            std::vector<RowShardPlacement> source = chain.shards;
            if (input.ConsumeBool() && !source.empty() && source.front().columns > 0) {
                std::uint16_t rows = 0;
                for (const RowShardPlacement& shard : source) {
                    rows = std::max<std::uint16_t>(rows, shard.row_start + shard.rows);
                }
                source = add_shards(input, chain.parent, rows, source.front().columns);
            }
            (void)appended(chain, "append_add_f16_row_shards_in_place", [&](Schedule& parent) {
                return rowwise::append_add_f16_row_shards_in_place(parent, chain.shards, source);
            });
            return;
        }
        case 1: {
            // On success the layer norm output replaces the shards; placement is the range, one
            // chain range, or the policy.
            const rowwise::AppendAffineLayerNormConfig config{
                .data_base = range.base,
                .data_limit = range.limit,
                .epsilon_bits = fuzzed_epsilon(input)};
            const int form = input.ConsumeIntegralInRange<int>(0, 2);
            const std::vector<MemoryArena> arenas{chain_range(input)};
            const StoragePlacement placement = form == 0   ? StoragePlacement(range)
                                               : form == 1 ? StoragePlacement(arenas)
                                                           : StoragePlacement(chain.policy);
            auto norm = appended(chain, "append_affine_layer_norm_f16", [&](Schedule& parent) {
                return rowwise::append_affine_layer_norm_f16(parent, chain.shards, config,
                                                             placement);
            });
            if (norm) {
                chain.shards = norm->output;
            }
            return;
        }
        case 2: {
            // One destination per shard, each possibly tile_count, one past the last tile.
            std::vector<std::uint16_t> tiles;
            for (std::size_t i = 0; i < chain.shards.size(); ++i) {
                tiles.push_back(
                    input.ConsumeIntegralInRange<std::uint16_t>(0, chain.parent.tile_count));
            }
            auto moved = appended(chain, "append_move_row_shards", [&](Schedule& parent) {
                return rowwise::append_move_row_shards(parent, chain.shards, tiles, range.base,
                                                       range.limit);
            });
            if (moved) {
                chain.shards = *moved;
            }
            return;
        }
        case 3: {
            // A random subset of shard tensors. Those shards leave the chain only if ending their
            // lifetimes succeeds, and the verifier checks the schedule either way.
            std::vector<TensorId> consumed;
            for (const RowShardPlacement& shard : chain.shards) {
                if (input.ConsumeBool()) {
                    consumed.push_back(shard.tensor);
                }
            }
            // `make_tensors_resident` is left out: it widens a lifetime back to phase 0 without
            // asking who used those bytes before the tensor existed.
            if (rowwise::end_tensor_lifetimes(chain.parent, consumed)) {
                std::erase_if(chain.shards, [&](const RowShardPlacement& shard) {
                    return std::ranges::find(consumed, shard.tensor) != consumed.end();
                });
            }
            const VerifyReport report = verify_schedule(chain.parent);
            require(report.ok(), "ending lifetimes left a schedule the verifier rejects:\n",
                    report);
            return;
        }
        default: {
            if (chain.shards.empty()) {
                return;
            }
            // Attention reads the same shards as queries, keys and values. The sequence is their
            // furthest row and the hidden size is the first shard's column count, which 3 heads
            // need not divide.
            std::uint16_t rows = 0;
            for (const RowShardPlacement& shard : chain.shards) {
                rows = std::max<std::uint16_t>(rows, shard.row_start + shard.rows);
            }
            const std::uint16_t hidden = chain.shards.front().columns;
            const std::uint16_t heads = pick<std::uint16_t>(input, {1, 2, 4, 3});
            // Only batch 1 is used, with query and key sequences of equal length.
            const FlashAttentionConfig config{.batch_size = 1,
                                              .query_sequence_length = rows,
                                              .sequence_length = rows,
                                              .hidden_size = hidden,
                                              .attention_heads = heads,
                                              .tile_count = chain.parent.tile_count,
                                              .data_base = range.base,
                                              .data_limit = range.limit};
            auto plan =
                appended(chain, "append_flash_attention_from_a16_qkv", [&](Schedule& parent) {
                    return attention::append_flash_attention_from_a16_qkv(
                        parent, chain.shards, chain.shards, chain.shards, config);
                });
            // If attention fails nothing is gathered; if the gather fails, the attention stays in
            // the parent and the shards are kept.
            if (!plan) {
                return;
            }
            // The gathered shards go to a range drawn separately from the attention's own.
            const MemoryArena out = chain_range(input);
            auto gathered =
                appended(chain, "append_flash_attention_to_a16_row_shards", [&](Schedule& parent) {
                    return attention::append_flash_attention_to_a16_row_shards(parent, *plan,
                                                                               out.base, out.limit);
                });
            if (gathered) {
                chain.shards = *gathered;
            }
            return;
        }
    }
}

MemoryPolicy fuzzed_policy(FuzzedDataProvider& input) {
    // Two policies come from vexa21 with different bounds and region lists; the third is spelled
    // out with fixed resident tile assignment.
    const std::array both{Vexa21MemoryRegion::OrdinaryHigh, Vexa21MemoryRegion::OrdinaryLow};
    const std::array high{Vexa21MemoryRegion::OrdinaryHigh};
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            return *MemoryPolicy::vexa21(0x68000, 0xe8000, both, both);
        case 1:
            return *MemoryPolicy::vexa21(0x58000, 0xe8000, high, both);
        default:
            return MemoryPolicy{.resident = {{0x88000, 0xe8000}},
                                .transient = {{0x58000, 0x80000}},
                                .resident_tile_assignment = ResidentTileAssignment::Fixed{}};
    }
}

}  // namespace

void fuzz_planners(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Half the inputs test one stand-alone planner and stop.
    if (input.ConsumeBool()) {
        check_stand_alone(input);
        return;
    }
    // The chain starts from an empty schedule of 1 to 16 tiles and resident shards of 1 to 64 rows
    // by 16 to 128 columns in steps of 16; its blocks start empty.
    Chain chain{
        .parent = Schedule{.tile_count = input.ConsumeIntegralInRange<std::uint16_t>(1, 16)},
        .policy = fuzzed_policy(input)};
    chain.shards =
        add_shards(input, chain.parent, input.ConsumeIntegralInRange<std::uint16_t>(1, 64),
                   static_cast<std::uint16_t>(16 * input.ConsumeIntegralInRange<int>(1, 8)));
    // One to five appends, stopping once the bytes run out.
    const auto steps = input.ConsumeIntegralInRange<int>(1, 5);
    for (int step = 0; step < steps && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
                append_gemm(input, chain);
                break;
            case 1:
                append_block_operator(input, chain);
                break;
            default:
                append_shard_operator(input, chain);
                break;
        }
    }
    // Beyond the per-step verifier checks, the final parent must also lower and pass the program
    // checks.
    require_sound_schedule(chain.parent, "the chain of appends");
}

}  // namespace vexa::fuzz
