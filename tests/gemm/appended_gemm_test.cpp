/*
 * Covers how a stand-alone blocked GEMM plan is moved into a parent schedule's free SRAM and
 * composed onto it. `choose_resident_tile_rotation_in_arenas` counts each tile's occupied bytes
 * inside given arenas. It then picks the tile rotation for the child's resident blocks that
 * minimises the largest load, with ties broken by the sum of squared loads.
 * `plan_appended_blocked_gemm` rotates and re-places the plan around the parent's allocations, and
 * `append_blocked_gemm` also renumbers tensors and composes it. The steps
 * `rotate_gemm_plan_tiles`, `remap_gemm_tensors` and `prepare_appended_gemm_lifetimes` are also
 * tested alone. A brute-force reference checks the rotation choice on random inputs, and each
 * policy carries an occupancy cache that successive appends extend.
 */
#include "vexa/gemm/appended_gemm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gemm/appended_gemm_steps.hpp"
#include "vexa/schedule/compose.hpp"

namespace vexa {
namespace {

// Home record helper; the default lifetime covers the whole program.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t from = 0, std::uint64_t until = END_OF_PROGRAM) {
    return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::Home{}};
}

// 12 x 64 x 64 FP16 in one block of each kind: left on tile 0, right and output on tile 1.
BlockedGemmConfig single_block_f16(std::uint16_t tiles = 2) {
    // The left block is 12 x 64 x 2 = 1536 bytes and the weight block 64 x 64 x 2 = 8192 bytes.
    return BlockedGemmConfig{.rows = 12,
                             .inner_dimension = 64,
                             .columns = 64,
                             .block_dimension = 64,
                             .inner_block_dimension = 64,
                             .row_block_dimension = 12,
                             .tile_count = tiles,
                             .data_base = 0xb0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F16{},
                             .retain_profile_metadata = true};
}

// 48 x 128 x 128 FP16 on 8 tiles: 8 left, 4 right and 8 output blocks, one wave.
BlockedGemmConfig eight_tile_f16() {
    // Profile metadata is off here, unlike the single-block configuration.
    return BlockedGemmConfig{.rows = 48,
                             .inner_dimension = 128,
                             .columns = 128,
                             .block_dimension = 64,
                             .inner_block_dimension = 64,
                             .row_block_dimension = 12,
                             .tile_count = 8,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F16{},
                             .retain_profile_metadata = false};
}

// Each call builds a policy with a fresh, empty occupancy cache, so tests that build separate
// policies do not share cached state.
MemoryPolicy policy(std::vector<MemoryArena> resident, std::vector<MemoryArena> transient,
                    ResidentTileAssignment assignment = ResidentTileAssignment::Balanced{}) {
    return MemoryPolicy{.resident = std::move(resident),
                        .transient = std::move(transient),
                        .resident_tile_assignment = assignment,
                        .allocation_occupancy = {}};
}

// The same single arena serves both resident and transient storage.
MemoryPolicy single_arena(std::uint32_t base, std::uint32_t limit,
                          ResidentTileAssignment assignment = ResidentTileAssignment::Balanced{}) {
    return policy({{base, limit}}, {{base, limit}}, assignment);
}

// First home record of `tensor` on `tile`, or nullptr; staging records are skipped.
const Allocation* find_home(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tensor == tensor && allocation.tile == tile && allocation.kind.is_home()) {
            return &allocation;
        }
    }
    return nullptr;
}

// The rotation a re-placed plan was given, read off its first weight block.
std::uint16_t rotation_of(const BlockedGemmPlan& placed, const BlockedGemmConfig& config) {
    // The stand-alone plan is the unrotated reference for the same configuration.
    const BlockedGemmPlan standalone = *plan_blocked_gemm(config);
    // Adding the tile count before subtracting keeps the unsigned difference non-negative. For
    // example, placed tile 0 against stand-alone tile 1 on 2 tiles gives (0 + 2 - 1) % 2 = 1.
    return static_cast<std::uint16_t>(
        (placed.right[0].tile + config.tile_count - standalone.right[0].tile) % config.tile_count);
}

// Re-places a GEMM and composes it into the parent.
void append_gemm(Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
    Result<AppendedBlockedGemm> gemm = append_blocked_gemm(parent, config, memory);
    // ASSERT in a void helper returns only from the helper; the calling test keeps running after a
    // failure.
    ASSERT_TRUE(gemm.has_value()) << gemm.error();
}

