/*
 * Checks append_bias_f16_c16, which takes the 12 x 64 output blocks of a C16 schedule and adds one
 * 64-element bias per column block, placed on the tile of that column's row-0 block. It then
 * appends an exchange phase that stages a copy on every other tile needing that bias, and a
 * compute phase with one in-place bias-add command per output block. The tests pin the placements,
 * allocations, transfers and commands it adds, how staged copies share and pack the exchange
 * window, and how arenas are chosen. They also check that each failure returns an error and leaves
 * the schedule exactly as it was.
 */
#include "vexa/gemm/c16_bias.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "schedule_properties.hpp"
#include "vexa/gemm/blocked_gemm.hpp"

namespace vexa {
namespace {

// Builds a home allocation that lives for the whole program by default; the tests use it both to
// seed existing storage and to spell out the allocations the bias pass is expected to add.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t from = 0, std::uint64_t until = END_OF_PROGRAM) {
    return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::Home{}};
}

// Row blocks are 12 rows tall and column blocks `columns` wide, so block (r, c) starts at row 12r
// and column columns*c; every block claims 0xa0000, and at 64 FP16 columns it fills 12 x 64 x 2 =
// 1536 bytes, the size the fixture homes.
BlockPlacement c16_block(std::uint64_t tensor, std::uint16_t tile, std::uint16_t block_row,
                         std::uint16_t block_column, std::uint16_t columns = 64) {
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = 0xa0000,
                          .block_row = block_row,
                          .block_column = block_column,
                          .row_start = static_cast<std::uint16_t>(12 * block_row),
                          .rows = 12,
                          .column_start = static_cast<std::uint16_t>(columns * block_column),
                          .columns = columns};
}

// Four 12 x 64 output blocks, block (g, s) being tensor 2g + s on tile 2g + s, resident at 0xa0000,
// behind `phases` earlier phases.
struct TwoByTwo {
    Schedule schedule;
    std::vector<BlockPlacement> output;

    explicit TwoByTwo(std::size_t phases = 0) {
        schedule.tile_count = 4;
        // The leading phases are empty exchanges, so the bias pass's own exchange and compute
        // phases land at indices `phases` and `phases + 1`.
        schedule.phases.assign(phases, Phase{Phase::Exchange{}});
        for (std::uint16_t g = 0; g < 2; ++g) {
            for (std::uint16_t s = 0; s < 2; ++s) {
                const auto tile = static_cast<std::uint16_t>(2 * g + s);
                output.push_back(c16_block(tile, tile, g, s));
                // Each output home covers 0xa0000..0xa0600 on its tile, so a bias stored on the
                // same tile first fits at 0xa0600.
                schedule.allocations.push_back(home(tile, tile, 0xa0000, 1536));
            }
        }
    }
};

