/*
 * Tests composing a FlashAttention plan onto an existing schedule from A16 row shards, and
 * gathering its head outputs back into row shards. Helpers build shards, allocations and a fixed
 * 17-row composition whose home allocations cover whole 16-column panels; compose() calls
 * append_flash_attention_from_a16_qkv, which extends the composition's schedule in place. Success
 * cases pin phase counts, tensor numbers, addresses, lifetimes and transfers to traced values.
 * Failure cases check the exact error and that the schedule, plan or tensor counter is left equal
 * to its prior copy. The lower-level steps (pack phase, tensor remapping, relocation, output
 * gather) are also tested alone on hand-built plans.
 */
#include "vexa/attention/attention_composition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "attention/attention_composition_steps.hpp"
#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::attention {
namespace {

using Shards = std::vector<RowShardPlacement>;

// SHARD_ADDRESS is the default shard address. DATA_BASE and DATA_LIMIT bound the data range handed
// to the composition, 0x48000 bytes per tile.
constexpr std::uint32_t SHARD_ADDRESS = 0x90000;
constexpr std::uint32_t DATA_BASE = 0xa0000;
constexpr std::uint32_t DATA_LIMIT = 0xe8000;
// The largest tensor number; starting a counter here forces the tensor-ID overflow path.
constexpr std::uint64_t LAST_TENSOR = std::numeric_limits<std::uint64_t>::max();

// Builders for the expected errors that the tests compare with EXPECT_EQ.
CompileError graph(std::string message) {
    return CompileError::Graph{std::move(message)};
}
CompileError memory(std::string message) {
    return CompileError::Memory{std::move(message)};
}

// Builds a placement with the tensor number wrapped in a TensorId; every shard shares
// SHARD_ADDRESS unless an address is given.
RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint16_t columns, std::uint64_t tensor,
                        std::uint32_t address = SHARD_ADDRESS) {
    return RowShardPlacement{.tile = tile,
                             .row_start = row_start,
                             .rows = rows,
                             .columns = columns,
                             .tensor = TensorId{tensor},
                             .address = address};
}

Allocation home_at(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::uint64_t from, std::uint64_t until) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = from,
                      .live_until = until,
                      .kind = AllocationKind::Home{}};
}

// A staging copy tagged with its exchange phase and live for that phase only, from phase to phase
// + 1.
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

// Builds an expected error text around a tensor number that is only known at run time.
std::string cat_text(const char* head, std::uint64_t number, const char* tail) {
    std::ostringstream text;
    text << head << number << tail;
    return text.str();
}

// An A16 shard's storage: whole 16-column panels of all its rows.
std::uint32_t panel_bytes(const RowShardPlacement& s) {
    // The multiply is widened to 64 bits. Example: 6 rows of 88 columns round up to 96 columns,
    // giving 6 x 96 x 2 = 1152 bytes; the 5-row shard takes 960.
    return static_cast<std::uint32_t>(std::uint64_t{s.rows} * ((s.columns + 15u) / 16u * 16u) * 2);
}

// One sequence of 17 rows, hidden size 88 in 4 heads of 22 columns (padded to 32), held as three
// resident A16 row shards of 6, 6 and 5 rows on tiles 0-2 (tensors 0-2) of a 32-tile schedule and
// used as query, key and value alike.
struct Composition {
    Schedule schedule;
    Shards query;
    Shards key;
    Shards value;
    FlashAttentionConfig config;
};

// The schedule starts with no phases, and each shard's home allocation is its panel size, live
// from phase 0 to END_OF_PROGRAM, so later steps can check the source storage.
Composition seventeen_rows() {
    const Shards shards{shard(0, 0, 6, 88, 0), shard(1, 6, 6, 88, 1), shard(2, 12, 5, 88, 2)};
    Composition c{.schedule = Schedule{.tile_count = 32},
                  .query = shards,
                  .key = shards,
                  .value = shards,
                  .config = FlashAttentionConfig{.batch_size = 1,
                                                 .sequence_length = 17,
                                                 .hidden_size = 88,
                                                 .attention_heads = 4,
                                                 .tile_count = 32,
                                                 .data_base = DATA_BASE,
                                                 .data_limit = DATA_LIMIT}};
    for (const RowShardPlacement& s : shards) {
        c.schedule.allocations.push_back(
            home_at(s.tensor.value, s.tile, s.address, panel_bytes(s), 0, END_OF_PROGRAM));
    }
    return c;
}

// Mutates c.schedule in place; the failure tests rely on a failed call leaving it unchanged.
Result<FlashAttentionPlan> compose(Composition& c) {
    return append_flash_attention_from_a16_qkv(c.schedule, c.query, c.key, c.value, c.config);
}

// Uses at() so a wrong index throws instead of reading past the end; the phase at that index is
// dereferenced as a compute phase.
const Phase::Compute& compute_at(const Schedule& schedule, std::size_t phase) {
    return *schedule.phases.at(phase).compute();
}
// Dereferences the phase at that index as an exchange phase and returns its transfers.
const std::vector<Transfer>& transfers_at(const Schedule& schedule, std::size_t phase) {
    return schedule.phases.at(phase).exchange()->transfers;
}

// The allocations of `tensor`, in schedule order.
std::vector<Allocation> allocations_of(const Schedule& schedule, std::uint64_t tensor) {
    std::vector<Allocation> found;
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tensor == TensorId{tensor}) {
            found.push_back(allocation);
        }
    }
    return found;
}