// Each case fixes the parent's allocations, the arenas, and the index of the first allocation
// counted, and expects one rotation.
TEST(ChooseResidentTileRotation, CountsOnlyBytesInsideTheArenas) {
    struct Case {
        std::string name;
        std::vector<Allocation> allocations;
        std::vector<MemoryArena> arenas;
        std::uint64_t allocation_start;
        std::uint16_t rotation;
    };
    // The child's single 64-byte block sits on tile 0 of three.
    const std::vector<Case> cases{
        {"empty parent", {}, {{0xa0000, 0xe8000}}, 0, 0},
        {"busy tile 0", {home(0, 0, 0xa0000, 256)}, {{0xa0000, 0xe8000}}, 0, 1},
        {"busy tiles 0 and 1",
         {home(0, 0, 0xa0000, 256), home(1, 1, 0xa0000, 128)},
         {{0xa0000, 0xe8000}},
         0,
         2},
        {"bytes outside the arena do not count",
         {home(0, 0, 0x90000, 256)},
         {{0xa0000, 0xe8000}},
         0,
         0},
        // Counted whole, tile 0 would be the busiest and the block would go to tile 2.
        {"only the part inside counts",
         {home(0, 0, 0x9fc00, 0x440), home(1, 1, 0xa0000, 128), home(2, 2, 0xa0000, 100)},
         {{0xa0000, 0xe8000}},
         0,
         0},
        {"every arena counts",
         {home(0, 0, 0x88000, 256), home(1, 1, 0xa0000, 128)},
         {{0xa0000, 0xe8000}, {0x88000, 0x90000}},
         0,
         2},
        {"window skips earlier allocations",
         {home(0, 0, 0xa0000, 256), home(1, 1, 0xa0000, 128)},
         {{0xa0000, 0xe8000}},
         1,
         0},
        {"window past the end", {home(0, 0, 0xa0000, 256)}, {{0xa0000, 0xe8000}}, 7, 0},
        {"no arenas", {home(0, 0, 0xa0000, 256)}, {}, 0, 0},
    };
    // 1 row x 32 columns x 2 bytes = 64 bytes on tile 0.
    const std::vector<BlockPlacement> child{{.tile = 0, .rows = 1, .columns = 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Schedule parent{.allocations = c.allocations, .tile_count = 3};
        EXPECT_EQ(
            choose_resident_tile_rotation_in_arenas(parent, child, 2, c.arenas, c.allocation_start),
            c.rotation);
    }
}

TEST(ChooseResidentTileRotation, PrefersTheEvenerSpreadWhenTheLargestLoadTies) {
    // Tile 0 holds 300 bytes, tile 2 holds 100; the two 64-byte child blocks sit on tiles 0 and 1.
    const Schedule parent{.allocations = {home(0, 0, 0xa0000, 300), home(1, 2, 0xa0000, 100)},
                          .tile_count = 4};
    const std::vector<BlockPlacement> child{{.tile = 0, .rows = 1, .columns = 32},
                                            {.tile = 1, .rows = 1, .columns = 32}};
    const std::vector<MemoryArena> arenas{{0xa0000, 0xe8000}};
    // Loads: r0 364,64,100,0; r1 300,64,164,0; r2 300,0,164,64; r3 364,0,100,64.
    // r1 and r2 tie on the largest load and on the squares; the smaller rotation wins.
    EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 0), 1);
    // Making tile 1 busier breaks the tie in favour of rotation 2.
    Schedule busier = parent;
    busier.allocations.push_back(home(2, 1, 0xa0000, 32));
    // Used bytes become 300, 32, 100, 0. Both rotations keep the largest load at 300, but r2's
    // squares (32² + 164² + 64² = 32016) beat r1's (96² + 164² = 36112).
    EXPECT_EQ(choose_resident_tile_rotation_in_arenas(busier, child, 2, arenas, 0), 2);
}

TEST(ChooseResidentTileRotation, CountsTheLargestLoadOnTilesThatReceiveNothing) {
    // Used bytes 0, 128, 64, 256; child blocks of 64 and 128 bytes on tiles 2 and 3.
    // r2 gives loads 64, 256, 64, 256 and r3 gives 0, 192, 192, 256: both have the largest load
    // 256 on tile 3 and equal squares, so r2 wins, although under r3 no receiving tile passes 192.
    const Schedule parent{.allocations = {home(0, 1, 0xa0000, 128), home(1, 2, 0xa0000, 64),
                                          home(2, 3, 0xa0000, 256)},
                          .tile_count = 4};
    const std::vector<BlockPlacement> child{{.tile = 2, .rows = 1, .columns = 32},
                                            {.tile = 3, .rows = 1, .columns = 64}};
    const std::vector<MemoryArena> arenas{{0xa0000, 0xe8000}};
    EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 0), 2);
}

// The choice computed the plain way: every rotation, every tile.
std::uint16_t reference_rotation(std::span<const std::uint64_t> used,
                                 std::span<const BlockPlacement> child,
                                 std::uint32_t element_bytes) {
    const std::size_t tiles = used.size();
    // Bytes the child asks of each of its own tiles: rows x columns x element size.
    std::vector<std::uint64_t> demand(tiles, 0);
    for (const BlockPlacement& block : child) {
        demand[block.tile] += std::uint64_t{block.rows} * block.columns * element_bytes;
    }
    std::pair<std::uint64_t, double> best{0, 0};
    std::uint16_t chosen = 0;
    for (std::size_t r = 0; r < tiles; ++r) {
        std::uint64_t largest = 0;
        double squares = 0;
        for (std::size_t t = 0; t < tiles; ++t) {
            // Under rotation r, tile t receives what the child put on tile (t - r) mod tiles, i.e.
            // child tile c lands on (c + r) % tiles.
            const std::uint64_t load = used[t] + demand[(t + tiles - r) % tiles];
            largest = std::max(largest, load);
            // Squares are summed in double; they only break ties on the largest load.
            squares += static_cast<double>(load) * static_cast<double>(load);
        }
        // Pairs compare the largest load first and then the squares. The strict `<` keeps the
        // smaller rotation on a full tie, and r == 0 seeds the best pair.
        if (r == 0 || std::pair{largest, squares} < best) {
            best = {largest, squares};
            chosen = static_cast<std::uint16_t>(r);
        }
    }
    return chosen;
}