TEST(AppendBiasF16C16, StoresOneBiasPerColumnBlockAndStagesItForTheOtherRows) {
    TwoByTwo fixture(5);
    Schedule& schedule = fixture.schedule;
    Result<std::vector<BlockPlacement>> bias =
        append_bias_f16_c16(schedule, fixture.output, MemoryArena{0xa0000, 0xe8000});
    ASSERT_TRUE(bias.has_value()) << bias.error();

    // Column block c's bias is tensor 4 + c, the next ids after the four outputs: a 1 x 64
    // placement on the tile of its row-0 block (tiles 0 and 1) at 0xa0600, just past the output
    // block.
    const std::vector<BlockPlacement> expected_bias{
        {TensorId{4}, 0, 0xa0600, 0, 0, 0, 1, 0, 64},
        {TensorId{5}, 1, 0xa0600, 0, 1, 0, 1, 64, 64},
    };
    EXPECT_EQ(*bias, expected_bias);

    // Bias homes (resident) and the two staged copies, after the schedule's own allocations.
    const std::vector<Allocation> added(schedule.allocations.begin() + 4,
                                        schedule.allocations.end());
    // Tiles 2 and 3 hold row block 1 and so lack the bias; each gets a 128-byte (64 x FP16) copy
    // at the base of the exchange window, live from the new exchange phase 5 until the compute
    // phase 6.
    const std::vector<Allocation> expected_allocations{
        home(4, 0, 0xa0600, 128),
        home(5, 1, 0xa0600, 128),
        {TensorId{4}, 2, 0x50000, 128, 5, 6, AllocationKind::ExchangeStaging{5}},
        {TensorId{5}, 3, 0x50000, 128, 5, 6, AllocationKind::ExchangeStaging{5}},
    };
    EXPECT_EQ(added, expected_allocations);

    ASSERT_EQ(schedule.phases.size(), 7u);
    EXPECT_EQ(schedule.phases[5].exchange()->transfers,
              (std::vector<Transfer>{{0, 2, TensorId{4}, 128}, {1, 3, TensorId{5}, 128}}));
    const Phase::Compute* compute = schedule.phases[6].compute();
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(compute->op, OpId{6});
    ASSERT_EQ(compute->commands.size(), 4u);
    // The command for block (1, 1) adds bias tensor 5 into output tensor 3 in place, with its row
    // and column offsets carried as metadata.
    const KernelCommand expected_last{
        .tile = 3,
        .output = TensorId{3},
        .inputs = {TensorId{3}, TensorId{5}},
        .arguments = {12, 2, 0},
        .specialization = {.operation = "add_bias_f16_c16",
                           .shape = {12, 64},
                           .worker_count = 6,
                           .role = "blocked-bias",
                           .alignment = 8},
        .metadata = {{"column_start", "64"}, {"label", "blocked bias add"}, {"row_start", "12"}},
    };
    EXPECT_EQ(compute->commands[3], expected_last);
    // Commands follow the output order, run on each block's own tile and read the bias of column
    // block i % 2 by the same tensor id whether it is stored or staged there.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(compute->commands[i].tile, fixture.output[i].tile);
        EXPECT_EQ(compute->commands[i].inputs[1], TensorId{4 + i % 2});
    }
    // The pass does not fill in peak_sram.
    EXPECT_TRUE(schedule.peak_sram.empty());
}

TEST(AppendBiasF16C16, StagesOneCopyPerTileAndColumnBlockEachInItsOwnRange) {
    // Both row blocks of column block 1 live on tile 2, away from the bias on tile 1: they share
    // one staged copy, and the bias of column block 0 gets the next range.
    Schedule schedule{.tile_count = 3};
    // Tile 2 holds blocks 2 and 3 of column 1 and block 4 of column 0, and neither bias is stored
    // there.
    const std::vector<BlockPlacement> output{c16_block(0, 0, 0, 0), c16_block(1, 1, 0, 1),
                                             c16_block(2, 2, 1, 1), c16_block(3, 2, 2, 1),
                                             c16_block(4, 2, 1, 0)};
    Result<std::vector<BlockPlacement>> bias =
        append_bias_f16_c16(schedule, output, MemoryArena{0xa0000, 0xe8000});
    ASSERT_TRUE(bias.has_value()) << bias.error();
    std::vector<std::uint32_t> staged;
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tile == 2 && !allocation.kind.is_home()) {
            staged.push_back(allocation.address);
        }
    }
    // Copies are packed in first-needed order, each 128 bytes past the last: column 1 (first
    // needed by block 2) at 0x50000, then column 0 (block 4) at 0x50080.
    EXPECT_EQ(staged, (std::vector<std::uint32_t>{0x50000, 0x50080}));
    const TensorId column_0 = (*bias)[0].tensor;
    const TensorId column_1 = (*bias)[1].tensor;
    // Transfers come in the same order, one per staged copy, so the two column-1 blocks on tile 2
    // cause a single transfer.
    EXPECT_EQ(schedule.phases[0].exchange()->transfers,
              (std::vector<Transfer>{{1, 2, column_1, 128}, {0, 2, column_0, 128}}));
    const Phase::Compute* compute = schedule.phases[1].compute();
    // Blocks 2 and 3 both read the one staged copy on tile 2.
    EXPECT_EQ(compute->commands[2].inputs[1], column_1);
    EXPECT_EQ(compute->commands[3].inputs[1], column_1);
}

