// Gathering C16 blocks into A16 row shards and moving row shards: the exact records, the staging
// layout and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::rowwise {
namespace {

// Start of the SRAM range that gather and move receive; the tests expect new shards placed from
// here upward, past whatever is live on the tile.
constexpr std::uint32_t BASE = 0xa0000;
constexpr std::uint32_t LIMIT = 0xe8000;

// Four tiles; a 12 x 128 matrix as two C16 blocks (columns 0 and 64) on tiles 1 and 2, each with a
// resident home at 0xa0000 (tensors 0 and 1).
Schedule two_blocks_schedule(std::vector<BlockPlacement>& blocks) {
    // Each block is 12 x 64 FP16 values, 1536 bytes, and block tensor ids equal their column
    // index. The compute phase goes in last, so appended phases land at indices 1 and 2.
    Schedule schedule{.tile_count = 4};
    for (std::uint16_t column = 0; column < 2; ++column) {
        const BlockPlacement block{.tensor = TensorId{column},
                                   .tile = static_cast<std::uint16_t>(column + 1),
                                   .address = BASE,
                                   .block_row = 0,
                                   .block_column = column,
                                   .row_start = 0,
                                   .rows = 12,
                                   .column_start = static_cast<std::uint16_t>(64 * column),
                                   .columns = 64};
        blocks.push_back(block);
        schedule.allocations.push_back(
            home_allocation(block.tensor, block.tile, BASE, 1536, 0, END_OF_PROGRAM));
    }
    schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
    return schedule;
}

TEST(C16RowShards, GatherStagesRemoteBlocksAndWritesEachIntoItsPanels) {
    std::vector<BlockPlacement> blocks;
    Schedule schedule = two_blocks_schedule(blocks);
    const C16RowShardRequest request{
        .tile = 1, .row_start = 0, .rows = 12, .column_start = 0, .columns = 128};
    // One request asks tile 1 for rows 0+12 across all 128 columns. Block 0 is already on tile 1,
    // and block 1 is on tile 2.
    auto shards = append_c16_blocks_to_a16_row_shards(schedule, blocks, {&request, 1}, BASE, LIMIT);
    ASSERT_TRUE(shards) << shards.error();
    ASSERT_EQ(shards->size(), 1u);
    // The shard avoids the live block on tile 1 and gets the next tensor number.
    const RowShardPlacement expected{.tile = 1,
                                     .row_start = 0,
                                     .rows = 12,
                                     .columns = 128,
                                     .tensor = TensorId{2},
                                     .address = BASE + 1536};
    // BASE through BASE + 1536 on tile 1 holds block 0's home, so the shard starts right after it.
    EXPECT_EQ((*shards)[0], expected);

    ASSERT_EQ(schedule.phases.size(), 3u);
    const auto& exchange = std::get<Phase::Exchange>(schedule.phases[1].value);
    ASSERT_EQ(exchange.transfers.size(), 1u);
    // Only the remote block moves: 12 x 64 x 2 = 1536 bytes from tile 2.
    EXPECT_EQ(
        exchange.transfers[0],
        (Transfer{.source_tile = 2, .destination_tile = 1, .tensor = TensorId{1}, .bytes = 1536}));
    const auto& compute = std::get<Phase::Compute>(schedule.phases[2].value);
    EXPECT_EQ(compute.op, OpId{2});
    ASSERT_EQ(compute.commands.size(), 2u);
    // Block 0 is read in place, block 1 from the window; each writes a view of its four panels:
    // columns 64..127 start 12 rows x 4 panels x 32 bytes into the shard.
    const std::vector<Allocation> added(schedule.allocations.begin() + 2,
                                        schedule.allocations.end());
    // The shard is 12 x 128 x 2 = 3072 bytes and outlives the compute phase. Each block then adds
    // a view tensor over its half of the shard, live only in phase 2, with the remote block's
    // staging recorded just before its view.
    const std::vector<Allocation> expected_allocations{
        home_allocation(TensorId{2}, 1, BASE + 1536, 3072, 2, END_OF_PROGRAM),
        home_allocation(TensorId{3}, 1, BASE + 1536, 1536, 2, 2),
        staging_allocation(TensorId{1}, 1, 0x50000, 1536, 1, 2),
        home_allocation(TensorId{4}, 1, BASE + 1536 + 1536, 1536, 2, 2),
    };
    EXPECT_EQ(added, expected_allocations);
    for (std::size_t i = 0; i < 2; ++i) {
        const KernelCommand& command = compute.commands[i];
        EXPECT_EQ(command.tile, 1);
        EXPECT_EQ(command.output, TensorId{3 + i});
        // The staged copy keeps block 1's tensor id, so each command reads its block's own tensor.
        EXPECT_EQ(command.inputs, (std::vector<TensorId>{TensorId{i}, TensorId{i}}));
        EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{12, 2, 0}));
        EXPECT_EQ(command.specialization.operation, "copy_f16_c16_to_a16");
        EXPECT_EQ(command.specialization.shape, (std::vector<std::uint64_t>{12, 64}));
    }
    // Checks that the appended records lower to tile programs on the m420 topology.
    EXPECT_TRUE(lower_tile_programs(schedule, exchange::Topology::m420()));
}