TEST(AppendFlashAttentionFromA16Qkv, PacksHeadSlicesThenAppendsTheRelocatedAttention) {
    Composition c = seventeen_rows();
    auto plan = compose(c);
    ASSERT_TRUE(plan) << plan.error();

    // Blocks of the largest shard: three query blocks and three key blocks of 6, 6 and 5 rows per
    // head; each task tile owns the key/value block with its own rows.
    EXPECT_EQ(plan->query_block_rows, 6);
    // 17 rows give three blocks, so 4 heads x 3 query blocks = 12 tasks and 4 heads x 3 key blocks
    // = 12 key/value blocks.
    EXPECT_EQ(plan->key_block_rows, 6);
    ASSERT_EQ(plan->tasks.size(), 12u);
    ASSERT_EQ(plan->key_values.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(plan->key_values[i].tile, plan->tasks[i].tile);
    }
    // Three pack phase pairs, then 5 x 3 + 1 attention phases; the plan's own schedule is moved.
    ASSERT_EQ(c.schedule.phases.size(), 22u);
    EXPECT_TRUE(plan->schedule.phases.empty());
    EXPECT_TRUE(plan->schedule.allocations.empty());
    EXPECT_TRUE(plan->schedule.peak_sram.empty());

    // Tensors continue after the parent's 0-2: task i owns 3 + 5i .. 7 + 5i, block k 63 + 2k and
    // 64 + 2k, and the slices of the three pack phases follow from 87.
    EXPECT_EQ(plan->tasks[4].query, TensorId{23});
    // Tensor arithmetic: task 4's query is 3 + 5 x 4 = 23, and block 11's value is 64 + 2 x 11 =
    // 86. Entry i of pack p takes slice 87 + 12p + i, even when no transfer is needed.
    EXPECT_EQ(plan->key_values[0].key_tensor, TensorId{63});
    EXPECT_EQ(plan->key_values[11].value_tensor, TensorId{86});

    // Head h of a 22-column head dimension starts at column 22h: panels 0, 1, 2 and 4 at offsets
    // 0, 6, 12 and 2, covering 32, 32, 48 and 32 columns.
    const std::map<std::uint16_t, std::vector<std::uint32_t>> columns_and_offset{
        {0, {32, 0}}, {1, {32, 6}}, {2, {48, 12}}, {3, {32, 2}}};
    const Phase::Compute& query_pack = compute_at(c.schedule, 1);
    // The op id equals the phase index of the compute phase.
    EXPECT_EQ(query_pack.op, OpId{1});
    ASSERT_EQ(query_pack.commands.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        const AttentionTaskPlacement& task = plan->tasks[i];
        const KernelCommand& command = query_pack.commands[i];
        EXPECT_EQ(command.tile, task.tile);
        EXPECT_EQ(command.output, task.query);
        const std::vector<std::uint32_t>& expected = columns_and_offset.at(task.head);
        EXPECT_EQ(command.arguments,
                  (std::vector<std::uint32_t>{task.query_rows, expected[0], expected[1]}));
    }
    // Task 4 (head 1, rows 6-11, tile 4) takes panels 1-2 of the shard on tile 1 through slice 91.
    EXPECT_EQ(query_pack.commands[4],
              (KernelCommand{.tile = 4,
                             .output = TensorId{23},
                             .inputs = {TensorId{91}, TensorId{91}},
                             .arguments = {6, 32, 6},
                             .specialization = {.operation = "attention_pack_query_f16",
                                                .shape = {6, 22},
                                                .worker_count = 6,
                                                .role = "head-1-rows-6",
                                                .alignment = 8},
                             .metadata = {{"row_start", "6"}, {"rows", "6"}, {"head", "1"}}}));
    // Slice 91 starts at panel 1 of the tile-1 shard. One panel is 6 rows x 16 columns x 2 bytes =
    // 192 bytes, which gives SHARD_ADDRESS + 192 and a size of 2 x 192 = 384.
    EXPECT_EQ(
        allocations_of(c.schedule, 91),
        (std::vector<Allocation>{home_at(91, 1, SHARD_ADDRESS + 6 * 32, 384, 0, END_OF_PROGRAM),
                                 staged_at(91, 4, 0x50000, 384, 0)}));
    // Head 0 reads its shards in place: only the other nine tasks receive a slice.
    EXPECT_EQ(transfers_at(c.schedule, 0).size(), 9u);
    // Transfer [1] sends slice 91 from tile 1 to tile 4 and carries the same 384 bytes that are
    // staged.
    EXPECT_EQ(
        transfers_at(c.schedule, 0)[1],
        (Transfer{.source_tile = 1, .destination_tile = 4, .tensor = TensorId{91}, .bytes = 384}));
    // The key pack writes block 0's key tensor 63; the value pack's last command writes 86 from
    // slice 87 + 24 + 11 = 122.
    EXPECT_EQ(compute_at(c.schedule, 3).commands[0].specialization.operation,
              "attention_pack_key_f16");
    EXPECT_EQ(compute_at(c.schedule, 3).commands[0].output, TensorId{63});
    EXPECT_EQ(compute_at(c.schedule, 5).commands[11].specialization.operation,
              "attention_pack_value_f16");
    EXPECT_EQ(compute_at(c.schedule, 5).commands[11].output, TensorId{86});
    EXPECT_EQ(compute_at(c.schedule, 5).commands[11].inputs[0], TensorId{122});

    // Tile 0's data, largest first from the data base: key and value (1024 bytes each), the
    // accumulator (576), query (384), output (264) and weights (240).
    const AttentionTaskPlacement& first = plan->tasks[0];
    // The offsets accumulate: 0xa0000 + 0x400 gives value, + 0x400 gives the accumulator, + 0x240
    // (576) gives query 0xa0a40, + 0x180 (384) gives output 0xa0bc0, + 0x108 (264) gives weights
    // 0xa0cc8.
    EXPECT_EQ(plan->key_values[0].key_address, 0xa0000u);
    EXPECT_EQ(plan->key_values[0].value_address, 0xa0400u);
    EXPECT_EQ(first.accumulator_address, 0xa0800u);
    EXPECT_EQ(first.query_address, 0xa0a40u);
    EXPECT_EQ(first.output_address, 0xa0bc0u);
    EXPECT_EQ(first.weights_address, 0xa0cc8u);
    // The score block stays at 0x80000, below DATA_BASE, so it is outside the relocated range.
    EXPECT_EQ(first.scores_address, 0x80000u);
    // The attention occupies phases 6-21: its storage starts with its first compute phase, but the
    // query block with the query pack that writes it (phase 1), and the output lives in the final
    // phase only. The score block also takes the 6 x 32-column weighted-value product.
    EXPECT_EQ(allocations_of(c.schedule, 3),
              (std::vector<Allocation>{home_at(3, 0, 0xa0a40, 384, 1, 22)}));
    EXPECT_EQ(allocations_of(c.schedule, 5),
              (std::vector<Allocation>{home_at(5, 0, 0x80000, 384, 7, 22)}));
    EXPECT_EQ(allocations_of(c.schedule, 4),
              (std::vector<Allocation>{home_at(4, 0, 0xa0800, 576, 7, 22)}));
    // Key and value blocks begin with their packs' compute phases, 3 and 5.
    EXPECT_EQ(allocations_of(c.schedule, 63).at(0), home_at(63, 0, 0xa0000, 1024, 3, 22));
    EXPECT_EQ(allocations_of(c.schedule, 64).at(0), home_at(64, 0, 0xa0400, 1024, 5, 22));
    // Output tensor 7 is live from phase 21 to 22, the final attention phase, which also carries
    // the f32-to-f16 conversion checked below.
    EXPECT_EQ(allocations_of(c.schedule, 7),
              (std::vector<Allocation>{home_at(7, 0, 0xa0bc0, 264, 21, 22)}));
    EXPECT_EQ(compute_at(c.schedule, 21).op, OpId{21});
    EXPECT_EQ(compute_at(c.schedule, 21).commands[0].specialization.operation,
              "attention_f32_to_f16");
    expect_lowers_verified(c.schedule);
}