TEST(AppendBiasF16C16, RefusesArenasInTheExchangeWindowWhereCopiesAreStaged) {
    // In the window, the bias of column block 1 would be stored on tile 1 where the copy of
    // column block 0's bias is staged.
    Schedule schedule{.tile_count = 2};
    // With blocks of both columns on both tiles, each tile must stage the other tile's bias in the
    // window.
    const std::vector<BlockPlacement> output{c16_block(0, 0, 0, 0), c16_block(1, 1, 0, 1),
                                             c16_block(2, 1, 1, 0), c16_block(3, 0, 1, 1)};
    // The refused call must leave the schedule equal to this snapshot.
    const Schedule before = schedule;
    Result<std::vector<BlockPlacement>> bias =
        append_bias_f16_c16(schedule, output, MemoryArena{0x50000, 0x58000});
    ASSERT_FALSE(bias.has_value());
    EXPECT_EQ(bias.error(), (CompileError{CompileError::Memory{
                                "C16 bias arena 0x50000..0x58000 overlaps the exchange window "
                                "0x50000..0x58000"}}));
    EXPECT_EQ(schedule, before);
    // An arena starting right where the window ends, 0x58000..0x60000, is accepted.
    EXPECT_TRUE(append_bias_f16_c16(schedule, output, MemoryArena{0x58000, 0x60000}).has_value());
}

TEST(AppendBiasF16C16, FollowsAGemmWhoseRowBlocksShareTilesAndStillLowers) {
    // 48 x 64 x 64 on two tiles: four row blocks of 12, output blocks on tiles 1, 0, 1, 0.
    const BlockedGemmConfig config{.rows = 48,
                                   .inner_dimension = 64,
                                   .columns = 64,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 64,
                                   .row_block_dimension = 12,
                                   .tile_count = 2,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .data_type = GemmDataType::F16{}};
    Result<BlockedGemmPlan> gemm = plan_blocked_gemm(config);
    ASSERT_TRUE(gemm.has_value()) << gemm.error();
    Result<std::vector<BlockPlacement>> bias =
        append_bias_f16_c16(gemm->schedule, gemm->output, MemoryArena{0xa0000, 0xe8000});
    ASSERT_TRUE(bias.has_value()) << bias.error();
    ASSERT_EQ(bias->size(), 1u);
    // The bias sits on tile 1 with row block 0; tile 0 holds two row blocks yet receives one
    // transfer, in the exchange phase just before the final compute phase.
    EXPECT_EQ(gemm->schedule.phases[gemm->schedule.phases.size() - 2].exchange()->transfers,
              (std::vector<Transfer>{{1, 0, (*bias)[0].tensor, 128}}));
    // The extended schedule must still pass the soundness properties, with nested homes allowed to
    // alias.
    EXPECT_TRUE(properties::is_sound(gemm->schedule, {.nested_homes_alias = true}));
}

TEST(AppendBiasF16C16, AvoidsStorageOfAnyLifetimeAndSpillsToTheNextArena) {
    Schedule schedule{.phases = {Phase{Phase::Exchange{}}}, .tile_count = 2};
    // Tile 0: resident data at the bottom, then a region dead long before the bias is added;
    // the first arena has no room left for 128 bytes.
    schedule.allocations = {home(0, 0, 0x90000, 0x80), home(1, 0, 0x90080, 0x60, 0, 1)};
    const std::vector<BlockPlacement> output{c16_block(0, 0, 0, 0), c16_block(1, 1, 1, 0)};
    // Tile 0 already uses 0x90000..0x900e0 of the first arena, leaving only 32 bytes, so the
    // 128-byte bias must go to the second arena.
    const std::vector<MemoryArena> arenas{{0x90000, 0x90100}, {0x98000, 0x99000}};
    // A policy's biases go to its resident arenas; its transient ones are not used.
    const MemoryPolicy memory{.resident = arenas, .transient = {{0x90000, 0x90100}}};
    // Both ways of building a StoragePlacement, from a bare arena list or from a policy, must give
    // the same result.
    for (const StoragePlacement& placement : {StoragePlacement(arenas), StoragePlacement(memory)}) {
        SCOPED_TRACE(::testing::PrintToString(placement));
        Schedule appended = schedule;
        Result<std::vector<BlockPlacement>> bias = append_bias_f16_c16(appended, output, placement);
        ASSERT_TRUE(bias.has_value()) << bias.error();
        ASSERT_EQ(bias->size(), 1u);
        EXPECT_EQ((*bias)[0].address, 0x98000u);
        // Both outputs are in column block 0, so there is one bias, on tile 0, and its id follows
        // the two output tensors.
        EXPECT_EQ((*bias)[0].tensor, TensorId{2});
    }
}

