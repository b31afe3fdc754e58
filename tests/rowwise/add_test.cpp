/*
 * Tests how append_add_f16_row_shards_in_place extends a parent schedule with a row-sharded FP16
 * residual add, checking the exact phases, allocations and kernel commands it appends. A
 * successful call appends an exchange phase at index 1 and a compute phase at index 2. The
 * exchange phase carries every source that lives on a different tile from its destination. The
 * compute phase holds one add_f16 command per destination shard, which writes the sum back into
 * the destination tensor. Sources are matched to destinations by row range and packed side by side
 * in each tile's exchange window; every refusal must leave the schedule exactly as it was.
 */
#include "vexa/rowwise/add.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "rowwise/rowwise_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::rowwise {
namespace {

using testing::error_of;

using Shards = std::vector<RowShardPlacement>;

// Wraps a message as a graph error, so each refusal can be compared by its text alone.
CompileError graph(std::string message) {
    return CompileError::Graph{std::move(message)};
}

// Every shard gets the same address, 0x90000, so placements differ only by tile, rows, columns and
// tensor; columns defaults to 16, giving 32 bytes of FP16 per row.
RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint64_t tensor, std::uint16_t columns = 16) {
    return RowShardPlacement{.tile = tile,
                             .row_start = row_start,
                             .rows = rows,
                             .columns = columns,
                             .tensor = TensorId{tensor},
                             .address = 0x90000};
}

// A schedule of `tile_count` tiles that already holds one phase and one allocation.
Schedule parent(std::uint16_t tile_count) {
    // Because the parent already holds phase 0, the appended exchange and compute phases are
    // always found at indices 1 and 2.
    Schedule schedule{.tile_count = tile_count};
    schedule.phases.push_back(Phase::Compute{.op = OpId{0}, .commands = {}});
    // This allocation gives the appended staging allocations a predecessor, so they start at index
    // 1.
    schedule.allocations.push_back(
        Allocation{.tensor = TensorId{0}, .address = 0x90000, .size = 4});
    return schedule;
}

// Destination rows 0+4 on tile 0 pair with source tensor 20, which is also on tile 0, so no
// transfer is needed. Rows 4+8 on tile 1 pair with tensor 21 on tile 2, which costs one 256-byte
// transfer (8 x 16 x 2).
TEST(AppendAddF16RowShardsInPlace, StagesRemoteSourcesAndAddsEveryShardInPlace) {
    Schedule schedule = parent(3);
    const Shards destination{shard(0, 0, 4, 10), shard(1, 4, 8, 11)};
    const Shards source{shard(2, 4, 8, 21), shard(0, 0, 4, 20)};

    auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
    ASSERT_TRUE(result) << result.error();

    // An in-place add returns the destination placements unchanged, since the sums overwrite them.
    EXPECT_EQ(*result, destination);
    ASSERT_EQ(schedule.phases.size(), 3u);
    // Only the remote source appears in the exchange, even though it is listed first among the
    // sources.
    EXPECT_EQ(
        *schedule.phases[1].exchange(),
        (Phase::Exchange{{Transfer{
            .source_tile = 2, .destination_tile = 1, .tensor = TensorId{21}, .bytes = 256}}}));
    ASSERT_EQ(schedule.allocations.size(), 2u);
    // The received copy of tensor 21 is staged on the destination tile at the window start
    // 0x50000. It is live from the exchange phase (1) through the compute phase (2).
    EXPECT_EQ(schedule.allocations[1], (Allocation{.tensor = TensorId{21},
                                                   .tile = 1,
                                                   .address = 0x50000,
                                                   .size = 256,
                                                   .live_from = 1,
                                                   .live_until = 2,
                                                   .kind = AllocationKind::ExchangeStaging{1}}));

    const Phase::Compute& compute = *schedule.phases[2].compute();
    EXPECT_EQ(compute.op, OpId{2});
    ASSERT_EQ(compute.commands.size(), 2u);
    // 4 rows x 16 columns x 2 bytes = 128 bytes = 32 units of two values.
    EXPECT_EQ(compute.commands[0],
              (KernelCommand{.tile = 0,
                             .output = TensorId{10},
                             .inputs = {TensorId{10}, TensorId{20}},
                             .arguments = {32, 5, 2},
                             .specialization = {.operation = "add_f16",
                                                .shape = {4, 16},
                                                .worker_count = 6,
                                                .role = "row-sharded-residual",
                                                .alignment = 4},
                             .metadata = {{"label", "row-sharded residual add"},
                                          {"row_start", "0"},
                                          {"rows", "4"},
                                          {"columns", "16"}}}));
    EXPECT_EQ(compute.commands[1].tile, 1);
    EXPECT_EQ(compute.commands[1].inputs, (std::vector{TensorId{11}, TensorId{21}}));
    // 8 x 16 x 2 = 256 bytes is 64 two-value units. 64 / 6 gives 10 with 4 left over, matching the
    // worker_count of 6 in the first command.
    EXPECT_EQ(compute.commands[1].arguments, (std::vector<std::uint32_t>{64, 10, 4}));
    EXPECT_EQ(compute.commands[1].metadata.at("row_start"), "4");
}

