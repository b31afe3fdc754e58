// The row-shard operators chained on one growing schedule of the full board, checked for the
// invariants every later stage relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::rowwise {
namespace {

// The first test asks for TILES × 12 rows in 12-row blocks, enough for one shard on every tile of
// the board.
constexpr std::uint16_t TILES = 1472;
// The data range runs from 0xa0000 to 0xe8000, 0x48000 bytes (288 KiB), shared by activations and
// parameter rows in the first test.
constexpr std::uint32_t DATA_BASE = 0xa0000;
constexpr std::uint32_t DATA_LIMIT = 0xe8000;

// Collects each shard's tensor ID in shard order; the first test uses it to end the residual's
// lifetimes once the add has read it.
std::vector<TensorId> tensors_of(const std::vector<RowShardPlacement>& shards) {
    std::vector<TensorId> tensors;
    tensors.reserve(shards.size());
    for (const RowShardPlacement& shard : shards) {
        tensors.push_back(shard.tensor);
    }
    return tensors;
}

// True only for two allocations on the same tile, both with a nonempty lifetime, whose lifetimes
// overlap and whose byte ranges overlap. Ends are computed in 64 bits so address + size cannot
// wrap. Ranges are half-open: a at 0x1000 with 0x40 bytes and b at 0x1040 do not intersect,
// because 0x1040 < 0x1040 fails. An allocation with live_from >= live_until never conflicts.
bool intersects(const Allocation& a, const Allocation& b) {
    return a.tile == b.tile && a.live_from < a.live_until && b.live_from < b.live_until &&
           lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
           a.address < std::uint64_t{b.address} + b.size &&
           b.address < std::uint64_t{a.address} + a.size;
}

// Allocations on one tile whose lifetimes overlap never share a byte, every tile is inside the
// schedule, and every staging buffer names an exchange phase it lives in.
void expect_sound(const Schedule& schedule) {
    // The pointers into schedule.allocations stay valid because the vector is not modified here;
    // grouping by tile means only same-tile pairs are ever compared.
    std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
    for (const Allocation& allocation : schedule.allocations) {
        // ASSERT_* in a void helper returns from it on failure, so later checks never index an
        // out-of-range tile or phase.
        ASSERT_LT(allocation.tile, schedule.tile_count) << allocation;
        by_tile[allocation.tile].push_back(&allocation);
        // Only staging buffers report a phase; each must fall inside the phase list, name an
        // exchange phase and become live at that phase.
        if (auto phase = allocation.kind.staging_phase()) {
            ASSERT_LT(*phase, schedule.phases.size()) << allocation;
            EXPECT_TRUE(schedule.phases[*phase].is_exchange()) << allocation;
            EXPECT_EQ(allocation.live_from, *phase) << allocation;
        }
    }
    for (auto& [tile, allocations] : by_tile) {
        // Sorting by address is what lets the inner loop stop at the first allocation starting at
        // or past a's end.
        std::ranges::sort(allocations, {}, &Allocation::address);
        for (std::size_t i = 0; i < allocations.size(); ++i) {
            const Allocation& a = *allocations[i];
            // Sorted by address: once one starts past a's end, all later ones do.
            for (std::size_t j = i + 1; j < allocations.size() &&
                                        allocations[j]->address < std::uint64_t{a.address} + a.size;
                 ++j) {
                EXPECT_FALSE(intersects(a, *allocations[j])) << a << " and " << *allocations[j];
            }
        }
    }
}

// Every allocation from position `first` on shares no byte with any other allocation live at the
// same time on its tile.
void expect_apart_from_live_storage(const Schedule& schedule, std::size_t first) {
    // Quadratic: each allocation from first on is checked against every allocation, earlier ones
    // and other new ones alike; i == j is skipped so an allocation is not compared with itself.
    const std::vector<Allocation>& allocations = schedule.allocations;
    for (std::size_t i = first; i < allocations.size(); ++i) {
        for (std::size_t j = 0; j < allocations.size(); ++j) {
            EXPECT_TRUE(i == j || !intersects(allocations[i], allocations[j]))
                << allocations[i] << " and " << allocations[j];
        }
    }
}

TEST(RowwiseComposition, RepeatedNormAndResidualAddReuseStorageOnTheFullBoard) {
    // One 12-row shard per tile over 1152 columns; epsilon is passed as the float's bit pattern.
    auto plan = plan_affine_layer_norm_f16({.rows = TILES * 12,
                                            .columns = 1152,
                                            .row_block_dimension = 12,
                                            .tile_count = TILES,
                                            .data_base = DATA_BASE,
                                            .data_limit = DATA_LIMIT,
                                            .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)});
    ASSERT_TRUE(plan) << plan.error();
    Schedule schedule = std::move(plan->schedule);
    // The plan's input serves as the first residual and its normalized output as the first
    // activation.
    std::vector<RowShardPlacement> residual = plan->input;
    std::vector<RowShardPlacement> current = plan->output;

