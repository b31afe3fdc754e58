// Seeded property tests over every planner: any configuration inside a planner's contract gives
// either a clear error or a schedule without overlapping live allocations that lowers on m420.
// Each generator also counts its accepted configurations, so a generator that only ever produced
// errors would fail rather than pass vacuously.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gemm/appended_gemm_steps.hpp"
#include "schedule_properties.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

using properties::is_sound;
using properties::SoundnessRules;
using rowwise::RowShardPlacement;

// Each randomized test draws this many configurations and must see more than RUNS / 4 of them
// accepted.
constexpr int RUNS = 100;
// Accumulator parts are recorded inside their output blocks, and head slices inside their shards.
constexpr SoundnessRules VIEWS{.nested_homes_alias = true};

// A seeded 64-bit Mersenne Twister, so for a given seed and standard library every test draws the
// same configurations on each run.
class Random {
  public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}

    // Uniform in [low, high].
    std::uint32_t between(std::uint32_t low, std::uint32_t high) {
        // uniform_int_distribution includes both bounds, so between(0, 0) always gives 0.
        return std::uniform_int_distribution<std::uint32_t>(low, high)(engine_);
    }
    template <typename T>
    T pick(std::initializer_list<T> choices) {
        // Each choice is equally likely: an index in [0, size - 1] is drawn and the choice at that
        // offset returned.
        return *(choices.begin() + between(0, static_cast<std::uint32_t>(choices.size() - 1)));
    }
    bool coin() { return between(0, 1) == 1; }

  private:
    std::mt19937_64 engine_;
};

// A byte range [base, limit) handed to a planner as its data range or arena.
struct Range {
    std::uint32_t base = 0;
    std::uint32_t limit = 0;
};

// Ordinary memory, and ranges that reach into the exchange window or the interleaved memory.
Range random_range(Random& random) {
    // The first entry matches the range the tests pick on a coin toss, so that range is drawn more
    // often than the others overall.
    return random.pick<Range>({{0xa0000, 0xe8000},
                               {0x88000, 0xe8000},
                               {0x58000, 0x80000},
                               {0x40000, 0x60000},
                               {0x70000, 0x90000},
                               {0x50000, 0x58000},
                               {0x10000, 0x50000}});
}

template <typename T>
std::string describe(const T& value) {
    // Formats any streamable value, so failures can name the configuration or schedule that
    // produced them.
    std::ostringstream text;
    text << value;
    return text.str();
}

// Checks one planner result: an error passes, a schedule must be sound.
struct Tally {
    // Counts results that came back as schedules, not errors; each test compares it with RUNS / 4
    // so that errors alone cannot pass.
    int accepted = 0;

    // `describe` names the configuration, and is only called when the check fails.
    template <typename T, typename Describe>
    void check(const Result<T>& result, const Schedule& schedule, const Describe& describe,
               SoundnessRules rules = {}) {
        // An error is an acceptable answer, so it neither counts nor fails, and the schedule is
        // then not read.
        if (!result) {
            return;
        }
        ++accepted;
        // Soundness is judged on the schedule the caller passes, which for appended planners is
        // the parent schedule they extended in place.
        const ::testing::AssertionResult sound = is_sound(schedule, rules);
        EXPECT_TRUE(sound) << describe();
    }
};

// --- blocked GEMM ------------------------------------------------------------------------------

BlockedGemmConfig random_gemm(Random& random, GemmDataType type) {
    // F32 gets only 64-wide blocks and inner blocks in steps of 8; other types use 64 or 128 and
    // steps of 16. The inner dimension and columns are whole multiples of their block sizes, so
    // only the rows and the row block can leave a remainder.
    const bool f32 = std::holds_alternative<GemmDataType::F32>(type.value);
    const std::uint16_t block = f32 ? 64 : random.pick<std::uint16_t>({64, 128});
    const auto inner_block = static_cast<std::uint16_t>((f32 ? 8 : 16) * random.between(1, 8));
    // Half the configurations use [0xa0000, 0xe8000); the rest draw from random_range, which
    // includes ranges reaching the exchange window or interleaved memory.
    const Range range = random.coin() ? Range{0xa0000, 0xe8000} : random_range(random);
    return BlockedGemmConfig{
        .rows = static_cast<std::uint16_t>(random.between(12, 300)),
        .inner_dimension = static_cast<std::uint16_t>(inner_block * random.between(1, 4)),
        .columns = static_cast<std::uint16_t>(block * random.between(1, 3)),
        .block_dimension = block,
        .inner_block_dimension = inner_block,
        .row_block_dimension = static_cast<std::uint16_t>(random.between(12, 160)),
        .tile_count = static_cast<std::uint16_t>(random.between(2, 16)),
        .data_base = range.base,
        .data_limit = range.limit,
        .data_type = type};
}

