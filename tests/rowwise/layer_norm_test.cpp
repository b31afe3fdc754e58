/*
 * Tests the FP16 affine layer norm through two entry points: plan_affine_layer_norm_f16, which
 * lays rows out as shards over tiles in a fresh schedule, and append_affine_layer_norm_f16, which
 * adds the same work to an existing schedule under a memory policy, arena list or arena. In the
 * tests shown, one owner tile holds the two parameter rows and an exchange phase stages copies of
 * them to the other tiles that hold shards. A compute phase with one normalize command per shard
 * follows. The tests pin exact addresses, tensor and phase numbering, the epsilon's conversion to
 * Q30 fixed point, and that a rejected call leaves the schedule unchanged.
 */
#include "vexa/rowwise/layer_norm.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "rowwise/rowwise_testing.hpp"
#include "schedule_properties.hpp"
#include "vexa/compiler.hpp"

namespace vexa::rowwise {
namespace {

using testing::error_of;

using Shards = std::vector<RowShardPlacement>;

constexpr std::uint64_t END = END_OF_PROGRAM;

// The epsilon reaches the pass as a float's bit pattern.
std::uint32_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

const std::uint32_t EPSILON = bits(1e-6f);
// 1e-6 x 2^30 = 1073.74..., rounded.
constexpr std::uint32_t EPSILON_Q30 = 1074;

// Row shard with 16 columns at 0x1000 by default; bytes() is rows × columns × 2, so a 2-row shard
// takes 64 bytes.
RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint64_t tensor, std::uint32_t address = 0x1000,
                        std::uint16_t columns = 16) {
    return RowShardPlacement{.tile = tile,
                             .row_start = row_start,
                             .rows = rows,
                             .columns = columns,
                             .tensor = TensorId{tensor},
                             .address = address};
}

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

// Staging buffer for one exchange phase: live from that phase until the next.
Allocation staged_at(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                     std::uint32_t size, std::uint64_t phase) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = phase,
                      .live_until = phase + 1,
                      .kind = AllocationKind::ExchangeStaging{phase}};
}

// A schedule holding every shard's home storage, resident.
Schedule holding(std::uint16_t tile_count, const Shards& shards) {
    // Unlike the GeLU tests' helper this adds no phase, so an append starting here creates phases
    // 0 and 1.
    Schedule schedule{.tile_count = tile_count};
    for (const RowShardPlacement& s : shards) {
        schedule.allocations.push_back(
            home_at(s.tensor.value, s.tile, s.address, static_cast<std::uint32_t>(s.bytes())));
    }
    return schedule;
}

AppendAffineLayerNormConfig range(std::uint32_t base, std::uint32_t limit,
                                  std::uint32_t epsilon_bits = EPSILON) {
    return {.data_base = base, .data_limit = limit, .epsilon_bits = epsilon_bits};
}

// The layer norm with its parameters in the configuration's own data range.
Result<AppendedAffineLayerNorm> append_in_data_range(Schedule& schedule,
                                                     std::span<const RowShardPlacement> input,
                                                     const AppendAffineLayerNormConfig& config) {
    return append_affine_layer_norm_f16(schedule, input, config,
                                        MemoryArena{config.data_base, config.data_limit});
}

CompileError graph(std::string message) {
    return CompileError::Graph{std::move(message)};
}

CompileError memory(std::string message) {
    return CompileError::Memory{std::move(message)};
}

// Shared by every input, range and epsilon rejection on the append path.
const std::string INCOMPATIBLE =
    "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";

// --- stand-alone plan ----------------------------------------------------------------------------

AffineLayerNormConfig small_config() {
    // Five rows in 2-row shards give shards of 2, 2 and 1 rows on tiles 0 to 2; tile 3 holds none.
    return AffineLayerNormConfig{.rows = 5,
                                 .columns = 16,
                                 .row_block_dimension = 2,
                                 .tile_count = 4,
                                 .data_base = 0x1000,
                                 .data_limit = 0x2000,
                                 .epsilon_bits = EPSILON};
}

