/*
 * Covers `append_blocked_gemm_f16_with_a16_blocks`, which takes A16 blocks already homed in a
 * schedule and appends a short prelude before an FP16 blocked GEMM. In the prelude, an exchange
 * phase moves each block to the tile of the GEMM left block it feeds. A compute phase then copies
 * it into that left block's home with a `copy_u64` kernel. After the prelude the GEMM's own phases
 * are composed in. The helpers build home allocations, a 64-column FP16 configuration and
 * 64-column block placements. The tests check tensor numbering, phase contents, lifetimes, local
 * blocks, first-match selection, resident arenas, and cache reuse across chained appends. They
 * also check that each error leaves the schedule exactly as it was.
 */
#include "vexa/gemm/a16_gemm.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vexa {
namespace {

// Builds a home record; with the default lifetime [0, END_OF_PROGRAM) the allocation is live for
// the whole program.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t from = 0, std::uint64_t until = END_OF_PROGRAM) {
    return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::Home{}};
}

// FP16 GEMM of `rows` x `inner` x 64 with 64-wide column and inner blocks, `row_block`-row left
// blocks and the data range [0xb0000, 0xe8000). Profile metadata is retained, and the first test's
// expected command carries metadata entries under this setting.
BlockedGemmConfig f16_gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t tiles = 2,
                           std::uint16_t row_block = 12) {
    return BlockedGemmConfig{.rows = rows,
                             .inner_dimension = inner,
                             .columns = 64,
                             .block_dimension = 64,
                             .inner_block_dimension = 64,
                             .row_block_dimension = row_block,
                             .tile_count = tiles,
                             .data_base = 0xb0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F16{},
                             .retain_profile_metadata = true};
}

// The configuration's own data range, as one arena.
MemoryArena data_range(const BlockedGemmConfig& config) {
    // Used where a single arena is passed as the storage placement, so that weights and
    // activations both come from the configuration's own range.
    return MemoryArena{config.data_base, config.data_limit};
}

// A 64-column block at block coordinates (`block_row`, `block_column`); its element offsets are
// the block index times the block size, e.g. rows 12 and block_row 2 give row_start 24.
BlockPlacement a16_block(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                         std::uint16_t block_row, std::uint16_t block_column,
                         std::uint16_t rows = 12) {
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = address,
                          .block_row = block_row,
                          .block_column = block_column,
                          .row_start = static_cast<std::uint16_t>(rows * block_row),
                          .rows = rows,
                          .column_start = static_cast<std::uint16_t>(64 * block_column),
                          .columns = 64};
}

// Returns the first allocation of `tensor` on `tile` whose home flag equals `is_home`, so `false`
// finds staging records; nullptr when nothing matches.
const Allocation* find(const Schedule& schedule, TensorId tensor, std::uint16_t tile,
                       bool is_home) {
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tensor == tensor && allocation.tile == tile &&
            allocation.kind.is_home() == is_home) {
            return &allocation;
        }
    }
    return nullptr;
}

