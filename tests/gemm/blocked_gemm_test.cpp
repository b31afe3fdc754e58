/*
 * Checks that plan_blocked_gemm turns a BlockedGemmConfig into a fixed plan of block placements,
 * allocations and alternating exchange and compute phases, and that it refuses configurations it
 * cannot lay out. Small builders make the FP32 and FP8 configurations and the expected home and
 * staging allocations. The compute and exchange helpers pick a phase by index and fail the test
 * when the phase is of the other kind. Tests either compare whole plans record by record or check
 * the ids, tiles, addresses and live ranges that follow from the block arithmetic, and the
 * rejection cases pin the exact error each bad field yields.
 */
#include "vexa/gemm/blocked_gemm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vexa {
namespace {

// Builds a square d x d x d FP32 problem with 64-column and 32-deep inner blocks and the given row
// block, across 1472 tiles and the data range 0xa0000..0xe8000; tests edit single fields from
// here. With d = 128 and row block 64 this gives 2 row blocks, 4 inner blocks and 2 column blocks,
// so 8 left blocks, 8 right blocks and 4 output tasks.
BlockedGemmConfig square_f32(std::uint16_t d, std::uint16_t row_block) {
    return BlockedGemmConfig{.rows = d,
                             .inner_dimension = d,
                             .columns = d,
                             .block_dimension = 64,
                             .inner_block_dimension = 32,
                             .row_block_dimension = row_block,
                             .tile_count = 1472,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F32{},
                             .retain_profile_metadata = true};
}

// Builds the smallest FP8-weight problem: every dimension is 64, so the whole product is one block
// on one task over only 4 tiles, and scale 0 appears as the last argument of the widening kernel.
BlockedGemmConfig fp8_64() {
    return BlockedGemmConfig{.rows = 64,
                             .inner_dimension = 64,
                             .columns = 64,
                             .block_dimension = 64,
                             .inner_block_dimension = 64,
                             .row_block_dimension = 64,
                             .tile_count = 4,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F16F8Weights{.scale = 0},
                             .retain_profile_metadata = true};
}

// Builds the expected home allocation of a tensor on a tile; by default it lives from phase 0 to
// END_OF_PROGRAM, as the resident operand and output blocks do.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t from = 0, std::uint64_t until = END_OF_PROGRAM) {
    return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::Home{}};
}

// Builds the expected exchange-staging allocation: the receiving phase is both the kind's payload
// and the start of the live range, and until is the last phase that reads the received copy.
Allocation staged(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                  std::uint32_t size, std::uint64_t phase, std::uint64_t until) {
    return Allocation{TensorId{tensor},
                      tile,
                      address,
                      size,
                      phase,
                      until,
                      AllocationKind::ExchangeStaging{phase}};
}

// Returns the compute record of a phase by index. A non-compute phase records a failure and yields
// a static empty record, so later checks still run without dereferencing null; an index past the
// end throws from at().
const Phase::Compute& compute(const Schedule& schedule, std::size_t phase) {
    static const Phase::Compute none;
    const Phase::Compute* found = schedule.phases.at(phase).compute();
    EXPECT_NE(found, nullptr) << "phase " << phase << " is not a compute phase";
    return found != nullptr ? *found : none;
}

// Mirrors compute for exchange phases, with the same fallback to a static empty record.
const Phase::Exchange& exchange(const Schedule& schedule, std::size_t phase) {
    static const Phase::Exchange none;
    const Phase::Exchange* found = schedule.phases.at(phase).exchange();
    EXPECT_NE(found, nullptr) << "phase " << phase << " is not an exchange phase";
    return found != nullptr ? *found : none;
}