TEST(AppendFlashAttentionFromA16Qkv, RelocatedDataAvoidsTheParentAndNeverOverlaps) {
    Composition c = seventeen_rows();
    // Tile 0 holds data at the bottom of the range until the end; what ended before the attention
    // is free again.
    c.schedule.phases.push_back(Phase::Compute{.op = OpId{0}, .commands = {}});
    // Tensor 3 fills DATA_BASE on tile 0 through the program's end, so tile 0's key block must
    // land above it at DATA_BASE + 0x100.
    c.schedule.allocations.push_back(home_at(3, 0, DATA_BASE, 0x100, 0, END_OF_PROGRAM));
    // Tensor 4 on tile 1 ends at phase 1, before the attention begins, so tile 1 may reuse
    // DATA_BASE.
    c.schedule.allocations.push_back(home_at(4, 1, DATA_BASE, 0x100, 0, 1));
    auto plan = compose(c);
    ASSERT_TRUE(plan) << plan.error();

    EXPECT_EQ(plan->key_values[0].key_address, DATA_BASE + 0x100);
    EXPECT_EQ(plan->key_values[1].key_address, DATA_BASE);
    // Within each tile the attention's storage is pairwise disjoint and inside the data range.
    std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> by_tile;
    for (const Allocation& allocation : c.schedule.allocations) {
        // Only the attention's own homes inside the data range are kept: the parent's tensors 0-4
        // and the score blocks below DATA_BASE are excluded.
        if (allocation.tensor.value >= 5 && allocation.kind.is_home() &&
            allocation.address >= DATA_BASE) {
            by_tile[allocation.tile].push_back(
                {allocation.address, allocation.address + allocation.size});
        }
    }
    // One entry per task tile, twelve in all.
    EXPECT_EQ(by_tile.size(), 12u);
    for (auto& [tile, ranges] : by_tile) {
        std::ranges::sort(ranges);
        // Sorted by start, each range must end no later than the next begins, and every start
        // after the first must be 8-byte aligned.
        EXPECT_LE(ranges.back().second, DATA_LIMIT);
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "tile " << tile;
            EXPECT_EQ(ranges[i].first % 8, 0u);
        }
    }
}

// The composition must be deterministic: two fresh compositions yield equal plans and equal
// schedules.
TEST(AppendFlashAttentionFromA16Qkv, ComposingTwiceGivesEqualSchedules) {
    Composition a = seventeen_rows();
    Composition b = seventeen_rows();
    auto first = compose(a);
    auto second = compose(b);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(a.schedule, b.schedule);
}

TEST(AppendFlashAttentionFromA16Qkv, StagesEveryKeyBlockOfATileAndLowers) {
    // 12 query rows against 24 key rows, two heads of 16 columns: each head's four key blocks are
    // striped over its two task tiles, and all key shards lie on other tiles (4-7), so tiles 0-3
    // each receive two slices in the key and in the value pack.
    Composition c{.schedule = Schedule{.tile_count = 8},
                  .query = {shard(0, 0, 6, 32, 0), shard(1, 6, 6, 32, 1)},
                  .key = {shard(4, 0, 6, 32, 2), shard(5, 6, 6, 32, 3), shard(6, 12, 6, 32, 4),
                          shard(7, 18, 6, 32, 5)},
                  .value = {},
                  .config = FlashAttentionConfig{.batch_size = 1,
                                                 .query_sequence_length = 12,
                                                 .sequence_length = 24,
                                                 .hidden_size = 32,
                                                 .attention_heads = 2,
                                                 .tile_count = 8,
                                                 .data_base = DATA_BASE,
                                                 .data_limit = DATA_LIMIT}};
    // Value reuses the key shards, so the value pack reads the same tiles 4-7.
    c.value = c.key;
    for (const Shards* shards : {&c.query, &c.key}) {
        for (const RowShardPlacement& s : *shards) {
            c.schedule.allocations.push_back(home_at(s.tensor.value, s.tile, s.address,
                                                     static_cast<std::uint32_t>(s.bytes()), 0,
                                                     END_OF_PROGRAM));
        }
    }
    auto plan = compose(c);
    ASSERT_TRUE(plan) << plan.error();
    // 2 heads x 4 key blocks = 8 blocks. Blocks 0 and 2 both sit on tile 0, because each head's
    // blocks alternate over its two task tiles.
    ASSERT_EQ(plan->key_values.size(), 8u);
    EXPECT_EQ(plan->key_values[0].tile, 0);
    EXPECT_EQ(plan->key_values[2].tile, 0);

    // Each slice is 16 columns x 6 rows x 2 bytes; tile 0's two key slices lie side by side.
    std::vector<std::uint32_t> staged_on_tile_0;
    for (const Allocation& allocation : c.schedule.allocations) {
        if (allocation.tile == 0 &&
            allocation.kind == AllocationKind{AllocationKind::ExchangeStaging{2}}) {
            staged_on_tile_0.push_back(allocation.address);
        }
    }
    EXPECT_EQ(staged_on_tile_0, (std::vector<std::uint32_t>{0x50000, 0x50000 + 192}));

    // The gather returns one shard per query block, two here, and the whole schedule must then
    // lower to one program per tile of the 8-tile topology.
    auto output = append_flash_attention_to_a16_row_shards(c.schedule, *plan, 0xc0000, DATA_LIMIT);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->size(), 2u);
    auto programs = lower_tile_programs(c.schedule, exchange::Topology::m420());
    ASSERT_TRUE(programs) << programs.error();
    EXPECT_EQ(programs->size(), 8u);
    expect_verified(c.schedule);
    expect_programs_verified(c.schedule, *programs);
}