GemmDataType random_type(Random& random) {
    // Draws one of the three types with equal chance; the F8-weight type carries scale -2 here.
    switch (random.between(0, 2)) {
        case 0:
            return GemmDataType::F16{};
        case 1:
            return GemmDataType::F16F8Weights{.scale = -2};
        default:
            return GemmDataType::F32{};
    }
}

TEST(PlannerProperties, BlockedGemmInEveryDataType) {
    for (const GemmDataType type :
         {GemmDataType{GemmDataType::F16{}}, GemmDataType{GemmDataType::F16F8Weights{.scale = 1}},
          GemmDataType{GemmDataType::F32{}}}) {
        // The seed depends on the type's variant index, so each data type gets its own
        // configuration stream.
        Random random(0x6e33 + type.value.index());
        Tally tally;
        for (int run = 0; run < RUNS; ++run) {
            const BlockedGemmConfig config = random_gemm(random, type);
            Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
            // When planning fails an empty schedule is passed, which check never reads because it
            // returns early on errors.
            tally.check(
                plan, plan ? plan->schedule : Schedule{}, [&] { return describe(config); }, VIEWS);
        }
        // Streaming the type names the data type whose accepted count was too low.
        EXPECT_GT(tally.accepted, RUNS / 4) << type;
    }
}

TEST(PlannerProperties, BlockedGemmConfigurationsThatOnceBroke) {
    // A fixed base configuration that each row edits in one respect.
    const BlockedGemmConfig base{.rows = 128,
                                 .inner_dimension = 128,
                                 .columns = 128,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 32,
                                 .row_block_dimension = 64,
                                 .tile_count = 4,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::F32{}};
    auto with = [&](auto edit) {
        BlockedGemmConfig config = base;
        edit(config);
        return config;
    };
    const std::vector<BlockedGemmConfig> rows{
        // The data range is the exchange window.
        with([](auto& c) {
            c.data_base = 0x50000;
            c.data_limit = 0x58000;
        }),
        // A row block that was not tuned: a 16640-byte left block.
        with([](auto& c) {
            c.rows = 130;
            c.row_block_dimension = 65;
            c.inner_block_dimension = 64;
        }),
        // Row block 128 with FP32 inner blocks of 32: two accumulator parts per block.
        with([](auto& c) {
            c.rows = 256;
            c.row_block_dimension = 128;
        }),
    };
    // An error is acceptable for these, but any plan produced must be sound under the view rules.
    for (const BlockedGemmConfig& config : rows) {
        Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
        if (plan) {
            EXPECT_TRUE(is_sound(plan->schedule, VIEWS)) << config;
        }
    }
}

// --- appended GEMM with A16 inputs and the C16 bias ----------------------------------------------

// A parent holding one A16 block per left block of `config` on random tiles, resident in
// [0x58000, 0x80000).
struct A16Parent {
    Schedule schedule;
    std::vector<BlockPlacement> input;
};

// The rows split into ceil(rows / row_block_dimension) row blocks of near-equal size, the first
// rows % row_blocks blocks one row taller: 130 rows with row block 64 give 3 blocks of 44, 43 and
// 43. Each (row block, inner block) pair becomes its own tensor, numbered in creation order.
A16Parent a16_parent(const BlockedGemmConfig& config, Random& random) {
    A16Parent parent{.schedule = Schedule{.tile_count = config.tile_count}, .input = {}};
    const std::uint32_t row_blocks =
        (config.rows + config.row_block_dimension - 1) / config.row_block_dimension;
    const std::uint32_t base_rows = config.rows / row_blocks;
    const std::uint32_t remainder = config.rows % row_blocks;
    const std::uint32_t inner_blocks = config.inner_dimension / config.inner_block_dimension;
    // Each tile keeps its own cursor starting at 0x58000, so the blocks placed on one tile are
    // packed one after another.
    std::vector<std::uint32_t> cursors(config.tile_count, 0x58000);
    std::uint32_t row_start = 0;
    for (std::uint32_t i = 0; i < row_blocks; ++i) {
        const std::uint32_t rows = base_rows + (i < remainder ? 1 : 0);
        for (std::uint32_t k = 0; k < inner_blocks; ++k) {
            const auto tile = static_cast<std::uint16_t>(random.between(0, config.tile_count - 1));
            // Two bytes per element, so a block takes rows x inner_block_dimension x 2 bytes.
            const std::uint32_t bytes = rows * config.inner_block_dimension * 2;
            const BlockPlacement block{
                .tensor = TensorId{parent.input.size()},
                .tile = tile,
                .address = cursors[tile],
                .block_row = static_cast<std::uint16_t>(i),
                .block_column = static_cast<std::uint16_t>(k),
                .row_start = static_cast<std::uint16_t>(row_start),
                .rows = static_cast<std::uint16_t>(rows),
                .column_start = static_cast<std::uint16_t>(k * config.inner_block_dimension),
                .columns = config.inner_block_dimension};
            // The cursor moves on by the block size rounded up to a multiple of 32 bytes.
            cursors[tile] += (bytes + 31) / 32 * 32;
            parent.input.push_back(block);
            parent.schedule.allocations.push_back(
                home_allocation(block.tensor, tile, block.address, bytes, 0, END_OF_PROGRAM));
        }
        row_start += rows;
    }
    return parent;
}

