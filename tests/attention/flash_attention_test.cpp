/*
 * Checks plan_flash_attention, which turns a FlashAttentionConfig into per-tile query tasks,
 * key/value blocks, memory allocations and a phase schedule. For each key block the schedule runs
 * an exchange phase followed by four compute phases (QK, softmax, PV, merge), and a final compute
 * phase converts every task's accumulator to FP16 output. Each task has five tensors, numbered
 * before the two tensors of each key/value block. A block whose owner tile differs from a task's
 * tile is staged into that tile by an exchange transfer. The cases pin exact addresses, kernel
 * names and error messages, then check general invariants over several shapes.
 */
#include "vexa/attention/flash_attention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::attention {
namespace {

using Metadata = std::map<std::string, std::string>;

// One sequence of 6 rows, two heads of dimension 2 (padded to 16), query and key blocks of 3 rows:
// four tasks on tiles 0-3, each head's two key blocks striped over its two task tiles.
FlashAttentionConfig small_config() {
    // Hidden size 4 over 2 heads gives head dimension 2, padded to 16 columns. The 0x1000-0x2000
    // data range exceeds the 0x518 bytes each tile needs, and the limit case trims it to exactly
    // that.
    return FlashAttentionConfig{.batch_size = 1,
                                .sequence_length = 6,
                                .hidden_size = 4,
                                .attention_heads = 2,
                                .query_block_rows = 3,
                                .key_block_rows = 3,
                                .tile_count = 4,
                                .data_base = 0x1000,
                                .data_limit = 0x2000};
}

// Takes the config by value, so each case edits its own copy of a shared base.
FlashAttentionConfig with(FlashAttentionConfig config,
                          const std::function<void(FlashAttentionConfig&)>& change) {
    change(config);
    return config;
}

// at() bounds-checks the phase index, but compute() is dereferenced unchecked, so the index must
// name a compute phase.
const Phase::Compute& compute_phase(const FlashAttentionPlan& plan, std::size_t index) {
    return *plan.schedule.phases.at(index).compute();
}

// Likewise dereferences exchange(), so the index must name an exchange phase.
const std::vector<Transfer>& transfers(const FlashAttentionPlan& plan, std::size_t index) {
    return plan.schedule.phases.at(index).exchange()->transfers;
}

// Builds the expected staging copy of a received key or value block. It is 512 bytes, live from
// the exchange phase that delivers it, with that phase recorded in its kind.
Allocation staged(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                  std::uint64_t phase, std::uint64_t until) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = 512,
                      .live_from = phase,
                      .live_until = until,
                      .kind = AllocationKind::ExchangeStaging{phase}};
}

// Builds an expected home allocation: a tensor's own region on its own tile.
Allocation home_at(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::uint64_t from, std::uint64_t until) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = from,
                      .live_until = until,
                      .kind = AllocationKind::Home{}};
}

TEST(PlanFlashAttention, PlacesTasksAndBlocksWithBumpAddresses) {
    auto plan = plan_flash_attention(small_config());
    ASSERT_TRUE(plan) << plan.error();

    // Head dimension 2 pads to 16 columns. The plan keeps the configured 3-row blocks and produces
    // no layouts.
    EXPECT_EQ(plan->head_dimension, 2);
    EXPECT_EQ(plan->padded_head_dimension, 16);
    EXPECT_EQ(plan->query_block_rows, 3);
    EXPECT_EQ(plan->key_block_rows, 3);
    EXPECT_EQ(plan->key_block_columns, 16);
    EXPECT_TRUE(plan->schedule.layouts.empty());
    EXPECT_EQ(plan->schedule.tile_count, 4);

    // Query 96 bytes, accumulator 48, weights 120, output 12, each 8-byte aligned.
    ASSERT_EQ(plan->tasks.size(), 4u);
    // Task 1 is head 0's second query block: rows 3-5 on tile 1 with tensors 5-9. Its addresses
    // bump from the data base: 0x1000 + 0x60 = 0x1060, + 0x30 = 0x1090, + 0x78 = 0x1108. Its
    // scores sit at 0x80000, outside the data range.
    EXPECT_EQ(plan->tasks[1], (AttentionTaskPlacement{.batch = 0,
                                                      .head = 0,
                                                      .query_row_start = 3,
                                                      .query_rows = 3,
                                                      .tile = 1,
                                                      .query = TensorId{5},
                                                      .accumulator = TensorId{6},
                                                      .scores = TensorId{7},
                                                      .weights = TensorId{8},
                                                      .output = TensorId{9},
                                                      .query_address = 0x1000,
                                                      .accumulator_address = 0x1060,
                                                      .scores_address = 0x80000,
                                                      .weights_address = 0x1090,
                                                      .output_address = 0x1108}));
    // Tasks are placed one per tile in order, two per head, taking query rows 0-2 and then 3-5.
    // Task i's five tensors start at 5*i.
    for (std::uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(plan->tasks[i].tile, i);
        EXPECT_EQ(plan->tasks[i].head, i / 2);
        EXPECT_EQ(plan->tasks[i].query_row_start, i % 2 * 3);
        EXPECT_EQ(plan->tasks[i].query.value, 5u * i);
    }

    // Blocks follow the task data on their owner, from the rounded-up cursor 0x1118.
    ASSERT_EQ(plan->key_values.size(), 4u);
    // A 3-row key block rounds up to one 16-row panel of 16 columns, 16*16*2 = 512 bytes. The key
    // sits at 0x1118 and the value 0x200 later at 0x1318.
    EXPECT_EQ(plan->key_values[3], (AttentionKeyValuePlacement{.batch = 0,
                                                               .head = 1,
                                                               .key_row_start = 3,
                                                               .key_rows = 3,
                                                               .tile = 3,
                                                               .key_tensor = TensorId{26},
                                                               .value_tensor = TensorId{27},
                                                               .key_address = 0x1118,
                                                               .value_address = 0x1318,
                                                               .matrix_size = 512}));
    std::vector<std::uint16_t> owners;
    for (const AttentionKeyValuePlacement& block : plan->key_values) {
        owners.push_back(block.tile);
    }
    // Head 0's two blocks land on its task tiles 0 and 1, and head 1's on tiles 2 and 3, one block
    // per tile.
    EXPECT_EQ(owners, (std::vector<std::uint16_t>{0, 1, 2, 3}));
    // Each tile's data ends at 0x1318 + 0x200 = 0x1518, which is 0x518 bytes past the 0x1000 base.
    EXPECT_EQ(plan->schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{
                                            {0, 0x518}, {1, 0x518}, {2, 0x518}, {3, 0x518}}));
}