TEST(ChooseResidentTileRotation, AgreesWithTheExhaustiveChoice) {
    // A fixed seed makes the 400 random rounds repeat exactly.
    std::mt19937 random(7);
    // Uniform in [0, bound).
    auto pick = [&](std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random);
    };
    const std::vector<MemoryArena> arenas{{0xa0000, 0xa4000}, {0xb0000, 0xb2000}};
    for (int round = 0; round < 400; ++round) {
        // 1 to 9 tiles.
        const auto tiles = static_cast<std::uint16_t>(1 + pick(9));
        Schedule parent{.tile_count = tiles};
        std::vector<std::uint64_t> used(tiles, 0);
        const std::uint32_t allocations = pick(12);
        for (std::uint32_t i = 0; i < allocations; ++i) {
            // From below the first arena to past the second, some straddling an arena's edge.
            const auto tile = static_cast<std::uint16_t>(pick(tiles));
            // Slots step by 0x400 from 0x9fc00, below the first arena, with odd allocations
            // shifted a further 0x100, so some straddle an arena's edge.
            const std::uint32_t slot = 0x9fc00 + 0x400 * pick(24) + 0x100 * (i % 2);
            // Sizes are multiples of 32 bytes from 32 to 256.
            parent.allocations.push_back(home(i, tile, slot, 32 * (1 + pick(8))));
        }
        // The reference builds its per-tile load from the occupied intervals over the whole
        // program and [0xa0000, 0xb2000). It then counts only the part of each interval inside
        // either arena.
        Result<OccupiedByTile> occupied = occupied_intervals_by_tile(
            parent.allocations, tiles, 0, END_OF_PROGRAM, 0xa0000, 0xb2000);
        ASSERT_TRUE(occupied.has_value());
        for (std::uint16_t t = 0; t < tiles; ++t) {
            for (const OccupiedInterval& interval : (*occupied)[t]) {
                for (const MemoryArena& arena : arenas) {
                    const std::uint32_t start = std::max(interval.start, arena.base);
                    const std::uint32_t end = std::min(interval.end, arena.limit);
                    used[t] += start < end ? end - start : 0;
                }
            }
        }
        std::vector<BlockPlacement> child;
        const std::uint32_t blocks = pick(6);
        for (std::uint32_t i = 0; i < blocks; ++i) {
            // Child blocks are 1 to 4 rows of 32 columns, on random tiles of the parent.
            child.push_back({.tile = static_cast<std::uint16_t>(pick(tiles)),
                             .rows = static_cast<std::uint16_t>(1 + pick(4)),
                             .columns = 32});
        }
        // On a mismatch the trace prints the random allocations and child blocks.
        SCOPED_TRACE(::testing::PrintToString(parent.allocations) +
                     ::testing::PrintToString(child));
        EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 0),
                  reference_rotation(used, child, 2));
    }
}

TEST(ChooseResidentTileRotation, HandlesEdgeInputs) {
    const std::vector<MemoryArena> arenas{{0xa0000, 0xe8000}};
    const std::vector<BlockPlacement> child{{.tile = 3, .rows = 1, .columns = 32}};
    // A default-constructed schedule yields rotation 0 even though the child's block is on tile 3.
    EXPECT_EQ(choose_resident_tile_rotation_in_arenas(Schedule{}, child, 2, arenas, 0), 0);

    const Schedule parent{.tile_count = 3};
    // With three tiles, a child block on tile 3 is out of range and the call fails.
    Result<std::uint16_t> outside =
        choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 0);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(to_string(outside.error()),
              "invalid graph: resident GEMM block on tile 3 is outside the parent's 3 tiles");

    const Schedule stray{.allocations = {home(0, 5, 0xa0000, 64)}, .tile_count = 3};
    // A parent allocation outside its tiles fails, even with no child blocks at all.
    Result<std::uint16_t> bad_parent =
        choose_resident_tile_rotation_in_arenas(stray, {}, 2, arenas, 0);
    ASSERT_FALSE(bad_parent.has_value());
    EXPECT_EQ(to_string(bad_parent.error()),
              "SRAM allocation failed: allocation on tile 5 outside 3 tiles");
}

// The single-block plan is re-placed into an arena above the parent's only allocation.
TEST(PlanAppendedBlockedGemm, ReplacesTheSingleBlockGemmAroundTheParent) {
    // The parent's only allocation lies below the arena, on tile 1.
    const Schedule parent{.allocations = {home(0, 1, 0xa0000, 1536)}, .tile_count = 2};
    const BlockedGemmConfig config = single_block_f16();
    Result<BlockedGemmPlan> plan =
        plan_appended_blocked_gemm(parent, config, single_arena(0xb0000, 0xe8000));
    ASSERT_TRUE(plan.has_value()) << plan.error();

    ASSERT_EQ(plan->left.size(), 1u);
    ASSERT_EQ(plan->right.size(), 1u);
    ASSERT_EQ(plan->output.size(), 1u);
    // A busy tile 1 is not counted here, since its bytes lie below the arena, so the rotation
    // stays 0.
    EXPECT_EQ(rotation_of(*plan, config), 0);
    // The weights go to the top of the arena; left and output blocks to its bottom.
    EXPECT_EQ(plan->right[0].tile, 1);
    // Weights take the top 8192 bytes of the arena; left and output blocks start at its base.
    EXPECT_EQ(plan->right[0].address, 0xe8000u - 8192);
    EXPECT_EQ(plan->left[0].tile, 0);
    EXPECT_EQ(plan->left[0].address, 0xb0000u);
    EXPECT_EQ(plan->output[0].tile, 1);
    EXPECT_EQ(plan->output[0].address, 0xb0000u);

    const Schedule& s = plan->schedule;
    // In the stand-alone plan, tensor 0 is the left block, 1 the weights and 2 the output, and
    // each home moves with its block.
    EXPECT_EQ(find_home(s, TensorId{0}, 0)->address, 0xb0000u);
    EXPECT_EQ(find_home(s, TensorId{1}, 1)->address, 0xe8000u - 8192);
    EXPECT_EQ(find_home(s, TensorId{2}, 1)->address, 0xb0000u);
    // The accumulator (tensor 3) is below `data_base` and stays; the accumulator part (tensor 5)
    // keeps its source record in the accumulator and moves its output-tile home with the block.
    EXPECT_EQ(find_home(s, TensorId{3}, 0)->address, 0x80000u);
    EXPECT_EQ(find_home(s, TensorId{5}, 0)->address, 0x80000u);
    EXPECT_EQ(find_home(s, TensorId{5}, 1)->address, 0xb0000u);
    // Staging regions keep their exchange-window addresses.
    for (const Allocation& allocation : s.allocations) {
        if (!allocation.kind.is_home()) {
            EXPECT_GE(allocation.address, 0x50000u);
            EXPECT_LT(allocation.address, 0x58000u);
        }
    }
    // Apart from the addresses the plan is the stand-alone one.
    BlockedGemmPlan standalone = *plan_blocked_gemm(config);
    // Phases are untouched, so kernel commands and transfers match the stand-alone plan exactly.
    EXPECT_EQ(s.phases, standalone.schedule.phases);
    ASSERT_EQ(s.allocations.size(), standalone.schedule.allocations.size());
    for (std::size_t i = 0; i < s.allocations.size(); ++i) {
        Allocation moved = s.allocations[i];
        // After copying back the stand-alone address, each allocation equals its counterpart, so
        // only addresses changed and their order is kept.
        moved.address = standalone.schedule.allocations[i].address;
        EXPECT_EQ(moved, standalone.schedule.allocations[i]) << i;
    }
}