TEST(AppendFlashAttentionFromA16Qkv, RefusesAShardStoredSmallerThanItsPanels) {
    // 88 columns are stored as six 16-column panels: a shard recorded with room for 88 columns
    // only would have head 3's slice read past its end.
    Composition c = seventeen_rows();
    // allocations[1] is tensor 1's home on tile 1: 6 x 88 x 2 = 1056 bytes, while its panels need
    // 6 x 96 x 2 = 1152.
    c.schedule.allocations[1].size = 6 * 88 * 2;
    // The copy lets the test prove that a failed composition leaves the schedule untouched.
    const Schedule before = c.schedule;
    auto plan = compose(c);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), graph("attention source shard TensorId(1) on tile 1 holds 1056 bytes, "
                                  "fewer than the 1152 bytes of its 16-column panels"));
    EXPECT_EQ(c.schedule, before);
}

TEST(AppendFlashAttentionFromA16Qkv, RejectsMismatchedShardsAndLeavesTheScheduleUnchanged) {
    const std::string qkv =
        "row-sharded FlashAttention composition currently requires one batch "
        "and matching K/V shards";
    const std::string query_layout =
        "row-sharded query layout does not match the attention configuration";
    const std::string kv_layout =
        "row-sharded K/V layouts do not match the attention configuration";
    struct Case {
        std::string name;
        std::function<void(Composition&)> change;
        CompileError expected;
    };
    // Each case changes a fresh seventeen_rows composition and must fail with that exact error
    // while leaving the schedule equal to its copy.
    const std::vector<Case> cases{
        {"two batches", [](Composition& c) { c.config.batch_size = 2; }, graph(qkv)},
        {"no query shards", [](Composition& c) { c.query.clear(); }, graph(qkv)},
        {"no key shards",
         [](Composition& c) {
             c.key.clear();
             c.value.clear();
         },
         graph(qkv)},
        {"fewer value shards", [](Composition& c) { c.value.pop_back(); }, graph(qkv)},
        {"query rows short of the sequence", [](Composition& c) { c.query.back().rows = 4; },
         graph(query_layout)},
        {"query rows short of a shorter query length",
         [](Composition& c) { c.config.query_sequence_length = 12; }, graph(query_layout)},
        {"key rows beyond the sequence", [](Composition& c) { c.key.back().rows = 6; },
         graph(query_layout)},
        {"query shard narrower than the hidden size",
         [](Composition& c) { c.query[1].columns = 80; }, graph(query_layout)},
        {"value rows differ from the key's", [](Composition& c) { c.value[1].row_start = 7; },
         graph(kv_layout)},
        {"key shard wider than the hidden size", [](Composition& c) { c.key[0].columns = 96; },
         graph(kv_layout)},
        {"value shard wider than the hidden size", [](Composition& c) { c.value[2].columns = 96; },
         graph(kv_layout)},
        // The planner splits 17 rows as 6, 6, 5: a 5, 6, 6 split leaves blocks without a shard.
        {"query split unlike the planner's",
         [](Composition& c) {
             c.query = {shard(0, 0, 5, 88, 0), shard(1, 5, 6, 88, 1), shard(2, 11, 6, 88, 2)};
         },
         graph("attention query shard is missing")},
        {"key split unlike the planner's",
         [](Composition& c) {
             c.key = {shard(0, 0, 5, 88, 0), shard(1, 5, 6, 88, 1), shard(2, 11, 6, 88, 2)};
             c.value = c.key;
         },
         graph("attention key/value shard is missing")},
        {"planner error", [](Composition& c) { c.config.attention_heads = 8; },
         graph("FP16 attention finalization requires an even head dimension")},
        {"fewer tiles than the schedule", [](Composition& c) { c.config.tile_count = 31; },
         graph("composed schedules have different tile counts")},
        {"data range taken by the parent",
         [](Composition& c) {
             // The parent takes all of tile 0's data range through the end, so not even the first
             // 1024-byte key block fits.
             c.schedule.allocations.push_back(
                 home_at(3, 0, DATA_BASE, DATA_LIMIT - DATA_BASE, 0, END_OF_PROGRAM));
         },
         memory("no 1024-byte region in SRAM arena")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Composition c = seventeen_rows();
        test.change(c);
        const Schedule before = c.schedule;
        auto plan = compose(c);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), test.expected) << plan.error();
        EXPECT_EQ(c.schedule, before);
    }
}

// A plan by hand: tasks and key/value blocks with only the fields the steps read.
AttentionTaskPlacement task_at(std::uint16_t head, std::uint16_t tile, std::uint16_t row_start,
                               std::uint16_t rows, std::uint64_t first_tensor) {
    // Tensors first_tensor .. first_tensor + 4 go to query, accumulator, scores, weights and
    // output in that order; only the scores address is outside the data range.
    return AttentionTaskPlacement{.head = head,
                                  .query_row_start = row_start,
                                  .query_rows = rows,
                                  .tile = tile,
                                  .query = TensorId{first_tensor},
                                  .accumulator = TensorId{first_tensor + 1},
                                  .scores = TensorId{first_tensor + 2},
                                  .weights = TensorId{first_tensor + 3},
                                  .output = TensorId{first_tensor + 4},
                                  .query_address = 0x1000,
                                  .accumulator_address = 0x1000,
                                  .scores_address = 0x80000,
                                  .weights_address = 0x1000,
                                  .output_address = 0x1000};
}

AttentionKeyValuePlacement block_at(std::uint16_t head, std::uint16_t tile, std::uint16_t row_start,
                                    std::uint16_t rows, std::uint64_t key_tensor) {
    // The key is key_tensor and the value key_tensor + 1.
    return AttentionKeyValuePlacement{.head = head,
                                      .key_row_start = row_start,
                                      .key_rows = rows,
                                      .tile = tile,
                                      .key_tensor = TensorId{key_tensor},
                                      .value_tensor = TensorId{key_tensor + 1},
                                      .key_address = 0x1000,
                                      .value_address = 0x1000,
                                      .matrix_size = 1024};
}