TEST(PlanFlashAttention, AllocatesHomesForTheWholePlanAndStagesRemoteBlocks) {
    auto plan = plan_flash_attention(small_config());
    ASSERT_TRUE(plan) << plan.error();
    const std::vector<Allocation>& allocations = plan->schedule.allocations;
    // Two key blocks give 2*5 phases, plus the output phase.
    ASSERT_EQ(plan->schedule.phases.size(), 11u);
    // The count is five homes per task and two per block. Add one staged key and value for each of
    // the four task/block pairs where the task's tile is not the block's owner.
    ASSERT_EQ(allocations.size(), 4u * 5 + 4 * 2 + 8);

    // Task 1's five homes, the output only in the final phase; then the blocks of head 0, block 0.
    EXPECT_EQ(std::vector<Allocation>(allocations.begin() + 5, allocations.begin() + 10),
              (std::vector<Allocation>{
                  home_at(5, 1, 0x1000, 96, 0, 11), home_at(6, 1, 0x1060, 48, 0, 11),
                  home_at(7, 1, 0x80000, 96, 0, 11), home_at(8, 1, 0x1090, 120, 0, 11),
                  home_at(9, 1, 0x1108, 12, 10, 11)}));
    // Block homes follow all the task homes, so allocation 20 is head 0 block 0's key on tile 0,
    // live over the whole schedule.
    EXPECT_EQ(allocations[20], home_at(20, 0, 0x1118, 512, 0, 11));
    EXPECT_EQ(allocations[21], home_at(21, 0, 0x1318, 512, 0, 11));

    // A task whose tile owns the block reads it in place; the others receive key then value.
    EXPECT_EQ(
        std::vector<Allocation>(allocations.begin() + 28, allocations.end()),
        (std::vector<Allocation>{staged(20, 1, 0x50000, 0, 1), staged(21, 1, 0x50200, 0, 3),
                                 staged(24, 3, 0x50000, 0, 1), staged(25, 3, 0x50200, 0, 3),
                                 staged(22, 0, 0x50000, 5, 6), staged(23, 0, 0x50200, 5, 8),
                                 staged(26, 2, 0x50000, 5, 6), staged(27, 2, 0x50200, 5, 8)}));
    // Phase 0 moves block 0 of each head from its owner to the head's other task tile (0 to 1, 2
    // to 3). Phase 5 moves block 1 back the other way. A staged key's lifetime ends at its QK
    // phase (1 or 6) and a value's at its PV phase (3 or 8). Every receiving tile uses the same
    // staging addresses, 0x50000 and 0x50200.
    EXPECT_EQ(transfers(*plan, 0), (std::vector<Transfer>{{0, 1, TensorId{20}, 512},
                                                          {0, 1, TensorId{21}, 512},
                                                          {2, 3, TensorId{24}, 512},
                                                          {2, 3, TensorId{25}, 512}}));
    EXPECT_EQ(transfers(*plan, 5), (std::vector<Transfer>{{1, 0, TensorId{22}, 512},
                                                          {1, 0, TensorId{23}, 512},
                                                          {3, 2, TensorId{26}, 512},
                                                          {3, 2, TensorId{27}, 512}}));
}

