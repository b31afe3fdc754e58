// Self-checks of GEMMs appended to a growing schedule: re-placement next to the parent's storage,
// block-distributed FP16 inputs and the per-column-block bias.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "fixtures.hpp"
#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

TEST(gemm, appended_gemm_rotation_avoids_resident_tile_pressure) {
    // 12 x 64 x 128 FP16 on four tiles: two 64 x 64 weight blocks of 8192 bytes, which the
    // stand-alone plan puts on tiles 1 and 2.
    const BlockedGemmConfig config{.rows = 12,
                                   .inner_dimension = 64,
                                   .columns = 128,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 64,
                                   .row_block_dimension = 12,
                                   .tile_count = 4,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .data_type = GemmDataType::F16{}};
    Result<BlockedGemmPlan> standalone = plan_blocked_gemm(config);
    ASSERT_TRUE(standalone.has_value()) << standalone.error();
    ASSERT_EQ(standalone->right.size(), 2u);
    ASSERT_EQ(standalone->right[0].tile, 1);
    ASSERT_EQ(standalone->right[1].tile, 2);
    // Tile 1 already holds resident bytes.
    Schedule schedule{.allocations = {resident_home(0, 1, 0xa0000, 128)}, .tile_count = 4};

    Result<AppendedBlockedGemm> appended =
        append_blocked_gemm(schedule, config, MemoryArena{0xa0000, 0xe8000});
    ASSERT_TRUE(appended.has_value()) << appended.error();
    expect_verified(schedule);
    ASSERT_EQ(appended->right.size(), 2u);
    const auto rotation = static_cast<std::uint16_t>((appended->right[0].tile + 3) % 4);
    EXPECT_EQ(appended->right[1].tile, (2 + rotation) % 4);
    EXPECT_NE(rotation, 0);
    EXPECT_NE(rotation, 3);
    EXPECT_EQ(rotation, 1);

    // Under the chosen rotation the busy tile 1 receives no weight block.
    std::vector<std::uint64_t> loads{0, 128, 0, 0};
    for (const BlockPlacement& block : appended->right) {
        loads[block.tile] += block.rows * block.columns * 2u;
    }
    EXPECT_EQ(loads, (std::vector<std::uint64_t>{0, 128, 8192, 8192}));
}

// An FP16 GEMM of `rows` x `inner` x 64 in 64-wide blocks and 12-row row blocks on two tiles,
// with its data in [0xb0000, 0xe8000).
BlockedGemmConfig two_tile_f16(std::uint16_t rows, std::uint16_t inner) {
    return BlockedGemmConfig{.rows = rows,
                             .inner_dimension = inner,
                             .columns = 64,
                             .block_dimension = 64,
                             .inner_block_dimension = 64,
                             .row_block_dimension = 12,
                             .tile_count = 2,
                             .data_base = 0xb0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F16{},
                             .retain_profile_metadata = true};
}

// A 12 x 64 FP16 A16 block.
BlockPlacement a16_block(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                         std::uint16_t block_row, std::uint16_t block_column) {
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = address,
                          .block_row = block_row,
                          .block_column = block_column,
                          .row_start = static_cast<std::uint16_t>(12 * block_row),
                          .rows = 12,
                          .column_start = static_cast<std::uint16_t>(64 * block_column),
                          .columns = 64};
}

TEST(gemm, distributed_a16_blocks_feed_gemm_without_a_full_row_shard) {
    Schedule schedule{.allocations = {resident_home(0, 1, 0xa0000, 1536)}, .tile_count = 2};
    const std::vector<BlockPlacement> input{a16_block(0, 1, 0xa0000, 0, 0)};

    Result<AppendedBlockedGemm> gemm = append_blocked_gemm_f16_with_a16_blocks(
        schedule, input, two_tile_f16(12, 64), MemoryArena{0xb0000, 0xe8000});
    ASSERT_TRUE(gemm.has_value()) << gemm.error();
    expect_verified(schedule);
    ASSERT_EQ(gemm->output.size(), 1u);

    ASSERT_GE(schedule.phases.size(), 2u);
    const Phase::Exchange* exchange = schedule.phases[0].exchange();
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->transfers.size(), 1u);
    const Phase::Compute* compute = schedule.phases[1].compute();
    ASSERT_NE(compute, nullptr);
    ASSERT_EQ(compute->commands.size(), 1u);

    // The placed left block lives only around the GEMM.
    const TensorId placed = compute->commands[0].output;
    std::size_t placed_homes = 0;
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tensor == placed && allocation.kind.is_home()) {
            EXPECT_GT(allocation.live_from, 0u) << allocation;
            EXPECT_NE(allocation.live_until, END_OF_PROGRAM) << allocation;
            ++placed_homes;
        }
    }
    EXPECT_EQ(placed_homes, 1u);

    // Once the outputs have been consumed, nothing inside their storage stays live to the end.
    std::vector<TensorId> outputs;
    for (const BlockPlacement& block : gemm->output) {
        outputs.push_back(block.tensor);
    }
    ASSERT_TRUE(rowwise::end_tensor_lifetimes(schedule, outputs));
    for (const BlockPlacement& block : gemm->output) {
        const std::uint32_t end = block.address + block.rows * block.columns * 2u;
        for (const Allocation& allocation : schedule.allocations) {
            const bool inside = allocation.tile == block.tile && allocation.kind.is_home() &&
                                allocation.address >= block.address &&
                                allocation.address + allocation.size <= end;
            if (inside) {
                EXPECT_NE(allocation.live_until, END_OF_PROGRAM) << allocation;
            }
        }
    }
}

