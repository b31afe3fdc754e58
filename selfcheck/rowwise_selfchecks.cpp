// Self-checks of the row-shard operators: affine layer norm, residual add, blocked GeLU and the
// lifetime helpers of composed schedules.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <numeric>
#include <vector>

#include "fixtures.hpp"
#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

using rowwise::RowShardPlacement;

// Checks the row-shard operators against their planners and the schedule verifier. The cases are a
// layer norm whose rows do not divide evenly into blocks, storage reuse after
// end_tensor_lifetimes, make_tensors_resident widening a lifetime, an in-place add that exchanges
// only remote shards, and a blocked GeLU that keeps each output on its input's tile. Each test
// builds or appends to a Schedule and asserts the returned placements; most then verify the
// resulting schedule.
constexpr std::uint32_t DATA_BASE = 0xa0000;
constexpr std::uint32_t DATA_LIMIT = 0xe8000;
// The float epsilon is passed to the planners as its bit pattern.
const std::uint32_t EPSILON_BITS = std::bit_cast<std::uint32_t>(1e-6f);

TEST(rowwise, affine_layer_norm_balances_non_divisible_rows) {
    auto plan = rowwise::plan_affine_layer_norm_f16({.rows = 729,
                                                     .columns = 1152,
                                                     .row_block_dimension = 12,
                                                     .tile_count = 1472,
                                                     .data_base = DATA_BASE,
                                                     .data_limit = DATA_LIMIT,
                                                     .epsilon_bits = EPSILON_BITS});
    ASSERT_TRUE(plan) << plan.error();
    expect_verified(plan->schedule);

    // 729 rows in blocks of 12 give 60 full shards covering 720 rows plus one 9-row shard, 61 in
    // all.
    ASSERT_EQ(plan->input.size(), 61u);
    const std::uint32_t rows =
        std::accumulate(plan->input.begin(), plan->input.end(), std::uint32_t{0},
                        [](std::uint32_t sum, const RowShardPlacement& s) { return sum + s.rows; });
    EXPECT_EQ(rows, 729u);
    EXPECT_EQ(plan->input.back().rows, 9);
    ASSERT_EQ(plan->output.size(), 61u);
    // Every output shard must start on an 8-byte boundary.
    for (const RowShardPlacement& output : plan->output) {
        EXPECT_EQ(output.address % 8, 0u) << output;
    }
    // The 9-row shard leaves its tile with the least resident data, so it owns the parameters.
    ASSERT_EQ(plan->affine.size(), 2u);
    EXPECT_EQ(plan->affine[0].tile, plan->input.back().tile);
    EXPECT_EQ(plan->affine[1].tile, plan->input.back().tile);
}

TEST(rowwise, appended_norm_reuses_storage_after_tensor_lifetime_ends) {
    Schedule schedule{.tile_count = 1};
    schedule.phases.push_back(Phase::Compute{.op = OpId{0}, .commands = {}});
    schedule.allocations.push_back(resident_home(0, 0, 0xa0000, 128));
    schedule.allocations.push_back(resident_home(1, 0, 0xb0000, 128));

    // With one compute phase, ending tensor 0's lifetime turns it from resident into live 0..1, so
    // its 128 bytes at 0xa0000 are free afterwards.
    ASSERT_TRUE(rowwise::end_tensor_lifetimes(schedule, std::vector{TensorId{0}}));
    EXPECT_EQ(schedule.allocations[0].live_from, 0u);
    EXPECT_EQ(schedule.allocations[0].live_until, 1u);

    const std::vector input{RowShardPlacement{.tile = 0,
                                              .row_start = 0,
                                              .rows = 4,
                                              .columns = 16,
                                              .tensor = TensorId{1},
                                              .address = 0xb0000}};
    // The arena spans only 0xc0 = 192 bytes from 0xa0000, starting at the region tensor 0 held.
    auto norm = rowwise::append_affine_layer_norm_f16(
        schedule, input,
        {.data_base = 0xa0000, .data_limit = 0xa00c0, .epsilon_bits = EPSILON_BITS},
        MemoryArena{0xa0000, 0xa00c0});
    ASSERT_TRUE(norm) << norm.error();
    expect_verified(schedule);

    ASSERT_EQ(norm->affine.size(), 2u);
    ASSERT_EQ(norm->output.size(), 1u);
    // The output reuses tensor 0's freed bytes at 0xa0000, and the first affine buffer follows 128
    // bytes later.
    EXPECT_EQ(norm->affine[0].address, 0xa0000u + 128);
    EXPECT_EQ(norm->output[0].address, 0xa0000u);
    EXPECT_NE(norm->affine[0].address, norm->output[0].address);
}