TEST(AppendAttentionPackPhase, StagesSeveralSlicesForOneTileSideBySide) {
    // Tile 3 owns two key blocks, both held on tile 0: their 16-column slices land one after the
    // other in tile 3's exchange window.
    Schedule schedule{.phases = {Phase::Exchange{}}, .tile_count = 4};
    const Shards keys{shard(0, 0, 5, 32, 0), shard(0, 5, 5, 32, 1, 0x91000)};
    const FlashAttentionPlan plan{
        .key_values = {block_at(0, 3, 0, 5, 10), block_at(1, 3, 5, 5, 12)}, .head_dimension = 16};
    std::uint64_t next_tensor = 20;

    ASSERT_TRUE(
        append_attention_pack_phase(schedule, next_tensor, keys, plan, AttentionPackKind::Value));

    // One slice per block, so tensors 20 and 21 are used and the counter ends at 22.
    EXPECT_EQ(next_tensor, 22u);
    ASSERT_EQ(schedule.phases.size(), 3u);
    // 16 columns x 5 rows x 2 bytes = 160 bytes per slice; head 1 starts in panel 1. The slices
    // are named from the pack's exchange phase on.
    EXPECT_EQ(schedule.allocations,
              (std::vector<Allocation>{home_at(20, 0, SHARD_ADDRESS, 160, 1, END_OF_PROGRAM),
                                       staged_at(20, 3, 0x50000, 160, 1),
                                       home_at(21, 0, 0x91000 + 5 * 32, 160, 1, END_OF_PROGRAM),
                                       staged_at(21, 3, 0x50000 + 160, 160, 1)}));
    EXPECT_EQ(transfers_at(schedule, 1).size(), 2u);
    const Phase::Compute& compute = compute_at(schedule, 2);
    EXPECT_EQ(compute.op, OpId{2});
    ASSERT_EQ(compute.commands.size(), 2u);
    // A value pack writes each block's value tensor: block_at(1, 3, 5, 5, 12) has value 13.
    EXPECT_EQ(compute.commands[1].output, TensorId{13});
    // The arguments are rows, columns and column offset; head 1 starts exactly on a panel
    // boundary, so the offset is 0.
    EXPECT_EQ(compute.commands[1].arguments, (std::vector<std::uint32_t>{5, 16, 0}));
    EXPECT_EQ(compute.commands[1].specialization.operation, "attention_pack_value_f16");
    EXPECT_EQ(compute.commands[1].specialization.role, "head-1-rows-5");
}

TEST(AppendAttentionPackPhase, RejectsBadSlicesAndChangesNothing) {
    struct Case {
        std::string name;
        Shards source;
        FlashAttentionPlan plan;
        AttentionPackKind kind;
        std::uint64_t next_tensor;
        CompileError expected;
    };
    const auto query_plan = [](std::uint16_t head, std::uint16_t tile, std::uint16_t rows,
                               std::uint16_t head_dimension) {
        return FlashAttentionPlan{.tasks = {task_at(head, tile, 0, rows, 10)},
                                  .head_dimension = head_dimension};
    };
    // 16 columns x 518 rows x 2 bytes = 16576 bytes: the largest slice one transfer carries.
    const auto big_block = [](std::uint16_t head) { return block_at(head, 1, 0, 518, 10); };
    const std::vector<Case> cases{
        {"no shard with the task's rows",
         {shard(0, 1, 4, 32, 0)},
         query_plan(0, 1, 4, 16),
         AttentionPackKind::Query,
         20,
         graph("attention query shard is missing")},
        {"no shard with the block's rows",
         {shard(0, 0, 5, 32, 0)},
         FlashAttentionPlan{.key_values = {block_at(0, 1, 0, 4, 10)}, .head_dimension = 16},
         AttentionPackKind::Key,
         20,
         graph("attention key/value shard is missing")},
        {"head beyond the shard's columns",
         {shard(0, 0, 4, 32, 0)},
         query_plan(1, 1, 4, 22),
         AttentionPackKind::Query,
         20,
         graph("attention head 1 columns exceed the 32-column source shard")},
        {"slice larger than one transfer",
         {shard(0, 0, 519, 16, 0)},
         query_plan(0, 1, 519, 16),
         AttentionPackKind::Query,
         20,
         graph("attention source shard is 16608 bytes, larger than one exchange transfer")},
        {"slice address beyond 32 bits",
         {shard(0, 0, 4, 32, 0, 0xffffff80)},
         query_plan(1, 1, 4, 16),
         AttentionPackKind::Query,
         20,
         memory("attention source address overflow")},
        {"two largest slices for one tile",
         {shard(0, 0, 518, 32, 0)},
         FlashAttentionPlan{.key_values = {big_block(0), big_block(1)}, .head_dimension = 16},
         AttentionPackKind::Key,
         20,
         memory("attention pack staging exhausts tile 1 exchange window")},
        {"shard outside the schedule",
         {shard(4, 0, 4, 32, 0)},
         query_plan(0, 1, 4, 16),
         AttentionPackKind::Query,
         20,
         graph("attention tile 4 is outside the schedule's 4 tiles")},
        {"block outside the schedule",
         {shard(0, 0, 4, 32, 0)},
         query_plan(0, 7, 4, 16),
         AttentionPackKind::Query,
         20,
         graph("attention tile 7 is outside the schedule's 4 tiles")},
        {"tensor numbers exhausted",
         {shard(0, 0, 4, 32, 0)},
         query_plan(0, 1, 4, 16),
         AttentionPackKind::Query,
         LAST_TENSOR,
         graph("attention tensor ID overflow")},
    };
    // Every case starts from an empty 4-tile schedule; a failure must leave both the schedule and
    // the tensor counter as they were.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Schedule schedule{.tile_count = 4};
        std::uint64_t next_tensor = test.next_tensor;
        auto packed =
            append_attention_pack_phase(schedule, next_tensor, test.source, test.plan, test.kind);
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error(), test.expected) << packed.error();
        EXPECT_EQ(schedule, Schedule{.tile_count = 4});
        EXPECT_EQ(next_tensor, test.next_tensor);
    }

    // One slice of the largest size is accepted.
    Schedule schedule{.tile_count = 4};
    std::uint64_t next_tensor = 20;
    const Shards source{shard(0, 0, 518, 16, 0)};
    ASSERT_TRUE(append_attention_pack_phase(schedule, next_tensor, source,
                                            query_plan(0, 1, 518, 16), AttentionPackKind::Query));
    // The 518-row, 16-column slice of exactly 16576 bytes goes through as one transfer.
    EXPECT_EQ(transfers_at(schedule, 0)[0].bytes, 16576u);
}