// The policies an appended GEMM is given: the vexa21 regions, or a hand-made one whose transient
// arena spans the exchange window, where the plan's own staging buffers live.
MemoryPolicy random_policy(Random& random) {
    // Half the runs use the vexa21 regions, the same two for resident and transient data; the rest
    // use the hand-made policy whose transient arena begins at 0x50000.
    if (random.coin()) {
        const std::array regions{Vexa21MemoryRegion::OrdinaryHigh, Vexa21MemoryRegion::OrdinaryLow};
        return *MemoryPolicy::vexa21(0x68000, 0xe8000, regions, regions);
    }
    return MemoryPolicy{.resident = {{0x88000, 0xe8000}},
                        .transient = {{0x50000, 0x80000}},
                        .resident_tile_assignment = ResidentTileAssignment::Balanced{},
                        .allocation_occupancy = {}};
}

TEST(PlannerProperties, AppendedA16GemmFollowedByTheC16Bias) {
    Random random(0xa16);
    Tally tally;
    for (int run = 0; run < RUNS; ++run) {
        // Only the two 16-bit types are drawn, rows are capped at 120 and the data range is fixed,
        // overriding what random_gemm drew.
        BlockedGemmConfig config =
            random_gemm(random, random.coin() ? GemmDataType{GemmDataType::F16{}}
                                              : GemmDataType{GemmDataType::F16F8Weights{}});
        config.rows = static_cast<std::uint16_t>(random.between(12, 120));
        config.data_base = 0xa0000;
        config.data_limit = 0xe8000;
        A16Parent parent = a16_parent(config, random);
        const MemoryPolicy policy = random_policy(random);
        Result<AppendedBlockedGemm> gemm =
            append_blocked_gemm_f16_with_a16_blocks(parent.schedule, parent.input, config, policy);
        // The GEMM is checked through parent.schedule, which
        // append_blocked_gemm_f16_with_a16_blocks extends in place.
        tally.check(
            gemm, parent.schedule, [&] { return describe(config); }, VIEWS);
        // The bias is appended only after a successful GEMM with 64-wide blocks; its result is
        // checked on the same schedule, extended once more.
        if (!gemm || config.block_dimension != 64) {
            continue;
        }
        const Range range = random_range(random);
        Result<std::vector<BlockPlacement>> bias = append_bias_f16_c16(
            parent.schedule, gemm->output, MemoryArena{range.base, range.limit});
        tally.check(
            bias, parent.schedule, [&] { return describe(config) + " with a bias"; }, VIEWS);
    }
    EXPECT_GT(tally.accepted, RUNS / 4);
}

TEST(PlannerProperties, AppendedGemmKeepsTransientBlocksOffItsOwnStaging) {
    // The transient arena starts at the exchange window; left blocks must not land on the staged
    // blocks of the plan itself.
    const BlockedGemmConfig config{.rows = 48,
                                   .inner_dimension = 128,
                                   .columns = 128,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 64,
                                   .row_block_dimension = 12,
                                   .tile_count = 4,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .data_type = GemmDataType::F16{}};
    // The transient arena starts at 0x50000, the bottom of the exchange window named in the
    // expected error below.
    const MemoryPolicy policy{.resident = {{0x88000, 0xe8000}},
                              .transient = {{0x50000, 0x80000}},
                              .resident_tile_assignment = ResidentTileAssignment::Balanced{},
                              .allocation_occupancy = {}};
    const Schedule parent{.tile_count = 4};
    Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm(parent, config, policy);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_TRUE(is_sound(plan->schedule, VIEWS));

    // Composed after A16 inputs, which are staged anywhere in the window, such an arena is refused.
    Random random(7);
    A16Parent a16 = a16_parent(config, random);
    Result<AppendedBlockedGemm> gemm =
        append_blocked_gemm_f16_with_a16_blocks(a16.schedule, a16.input, config, policy);
    // The same configuration and policy that plan alone are refused once A16 inputs are composed,
    // with a memory error naming both ranges.
    ASSERT_FALSE(gemm.has_value());
    EXPECT_EQ(gemm.error(), (CompileError{CompileError::Memory{
                                "A16 GEMM arena 0x50000..0x80000 overlaps the exchange window "
                                "0x50000..0x58000"}}));
}