TEST(PlanFlashAttention, EmitsTheFourBlockKernelsAndTheOutputKernel) {
    auto plan = plan_flash_attention(small_config());
    ASSERT_TRUE(plan) << plan.error();
    for (std::size_t index = 0; index < plan->schedule.phases.size(); ++index) {
        const Phase& phase = plan->schedule.phases[index];
        // Only phases 0 and 5 exchange. Every other phase is compute, with an op id equal to its
        // index and one command per task.
        ASSERT_EQ(phase.is_exchange(), index % 5 == 0 && index < 10) << "phase " << index;
        if (phase.is_compute()) {
            EXPECT_EQ(phase.compute()->op, OpId{index});
            EXPECT_EQ(phase.compute()->commands.size(), 4u);
        }
    }

    // This is task 1's metadata against key block 0. The PV and merge commands reuse it with a
    // different label.
    const Metadata softmax_metadata{
        {"label", "FlashAttention block softmax"},
        {"batch", "0"},
        {"head", "0"},
        {"sequence_length", "6"},
        {"head_dimension", "2"},
        {"query_row_start", "3"},
        {"query_rows", "3"},
        {"key_row_start", "0"},
        {"key_rows", "3"},
        {"causal", "false"},
    };
    auto with_label = [&](const char* label) {
        Metadata metadata = softmax_metadata;
        metadata["label"] = label;
        return metadata;
    };
    // Every kernel key here shares worker count 6 and alignment 8. Only the operation, shape and
    // role vary.
    auto key = [](std::string operation, std::vector<std::uint64_t> shape, std::string role) {
        return SpecializationKey{.operation = std::move(operation),
                                 .shape = std::move(shape),
                                 .worker_count = 6,
                                 .role = std::move(role),
                                 .alignment = 8};
    };
    // Task 1 (tile 1, rows 3-6 of head 0) against key block 0, staged from tile 0.
    EXPECT_EQ(
        compute_phase(*plan, 1).commands[1],
        (KernelCommand{.tile = 1,
                       .output = TensorId{7},
                       .inputs = {TensorId{5}, TensorId{20}},
                       .arguments = {},
                       .specialization = key("attention_qk_init_large_rows", {3, 16, 16},
                                             "attention-qk-batch-0-head-0-queries-3-6-keys-0-3"),
                       .metadata = {{"label", "FlashAttention QK AMP"},
                                    {"batch", "0"},
                                    {"head", "0"},
                                    {"query_rows", "3"},
                                    {"key_rows", "3"}}}));
    // Softmax reads the scores tensor 7 as both of its inputs and writes the weights tensor 8.
    EXPECT_EQ(compute_phase(*plan, 2).commands[1],
              (KernelCommand{
                  .tile = 1,
                  .output = TensorId{8},
                  .inputs = {TensorId{7}, TensorId{7}},
                  .arguments = {},
                  .specialization = key("attention_softmax_large_query_large_key_f16", {3, 3},
                                        "attention-softmax-batch-0-head-0-queries-3-6-keys-0-3"),
                  .metadata = softmax_metadata}));
    // PV reuses the scores tensor 7 as its output, reading weights 8 and the staged value 21. Its
    // role names only the batch and head.
    EXPECT_EQ(compute_phase(*plan, 3).commands[1],
              (KernelCommand{.tile = 1,
                             .output = TensorId{7},
                             .inputs = {TensorId{8}, TensorId{21}},
                             .arguments = {},
                             .specialization = key("attention_pv_init_large_rows", {3, 16, 16},
                                                   "attention-pv-batch-0-head-0"),
                             .metadata = with_label("FlashAttention PV AMP")}));
    // Merge folds scores 7 and weights 8 into accumulator 6. Block 0 of two takes the
    // initial-block kernel, and the shape {3, 2} uses the unpadded head dimension.
    EXPECT_EQ(compute_phase(*plan, 4).commands[1],
              (KernelCommand{.tile = 1,
                             .output = TensorId{6},
                             .inputs = {TensorId{7}, TensorId{8}},
                             .arguments = {},
                             .specialization = key("attention_merge_large_query_initial_block_f16",
                                                   {3, 2}, "attention-merge-batch-0-head-0"),
                             .metadata = with_label("FlashAttention FP32 block merge")}));
    // The final block of head 1 for task 3, which owns it.
    EXPECT_EQ(compute_phase(*plan, 6).commands[3].inputs,
              (std::vector<TensorId>{TensorId{15}, TensorId{26}}));
    // Task 3's QK reads the home key tensor 26 on its own tile rather than a staged copy.
    EXPECT_EQ(compute_phase(*plan, 6).commands[3].specialization.role,
              "attention-qk-batch-0-head-1-queries-3-6-keys-3-6");
    // Phase 9 merges the second and last block of two, so it takes the final-block kernel.
    EXPECT_EQ(compute_phase(*plan, 9).commands[3].specialization.operation,
              "attention_merge_large_query_final_block_f16");

    // The output phase writes tensor 9 from accumulator 6 and query 5, with one argument equal to
    // the task's 3 query rows. Tensor 9's home is live only from this phase.
    EXPECT_EQ(compute_phase(*plan, 10).commands[1],
              (KernelCommand{.tile = 1,
                             .output = TensorId{9},
                             .inputs = {TensorId{6}, TensorId{5}},
                             .arguments = {3},
                             .specialization =
                                 key("attention_f32_to_f16", {3, 2}, "batch-0-head-0-queries-3-6"),
                             .metadata = {{"label", "Attention FP16 output"},
                                          {"batch", "0"},
                                          {"head", "0"},
                                          {"query_row_start", "3"},
                                          {"query_rows", "3"}}}));
}