TEST(PlanAffineLayerNormF16, ShardsRowsOverTilesAndNormalizesEveryShard) {
    auto plan = plan_affine_layer_norm_f16(small_config());
    ASSERT_TRUE(plan) << plan.error();

    EXPECT_EQ(plan->input, (Shards{shard(0, 0, 2, 0), shard(1, 2, 2, 1), shard(2, 4, 1, 2)}));
    // Tile 2 holds the shortest shard, so the least resident data: it owns the parameters, placed
    // at the top of the range.
    EXPECT_EQ(plan->affine, (Shards{shard(2, 0, 1, 3, 0x1fc0), shard(2, 1, 1, 4, 0x1fe0)}));
    // Outputs sit just above each input: 0x1000 + 64 = 0x1040 on tiles 0 and 1, 0x1000 + 32 =
    // 0x1020 on tile 2.
    EXPECT_EQ(plan->output, (Shards{shard(0, 0, 2, 5, 0x1040), shard(1, 2, 2, 6, 0x1040),
                                    shard(2, 4, 1, 7, 0x1020)}));

    const Schedule& schedule = plan->schedule;
    EXPECT_EQ(schedule.tile_count, 4);
    EXPECT_TRUE(schedule.layouts.empty());
    EXPECT_TRUE(schedule.peak_sram.empty());
    // Order: input homes, the owner's two parameter homes, then for each non-owner tile its two
    // staged copies at 0x50000 and 0x50020 in phase 0 and its output from phase 1; the owner's
    // output comes last and needs no copy.
    EXPECT_EQ(
        schedule.allocations,
        (std::vector<Allocation>{home_at(0, 0, 0x1000, 64), home_at(1, 1, 0x1000, 64),
                                 home_at(2, 2, 0x1000, 32), home_at(3, 2, 0x1fc0, 32),
                                 home_at(4, 2, 0x1fe0, 32), staged_at(3, 0, 0x50000, 32, 0),
                                 staged_at(4, 0, 0x50020, 32, 0), home_at(5, 0, 0x1040, 64, 1),
                                 staged_at(3, 1, 0x50000, 32, 0), staged_at(4, 1, 0x50020, 32, 0),
                                 home_at(6, 1, 0x1040, 64, 1), home_at(7, 2, 0x1020, 32, 1)}));

    ASSERT_EQ(schedule.phases.size(), 2u);
    auto transfer = [](std::uint16_t to, std::uint64_t tensor) {
        return Transfer{
            .source_tile = 2, .destination_tile = to, .tensor = TensorId{tensor}, .bytes = 32};
    };
    // Tile 2 sends both 32-byte rows to tiles 0 and 1; tile 3 has no shard and receives nothing.
    EXPECT_EQ(schedule.phases[0].exchange()->transfers,
              (std::vector{transfer(0, 3), transfer(0, 4), transfer(1, 3), transfer(1, 4)}));
    const Phase::Compute& compute = *schedule.phases[1].compute();
    EXPECT_EQ(compute.op, OpId{1});
    ASSERT_EQ(compute.commands.size(), 3u);
    // Inputs are the shard and the first parameter tensor; arguments are rows, columns and the Q30
    // epsilon.
    EXPECT_EQ(compute.commands[1],
              (KernelCommand{.tile = 1,
                             .output = TensorId{6},
                             .inputs = {TensorId{1}, TensorId{3}},
                             .arguments = {2, 16, EPSILON_Q30},
                             .specialization = {.operation = "layer_norm_affine_f16",
                                                .shape = {2, 16},
                                                .worker_count = 6,
                                                .role = "normalize",
                                                .alignment = 8},
                             .metadata = {{"row_start", "2"}, {"rows", "2"}, {"columns", "16"}}}));
    // The 1-row shard on tile 2 passes 1 as its row count.
    EXPECT_EQ(compute.commands[2].arguments, (std::vector<std::uint32_t>{1, 16, EPSILON_Q30}));
}