TEST(C16RowShards, GatherRefusalsLeaveTheScheduleUnchanged) {
    std::vector<BlockPlacement> blocks;
    const Schedule original = two_blocks_schedule(blocks);
    struct Case {
        C16RowShardRequest request;
        std::uint32_t base;
        CompileError error;
    };
    // Columns 96 and an SRAM base of BASE + 8 both fail the same block and alignment check. Tile 4
    // is past the four tiles. Columns 192 and rows 13 ask for data that no block covers, and the
    // message names the first gap.
    const Case cases[] = {
        {{.tile = 0, .rows = 12, .columns = 96},
         BASE,
         CompileError::Graph{"C16 row-shard gather requires 64-column blocks and aligned SRAM"}},
        {{.tile = 0, .rows = 12, .columns = 128},
         BASE + 8,
         CompileError::Graph{"C16 row-shard gather requires 64-column blocks and aligned SRAM"}},
        {{.tile = 4, .rows = 12, .columns = 128},
         BASE,
         CompileError::Graph{"C16 row-shard gather tile 4 is outside the schedule's 4 tiles"}},
        {{.tile = 0, .rows = 12, .columns = 192},
         BASE,
         CompileError::Graph{"C16 row-shard gather has no block for rows 0+12 columns 128"}},
        {{.tile = 0, .rows = 13, .columns = 64},
         BASE,
         CompileError::Graph{"C16 row-shard gather has no block for rows 0+13 columns 0"}},
    };
    for (const Case& bad : cases) {
        // Prints the failing request, so a mismatch shows which case broke.
        SCOPED_TRACE(testing::PrintToString(bad.request));
        Schedule schedule = original;
        auto shards = append_c16_blocks_to_a16_row_shards(schedule, blocks, {&bad.request, 1},
                                                          bad.base, LIMIT);
        ASSERT_FALSE(shards);
        EXPECT_EQ(shards.error(), bad.error);
        // The copy is compared whole, so any leftover phase or allocation fails the case.
        EXPECT_EQ(schedule, original);
    }
}

