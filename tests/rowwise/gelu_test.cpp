/*
 * Tests the pass that appends a blocked GeLU over FP16 64-column blocks to an existing schedule.
 * Each test builds a schedule with holding(), which adds one exchange phase and whole-program home
 * storage for the source blocks. It then appends the GeLU and checks the placements returned, the
 * home allocations added, and the single compute phase with one kernel command per block.
 * Placement tests trace where each result lands among storage that is live or already dead at the
 * new phase. The error tests require that a failed call leaves the schedule exactly as it was.
 */
#include "vexa/rowwise/gelu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rowwise/rowwise_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::rowwise {
namespace {

using testing::error_of;
using Blocks = std::vector<BlockPlacement>;

// Lifetime end for storage that stays live for the rest of the program.
constexpr std::uint64_t END = END_OF_PROGRAM;

// row_start is block_row × rows and column_start is block_column × 64 whatever the column count,
// so block(0, 4, 1, 1, 7) starts at row 7, column 64.
BlockPlacement block(std::uint16_t tile, std::uint64_t tensor, std::uint16_t block_row,
                     std::uint16_t block_column, std::uint16_t rows = 13,
                     std::uint32_t address = 0x1000, std::uint16_t columns = 64) {
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = address,
                          .block_row = block_row,
                          .block_column = block_column,
                          .row_start = static_cast<std::uint16_t>(block_row * rows),
                          .rows = rows,
                          .column_start = static_cast<std::uint16_t>(block_column * 64),
                          .columns = columns};
}

// Home storage, live by default from phase 0 to the end of the program.
Allocation home_at(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::uint64_t from = 0, std::uint64_t until = END) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = from,
                      .live_until = until,
                      .kind = AllocationKind::Home{}};
}

// A schedule with one phase already in it, holding every block's home storage, resident.
Schedule holding(std::uint16_t tile_count, const Blocks& blocks) {
    // This phase makes the GeLU's compute phase index 1, which is where its results become live.
    Schedule schedule{.tile_count = tile_count};
    schedule.phases.push_back(Phase::Exchange{});
    for (const BlockPlacement& b : blocks) {
        schedule.allocations.push_back(
            home_at(b.tensor.value, b.tile, b.address, std::uint32_t{b.rows} * b.columns * 2));
    }
    return schedule;
}

CompileError graph(std::string message) {
    return CompileError::Graph{std::move(message)};
}

TEST(AppendC16ToA16BlocksGeluF16, WritesEveryResultBesideItsSourceInOneComputePhase) {
    // Tile 0 holds tensor 3 at 0x1000–0x1680 and a 7-row, 896-byte block also at 0x1000; tile 1
    // holds tensor 5 at 0x1100–0x1780.
    const Blocks source{block(0, 3, 0, 0), block(1, 5, 0, 1, 13, 0x1100), block(0, 4, 1, 1, 7)};
    Schedule schedule = holding(2, source);

    auto result = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0x1000, 0x8000);
    ASSERT_TRUE(result) << result.error();

    // Tensors continue after 5; each block lands in the lowest free bytes of its own tile, above
    // its source (the 256 bytes below tile 1's source are too few).
    BlockPlacement first = source[0];
    first.tensor = TensorId{6};
    first.address = 0x1680;
    BlockPlacement second = source[1];
    second.tensor = TensorId{7};
    second.address = 0x1780;
    // The third result follows the first on tile 0: 0x1680 + 0x680 = 0x1d00.
    BlockPlacement third = source[2];
    third.tensor = TensorId{8};
    third.address = 0x1d00;
    EXPECT_EQ(*result, (Blocks{first, second, third}));

    // Skips the three source allocations that holding() put first.
    const std::vector<Allocation> added(schedule.allocations.begin() + 3,
                                        schedule.allocations.end());
    // Results live from the compute phase, 1, to the end, sized 1664, 1664 and 896 bytes.
    EXPECT_EQ(added, (std::vector{home_at(6, 0, 0x1680, 1664, 1), home_at(7, 1, 0x1780, 1664, 1),
                                  home_at(8, 0, 0x1d00, 896, 1)}));

    ASSERT_EQ(schedule.phases.size(), 2u);
    const Phase::Compute& compute = *schedule.phases[1].compute();
    // The compute phase's op ID equals its phase index here.
    EXPECT_EQ(compute.op, OpId{1});
    ASSERT_EQ(compute.commands.size(), 3u);
    // Both inputs name the source tensor; the first argument is the block's row count, as the
    // third command's 7 shows.
    EXPECT_EQ(
        compute.commands[0],
        (KernelCommand{
            .tile = 0,
            .output = TensorId{6},
            .inputs = {TensorId{3}, TensorId{3}},
            .arguments = {13, 2, 1},
            .specialization = {.operation = "gelu_f16_c16_to_a16",
                               .shape = {13, 64},
                               .worker_count = 6,
                               .role = "blocked-gelu",
                               .alignment = 8},
            .metadata = {{"label", "blocked GeLU"}, {"row_start", "0"}, {"column_start", "0"}}}));
    EXPECT_EQ(compute.commands[2].arguments, (std::vector<std::uint32_t>{7, 1, 1}));
    // Metadata repeats the third block's row_start 7 and column_start 64 in decimal.
    EXPECT_EQ(compute.commands[2].metadata.at("row_start"), "7");
    EXPECT_EQ(compute.commands[2].metadata.at("column_start"), "64");
}

