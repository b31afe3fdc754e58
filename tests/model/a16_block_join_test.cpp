/*
 * Tests append_a16_block_join on a 24 x 128 operand held as four 12 x 64 parts, one on tile 0 and
 * three on tile 1. The join is asked for 128-column blocks. It must place each joined block inside
 * the given arena on the tile of that row block's first part. It moves only the parts that live
 * elsewhere through one exchange phase, then copies every part with copy_u64 into its half of the
 * block. Bad requests must return a Graph error and leave the schedule exactly as it was.
 */
#include "model/a16_block_join.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::model {
namespace {

constexpr std::uint16_t ROWS = 12;
// Bytes of one 12 x 64 part: 12 x 64 x 2 = 1536 (0x600), which is also the distance between parts
// on one tile.
constexpr std::uint32_t PART_BYTES = ROWS * 64 * 2;
// Joined blocks must land inside this range; the first test checks both ends.
constexpr MemoryArena ARENA{.base = 0x60000, .limit = 0x70000};

// Two row blocks of a 24 x 128 operand as 64-column A16 blocks: row block 0 split over tiles 0
// and 1, row block 1 wholly on tile 1.
struct Fixture {
    Schedule schedule{.tile_count = 2};
    std::vector<BlockPlacement> parts;

    Fixture() {
        // Part index i is block row i / 2 and block column i % 2, so part 0 is the only one on
        // tile 0.
        const std::uint16_t tiles[] = {0, 1, 1, 1};
        // Per-tile bump pointers: tile 1's three parts get 0xa0000, 0xa0600 and 0xa0c00, and tile
        // 0's part gets 0xa0000.
        std::uint32_t next_address[2] = {0xa0000, 0xa0000};
        for (std::uint16_t index = 0; index < 4; ++index) {
            const std::uint16_t tile = tiles[index];
            // Tensor ids run 1 to 4. Index 3, for example, gives block_row 1, block_column 1,
            // row_start 12 and column_start 64.
            const BlockPlacement part{.tensor = TensorId{index + 1u},
                                      .tile = tile,
                                      .address = next_address[tile],
                                      .block_row = static_cast<std::uint16_t>(index / 2),
                                      .block_column = static_cast<std::uint16_t>(index % 2),
                                      .row_start = static_cast<std::uint16_t>(index / 2 * ROWS),
                                      .rows = ROWS,
                                      .column_start = static_cast<std::uint16_t>(index % 2 * 64),
                                      .columns = 64};
            next_address[tile] += PART_BYTES;
            // Each part stays live from phase 0 to the end of the program, so the phases the join
            // appends can read it.
            schedule.allocations.push_back(home_allocation(part.tensor, part.tile, part.address,
                                                           PART_BYTES, 0, END_OF_PROGRAM));
            parts.push_back(part);
        }
        // The schedule starts with a single command-free compute phase, so after the join
        // phases[1] is the first appended phase.
        schedule.phases.push_back(Phase::Compute{.op = OpId{0}, .commands = {}});
    }
};

TEST(A16BlockJoin, PartsAreCopiedSideBySideOnTheTileOfTheFirst) {
    Fixture fixture;
    auto joined = append_a16_block_join(fixture.schedule, fixture.parts, 128, ARENA);
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_EQ(joined->size(), 2u);
    for (std::size_t row_block = 0; row_block < 2; ++row_block) {
        const BlockPlacement& block = (*joined)[row_block];
        // A joined block goes on its first part's tile: row block 0 goes to tile 0 (part 0), and
        // row block 1 goes to tile 1.
        EXPECT_EQ(block.tile, row_block == 0 ? 0 : 1);
        EXPECT_EQ(block.block_row, row_block);
        EXPECT_EQ(block.row_start, row_block * ROWS);
        EXPECT_EQ(block.rows, ROWS);
        EXPECT_EQ(block.column_start, 0);
        EXPECT_EQ(block.columns, 128);
        EXPECT_GE(block.address, ARENA.base);
        // A joined block holds two parts, 2 x 1536 = 3072 bytes, and all of it must fit below the
        // arena limit.
        EXPECT_LE(block.address + 2 * PART_BYTES, ARENA.limit);
    }

    // Only the part on another tile than its joined block crosses the exchange.
    ASSERT_EQ(fixture.schedule.phases.size(), 3u);
    const auto* exchange = fixture.schedule.phases[1].exchange();
    ASSERT_NE(exchange, nullptr);
    ASSERT_EQ(exchange->transfers.size(), 1u);
    // Part 1 (row block 0, columns 64 to 127) is the only one away from its block's tile. Parts 2
    // and 3 already sit on tile 1 with their block.
    EXPECT_EQ(exchange->transfers[0], (Transfer{.source_tile = 1,
                                                .destination_tile = 0,
                                                .tensor = fixture.parts[1].tensor,
                                                .bytes = PART_BYTES}));
    expect_lowers_verified(fixture.schedule);

    // Each part's copy writes its panels: the first part's at the block, the second's after them.
    auto programs = lower_tile_programs(fixture.schedule, exchange::Topology::m420());
    ASSERT_TRUE(programs) << programs.error();
    std::vector<std::uint32_t> outputs[2];
    for (const LoweredTileProgram& program : *programs) {
        for (const LoweredTileStep& step : program.steps) {
            if (const auto* compute = step.compute()) {
                EXPECT_EQ(compute->command->specialization.operation, "copy_u64");
                // Every copy gets the same arguments: 1536 / 8 = 192, 1536 / 48 = 32, and 0.
                EXPECT_EQ(compute->command->arguments,
                          (std::vector<std::uint32_t>{PART_BYTES / 8, PART_BYTES / 48, 0}));
                // Output addresses are gathered per tile in step order, so the comparison below
                // also checks the order of the copies.
                outputs[program.tile].push_back(compute->command->output_address);
            }
        }
    }
    EXPECT_EQ(outputs[0], (std::vector<std::uint32_t>{(*joined)[0].address,
                                                      (*joined)[0].address + PART_BYTES}));
    EXPECT_EQ(outputs[1], (std::vector<std::uint32_t>{(*joined)[1].address,
                                                      (*joined)[1].address + PART_BYTES}));
}

TEST(A16BlockJoin, JoinedBlocksStayClearOfTheStagedPartsInTheExchangeWindow) {
    // A range that covers the exchange window: the part staged there is read while the joined
    // block is written, so the block goes after the window.
    Fixture fixture;
    const MemoryArena around_window{.base = VEXA21_EXCHANGE_WINDOW_BASE, .limit = 0x60000};
    auto joined = append_a16_block_join(fixture.schedule, fixture.parts, 128, around_window);
    ASSERT_TRUE(joined) << joined.error();
    // The staged part must not be overwritten while it is read, so the block must start at or past
    // the window limit.
    EXPECT_GE((*joined)[0].address, VEXA21_EXCHANGE_WINDOW_LIMIT);
    expect_lowers_verified(fixture.schedule);
}

TEST(A16BlockJoin, RefusesWhatItCannotJoinAndLeavesTheScheduleAlone) {
    // columns is the requested joined width; change edits the fixture's parts before the call;
    // message is the exact Graph error text expected.
    struct Case {
        const char* name;
        std::uint16_t columns;
        void (*change)(std::vector<BlockPlacement>& parts);
        const char* message;
    };
    const auto unchanged = [](std::vector<BlockPlacement>&) {};
    for (const Case& c : {
             // pop_back drops part 3, leaving row block 1 without columns 64 to 127. Pushing
             // parts[2] again repeats row block 1 at column 0.
             Case{"missing part", 128, [](auto& parts) { parts.pop_back(); },
                  "A16 block join has no block for rows 12+12 columns 64"},
             Case{"part given twice", 128, [](auto& parts) { parts.push_back(parts[2]); },
                  "A16 block join has two blocks for rows 12+12 columns 0"},
             Case{"width not dividing", 96, unchanged,
                  "A16 block join needs blocks of one width (a multiple of 16 columns) that "
                  "divides 96"},
             Case{"no columns", 0, unchanged,
                  "A16 block join needs blocks and joined blocks of at least one column"},
         }) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        c.change(fixture.parts);
        // The copy taken before the call lets the last check prove that a refusal leaves every
        // phase and allocation untouched.
        const Schedule before = fixture.schedule;
        auto joined = append_a16_block_join(fixture.schedule, fixture.parts, c.columns, ARENA);
        ASSERT_FALSE(joined);
        // Every refusal here is the Graph kind of CompileError, not a memory error.
        EXPECT_EQ(joined.error(), CompileError(CompileError::Graph{c.message}));
        EXPECT_EQ(fixture.schedule, before);
    }
}

}  // namespace
}  // namespace vexa::model