// The balanced choices count bytes inside the arena, while the fixed one ignores the parent.
TEST(PlanAppendedBlockedGemm, FollowsTheResidentTileAssignment) {
    // Tile 1, the stand-alone home of the weight block, is the busy one.
    const Schedule parent{.allocations = {home(0, 1, 0xb0000, 4096), home(1, 0, 0xb0000, 64)},
                          .tile_count = 2};
    const BlockedGemmConfig config = single_block_f16();
    struct Case {
        ResidentTileAssignment assignment;
        std::uint16_t rotation;
    };
    const std::vector<Case> cases{
        {ResidentTileAssignment::Balanced{}, 1},
        {ResidentTileAssignment::Fixed{}, 0},
        // Counting from the second allocation on, tile 0 is the busy one.
        {ResidentTileAssignment::WindowBalanced{.allocation_start = 1}, 0},
        {ResidentTileAssignment::WindowBalanced{.allocation_start = 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.assignment));
        Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm(
            parent, config, single_arena(0xb0000, 0xe8000, c.assignment));
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(rotation_of(*plan, config), c.rotation);
    }
}

TEST(PlanAppendedBlockedGemm, BalancedRotationMatchesTheDirectChoice) {
    // The balanced choice reads the cached whole-run occupancy; it must agree with counting the
    // parent's allocations directly, including bytes in a second resident arena and across
    // several allocations of one tile.
    Schedule parent{.tile_count = 8};
    for (std::uint16_t tile = 0; tile < 8; ++tile) {
        // Each tile t holds 64 x (t % 3 + 1) bytes at the first resident arena's base.
        parent.allocations.push_back(home(tile, tile, 0xa0000, 64u * (tile % 3 + 1)));
        // A 512-byte allocation per tile lies in the second resident arena [0x60000, 0x70000).
        parent.allocations.push_back(home(tile, tile, 0x60000 + 32u * tile, 512));
        // A third allocation lands on tile (t + 5) % 8 with 1024 bytes for odd t and 0 bytes for
        // even t, so some tiles hold several allocations.
        parent.allocations.push_back(home(tile, (tile + 5) % 8, 0xc0000, 1024u * (tile % 2)));
    }
    // Two resident arenas and a separate transient arena.
    const MemoryPolicy memory =
        policy({{0xa0000, 0xe8000}, {0x60000, 0x70000}}, {{0x60000, 0x80000}});
    const BlockedGemmConfig config = eight_tile_f16();
    Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm(parent, config, memory);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const BlockedGemmPlan standalone = *plan_blocked_gemm(config);
    const Result<std::uint16_t> direct =
        choose_resident_tile_rotation_in_arenas(parent, standalone.right, 2, memory.resident, 0);
    ASSERT_TRUE(direct.has_value());
    // A non-zero rotation makes the comparison meaningful: rotation 0 would also match the fixed
    // assignment.
    EXPECT_NE(*direct, 0);
    EXPECT_EQ(rotation_of(*plan, config), *direct);
}

TEST(PlanAppendedBlockedGemm, NewBlocksAvoidTheParentAndEachOther) {
    Schedule parent{.tile_count = 8};
    const MemoryPolicy memory = single_arena(0xa0000, 0xc0000);
    // Two earlier GEMMs leave weights resident for the whole run and activations that die at their
    // ends.
    append_gemm(parent, eight_tile_f16(), memory);
    append_gemm(parent, eight_tile_f16(), memory);
    const std::uint64_t parent_phases = parent.phases.size();

    // The third plan is only planned, not composed, so the parent stays as the two appends left
    // it.
    Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm(parent, eight_tile_f16(), memory);
    ASSERT_TRUE(plan.has_value()) << plan.error();

    struct Placed {
        BlockPlacement block;
        std::uint32_t size;
        bool resident;
    };
    std::vector<Placed> placed;
    for (const BlockPlacement& b : plan->left) {
        // FP16 blocks take rows x columns x 2 bytes.
        placed.push_back({b, b.rows * b.columns * 2u, false});
    }
    for (const BlockPlacement& b : plan->output) {
        placed.push_back({b, b.rows * b.columns * 2u, false});
    }
    for (const BlockPlacement& b : plan->right) {
        placed.push_back({b, b.rows * b.columns * 2u, true});
    }
    auto overlaps = [](std::uint32_t a, std::uint32_t a_size, std::uint32_t b,
                       std::uint32_t b_size) { return a < b + b_size && b < a + a_size; };
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const Placed& p = placed[i];
        // Every new block is 32-byte aligned and lies within [0xa0000, 0xc0000).
        EXPECT_EQ(p.block.address % 32, 0u);
        EXPECT_GE(p.block.address, 0xa0000u);
        EXPECT_LE(p.block.address + p.size, 0xc0000u);
        for (std::size_t j = 0; j < i; ++j) {
            const Placed& q = placed[j];
            if (p.block.tile == q.block.tile) {
                // Blocks of the new plan on one tile never share bytes.
                EXPECT_FALSE(overlaps(p.block.address, p.size, q.block.address, q.size))
                    << p.block << " overlaps " << q.block;
            }
        }
        for (const Allocation& a : parent.allocations) {
            // Resident blocks avoid everything the parent ever holds; transient ones what it
            // still holds after its last phase.
            const bool live = p.resident ? a.live_until > 0 : a.live_until > parent_phases;
            if (a.tile == p.block.tile && live) {
                EXPECT_FALSE(overlaps(p.block.address, p.size, a.address, a.size))
                    << p.block << " overlaps " << a;
            }
        }
    }
    // The transient blocks reuse storage that the earlier GEMMs' dead activations held.
    const bool reuses = std::ranges::any_of(placed, [&](const Placed& p) {
        return !p.resident && std::ranges::any_of(parent.allocations, [&](const Allocation& a) {
            return a.tile == p.block.tile && a.live_until <= parent_phases &&
                   overlaps(p.block.address, p.size, a.address, a.size);
        });
    });
    EXPECT_TRUE(reuses);
}