TEST(gemm, distributed_a16_prelude_assigns_disjoint_staging_ranges) {
    // A 24 x 192 operand as six 12 x 64 A16 blocks: block (g, s) is tensor 3g + s, on tile 1 when
    // that number is even and on tile 0 when odd, packed from 0xa0000 on each tile. The GEMM's
    // left block with the same number lives on the other tile, so every block is staged.
    Schedule schedule{.tile_count = 2};
    std::vector<BlockPlacement> input;
    std::vector<std::uint32_t> next{0xa0000, 0xa0000};
    for (std::uint16_t g = 0; g < 2; ++g) {
        for (std::uint16_t s = 0; s < 3; ++s) {
            const std::uint64_t tensor = 3 * g + s;
            const std::uint16_t tile = tensor % 2 == 0 ? 1 : 0;
            input.push_back(a16_block(tensor, tile, next[tile], g, s));
            schedule.allocations.push_back(resident_home(tensor, tile, next[tile], 1536));
            next[tile] += 1536;
        }
    }

    Result<AppendedBlockedGemm> gemm = append_blocked_gemm_f16_with_a16_blocks(
        schedule, input, two_tile_f16(24, 192), MemoryArena{0xb0000, 0xe8000});
    ASSERT_TRUE(gemm.has_value()) << gemm.error();
    expect_verified(schedule);

    std::map<std::uint16_t, std::vector<const Allocation*>> staged;
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.kind.staging_phase() == 0) {
            staged[allocation.tile].push_back(&allocation);
        }
    }
    ASSERT_EQ(staged.size(), 2u);
    for (auto& [tile, ranges] : staged) {
        SCOPED_TRACE(tile);
        ASSERT_GT(ranges.size(), 1u);
        std::ranges::sort(ranges, {}, &Allocation::address);
        std::vector<std::uint32_t> addresses;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            addresses.push_back(ranges[i]->address);
            if (i > 0) {
                EXPECT_LE(ranges[i - 1]->address + ranges[i - 1]->size, ranges[i]->address);
            }
        }
        EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0x50000, 0x50000 + 1536, 0x50000 + 3072}));
    }
}

TEST(gemm, c16_bias_is_stored_once_per_column_block_and_shared_across_rows) {
    // Four 12 x 64 output blocks: block (g, s) is tensor 2g + s on tile 2g + s.
    Schedule schedule{.tile_count = 4};
    std::vector<BlockPlacement> output;
    for (std::uint16_t g = 0; g < 2; ++g) {
        for (std::uint16_t s = 0; s < 2; ++s) {
            const auto tile = static_cast<std::uint16_t>(2 * g + s);
            output.push_back(a16_block(tile, tile, 0xa0000, g, s));
            schedule.allocations.push_back(resident_home(tile, tile, 0xa0000, 1536));
        }
    }

    Result<std::vector<BlockPlacement>> bias =
        append_bias_f16_c16(schedule, output, MemoryArena{0xa0000, 0xe8000});
    ASSERT_TRUE(bias.has_value()) << bias.error();
    expect_verified(schedule);

    ASSERT_EQ(bias->size(), 2u);
    for (std::uint16_t column = 0; column < 2; ++column) {
        const BlockPlacement& b = (*bias)[column];
        EXPECT_EQ(b.tensor, TensorId{4u + column});
        EXPECT_EQ(b.tile, column);
        EXPECT_EQ(b.address, 0xa0000u + 1536);
        EXPECT_EQ(b.block_column, column);
        EXPECT_EQ(b.rows, 1);
        EXPECT_EQ(b.columns, 64);
    }

    ASSERT_EQ(schedule.phases.size(), 2u);
    const Phase::Exchange* exchange = schedule.phases[0].exchange();
    ASSERT_NE(exchange, nullptr);
    ASSERT_EQ(exchange->transfers.size(), 2u);
    EXPECT_EQ(exchange->transfers[0].destination_tile, 2);
    EXPECT_EQ(exchange->transfers[1].destination_tile, 3);
    const Phase::Compute* compute = schedule.phases[1].compute();
    ASSERT_NE(compute, nullptr);
    ASSERT_EQ(compute->commands.size(), 4u);
    for (const KernelCommand& command : compute->commands) {
        EXPECT_EQ(command.specialization.operation, "add_bias_f16_c16");
    }
}

}  // namespace
}  // namespace vexa