// Destination rows 0, 4 and 8 sit on tiles 0, 1 and 2, and their sources sit on tiles 0, 2 and 1.
// Two of the three sources are therefore remote, whatever order the sources are listed in.
TEST(AppendAddF16RowShardsInPlace, MatchesSourcesByRowsNotByPosition) {
    const Shards destination{shard(0, 0, 4, 10), shard(1, 4, 4, 11), shard(2, 8, 4, 12)};
    Shards source{shard(0, 0, 4, 20), shard(2, 4, 4, 21), shard(1, 8, 4, 22)};

    Schedule in_order = parent(3);
    ASSERT_TRUE(append_add_f16_row_shards_in_place(in_order, destination, source));
    std::ranges::reverse(source);
    Schedule reversed = parent(3);
    ASSERT_TRUE(append_add_f16_row_shards_in_place(reversed, destination, source));

    // Reversing the source list must not change any compute command, since matching is by rows.
    EXPECT_EQ(reversed.phases[2], in_order.phases[2]);
    EXPECT_EQ(reversed.phases[1].exchange()->transfers.size(), 2u);
}

// When several sources share a row range, the first one listed wins, and a later duplicate does
// not fill another range.
TEST(AppendAddF16RowShardsInPlace, TakesTheFirstSourceWithTheDestinationsRows) {
    Schedule schedule = parent(2);
    const Shards destination{shard(0, 0, 4, 10), shard(1, 4, 4, 11)};
    const Shards source{shard(0, 0, 4, 20), shard(1, 0, 4, 21)};

    // The second source duplicates the rows of the first, so rows 4-7 have none.
    EXPECT_EQ(error_of(append_add_f16_row_shards_in_place(schedule, destination, source)),
              graph("row-sharded add source is missing"));

    // Both destinations cover rows 0-3, so both read the first source.
    const Shards same_rows{shard(0, 0, 4, 10), shard(1, 0, 4, 11)};
    // Reuses the schedule left by the failed call above, which works only because a refusal
    // appends nothing; the new compute phase is therefore still at index 2.
    ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, same_rows, source));
    const std::vector<KernelCommand>& commands = schedule.phases[2].compute()->commands;
    EXPECT_EQ(commands[0].inputs, (std::vector{TensorId{10}, TensorId{20}}));
    EXPECT_EQ(commands[1].inputs, (std::vector{TensorId{11}, TensorId{20}}));
    // Only tile 1 needs tensor 20 moved: 4 x 16 x 2 = 128 bytes from tile 0.
    EXPECT_EQ(schedule.phases[1].exchange()->transfers,
              (std::vector{Transfer{
                  .source_tile = 0, .destination_tile = 1, .tensor = TensorId{20}, .bytes = 128}}));
}