TEST(PlanAffineLayerNormF16, RejectsBadConfigurations) {
    struct Case {
        const char* name;
        void (*change)(AffineLayerNormConfig&);
        CompileError error;
    };
    // The first seven cases fail the shape and alignment check with this one message.
    const CompileError bad = graph(
        "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, "
        "and "
        "aligned SRAM");
    // With limit 0x103f shard 0 (0x1000 + 64 = 0x1040) overruns; with limit 0x1040 the shards fit
    // but tile 2 keeps only 0x1020–0x1040, 32 bytes, for 64 bytes of parameters; 0.01 × 2^30 ≈
    // 10737418 exceeds 0xfffff.
    const Case cases[] = {
        {"no rows", [](AffineLayerNormConfig& c) { c.rows = 0; }, bad},
        {"no columns", [](AffineLayerNormConfig& c) { c.columns = 0; }, bad},
        {"columns not a multiple of 16", [](AffineLayerNormConfig& c) { c.columns = 24; }, bad},
        {"no rows per shard", [](AffineLayerNormConfig& c) { c.row_block_dimension = 0; }, bad},
        {"no tiles", [](AffineLayerNormConfig& c) { c.tile_count = 0; }, bad},
        {"empty range", [](AffineLayerNormConfig& c) { c.data_limit = c.data_base; }, bad},
        {"unaligned base", [](AffineLayerNormConfig& c) { c.data_base = 0x1004; }, bad},
        {"too few tiles", [](AffineLayerNormConfig& c) { c.tile_count = 2; },
         graph("FP16 affine layer norm needs 3 tiles for its row shards but only 2 are "
               "available")},
        {"shard beyond the range", [](AffineLayerNormConfig& c) { c.data_limit = 0x103f; },
         memory("FP16 affine layer norm shard 0 exceeds 0x103f")},
        {"no room for the parameters", [](AffineLayerNormConfig& c) { c.data_limit = 0x1040; },
         memory("no arena can hold a 64-byte SRAM allocation")},
        {"epsilon too large", [](AffineLayerNormConfig& c) { c.epsilon_bits = bits(0.01f); },
         graph(INCOMPATIBLE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AffineLayerNormConfig config = small_config();
        c.change(config);
        EXPECT_EQ(error_of(plan_affine_layer_norm_f16(config)), c.error);
    }
}

TEST(PlanAffineLayerNormF16, UsesEveryTileWhenTheShardsNeedThemAll) {
    AffineLayerNormConfig config = small_config();
    // Eight rows fill four 2-row shards, one per tile.
    config.rows = 8;
    config.tile_count = 4;
    auto plan = plan_affine_layer_norm_f16(config);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->input.size(), 4u);
    EXPECT_EQ(plan->input.back(), shard(3, 6, 2, 3));
    // Equal pressure everywhere: the lowest tile owns the parameters.
    EXPECT_EQ(plan->affine[0].tile, 0);
    // Two rows to each of the three non-owner tiles: 6 transfers.
    EXPECT_EQ(plan->schedule.phases[0].exchange()->transfers.size(), 6u);
}

// --- append --------------------------------------------------------------------------------------

TEST(AppendAffineLayerNormF16, ConvertsEpsilonToRoundedFixedPoint) {
    struct Case {
        const char* name;
        float epsilon;
        std::uint32_t q30;  // 0: rejected
    };
    // One Q30 unit is 2^-30; the value sent is epsilon × 2^30, rounded.
    const float q30_unit = std::ldexp(1.0f, -30);
    // 2^-31 is exactly half a unit and rounds to 1, while anything below it rounds to 0 and is
    // rejected. Just below 2^-10 gives just under 2^20 units, which rounds to 2^20 = 0x100000, one
    // past the largest accepted 0xfffff.
    const Case cases[] = {
        {"1e-6", 1e-6f, EPSILON_Q30},
        {"half a unit rounds away from zero", std::ldexp(1.0f, -31), 1},
        {"just below half a unit", std::nextafter(std::ldexp(1.0f, -31), 0.0f), 0},
        {"largest accepted", 0xfffff * q30_unit, 0xfffff},
        {"rounds up to 2^20", std::nextafter(std::ldexp(1.0f, -10), 0.0f), 0},
        {"2^-10", std::ldexp(1.0f, -10), 0},
        {"zero", 0.0f, 0},
        {"negative zero", -0.0f, 0},
        {"negative", -1e-6f, 0},
        {"infinite", std::numeric_limits<float>::infinity(), 0},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), 0},
        {"beyond 32 bits", 1e10f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One shard on one tile, so only the epsilon can make the call fail.
        const Shards input{shard(0, 0, 2, 0)};
        Schedule schedule = holding(1, input);
        auto appended =
            append_in_data_range(schedule, input, range(0x1000, 0x2000, bits(c.epsilon)));
        if (c.q30 == 0) {
            EXPECT_EQ(error_of(appended), graph(INCOMPATIBLE));
            continue;
        }
        ASSERT_TRUE(appended) << appended.error();
        // On a schedule without phases the append puts compute at phase 1; argument 2 is the Q30
        // epsilon.
        EXPECT_EQ(schedule.phases[1].compute()->commands[0].arguments[2], c.q30);
    }
}