TEST(AppendC16ToA16BlocksGeluF16, EachFormRunsItsOwnKernel) {
    const Blocks source{block(0, 3, 0, 0), block(1, 5, 0, 1, 13, 0x1100)};
    // Calls that omit the form get the Erf kernel's name, so Erf is the default.
    for (const auto& [form, operation] : {std::pair{GeluForm::Erf, "gelu_f16_c16_to_a16"},
                                          std::pair{GeluForm::Tanh, "gelu_tanh_f16_c16_to_a16"}}) {
        Schedule schedule = holding(2, source);
        ASSERT_TRUE(append_c16_to_a16_blocks_gelu_f16(schedule, source, 0x1000, 0x8000, form));
        for (const KernelCommand& command : schedule.phases.back().compute()->commands) {
            EXPECT_EQ(command.specialization.operation, operation) << form;
        }
    }
}

TEST(AppendC16ToA16BlocksGeluF16, ReusesStorageThatDiedBeforeItsPhase) {
    // One 1664-byte source at 0x2000 on tile 0, so the candidate bytes below it run from 0x1000 to
    // 0x2000.
    const Blocks source{block(0, 1, 0, 0, 13, 0x2000)};
    Schedule schedule = holding(1, source);
    schedule.allocations.push_back(home_at(0, 0, 0x1000, 0x1000, 0, 1));  // dead from phase 1
    schedule.allocations.push_back(home_at(2, 0, 0x1800, 0x10, 0, 2));    // still live at 1

    // At phase 1 tensor 0 has died while tensor 2 still occupies 0x1800–0x1810; the 0x800 bytes
    // from 0x1000 hold the 0x680-byte result.
    auto result = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0x1000, 0x8000);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)[0].address, 0x1000u);
    // The second call appends its compute phase at index 2 and succeeds.
    EXPECT_EQ(error_of(append_c16_to_a16_blocks_gelu_f16(schedule, source, 0x1000, 0x8000)),
              std::nullopt);
    // One phase later tensor 2 has died too, so the second result fits between the first result
    // and the source; while tensor 2 lived, the gap below it was too small.
    EXPECT_EQ(schedule.allocations.back().address, 0x1680u);
}

TEST(AppendC16ToA16BlocksGeluF16, RejectsBadBlocksAndRangesWithoutAppending) {
    struct Case {
        const char* name;
        Blocks source;
        std::uint32_t base;
        std::uint32_t limit;
        CompileError error;
    };
    // One message covers every malformed block list and range.
    const CompileError bad =
        graph("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM");
    const Blocks good{block(0, 0, 0, 0), block(1, 1, 0, 1)};
    // The last case alone fails inside the allocator, after the first result has already been
    // placed on tile 0.
    const Case cases[] = {
        {"no blocks", {}, 0x1000, 0x8000, bad},
        {"unaligned base", good, 0x1004, 0x8000, bad},
        {"empty range", good, 0x8000, 0x8000, bad},
        {"inverted range", good, 0x8000, 0x1000, bad},
        {"128-column block",
         {block(0, 0, 0, 0), block(1, 1, 0, 1, 13, 0x1000, 128)},
         0x1000,
         0x8000,
         bad},
        {"32-column block", {block(0, 0, 0, 0, 13, 0x1000, 32)}, 0x1000, 0x8000, bad},
        {"block beyond the tiles",
         {block(0, 0, 0, 0), block(2, 1, 0, 1)},
         0x1000,
         0x8000,
         graph("blocked C16-to-A16 GeLU block on tile 2 is outside the schedule's 2 tiles")},
        {"no room for the second block", good, 0x1000, 0x1d00,
         CompileError::Memory{"no 1664-byte region in SRAM arena"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tile 1 holds a larger block than tile 0: with the range ending at 0x1d00 the first
        // result just fits on tile 0 and the second has no room on tile 1.
        Schedule schedule = holding(2, {block(0, 0, 0, 0), block(1, 1, 0, 1, 26)});
        const Schedule before = schedule;
        EXPECT_EQ(error_of(append_c16_to_a16_blocks_gelu_f16(schedule, c.source, c.base, c.limit)),
                  c.error);
        // Even after that partial placement the schedule must equal the copy, so nothing is left
        // appended on any failure.
        EXPECT_EQ(schedule, before);
    }
}

}  // namespace
}  // namespace vexa::rowwise