// The whole plan of the smallest FP8 GEMM, record by record and in the order they are made.
TEST(BlockedGemm, Fp8PlanRecordByRecord) {
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(fp8_64());
    ASSERT_TRUE(plan.has_value()) << plan.error();

    // The single block covers all 64 x 64 elements; only tensor, tile and address differ among the
    // left, right and output placements.
    const BlockPlacement whole{.block_row = 0,
                               .block_column = 0,
                               .row_start = 0,
                               .rows = 64,
                               .column_start = 0,
                               .columns = 64};
    auto block = [&](std::uint64_t tensor, std::uint16_t tile, std::uint32_t address) {
        BlockPlacement b = whole;
        b.tensor = TensorId{tensor};
        b.tile = tile;
        b.address = address;
        return b;
    };
    // The left block is tensor 0 on tile 0 and the weights are tensor 1 on tile 1; the output also
    // goes to tile 1, right after the 4096-byte FP8 weights at 0xa0000, so at 0xa1000.
    EXPECT_EQ(plan->left, std::vector<BlockPlacement>{block(0, 0, 0xa0000)});
    EXPECT_EQ(plan->right, std::vector<BlockPlacement>{block(1, 1, 0xa0000)});
    EXPECT_EQ(plan->output, std::vector<BlockPlacement>{block(2, 1, 0xa1000)});

    // Sizes follow element widths: the 64 x 64 left block and output take 2 bytes per element
    // (8192), the FP8 weights 1 byte (4096). The weights are staged at 0x52000, past the 8192
    // bytes kept for a left block at 0x50000, and the part reuses the accumulator's address
    // 0x80000 once the multiply of phase 2 is done.
    const std::vector<Allocation> allocations{
        home(0, 0, 0xa0000, 8192),
        home(1, 1, 0xa0000, 4096),
        home(2, 1, 0xa1000, 8192),
        home(3, 0, 0x80000, 8192, 0, 4),    // accumulator
        staged(1, 0, 0x52000, 4096, 0, 1),  // weights received by the worker
        home(4, 0, 0x82000, 8192, 1, 2),    // widened weights
        home(5, 0, 0x80000, 8192, 3, 3),    // the part's source in the accumulator
        staged(5, 1, 0x50000, 8192, 3, 4),  // the part received by the output tile
        home(5, 1, 0xa1000, 8192, 4, END_OF_PROGRAM),
    };
    EXPECT_EQ(plan->schedule.allocations, allocations);

    // Five phases: fetch the weights to tile 0, widen them, multiply, send the finished part to
    // tile 1, and copy it into the output block there. The left block needs no transfer because it
    // already sits on the computing tile.
    const std::vector<Phase> phases{
        Phase::Exchange{{Transfer{1, 0, TensorId{1}, 4096}}},
        Phase::Compute{
            OpId{1},
            {KernelCommand{
                .tile = 0,
                .output = TensorId{4},
                .inputs = {TensorId{1}, TensorId{1}},
                .arguments = {4096, 0},
                .specialization = {"expand_f8_f143_to_f16", {64, 64}, 6, "weight-expansion", 4},
                .metadata = {{"bytes", "8192"},
                             {"inner_block", "0"},
                             {"label", "expand FP8 weights to FP16"},
                             {"wave", "0"}}}}},
        Phase::Compute{
            OpId{2},
            {KernelCommand{
                .tile = 0,
                .output = TensorId{3},
                .inputs = {TensorId{0}, TensorId{4}},
                .arguments = {},
                .specialization = {"gemm_f16_init_small_rows", {64, 64, 64}, 6, "blocked-gemm", 32},
                .metadata = {{"block_dimension", "64"},
                             {"inner_block", "0"},
                             {"inner_block_dimension", "64"},
                             {"label", "GEMM block (0, 0) inner block 0"},
                             {"output_block_column", "0"},
                             {"output_block_row", "0"},
                             {"output_bytes", "8192"},
                             {"row_start", "0"},
                             {"rows", "64"},
                             {"wave", "0"}}}}},
        Phase::Exchange{{Transfer{0, 1, TensorId{5}, 8192}}},
        Phase::Compute{
            OpId{4},
            {KernelCommand{.tile = 1,
                           .output = TensorId{5},
                           .inputs = {TensorId{5}, TensorId{5}},
                           .arguments = {1024, 170, 4},
                           .specialization = {"copy_u64", {1024}, 6, "output-wave-0-rows-0..64", 8},
                           .metadata = {{"bytes", "8192"},
                                        {"label", "store GEMM block (0, 0) rows 0..64"},
                                        {"output_block_column", "0"},
                                        {"output_block_row", "0"},
                                        {"row_start", "0"},
                                        {"rows", "64"},
                                        {"wave", "0"}}}}},
    };
    // Comparing phase by phase makes a failure name the first phase that differs.
    ASSERT_EQ(plan->schedule.phases.size(), phases.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
        EXPECT_EQ(plan->schedule.phases[i], phases[i]) << "phase " << i;
    }
    // The plan keeps the configured tile count and fills in no layouts or peak SRAM figures.
    EXPECT_EQ(plan->schedule.tile_count, 4);
    EXPECT_TRUE(plan->schedule.layouts.empty());
    EXPECT_TRUE(plan->schedule.peak_sram.empty());
}

