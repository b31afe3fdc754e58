// The encoder stack planned end to end: configuration errors, the resident fit, determinism, and
// the soundness of the composed schedule (it lowers on the board, and no two tensors that are live
// at the same time share a byte of a tile).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::model {
namespace {

// The baseline every test edits: two layers, hidden 64, two heads, 32 rows in shards of 16 (so two
// shards per sequence) and 16 tiles.
TransformerEncoderConfig small_stack() {
    return TransformerEncoderConfig{.layers = 2,
                                    .hidden = 64,
                                    .heads = 2,
                                    .feed_forward = 256,
                                    .sequence = 32,
                                    .batch = 1,
                                    .tile_count = 16,
                                    .shard_rows = 16};
}

// Tensors no command writes and the caller does not provide are views: names for part of another
// tensor's storage (GEMM input blocks inside a row shard, head slices). They may overlap what
// they view, so the overlap check leaves them out.
std::set<TensorId> written_or_external(const TransformerEncoderPlan& plan) {
    // Adds the output of each kernel command in every compute phase.
    std::set<TensorId> tensors;
    for (const Phase& phase : plan.schedule.phases) {
        if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) {
            for (const KernelCommand& command : compute->commands) {
                tensors.insert(command.output);
            }
        }
    }
    auto add_shards = [&](const std::vector<RowShardPlacement>& shards) {
        for (const RowShardPlacement& shard : shards) {
            tensors.insert(shard.tensor);
        }
    };
    auto add_blocks = [&](const std::vector<BlockPlacement>& blocks) {
        for (const BlockPlacement& block : blocks) {
            tensors.insert(block.tensor);
        }
    };
    // Adds the tensors the caller provides: layer inputs, norm parameters, and the weights and
    // biases of all four projections.
    for (const EncoderLayerTensors& layer : plan.layers) {
        add_shards(layer.input);
        add_shards(layer.attention_norm);
        add_shards(layer.output_norm);
        for (const EncoderProjection* projection :
             {&layer.qkv, &layer.attention_output, &layer.feed_forward_up,
              &layer.feed_forward_down}) {
            add_blocks(projection->weights);
            add_blocks(projection->bias);
        }
    }
    return tensors;
}

// True when `inner` lies wholly inside `outer` in bytes and in lifetime: a part of the outer
// tensor under a name of its own, such as a GEMM accumulator part stored into its output block.
bool part_of(const Allocation& inner, const Allocation& outer) {
    // Ends are widened to 64 bits before adding, so address plus size cannot wrap.
    return outer.address <= inner.address &&
           std::uint64_t{inner.address} + inner.size <= std::uint64_t{outer.address} + outer.size &&
           outer.live_from <= inner.live_from && inner.live_until <= outer.live_until;
}

// No two allocations of written or external tensors on one tile share a byte while both live,
// unless one is a part of the other.
void expect_no_overlapping_live_storage(const TransformerEncoderPlan& plan) {
    // Home allocations of tensors outside this set are views and are skipped. Allocations of any
    // other kind are always checked.
    const std::set<TensorId> real = written_or_external(plan);
    std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
    for (const Allocation& allocation : plan.schedule.allocations) {
        // A tile outside the schedule's range stops this helper at once.
        ASSERT_LT(allocation.tile, plan.schedule.tile_count) << allocation;
        const bool view = allocation.kind.is_home() && !real.contains(allocation.tensor);
        // An allocation whose live_from is not below live_until is never live, so it cannot
        // conflict.
        if (!view && allocation.live_from < allocation.live_until) {
            by_tile[allocation.tile].push_back(&allocation);
        }
    }
    std::size_t conflicts = 0;
    for (auto& [tile, allocations] : by_tile) {
        // Sorting by address lets the inner loop stop at the first allocation starting at or past
        // a's end. For example, a at 0x100 with size 0x40 stops at 0x140.
        std::ranges::sort(allocations, {}, &Allocation::address);
        for (std::size_t i = 0; i < allocations.size(); ++i) {
            const Allocation& a = *allocations[i];
            for (std::size_t j = i + 1; j < allocations.size() &&
                                        allocations[j]->address < std::uint64_t{a.address} + a.size;
                 ++j) {
                const Allocation& b = *allocations[j];
                if (lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
                    !part_of(a, b) && !part_of(b, a) && conflicts++ < 5) {
                    ADD_FAILURE() << a << " and " << b;
                }
            }
        }
    }
    EXPECT_EQ(conflicts, 0u);
}