// --- MLP -----------------------------------------------------------------------------------------

TEST(PlannerProperties, BlockedMlp) {
    Random random(0x1117);
    Tally tally;
    for (int run = 0; run < RUNS; ++run) {
        const GemmDataType type = random_type(random);
        const bool f32 = std::holds_alternative<GemmDataType::F32>(type.value);
        const std::uint16_t block = f32 ? 64 : random.pick<std::uint16_t>({64, 128});
        // One to three layers; with more than one, the inner block must equal the block size.
        const std::uint16_t layers = static_cast<std::uint16_t>(random.between(1, 3));
        // One layer needs no interior transition, so its inner blocks may differ.
        const std::uint16_t inner_block =
            layers == 1 ? static_cast<std::uint16_t>((f32 ? 8 : 16) * random.between(1, 4) * 2)
                        : block;
        const Range range = random.coin() ? Range{0xa0000, 0xe8000} : random_range(random);
        const mlp::BlockedMlpConfig config{
            .batch = static_cast<std::uint16_t>(random.between(12, 300)),
            .width = static_cast<std::uint16_t>(block * random.between(1, 2)),
            .layers = layers,
            .block_dimension = block,
            .inner_block_dimension = inner_block,
            .row_block_dimension = static_cast<std::uint16_t>(
                random.pick<std::uint32_t>({12, 24, 32, 48, 64, 90, 128, random.between(12, 160)})),
            .tile_count = static_cast<std::uint16_t>(random.between(2, 24)),
            .data_base = range.base,
            .data_limit = range.limit,
            .data_type = type};
        Result<mlp::BlockedMlpPlan> plan = mlp::plan_blocked_mlp(config);
        // The MLP rules also accept homes that become live at their first use rather than at phase
        // 0.
        tally.check(
            plan, plan ? plan->schedule : Schedule{}, [&] { return describe(config); },
            SoundnessRules{.nested_homes_alias = true, .homes_live_from_first_use = true});
    }
    EXPECT_GT(tally.accepted, RUNS / 4);
}

// --- row-wise operators --------------------------------------------------------------------------

const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-5f);

// Row shards of `rows` x `columns` split into runs of random length on random tiles, packed from
// `base` on each tile, with resident homes in `schedule`; tensors from `first_tensor`.
std::vector<RowShardPlacement> random_shards(Random& random, Schedule& schedule, std::uint16_t rows,
                                             std::uint16_t columns, std::uint32_t base,
                                             std::uint64_t first_tensor) {
    // Runs take 1 to 24 rows, the last cut to what remains; tensor ids count up from first_tensor
    // in shard order.
    std::vector<RowShardPlacement> shards;
    std::vector<std::uint32_t> cursors(schedule.tile_count, base);
    for (std::uint32_t start = 0; start < rows;) {
        const std::uint32_t length = std::min<std::uint32_t>(random.between(1, 24), rows - start);
        const auto tile = static_cast<std::uint16_t>(random.between(0, schedule.tile_count - 1));
        const RowShardPlacement shard{.tile = tile,
                                      .row_start = static_cast<std::uint16_t>(start),
                                      .rows = static_cast<std::uint16_t>(length),
                                      .columns = columns,
                                      .tensor = TensorId{first_tensor + shards.size()},
                                      .address = cursors[tile]};
        const auto bytes = static_cast<std::uint32_t>(shard.bytes());
        // Each tile's cursor moves on by the shard's bytes rounded up to a multiple of 8.
        cursors[tile] += (bytes + 7) / 8 * 8;
        // Every shard is a home resident for the whole run, recorded in the caller's schedule.
        schedule.allocations.push_back(
            home_allocation(shard.tensor, tile, shard.address, bytes, 0, END_OF_PROGRAM));
        shards.push_back(shard);
        start += length;
    }
    return shards;
}

TEST(PlannerProperties, StandAloneLayerNorm) {
    Random random(0x1a7e);
    Tally tally;
    for (int run = 0; run < RUNS; ++run) {
        const Range range = random.coin() ? Range{0xa0000, 0xe8000} : random_range(random);
        const rowwise::AffineLayerNormConfig config{
            .rows = static_cast<std::uint16_t>(random.between(1, 200)),
            .columns = static_cast<std::uint16_t>(16 * random.between(1, 100)),
            .row_block_dimension = static_cast<std::uint16_t>(random.between(1, 64)),
            .tile_count = static_cast<std::uint16_t>(random.between(1, 32)),
            .data_base = range.base,
            .data_limit = range.limit,
            .epsilon_bits = EPSILON};
        Result<rowwise::AffineLayerNormPlan> plan = rowwise::plan_affine_layer_norm_f16(config);
        tally.check(plan, plan ? plan->schedule : Schedule{}, [&] { return describe(config); });
    }
    EXPECT_GT(tally.accepted, RUNS / 4);
}