// Output blocks of 100 x 128 leave through two accumulator parts each.
TEST(PlanAppendedBlockedGemm, AccumulatorPartsMoveWithTheirOutputBlocks) {
    // 100-row FP16 accumulators of 128 columns leave in two parts (64 rows fit one transfer):
    // both parts' output-tile homes must follow their block.
    BlockedGemmConfig config = eight_tile_f16();
    config.rows = 200;
    config.row_block_dimension = 100;
    config.block_dimension = 128;
    config.columns = 128;
    // A parent allocation at the arena's base on tile 2 forces the output blocks away from their
    // stand-alone addresses.
    const Schedule parent{.allocations = {home(0, 2, 0xa0000, 4096)}, .tile_count = 8};
    Result<BlockedGemmPlan> plan =
        plan_appended_blocked_gemm(parent, config, single_arena(0xa0000, 0xe8000));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const BlockedGemmPlan standalone = *plan_blocked_gemm(config);
    for (std::size_t t = 0; t < plan->output.size(); ++t) {
        // Each output block moved, so the check below shows that the parts moved with it.
        EXPECT_NE(plan->output[t].address, standalone.output[t].address);
    }
    std::size_t parts = 0;
    for (const Allocation& a : plan->schedule.allocations) {
        // Only homes that start after phase 0 and last to the end of the program are counted.
        if (!a.kind.is_home() || a.live_from == 0 || a.live_until != END_OF_PROGRAM) {
            continue;
        }
        // An accumulator part's home: inside the output block of its tile.
        const bool inside = std::ranges::any_of(plan->output, [&](const BlockPlacement& b) {
            return b.tile == a.tile && a.address >= b.address &&
                   a.address + a.size <= b.address + b.rows * b.columns * 2u;
        });
        EXPECT_TRUE(inside) << a;
        ++parts;
    }
    // Two parts per output block.
    EXPECT_EQ(parts, 2 * plan->output.size());
}

TEST(PlanAppendedBlockedGemm, ReusesTheOccupancyCacheAcrossAppends) {
    Schedule parent{.tile_count = 8};
    const MemoryPolicy memory = single_arena(0xa0000, 0xe8000);
    // The parent's first allocation is folded in and then moved in place: a cache that is only
    // extended by the new allocations never sees the move, one rebuilt from scratch would.
    parent.allocations.push_back(home(0, 3, 0xa0000, 256));
    // True when some occupied interval wholly contains [start, end).
    auto covers = [](const OccupiedList& list, std::uint32_t start, std::uint32_t end) {
        return std::ranges::any_of(
            list, [&](const OccupiedInterval& i) { return i.start <= start && end <= i.end; });
    };
    for (int append = 0; append < 4; ++append) {
        SCOPED_TRACE(append);
        const std::size_t before = parent.allocations.size();
        append_gemm(parent, eight_tile_f16(), memory);
        const std::optional<CachedAllocationOccupancy> entry =
            memory.allocation_occupancy.snapshot();
        ASSERT_TRUE(entry.has_value());
        // The cache is keyed by the parent schedule's address.
        EXPECT_EQ(entry->schedule, reinterpret_cast<std::uintptr_t>(&parent));
        // The cache has folded in exactly the allocations that existed when this append began.
        EXPECT_EQ(entry->allocation_count, before);
        if (append >= 2) {
            // From the third append on, the cache still holds the old 0xa0000 bytes on tile 3 and
            // not the moved ones at 0xd0000. A rebuild would show the opposite.
            EXPECT_TRUE(covers(entry->occupied[3], 0xa0000, 0xa0100)) << "the cache was rebuilt";
            EXPECT_FALSE(covers(entry->occupied[3], 0xd0000, 0xd0100)) << "the cache was rebuilt";
        }
        // Not the last allocation folded in so far, which the cache checks for identity.
        if (append == 1) {
            // The move happens after append 1, between two appends, so the next append's cache
            // check sees a changed first allocation but an unchanged last one.
            parent.allocations[0].address = 0xd0000;
        }
    }
}

