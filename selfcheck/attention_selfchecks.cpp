// Self-checks of the blocked attention planner and of schedule composition.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

using attention::AttentionKeyValuePlacement;
using attention::AttentionTaskPlacement;
using attention::FlashAttentionConfig;
using attention::FlashAttentionPlan;

// The address window every planned schedule in this file stores its data in: 0xe8000 - 0xa0000
// leaves 0x48000 bytes.
constexpr std::uint32_t DATA_BASE = 0xa0000;
constexpr std::uint32_t DATA_LIMIT = 0xe8000;

// Fixes 16 heads on 1472 tiles, so the head dimension is hidden_size / 16: 768, 1024 and 1152 give
// 48, 64 and 72.
FlashAttentionConfig full_board(std::uint16_t batch_size, std::uint16_t sequence_length,
                                std::uint16_t hidden_size) {
    return FlashAttentionConfig{.batch_size = batch_size,
                                .sequence_length = sequence_length,
                                .hidden_size = hidden_size,
                                .attention_heads = 16,
                                .tile_count = 1472,
                                .data_base = DATA_BASE,
                                .data_limit = DATA_LIMIT};
}

// Rows of every (batch, head) summed over its tasks or its key blocks.
template <typename Placement, typename Rows>
std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint32_t> rows_per_head(
    const std::vector<Placement>& placements, Rows rows) {
    // std::map value-initializes a missing key, so the first += for a (batch, head) pair starts
    // from 0, and iteration follows key order.
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint32_t> sums;
    for (const Placement& placement : placements) {
        sums[{placement.batch, placement.head}] += rows(placement);
    }
    return sums;
}

// 8 batches of 16 heads make 128 (batch, head) pairs. Twelve query blocks each would need 1536
// tasks, more than the 1472 tiles, while eleven need 1408. Since 256 = 3 x 24 + 8 x 23, the blocks
// have 23 or 24 rows.
TEST(attention, automatic_query_blocking_never_oversubscribes_tiles) {
    auto plan = attention::plan_flash_attention(full_board(8, 256, 1024));
    ASSERT_TRUE(plan) << plan.error();
    expect_verified(plan->schedule);

    EXPECT_LE(plan->tasks.size(), 1472u);
    EXPECT_GE(plan->query_block_rows, 23);
    // 11 query blocks of 23 or 24 rows for each of the 128 (batch, head) pairs.
    EXPECT_EQ(plan->query_block_rows, 24);
    EXPECT_EQ(plan->tasks.size(), 1408u);
    std::set<std::uint16_t> tiles;
    for (const AttentionTaskPlacement& task : plan->tasks) {
        EXPECT_TRUE(task.query_rows == 23 || task.query_rows == 24) << task;
        tiles.insert(task.tile);
    }
    // A tile set as large as the task list shows that no tile runs two tasks.
    EXPECT_EQ(tiles.size(), plan->tasks.size()) << "two tasks share a tile";
    // 128-row key blocks split the 256-row sequence into two per (batch, head).
    EXPECT_EQ(plan->key_block_rows, 128);
}

// Forcing 16-row query blocks cuts the 128-row sequence into 8 blocks per head, so 16 heads give
// batch_size x 128 tasks, for example 640 for batch 5.
TEST(attention, attention_plan_shards_queries_and_bounds_exchange_blocks) {
    for (std::uint16_t hidden_size : {768, 1024, 1152}) {
        for (std::uint16_t batch_size : {1, 2, 5}) {
            SCOPED_TRACE(testing::Message()
                         << "hidden " << hidden_size << ", batch " << batch_size);
            FlashAttentionConfig config = full_board(batch_size, 128, hidden_size);
            config.query_block_rows = 16;
            auto plan = attention::plan_flash_attention(config);
            ASSERT_TRUE(plan) << plan.error();
            expect_verified(plan->schedule);

            EXPECT_EQ(plan->head_dimension, hidden_size / 16);
            EXPECT_EQ(plan->tasks.size(), std::size_t{batch_size} * 128);
            for (const AttentionKeyValuePlacement& block : plan->key_values) {
                // Each block's matrix must fit in a single exchange transfer.
                EXPECT_LE(block.matrix_size, exchange::MAX_TRANSFER_BYTES);
            }
            const auto query_rows = rows_per_head(
                plan->tasks, [](const AttentionTaskPlacement& t) { return t.query_rows; });
            const auto key_rows = rows_per_head(
                plan->key_values, [](const AttentionKeyValuePlacement& b) { return b.key_rows; });
            // Both sums hold one entry per (batch, head), and each must total the full 128-row
            // sequence.
            EXPECT_EQ(query_rows.size(), std::size_t{batch_size} * 16);
            EXPECT_EQ(key_rows.size(), std::size_t{batch_size} * 16);
            for (const auto& [head, rows] : query_rows) {
                EXPECT_EQ(rows, 128u);
            }
            for (const auto& [head, rows] : key_rows) {
                EXPECT_EQ(rows, 128u);
            }
            // Lowering must yield one verified program for every tile of the schedule.
            const auto programs = lower_tile_programs(plan->schedule, exchange::Topology::m420());
            ASSERT_TRUE(programs) << programs.error();
            expect_programs_verified(plan->schedule, *programs);
            EXPECT_EQ(programs->size(), plan->schedule.tile_count);
        }
    }
}