TEST(PlannerProperties, AppendedLayerNorm) {
    Random random(0x1a7f);
    Tally tally;
    for (int run = 0; run < RUNS; ++run) {
        Schedule schedule{.tile_count = static_cast<std::uint16_t>(random.between(1, 8))};
        // Columns are multiples of 16, from 16 to 1280.
        const auto columns = static_cast<std::uint16_t>(16 * random.between(1, 80));
        const std::vector<RowShardPlacement> input =
            random_shards(random, schedule, static_cast<std::uint16_t>(random.between(1, 60)),
                          columns, 0x58000, 0);
        // The layer norm's data range is drawn independently of the input shards, which are packed
        // from 0x58000.
        const Range range = random.coin() ? Range{0xa0000, 0xe8000} : random_range(random);
        const rowwise::AppendAffineLayerNormConfig config{
            .data_base = range.base, .data_limit = range.limit, .epsilon_bits = EPSILON};
        auto appended = rowwise::append_affine_layer_norm_f16(schedule, input, config,
                                                              MemoryArena{range.base, range.limit});
        // The schedule, not a config, is described, since that holds the drawn shards.
        tally.check(appended, schedule, [&] { return describe(schedule); });
    }
    EXPECT_GT(tally.accepted, RUNS / 4);
}

TEST(PlannerProperties, ResidualAdd) {
    Random random(0xadd);
    Tally tally;
    for (int run = 0; run < RUNS; ++run) {
        Schedule schedule{.tile_count = static_cast<std::uint16_t>(random.between(1, 8))};
        const auto rows = static_cast<std::uint16_t>(random.between(1, 60));
        // Columns are even, from 2 to 1400.
        const auto columns = static_cast<std::uint16_t>(2 * random.between(1, 700));
        const std::vector<RowShardPlacement> destination =
            random_shards(random, schedule, rows, columns, 0x88000, 0);
        // The same rows, each shard possibly elsewhere.
        std::vector<RowShardPlacement> source = destination;
        // Source shards are packed from 0xb8000 on their drawn tiles, while destination shards
        // start at 0x88000.
        std::vector<std::uint32_t> cursors(schedule.tile_count, 0xb8000);
        for (RowShardPlacement& shard : source) {
            shard.tile = static_cast<std::uint16_t>(random.between(0, schedule.tile_count - 1));
            // Source ids follow the destination's: shard i of the source takes id i plus the
            // destination shard count.
            shard.tensor = TensorId{shard.tensor.value + destination.size()};
            shard.address = cursors[shard.tile];
            const auto bytes = static_cast<std::uint32_t>(shard.bytes());
            cursors[shard.tile] += (bytes + 7) / 8 * 8;
            schedule.allocations.push_back(
                home_allocation(shard.tensor, shard.tile, shard.address, bytes, 0, END_OF_PROGRAM));
        }
        auto sum = rowwise::append_add_f16_row_shards_in_place(schedule, destination, source);
        tally.check(sum, schedule, [&] { return describe(schedule); });
    }
    EXPECT_GT(tally.accepted, RUNS / 4);
}

TEST(PlannerProperties, ResidualAddOfAShardAboveOneTransfer) {
    // A 12 x 1024 FP16 source on another tile: 24576 bytes.
    Schedule schedule{.tile_count = 2};
    const RowShardPlacement destination{.tile = 0,
                                        .row_start = 0,
                                        .rows = 12,
                                        .columns = 1024,
                                        .tensor = TensorId{0},
                                        .address = 0xa0000};
    RowShardPlacement source = destination;
    source.tile = 1;
    source.tensor = TensorId{1};
    for (const RowShardPlacement& shard : {destination, source}) {
        schedule.allocations.push_back(
            home_allocation(shard.tensor, shard.tile, shard.address, 24576, 0, END_OF_PROGRAM));
    }
    // The source lives on tile 1 and the destination on tile 0, so the 24576-byte source must
    // cross tiles in one exchange transfer, which holds at most 16592 bytes.
    auto sum = rowwise::append_add_f16_row_shards_in_place(schedule, std::span(&destination, 1),
                                                           std::span(&source, 1));
    ASSERT_FALSE(sum.has_value());
    EXPECT_EQ(sum.error(), (CompileError{CompileError::Graph{
                               "row-sharded add source of 24576 bytes exceeds one exchange "
                               "transfer of 16592 bytes"}}));
}