// One 12 x 64 input block, on the wrong tile, exercises both prelude phases and the GEMM composed
// after them.
TEST(AppendBlockedGemmWithA16Blocks, BuildsThePreludeAndComposesTheGemm) {
    // Three phases already in the schedule; the single A16 block lives on tile 1.
    Schedule schedule{.phases = std::vector<Phase>(3, Phase{Phase::Exchange{}}),
                      .allocations = {home(0, 1, 0xa0000, 1536)},
                      .tile_count = 2};
    // 12 rows x 64 columns x 2 bytes = 1536 bytes, the same size as the home given to tensor 0
    // above.
    const std::vector<BlockPlacement> input{a16_block(0, 1, 0xa0000, 0, 0)};
    Result<AppendedBlockedGemm> gemm = append_blocked_gemm_f16_with_a16_blocks(
        schedule, input, f16_gemm(12, 64), data_range(f16_gemm(12, 64)));
    // Printing the error on failure shows why the append was rejected.
    ASSERT_TRUE(gemm.has_value()) << gemm.error();

    // Tensors are numbered above the schedule's: left 1, right 2, output 3.
    ASSERT_EQ(gemm->right.size(), 1u);
    ASSERT_EQ(gemm->output.size(), 1u);
    EXPECT_EQ(gemm->right[0].tensor, TensorId{2});
    EXPECT_EQ(gemm->right[0].tile, 1);
    // The 64 x 64 FP16 weight block is 8192 bytes and sits at the top of the data range: 0xe8000 -
    // 8192.
    EXPECT_EQ(gemm->right[0].address, 0xe8000u - 8192);
    EXPECT_EQ(gemm->output[0].tensor, TensorId{3});
    EXPECT_EQ(gemm->output[0].tile, 1);
    // The output block goes to the bottom of the same range, on the same tile as the weights.
    EXPECT_EQ(gemm->output[0].address, 0xb0000u);

    // Prelude: the A16 block crosses to the left block's tile 0 in phase 3 and is copied into the
    // left block's home in phase 4.
    const Phase::Exchange* exchange = schedule.phases[3].exchange();
    ASSERT_NE(exchange, nullptr);
    // One transfer from tile 1 to tile 0 of tensor 0's 1536 bytes; nothing else crosses.
    EXPECT_EQ(exchange->transfers, (std::vector<Transfer>{{1, 0, TensorId{0}, 1536}}));
    const Phase::Compute* compute = schedule.phases[4].compute();
    ASSERT_NE(compute, nullptr);
    // Operation ids follow phase indices: the prelude's compute phase is phase 4 and gets OpId 4.
    EXPECT_EQ(compute->op, OpId{4});
    // The copy reads tensor 0 twice and writes left tensor 1; 192 is 1536 bytes divided by the
    // 8-byte `u64` word, matching the shape and the 8-byte alignment.
    const KernelCommand expected{
        .tile = 0,
        .output = TensorId{1},
        .inputs = {TensorId{0}, TensorId{0}},
        .arguments = {192, 32, 0},
        .specialization = {.operation = "copy_u64",
                           .shape = {192},
                           .worker_count = 6,
                           .role = "distributed A16 GEMM input placement",
                           .alignment = 8},
        .metadata = {{"column_start", "0"},
                     {"label", "place distributed GEMM input"},
                     {"row_start", "0"}},
    };
    EXPECT_EQ(compute->commands, (std::vector<KernelCommand>{expected}));
    // The arriving copy of tensor 0 on tile 0 is staged in the exchange window at 0x50000, live
    // only in phases [3, 4), and records exchange phase 3.
    EXPECT_EQ(
        *find(schedule, TensorId{0}, 0, false),
        (Allocation{TensorId{0}, 0, 0x50000, 1536, 3, 4, AllocationKind::ExchangeStaging{3}}));

    // The GEMM follows with its four phases, operation ids shifted with them.
    ASSERT_EQ(schedule.phases.size(), 9u);
    // The GEMM's compute phases keep op id equal to phase index after the shift.
    EXPECT_EQ(schedule.phases[6].compute()->op, OpId{6});
    EXPECT_EQ(schedule.phases[8].compute()->op, OpId{8});

    // Lifetimes: left home [w + 1, w + 2 + N), output home from w + 3 on, weights resident.
    const Allocation* left = find(schedule, TensorId{1}, 0, true);
    // With w = 3 parent phases and N = 4 GEMM phases, the left home runs from 4 to 9 and the
    // output home from 6.
    EXPECT_EQ(left->address, 0xb0000u);
    // The left home starts at the prelude's copy phase, one phase before the GEMM, so the copy has
    // somewhere to write.
    EXPECT_EQ(left->live_from, 4u);
    EXPECT_EQ(left->live_until, 9u);
    const Allocation* output = find(schedule, TensorId{3}, 1, true);
    EXPECT_EQ(output->address, 0xb0000u);
    EXPECT_EQ(output->live_from, 6u);
    EXPECT_EQ(output->live_until, END_OF_PROGRAM);
    const Allocation* right = find(schedule, TensorId{2}, 1, true);
    EXPECT_EQ(right->address, 0xe8000u - 8192);
    // Weights are resident: live from phase 0 to the end of the program, whatever phase they were
    // appended at.
    EXPECT_EQ(right->live_from, 0u);
    EXPECT_EQ(right->live_until, END_OF_PROGRAM);
    // Composition leaves `peak_sram` empty here.
    EXPECT_TRUE(schedule.peak_sram.empty());
}