// Sequence 1024 with head dimension 1152 / 16 = 72, which is padded to 80 columns.
TEST(attention, long_sequence_stripes_key_value_storage) {
    auto plan = attention::plan_flash_attention(full_board(1, 1024, 1152));
    ASSERT_TRUE(plan) << plan.error();
    expect_verified(plan->schedule);

    // 1024 / 12 rounds up to 86 query blocks per head, and 86 x 16 = 1376 tasks fit within the
    // 1472 tiles.
    EXPECT_EQ(plan->query_block_rows, 12);
    EXPECT_EQ(plan->tasks.size(), 1376u);  // 86 query blocks for each of 16 heads
    // 96-row key blocks need 11 per head (10 x 96 = 960 leaves 64 rows), hence 16 x 11 blocks.
    EXPECT_EQ(plan->key_block_rows, 96);
    EXPECT_EQ(plan->padded_head_dimension, 80);
    EXPECT_EQ(plan->key_values.size(), 16u * 11);
    bool pair_exceeds_one_transfer = false;
    std::map<std::uint16_t, std::set<std::uint16_t>> tiles_of_head;
    for (const AttentionKeyValuePlacement& block : plan->key_values) {
        // 15360 = 96 rows x 80 padded columns x 2 bytes. It is the same for every block, including
        // each head's last block, which covers only 64 sequence rows.
        EXPECT_EQ(block.matrix_size, 15360u);
        EXPECT_LE(block.matrix_size, exchange::MAX_TRANSFER_BYTES);
        // A key and its value together take 30720 bytes, so this shape exercises blocks whose pair
        // exceeds one transfer while each matrix alone fits.
        pair_exceeds_one_transfer |= block.matrix_size * 2 > exchange::MAX_TRANSFER_BYTES;
        // insert(...).second is false when the head already has a block on that tile, so each
        // head's blocks must sit on distinct tiles.
        EXPECT_TRUE(tiles_of_head[block.head].insert(block.tile).second)
            << "two blocks of head " << block.head << " share tile " << block.tile;
    }
    EXPECT_TRUE(pair_exceeds_one_transfer);
}

// 12 query rows attend to 729 key/value rows. That gives one 12-row task per head and ceil(729 /
// 13) = 57 key blocks; 729 = 57 x 12 + 45 yields 45 blocks of 13 rows and 12 blocks of 12.
TEST(attention, short_queries_attend_to_a_long_key_value_sequence) {
    FlashAttentionConfig config = full_board(1, 729, 1152);
    config.query_sequence_length = 12;
    config.query_block_rows = 12;
    config.key_block_rows = 13;
    auto plan = attention::plan_flash_attention(config);
    ASSERT_TRUE(plan) << plan.error();
    expect_verified(plan->schedule);

    ASSERT_EQ(plan->tasks.size(), 16u);
    for (const AttentionTaskPlacement& task : plan->tasks) {
        EXPECT_EQ(task.query_rows, 12);
    }
    ASSERT_EQ(plan->key_values.size(), 16u * 57);
    std::map<std::uint16_t, std::map<std::uint16_t, int>> block_rows_of_head;
    std::map<std::uint16_t, std::vector<std::uint16_t>> owners_of_head;
    for (const AttentionKeyValuePlacement& block : plan->key_values) {
        ++block_rows_of_head[block.head][block.key_rows];
        owners_of_head[block.head].push_back(block.tile);
    }
    for (std::uint16_t head = 0; head < 16; ++head) {
        SCOPED_TRACE(testing::Message() << "head " << head);
        EXPECT_EQ(block_rows_of_head[head], (std::map<std::uint16_t, int>{{12, 12}, {13, 45}}));
        std::vector<std::uint16_t> expected;
        // A head's blocks sit on consecutive tiles in key order: head 0 on tiles 0-56, head 1 on
        // 57-113, up to head 15, which ends at tile 911.
        for (std::uint16_t k = 0; k < 57; ++k) {
            expected.push_back(static_cast<std::uint16_t>(head * 57 + k));
        }
        EXPECT_EQ(owners_of_head[head], expected);
    }
}

// The parent's single exchange phase comes first, so the child's phase 0 becomes phase 1. Finite
// lifetimes [0, 1] shift to [1, 2] and staging phase 0 becomes 1, while END_OF_PROGRAM and the
// addresses stay unchanged.
TEST(composition, composing_a_schedule_offsets_every_finite_lifetime) {
    Schedule parent{.phases = {Phase::Exchange{}}, .tile_count = 1};
    auto region = [](std::uint64_t tensor, std::uint32_t address, std::uint64_t from,
                     std::uint64_t until, AllocationKind kind) {
        return Allocation{.tensor = TensorId{tensor},
                          .tile = 0,
                          .address = address,
                          .size = 256,
                          .live_from = from,
                          .live_until = until,
                          .kind = kind};
    };
    Schedule child{.phases = {Phase::Compute{.op = OpId{0}, .commands = {}}},
                   .allocations = {region(0, 0x60000, 0, END_OF_PROGRAM, AllocationKind::Home{}),
                                   region(1, 0x60100, 0, 1, AllocationKind::Home{}),
                                   region(2, 0x60200, 0, 1, AllocationKind::ExchangeStaging{0})},
                   .tile_count = 1};

    ASSERT_TRUE(append_child_schedule(parent, child));

    ASSERT_EQ(parent.phases.size(), 2u);
    ASSERT_EQ(parent.allocations.size(), 3u);
    // Allocations keep the child's order.
    EXPECT_EQ(parent.allocations[0], region(0, 0x60000, 0, END_OF_PROGRAM, AllocationKind::Home{}));
    EXPECT_EQ(parent.allocations[1], region(1, 0x60100, 1, 2, AllocationKind::Home{}));
    EXPECT_EQ(parent.allocations[2], region(2, 0x60200, 1, 2, AllocationKind::ExchangeStaging{1}));
}

}  // namespace
}  // namespace vexa
