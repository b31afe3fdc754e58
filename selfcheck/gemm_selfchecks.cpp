// Self-checks of the vexa21 memory policy and the blocked GEMM planner.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

// ordinary_low_base = 0x4c000 + 7 x 0x4000 = 0x68000, the start of the expected OrdinaryLow arena.
// The arenas come back in the order the regions were requested (High, Low, Interleaved), in both
// the resident and transient lists.
TEST(memory, vexa21_policy_maps_named_regions_without_overlap) {
    const std::uint32_t ordinary_low_base = 0x4c000 + 7 * 0x4000;
    const std::array regions{Vexa21MemoryRegion::OrdinaryHigh, Vexa21MemoryRegion::OrdinaryLow,
                             Vexa21MemoryRegion::Interleaved};
    Result<MemoryPolicy> policy =
        MemoryPolicy::vexa21(ordinary_low_base, VEXA21_DATA_LIMIT, regions, regions);
    ASSERT_TRUE(policy.has_value()) << policy.error();
    const std::vector<MemoryArena> expected{
        {0x88000, 0xe8000}, {0x68000, 0x80000}, {0x80000, 0x88000}};
    EXPECT_EQ(policy->resident, expected);
    EXPECT_EQ(policy->transient, expected);
    // Each arena must be nonempty and share no address with any earlier arena under the half-open
    // overlap test.
    for (std::size_t i = 0; i < policy->resident.size(); ++i) {
        const MemoryArena& a = policy->resident[i];
        EXPECT_LT(a.base, a.limit);
        for (std::size_t j = 0; j < i; ++j) {
            const MemoryArena& b = policy->resident[j];
            EXPECT_FALSE(a.base < b.limit && b.base < a.limit) << a << " overlaps " << b;
        }
    }

    // Naming the same region twice in the resident list makes the policy fail with an SRAM bounds
    // error rather than produce overlapping arenas.
    const std::array repeated{Vexa21MemoryRegion::OrdinaryHigh, Vexa21MemoryRegion::OrdinaryHigh};
    Result<MemoryPolicy> rejected =
        MemoryPolicy::vexa21(ordinary_low_base, VEXA21_DATA_LIMIT, repeated, regions);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(to_string(rejected.error()),
              "SRAM allocation failed: invalid allocatable VEXA21 SRAM bounds");
}

// The square shapes the tuning rule is exercised on, with 64-column blocks of 32-long inner blocks
// on all 1472 tiles.
constexpr std::array<std::uint16_t, 8> TUNED_DIMENSIONS{64, 128, 256, 1024, 1920, 2048, 2304, 4096};
constexpr std::uint16_t ALL_TILES = 1472;

TEST(gemm, gemm_tuning_candidates_are_feasible_and_layout_distinct) {
    for (std::uint16_t d : TUNED_DIMENSIONS) {
        SCOPED_TRACE(d);
        // These are candidate row-block heights for a d x d by d x d product with 32-long inner
        // blocks and 64-column blocks on all tiles, listed in ascending order.
        const std::vector<std::uint16_t> candidates =
            gemm_row_block_candidates(d, 32, d, 64, ALL_TILES);
        ASSERT_FALSE(candidates.empty());
        std::vector<std::uint32_t> row_blocks;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // Feasible: the 32768-byte accumulator bound over 64 FP32 columns is 128 rows.
            EXPECT_GE(candidates[i], 12);
            EXPECT_LE(candidates[i], 128);
            if (i > 0) {
                EXPECT_LT(candidates[i - 1], candidates[i]);
            }
            // blocks = ceil(d / candidate). For d = 4096 and candidate 90 this gives 46 blocks,
            // whose balanced height 4096 / 46 = 89 still reaches 12. Two candidates with the same
            // block count would lay rows out identically, so block counts must be unique.
            const std::uint32_t blocks = (d + candidates[i] - 1u) / candidates[i];
            EXPECT_GE(d / blocks, 12u);
            EXPECT_EQ(std::ranges::count(row_blocks, blocks), 0) << "repeated count " << blocks;
            row_blocks.push_back(blocks);
        }
        // The chosen height must be one of the candidates.
        const std::optional<std::uint16_t> chosen = choose_gemm_row_block(d, 32, d, 64, ALL_TILES);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(std::ranges::count(candidates, *chosen), 1);
    }
    // A 65-wide problem has no feasible row block, so the chooser returns nullopt instead of a
    // height.
    EXPECT_EQ(choose_gemm_row_block(65, 32, 65, 64, ALL_TILES), std::nullopt);
}