TEST(rowwise, resident_tensors_cover_the_full_execution_lifetime) {
    Schedule schedule{.tile_count = 1};
    schedule.phases.push_back(Phase::Exchange{});
    schedule.allocations.push_back(Allocation{.tensor = TensorId{4},
                                              .tile = 0,
                                              .address = 0x80000,
                                              .size = 128,
                                              .live_from = 1,
                                              .live_until = 2,
                                              .kind = AllocationKind::Home{}});

    // A home live only 1..2 must become live from phase 0 to END_OF_PROGRAM.
    ASSERT_TRUE(rowwise::make_tensors_resident(schedule, std::vector{TensorId{4}}));

    EXPECT_EQ(schedule.allocations[0].live_from, 0u);
    EXPECT_EQ(schedule.allocations[0].live_until, END_OF_PROGRAM);
}

TEST(rowwise, row_sharded_add_stages_only_remote_sources) {
    auto shard = [](std::uint16_t tile, std::uint16_t row_start, std::uint64_t tensor,
                    std::uint32_t address) {
        return RowShardPlacement{.tile = tile,
                                 .row_start = row_start,
                                 .rows = 4,
                                 .columns = 16,
                                 .tensor = TensorId{tensor},
                                 .address = address};
    };
    Schedule schedule{.tile_count = 3};
    // Destination rows 0..3 are on tile 0 and rows 4..7 on tile 1. The source's rows 0..3 are also
    // on tile 0, but its rows 4..7 are on tile 2, so only that shard is remote.
    const std::vector destination{shard(0, 0, 0, 0x90000), shard(1, 4, 1, 0x90000)};
    const std::vector source{shard(0, 0, 2, 0x90100), shard(2, 4, 3, 0x90100)};
    // Every shard is resident in its own storage.
    for (const auto* shards : {&destination, &source}) {
        for (const RowShardPlacement& s : *shards) {
            // Each shard gets a resident home sized from the shard's bytes.
            schedule.allocations.push_back(resident_home(s.tensor.value, s.tile, s.address,
                                                         static_cast<std::uint32_t>(s.bytes())));
        }
    }

    auto result = rowwise::append_add_f16_row_shards_in_place(schedule, destination, source);
    ASSERT_TRUE(result) << result.error();

    // The add is in place, so the returned placements are the destination shards.
    EXPECT_EQ(*result, destination);
    ASSERT_EQ(schedule.phases.size(), 2u);
    ASSERT_TRUE(schedule.phases[0].is_exchange());
    const std::vector<Transfer>& transfers = schedule.phases[0].exchange()->transfers;
    // Only the 2 -> 1 transfer is exchanged, and the tile-0 source is read where it lies. A
    // compute phase then holds one command per destination shard.
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].source_tile, 2);
    EXPECT_EQ(transfers[0].destination_tile, 1);
    ASSERT_TRUE(schedule.phases[1].is_compute());
    EXPECT_EQ(schedule.phases[1].compute()->commands.size(), 2u);
    expect_lowers_verified(schedule);
}

TEST(rowwise, blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime) {
    // Each block is 13 rows by 64 columns on its own tile at DATA_BASE. 13 x 64 x 2 = 1664 bytes,
    // the size of each resident home below.
    auto c16_block = [](std::uint16_t tile) {
        return BlockPlacement{.tensor = TensorId{tile},
                              .tile = tile,
                              .address = DATA_BASE,
                              .block_row = 0,
                              .block_column = tile,
                              .row_start = 0,
                              .rows = 13,
                              .column_start = static_cast<std::uint16_t>(64 * tile),
                              .columns = 64};
    };
    const std::vector source{c16_block(0), c16_block(1)};
    Schedule schedule{.tile_count = 2};
    schedule.allocations.push_back(resident_home(0, 0, DATA_BASE, 1664));
    schedule.allocations.push_back(resident_home(1, 1, DATA_BASE, 1664));

    auto result =
        rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, source, DATA_BASE, DATA_LIMIT);
    ASSERT_TRUE(result) << result.error();
    expect_verified(schedule);

    ASSERT_EQ(result->size(), 2u);
    for (std::size_t i = 0; i < source.size(); ++i) {
        const BlockPlacement& output = (*result)[i];
        EXPECT_EQ(output.tile, source[i].tile);
        EXPECT_EQ(output.row_start, source[i].row_start);
        EXPECT_EQ(output.column_start, source[i].column_start);
        // Each output stays on its source's tile at the first address past the resident source
        // block, DATA_BASE + 1664.
        EXPECT_GE(output.address, source[i].address + 1664) << output;
        EXPECT_EQ(output.address, DATA_BASE + 1664) << output;
    }
    ASSERT_EQ(schedule.phases.size(), 1u);
    ASSERT_TRUE(schedule.phases[0].is_compute());
    // One compute phase holds one GeLU command per block.
    EXPECT_EQ(schedule.phases[0].compute()->commands.size(), 2u);
}

}  // namespace
}  // namespace vexa