TEST(PlanAppendedBlockedGemm, ReportsErrorsExactly) {
    // The two-tile parent holds one 1536-byte home on tile 1.
    const Schedule two_tiles{.allocations = {home(0, 1, 0xa0000, 1536)}, .tile_count = 2};
    struct Case {
        std::string name;
        // Each case runs lazily, so every call builds its own policy.
        std::function<Result<BlockedGemmPlan>()> run;
        std::string message;
    };
    const std::vector<Case> cases{
        {"more tiles than the parent",
         [&] {
             return plan_appended_blocked_gemm(two_tiles, single_block_f16(4),
                                               single_arena(0xb0000, 0xe8000));
         },
         "invalid graph: appended GEMM uses 4 tiles but the parent schedule has 2"},
        {"no arenas",
         [&] { return plan_appended_blocked_gemm(two_tiles, single_block_f16(), policy({}, {})); },
         "SRAM allocation failed: appended GEMM requires at least one SRAM arena"},
        {"weights do not fit",
         [&] {
             return plan_appended_blocked_gemm(two_tiles, single_block_f16(),
                                               policy({{0xb0000, 0xb1000}}, {{0xb0000, 0xe8000}}));
         },
         "SRAM allocation failed: cannot place 8192-byte resident GEMM tensor 1 on tile 1: SRAM "
         "allocation failed: no arena can hold a 8192-byte SRAM allocation"},
        {"activations do not fit",
         [&] {
             return plan_appended_blocked_gemm(two_tiles, single_block_f16(),
                                               policy({{0xb0000, 0xe8000}}, {{0xb0000, 0xb0400}}));
         },
         "SRAM allocation failed: cannot place 1536-byte transient GEMM tensor 0 on tile 0: SRAM "
         "allocation failed: no arena can hold a 1536-byte SRAM allocation"},
        {"no resident arena",
         [&] {
             return plan_appended_blocked_gemm(two_tiles, single_block_f16(),
                                               policy({}, {{0xb0000, 0xe8000}}));
         },
         "SRAM allocation failed: cannot place 8192-byte resident GEMM tensor 1 on tile 1: SRAM "
         "allocation failed: invalid SRAM arena allocation"},
        {"parent allocation outside its tiles",
         [&] {
             const Schedule stray{.allocations = {home(0, 2, 0xa0000, 64)}, .tile_count = 2};
             return plan_appended_blocked_gemm(stray, single_block_f16(),
                                               single_arena(0xb0000, 0xe8000));
         },
         "SRAM allocation failed: allocation on tile 2 outside 2 tiles"},
        {"planner error passes through",
         [&] {
             BlockedGemmConfig config = single_block_f16();
             // A 96-wide column block makes the underlying planner reject the configuration; its
             // message passes through unchanged.
             config.block_dimension = 96;
             return plan_appended_blocked_gemm(two_tiles, config, single_arena(0xb0000, 0xe8000));
         },
         "invalid graph: blocked GEMM requires a supported column block and inner blocks "
         "divisible by 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<BlockedGemmPlan> result = c.run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), c.message);
    }
}

// `append_blocked_gemm` must equal planning, renumbering, lifetime preparation and composition
// done by hand.
TEST(AppendBlockedGemm, ComposesTheReplacedPlanAsThePlacementSays) {
    const BlockedGemmConfig config = eight_tile_f16();
    struct Case {
        std::string name;
        StoragePlacement placement;
        std::vector<MemoryArena> resident;
        std::vector<MemoryArena> transient;
    };
    const std::vector<Case> cases{
        {"one arena", MemoryArena{0xc0000, 0xc8000}, {{0xc0000, 0xc8000}}, {{0xa0000, 0xe8000}}},
        {"arenas",
         std::vector<MemoryArena>{{0x88000, 0x8a000}, {0xd0000, 0xe8000}},
         {{0x88000, 0x8a000}, {0xd0000, 0xe8000}},
         {{0xa0000, 0xe8000}}},
        {"policy",
         policy({{0x88000, 0xe8000}}, {{0x60000, 0x80000}}),
         {{0x88000, 0xe8000}},
         {{0x60000, 0x80000}}},
    };
    // True when the whole FP16 block lies inside one of the arenas.
    auto inside = [](std::span<const MemoryArena> arenas, const BlockPlacement& block) {
        return std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
            return block.address >= arena.base &&
                   block.address + block.rows * block.columns * 2u <= arena.limit;
        });
    };
    for (const Case& c : cases) {
        for (const bool empty_parent : {true, false}) {
            SCOPED_TRACE(c.name + (empty_parent ? ", empty parent" : ", parent with tensor 7"));
            // Two parent phases shift the GEMM's phases by 2.
            Schedule parent{.phases = {Phase::Exchange{}, Phase::Exchange{}}, .tile_count = 8};
            if (!empty_parent) {
                // Tensor 7 on tile 3 raises the renumbering base to 8.
                parent.allocations.push_back(home(7, 3, 0xa0000, 256));
            }
            // The same steps by hand: tensors from 0 above an empty parent, else above its largest.
            Result<BlockedGemmPlan> plan =
                plan_appended_blocked_gemm(parent, config, c.placement.policy({0xa0000, 0xe8000}));
            ASSERT_TRUE(plan.has_value()) << plan.error();
            // Tensors start at 0 over an empty parent, or one above its largest id.
            ASSERT_TRUE(remap_gemm_tensors(*plan, empty_parent ? 0 : 8).has_value());
            prepare_appended_gemm_lifetimes(*plan);
            Schedule expected = parent;
            ASSERT_TRUE(append_child_schedule(expected, plan->schedule).has_value());

            Result<AppendedBlockedGemm> gemm = append_blocked_gemm(parent, config, c.placement);
            ASSERT_TRUE(gemm.has_value()) << gemm.error();
            // The one-call append leaves the parent exactly as the manual steps do.
            EXPECT_EQ(parent, expected);
            EXPECT_EQ(gemm->right, plan->right);
            EXPECT_EQ(gemm->output, plan->output);
            EXPECT_EQ(plan->left[0].tensor, TensorId{empty_parent ? 0u : 8u});
            for (const BlockPlacement& block : gemm->right) {
                EXPECT_TRUE(inside(c.resident, block)) << block;
                // Weights are live from phase 0 after composition.
                EXPECT_EQ(find_home(parent, block.tensor, block.tile)->live_from, 0u);
            }
            for (const BlockPlacement& block : gemm->output) {
                EXPECT_TRUE(inside(c.transient, block)) << block;
                // Outputs start at phase 3: the GEMM's phase 1 plus two parent phases.
                EXPECT_EQ(find_home(parent, block.tensor, block.tile)->live_from, 3u);
            }
            for (const BlockPlacement& block : plan->left) {
                EXPECT_TRUE(inside(c.transient, block)) << block;
            }
        }
    }
}