TEST(PlannerProperties, BlockedGelu) {
    Random random(0x6e1);
    Tally tally;
    for (int run = 0; run < RUNS; ++run) {
        Schedule schedule{.tile_count = static_cast<std::uint16_t>(random.between(1, 8))};
        std::vector<BlockPlacement> source;
        std::vector<std::uint32_t> cursors(schedule.tile_count, 0x58000);
        // One to twelve blocks of 64 columns, each holding 12 to 128 rows.
        const std::uint32_t blocks = random.between(1, 12);
        for (std::uint32_t i = 0; i < blocks; ++i) {
            const auto tile =
                static_cast<std::uint16_t>(random.between(0, schedule.tile_count - 1));
            const auto rows = static_cast<std::uint16_t>(random.between(12, 128));
            const BlockPlacement block{.tensor = TensorId{i},
                                       .tile = tile,
                                       .address = cursors[tile],
                                       .block_row = static_cast<std::uint16_t>(i),
                                       .rows = rows,
                                       .columns = 64};
            // Each block is rows x 64 FP16 values, rows x 128 bytes, packed back to back on its
            // tile from 0x58000.
            cursors[tile] += rows * 128u;
            schedule.allocations.push_back(
                home_allocation(block.tensor, tile, block.address, rows * 128u, 0, END_OF_PROGRAM));
            source.push_back(block);
        }
        const Range range = random.coin() ? Range{0xa0000, 0xe8000} : random_range(random);
        auto result =
            rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, source, range.base, range.limit);
        tally.check(result, schedule, [&] { return describe(schedule); });
    }
    EXPECT_GT(tally.accepted, RUNS / 4);
}

// --- attention -----------------------------------------------------------------------------------

TEST(PlannerProperties, FlashAttention) {
    Random random(0xf1a5);
    Tally tally;
    for (int run = 0; run < RUNS; ++run) {
        const auto heads = static_cast<std::uint16_t>(random.between(1, 4));
        // Head dimensions are even, from 2 to 80, and the hidden size is heads x head dimension,
        // so it splits evenly across heads.
        const auto head_dimension = static_cast<std::uint16_t>(2 * random.between(1, 40));
        const Range range = random.coin() ? Range{0xa0000, 0xe8000} : random_range(random);
        const attention::FlashAttentionConfig config{
            .batch_size = static_cast<std::uint16_t>(random.between(1, 2)),
            .query_sequence_length =
                static_cast<std::uint16_t>(random.coin() ? 0 : random.between(6, 80)),
            .sequence_length = static_cast<std::uint16_t>(random.between(1, 120)),
            .hidden_size = static_cast<std::uint16_t>(heads * head_dimension),
            .attention_heads = heads,
            .query_block_rows =
                static_cast<std::uint16_t>(random.coin() ? 0 : random.between(6, 40)),
            .key_block_rows = static_cast<std::uint16_t>(random.coin() ? 0 : random.between(1, 64)),
            .tile_count = static_cast<std::uint16_t>(random.between(1, 64)),
            .data_base = range.base,
            .data_limit = range.limit};
        Result<attention::FlashAttentionPlan> plan = attention::plan_flash_attention(config);
        tally.check(plan, plan ? plan->schedule : Schedule{}, [&] { return describe(config); });
    }
    EXPECT_GT(tally.accepted, RUNS / 4);
}

TEST(PlannerProperties, FlashAttentionRangeAcrossTheScoreBlocks) {
    const attention::FlashAttentionConfig config{.batch_size = 1,
                                                 .sequence_length = 64,
                                                 .hidden_size = 64,
                                                 .attention_heads = 4,
                                                 .tile_count = 64,
                                                 .data_base = 0x70000,
                                                 .data_limit = 0x90000};
    Result<attention::FlashAttentionPlan> plan = attention::plan_flash_attention(config);
    ASSERT_FALSE(plan.has_value());
    const auto* memory = std::get_if<CompileError::Memory>(&plan.error().value);
    ASSERT_NE(memory, nullptr) << plan.error();
    // Only the message prefix is compared, since the end of the score block range is not given
    // here.
    EXPECT_TRUE(memory->message.starts_with(
        "attention data range 0x70000..0x90000 overlaps the score blocks 0x80000..0x"))
        << memory->message;
}