// Two sequences exercise the move of gathered attention heads; FP8 weights the widening phases;
// hidden 128 the 128-column GEMM input blocks with their widening.
TEST(TransformerEncoder, SmallStacksLowerWithoutOverlappingLiveStorage) {
    TransformerEncoderConfig two_sequences = small_stack();
    // The second config has two sequences and FP8 weights; the third copies it and widens hidden
    // to 128.
    two_sequences.batch = 2;
    two_sequences.weight_type = EncoderWeightType::F8;
    TransformerEncoderConfig wide = two_sequences;
    wide.hidden = 128;
    for (const TransformerEncoderConfig& config : {small_stack(), two_sequences, wide}) {
        SCOPED_TRACE(testing::PrintToString(config));
        auto plan = plan_transformer_encoder(config);
        ASSERT_TRUE(plan) << plan.error();
        ASSERT_EQ(plan->layers.size(), 2u);
        // Layers are chained through storage: layer 1 reads the very shards layer 0 writes.
        EXPECT_EQ(plan->layers[1].input, plan->layers[0].output);
        // 32 rows in shards of 16 give two shards for each sequence.
        EXPECT_EQ(plan->layers[0].input.size(), 2u * config.batch);
        expect_no_overlapping_live_storage(*plan);
        auto programs = lower_tile_programs(plan->schedule, exchange::Topology::m420());
        ASSERT_TRUE(programs) << programs.error();
        // Lowering gives one program for each of the 16 tiles.
        EXPECT_EQ(programs->size(), 16u);
        expect_verified(plan->schedule);
        expect_programs_verified(plan->schedule, *programs);
    }
}

TEST(TransformerEncoder, SameConfigurationGivesTheSameSchedule) {
    auto first = plan_transformer_encoder(small_stack());
    auto second = plan_transformer_encoder(small_stack());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // Planning twice must give equal plans, down to every phase and allocation.
    EXPECT_EQ(*first, *second);
}

// Collects the tensors of both norms and of every projection's weight and bias blocks, layer by
// layer.
std::set<TensorId> parameters_of(const TransformerEncoderPlan& plan) {
    std::set<TensorId> tensors;
    for (const EncoderLayerTensors& layer : plan.layers) {
        for (const std::vector<RowShardPlacement>* norm :
             {&layer.attention_norm, &layer.output_norm}) {
            for (const RowShardPlacement& row : *norm) {
                tensors.insert(row.tensor);
            }
        }
        for (const EncoderProjection* projection :
             {&layer.qkv, &layer.attention_output, &layer.feed_forward_up,
              &layer.feed_forward_down}) {
            for (const std::vector<BlockPlacement>* blocks :
                 {&projection->weights, &projection->bias}) {
                for (const BlockPlacement& block : *blocks) {
                    tensors.insert(block.tensor);
                }
            }
        }
    }
    return tensors;
}