TEST(BlockedGemm, WidenedScaleIsPassedAsItsBitPattern) {
    BlockedGemmConfig config = fp8_64();
    config.data_type = GemmDataType::F16F8Weights{.scale = -3};
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // A scale of -3 reaches the widening kernel as 253, which is 256 - 3, its 8-bit two's
    // complement pattern, in place of the 0 of the base plan.
    EXPECT_EQ(compute(plan->schedule, 1).commands.at(0).arguments,
              (std::vector<std::uint32_t>{4096, 253}));
}

TEST(BlockedGemm, Fp32SquarePlanOf128) {
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(square_f32(128, 64));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const Schedule& schedule = plan->schedule;

    // 8 left blocks (2 row blocks x 4 inner blocks), 8 right blocks (4 inner x 2 column blocks)
    // and 4 outputs, one per task. Each 64 x 32 or 32 x 64 FP32 operand block takes 8192 bytes and
    // gets its own tile at the start of the data range.
    ASSERT_EQ(plan->left.size(), 8u);
    ASSERT_EQ(plan->right.size(), 8u);
    ASSERT_EQ(plan->output.size(), 4u);
    for (std::uint16_t n = 0; n < 8; ++n) {
        EXPECT_EQ(plan->left[n].tensor, TensorId{n});
        EXPECT_EQ(plan->left[n].tile, n);
        EXPECT_EQ(plan->left[n].address, 0xa0000u);
        EXPECT_EQ(plan->right[n].tensor, TensorId{8u + n});
        EXPECT_EQ(plan->right[n].tile, 8 + n);
        EXPECT_EQ(plan->right[n].address, 0xa0000u);
        EXPECT_EQ(schedule.allocations[n], home(n, n, 0xa0000, 8192));
        EXPECT_EQ(schedule.allocations[8 + n], home(8 + n, 8 + n, 0xa0000, 8192));
    }
    // Output t sits on tile t + 1, behind that tile's 8192-byte operand block at 0xa2000; each 64
    // x 64 FP32 output is 16384 bytes.
    for (std::uint16_t t = 0; t < 4; ++t) {
        EXPECT_EQ(plan->output[t].tensor, TensorId{16u + t});
        EXPECT_EQ(plan->output[t].tile, t + 1);
        EXPECT_EQ(plan->output[t].address, 0xa0000u + 8192);
        EXPECT_EQ(schedule.allocations[16 + t], home(16 + t, t + 1, 0xa2000, 16384));
        // The accumulators follow the resident blocks and live until the store phase.
        EXPECT_EQ(schedule.allocations[20 + t], home(20 + t, t, 0x80000, 16384, 0, 9));
    }

    // Each of the four inner blocks takes an exchange and a multiply (phases 0 to 7), then one
    // exchange moves the finished parts and phase 9 stores them: 10 phases.
    ASSERT_EQ(schedule.phases.size(), 10u);
    // For inner block 0, task t takes the left block of its row (0 or 4) and the right block of
    // its column (8 or 9). Blocks already on the destination tile are not sent, so tile 0, which
    // holds left block 0, only receives right block 8.
    EXPECT_EQ(exchange(schedule, 0).transfers, (std::vector<Transfer>{{8, 0, TensorId{8}, 8192},
                                                                      {0, 1, TensorId{0}, 8192},
                                                                      {9, 1, TensorId{9}, 8192},
                                                                      {4, 2, TensorId{4}, 8192},
                                                                      {8, 2, TensorId{8}, 8192},
                                                                      {4, 3, TensorId{4}, 8192},
                                                                      {9, 3, TensorId{9}, 8192}}));
    // Received left blocks land at 0x50000, right blocks after the largest left block; both
    // live until the multiply phase that reads them.
    EXPECT_EQ(schedule.allocations[24], staged(8, 0, 0x52000, 8192, 0, 1));
    EXPECT_EQ(schedule.allocations[25], staged(0, 1, 0x50000, 8192, 0, 1));

    // Every multiply phase runs one command per task on the task's own tile, writing the task's
    // accumulator; only the first inner block initializes it, later ones accumulate into it.
    for (std::size_t phase : {1, 3, 5, 7}) {
        const Phase::Compute& multiply = compute(schedule, phase);
        EXPECT_EQ(multiply.op, OpId{phase});
        ASSERT_EQ(multiply.commands.size(), 4u);
        for (std::uint16_t t = 0; t < 4; ++t) {
            const KernelCommand& command = multiply.commands[t];
            EXPECT_EQ(command.tile, t);
            EXPECT_EQ(command.output, TensorId{20u + t});
            EXPECT_EQ(command.specialization.operation,
                      phase == 1 ? "gemm_f32_init_small_rows" : "gemm_f32_accumulate_small_rows");
        }
    }
    // Inner block 2 of task 3 (row block 1, column block 1): left block (1, 2), right (2, 1).
    EXPECT_EQ(compute(schedule, 5).commands[3].inputs,
              (std::vector<TensorId>{TensorId{6}, TensorId{8 + 5}}));

    // Phase 8 sends each accumulator from tile t to output tile t + 1 as a single part, since
    // 16384 bytes fit one transfer.
    const std::vector<Transfer>& moves = exchange(schedule, 8).transfers;
    ASSERT_EQ(moves.size(), 4u);
    const Phase::Compute& store = compute(schedule, 9);
    ASSERT_EQ(store.commands.size(), 4u);
    for (std::uint16_t t = 0; t < 4; ++t) {
        // Part ids start at 28 and advance by two per task, matching the two-part layout of the
        // next test; here each task uses only its first id.
        const std::uint64_t part = 28 + 2 * t;
        EXPECT_EQ(moves[t],
                  (Transfer{t, static_cast<std::uint16_t>(t + 1), TensorId{part}, 16384}));
        EXPECT_EQ(store.commands[t].tile, t + 1);
        EXPECT_EQ(store.commands[t].output, TensorId{part});
        EXPECT_EQ(store.commands[t].specialization.operation, "copy_u64");
        EXPECT_EQ(store.commands[t].specialization.shape, (std::vector<std::uint64_t>{2048}));
        // The copy moves 16384 / 8 = 2048 u64 words, which is both the first argument and the
        // shape.
        EXPECT_EQ(store.commands[t].arguments, (std::vector<std::uint32_t>{2048, 341, 2}));
    }
    // Each part adds three allocations (source in the accumulator, staging on the receiver, final
    // home), so the last 12 belong to the 4 tasks, task 0 first.
    const std::size_t parts_start = schedule.allocations.size() - 12;
    EXPECT_EQ(schedule.allocations[parts_start], home(28, 0, 0x80000, 16384, 8, 8));
    EXPECT_EQ(schedule.allocations[parts_start + 1], staged(28, 1, 0x50000, 16384, 8, 9));
    // The part's final home is output block 16's address 0xa2000, live from the store phase on.
    EXPECT_EQ(schedule.allocations[parts_start + 2],
              home(28, 1, 0xa2000, 16384, 9, END_OF_PROGRAM));
}