    // Each round keeps two activations live per tile and adds one pair of parameter rows, so the
    // 288 KiB data range only holds out because ended storage is reused.
    std::set<std::uint16_t> owners{plan->affine[0].tile};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Adds the residual into the current activation's shards; the returned placements become
        // the next round's residual.
        auto sum = append_add_f16_row_shards_in_place(schedule, current, residual);
        ASSERT_TRUE(sum) << sum.error();
        // The residual has now been read, so its lifetimes end here; without this the old
        // residuals would stay live and the data range would not hold out.
        ASSERT_TRUE(end_tensor_lifetimes(schedule, tensors_of(residual)));
        // Each round's parameter rows are placed through an arena equal to the activations' data
        // range, and the owner tile is chosen afresh.
        auto norm =
            append_affine_layer_norm_f16(schedule, *sum,
                                         {.data_base = DATA_BASE,
                                          .data_limit = DATA_LIMIT,
                                          .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)},
                                         MemoryArena{DATA_BASE, DATA_LIMIT});
        ASSERT_TRUE(norm) << norm.error();
        residual = std::move(*sum);
        current = std::move(norm->output);
        // Records the owner so the end of the test can count distinct owners: the plan's one plus
        // one per round.
        owners.insert(norm->affine[0].tile);
    }
    // Every pair of parameter rows adds resident pressure to its tile, so no tile owns two.
    EXPECT_EQ(owners.size(), 13u);
    expect_sound(schedule);
    // Two phases from the plan plus four per round: the norm appends an exchange and a compute
    // phase, so the add accounts for the other two; 2 + 48 = 50.
    EXPECT_EQ(schedule.phases.size(), 2u + 12 * 4);
}

TEST(RowwiseComposition, GeluFollowsAPlannedGemmOnTheTilesOfItsOutput) {
    // A 24 × 64 by 64 × 192 FP16 product blocked 12 rows by 64 columns over 4 tiles, so every
    // output block has the 64 columns the GeLU requires.
    auto gemm = plan_blocked_gemm({.rows = 24,
                                   .inner_dimension = 64,
                                   .columns = 192,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 64,
                                   .row_block_dimension = 12,
                                   .tile_count = 4,
                                   .data_base = DATA_BASE,
                                   .data_limit = DATA_LIMIT,
                                   .data_type = GemmDataType::F16{}});
    ASSERT_TRUE(gemm) << gemm.error();
    Schedule schedule = std::move(gemm->schedule);
    // Counts taken before the GeLU, so the checks below isolate exactly what it appends.
    const std::size_t gemm_phases = schedule.phases.size();
    const std::size_t gemm_allocations = schedule.allocations.size();

    auto hidden = append_c16_to_a16_blocks_gelu_f16(schedule, gemm->output, DATA_BASE, DATA_LIMIT);
    ASSERT_TRUE(hidden) << hidden.error();

    // Each result keeps its source block's tile and block column, in the same order.
    ASSERT_EQ(hidden->size(), gemm->output.size());
    for (std::size_t i = 0; i < hidden->size(); ++i) {
        EXPECT_EQ((*hidden)[i].tile, gemm->output[i].tile);
        EXPECT_EQ((*hidden)[i].block_column, gemm->output[i].block_column);
    }
    // The GeLU adds exactly one compute phase, with one command per output block.
    ASSERT_EQ(schedule.phases.size(), gemm_phases + 1);
    EXPECT_EQ(schedule.phases.back().compute()->commands.size(), gemm->output.size());
    // The planned GEMM registers views inside its own blocks, so only the results are checked.
    expect_apart_from_live_storage(schedule, gemm_allocations);
}

TEST(RowwiseComposition, LowersWithParametersReadFromTheExchangeWindowAwayFromTheOwner) {
    // 40 rows in 12-row blocks give shards of 12, 12, 12 and 4 rows, one per tile.
    auto plan = plan_affine_layer_norm_f16({.rows = 40,
                                            .columns = 64,
                                            .row_block_dimension = 12,
                                            .tile_count = 4,
                                            .data_base = DATA_BASE,
                                            .data_limit = DATA_LIMIT,
                                            .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)});
    ASSERT_TRUE(plan) << plan.error();
    // A residual whose shards each live one tile further round.
    std::vector<RowShardPlacement> residual = plan->input;
    // Each residual shard moves to the next tile (tile 3 wraps to 0), takes a tensor ID 100 higher
    // so it clashes with none of the plan's, sits 0x10000 above the data base, and is registered
    // as home storage.
    for (RowShardPlacement& shard : residual) {
        shard.tile = static_cast<std::uint16_t>((shard.tile + 1) % 4);
        shard.tensor = TensorId{shard.tensor.value + 100};
        shard.address = DATA_BASE + 0x10000;
        plan->schedule.allocations.push_back(
            Allocation{.tensor = shard.tensor,
                       .tile = shard.tile,
                       .address = shard.address,
                       .size = static_cast<std::uint32_t>(shard.bytes()),
                       .kind = AllocationKind::Home{}});
    }
    // The add pairs each output shard with a residual shard held on a different tile.
    ASSERT_TRUE(append_add_f16_row_shards_in_place(plan->schedule, plan->output, residual));

    auto programs = lower_tile_programs(plan->schedule, exchange::Topology::m420());
    ASSERT_TRUE(programs) << programs.error();
    expect_verified(plan->schedule);
    expect_programs_verified(plan->schedule, *programs);
    // One lowered program per tile of the 4-tile schedule.
    ASSERT_EQ(programs->size(), 4u);
    const std::uint16_t owner = plan->affine[0].tile;
    for (const LoweredTileProgram& program : *programs) {
        SCOPED_TRACE(program.tile);
        const LoweredComputeCommand* norm = nullptr;
        for (const LoweredTileStep& step : program.steps) {
            // Phase 0 is the norm's parameter exchange and phase 1 its compute phase; the add's
            // phases come later, so phase 1 picks out the norm command.
            if (step.compute() && step.compute()->command->phase == 1) {
                norm = step.compute()->command.get();
            }
        }
        ASSERT_NE(norm, nullptr);
        // The norm's second input is the parameter rows: the owner reads them at their home
        // address, every other tile reads its staged copy at 0x50000.
        EXPECT_EQ(norm->input_addresses[1],
                  program.tile == owner ? plan->affine[0].address : 0x50000u);
        // Each tile holds one shard, so tile t writes the plan's output shard t.
        EXPECT_EQ(norm->output_address, plan->output[program.tile].address);
    }
}

}  // namespace
}  // namespace vexa::rowwise