TEST(AppendAddF16RowShardsInPlace, StagesTheRemoteSourcesOfOneTileSideBySide) {
    // Tile 0 receives two sources (128 and 96 bytes) and reads one in place; tile 1 receives one.
    Schedule schedule = parent(3);
    // Tile 0 has three destinations, with rows 0+4 from tile 1, 4+3 from tile 2 and 7+2 read
    // locally; tile 1 has rows 9+4 from tile 2.
    const Shards destination{shard(0, 0, 4, 10), shard(0, 4, 3, 11), shard(0, 7, 2, 12),
                             shard(1, 9, 4, 13)};
    const Shards source{shard(1, 0, 4, 20), shard(2, 4, 3, 21), shard(0, 7, 2, 22),
                        shard(2, 9, 4, 23)};
    ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source));

    ASSERT_EQ(schedule.allocations.size(), 4u);
    // Tile 0's second staged source starts at 0x50080, right after the first 128 bytes.
    EXPECT_EQ(schedule.allocations[1], staging_allocation(TensorId{20}, 0, 0x50000, 128, 1, 2));
    EXPECT_EQ(schedule.allocations[2], staging_allocation(TensorId{21}, 0, 0x50080, 96, 1, 2));
    // Tile 1's window is packed separately, so its staged source starts again at 0x50000.
    EXPECT_EQ(schedule.allocations[3], staging_allocation(TensorId{23}, 1, 0x50000, 128, 1, 2));
    EXPECT_EQ(schedule.phases[1].exchange()->transfers.size(), 3u);
}

TEST(AppendAddF16RowShardsInPlace, RejectsRemoteSourcesThatTogetherPassTheWindow) {
    // Two remote sources of 0x4000 bytes fill tile 0's window exactly; 4 more bytes pass it.
    const Shards fills{shard(0, 0, 8, 10, 1024), shard(0, 8, 8, 11, 1024)};
    // Each source is 8 x 1024 x 2 = 16384 (0x4000) bytes, and both are remote to tile 0.
    const Shards fills_source{shard(1, 0, 8, 20, 1024), shard(1, 8, 8, 21, 1024)};
    Schedule schedule = parent(2);
    ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, fills, fills_source));
    // The second staged source sits at 0x50000 + 0x4000, and it ends exactly at the window's
    // limit.
    EXPECT_EQ(schedule.allocations.back().address, 0x54000u);

    Shards over = fills;
    // A third remote source of 1 x 2 x 2 = 4 bytes pushes tile 0's staging past its window.
    over.push_back(shard(0, 16, 1, 12, 2));
    Shards over_source = fills_source;
    over_source.push_back(shard(1, 16, 1, 22, 2));
    Schedule rejected = parent(2);
    const Schedule before = rejected;
    // Running out of window space is reported as a memory error, unlike the graph errors raised
    // for malformed inputs.
    EXPECT_EQ(error_of(append_add_f16_row_shards_in_place(rejected, over, over_source)),
              (CompileError{CompileError::Memory{
                  "row-sharded add staging exhausts tile 0 exchange window"}}));
    // The whole call is refused, so not even the two sources that would fit are staged.
    EXPECT_EQ(rejected, before);
}