// Builds a square d x d problem on all tiles in the 0xa0000-0xe8000 window with 64-column blocks,
// using the given inner block, row block and element type.
BlockedGemmConfig square_gemm(std::uint16_t d, std::uint16_t inner_block, std::uint16_t row_block,
                              GemmDataType type) {
    return BlockedGemmConfig{.rows = d,
                             .inner_dimension = d,
                             .columns = d,
                             .block_dimension = 64,
                             .inner_block_dimension = inner_block,
                             .row_block_dimension = row_block,
                             .tile_count = ALL_TILES,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = type,
                             .retain_profile_metadata = true};
}

// substr clamps its length to the text, so a prefix longer than the text compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The allocations of one tensor on one tile.
using AllocationsByPlace = std::map<std::pair<TensorId, std::uint16_t>, std::vector<Allocation>>;

// A tensor can have more than one allocation on a tile, so each place keeps a list in schedule
// order.
AllocationsByPlace by_place(const Schedule& schedule) {
    AllocationsByPlace places;
    for (const Allocation& allocation : schedule.allocations) {
        places[{allocation.tensor, allocation.tile}].push_back(allocation);
    }
    return places;
}

TEST(gemm, blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies) {
    // A 128 x 128 F32 product with 32-long inner blocks and 64-row blocks.
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(square_gemm(128, 32, 64, GemmDataType::F32{}));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_verified(plan->schedule);
    const Schedule& schedule = plan->schedule;
    EXPECT_FALSE(plan->left.empty());
    EXPECT_FALSE(plan->right.empty());
    ASSERT_FALSE(plan->output.empty());

    std::set<std::uint16_t> output_tiles;
    for (const BlockPlacement& output : plan->output) {
        // Outputs stay inside the data window and avoid the interleaved base, and no tile holds
        // two of them.
        EXPECT_GE(output.address, 0xa0000u);
        EXPECT_LT(output.address, 0xe8000u);
        EXPECT_NE(output.address, VEXA21_INTERLEAVED_MEMORY_BASE);
        EXPECT_TRUE(output_tiles.insert(output.tile).second)
            << "two outputs on tile " << output.tile;
    }

    // Phases alternate exchange then compute, so the count is even and the schedule ends with an
    // exchange followed by a compute.
    const std::size_t count = schedule.phases.size();
    ASSERT_GE(count, 2u);
    EXPECT_TRUE(schedule.phases[count - 2].is_exchange());
    EXPECT_TRUE(schedule.phases[count - 1].is_compute());
    ASSERT_EQ(count % 2, 0u);
    for (std::size_t phase = 0; phase + 2 < count; phase += 2) {
        EXPECT_TRUE(schedule.phases[phase].is_exchange()) << phase;
        EXPECT_TRUE(schedule.phases[phase + 1].is_compute()) << phase + 1;
    }

    // Every transfer leaves from the tensor's copy on the source tile and lands in a staging
    // region of its phase; every command finds its inputs on its own tile when it runs.
    const AllocationsByPlace places = by_place(schedule);
    // Returns a copy of that place's allocations, or an empty list when the tensor has none on the
    // tile.
    auto allocations_of = [&](TensorId tensor, std::uint16_t tile) {
        auto found = places.find({tensor, tile});
        return found != places.end() ? found->second : std::vector<Allocation>{};
    };
    // The phase index is 64-bit unsigned so it compares directly with live_from and live_until.
    for (std::uint64_t phase = 0; phase < count; ++phase) {
        if (const Phase::Exchange* exchange = schedule.phases[phase].exchange()) {
            for (const Transfer& transfer : exchange->transfers) {
                // Transfer sizes are bounded in 4-byte words, and no transfer stays on its own
                // tile.
                EXPECT_LE(transfer.bytes, exchange::MAX_TRANSFER_WORDS * 4);
                EXPECT_NE(transfer.source_tile, transfer.destination_tile);
                const auto sources = allocations_of(transfer.tensor, transfer.source_tile);
                EXPECT_TRUE(std::ranges::any_of(sources, [&](const Allocation& a) {
                    // The source tile must hold a home copy that is live at this phase, with both
                    // bounds inclusive.
                    return a.kind.is_home() && a.live_from <= phase && phase <= a.live_until;
                })) << transfer;
                const auto destinations =
                    allocations_of(transfer.tensor, transfer.destination_tile);
                EXPECT_TRUE(std::ranges::any_of(destinations, [&](const Allocation& a) {
                    // The destination must hold a staging region for exactly this phase and
                    // exactly the transferred size. staging_phase() is empty for non-staging
                    // kinds, and an empty optional never equals phase.
                    return a.kind.staging_phase() == phase && a.size == transfer.bytes;
                })) << transfer;
            }
            continue;
        }
        for (const KernelCommand& command : schedule.phases[phase].compute()->commands) {
            ASSERT_EQ(command.inputs.size(), 2u);
            const std::string_view operation = command.specialization.operation;
            // GEMM kernels take no arguments. copy_u64 takes its unit count followed by units / 6
            // and units % 6, so 100 units give {100, 16, 4}.
            if (starts_with(operation, "gemm_f32_")) {
                EXPECT_TRUE(command.arguments.empty());
            } else {
                EXPECT_EQ(operation, "copy_u64");
                ASSERT_FALSE(command.specialization.shape.empty());
                const auto units = static_cast<std::uint32_t>(command.specialization.shape[0]);
                EXPECT_EQ(command.arguments,
                          (std::vector<std::uint32_t>{units, units / 6, units % 6}));
            }
            for (const char* key : {"label", "wave", "output_block_row", "output_block_column"}) {
                EXPECT_TRUE(command.metadata.contains(key)) << key;
            }
            // An input counts as present if it has a home on the tile or a copy that became live
            // in an earlier phase, such as one staged by the preceding exchange.
            for (TensorId input : command.inputs) {
                const auto found = allocations_of(input, command.tile);
                EXPECT_TRUE(std::ranges::any_of(
                    found,
                    [&](const Allocation& a) {
                        return a.kind.is_home() || (a.live_from < phase && phase <= a.live_until);
                    }))
                    << input << " missing on tile " << command.tile << " in phase " << phase;
            }
        }
    }
}