TEST(AppendBlockedGemm, FailuresLeaveTheScheduleUnchanged) {
    // The largest id leaves no room above the parent for a new tensor.
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string name;
        Schedule parent;
        std::string message;
    };
    const std::vector<Case> cases{
        {"more tiles than the parent",
         Schedule{.allocations = {home(0, 0, 0xa0000, 1536)}, .tile_count = 1},
         "invalid graph: appended GEMM uses 2 tiles but the parent schedule has 1"},
        {"no tensor id above the parent's",
         Schedule{.allocations = {home(largest, 1, 0xa0000, 64)}, .tile_count = 2},
         "invalid graph: GEMM tensor ID overflow"},
        {"renumbered ids overflow",
         Schedule{.allocations = {home(largest - 3, 1, 0xa0000, 64)}, .tile_count = 2},
         "invalid graph: GEMM tensor ID overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule = c.parent;
        // Each case appends into a copy of its parent, so the final comparison can show it
        // unchanged.
        Result<AppendedBlockedGemm> gemm =
            append_blocked_gemm(schedule, single_block_f16(), MemoryArena{0xb0000, 0xe8000});
        ASSERT_FALSE(gemm.has_value());
        EXPECT_EQ(to_string(gemm.error()), c.message);
        EXPECT_EQ(schedule, c.parent);
    }
}

TEST(RotateGemmPlanTiles, MovesEveryTileNumber) {
    BlockedGemmConfig config = single_block_f16(4);
    // 48 rows in 12-row blocks give four left and output blocks over four tiles.
    config.rows = 48;
    config.row_block_dimension = 12;
    const BlockedGemmPlan original = *plan_blocked_gemm(config);

    BlockedGemmPlan unchanged = original;
    // Rotation 0 leaves the plan bit-for-bit the same.
    ASSERT_TRUE(rotate_gemm_plan_tiles(unchanged, 0).has_value());
    EXPECT_EQ(unchanged, original);

    BlockedGemmPlan rotated = original;
    // The peak entries are keyed by tile and must rotate along with the tiles.
    rotated.schedule.peak_sram = {{0, 10}, {2, 20}};
    ASSERT_TRUE(rotate_gemm_plan_tiles(rotated, 3).has_value());
    // Rotation by 3 on 4 tiles maps tile t to (t + 3) % 4.
    auto moved = [](std::uint16_t tile) { return static_cast<std::uint16_t>((tile + 3) % 4); };
    EXPECT_EQ(moved(2), 1);
    // 0 goes to 3 and 2 goes to 1.
    EXPECT_EQ(rotated.schedule.peak_sram,
              (std::map<std::uint16_t, std::uint32_t>{{3, 10}, {1, 20}}));
    for (std::size_t i = 0; i < original.left.size(); ++i) {
        EXPECT_EQ(rotated.left[i].tile, moved(original.left[i].tile));
    }
    for (std::size_t i = 0; i < original.output.size(); ++i) {
        EXPECT_EQ(rotated.output[i].tile, moved(original.output[i].tile));
    }
    EXPECT_EQ(rotated.right[0].tile, moved(original.right[0].tile));
    for (std::size_t i = 0; i < original.schedule.allocations.size(); ++i) {
        EXPECT_EQ(rotated.schedule.allocations[i].tile,
                  moved(original.schedule.allocations[i].tile));
    }
    // Every command's tile and both ends of every transfer are rotated.
    for (std::size_t p = 0; p < original.schedule.phases.size(); ++p) {
        const Phase& before = original.schedule.phases[p];
        const Phase& after = rotated.schedule.phases[p];
        if (const Phase::Compute* compute = before.compute()) {
            for (std::size_t i = 0; i < compute->commands.size(); ++i) {
                EXPECT_EQ(after.compute()->commands[i].tile, moved(compute->commands[i].tile));
            }
            continue;
        }
        const auto& transfers = before.exchange()->transfers;
        for (std::size_t i = 0; i < transfers.size(); ++i) {
            EXPECT_EQ(after.exchange()->transfers[i].source_tile, moved(transfers[i].source_tile));
            EXPECT_EQ(after.exchange()->transfers[i].destination_tile,
                      moved(transfers[i].destination_tile));
        }
    }
}

TEST(RotateGemmPlanTiles, FailuresLeaveThePlanUnchanged) {
    BlockedGemmPlan plan = *plan_blocked_gemm(single_block_f16());
    // Keys at or above the tile count can land on an existing key.
    plan.schedule.peak_sram = {{0, 1}, {2, 2}};
    const BlockedGemmPlan before = plan;
    Result<void> duplicate = rotate_gemm_plan_tiles(plan, 1);
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(to_string(duplicate.error()),
              "invalid graph: GEMM tile rotation produced duplicate peak SRAM entries");
    // The failure is detected before anything changes, so the plan keeps its original tiles and
    // entries.
    EXPECT_EQ(plan, before);

    // A default plan has no tiles, so there is nothing to rotate within.
    BlockedGemmPlan no_tiles;
    Result<void> empty = rotate_gemm_plan_tiles(no_tiles, 1);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(to_string(empty.error()),
              "invalid graph: GEMM tile rotation requires at least one tile");
}