TEST(BlockedGemm, LongAccumulatorsLeaveInTwoParts) {
    // 4096 rows in blocks of at most 90: 46 blocks, two of 90 rows and 44 of 89.
    BlockedGemmConfig config = square_f32(4096, 90);
    // Inner dimension 64 with 32-deep inner blocks gives 2 inner blocks, and 64 columns a single
    // column block, so each task multiplies twice.
    config.inner_dimension = 64;
    config.columns = 64;
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // With one column block there is one output per row block.
    ASSERT_EQ(plan->output.size(), 46u);
    for (std::size_t i = 0; i < 46; ++i) {
        EXPECT_EQ(plan->output[i].rows, i < 2 ? 90 : 89) << i;
    }
    const Schedule& schedule = plan->schedule;
    // 64 FP32 columns: one transfer carries 16592 / 256 = 64 rows.
    const std::vector<Transfer>& moves = exchange(schedule, schedule.phases.size() - 2).transfers;
    // Every accumulator of 90 or 89 rows needs two parts, 64 rows and then 26 or 25, so 46 tasks
    // give 92 transfers.
    ASSERT_EQ(moves.size(), 92u);
    // Before the parts come 92 left blocks, 2 right blocks and 46 x 3 further ids, so task 0's
    // parts are 232 and 233, carrying 64 and 26 rows of 256 bytes.
    EXPECT_EQ(moves[0], (Transfer{0, 1, TensorId{46 * 2 + 2 + 46 * 3 + 0}, 64 * 64 * 4}));
    EXPECT_EQ(moves[1], (Transfer{0, 1, TensorId{46 * 2 + 2 + 46 * 3 + 1}, 26 * 64 * 4}));
    const Phase::Compute& store = compute(schedule, schedule.phases.size() - 1);
    ASSERT_EQ(store.commands.size(), 92u);
    // Roles give each part's rows within its block, and row_start gives its first row in the whole
    // matrix.
    EXPECT_EQ(store.commands[0].specialization.role, "output-wave-0-rows-0..64");
    EXPECT_EQ(store.commands[1].specialization.role, "output-wave-0-rows-64..90");
    EXPECT_EQ(store.commands[1].metadata.at("row_start"), "64");
    // Task 2 is the first of 89 rows, starting at row 180.
    EXPECT_EQ(store.commands[5].specialization.role, "output-wave-0-rows-64..89");
    EXPECT_EQ(store.commands[5].metadata.at("row_start"), "244");
    // The second part sits after the first in the accumulator, the window and the output block.
    const std::uint32_t offset = 64 * 64 * 4;
    // The last 92 x 3 allocations belong to the parts, three per part, so first + 3 to first + 5
    // describe task 0's second part.
    const std::size_t first = schedule.allocations.size() - 92 * 3;
    EXPECT_EQ(schedule.allocations[first + 3].address, 0x80000u + offset);
    EXPECT_EQ(schedule.allocations[first + 4].address, 0x50000u + offset);
    EXPECT_EQ(schedule.allocations[first + 5].address, plan->output[0].address + offset);
    // The longer blocks come first and use the large-rows kernels.
    const Phase::Compute& multiply = compute(schedule, 1);
    // Command 1 is task 1 with 90 rows and command 2 is task 2 with 89, which selects the
    // small-rows kernel.
    EXPECT_EQ(multiply.commands[1].specialization.operation, "gemm_f32_init_large_rows");
    EXPECT_EQ(multiply.commands[2].specialization.operation, "gemm_f32_init_small_rows");
    EXPECT_EQ(compute(schedule, 3).commands[0].specialization.operation,
              "gemm_f32_accumulate_large_rows");
}