TEST(PlanFlashAttention, NamesBlockSizesAndMergeRoles) {
    // 7 query rows in blocks of 4 and 3; key blocks split 7 rows by the configured size.
    const FlashAttentionConfig base{.batch_size = 1,
                                    .sequence_length = 7,
                                    .hidden_size = 16,
                                    .attention_heads = 1,
                                    .query_block_rows = 4,
                                    .tile_count = 2,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000};
    struct Case {
        std::uint16_t key_block_rows;
        std::vector<std::string> softmax;  // task 1 (3 rows), one per key block
        std::vector<std::string> merge;    // task 0 (4 rows), one per key block
    };
    // The 3-row task takes the small query variants and the 4-row task the large ones. Only the
    // trailing shorter key block (3 or 1 rows) takes the small-key softmax. Merge names give the
    // block's position: single, initial, middle or final.
    const Case cases[] = {
        {7,
         {"attention_softmax_small_query_large_key_f16"},
         {"attention_merge_large_query_single_block_f16"}},
        {4,
         {"attention_softmax_small_query_large_key_f16",
          "attention_softmax_small_query_small_key_f16"},
         {"attention_merge_large_query_initial_block_f16",
          "attention_merge_large_query_final_block_f16"}},
        {2,  // 2, 2, 2, 1 rows
         {"attention_softmax_small_query_large_key_f16",
          "attention_softmax_small_query_large_key_f16",
          "attention_softmax_small_query_large_key_f16",
          "attention_softmax_small_query_small_key_f16"},
         {"attention_merge_large_query_initial_block_f16",
          "attention_merge_large_query_middle_block_f16",
          "attention_merge_large_query_middle_block_f16",
          "attention_merge_large_query_final_block_f16"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key blocks of " << c.key_block_rows);
        auto plan = plan_flash_attention(with(
            base, [&](FlashAttentionConfig& config) { config.key_block_rows = c.key_block_rows; }));
        ASSERT_TRUE(plan) << plan.error();
        // Each case's block count equals its number of merge names, and the schedule has five
        // phases per block plus the output phase.
        const std::size_t blocks = c.merge.size();
        ASSERT_EQ(plan->schedule.phases.size(), 5 * blocks + 1);
        std::vector<std::string> softmax, merge;
        // Softmax names come from task 1 in phase 5k+2 and merge names from task 0 in phase 5k+4.
        for (std::size_t k = 0; k < blocks; ++k) {
            softmax.push_back(
                compute_phase(*plan, 5 * k + 2).commands[1].specialization.operation.str());
            merge.push_back(
                compute_phase(*plan, 5 * k + 4).commands[0].specialization.operation.str());
        }
        EXPECT_EQ(softmax, c.softmax);
        EXPECT_EQ(merge, c.merge);
        // The QK kernel for the 3-row task and the PV kernel for the 4-row task keep the same row
        // variants whatever the key block size.
        EXPECT_EQ(compute_phase(*plan, 1).commands[1].specialization.operation,
                  "attention_qk_init_small_rows");
        EXPECT_EQ(compute_phase(*plan, 3).commands[0].specialization.operation,
                  "attention_pv_init_large_rows");
    }
}

TEST(PlanFlashAttention, SingleTaskHeadsWrapTheirBlocksAroundTheTiles) {
    // Two heads of one 6-row task each on 3 tiles; two key blocks per head.
    auto plan = plan_flash_attention(FlashAttentionConfig{.batch_size = 1,
                                                          .sequence_length = 6,
                                                          .hidden_size = 4,
                                                          .attention_heads = 2,
                                                          .key_block_rows = 3,
                                                          .tile_count = 3,
                                                          .data_base = 0xa0000,
                                                          .data_limit = 0xe8000});
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->tasks.size(), 2u);
    // With query_block_rows unset, each head's 6 rows form a single task, so only tiles 0 and 1
    // hold tasks.
    EXPECT_EQ(plan->query_block_rows, 6);
    std::vector<std::uint16_t> owners;
    for (const AttentionKeyValuePlacement& block : plan->key_values) {
        owners.push_back(block.tile);
    }
    // Four blocks, two per head, go round-robin over three tiles, so the fourth wraps back to tile
    // 0.
    EXPECT_EQ(owners, (std::vector<std::uint16_t>{0, 1, 2, 0}));
    // Tile 2 has no task but stores a block, so it has a peak of its own.
    EXPECT_EQ(plan->schedule.peak_sram.count(2), 1u);
    // Tensors 0-9 belong to the two tasks. Head 1's block 0 (tensors 14, 15) lives on tile 2 and
    // goes to task 1 on tile 1. Head 0's block 0 already sits on task 0's tile 0.
    EXPECT_EQ(transfers(*plan, 0),
              (std::vector<Transfer>{{2, 1, TensorId{14}, 512}, {2, 1, TensorId{15}, 512}}));
}

TEST(PlanFlashAttention, AnOwnedBlockNeedsNoTransfer) {
    auto plan = plan_flash_attention(FlashAttentionConfig{.batch_size = 1,
                                                          .sequence_length = 6,
                                                          .hidden_size = 2,
                                                          .attention_heads = 1,
                                                          .tile_count = 1,
                                                          .data_base = 0xa0000,
                                                          .data_limit = 0xe8000});
    ASSERT_TRUE(plan) << plan.error();
    // One key block gives one round of five phases plus the output phase. The exchange phase is
    // present even though it carries no transfers.
    ASSERT_EQ(plan->schedule.phases.size(), 6u);
    EXPECT_TRUE(transfers(*plan, 0).empty());
    // The one task and one block give five homes and two homes, with no staging copies.
    EXPECT_EQ(plan->schedule.allocations.size(), 5u + 2);
    EXPECT_TRUE(std::ranges::all_of(plan->schedule.allocations,
                                    [](const Allocation& a) { return a.kind.is_home(); }));
    EXPECT_EQ(compute_phase(*plan, 4).commands[0].specialization.operation,
              "attention_merge_large_query_single_block_f16");
}

TEST(PlanFlashAttention, QueryLengthDefaultsToTheKeyLength) {
    FlashAttentionConfig config = small_config();
    // A zero query_block_rows selects automatic blocking. Leaving query_sequence_length unset must
    // plan exactly like an explicit length of 6.
    config.query_block_rows = 0;
    config.tile_count = 64;
    auto same = plan_flash_attention(config);
    config.query_sequence_length = 6;
    auto explicit_length = plan_flash_attention(config);
    ASSERT_TRUE(same && explicit_length);
    EXPECT_EQ(*same, *explicit_length);
    EXPECT_EQ(same->tasks.size(), 2u);  // at least 6 rows per automatic block

    // Shorter than 6 rows the automatic blocking takes the whole sequence.
    config.query_sequence_length = 0;
    config.sequence_length = 4;
    auto short_sequence = plan_flash_attention(config);
    ASSERT_TRUE(short_sequence) << short_sequence.error();
    EXPECT_EQ(short_sequence->query_block_rows, 4);
}

TEST(PlanFlashAttention, ConfiguredBlocksAreClampedToTheSequences) {
    FlashAttentionConfig config = small_config();
    config.query_block_rows = 100;
    config.key_block_rows = 100;
    auto plan = plan_flash_attention(config);
    ASSERT_TRUE(plan) << plan.error();
    // Blocks of 100 rows clamp to the 6-row sequence, giving one task and one key block per head.
    EXPECT_EQ(plan->query_block_rows, 6);
    EXPECT_EQ(plan->key_block_rows, 6);
    EXPECT_EQ(plan->tasks.size(), 2u);
    EXPECT_EQ(plan->key_values.size(), 2u);
}

TEST(PlanFlashAttention, HeadDimensionOf512IsTheWidestThatFits) {
    FlashAttentionConfig config{.batch_size = 1,
                                .sequence_length = 64,
                                .hidden_size = 512,
                                .attention_heads = 1,
                                .tile_count = 8,
                                .data_base = 0xa0000,
                                .data_limit = 0xe8000};
    auto plan = plan_flash_attention(config);
    ASSERT_TRUE(plan) << plan.error();
    // Automatic key blocking picks 16 rows here. 16 rows of 512 columns at 2 bytes is 16384 bytes
    // per matrix.
    EXPECT_EQ(plan->key_block_rows, 16);
    EXPECT_EQ(plan->key_values.front().matrix_size, 16384u);
}

TEST(PlanFlashAttention, ScoreBlocksMayFillTheInterleavedRegionExactly) {
    // 16 key columns x 1024 query rows x 2 bytes is 0x8000; one more row is too many.
    FlashAttentionConfig config{.batch_size = 1,
                                .sequence_length = 1024,
                                .hidden_size = 16,
                                .attention_heads = 1,
                                .key_block_rows = 16,
                                .tile_count = 1,
                                .data_base = 0x100000,
                                .data_limit = 0x1000000};
    auto plan = plan_flash_attention(config);
    ASSERT_TRUE(plan) << plan.error();
    // Allocation 2 is task 0's scores tensor, the third of its five homes.
    EXPECT_EQ(plan->schedule.allocations[2].size, 0x8000u);
    // 1025 rows need 16*1025*2 = 32800 bytes, which exceeds the 0x8000 region.
    config.sequence_length = 1025;
    auto too_many = plan_flash_attention(config);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(to_string(too_many.error()),
              "SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM");
}

TEST(PlanFlashAttention, ScoreBlocksHoldTheWeightedValueProduct) {
    // The weighted-value kernel writes query rows x padded head columns into the score block, which
    // is wider than the 16 key-block columns here: the block takes the wider of the two.
    const FlashAttentionConfig config{.batch_size = 1,
                                      .query_sequence_length = 32,
                                      .sequence_length = 64,
                                      .hidden_size = 512,
                                      .attention_heads = 1,
                                      .query_block_rows = 32,
                                      .key_block_rows = 16,
                                      .tile_count = 8,
                                      .data_base = 0xa0000,
                                      .data_limit = 0xe8000};
    auto plan = plan_flash_attention(config);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->key_block_columns, 16);
    // 32 rows x 512 columns x 2 bytes fill the interleaved region exactly.
    EXPECT_EQ(plan->schedule.allocations[2].size, 0x8000u);
    // Every weighted-value product (rows x padded head columns) fits the one task's score block.
    ASSERT_EQ(plan->tasks.size(), 1u);
    // The lone task's scores tensor must be allocation 2, so the size check below compares each
    // product against that block.
    ASSERT_EQ(plan->schedule.allocations[2].tensor, plan->tasks[0].scores);
    // 64 keys in blocks of 16 give four rounds. Each round's PV product is at phase 5*step+3 and
    // writes into the score block.
    for (std::size_t step = 0; step < 4; ++step) {
        const KernelCommand& product = compute_phase(*plan, 5 * step + 3).commands.at(0);
        ASSERT_EQ(product.output, plan->tasks[0].scores);
        const std::vector<std::uint64_t>& shape = product.specialization.shape;
        // For example, 32 rows by 512 padded columns at 2 bytes is 0x8000, exactly the block size.
        EXPECT_LE(shape[0] * shape[2] * 2, plan->schedule.allocations[2].size);
    }
    expect_lowers_verified(plan->schedule);

    // One more query row makes the product too large for the interleaved region.
    auto too_wide = plan_flash_attention(with(config, [](FlashAttentionConfig& c) {
        // 33 rows by 512 columns by 2 bytes is 33792 bytes, beyond 0x8000.
        c.query_sequence_length = 33;
        c.query_block_rows = 33;
    }));
    ASSERT_FALSE(too_wide);
    EXPECT_EQ(to_string(too_wide.error()),
              "SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM");
}