// A block already on its left block's tile needs the copy phase but no transfer.
TEST(AppendBlockedGemmWithA16Blocks, CopiesLocalBlocksWithoutATransfer) {
    // Left block (0, 0) lives on tile 0; its A16 block is already there.
    Schedule schedule{.allocations = {home(0, 0, 0xa0000, 1536)}, .tile_count = 2};
    const std::vector<BlockPlacement> input{a16_block(0, 0, 0xa0000, 0, 0)};
    Result<AppendedBlockedGemm> gemm = append_blocked_gemm_f16_with_a16_blocks(
        schedule, input, f16_gemm(12, 64), data_range(f16_gemm(12, 64)));
    ASSERT_TRUE(gemm.has_value()) << gemm.error();
    // The prelude's exchange phase still exists, with no transfers, so phase numbering stays the
    // same as in the remote case.
    EXPECT_TRUE(schedule.phases[0].exchange()->transfers.empty());
    ASSERT_EQ(schedule.phases[1].compute()->commands.size(), 1u);
    // Both copy inputs name tensor 0 itself, read from its home, since no staged copy exists.
    EXPECT_EQ(schedule.phases[1].compute()->commands[0].inputs,
              (std::vector<TensorId>{TensorId{0}, TensorId{0}}));
    // No allocation reports phase 0 as its staging phase; the empty exchange creates no staging
    // record.
    for (const Allocation& allocation : schedule.allocations) {
        EXPECT_NE(allocation.kind.staging_phase(), 0u) << allocation;
    }
}

TEST(AppendBlockedGemmWithA16Blocks, TakesTheFirstMatchingBlockAndIgnoresOthers) {
    // A 12 x 64 block sits on both tiles and a block of another shape on tile 1: the first exact
    // match (on tile 0, local to left block (0, 0)) is used.
    Schedule schedule{.tile_count = 2};
    // The 24-row block does not match the 12-row left block, and of the two 12-row matches at (0,
    // 0) the one listed first, tensor 5 on tile 0, is taken.
    const std::vector<BlockPlacement> input{
        a16_block(7, 1, 0xa0000, 0, 0, 24),
        a16_block(5, 0, 0xa0000, 0, 0),
        a16_block(6, 1, 0xa0000, 0, 0),
    };
    ASSERT_TRUE(append_blocked_gemm_f16_with_a16_blocks(schedule, input, f16_gemm(12, 64),
                                                        data_range(f16_gemm(12, 64))));
    // Because the chosen block is local, nothing crosses tiles even though tensor 6 sits on tile
    // 1.
    EXPECT_TRUE(schedule.phases[0].exchange()->transfers.empty());
    EXPECT_EQ(schedule.phases[1].compute()->commands[0].inputs[0], TensorId{5});
    // With no allocation in the schedule, new tensors start at 1.
    EXPECT_EQ(schedule.phases[1].compute()->commands[0].output, TensorId{1});
}

// When resident arenas are given apart from the data range, the weights go to their top.
TEST(AppendBlockedGemmWithA16Blocks, KeepsWeightsInTheResidentArenas) {
    Schedule schedule{.tile_count = 2};
    const std::vector<BlockPlacement> input{a16_block(0, 1, 0xa0000, 0, 0)};
    const std::vector<MemoryArena> resident{{0x88000, 0x90000}};
    Result<AppendedBlockedGemm> gemm =
        append_blocked_gemm_f16_with_a16_blocks(schedule, input, f16_gemm(12, 64), resident);
    ASSERT_TRUE(gemm.has_value()) << gemm.error();
    // 0x90000 - 8192 is the top of the only resident arena.
    EXPECT_EQ(gemm->right[0].address, 0x90000u - 8192);
    // The output stays at the configuration's data base, outside the resident arena.
    EXPECT_EQ(gemm->output[0].address, 0xb0000u);
}