// A balanced split of `rows` into `parts` A16 row shards on tiles `first_tile`, `first_tile` + 1,
// ..., resident at 0x60000, recorded in `schedule`.
std::vector<RowShardPlacement> balanced_shards(Schedule& schedule, std::uint16_t rows,
                                               std::uint16_t parts, std::uint16_t columns,
                                               std::uint16_t first_tile, std::uint32_t address) {
    // Part p gets rows / parts rows plus one if p < rows % parts: 13 rows in 3 parts give 5, 4 and
    // 4. Part p goes on tile first_tile + p, wrapping at tile_count, and all parts share one
    // address. Tensor ids continue from the schedule's allocation count, so repeated calls on one
    // schedule give distinct ids.
    std::vector<RowShardPlacement> shards;
    std::uint16_t start = 0;
    for (std::uint16_t part = 0; part < parts; ++part) {
        const auto length =
            static_cast<std::uint16_t>(rows / parts + (part < rows % parts ? 1 : 0));
        const RowShardPlacement shard{
            .tile = static_cast<std::uint16_t>((first_tile + part) % schedule.tile_count),
            .row_start = start,
            .rows = length,
            .columns = columns,
            .tensor = TensorId{schedule.allocations.size()},
            .address = address};
        schedule.allocations.push_back(home_allocation(shard.tensor, shard.tile, shard.address,
                                                       static_cast<std::uint32_t>(shard.bytes()), 0,
                                                       END_OF_PROGRAM));
        shards.push_back(shard);
        start = static_cast<std::uint16_t>(start + length);
    }
    return shards;
}

TEST(PlannerProperties, AttentionComposition) {
    Random random(0xc0de);
    Tally tally;
    // Half as many runs as elsewhere, but each may add two accepted results, one for each append.
    for (int run = 0; run < RUNS / 2; ++run) {
        const auto heads = static_cast<std::uint16_t>(random.between(1, 4));
        const auto head_dimension = static_cast<std::uint16_t>(16 * random.between(1, 3));
        const auto hidden = static_cast<std::uint16_t>(heads * head_dimension);
        const auto query_rows = static_cast<std::uint16_t>(random.between(6, 40));
        const auto key_rows = static_cast<std::uint16_t>(random.between(6, 60));
        Schedule schedule{.tile_count = static_cast<std::uint16_t>(random.between(8, 32))};
        const auto query_parts = static_cast<std::uint16_t>(random.between(1, 3));
        const auto key_parts = static_cast<std::uint16_t>(random.between(1, 4));
        const auto query = balanced_shards(schedule, query_rows, query_parts, hidden, 0, 0x60000);
        // Key and value have the same row count and split but start on independently drawn tiles,
        // at their own addresses.
        const auto key = balanced_shards(schedule, key_rows, key_parts, hidden,
                                         static_cast<std::uint16_t>(random.between(0, 7)), 0x68000);
        const auto value =
            balanced_shards(schedule, key_rows, key_parts, hidden,
                            static_cast<std::uint16_t>(random.between(0, 7)), 0x70000);
        const attention::FlashAttentionConfig config{.batch_size = 1,
                                                     .query_sequence_length = query_rows,
                                                     .sequence_length = key_rows,
                                                     .hidden_size = hidden,
                                                     .attention_heads = heads,
                                                     .tile_count = schedule.tile_count,
                                                     .data_base = 0xa0000,
                                                     .data_limit = 0xe8000};
        auto plan =
            attention::append_flash_attention_from_a16_qkv(schedule, query, key, value, config);
        tally.check(
            plan, schedule, [&] { return describe(config); }, VIEWS);
        if (!plan) {
            continue;
        }
        // The gather's destination range is drawn on its own, so it may include the exchange
        // window.
        const Range range = random.coin() ? Range{0xc0000, 0xe8000} : random_range(random);
        auto output = attention::append_flash_attention_to_a16_row_shards(schedule, *plan,
                                                                          range.base, range.limit);
        tally.check(
            output, schedule, [&] { return describe(config) + " gathered"; }, VIEWS);
    }
    EXPECT_GT(tally.accepted, RUNS / 4);
}