// Every weight, bias and parameter is resident for the whole run in the resident range; of the
// activations only the final output outlives the program's end.
TEST(TransformerEncoder, OnlyParametersAndTheFinalOutputStayResident) {
    const TransformerEncoderConfig config = small_stack();
    auto plan = plan_transformer_encoder(config);
    ASSERT_TRUE(plan) << plan.error();
    const std::set<TensorId> parameters = parameters_of(*plan);
    std::set<TensorId> expected = parameters;
    for (const RowShardPlacement& shard : plan->layers.back().output) {
        expected.insert(shard.tensor);
    }
    std::set<TensorId> until_the_end;
    for (const Allocation& allocation : plan->schedule.allocations) {
        // Only home allocations that stay live until the program's end count here.
        if (!allocation.kind.is_home() || allocation.live_until != END_OF_PROGRAM) {
            continue;
        }
        until_the_end.insert(allocation.tensor);
        if (parameters.contains(allocation.tensor)) {
            EXPECT_EQ(allocation.live_from, 0u) << allocation;
            EXPECT_GE(allocation.address, config.resident.base) << allocation;
            EXPECT_LE(allocation.address + allocation.size, config.resident.limit) << allocation;
        }
    }
    // Set equality shows that every parameter and the final output stay to the end, and nothing
    // else does.
    EXPECT_EQ(until_the_end, expected);
    for (const EncoderLayerTensors& layer : plan->layers) {
        // 64 x 192 QKV weights and 64 x 256 / 256 x 64 feed-forward weights in 64 x 64 blocks.
        EXPECT_EQ(layer.qkv.weights.size(), 3u);
        // Bias blocks follow the weight columns: 192 / 64 = 3 for QKV and 256 / 64 = 4 for the up
        // projection.
        EXPECT_EQ(layer.qkv.bias.size(), 3u);
        EXPECT_EQ(layer.attention_output.weights.size(), 1u);
        EXPECT_EQ(layer.feed_forward_up.weights.size(), 4u);
        EXPECT_EQ(layer.feed_forward_up.bias.size(), 4u);
        EXPECT_EQ(layer.feed_forward_down.weights.size(), 4u);
        EXPECT_EQ(layer.attention_norm.size(), 2u);
        EXPECT_EQ(layer.output_norm.size(), 2u);
    }
}

struct BadConfiguration {
    const char* name;
    TransformerEncoderConfig config;
    const char* message;
};

// Starts from small_stack and applies one change, so each case breaks only the fields it names.
TransformerEncoderConfig with(void (*change)(TransformerEncoderConfig&)) {
    TransformerEncoderConfig config = small_stack();
    change(config);
    return config;
}

TEST(TransformerEncoder, BadConfigurationsNameTheFieldValueAndLimit) {
    // The range cases end 0x20 past a boundary, so a range reaching one 32-byte step into a
    // forbidden region is already refused.
    const BadConfiguration cases[] = {
        {"no layers", with([](auto& c) { c.layers = 0; }),
         "transformer encoder layers is 0; it must be at least 1"},
        {"no batch", with([](auto& c) { c.batch = 0; }),
         "transformer encoder batch is 0; it must be at least 1"},
        {"no feed-forward", with([](auto& c) { c.feed_forward = 0; }),
         "transformer encoder feed_forward is 0; it must be at least 1"},
        {"heads not dividing hidden", with([](auto& c) { c.heads = 3; }),
         "transformer encoder hidden 64 is not a multiple of heads 3"},
        {"hidden not in 64-column blocks", with([](auto& c) {
             // With heads 3, 96 / 3 = 32 is a whole, even head width, so only the multiple-of-64
             // rule fails.
             c.hidden = 96;
             c.heads = 3;
         }),
         "transformer encoder hidden is 96; it must be a multiple of 64"},
        {"odd head dimension", with([](auto& c) { c.heads = 64; }),
         "transformer encoder head dimension (hidden / heads) is 1; it must be even and at most "
         "512"},
        {"short sequence", with([](auto& c) { c.sequence = 11; }),
         "transformer encoder sequence is 11; it must be at least 12"},
        {"shard rows too small", with([](auto& c) { c.shard_rows = 8; }),
         "transformer encoder shard_rows is 8; it must split sequence 32 into shards of 12 to 128 "
         "rows"},
        {"uneven shards for two sequences", with([](auto& c) {
             c.batch = 2;
             c.sequence = 31;
         }),
         "transformer encoder shard_rows is 16; it must split sequence 31 into shards of 12 to "
         "128 rows (equal shards, as batch is above 1)"},
        {"too few tiles", with([](auto& c) { c.tile_count = 5; }),
         "transformer encoder tile_count is 5; 6 tiles are needed for 2 row shards per sequence, "
         "1 sequences and 2 heads"},
        {"more tiles than the board", with([](auto& c) { c.tile_count = 1473; }),
         "transformer encoder tile_count is 1473; the board has 1472 tiles"},
        {"resident range in the exchange window",
         with([](auto& c) { c.resident = {.base = 0x40000, .limit = 0x50020}; }),
         "transformer encoder resident range [0x40000, 0x50020) overlaps the exchange window "
         "[0x50000, 0x58000)"},
        {"transient range in the interleaved region",
         with([](auto& c) { c.transient = {.base = 0x58000, .limit = 0x80020}; }),
         "transformer encoder transient range [0x58000, 0x80020) overlaps the interleaved region "
         "[0x80000, 0x88000)"},
        {"range past the data limit",
         with([](auto& c) { c.resident = {.base = 0x88000, .limit = 0xe8020}; }),
         "transformer encoder resident range [0x88000, 0xe8020) ends past 0xe8000"},
        {"unaligned range",
         with([](auto& c) { c.transient = {.base = 0x58008, .limit = 0x80000}; }),
         "transformer encoder transient range [0x58008, 0x80000) does not start on a 32-byte "
         "boundary"},
        {"empty range", with([](auto& c) { c.transient = {.base = 0x60000, .limit = 0x60000}; }),
         "transformer encoder transient range [0x60000, 0x60000) is empty"},
        {"overlapping ranges",
         with([](auto& c) { c.transient = {.base = 0xe0000, .limit = 0xe8000}; }),
         "transformer encoder resident range [0x88000, 0xe8000) overlaps transient range "
         "[0xe0000, 0xe8000)"},
    };
    for (const BadConfiguration& bad : cases) {
        SCOPED_TRACE(bad.name);
        auto plan = plan_transformer_encoder(bad.config);
        ASSERT_FALSE(plan);
        // All these refusals are the Graph kind, and their text must match exactly.
        EXPECT_EQ(plan.error(), CompileError{CompileError::Graph{bad.message}});
    }
}