TEST(AppendAddF16RowShardsInPlace, BoundsOnlyRemoteSourcesByTheExchangeWindow) {
    struct Case {
        const char* name;
        std::uint16_t source_tile;
        std::uint16_t rows;
        std::uint16_t columns;
        bool accepted;
    };
    // For example, 17 x 1024 x 2 = 34816 bytes passes the window, while 4 x 2074 x 2 = 16592 is
    // exactly one transfer. The local case, 4000 x 1024 x 2 bytes, is accepted because nothing is
    // staged.
    const Case cases[] = {
        // 32768 bytes fit the window but not one transfer.
        {"remote, exactly the window", 1, 16, 1024, false},
        {"remote, 24576 bytes", 1, 12, 1024, false},
        {"remote, exactly one transfer", 1, 4, 2074, true},
        {"remote, one row more", 1, 17, 1024, false},
        {"remote, two columns more", 1, 16, 1026, false},
        {"local, far beyond the window", 0, 4000, 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule = parent(2);
        const Shards destination{shard(0, 0, c.rows, 10, c.columns)};
        const Shards source{shard(c.source_tile, 0, c.rows, 20, c.columns)};
        auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
        const std::uint64_t bytes = std::uint64_t{c.rows} * c.columns * 2;
        // The expected message depends on the size: a source past ADD_STAGING_LIMIT_BYTES gets the
        // window message, and a smaller rejected source gets the per-transfer message, which
        // quotes its byte count.
        if (!c.accepted && bytes > ADD_STAGING_LIMIT_BYTES) {
            EXPECT_EQ(error_of(result),
                      graph("row-sharded add source exceeds the exchange window"));
            continue;
        }
        if (!c.accepted) {
            EXPECT_EQ(error_of(result),
                      graph("row-sharded add source of " + std::to_string(bytes) +
                            " bytes exceeds one exchange transfer of 16592 bytes"));
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        // For the local case this is 4000 x 1024 / 2 = 2048000 units, giving 341333 per worker
        // with 2 left over.
        const std::uint64_t units = std::uint64_t{c.rows} * c.columns / 2;
        EXPECT_EQ(schedule.phases[2].compute()->commands[0].arguments,
                  (std::vector<std::uint32_t>{static_cast<std::uint32_t>(units),
                                              static_cast<std::uint32_t>(units / 6),
                                              static_cast<std::uint32_t>(units % 6)}));
        // An exchange phase is appended even when every source is local; it just carries no
        // transfers.
        EXPECT_EQ(schedule.phases[1].exchange()->transfers.size(), c.source_tile == 0 ? 0u : 1u);
    }
}

TEST(AppendAddF16RowShardsInPlace, RejectsBadInputsAndLeavesTheScheduleAlone) {
    struct Case {
        const char* name;
        Shards destination;
        Shards source;
        std::string message;
    };
    const Shards two{shard(0, 0, 4, 10), shard(1, 4, 4, 11)};
    // Rows 4+5 against rows 4+4 is reported as a missing source rather than a row mismatch. Odd
    // columns (15) get the same columns message as unequal widths, since units hold two values
    // each. 1025 x 16 x 2 = 32800 bytes passes the window.
    const Case cases[] = {
        {"no destination", {}, {}, "row-sharded add requires matching non-empty inputs"},
        {"fewer sources",
         two,
         {shard(0, 0, 4, 20)},
         "row-sharded add requires matching non-empty inputs"},
        {"rows differ",
         two,
         {shard(0, 0, 4, 20), shard(1, 4, 5, 21)},
         "row-sharded add source is missing"},
        {"columns differ",
         two,
         {shard(0, 0, 4, 20), shard(1, 4, 4, 21, 32)},
         "row-sharded add inputs have incompatible columns"},
        {"odd columns",
         {shard(0, 0, 4, 10, 15)},
         {shard(0, 0, 4, 20, 15)},
         "row-sharded add inputs have incompatible columns"},
        {"remote source too large",
         {shard(0, 0, 1025, 10)},
         {shard(1, 0, 1025, 20)},
         "row-sharded add source exceeds the exchange window"},
        {"destination beyond the tiles",
         {shard(0, 0, 4, 10), shard(2, 4, 4, 11)},
         two,
         "row-sharded add shard on tile 2 is outside the schedule's 2 tiles"},
        {"source beyond the tiles",
         two,
         {shard(0, 0, 4, 20), shard(7, 4, 4, 21)},
         "row-sharded add shard on tile 7 is outside the schedule's 2 tiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule = parent(2);
        const Schedule before = schedule;
        EXPECT_EQ(error_of(append_add_f16_row_shards_in_place(schedule, c.destination, c.source)),
                  graph(c.message));
        // After every refusal, the schedule must compare equal to its copy taken before the call.
        EXPECT_EQ(schedule, before);
    }
}

TEST(AppendAddF16RowShardsInPlace, RefusesAParentThatStillHoldsTheExchangeWindow) {
    // A staging allocation on tile 1 covering 64 bytes at the window start and live until
    // END_OF_PROGRAM would overlap the staging the add places there in phase 1.
    Schedule schedule = parent(2);
    // A copy received in phase 0 and kept live past the parent's last phase, where the add
    // would stage its remote source.
    schedule.allocations.push_back(
        staging_allocation(TensorId{5}, 1, 0x50000, 64, 0, END_OF_PROGRAM));
    const Schedule before = schedule;

    const Shards destination{shard(1, 0, 4, 10)};
    const Shards source{shard(0, 0, 4, 20)};
    // The refusal happens even though the new source (128 bytes) is small. The message names the
    // held range, 0x50000 + 64 = 0x50040, along with its tensor, tile and phase.
    EXPECT_EQ(error_of(append_add_f16_row_shards_in_place(schedule, destination, source)),
              graph("the schedule holds exchange-window bytes [0x50000, 0x50040) of tensor 5 on "
                    "tile 1 in phase 1, where an appended operator stages what it receives"));
    EXPECT_EQ(schedule, before);
}

}  // namespace
}  // namespace vexa::rowwise