TEST(BlockedGemm, WavesFillTilesInTaskOrder) {
    // 4 tasks: on 4 tiles one wave, on 3 tiles a second wave computed by tile 0 alone.
    for (std::uint16_t tiles : {4, 3}) {
        BlockedGemmConfig config = square_f32(128, 64);
        // On 3 tiles tasks 0 to 2 form the first wave on tiles 0 to 2 and task 3 a second wave on
        // tile 0; each wave repeats the whole 10-phase sequence.
        config.tile_count = tiles;
        config.retain_profile_metadata = false;
        Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        const Schedule& schedule = plan->schedule;
        const std::size_t waves = tiles == 4 ? 1 : 2;
        ASSERT_EQ(schedule.phases.size(), 10 * waves);
        // The third-last phase is the last multiply, inner block 3, of the final wave.
        const Phase::Compute& last_multiply = compute(schedule, schedule.phases.size() - 3);
        ASSERT_EQ(last_multiply.commands.size(), tiles == 4 ? 4u : 1u);
        EXPECT_EQ(last_multiply.commands[0].tile, 0);
        // Task 0's accumulator is tensor 20 and task 3's is tensor 23.
        EXPECT_EQ(last_multiply.commands[0].output, TensorId{tiles == 4 ? 20u : 23u});
        // The second wave's accumulator lives from its first phase to its store phase.
        if (waves == 2) {
            const auto accumulator =
                std::ranges::find(schedule.allocations, TensorId{23}, &Allocation::tensor);
            ASSERT_NE(accumulator, schedule.allocations.end());
            // The second wave starts at phase 10 and stores in phase 19.
            EXPECT_EQ(accumulator->live_from, 10u);
            EXPECT_EQ(accumulator->live_until, 19u);
            // Task 3's output block lives on tile (3 + 1) mod 3 = 1.
            EXPECT_EQ(plan->output[3].tile, 1);
            // Phase 18, the second wave's part exchange, sends task 3's part 28 + 2 x 3 = 34 from
            // tile 0 to tile 1.
            EXPECT_EQ(exchange(schedule, 18).transfers,
                      (std::vector<Transfer>{{0, 1, TensorId{28 + 6}, 16384}}));
        }
        // Without profile metadata, commands carry neither metadata nor kernel shapes, and stores
        // use one generic role instead of per-wave row roles.
        for (const Phase& phase : schedule.phases) {
            if (const Phase::Compute* c = phase.compute()) {
                for (const KernelCommand& command : c->commands) {
                    EXPECT_TRUE(command.metadata.empty());
                    EXPECT_TRUE(command.specialization.shape.empty());
                    EXPECT_FALSE(command.specialization.role.starts_with("output-wave"));
                }
            }
        }
        EXPECT_EQ(compute(schedule, 9).commands[0].specialization.role, "gemm-output");
    }
}