// tile_count, shard_rows and the ranges keep their defaults.
TransformerEncoderConfig bert_large(EncoderWeightType weights) {
    return TransformerEncoderConfig{.layers = 24,
                                    .hidden = 1024,
                                    .heads = 16,
                                    .feed_forward = 4096,
                                    .sequence = 384,
                                    .batch = 1,
                                    .weight_type = weights};
}

// The fit is checked before anything is planned, so the refusal is immediate.
TEST(TransformerEncoder, BertLargeFitsTheBoardOnlyWithFp8Weights) {
    const TransformerEncoderConfig fp16 = bert_large(EncoderWeightType::F16);
    const TransformerEncoderConfig fp8 = bert_large(EncoderWeightType::F8);
    // Each tile offers 0xe8000 - 0x88000 = 393216 bytes, so 1472 tiles give 578813952.
    const std::uint64_t available = 1472ull * (0xe8000 - 0x88000);
    EXPECT_GT(transformer_encoder_resident_bytes(fp16), available);
    EXPECT_LE(transformer_encoder_resident_bytes(fp8), available);
    // 24 x (12 x 1024^2 weights x 2 bytes + 9216 bias values x 2 + 4096 parameters x 2 bytes).
    EXPECT_EQ(transformer_encoder_resident_bytes(fp16), 24ull * (25165824 + 18432 + 8192));

    auto plan = plan_transformer_encoder(fp16);
    ASSERT_FALSE(plan);
    // With FP8, weights drop to 1 byte each while biases and parameters stay 2: 24 x (12582912 +
    // 18432 + 8192) = 302628864.
    EXPECT_EQ(plan.error(),
              CompileError(CompileError::Memory{
                  "transformer encoder weights, biases and layer-norm parameters need 604618752 "
                  "bytes of resident SRAM but 1472 tiles x 393216 bytes provide 578813952; FP8 "
                  "weights would need 302628864 bytes and would fit"}));

    TransformerEncoderConfig cramped = fp8;
    // 700 tiles give 700 x 393216 = 275251200 bytes, below even the FP8 need.
    cramped.tile_count = 700;
    auto refused = plan_transformer_encoder(cramped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CompileError(CompileError::Memory{
                  "transformer encoder weights, biases and layer-norm parameters need 302628864 "
                  "bytes of resident SRAM but 700 tiles x 393216 bytes provide 275251200; the "
                  "weights are already FP8"}));
}

}  // namespace
}  // namespace vexa::model