TEST(gemm, blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment) {
    for (std::uint16_t d : TUNED_DIMENSIONS) {
        SCOPED_TRACE(d);
        const std::optional<std::uint16_t> row_block =
            choose_gemm_row_block(d, 32, d, 64, ALL_TILES);
        ASSERT_TRUE(row_block.has_value());
        BlockedGemmConfig config = square_gemm(d, 32, *row_block, GemmDataType::F32{});
        config.retain_profile_metadata = false;
        Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        expect_verified(plan->schedule);

        // Column-0 outputs are walked in order: each must start where the previous one ended, the
        // last must end at d, and the shortest and longest heights may differ by at most one row.
        std::uint32_t next_row = 0;
        std::uint16_t shortest = 0xffff;
        std::uint16_t longest = 0;
        for (const BlockPlacement& output : plan->output) {
            if (output.block_column != 0) {
                continue;
            }
            EXPECT_EQ(output.row_start, next_row);
            next_row = output.row_start + output.rows;
            shortest = std::min(shortest, output.rows);
            longest = std::max(longest, output.rows);
        }
        EXPECT_EQ(next_row, d);
        EXPECT_LE(longest - shortest, 1);

        // Counts commands per tile and resets the counts for each compute phase; no tile may run
        // more than two commands in one phase.
        std::vector<std::uint8_t> commands_on(config.tile_count);
        for (const Phase& phase : plan->schedule.phases) {
            const Phase::Compute* compute = phase.compute();
            if (compute == nullptr) {
                continue;
            }
            std::ranges::fill(commands_on, 0);
            for (const KernelCommand& command : compute->commands) {
                EXPECT_LE(++commands_on.at(command.tile), 2) << "tile " << command.tile;
            }
        }

        // Only d = 4096 gets the detailed layout check.
        if (d != 4096) {
            continue;
        }
        // Two row blocks of 90 rows and 44 of 89; a 90-row accumulator leaves in parts of 64
        // and 26 rows.
        EXPECT_EQ(*row_block, 90);
        std::vector<std::uint16_t> rows;
        for (const BlockPlacement& output : plan->output) {
            if (output.block_column == 0) {
                rows.push_back(output.rows);
            }
        }
        // 2 x 90 + 44 x 89 = 180 + 3916 = 4096 rows.
        std::vector<std::uint16_t> expected(46, 89);
        expected[0] = expected[1] = 90;
        EXPECT_EQ(rows, expected);
        // The first wave's output exchange moves the 128 tasks of row blocks 0 and 1 first, two
        // parts each.
        const std::size_t first_output_exchange = plan->schedule.phases.size() / 2 - 2;
        const Phase::Exchange* moves = plan->schedule.phases[first_output_exchange].exchange();
        ASSERT_NE(moves, nullptr);
        ASSERT_GE(moves->transfers.size(), 256u);
        // 64-column blocks give 4096 / 64 = 64 tasks per row block, so 128 for two row blocks. The
        // parts carry 64 x 64 x 4 = 16384 and 26 x 64 x 4 = 6656 bytes between the same pair of
        // tiles.
        for (std::size_t task = 0; task < 128; ++task) {
            const Transfer& top = moves->transfers[2 * task];
            const Transfer& rest = moves->transfers[2 * task + 1];
            EXPECT_EQ(top.bytes, 64u * 64 * 4) << task;
            EXPECT_EQ(rest.bytes, 26u * 64 * 4) << task;
            EXPECT_EQ(top.source_tile, rest.source_tile);
            EXPECT_EQ(top.destination_tile, rest.destination_tile);
        }
    }
}

