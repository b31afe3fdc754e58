// Self-checks of attention composed from row-sharded query, key and value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

using attention::AttentionTaskPlacement;
using attention::FlashAttentionConfig;
using rowwise::RowShardPlacement;

TEST(attention, row_sharded_qkv_composes_into_static_attention_programs) {
    // Three A16 row shards of 6, 6 and 5 rows x 88 columns, resident at 0x90000 on tiles 0-2,
    // serve as query, key and value alike. A16 stores whole 16-column panels: 88 columns take 96.
    Schedule schedule{.tile_count = 32};
    std::vector<RowShardPlacement> shards;
    for (std::uint16_t i = 0; i < 3; ++i) {
        const std::uint16_t rows = i < 2 ? 6 : 5;
        shards.push_back(RowShardPlacement{.tile = i,
                                           .row_start = static_cast<std::uint16_t>(6 * i),
                                           .rows = rows,
                                           .columns = 88,
                                           .tensor = TensorId{i},
                                           .address = 0x90000});
        schedule.allocations.push_back(Allocation{.tensor = TensorId{i},
                                                  .tile = i,
                                                  .address = 0x90000,
                                                  .size = rows * 96u * 2,
                                                  .live_from = 0,
                                                  .live_until = END_OF_PROGRAM,
                                                  .kind = AllocationKind::Home{}});
    }
    const FlashAttentionConfig config{.batch_size = 1,
                                      .sequence_length = 17,
                                      .hidden_size = 88,
                                      .attention_heads = 4,
                                      .tile_count = 32,
                                      .data_base = 0xa0000,
                                      .data_limit = 0xe8000};

    auto plan =
        attention::append_flash_attention_from_a16_qkv(schedule, shards, shards, shards, config);
    ASSERT_TRUE(plan) << plan.error();

    // Blocks take the largest shard: three query blocks of 6, 6 and 5 rows for each of 4 heads.
    const auto largest = std::ranges::max(plan->tasks, {}, &AttentionTaskPlacement::query_rows);
    EXPECT_EQ(largest.query_rows, 6);
    ASSERT_EQ(plan->tasks.size(), 12u);
    std::map<std::uint16_t, std::vector<std::uint16_t>> rows_of_head;
    for (const AttentionTaskPlacement& task : plan->tasks) {
        rows_of_head[task.head].push_back(task.query_rows);
    }
    for (const auto& [head, rows] : rows_of_head) {
        EXPECT_EQ(rows, (std::vector<std::uint16_t>{6, 6, 5})) << "head " << head;
    }
    // Every task tile owns exactly one key/value block.
    std::set<std::uint16_t> task_tiles;
    std::map<std::uint16_t, int> blocks_on_tile;
    for (const AttentionTaskPlacement& task : plan->tasks) {
        task_tiles.insert(task.tile);
    }
    for (const auto& block : plan->key_values) {
        ++blocks_on_tile[block.tile];
    }
    EXPECT_EQ(blocks_on_tile.size(), task_tiles.size());
    for (const auto& [tile, count] : blocks_on_tile) {
        EXPECT_TRUE(task_tiles.contains(tile)) << "block owner " << tile << " runs no task";
        EXPECT_EQ(count, 1) << "tile " << tile;
    }

    // The query pack cuts every head's slice out of its shard: 32, 32, 48 and 32 columns starting
    // at columns 0, 6, 12 and 2 of their first panel.
    std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> slice_of_head;
    bool packs_query = false;
    for (const Phase& phase : schedule.phases) {
        const Phase::Compute* compute = phase.compute();
        if (compute == nullptr) {
            continue;
        }
        for (const KernelCommand& command : compute->commands) {
            if (command.specialization.operation != "attention_pack_query_f16") {
                continue;
            }
            packs_query = true;
            const std::uint16_t head =
                static_cast<std::uint16_t>(std::stoi(command.metadata.at("head")));
            slice_of_head[head] = {command.arguments.at(1), command.arguments.at(2)};
        }
    }
    EXPECT_TRUE(packs_query);
    EXPECT_EQ(slice_of_head, (std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>>{
                                 {0, {32, 0}}, {1, {32, 6}}, {2, {48, 12}}, {3, {32, 2}}}));

    auto output =
        attention::append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, 0xe8000);
    ASSERT_TRUE(output) << output.error();
    std::uint32_t gathered_rows = 0;
    for (const RowShardPlacement& shard : *output) {
        gathered_rows += shard.rows;
        EXPECT_EQ(shard.columns, 88);
    }
    EXPECT_EQ(gathered_rows, 17u);

    // The whole composed schedule lowers to one lockstep program per tile.
    auto programs = lower_tile_programs(schedule, exchange::Topology::m420());
    ASSERT_TRUE(programs) << programs.error();
    EXPECT_EQ(programs->size(), 32u);
    expect_verified(schedule);
    expect_programs_verified(schedule, *programs);
}

}  // namespace
}  // namespace vexa