// Every tensor number of a plan, in a fixed order.
std::vector<std::uint64_t> tensor_numbers(const FlashAttentionPlan& plan) {
    std::vector<std::uint64_t> numbers;
    for (const AttentionTaskPlacement& t : plan.tasks) {
        for (TensorId id : {t.query, t.accumulator, t.scores, t.weights, t.output}) {
            numbers.push_back(id.value);
        }
    }
    for (const AttentionKeyValuePlacement& b : plan.key_values) {
        numbers.insert(numbers.end(), {b.key_tensor.value, b.value_tensor.value});
    }
    for (const Allocation& allocation : plan.schedule.allocations) {
        numbers.push_back(allocation.tensor.value);
    }
    for (const Phase& phase : plan.schedule.phases) {
        if (const Phase::Exchange* exchange = phase.exchange()) {
            for (const Transfer& transfer : exchange->transfers) {
                numbers.push_back(transfer.tensor.value);
            }
            continue;
        }
        for (const KernelCommand& command : phase.compute()->commands) {
            numbers.push_back(command.output.value);
            for (TensorId input : command.inputs) {
                numbers.push_back(input.value);
            }
        }
    }
    return numbers;
}

// EXPECT_TRUE is used because gtest's ASSERT macros cannot appear in a function returning a value.
FlashAttentionPlan small_plan() {
    auto plan = plan_flash_attention(FlashAttentionConfig{.batch_size = 1,
                                                          .sequence_length = 12,
                                                          .hidden_size = 32,
                                                          .attention_heads = 2,
                                                          .query_block_rows = 6,
                                                          .key_block_rows = 6,
                                                          .tile_count = 4,
                                                          .data_base = DATA_BASE,
                                                          .data_limit = DATA_LIMIT});
    EXPECT_TRUE(plan) << plan.error();
    return *plan;
}

TEST(RemapAttentionTensors, ShiftsEveryTensorNumberOrNone) {
    FlashAttentionPlan plan = small_plan();
    const std::vector<std::uint64_t> before = tensor_numbers(plan);
    // Shifting by 100 must add exactly 100 to every number in the plan and in its schedule.
    ASSERT_TRUE(remap_attention_tensors(plan, 100));
    const std::vector<std::uint64_t> after = tensor_numbers(plan);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i], before[i] + 100) << "tensor number " << i;
    }

    // The largest number (127 after the first shift) would pass the last machine word.
    const FlashAttentionPlan unchanged = plan;
    // 127 + (LAST_TENSOR - 126) is one past the maximum, so the shift fails and the plan is
    // unchanged; a shift one smaller lands exactly on the maximum and succeeds.
    auto overflow = remap_attention_tensors(plan, LAST_TENSOR - 126);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), graph("attention tensor ID overflow"));
    EXPECT_EQ(plan, unchanged);
    EXPECT_TRUE(remap_attention_tensors(plan, LAST_TENSOR - 127));
}

TEST(RelocateAppendedAttention, MovesDataRegionsAndTheirHomesOnly) {
    FlashAttentionPlan plan = small_plan();
    ASSERT_FALSE(plan.schedule.peak_sram.empty());
    // The parent ends at phase 2; what it holds from then on in the range must be avoided.
    Schedule parent{.phases = {Phase::Exchange{}, Phase::Exchange{}}, .tile_count = 4};
    parent.allocations.push_back(home_at(0, 0, DATA_BASE, 0x2000, 0, END_OF_PROGRAM));
    parent.allocations.push_back(home_at(1, 1, DATA_BASE, 0x2000, 0, 2));
    const FlashAttentionPlan original = plan;

    ASSERT_TRUE(relocate_appended_attention(parent, plan, DATA_BASE, DATA_LIMIT));

    EXPECT_TRUE(plan.schedule.peak_sram.empty());
    EXPECT_EQ(plan.schedule.phases, original.schedule.phases);
    // Tile 0's largest regions (its key and value block) go first, above the parent's data; tile
    // 1 reuses storage whose lifetime has ended.
    EXPECT_EQ(plan.key_values[0].key_address, DATA_BASE + 0x2000);
    // A key of 0x200 bytes at DATA_BASE + 0x2000 puts tile 0's value at + 0x2200.
    EXPECT_EQ(plan.key_values[0].value_address, DATA_BASE + 0x2200);
    EXPECT_EQ(plan.key_values[1].key_address, DATA_BASE);
    for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
        const Allocation& moved = plan.schedule.allocations[i];
        const Allocation& old = original.schedule.allocations[i];
        // Only homes inside the data range move; size and start phase are kept, and nothing on
        // tile 0 may fall below the parent's 0x2000 bytes.
        if (!moved.kind.is_home() || old.address < DATA_BASE) {
            // Score blocks and staged copies keep their fixed addresses.
            EXPECT_EQ(moved, old);
            continue;
        }
        EXPECT_EQ(moved.size, old.size);
        EXPECT_EQ(moved.live_from, old.live_from);
        EXPECT_TRUE(moved.tile != 0 || moved.address >= DATA_BASE + 0x2000) << moved;
    }
    for (const AttentionTaskPlacement& task : plan.tasks) {
        // Yields 0 when the tensor has no home; each moved home must match the address recorded in
        // its task.
        const auto home_of = [&](TensorId tensor) {
            for (const Allocation& allocation : plan.schedule.allocations) {
                if (allocation.tensor == tensor && allocation.kind.is_home()) {
                    return allocation.address;
                }
            }
            return std::uint32_t{0};
        };
        EXPECT_EQ(home_of(task.query), task.query_address);
        EXPECT_EQ(home_of(task.accumulator), task.accumulator_address);
        EXPECT_EQ(home_of(task.weights), task.weights_address);
        EXPECT_EQ(home_of(task.output), task.output_address);
    }
}