TEST(gemm, blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels) {
    // The same shape is planned in F32 and in F16. The allocations must line up one for one on
    // tensor and tile, with each F16 allocation half the F32 size.
    Result<BlockedGemmPlan> f32 = plan_blocked_gemm(square_gemm(128, 64, 64, GemmDataType::F32{}));
    Result<BlockedGemmPlan> f16 = plan_blocked_gemm(square_gemm(128, 64, 64, GemmDataType::F16{}));
    ASSERT_TRUE(f32.has_value()) << f32.error();
    ASSERT_TRUE(f16.has_value()) << f16.error();
    expect_verified(f32->schedule);
    expect_verified(f16->schedule);
    const std::vector<Allocation>& wide = f32->schedule.allocations;
    const std::vector<Allocation>& half = f16->schedule.allocations;
    ASSERT_EQ(wide.size(), half.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        EXPECT_EQ(half[i].tensor, wide[i].tensor) << i;
        EXPECT_EQ(half[i].tile, wide[i].tile) << i;
        EXPECT_EQ(std::uint64_t{half[i].size} * 2, wide[i].size) << i;
    }
    for (const Phase& phase : f16->schedule.phases) {
        // F16 compute phases run only F16 GEMM kernels or copy_u64.
        if (const Phase::Compute* compute = phase.compute()) {
            for (const KernelCommand& command : compute->commands) {
                const std::string_view operation = command.specialization.operation;
                EXPECT_TRUE(starts_with(operation, "gemm_f16_") || operation == "copy_u64")
                    << operation;
            }
        }
    }
}