TEST(PlanFlashAttention, DataMayEndExactlyAtTheLimit) {
    FlashAttentionConfig config = small_config();
    // Tile 0's data ends at 0x1518, so a limit at that address is accepted. One byte lower fails,
    // with both addresses in the message.
    config.data_limit = 0x1518;
    EXPECT_TRUE(plan_flash_attention(config));
    config.data_limit = 0x1517;
    auto exhausted = plan_flash_attention(config);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(to_string(exhausted.error()),
              "SRAM allocation failed: attention data exhausts tile 0: 0x1518 exceeds 0x1517");
}

TEST(PlanFlashAttention, ReportsEveryFailureInCheckingOrder) {
    // One sequence of 64 rows, 4 heads of dimension 16, 64 tiles: valid as it stands.
    const FlashAttentionConfig valid{.batch_size = 1,
                                     .sequence_length = 64,
                                     .hidden_size = 64,
                                     .attention_heads = 4,
                                     .tile_count = 64,
                                     .data_base = 0xa0000,
                                     .data_limit = 0xe8000};
    using Change = std::function<void(FlashAttentionConfig&)>;
    const std::string shape =
        "invalid graph: flash attention requires non-zero dimensions, integral heads, and "
        "aligned memory";
    const std::string odd =
        "invalid graph: FP16 attention finalization requires an even head "
        "dimension";
    const std::string too_few_tiles =
        "invalid graph: attention needs at least 8 tiles, one for each batch/head";
    const std::string too_many_tasks =
        "invalid graph: attention needs 32 query tasks but only 16 tiles are available; increase "
        "query_block_rows";
    const std::string wide_row = "invalid graph: one attention key row exceeds the exchange limit";
    const std::string overflow = "SRAM allocation failed: attention allocation overflow";
    struct Case {
        const char* name;
        Change change;
        std::string message;
    };
    // Where one change breaks several checks, the expected message is the earliest check's. Query
    // lengths 1 and 5 fail the shape check while 6 is accepted below. Hidden size 66 does not
    // divide over 4 heads, and a base moved by 4 bytes is misaligned.
    const Case cases[] = {
        {"no batch", [](auto& c) { c.batch_size = 0; }, shape},
        {"no keys", [](auto& c) { c.sequence_length = 0; }, shape},
        {"one query row", [](auto& c) { c.query_sequence_length = 1; }, shape},
        {"five query rows", [](auto& c) { c.query_sequence_length = 5; }, shape},
        {"no hidden size", [](auto& c) { c.hidden_size = 0; }, shape},
        {"no heads", [](auto& c) { c.attention_heads = 0; }, shape},
        {"no tiles", [](auto& c) { c.tile_count = 0; }, shape},
        {"fractional heads", [](auto& c) { c.hidden_size = 66; }, shape},
        {"empty data range", [](auto& c) { c.data_limit = c.data_base; }, shape},
        {"inverted data range", [](auto& c) { c.data_limit = c.data_base - 8; }, shape},
        {"unaligned data base", [](auto& c) { c.data_base += 4; }, shape},
        {"shape before everything else",
         [](auto& c) {
             // Zero batches, head dimension 3 and a single tile together still report the shape
             // error first.
             c.batch_size = 0;
             c.hidden_size = 12;
             c.tile_count = 1;
         },
         shape},
        {"odd head dimension", [](auto& c) { c.hidden_size = 12; }, odd},
        {"odd head dimension before any allocation",
         [](auto& c) {
             // Head dimension 3 is reported before 20 batches could run out of the 8-byte data
             // range.
             c.hidden_size = 12;
             c.batch_size = 20;
             c.data_limit = c.data_base + 8;
         },
         odd},
        {"fewer tiles than heads",
         [](auto& c) {
             // Two batches of four heads need 8 tiles, but only 4 are given.
             c.batch_size = 2;
             c.tile_count = 4;
         },
         too_few_tiles},
        {"more tasks than tiles",
         [](auto& c) {
             // Blocks of 8 query rows split each 64-row head into 8 tasks, 32 across four heads,
             // against 16 tiles.
             c.query_block_rows = 8;
             c.tile_count = 16;
         },
         too_many_tasks},
        {"tasks before the key row width",
         [](auto& c) {
             // The same task count fails before the 514-wide head dimension is examined.
             c.query_block_rows = 8;
             c.tile_count = 16;
             c.hidden_size = 4 * 514;
         },
         too_many_tasks},
        {"head dimension 514", [](auto& c) { c.hidden_size = 4 * 514; }, wide_row},
        {"head dimension beyond a 16-bit padded width",
         [](auto& c) {
             // Head dimension 65534 rounds up to a padded width of 65536, past 16 bits, and the
             // same key row check catches it.
             c.hidden_size = 65534;
             c.attention_heads = 1;
         },
         wide_row},
        {"key block too large",
         [](auto& c) {
             // Hidden size 256 over four heads is head dimension 64, for which 200-row key blocks
             // exceed the 128-row limit.
             c.sequence_length = 600;
             c.hidden_size = 256;
             c.key_block_rows = 200;
         },
         "invalid graph: attention key blocks may contain at most 128 rows for head dimension 64"},
        {"address overflow in the task data",
         [](auto& c) {
             // A base only 0x100 below the top of the address space overflows while the task data
             // is laid out.
             c.data_base = 0xffffff00;
             c.data_limit = 0xffffffff;
         },
         overflow},
        // 7 rows of dimension 2 end the task data at 0xfffffffc; rounding up for the key block
        // then passes the top of the address space.
        {"alignment overflow before a key block",
         [](auto& c) {
             c.sequence_length = 7;
             c.hidden_size = 2;
             c.attention_heads = 1;
             c.tile_count = 1;
             c.data_base = 0xfffffd78;
             c.data_limit = 0xffffffff;
         },
         overflow},
        {"allocation overflow before the score block check",
         [](auto& c) {
             // With a base near the top, the overflow is reported ahead of the oversized score
             // block that the next case reaches.
             c.sequence_length = 2048;
             c.attention_heads = 1;
             c.tile_count = 1;
             c.data_base = 0xfff80000;
             c.data_limit = 0xffffffff;
         },
         overflow},
        {"score block before data exhaustion",
         [](auto& c) {
             // With the normal base, the score block check fails before the 8-byte data limit is
             // reached.
             c.sequence_length = 2048;
             c.attention_heads = 1;
             c.tile_count = 1;
             c.data_limit = c.data_base + 8;
         },
         "SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM"},
        {"data exhaustion", [](auto& c) { c.data_limit = c.data_base + 0x100; },
         "SRAM allocation failed: attention data exhausts tile 0: 0xa1660 exceeds 0xa0100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_flash_attention(with(valid, c.change));
        ASSERT_FALSE(plan);
        EXPECT_EQ(to_string(plan.error()), c.message);
    }
    // The unchanged valid config plans, and so does one with an explicit query length of 6.
    EXPECT_TRUE(plan_flash_attention(valid));
    EXPECT_TRUE(plan_flash_attention(with(valid, [](auto& c) { c.query_sequence_length = 6; })));
}

TEST(Validate, AcceptsTheSmallestValidConfiguration) {
    // validate accepts head dimension 1 and a one-byte data range starting at address 0.
    EXPECT_TRUE(validate(FlashAttentionConfig{.batch_size = 1,
                                              .sequence_length = 1,
                                              .hidden_size = 1,
                                              .attention_heads = 1,
                                              .tile_count = 1,
                                              .data_base = 0,
                                              .data_limit = 1}));
}

// Properties every plan keeps, over configurations of different shapes.
TEST(PlanFlashAttention, PlansAreDeterministicAndSelfConsistent) {
    // Shapes cover several batches, a 9-row query against 50 keys, uneven blocks (33 rows in 11s
    // and 5s), and 17-row key blocks that pad differently.
    const FlashAttentionConfig configs[] = {
        small_config(),
        {.batch_size = 2,
         .sequence_length = 40,
         .hidden_size = 96,
         .attention_heads = 3,
         .tile_count = 20,
         .data_base = 0xa0000,
         .data_limit = 0xe8000},
        {.batch_size = 1,
         .query_sequence_length = 9,
         .sequence_length = 50,
         .hidden_size = 40,
         .attention_heads = 2,
         .key_block_rows = 7,
         .tile_count = 5,
         .data_base = 0xa0000,
         .data_limit = 0xe8000},
        {.batch_size = 3,
         .sequence_length = 33,
         .hidden_size = 24,
         .attention_heads = 2,
         .query_block_rows = 11,
         .key_block_rows = 5,
         .tile_count = 18,
         .data_base = 0xa0000,
         .data_limit = 0xe8000},
        // Key blocks of 17 and 16 rows: stored as 32 rows each, the second holds one panel.
        {.batch_size = 1,
         .sequence_length = 33,
         .hidden_size = 64,
         .attention_heads = 4,
         .query_block_rows = 17,
         .key_block_rows = 17,
         .tile_count = 8,
         .data_base = 0xa0000,
         .data_limit = 0xe8000},
    };
    for (const FlashAttentionConfig& config : configs) {
        SCOPED_TRACE(testing::Message() << config);
        auto plan = plan_flash_attention(config);
        ASSERT_TRUE(plan) << plan.error();
        // Planning the same config twice must give equal plans.
        auto again = plan_flash_attention(config);
        ASSERT_TRUE(again);
        EXPECT_EQ(*plan, *again);

        const Schedule& schedule = plan->schedule;
        const std::uint64_t phase_count = schedule.phases.size();
        // Tensor ids are dense: five per task and two per block.
        const std::uint64_t tensor_count = 5 * plan->tasks.size() + 2 * plan->key_values.size();
        for (const Allocation& a : schedule.allocations) {
            EXPECT_LT(a.tensor.value, tensor_count) << a;
            EXPECT_LT(a.tile, config.tile_count) << a;
            EXPECT_LE(a.live_until, phase_count) << a;
            // Each staging allocation must point at a real phase whose exchange delivers that
            // tensor to that tile with the allocation's size.
            if (auto phase = a.kind.staging_phase()) {
                ASSERT_LT(*phase, phase_count) << a;
                const auto& moved = schedule.phases[*phase].exchange()->transfers;
                EXPECT_TRUE(std::ranges::any_of(moved, [&](const Transfer& t) {
                    return t.tensor == a.tensor && t.destination_tile == a.tile &&
                           t.bytes == a.size;
                })) << a;
            }
        }
        // Regions live at the same time on one tile never share a byte.
        for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
            for (std::size_t j = i + 1; j < schedule.allocations.size(); ++j) {
                const Allocation& a = schedule.allocations[i];
                const Allocation& b = schedule.allocations[j];
                // Pairs on different tiles, or with disjoint lifetimes, may share addresses, as
                // the staging buffers at 0x50000 do.
                if (a.tile != b.tile ||
                    !lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) {
                    continue;
                }
                // The byte ranges [address, address + size) must not intersect.
                EXPECT_TRUE(a.address + a.size <= b.address || b.address + b.size <= a.address)
                    << a << " and " << b;
            }
        }
        // Peaks measure the home data range of every tile from the data base.
        std::map<std::uint16_t, std::uint32_t> ends;
        for (const Allocation& a : schedule.allocations) {
            // Score blocks outside [data_base, data_limit) and staging copies are left out, so
            // peak_sram counts only home data measured from the base.
            if (a.kind.is_home() && a.address >= config.data_base &&
                a.address < config.data_limit) {
                // The peak is the furthest end; for small_config that is 0x1518 - 0x1000 = 0x518.
                ends[a.tile] = std::max(ends[a.tile], a.address + a.size - config.data_base);
            }
        }
        EXPECT_EQ(schedule.peak_sram, ends);
        // A block is sent with its own rows rounded up to a panel: the rows its pack writes.
        std::map<TensorId, std::uint64_t> sent_bytes;
        // Here 17 key rows round to 32 and 16 rows to 16. In the 17/16 config both matrices hold
        // 32 rows, but the second block sends only its 16-row panel.
        for (const AttentionKeyValuePlacement& block : plan->key_values) {
            const std::uint64_t bytes =
                key_value_block_bytes(block.key_rows, plan->padded_head_dimension);
            EXPECT_LE(bytes, block.matrix_size) << block;
            sent_bytes[block.key_tensor] = bytes;
            sent_bytes[block.value_tensor] = bytes;
        }
        for (const Phase& phase : schedule.phases) {
            if (const auto* exchange = phase.exchange()) {
                for (const Transfer& t : exchange->transfers) {
                    // A tile never sends to itself, no transfer exceeds the exchange limit, and
                    // each transfer moves its tensor's own-row byte count.
                    EXPECT_NE(t.source_tile, t.destination_tile);
                    EXPECT_LE(t.bytes, exchange::MAX_TRANSFER_BYTES);
                    EXPECT_EQ(t.bytes, sent_bytes.at(t.tensor)) << t;
                }
                continue;
            }
            // Each compute phase, the output phase included, has exactly one command per task.
            EXPECT_EQ(phase.compute()->commands.size(), plan->tasks.size());
        }
        expect_lowers_verified(schedule);
    }
}

}  // namespace
}  // namespace vexa::attention