// Thirty-two chained appends on one schedule, with one memory policy whose occupancy cache is
// extended rather than rebuilt each time.
TEST(AppendBlockedGemmWithA16Blocks, ChainedAppendsShareTheCacheAndNeverCollide) {
    // Each GEMM's C16 output (48 rows in 12-row blocks, 64 columns) feeds the next GEMM as A16
    // blocks, 32 times over, on one growing schedule with one policy.
    constexpr std::uint16_t tiles = 8;
    Schedule schedule{.tile_count = tiles};
    std::vector<BlockPlacement> activations;
    for (std::uint16_t g = 0; g < 4; ++g) {
        // Block g is row block g (12 rows each, 48 in all) and sits on tile g at 0x90000.
        activations.push_back(a16_block(g, g, 0x90000, g, 0));
        // Each input block gets a matching home so that the schedule holds the bytes it occupies.
        schedule.allocations.push_back(home(g, g, 0x90000, 1536));
    }
    // Resident and transient storage share one arena, so weights and activations compete for the
    // same bytes. The cache starts empty.
    const MemoryPolicy memory{.resident = {{0xa0000, 0xe8000}},
                              .transient = {{0xa0000, 0xe8000}},
                              .resident_tile_assignment = ResidentTileAssignment::Balanced{},
                              .allocation_occupancy = {}};
    BlockedGemmConfig config = f16_gemm(48, 64, tiles);
    // Moving the data base down to the arena's base keeps the configuration's range equal to the
    // shared arena.
    config.data_base = 0xa0000;
    std::unordered_set<TensorId> outputs;
    for (int append = 0; append < 32; ++append) {
        // Tags any failure with the index of the append that produced it.
        SCOPED_TRACE(append);
        const std::size_t before = schedule.allocations.size();
        Result<AppendedBlockedGemm> gemm =
            append_blocked_gemm_f16_with_a16_blocks(schedule, activations, config, memory);
        ASSERT_TRUE(gemm.has_value()) << gemm.error();
        // The whole-run occupancy was extended by the allocations made since the last append.
        const std::optional<CachedAllocationOccupancy> entry =
            memory.allocation_occupancy.snapshot();
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->allocation_count, before);
        // Each GEMM's output blocks become the next GEMM's A16 inputs, so later appends read
        // blocks placed by earlier ones.
        activations = gemm->output;
        for (const BlockPlacement& block : gemm->output) {
            // Every output tensor of every append is remembered, for the overlap exception below.
            outputs.insert(block.tensor);
        }
    }

    // No two allocations of one tile share bytes while both are live, except an accumulator
    // part's record inside the output block it was stored into.
    std::vector<std::vector<const Allocation*>> by_tile(tiles);
    for (const Allocation& allocation : schedule.allocations) {
        by_tile[allocation.tile].push_back(&allocation);
    }
    for (const auto& on_tile : by_tile) {
        for (std::size_t i = 0; i < on_tile.size(); ++i) {
            // Each unordered pair of allocations on the tile is checked once.
            for (std::size_t j = 0; j < i; ++j) {
                const Allocation& a = *on_tile[i];
                const Allocation& b = *on_tile[j];
                // A zero-length record (an accumulator part's source) reserves nothing.
                const bool share =
                    a.live_from < a.live_until && b.live_from < b.live_until &&
                    lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
                    a.address < b.address + b.size && b.address < a.address + a.size;
                if (!share) {
                    continue;
                }
                // The only permitted sharing is a home lying wholly inside an output block's home,
                // as an accumulator part stored into its block.
                auto stored_inside = [&](const Allocation& block, const Allocation& part) {
                    return outputs.contains(block.tensor) && block.kind.is_home() &&
                           part.kind.is_home() && part.address >= block.address &&
                           part.address + part.size <= block.address + block.size;
                };
                // Either member of the pair may be the enclosing output block.
                EXPECT_TRUE(stored_inside(a, b) || stored_inside(b, a)) << a << " and " << b;
            }
        }
    }
}