TEST(AppendBiasF16C16, ReportsErrorsAndLeavesTheScheduleUnchanged) {
    const TwoByTwo fixture;
    // Widening every block to 128 columns breaks the 64-column rule.
    std::vector<BlockPlacement> wide = fixture.output;
    for (BlockPlacement& block : wide) {
        block.columns = 128;
    }
    // Column blocks 0 and 2 are present without 1.
    const std::vector<BlockPlacement> gap{c16_block(0, 0, 0, 0), c16_block(1, 1, 0, 2)};
    std::vector<BlockPlacement> stray = fixture.output;
    // Tile 4 is one past the fixture's tiles 0..3.
    stray[2].tile = 4;
    // 257 blocks of column blocks 0 ..= 256 on tile 1, each needing the bias from tile 0.
    std::vector<BlockPlacement> crowded;
    for (std::uint16_t c = 0; c <= 256; ++c) {
        crowded.push_back(c16_block(c, 0, 0, c));
    }
    // The window 0x50000..0x58000 holds 0x8000 / 128 = 256 copies, one short of the 257 that tile
    // 1 needs.
    for (std::uint16_t c = 0; c <= 256; ++c) {
        crowded.push_back(c16_block(300 + c, 1, 1, c));
    }
    struct Case {
        std::string name;
        std::vector<BlockPlacement> output;
        std::vector<MemoryArena> arenas;
        std::string message;
    };
    // The first five cases all fail the shape check and share this message.
    const std::string shape_error =
        "invalid graph: C16 bias add requires 64-column output blocks and aligned SRAM";
    // The arena-full range ends 1600 bytes in, leaving 64 bytes past the 1536-byte outputs, under
    // the 128 a bias needs; the unaligned base sits 4 bytes past 0xa0000.
    const std::vector<Case> cases{
        {"no output", {}, {{0xa0000, 0xe8000}}, shape_error},
        {"unaligned base", fixture.output, {{0xa0004, 0xe8000}}, shape_error},
        {"empty range", fixture.output, {{0xa0000, 0xa0000}}, shape_error},
        {"no arenas", fixture.output, {}, shape_error},
        {"128-column blocks", wide, {{0xa0000, 0xe8000}}, shape_error},
        {"block outside the tiles",
         stray,
         {{0xa0000, 0xe8000}},
         "invalid graph: C16 output block on tile 4 is outside the schedule's 4 tiles"},
        {"missing column block",
         gap,
         {{0xa0000, 0xe8000}},
         "invalid graph: C16 output has a missing column block"},
        {"arena full",
         fixture.output,
         {{0xa0000, 0xa0640}},
         "SRAM allocation failed: no arena can hold a 128-byte SRAM allocation"},
        {"staging exhausted",
         crowded,
         {{0xa0000, 0xe8000}},
         "SRAM allocation failed: C16 bias staging exhausts tile 1 exchange window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of the phase-free fixture schedule, so the final
        // check proves nothing was added before the error.
        Schedule schedule = fixture.schedule;
        Result<std::vector<BlockPlacement>> result =
            append_bias_f16_c16(schedule, c.output, c.arenas);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), c.message);
        EXPECT_EQ(schedule, fixture.schedule);
    }
}

}  // namespace
}  // namespace vexa