TEST(gemm, fp8_weight_storage_expands_transiently_before_fp16_gemm) {
    // A 64 x 64 x 64 product on 4 tiles with F16F8Weights, so the right-hand blocks are stored
    // narrow and computed on as F16.
    const BlockedGemmConfig config{.rows = 64,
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
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_verified(plan->schedule);
    const Schedule& schedule = plan->schedule;
    const AllocationsByPlace places = by_place(schedule);

    // Stored weights take one byte per element.
    ASSERT_FALSE(plan->right.empty());
    // The home allocation must sit at the block's recorded address, not merely somewhere on the
    // tile.
    for (const BlockPlacement& right : plan->right) {
        const auto found = places.find({right.tensor, right.tile});
        ASSERT_NE(found, places.end());
        EXPECT_TRUE(std::ranges::any_of(found->second, [&](const Allocation& a) {
            return a.kind.is_home() && a.address == right.address &&
                   a.size == std::uint32_t{right.rows} * right.columns;
        }));
    }

    // Phases come in exchange, expand and GEMM triples, followed by a final exchange and compute
    // pair, so count - 2 is a multiple of 3. A count of at least 5 means at least one triple, as
    // in 5 = 3 + 2.
    const std::size_t count = schedule.phases.size();
    ASSERT_GE(count, 5u);
    ASSERT_EQ((count - 2) % 3, 0u);
    // Checks that every command of one compute phase passes accept. A failing ASSERT inside the
    // lambda returns only from the lambda, so the caller's loop continues.
    auto only = [&](std::size_t phase, auto accept) {
        const Phase::Compute* compute = schedule.phases[phase].compute();
        ASSERT_NE(compute, nullptr) << "phase " << phase;
        ASSERT_FALSE(compute->commands.empty());
        for (const KernelCommand& command : compute->commands) {
            EXPECT_TRUE(accept(command.specialization.operation))
                << command.specialization.operation << " in phase " << phase;
        }
    };
    std::set<TensorId> widened;
    for (std::size_t phase = 0; phase + 2 < count; phase += 3) {
        EXPECT_TRUE(schedule.phases[phase].is_exchange());
        only(phase + 1, [](std::string_view op) { return op == "expand_f8_f143_to_f16"; });
        only(phase + 2, [](std::string_view op) { return starts_with(op, "gemm_f16_"); });
        // The outputs of the expand commands are the widened weight tensors searched for below.
        for (const KernelCommand& command : schedule.phases[phase + 1].compute()->commands) {
            widened.insert(command.output);
        }
    }
    EXPECT_TRUE(schedule.phases[count - 2].is_exchange());
    EXPECT_TRUE(schedule.phases[count - 1].is_compute());

    // The widened copy is twice the stored block and lives in the interleaved memory.
    ASSERT_FALSE(widened.empty());
    const BlockPlacement& first_right = plan->right.front();
    // Two bytes per widened element, so a 64 x 64 block widens to 8192 bytes, twice its stored
    // size.
    const std::uint32_t widened_bytes = std::uint32_t{first_right.rows} * first_right.columns * 2;
    EXPECT_TRUE(std::ranges::any_of(schedule.allocations, [&](const Allocation& a) {
        return widened.contains(a.tensor) && a.size == widened_bytes &&
               a.address >= VEXA21_INTERLEAVED_MEMORY_BASE &&
               a.address + a.size <= VEXA21_INTERLEAVED_MEMORY_LIMIT;
    }));

    // Lowering must give one verified program per tile, 4 here.
    auto programs = lower_tile_programs(schedule, exchange::Topology::m420());
    ASSERT_TRUE(programs) << to_string(programs.error());
    expect_programs_verified(schedule, *programs);
    EXPECT_EQ(programs->size(), schedule.tile_count);
}

}  // namespace
}  // namespace vexa