TEST(BlockedGemm, EqualConfigurationsGiveEqualPlans) {
    // Row block 13 over 256 rows gives 20 uneven row blocks and 4 column blocks, 80 tasks that
    // need two waves on 50 tiles, so equality covers a non-trivial plan.
    BlockedGemmConfig config = square_f32(256, 13);
    config.tile_count = 50;
    Result<BlockedGemmPlan> first = plan_blocked_gemm(config);
    Result<BlockedGemmPlan> second = plan_blocked_gemm(config);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
}

TEST(BlockedGemm, RejectsConfigurationsOutsideItsContract) {
    struct Case {
        std::string name;
        BlockedGemmConfig config;
        CompileError error;
    };
    // Applies one edit to the 128 FP32 base config, so each case differs from a valid plan only in
    // the fields it sets.
    auto with = [](auto edit) {
        BlockedGemmConfig config = square_f32(128, 64);
        edit(config);
        return config;
    };
    // Shape failures name the required divisibility, 8 for FP32 and 16 for FP16, as the FP16 cases
    // show.
    const CompileError shape8{
        CompileError::Graph{"blocked GEMM requires a supported column block and inner blocks "
                            "divisible by 8"}};
    const CompileError shape16{
        CompileError::Graph{"blocked GEMM requires a supported column block and inner blocks "
                            "divisible by 16"}};
    const CompileError fit{
        CompileError::Memory{"GEMM operands do not fit their required VEXA21 memory elements"}};
    const std::vector<Case> cases{
        {"no rows", with([](auto& c) { c.rows = 0; }), shape8},
        {"no inner dimension", with([](auto& c) { c.inner_dimension = 0; }), shape8},
        {"no columns", with([](auto& c) { c.columns = 0; }), shape8},
        {"FP32 128-column blocks", with([](auto& c) { c.block_dimension = 128; }), shape8},
        {"FP16 96-column blocks", with([](auto& c) {
             // 96 columns fit no supported FP16 column block of 96.
             c.data_type = GemmDataType::F16{};
             c.block_dimension = 96;
             c.columns = 96;
         }),
         shape16},
        {"FP16 inner block of 8", with([](auto& c) {
             c.data_type = GemmDataType::F16{};
             c.inner_block_dimension = 8;
         }),
         shape16},
        {"inner block of 0", with([](auto& c) { c.inner_block_dimension = 0; }), shape8},
        {"inner block of 12", with([](auto& c) { c.inner_block_dimension = 12; }), shape8},
        {"ragged columns", with([](auto& c) { c.columns = 96; }), shape8},
        {"ragged inner dimension", with([](auto& c) { c.inner_dimension = 120; }), shape8},
        {"empty data range", with([](auto& c) { c.data_limit = c.data_base; }), shape8},
        {"row block of 0", with([](auto& c) { c.row_block_dimension = 0; }),
         CompileError::Graph{"blocked GEMM requires a non-zero row block dimension"}},
        {"one tile", with([](auto& c) { c.tile_count = 1; }),
         CompileError::Graph{"blocked GEMM requires at least 2 tiles, got 1"}},
        {"no tiles", with([](auto& c) { c.tile_count = 0; }),
         CompileError::Graph{"blocked GEMM requires at least 2 tiles, got 0"}},
        {"rows of 8 and 7", with([](auto& c) {
             // 22 rows in blocks of at most 10 balance as 8, 7 and 7, below the 12-row minimum the
             // error names.
             c.rows = 22;
             c.row_block_dimension = 10;
         }),
         CompileError::Graph{"blocked GEMM requires at least 12 rows in every balanced row shard"}},
        {"right block over one transfer", with([](auto& c) { c.inner_block_dimension = 128; }),
         CompileError::Graph{"32768-byte GEMM blocks exceed one exchange transfer"}},
        {"unaligned data", with([](auto& c) { c.data_base = 0xa0010; }), fit},
        {"accumulator past the interleaved memory", with([](auto& c) {
             // One 129-row block makes a 129 x 64 FP32 accumulator of 33024 bytes.
             c.rows = 129;
             c.row_block_dimension = 129;
         }),
         fit},
        {"first blocks past the data limit", with([](auto& c) { c.data_limit = 0xa3fe0; }), fit},
        {"first blocks over the accumulator", with([](auto& c) { c.data_base = 0x7e000; }), fit},
        {"resident range grows into the accumulator", with([](auto& c) { c.data_base = 0x70000; }),
         CompileError::Memory{"GEMM resident range 0x70000..0xe8000 overlaps the accumulator and "
                              "scratch 0x80000..0x84000"}},
        {"resident data past the limit of tile 1", with([](auto& c) { c.data_limit = 0xa4000; }),
         CompileError::Memory{"GEMM resident data exhausts tile 1: 0xa6000 exceeds 0xa4000"}},
        {"first blocks past 2^32", with([](auto& c) {
             // On tile 1 the 8192-byte operand block and the 16384-byte output from 0xffffc000
             // would end past 2^32.
             c.data_base = 0xffffc000;
             c.data_limit = 0xffffffff;
         }),
         CompileError::Memory{"GEMM per-tile data address overflow"}},
        {"left block over one transfer", with([](auto& c) {
             // A 65 x 64 FP32 left block is 16640 bytes, above the 16592-byte transfer limit the
             // error reports.
             c.rows = 130;
             c.row_block_dimension = 65;
             c.inner_block_dimension = 64;
         }),
         CompileError::Graph{"16640-byte GEMM left blocks of 65 rows exceed one exchange "
                             "transfer of 16592 bytes"}},
        {"resident range in the exchange window", with([](auto& c) {
             // The staging window of this config is 0x50000..0x54000, room for an 8192-byte left
             // and an 8192-byte right block.
             c.data_base = 0x50000;
             c.data_limit = 0x58000;
         }),
         CompileError::Memory{"GEMM resident range 0x50000..0x58000 overlaps the exchange "
                              "staging 0x50000..0x54000"}},
        {"resident range reaching into the exchange staging", with([](auto& c) {
             // An overlap of only 0x20 bytes is already rejected.
             c.data_base = 0x40000;
             c.data_limit = 0x50020;
         }),
         CompileError::Memory{"GEMM resident range 0x40000..0x50020 overlaps the exchange "
                              "staging 0x50000..0x54000"}},
        {"later blocks past 2^32", with([](auto& c) {
             // On 2 tiles the 16 operand blocks and 4 outputs stack several per tile, so later
             // ones pass 2^32, giving the general overflow error rather than the per-tile one.
             c.data_base = 0xffff0000;
             c.data_limit = 0xffffffff;
             c.tile_count = 2;
         }),
         CompileError::Memory{"GEMM data address overflow"}},
    };
    // Each case must fail with exactly its expected error kind and message.
    for (const Case& c : cases) {
        Result<BlockedGemmPlan> plan = plan_blocked_gemm(c.config);
        ASSERT_FALSE(plan.has_value()) << c.name;
        EXPECT_EQ(plan.error(), c.error) << c.name;
    }
}