// Each block is 16384 bytes, under one transfer's 16592, so the refusal comes from tile 0's window
// filling up, not from the size of a single transfer.
TEST(C16RowShards, GatherRefusesMoreThanOneWindowOfBlocksForOneTile) {
    // 128 rows x 64 columns = 16 KiB per block: three remote blocks pass the 32 KiB window.
    Schedule schedule{.tile_count = 4};
    std::vector<BlockPlacement> blocks;
    for (std::uint16_t column = 0; column < 3; ++column) {
        blocks.push_back(BlockPlacement{.tensor = TensorId{column},
                                        .tile = 1,
                                        .address = BASE,
                                        .rows = 128,
                                        .column_start = static_cast<std::uint16_t>(64 * column),
                                        .columns = 64});
        schedule.allocations.push_back(
            home_allocation(TensorId{column}, 1, BASE + 16384 * column, 16384, 0, END_OF_PROGRAM));
    }
    const C16RowShardRequest request{.tile = 0, .rows = 128, .columns = 192};
    auto shards = append_c16_blocks_to_a16_row_shards(schedule, blocks, {&request, 1}, BASE, LIMIT);
    ASSERT_FALSE(shards);
    EXPECT_EQ(
        shards.error(),
        CompileError{CompileError::Memory{"C16 row-shard gather exhausts tile 0 exchange window"}});
}

TEST(C16RowShards, GatherMovesOnlyBlocksThatOneTransferCarries) {
    // 130 rows x 64 FP16 columns = 16640 bytes, past the 16592 one transfer carries.
    Schedule parent{.tile_count = 2};
    const BlockPlacement block{
        .tensor = TensorId{0}, .tile = 1, .address = BASE, .rows = 130, .columns = 64};
    parent.allocations.push_back(home_allocation(TensorId{0}, 1, BASE, 16640, 0, END_OF_PROGRAM));

    // When the block already sits on the requesting tile, no transfer is needed, so its size does
    // not matter.
    Schedule in_place = parent;
    const C16RowShardRequest local{.tile = 1, .rows = 130, .columns = 64};
    auto shards = append_c16_blocks_to_a16_row_shards(in_place, {&block, 1}, {&local, 1},
                                                      BASE + 16640, LIMIT);
    ASSERT_TRUE(shards) << shards.error();
    expect_lowers_verified(in_place);

    Schedule moved = parent;
    const C16RowShardRequest remote{.tile = 0, .rows = 130, .columns = 64};
    // The same block requested on tile 0 would need a transfer larger than one can carry.
    shards = append_c16_blocks_to_a16_row_shards(moved, {&block, 1}, {&remote, 1}, BASE, LIMIT);
    ASSERT_FALSE(shards);
    EXPECT_EQ(shards.error(),
              CompileError{CompileError::Graph{
                  "C16 row-shard gather block of rows 0+130 columns 0 is 16640 bytes, more than "
                  "one transfer carries (16592)"}});
    // The refused call works on a copy of parent, and must leave it identical to parent.
    EXPECT_EQ(moved, parent);
}