TEST(AppendAffineLayerNormF16, RejectsIncompatibleShardsAndRangesWithoutAppending) {
    struct Case {
        const char* name;
        Shards input;
        AppendAffineLayerNormConfig config;
    };
    const AppendAffineLayerNormConfig good = range(0x1000, 0x2000);
    const Case cases[] = {
        {"no shards", {}, good},
        {"no columns", {shard(0, 0, 2, 0, 0x1000, 0)}, good},
        {"columns not a multiple of 16", {shard(0, 0, 2, 0, 0x1000, 40)}, good},
        {"columns differ", {shard(0, 0, 2, 0), shard(1, 2, 2, 1, 0x1000, 32)}, good},
        {"tile beyond the schedule", {shard(0, 0, 2, 0), shard(2, 2, 2, 1)}, good},
        {"unaligned shard", {shard(0, 0, 2, 0), shard(1, 2, 2, 1, 0x1004)}, good},
        {"unaligned data base", {shard(0, 0, 2, 0)}, range(0x1004, 0x2000)},
        {"empty data range", {shard(0, 0, 2, 0)}, range(0x2000, 0x2000)},
        {"inverted data range", {shard(0, 0, 2, 0)}, range(0x2000, 0x1000)},
    };
    // A valid policy, so each case fails on its input or data range rather than on policy
    // validation; empty and inverted ranges yield the incompatibility error here, unlike in the
    // next test.
    const MemoryPolicy memory{.resident = {{0x3000, 0x4000}}, .transient = {{0x1000, 0x2000}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule{.tile_count = 2};
        schedule.allocations.push_back(home_at(0, 0, 0x1000, 64));
        const Schedule before = schedule;
        EXPECT_EQ(error_of(append_affine_layer_norm_f16(schedule, c.input, c.config, memory)),
                  graph(INCOMPATIBLE));
        // Rejection happens before any phase or allocation is appended.
        EXPECT_EQ(schedule, before);
    }
}

TEST(AppendAffineLayerNormF16, ValidatesThePolicyItBuildsBeforeTheInput) {
    // Arenas make the data range the transient arena, so an empty range fails the policy's
    // validation first.
    Schedule schedule{.tile_count = 1};
    const Shards input{shard(0, 0, 2, 0)};
    const std::vector<MemoryArena> arenas{{0x3000, 0x4000}};
    for (const AppendAffineLayerNormConfig& config :
         {range(0x2000, 0x2000), range(0x2000, 0x1000)}) {
        EXPECT_EQ(error_of(append_in_data_range(schedule, input, config)),
                  memory("invalid tile-memory policy"));
        // An explicit arena list still takes the data range as transient, so the same validation
        // error results.
        EXPECT_EQ(error_of(append_affine_layer_norm_f16(schedule, input, config, arenas)),
                  memory("invalid tile-memory policy"));
    }
    // An empty arena list is rejected even with a good data range.
    EXPECT_EQ(error_of(append_affine_layer_norm_f16(schedule, input, range(0x1000, 0x2000),
                                                    std::vector<MemoryArena>{})),
              memory("invalid tile-memory policy"));
}

TEST(AppendAffineLayerNormF16, PassesPolicyAndAllocatorErrorsThroughAndRestoresTheSchedule) {
    const Shards input{shard(0, 0, 2, 0), shard(1, 2, 2, 1)};
    struct Case {
        const char* name;
        MemoryPolicy memory;
        CompileError error;
    };
    // The first case has no transient arena at all; the second offers a 32-byte resident arena for
    // 64 bytes of parameters.
    const Case cases[] = {
        {"no transient arena", MemoryPolicy{.resident = {{0x3000, 0x4000}}},
         memory("invalid tile-memory policy")},
        {"no room for the parameters",
         MemoryPolicy{.resident = {{0x3000, 0x3020}}, .transient = {{0x1000, 0x2000}}},
         memory("no arena can hold a 64-byte SRAM allocation")},
        {"no room for the second output",
         // Tile 0 owns the parameters at 0x1fc0; tile 1 has no room beside its input.
         MemoryPolicy{.resident = {{0x1000, 0x2000}}, .transient = {{0x1000, 0x1070}}},
         memory("no arena can hold a 64-byte SRAM allocation")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule = holding(2, input);
        // Tensor 9 adds 16 bytes on tile 1 inside the third case's resident arena, so tile 0 has
        // less pressure there and owns the parameters.
        schedule.allocations.push_back(home_at(9, 1, 0x1040, 16));
        // An existing phase makes the restored state cover phases as well as allocations.
        schedule.phases.push_back(Phase::Exchange{});
        const Schedule before = schedule;
        EXPECT_EQ(error_of(append_affine_layer_norm_f16(schedule, input, range(0x1000, 0x2000),
                                                        c.memory)),
                  c.error);
        // Failures after partial work must still leave the schedule equal to the copy.
        EXPECT_EQ(schedule, before);
    }
}

TEST(AppendAffineLayerNormF16, RejectsShardsLargerThanThirtyTwoBitsCanAddress) {
    // 65535 x 65520 x 2 bytes: the parameters fit, the output cannot be sized.
    const Shards input{shard(0, 0, 65535, 0, 0x1000, 65520)};
    Schedule schedule{.tile_count = 1};
    const Schedule before = schedule;
    // 65535 × 65520 × 2 = 8,587,706,400 bytes, past 2^32; the parameter rows take 2 × 65520 × 2 =
    // 262,080 bytes, inside the 0xff000-byte range.
    EXPECT_EQ(error_of(append_in_data_range(schedule, input, range(0x1000, 0x100000))),
              memory("FP16 affine layer norm shard size overflow"));
    EXPECT_EQ(schedule, before);
}

TEST(AppendAffineLayerNormF16, ASingleShardReadsItsParametersInPlace) {
    // A 4-row shard takes 128 bytes, 0x1000–0x1080, so the output starts at 0x1080.
    const Shards input{shard(0, 0, 4, 0)};
    Schedule schedule = holding(1, input);
    auto appended = append_in_data_range(schedule, input, range(0x1000, 0x2000));
    ASSERT_TRUE(appended) << appended.error();

    ASSERT_EQ(schedule.phases.size(), 2u);
    // The exchange phase is appended even when empty, so the compute phase stays at index 1.
    EXPECT_TRUE(schedule.phases[0].exchange()->transfers.empty());
    EXPECT_EQ(schedule.phases[1].compute()->commands.size(), 1u);
    EXPECT_EQ(appended->affine[0].tile, 0);
    // Tensor 0 is the input and 1 and 2 the parameters, so the output is 3.
    EXPECT_EQ(appended->output, (Shards{shard(0, 0, 4, 3, 0x1080)}));
}

TEST(AppendAffineLayerNormF16, ChoosesTheOwnerByResidentPressureBeforeTheComputePhase) {
    // Four tiles, one shard each. Only storage inside the resident arena [0x3000, 0x4000), live
    // before the compute phase (phase 2) and not empty-lived, counts.
    const Shards input{shard(0, 0, 2, 0), shard(1, 2, 2, 1), shard(2, 4, 2, 2), shard(3, 6, 2, 3)};
    Schedule schedule = holding(4, input);  // the shards themselves lie outside the arena
    schedule.phases.push_back(Phase::Exchange{});
    schedule.allocations.push_back(home_at(10, 0, 0x3000, 0x100));
    schedule.allocations.push_back(home_at(11, 1, 0x3000, 0x80));
    schedule.allocations.push_back(home_at(12, 1, 0x3100, 0x1000, 2));   // live from compute
    schedule.allocations.push_back(home_at(13, 2, 0x3000, 0x80, 0, 1));  // ended, still counts
    schedule.allocations.push_back(home_at(14, 3, 0x3000, 0x80));
    schedule.allocations.push_back(home_at(15, 3, 0x3000, 0x1000, 0, 0));  // never live
    schedule.allocations.push_back(home_at(16, 2, 0x2ff0, 0x1000));        // starts outside

    auto appended = append_affine_layer_norm_f16(schedule, input, range(0x1000, 0x2000),
                                                 MemoryArena{0x3000, 0x4000});
    ASSERT_TRUE(appended) << appended.error();
    // Tiles 1, 2 and 3 tie at 0x80 bytes: the lowest wins. The parameters go as high in the
    // resident arena as they fit for the whole run, below tensor 12; the outputs into the data
    // range.
    EXPECT_EQ(appended->affine, (Shards{shard(1, 0, 1, 17, 0x30c0), shard(1, 1, 1, 18, 0x30e0)}));
    for (const RowShardPlacement& output : appended->output) {
        // Each output sits just above its 64-byte input at 0x1000.
        EXPECT_EQ(output.address, 0x1040u) << output;
    }
}

TEST(AppendAffineLayerNormF16, KeepsOutputsOfShardsSharingATileApart) {
    // Tile 1 holds two shards back to back, 0x1000–0x1080.
    const Shards input{shard(0, 0, 2, 0), shard(1, 2, 2, 1, 0x1000), shard(1, 4, 2, 2, 0x1040)};
    Schedule schedule = holding(2, input);
    auto appended = append_in_data_range(schedule, input, range(0x1000, 0x2000));
    ASSERT_TRUE(appended) << appended.error();
    // Tile 0 holds 64 resident bytes against tile 1's 128, so tile 0 owns the parameters.
    EXPECT_EQ(appended->affine[0].tile, 0);
    // Both outputs on tile 1 go above both of its inputs, in consecutive 64-byte slots.
    EXPECT_EQ(appended->output[1].address, 0x1080u);
    EXPECT_EQ(appended->output[2].address, 0x10c0u);
}

TEST(AppendAffineLayerNormF16, StagesTheParametersOncePerTileForShardsSharingIt) {
    // Tile 0 owns the parameters; both shards of tile 1 read one staged copy.
    const Shards input{shard(0, 0, 2, 0), shard(1, 2, 2, 1, 0x1000), shard(1, 4, 2, 2, 0x1040)};
    Schedule schedule = holding(2, input);
    auto appended = append_in_data_range(schedule, input, range(0x1000, 0x2000));
    ASSERT_TRUE(appended) << appended.error();
    ASSERT_EQ(appended->affine[0].tile, 0);
    const std::vector<Transfer>& transfers = schedule.phases[0].exchange()->transfers;
    // One transfer per parameter row, not per shard: 2 rather than 4.
    ASSERT_EQ(transfers.size(), 2u);
    for (std::size_t row = 0; row < 2; ++row) {
        EXPECT_EQ(transfers[row], (Transfer{0, 1, appended->affine[row].tensor, 32}));
    }
    // Sharing one staged copy between two shards must still give a schedule properties::is_sound
    // accepts.
    EXPECT_TRUE(properties::is_sound(schedule));
}

TEST(AppendAffineLayerNormF16, RejectsParametersTheExchangeWindowCannotReceive) {
    // Two rows of 8208 FP16 values are 32832 bytes, past the 32768-byte window; on the owner's
    // own tile they are read in place.
    const Shards apart{shard(0, 0, 1, 0, 0x1000, 8208), shard(1, 1, 1, 1, 0x1000, 8208)};
    Schedule schedule = holding(2, apart);
    const Schedule before = schedule;
    // The non-owner would have to receive 2 × 8208 × 2 = 32832 bytes, past 32768, so the call
    // fails and appends nothing.
    EXPECT_EQ(error_of(append_in_data_range(schedule, apart, range(0x1000, 0x40000))),
              memory("FP16 affine layer norm parameters of 32832 bytes exceed the exchange "
                     "window of 32768 bytes"));
    EXPECT_EQ(schedule, before);

    const Shards together{shard(0, 0, 1, 0, 0x1000, 8208)};
    Schedule alone = holding(1, together);
    // On one tile no exchange is needed, so the same rows pass.
    EXPECT_TRUE(append_in_data_range(alone, together, range(0x1000, 0x40000)));
}

TEST(AppendAffineLayerNormF16, PlacesByTheRegionsOfAVexa21Policy) {
    const Shards input{shard(0, 0, 2, 0, 0x60000), shard(1, 2, 2, 1, 0x60000)};
    Schedule schedule = holding(2, input);
    const std::array resident{Vexa21MemoryRegion::OrdinaryHigh};
    const std::array transient{Vexa21MemoryRegion::OrdinaryLow};
    // The policy spans 0x60000–0xe8000, with OrdinaryHigh as the resident region and OrdinaryLow
    // as the transient one.
    auto memory = MemoryPolicy::vexa21(0x60000, 0xe8000, resident, transient);
    ASSERT_TRUE(memory) << memory.error();

    auto appended = append_affine_layer_norm_f16(schedule, input, range(0x60000, 0xe8000), *memory);
    ASSERT_TRUE(appended) << appended.error();
    // Parameters land at the very top of the resident region: 0xe8000 − 64.
    EXPECT_EQ(appended->affine[0].address, 0xe8000u - 64);
    // Each output goes just above its 64-byte input at 0x60000.
    EXPECT_EQ(appended->output[0].address, 0x60040u);
    EXPECT_EQ(appended->output[1].address, 0x60040u);
}

TEST(AppendAffineLayerNormF16, ContinuesTensorAndPhaseNumbersAfterTheSchedule) {
    // Tensor IDs out of order: numbering continues after the largest, 40, not after the last, 7.
    const Shards input{shard(0, 0, 2, 40), shard(1, 2, 2, 7)};
    Schedule schedule = holding(2, input);
    // Three existing phases put the appended exchange at index 3 and compute at 4.
    for (int i = 0; i < 3; ++i) {
        schedule.phases.push_back(Phase::Exchange{});
    }
    auto appended = append_in_data_range(schedule, input, range(0x1000, 0x2000));
    ASSERT_TRUE(appended) << appended.error();

    EXPECT_EQ(appended->affine[0].tensor, TensorId{41});
    EXPECT_EQ(appended->affine[1].tensor, TensorId{42});
    EXPECT_EQ(appended->output[0].tensor, TensorId{43});
    EXPECT_EQ(appended->output[1].tensor, TensorId{44});
    ASSERT_EQ(schedule.phases.size(), 5u);
    // The op ID matches the compute phase's index.
    EXPECT_EQ(schedule.phases[4].compute()->op, OpId{4});
    for (const Allocation& allocation : schedule.allocations) {
        if (auto phase = allocation.kind.staging_phase()) {
            EXPECT_EQ(*phase, 3u);
            EXPECT_EQ(allocation.live_from, 3u);
            EXPECT_EQ(allocation.live_until, 4u);
        }
    }
    // The last allocation is an output, live from the compute phase.
    EXPECT_EQ(schedule.allocations.back().live_from, 4u);
}

TEST(AppendAffineLayerNormF16, RejectsTensorNumbersBeyondAMachineWord) {
    // IDs max − 1 and max go to the parameter rows; the output would need max + 1.
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max() - 2;
    const Shards input{shard(0, 0, 2, largest)};
    Schedule schedule = holding(1, input);
    const Schedule before = schedule;
    // Two parameter rows fit below the limit; the output does not.
    EXPECT_EQ(error_of(append_in_data_range(schedule, input, range(0x1000, 0x2000))),
              graph("tensor ID overflow"));
    EXPECT_EQ(schedule, before);
}

TEST(RowShardPlacement, PrintsItsFields) {
    // The address prints in decimal: 0xa0000 is 655360.
    EXPECT_EQ(::testing::PrintToString(shard(3, 36, 12, 5, 0xa0000, 1152)),
              "RowShardPlacement { tile: 3, row_start: 36, rows: 12, columns: 1152, tensor: "
              "TensorId(5), address: 655360 }");
}

}  // namespace
}  // namespace vexa::rowwise