TEST(RemapGemmTensors, ShiftsEveryTensorButNotOperationIds) {
    const BlockedGemmPlan original = *plan_blocked_gemm(single_block_f16());
    BlockedGemmPlan plan = original;
    // Shifting by 100 adds 100 to every tensor id in blocks, allocations, commands and transfers.
    ASSERT_TRUE(remap_gemm_tensors(plan, 100).has_value());
    EXPECT_EQ(plan.left[0].tensor, TensorId{100});
    EXPECT_EQ(plan.right[0].tensor, TensorId{101});
    EXPECT_EQ(plan.output[0].tensor, TensorId{102});
    for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
        EXPECT_EQ(plan.schedule.allocations[i].tensor.value,
                  original.schedule.allocations[i].tensor.value + 100);
    }
    for (std::size_t p = 0; p < plan.schedule.phases.size(); ++p) {
        const Phase& before = original.schedule.phases[p];
        const Phase& after = plan.schedule.phases[p];
        if (const Phase::Compute* compute = before.compute()) {
            // Operation ids are not tensors and stay as they are.
            EXPECT_EQ(after.compute()->op, compute->op);
            for (std::size_t i = 0; i < compute->commands.size(); ++i) {
                const KernelCommand& command = after.compute()->commands[i];
                EXPECT_EQ(command.output.value, compute->commands[i].output.value + 100);
                for (std::size_t j = 0; j < command.inputs.size(); ++j) {
                    EXPECT_EQ(command.inputs[j].value, compute->commands[i].inputs[j].value + 100);
                }
            }
            continue;
        }
        for (std::size_t i = 0; i < before.exchange()->transfers.size(); ++i) {
            EXPECT_EQ(after.exchange()->transfers[i].tensor.value,
                      before.exchange()->transfers[i].tensor.value + 100);
        }
    }
}

TEST(RemapGemmTensors, OverflowLeavesThePlanUnchanged) {
    BlockedGemmPlan plan = *plan_blocked_gemm(single_block_f16());
    const BlockedGemmPlan before = plan;
    // The largest id of this plan is 5 (the accumulator part).
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    // A zero shift is a no-op.
    ASSERT_TRUE(remap_gemm_tensors(plan, 0).has_value());
    EXPECT_EQ(plan, before);
    // limit - 4 + 5 would exceed the largest id by one, so the remap fails with nothing changed.
    Result<void> overflow = remap_gemm_tensors(plan, limit - 4);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(to_string(overflow.error()), "invalid graph: GEMM tensor ID overflow");
    EXPECT_EQ(plan, before);
    // limit - 5 + 5 is exactly the largest id, which is still allowed.
    ASSERT_TRUE(remap_gemm_tensors(plan, limit - 5).has_value());
    EXPECT_EQ(plan.schedule.allocations.back().tensor.value, limit);
}

TEST(AppendedGemmLifetimes, LeftBlocksDieWithTheGemmAndOutputsStartInsideIt) {
    BlockedGemmPlan plan = *plan_blocked_gemm(single_block_f16());
    const BlockedGemmPlan before = plan;
    // Preparation ends the left block with the GEMM, starts the output at phase 1, and keeps the
    // weights resident.
    prepare_appended_gemm_lifetimes(plan);
    const std::uint64_t phases = plan.schedule.phases.size();
    const Allocation* left = find_home(plan.schedule, plan.left[0].tensor, plan.left[0].tile);
    const Allocation* right = find_home(plan.schedule, plan.right[0].tensor, plan.right[0].tile);
    const Allocation* output = find_home(plan.schedule, plan.output[0].tensor, plan.output[0].tile);
    EXPECT_EQ(left->live_from, 0u);
    EXPECT_EQ(left->live_until, phases);
    EXPECT_EQ(right->live_from, 0u);
    EXPECT_EQ(right->live_until, END_OF_PROGRAM);
    EXPECT_EQ(output->live_from, 1u);
    EXPECT_EQ(output->live_until, END_OF_PROGRAM);
    // Nothing else changes.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
        changed += plan.schedule.allocations[i] != before.schedule.allocations[i];
    }
    // Only the left home's end and the output home's start change.
    EXPECT_EQ(changed, 2u);

    // After composition behind 5 phases, the output lives from the GEMM's phase 1 on.
    Schedule parent{.phases = std::vector<Phase>(5, Phase{Phase::Exchange{}}), .tile_count = 2};
    const TensorId left_tensor = plan.left[0].tensor;
    const TensorId output_tensor = plan.output[0].tensor;
    ASSERT_TRUE(append_child_schedule(parent, plan.schedule).has_value());
    EXPECT_EQ(find_home(parent, output_tensor, 1)->live_from, 6u);
    // The left home lives from 5 to 5 + phases, one GEMM-length after the shift.
    EXPECT_EQ(find_home(parent, left_tensor, 0)->live_from, 5u);
    EXPECT_EQ(find_home(parent, left_tensor, 0)->live_until, 5 + phases);

    // Moving the left blocks' start to phase 4 leaves the output's start alone.
    set_appended_gemm_left_start(parent, {left_tensor}, 4);
    EXPECT_EQ(find_home(parent, left_tensor, 0)->live_from, 4u);
    EXPECT_EQ(find_home(parent, output_tensor, 1)->live_from, 6u);
}

}  // namespace
}  // namespace vexa