TEST(C16RowShards, MoveCopiesEachShardToItsTile) {
    Schedule schedule{.tile_count = 3};
    // Two 12 x 64 shards, 1536 bytes each, live back to back on tile 0.
    const std::vector<RowShardPlacement> shards{{.tile = 0,
                                                 .row_start = 0,
                                                 .rows = 12,
                                                 .columns = 64,
                                                 .tensor = TensorId{0},
                                                 .address = BASE},
                                                {.tile = 0,
                                                 .row_start = 12,
                                                 .rows = 12,
                                                 .columns = 64,
                                                 .tensor = TensorId{1},
                                                 .address = BASE + 1536}};
    for (const RowShardPlacement& shard : shards) {
        schedule.allocations.push_back(
            home_allocation(shard.tensor, shard.tile, shard.address, 1536, 0, END_OF_PROGRAM));
    }
    // The first shard is assigned to the tile it already sits on, and the second goes to tile 2.
    const std::vector<std::uint16_t> tiles{0, 2};
    auto moved = append_move_row_shards(schedule, shards, tiles, BASE, LIMIT);
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_EQ(moved->size(), 2u);
    // The shard staying on tile 0 is copied past both live shards; the other lands low on tile 2.
    EXPECT_EQ((*moved)[0].address, BASE + 3072);
    EXPECT_EQ((*moved)[1], (RowShardPlacement{.tile = 2,
                                              .row_start = 12,
                                              .rows = 12,
                                              .columns = 64,
                                              .tensor = TensorId{5},
                                              .address = BASE}));
    // The schedule started with no phases, so the exchange is phase 0 and the compute is phase 1.
    const auto& exchange = std::get<Phase::Exchange>(schedule.phases[0].value);
    ASSERT_EQ(exchange.transfers.size(), 1u);
    // The shard travels under a view of its storage (tensor 6) into a view of the new shard
    // (tensor 7); the new shards are tensors 2 and 5.
    EXPECT_EQ(
        exchange.transfers[0],
        (Transfer{.source_tile = 0, .destination_tile = 2, .tensor = TensorId{6}, .bytes = 1536}));
    const auto& compute = std::get<Phase::Compute>(schedule.phases[1].value);
    ASSERT_EQ(compute.commands.size(), 2u);
    EXPECT_EQ(compute.commands[1].specialization.operation, "copy_u64");
    EXPECT_EQ(compute.commands[1].inputs, (std::vector<TensorId>{TensorId{6}, TensorId{6}}));
    EXPECT_EQ(compute.commands[1].output, TensorId{7});
    // 1536 / 8 = 192 copy_u64 units, split as 192 / 6 = 32 with 0 left over.
    EXPECT_EQ(compute.commands[1].arguments, (std::vector<std::uint32_t>{192, 32, 0}));
    EXPECT_TRUE(lower_tile_programs(schedule, exchange::Topology::m420()));

    Schedule unchanged = schedule;
    auto refused =
        append_move_row_shards(schedule, shards, std::vector<std::uint16_t>{0}, BASE, LIMIT);
    ASSERT_FALSE(refused);
    EXPECT_EQ(schedule, unchanged);
}

// 16 rows x 768 columns (24 KiB) pass one transfer (16592 bytes): 32 panels of 512 bytes go in
// one piece, the other 16 in a second, staged side by side.
TEST(C16RowShards, MoveSplitsAShardIntoTransferSizedPieces) {
    Schedule schedule{.tile_count = 2};
    // 16 x 768 x 2 = 24576 bytes, 48 panels of 512 bytes each.
    const RowShardPlacement shard{
        .tile = 0, .rows = 16, .columns = 768, .tensor = TensorId{0}, .address = BASE};
    schedule.allocations.push_back(
        home_allocation(shard.tensor, 0, BASE, 24576, 0, END_OF_PROGRAM));
    const std::uint16_t tile = 1;
    auto moved = append_move_row_shards(schedule, {&shard, 1}, {&tile, 1}, BASE, LIMIT);
    ASSERT_TRUE(moved) << moved.error();
    const auto& exchange = std::get<Phase::Exchange>(schedule.phases[0].value);
    ASSERT_EQ(exchange.transfers.size(), 2u);
    // The first piece is 32 x 512 = 16384 bytes and the second is 16 x 512 = 8192.
    EXPECT_EQ(exchange.transfers[0].bytes, 16384u);
    EXPECT_EQ(exchange.transfers[1].bytes, 8192u);
    const auto& compute = std::get<Phase::Compute>(schedule.phases[1].value);
    ASSERT_EQ(compute.commands.size(), 2u);
    // 8192 / 8 = 1024 units, split as 1024 / 6 = 170 with 4 left over.
    EXPECT_EQ(compute.commands[1].arguments, (std::vector<std::uint32_t>{1024, 170, 4}));
    auto programs = lower_tile_programs(schedule, exchange::Topology::m420());
    ASSERT_TRUE(programs) << programs.error();
    // The second piece starts 32 panels into both shards.
    const AllocationIndex index(schedule.allocations);
    EXPECT_EQ(index.home_address(compute.commands[1].output, 1), (*moved)[0].address + 16384);
    EXPECT_EQ(index.home_address(compute.commands[1].inputs[0], 0), BASE + 16384);
}

}  // namespace
}  // namespace vexa::rowwise