// Table of failing inputs; each must yield its exact message and leave a copy of the starting
// schedule untouched.
TEST(AppendBlockedGemmWithA16Blocks, ReportsErrorsAndLeavesTheScheduleUnchanged) {
    // 24 x 192: left blocks (0..1, 0..2), numbered 3g + s and alternating between the two tiles.
    auto six_blocks = [] {
        std::vector<BlockPlacement> blocks;
        for (std::uint16_t g = 0; g < 2; ++g) {
            for (std::uint16_t s = 0; s < 3; ++s) {
                // Block (g, s) is tensor 3g + s, all on tile 1, spaced 1536 bytes apart so the
                // homes do not overlap.
                blocks.push_back(a16_block(3 * g + s, 1, 0xa0000 + 1536 * (3 * g + s), g, s));
            }
        }
        return blocks;
    };
    // Each case has its own schedule, inputs, configuration and optional policy. A missing policy
    // means the configuration's data range is used.
    struct Case {
        std::string name;
        Schedule schedule;
        std::vector<BlockPlacement> input;
        BlockedGemmConfig config;
        std::optional<MemoryPolicy> memory;
        std::string message;
    };
    BlockedGemmConfig f32 = f16_gemm(24, 192);
    // The A16 composition accepts only FP16, so switching to F32 fails before anything is placed.
    f32.data_type = GemmDataType::F32{};
    std::vector<BlockPlacement> missing = six_blocks();
    // Dropping the last block removes left block (1, 2).
    missing.pop_back();
    std::vector<BlockPlacement> stray = six_blocks();
    // Tile 2 does not exist in a two-tile schedule.
    stray[4].tile = 2;
    // Six 96-row left blocks of 12288 bytes; tile 0 must stage three of them.
    std::vector<BlockPlacement> tall;
    for (std::uint16_t s = 0; s < 6; ++s) {
        // 96 x 64 x 2 = 12288 bytes each, with six inner blocks for 384 columns. With the config
        // below, staging three of them on tile 0 exhausts tile 0's exchange window.
        tall.push_back(a16_block(s, 1, 0xa0000, 0, s, 96));
    }
    // The two-tile parent already holds one exchange phase, so the comparison below also covers
    // the phase list.
    const Schedule two_tiles{.phases = {Phase{Phase::Exchange{}}}, .tile_count = 2};
    const Schedule three_tiles{.tile_count = 3};
    const std::vector<Case> cases{
        {"F32", two_tiles, six_blocks(), f32, std::nullopt,
         "invalid graph: A16 block composition requires an FP16 GEMM"},
        {"invalid policy", two_tiles, six_blocks(), f16_gemm(24, 192),
         MemoryPolicy{.resident = {{0xb0000, 0xe8000}}, .transient = {}},
         "SRAM allocation failed: invalid tile-memory policy"},
        {"input outside the tiles", two_tiles, stray, f16_gemm(24, 192), std::nullopt,
         "invalid graph: A16 input block on tile 2 is outside the schedule's 2 tiles"},
        {"missing block", two_tiles, missing, f16_gemm(24, 192), std::nullopt,
         "invalid graph: GEMM input block (1, 2) is missing"},
        {"staging exhausted", two_tiles, tall, f16_gemm(96, 384, 2, 96), std::nullopt,
         "SRAM allocation failed: distributed A16 GEMM input staging exhausts tile 0 exchange "
         "window"},
        {"planner error", two_tiles, six_blocks(),
         [] {
             BlockedGemmConfig c = f16_gemm(24, 192);
             // Lowering the limit makes the GEMM's own planner run out of room on tile 0.
             c.data_limit = 0xb4000;
             return c;
         }(),
         std::nullopt,
         "SRAM allocation failed: GEMM resident data exhausts tile 0: 0xb5800 exceeds 0xb4000"},
        {"placement error", two_tiles, six_blocks(), f16_gemm(24, 192),
         MemoryPolicy{.resident = {{0xb0000, 0xb1000}}, .transient = {{0xb0000, 0xe8000}}},
         "SRAM allocation failed: cannot place 8192-byte resident GEMM tensor 6 on tile 0: SRAM "
         "allocation failed: no arena can hold a 8192-byte SRAM allocation"},
        {"more tiles than the schedule", two_tiles, six_blocks(), f16_gemm(24, 192, 4),
         std::nullopt, "invalid graph: appended GEMM uses 4 tiles but the parent schedule has 2"},
        {"fewer tiles than the schedule", three_tiles, six_blocks(), f16_gemm(24, 192),
         std::nullopt, "invalid graph: composed schedules have different tile counts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's schedule is copied so that it stays available for the final comparison.
        Schedule schedule = c.schedule;
        Result<AppendedBlockedGemm> result = append_blocked_gemm_f16_with_a16_blocks(
            schedule, c.input, c.config,
            c.memory ? StoragePlacement(*c.memory) : StoragePlacement(data_range(c.config)));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), c.message);
        // A failed append must not leave part of its work in the schedule.
        EXPECT_EQ(schedule, c.schedule);
    }
}

}  // namespace
}  // namespace vexa