TEST(BlockedGemm, Fp8ResidentRangeMustClearTheWideningScratch) {
    // The accumulator ends at 0x82000 and the widened weights at 0x84000.
    BlockedGemmConfig config = fp8_64();
    // The range starts inside the widened-weight scratch, so the reported overlap reaches 0x84000.
    config.data_base = 0x82000;
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), (CompileError{CompileError::Memory{
                                "GEMM resident range 0x82000..0xe8000 overlaps the accumulator "
                                "and scratch 0x80000..0x84000"}}));
    // A range starting where the scratch ends is accepted.
    config.data_base = 0x84000;
    EXPECT_TRUE(plan_blocked_gemm(config).has_value());
    // A range wholly below the interleaved memory is fine.
    config.data_base = 0x60000;
    config.data_limit = 0x80000;
    EXPECT_TRUE(plan_blocked_gemm(config).has_value());
}

TEST(BlockedGemm, ResidentRangesBesideTheExchangeStagingAreAccepted) {
    // The operands of this plan are staged in [0x50000, 0x54000).
    for (const auto& [base, limit] :
         {std::pair{0x40000u, 0x50000u}, std::pair{0x54000u, 0x60000u}}) {
        BlockedGemmConfig config = square_f32(128, 64);
        config.data_base = base;
        config.data_limit = limit;
        // Ranges ending exactly at 0x50000 or starting exactly at 0x54000 touch the window without
        // overlapping it, so both plan.
        EXPECT_TRUE(plan_blocked_gemm(config).has_value()) << std::hex << base;
    }
}

TEST(BlockedGemm, RefusesAnOversizedPlanBeforeBuildingAnyOfIt) {
    // 4096 x 65520 x 65472 in FP16 over 1472 tiles: hundreds of millions of records, far more
    // than the data range holds.
    const BlockedGemmConfig config{.rows = 4096,
                                   .inner_dimension = 65520,
                                   .columns = 65472,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 16,
                                   .row_block_dimension = 64,
                                   .tile_count = 1472,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .data_type = GemmDataType::F16{}};
    // The test requires a memory error for tile 0, not a plan and not another error kind.
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
    ASSERT_FALSE(plan.has_value());
    // get_if yields null when the error holds another alternative of the variant, which fails the
    // next assertion.
    const auto* memory = std::get_if<CompileError::Memory>(&plan.error().value);
    ASSERT_NE(memory, nullptr) << plan.error();
    EXPECT_TRUE(memory->message.starts_with("GEMM resident data exhausts tile 0: 0x"))
        << memory->message;
}

}  // namespace
}  // namespace vexa