TEST(PlannerProperties, AttentionGatherBesideHeadsStagedInTheExchangeWindow) {
    // Two query blocks of two heads on four tiles: each gather tile receives the head computed
    // elsewhere at the bottom of its window, where a destination range starting there must not
    // put the gathered shard.
    Schedule schedule{.tile_count = 8};
    const auto query = balanced_shards(schedule, 12, 2, 32, 0, 0x60000);
    const auto key = balanced_shards(schedule, 24, 4, 32, 4, 0x68000);
    const attention::FlashAttentionConfig config{.batch_size = 1,
                                                 .query_sequence_length = 12,
                                                 .sequence_length = 24,
                                                 .hidden_size = 32,
                                                 .attention_heads = 2,
                                                 .tile_count = 8,
                                                 .data_base = 0xa0000,
                                                 .data_limit = 0xe8000};
    // The key shards are passed as both key and value.
    auto plan = attention::append_flash_attention_from_a16_qkv(schedule, query, key, key, config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    auto output =
        attention::append_flash_attention_to_a16_row_shards(schedule, *plan, 0x50000, 0x60000);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_TRUE(is_sound(schedule, VIEWS));
}

// --- bounded memory ------------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SPACE_CAN_BE_LIMITED = false;
#else
// Under AddressSanitizer the address-space cap cannot be applied, so the bounded-memory test is
// skipped.
constexpr bool ADDRESS_SPACE_CAN_BE_LIMITED = true;
#endif

// Runs `refuses` in a child process whose address space may grow by at most 1 GiB: a planner
// that reserves memory out of proportion fails there with std::bad_alloc. Success is the child
// exiting 0, which it does when `refuses` returns true.
::testing::AssertionResult refuses_within_a_gibibyte(const std::function<bool()>& refuses) {
    // The cap is set only in the forked child, so the test runner's own address space stays
    // unlimited.
    const pid_t child = fork();
    if (child == 0) {
        // The first field of /proc/self/statm is the total program size in pages; if it cannot be
        // read, pages stays 0 and the cap is just 1 GiB.
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) {
                pages = 0;
            }
            std::fclose(statm);
        }
        // The cap is the current size plus 2^30 bytes, so only growth while refuses() runs counts
        // against it.
        const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{1} << 30);
        const rlimit cap{limit, limit};
        // With RLIMIT_AS set, allocations beyond the cap fail, so an oversized reservation
        // surfaces as std::bad_alloc.
        setrlimit(RLIMIT_AS, &cap);
        // Nothing may propagate: the child must never return into the test runner.
        int code = 1;
        try {
            code = refuses() ? 0 : 1;
        } catch (const std::bad_alloc&) {
            code = 2;
        } catch (...) {
            code = 3;
        }
        // std::_Exit skips atexit handlers and static destructors, so the forked copy of the
        // runner ends without its shutdown work.
        std::_Exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Exit codes are turned back into messages: success first, then death by signal, then the two
    // exception codes.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return ::testing::AssertionSuccess();
    }
    if (WIFSIGNALED(status)) {
        return ::testing::AssertionFailure() << "the planner died with signal " << WTERMSIG(status);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        return ::testing::AssertionFailure() << "the planner threw std::bad_alloc";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        return ::testing::AssertionFailure() << "the planner threw an exception";
    }
    // The remaining case is exit code 1, where refuses() returned false.
    return ::testing::AssertionFailure() << "the planner did not refuse the configuration";
}

template <typename T>
bool is_memory_error(const Result<T>& result) {
    // Only a CompileError::Memory counts as refused; success or any other error makes the check
    // fail.
    return !result && std::holds_alternative<CompileError::Memory>(result.error().value);
}

TEST(PlannerProperties, OversizedConfigurationsAreRefusedInBoundedMemory) {
    if (!ADDRESS_SPACE_CAN_BE_LIMITED) {
        GTEST_SKIP() << "the address sanitizer reserves more address space than the cap";
    }
    // Dimensions near the 16-bit limit on 1472 tiles, far more than the data range can hold.
    const BlockedGemmConfig gemm{.rows = 4096,
                                 .inner_dimension = 65520,
                                 .columns = 65472,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 16,
                                 .row_block_dimension = 64,
                                 .tile_count = 1472,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::F16{}};
    EXPECT_TRUE(refuses_within_a_gibibyte([&] { return is_memory_error(plan_blocked_gemm(gemm)); }))
        << "blocked GEMM";

    const mlp::BlockedMlpConfig mlp{.batch = 4096,
                                    .width = 65472,
                                    .layers = 2,
                                    .block_dimension = 64,
                                    .inner_block_dimension = 64,
                                    .row_block_dimension = 64,
                                    .tile_count = 1472,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000,
                                    .data_type = GemmDataType::F16{}};
    EXPECT_TRUE(refuses_within_a_gibibyte([&] {
        return is_memory_error(mlp::plan_blocked_mlp(mlp));
    })) << "MLP";

    EXPECT_TRUE(refuses_within_a_gibibyte([&] {
        const Schedule parent{.tile_count = 1472};
        const std::array regions{Vexa21MemoryRegion::OrdinaryHigh};
        // A single vexa21 region serves as both resident and transient memory for the appended
        // GEMM on an empty parent.
        const MemoryPolicy policy = *MemoryPolicy::vexa21(0x68000, 0xe8000, regions, regions);
        return is_memory_error(plan_appended_blocked_gemm(parent, gemm, policy));
    })) << "appended GEMM";

    // 65535 one-head sequences of 65535 keys in blocks of 16 rows: 2^28 key/value blocks.
    const attention::FlashAttentionConfig attention{.batch_size = 65535,
                                                    .query_sequence_length = 6,
                                                    .sequence_length = 65535,
                                                    .hidden_size = 16,
                                                    .attention_heads = 1,
                                                    .key_block_rows = 16,
                                                    .tile_count = 65535,
                                                    .data_base = 0xa0000,
                                                    .data_limit = 0xe8000};
    EXPECT_TRUE(refuses_within_a_gibibyte([&] {
        return is_memory_error(attention::plan_flash_attention(attention));
    })) << "attention";
}

}  // namespace
}  // namespace vexa