TEST(RelocateAppendedAttention, FailuresLeaveThePlanUnchanged) {
    const FlashAttentionPlan original = small_plan();
    struct Case {
        std::string name;
        Schedule parent;
        std::uint32_t data_limit;
        CompileError expected;
    };
    // Each failure must leave a copy of the original plan untouched.
    const std::vector<Case> cases{
        {"plan tiles beyond the parent's", Schedule{.tile_count = 3}, DATA_LIMIT,
         graph("attention tile 3 is outside the schedule's 3 tiles")},
        {"range too small", Schedule{.tile_count = 4}, DATA_BASE + 0x100,
         memory("no 512-byte region in SRAM arena")},
        {"parent allocation beyond its tiles",
         Schedule{.allocations = {home_at(0, 5, DATA_BASE, 8, 0, END_OF_PROGRAM)}, .tile_count = 4},
         DATA_LIMIT, memory("allocation on tile 5 outside 4 tiles")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FlashAttentionPlan plan = original;
        auto relocated = relocate_appended_attention(test.parent, plan, DATA_BASE, test.data_limit);
        ASSERT_FALSE(relocated);
        EXPECT_EQ(relocated.error(), test.expected) << relocated.error();
        EXPECT_EQ(plan, original);
    }
}

TEST(AppendFlashAttentionToA16RowShards, GathersEveryQueryBlockOntoItsOwnTile) {
    Composition c = seventeen_rows();
    auto plan = compose(c);
    ASSERT_TRUE(plan) << plan.error();

    auto shards = append_flash_attention_to_a16_row_shards(c.schedule, *plan, 0xc0000, DATA_LIMIT);
    ASSERT_TRUE(shards) << shards.error();

    // Tensors continue after the last slice (122): each block gets its shard and four aliases.
    EXPECT_EQ(*shards, (Shards{shard(0, 0, 6, 88, 123, 0xc0000), shard(1, 6, 6, 88, 128, 0xc0000),
                               shard(2, 12, 5, 88, 133, 0xc0000)}));
    // The gather adds exchange phase 22 and unpack phase 23 after the 22 existing phases.
    ASSERT_EQ(c.schedule.phases.size(), 24u);
    // Whole 16-column panels: 6 rows x 96 columns x 2 bytes, the last head ending in the sixth.
    EXPECT_EQ(allocations_of(c.schedule, 123),
              (std::vector<Allocation>{home_at(123, 0, 0xc0000, 1152, 23, END_OF_PROGRAM)}));
    // Tensor 125 is an alias of block 0's shard, live only within phase 23.
    EXPECT_EQ(allocations_of(c.schedule, 125),
              (std::vector<Allocation>{home_at(125, 0, 0xc0000, 1152, 23, 23)}));
    // Head 1 of rows 0-5 was computed on tile 3 (tensor 22 is its output): it is staged after
    // head 0's 264 bytes.
    EXPECT_EQ(allocations_of(c.schedule, 22).back(), staged_at(22, 0, 0x50000 + 264, 264, 22));
    // Heads 1-3 of every block come from other tiles.
    EXPECT_EQ(transfers_at(c.schedule, 22).size(), 9u);
    const Phase::Compute& compute = compute_at(c.schedule, 23);
    EXPECT_EQ(compute.op, OpId{23});
    ASSERT_EQ(compute.commands.size(), 12u);
    EXPECT_EQ(compute.commands[1],
              (KernelCommand{.tile = 0,
                             .output = TensorId{125},
                             .inputs = {TensorId{22}, TensorId{22}},
                             .arguments = {6, 22},
                             .specialization = {.operation = "attention_unpack_head_f16",
                                                .shape = {6, 22},
                                                .worker_count = 6,
                                                .role = "head-1-rows-0",
                                                .alignment = 8},
                             .metadata = {{"label", "gather attention heads"},
                                          {"head", "1"},
                                          {"row_start", "0"},
                                          {"rows", "6"}}}));
    EXPECT_EQ(compute.commands[11].tile, 2);
    // The last command unpacks head 3 of rows 12-16: 5 rows at column 22 x 3 = 66.
    EXPECT_EQ(compute.commands[11].arguments, (std::vector<std::uint32_t>{5, 66}));
}

// Tasks for `heads` heads over query blocks of the given rows; task i is on tile i and its output
// sits at 0x1000.
FlashAttentionPlan gather_plan(std::uint16_t heads, std::uint16_t head_dimension,
                               const std::vector<std::uint16_t>& block_rows) {
    FlashAttentionPlan plan{.head_dimension = head_dimension};
    std::uint64_t tensor = 10;
    for (std::uint16_t head = 0; head < heads; ++head) {
        std::uint16_t row_start = 0;
        for (std::uint16_t rows : block_rows) {
            // Tile equals the task's index, and each task takes five tensors starting at 10.
            plan.tasks.push_back(task_at(head, static_cast<std::uint16_t>(plan.tasks.size()),
                                         row_start, rows, tensor));
            tensor += 5;
            row_start = static_cast<std::uint16_t>(row_start + rows);
        }
    }
    return plan;
}

TEST(AppendFlashAttentionToA16RowShards, KeepsHeadOutputsLiveUntilTheGatherReadsThem) {
    // The attention ends with phase 21; the gather sends heads in phase 22 and unpacks in 23.
    // Task 0 (head 0, rows 0-5) is read in place on tile 0; task 3 (head 1, rows 0-5) is sent from
    // tile 3 to tile 0.
    Composition c = seventeen_rows();
    auto plan = compose(c);
    ASSERT_TRUE(plan) << plan.error();
    const AttentionTaskPlacement first = plan->tasks[0];
    const AttentionTaskPlacement sent = plan->tasks[3];
    ASSERT_EQ(sent.tile, 3);
    auto shards = append_flash_attention_to_a16_row_shards(c.schedule, *plan, 0xc0000, DATA_LIMIT);
    ASSERT_TRUE(shards) << shards.error();
    // Task 0 is read in place by the unpack in phase 23, so its output is kept live until 24.
    EXPECT_EQ(allocations_of(c.schedule, first.output.value),
              (std::vector<Allocation>{
                  home_at(first.output.value, 0, first.output_address, 264, 21, 24)}));
    // Task 3 is only sent, in phase 22, so its home ends at 23.
    EXPECT_EQ(allocations_of(c.schedule, sent.output.value).at(0),
              home_at(sent.output.value, 3, sent.output_address, 264, 21, 23));
    expect_lowers_verified(c.schedule);
}

TEST(AppendFlashAttentionToA16RowShards, RefusesHeadOutputsTheParentReusedMeanwhile) {
    Composition c = seventeen_rows();
    auto plan = compose(c);
    ASSERT_TRUE(plan) << plan.error();
    const AttentionTaskPlacement& sent = plan->tasks[3];
    // After the attention the parent gives task 3's output bytes to tensor 500.
    c.schedule.allocations.push_back(
        home_at(500, 3, sent.output_address + 8, 64, 22, END_OF_PROGRAM));
    const Schedule before = c.schedule;
    auto shards = append_flash_attention_to_a16_row_shards(c.schedule, *plan, 0xc0000, DATA_LIMIT);
    ASSERT_FALSE(shards);
    EXPECT_EQ(shards.error(), memory(cat_text("attention output TensorId(", sent.output.value,
                                              ") on tile 3 is overwritten by TensorId(500) before "
                                              "the gather reads it")));
    EXPECT_EQ(c.schedule, before);
}

TEST(AppendFlashAttentionToA16RowShards, KeepsTheShardOffHeadsReadOnItsTile) {
    // Task 0's output (4 rows x 16 columns) has ended, but the gather reads it on tile 0 while it
    // writes the shard there.
    Schedule schedule{.phases = {Phase::Exchange{}}, .tile_count = 1};
    // Tensor 14 is task 0's output, 4 x 16 x 2 = 128 bytes at 0x1000, with a lifetime that has
    // ended.
    schedule.allocations.push_back(home_at(14, 0, 0x1000, 128, 0, 1));
    auto shards =
        append_flash_attention_to_a16_row_shards(schedule, gather_plan(1, 16, {4}), 0x1000, 0x2000);
    ASSERT_TRUE(shards) << shards.error();
    // The shard, tensor 15, is placed at 0x1080 = 0x1000 + 128, just past the output still being
    // read on tile 0. With one head nothing is transferred.
    EXPECT_EQ(*shards, (Shards{shard(0, 0, 4, 16, 15, 0x1080)}));
    EXPECT_TRUE(transfers_at(schedule, 1).empty());
}

TEST(AppendFlashAttentionToA16RowShards, RejectsBadPlansAndChangesNothing) {
    struct Case {
        std::string name;
        FlashAttentionPlan plan;
        std::uint16_t tile_count;
        std::uint32_t data_base;
        CompileError expected;
    };
    const std::string arena = "attention output gather requires tasks and an aligned SRAM arena";
    FlashAttentionPlan second_batch = gather_plan(2, 16, {4});
    second_batch.tasks[1].batch = 1;
    FlashAttentionPlan missing_head = gather_plan(3, 16, {4, 4});
    // Three heads over two blocks; erasing task 2 leaves head 1 without block 0.
    missing_head.tasks.erase(missing_head.tasks.begin() + 2);
    FlashAttentionPlan repeated_head = gather_plan(2, 16, {4});
    repeated_head.tasks[1].head = 0;
    FlashAttentionPlan off_board = gather_plan(1, 16, {4});
    FlashAttentionPlan three_blocks = gather_plan(1, 16, {4, 4, 4});
    // All three query blocks sit on tile 0, and the case gives only two tiles.
    for (AttentionTaskPlacement& task : three_blocks.tasks) {
        task.tile = 0;
    }
    off_board.tasks[0].tile = 8;
    // Every case gathers into the range from data_base to 0x2000; 0x3000 lies above it, and 0x1004
    // is not aligned.
    const std::vector<Case> cases{
        {"no tasks", FlashAttentionPlan{.head_dimension = 16}, 8, 0x1000, graph(arena)},
        {"unaligned range", gather_plan(1, 16, {4}), 8, 0x1004, graph(arena)},
        {"empty range", gather_plan(1, 16, {4}), 8, 0x3000, graph(arena)},
        {"second batch", second_batch, 8, 0x1000,
         graph("row-sharded attention output currently requires one batch")},
        {"task beyond the schedule", off_board, 8, 0x1000,
         graph("attention tile 8 is outside the schedule's 8 tiles")},
        {"hidden size beyond 16 bits", gather_plan(4, 16384, {1}), 8, 0x1000,
         graph("attention hidden size overflow")},
        {"a block lacks a head", missing_head, 8, 0x1000,
         graph("attention output has incomplete head coverage")},
        {"a head computed twice", repeated_head, 8, 0x1000,
         graph("attention output has incomplete head coverage")},
        {"more query blocks than tiles", three_blocks, 2, 0x1000,
         graph("attention output needs more row-shard destination tiles")},
        // 17 rows x 1024 columns x 2 bytes.
        {"shard beyond the exchange window", gather_plan(4, 256, {17}), 8, 0x1000,
         graph("attention row shard is 34816 bytes, larger than the exchange window")},
        {"shard beyond the range", gather_plan(4, 256, {16}), 8, 0x1000,
         memory("invalid allocation constraint")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Schedule schedule{.tile_count = test.tile_count};
        auto shards =
            append_flash_attention_to_a16_row_shards(schedule, test.plan, test.data_base, 0x2000);
        ASSERT_FALSE(shards);
        EXPECT_EQ(shards.error(), test.expected) << shards.error();
        EXPECT_EQ(schedule, Schedule{.tile_count = test.tile_count});
    }

    // A shard of exactly the window's 0x8000 bytes (16 rows x 1024 columns) is gathered.
    Schedule schedule{.tile_count = 8};
    auto shards = append_flash_attention_to_a16_row_shards(schedule, gather_plan(4, 256, {16}),
                                                           0x10000, 0x20000);
    ASSERT_TRUE(shards) << shards.error();
    ASSERT_EQ(shards->size(), 1u);
    // Tensor 0 is task 0's output, so the single shard takes tensor 1, live from phase 1, the
    // unpack after the exchange.
    EXPECT_EQ(schedule.allocations.front(), home_at(1, 0, 0x10000, 0x8000, 1, END_OF_PROGRAM));
    // Heads 1-3 are staged side by side and fill the window: head 3 (task 3, output 29) last.
    EXPECT_EQ(allocations_of(schedule, 29),
              (std::vector<Allocation>{staged_at(29, 0, 0x50000 + 3 * 8192, 8192, 0)}));
}

// The stream operator writes each enumerator's name exactly.
TEST(AttentionPackKind, PrintsItsName) {
    std::ostringstream os;
    os << AttentionPackKind::Query << ' ' << AttentionPackKind::Key << ' '
       << AttentionPackKind::Value;
    EXPECT_EQ(os.str(), "Query Key Value");
}

}  // namespace
}  // namespace vexa::attention
