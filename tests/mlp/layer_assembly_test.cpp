/*
 * Unit tests for the MLP layer-assembly helpers. Each test builds a small blocked GEMM plan or a
 * hand-made schedule, runs one helper on it and compares the result field by field with values
 * written out in the test. small_gemm supplies one planned FP16 GEMM that several tests share, and
 * Lists stands for the program's phase and allocation lists before a layer is appended.
 * Table-driven tests loop over named cases under SCOPED_TRACE, so a failure names its case. Every
 * failure case also checks that the helper left its inputs exactly as they were, so each helper
 * must finish validating before it writes anything.
 */
#include "mlp/layer_assembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa::mlp {
namespace {

// Phase and operation numbers of LARGEST - 1 are used below so that adding even a small offset
// passes the top of the 64-bit range.
constexpr std::uint64_t LARGEST = std::numeric_limits<std::uint64_t>::max();

// FP16 24 x 128 x 128 in 64-wide blocks on 4 tiles: tensors left 0-1, right 2-5, output 6-7 (on
// tiles 1 and 2), accumulators 8-9 (on tiles 0 and 1), parts 12 and 14; six phases, one wave.
BlockedGemmPlan small_gemm(std::uint16_t columns = 128, std::uint16_t tiles = 4) {
    // Rows equal the row block dimension, so there is one row block, and there are columns / 64
    // column blocks; the default of 128 columns gives the two output blocks described above.
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(BlockedGemmConfig{
        .rows = 24,
        .inner_dimension = 128,
        .columns = columns,
        .block_dimension = 64,
        .inner_block_dimension = 64,
        .row_block_dimension = 24,
        .tile_count = tiles,
        .data_base = 0xa0000,
        .data_limit = 0xe8000,
        .data_type = GemmDataType::F16{},
        .retain_profile_metadata = true,
    });
    // EXPECT is used rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void. On failure an empty plan comes back, so the calling test fails on its own
    // checks.
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return plan.value_or(BlockedGemmPlan{});
}

// Only tensor, tile, address and size are set; block indices and start offsets keep their
// defaults.
BlockPlacement block_at(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                        std::uint16_t rows, std::uint16_t columns) {
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = address,
                          .rows = rows,
                          .columns = columns};
}

// resident_end returns the highest exclusive end address over all left, right and output blocks,
// each sized as rows times columns times the given element size. An end that does not fit in 32
// bits is a Memory error, and a plan with no blocks is a Graph error.
TEST(ResidentEnd, MeasuresEveryBlockWithTheActivationElementSize) {
    struct Case {
        std::string name;
        BlockedGemmPlan plan;
        std::uint32_t element_bytes;
        Result<std::uint32_t> expected;
    };
    // One 64 x 64 weight block holds 4096 elements: 0x1000 bytes at one byte each and 0x2000 at
    // two, whatever format the weights themselves use.
    BlockedGemmPlan weight_only;
    weight_only.right = {block_at(0, 0, 0xa0000, 64, 64)};
    BlockedGemmPlan spread;
    spread.left = {block_at(0, 0, 0xa0000, 12, 64)};
    spread.right = {block_at(1, 0, 0xa0000, 64, 64)};
    spread.output = {block_at(2, 0, 0xa8000, 12, 64), block_at(3, 0, 0xa0000, 12, 64)};
    // 15 x 17 = 255 one-byte elements from 0xffffff00 end exactly at 0xffffffff, while 16 x 16 =
    // 256 would end at 2^32 and overflow.
    BlockedGemmPlan top;
    top.output = {block_at(0, 0, 0xffffff00, 15, 17)};
    BlockedGemmPlan past_top;
    past_top.output = {block_at(0, 0, 0xffffff00, 16, 16)};
    const std::vector<Case> cases{
        // Tile 1 ends highest: left 3072, right 8192 and output 3072 bytes above 0xa0000.
        {"planned GEMM", small_gemm(), 2, 0xa3800u},
        // FP8 weights are measured as if widened.
        {"one-byte weights", weight_only, 1, 0xa1000u},
        {"widened weights", weight_only, 2, 0xa2000u},
        {"highest block wins", spread, 4, 0xa8000u + 12 * 64 * 4},
        {"ends at the last address", top, 1, 0xffffffffu},
        {"ends past 32 bits", past_top, 1,
         std::unexpected(CompileError{CompileError::Memory{"MLP resident range overflow"}})},
        {"no blocks", BlockedGemmPlan{}, 2,
         std::unexpected(CompileError{CompileError::Graph{"empty GEMM plan in MLP"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resident_end(c.plan, c.element_bytes), c.expected);
    }
}

// remap_tensors adds the offset to every TensorId in the plan: block placements, allocations,
// exchange transfers, and each compute command's output and inputs. The expected plan is rebuilt
// by shifting exactly those fields, so any other field changed by remapping fails the comparison.
TEST(RemapTensors, ShiftsEveryTensorReference) {
    const BlockedGemmPlan original = small_gemm();
    // The largest id in the planned GEMM is part 14; an empty plan reports 0 rather than an error.
    EXPECT_EQ(maximum_tensor(original), 14u);
    EXPECT_EQ(maximum_tensor(BlockedGemmPlan{}), 0u);

    BlockedGemmPlan remapped = original;
    remap_tensors(remapped, 100);
    EXPECT_EQ(maximum_tensor(remapped), 114u);
    auto shifted = [](TensorId id) { return TensorId{id.value + 100}; };
    auto expect_blocks = [&](const std::vector<BlockPlacement>& before,
                             const std::vector<BlockPlacement>& after) {
        ASSERT_EQ(before.size(), after.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            BlockPlacement expected = before[i];
            expected.tensor = shifted(expected.tensor);
            EXPECT_EQ(after[i], expected);
        }
    };
    expect_blocks(original.left, remapped.left);
    expect_blocks(original.right, remapped.right);
    expect_blocks(original.output, remapped.output);

    const Schedule& before = original.schedule;
    const Schedule& after = remapped.schedule;
    ASSERT_EQ(before.allocations.size(), after.allocations.size());
    for (std::size_t i = 0; i < before.allocations.size(); ++i) {
        Allocation expected = before.allocations[i];
        expected.tensor = shifted(expected.tensor);
        EXPECT_EQ(after.allocations[i], expected);
    }
    ASSERT_EQ(before.phases.size(), after.phases.size());
    for (std::size_t p = 0; p < before.phases.size(); ++p) {
        Phase expected = before.phases[p];
        // A phase is either an exchange or a compute phase. exchange() yields null for a compute
        // phase, and the else branch relies on compute() being non-null there.
        if (Phase::Exchange* exchange = expected.exchange()) {
            for (Transfer& transfer : exchange->transfers) {
                transfer.tensor = shifted(transfer.tensor);
            }
        } else {
            for (KernelCommand& command : expected.compute()->commands) {
                command.output = shifted(command.output);
                for (TensorId& input : command.inputs) {
                    input = shifted(input);
                }
            }
        }
        EXPECT_EQ(after.phases[p], expected) << "phase " << p;
    }
}

// annotate_layer leaves exchange phases alone. In every compute command it sets "layer" to the
// layer number, overwriting the "9" here. It prefixes an existing "label" with "MLP layer 12: ",
// adds no label where none existed, and keeps other keys such as "wave" and "rows".
TEST(AnnotateLayer, AddsTheLayerAndPrefixesLabels) {
    auto command = [](std::map<std::string, std::string> metadata) {
        return KernelCommand{.metadata = std::move(metadata)};
    };
    // One 64-byte transfer of tensor 3; the exchange phase must come through annotation unchanged.
    const Phase::Exchange exchange{{{0, 1, TensorId{3}, 64}}};
    Schedule schedule;
    schedule.phases = {
        exchange,
        Phase::Compute{OpId{1},
                       {command({{"label", "GEMM block (0, 1) inner block 3"}, {"wave", "0"}}),
                        command({}), command({{"layer", "9"}, {"rows", "12"}})}},
    };
    annotate_layer(schedule, 12);
    EXPECT_EQ(schedule.phases[0], Phase{exchange});
    const std::vector<KernelCommand> expected{
        command({{"label", "MLP layer 12: GEMM block (0, 1) inner block 3"},
                 {"layer", "12"},
                 {"wave", "0"}}),
        command({{"layer", "12"}}),
        command({{"layer", "12"}, {"rows", "12"}}),
    };
    EXPECT_EQ(schedule.phases[1].compute()->commands, expected);
}

// Each record is a 64-byte allocation on tile 1 at one fixed address; only the tensor, the live
// range from phase from to phase until, and the kind vary.
Allocation lifetime(std::uint64_t tensor, std::uint64_t from, std::uint64_t until,
                    AllocationKind kind = AllocationKind::Home{}) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = 1,
                      .address = 0x50000,
                      .size = 64,
                      .live_from = from,
                      .live_until = until,
                      .kind = kind};
}

// The MLP lists before a layer is appended: three phases, one allocation.
struct Lists {
    // Three existing phases put an appended layer's phase 0 at program phase 3, so the expected
    // phase numbers below are the layer's plus 3.
    std::vector<Phase> phases{Phase::Exchange{}, Phase::Compute{OpId{1}, {}}, Phase::Exchange{}};
    std::vector<Allocation> allocations{lifetime(0, 1, 2)};
};

// append_schedule appends a layer's phases and allocations after the program's and shifts phase
// numbers by the program's current phase count, 3 here. live_until values, ExchangeStaging phases
// and a live_from above 0 all move by 3. A live_from of 0 and END_OF_PROGRAM keep marking the
// program's bounds.
TEST(AppendSchedule, ShiftsPhaseNumbersButKeepsProgramBounds) {
    Lists lists;
    Schedule layer;
    layer.phases = {Phase::Exchange{}, Phase::Compute{OpId{1}, {KernelCommand{.tile = 2}}}};
    layer.allocations = {
        lifetime(1, 0, END_OF_PROGRAM),
        lifetime(2, 0, 2, AllocationKind::ExchangeStaging{0}),
        lifetime(3, 1, 2),
        lifetime(4, 1, END_OF_PROGRAM),
        lifetime(5, 2, 2),
    };
    ASSERT_TRUE(append_schedule(lists.phases, lists.allocations, std::move(layer)).has_value());

    const std::vector<Allocation> expected{
        lifetime(0, 1, 2),
        lifetime(1, 0, END_OF_PROGRAM),
        // A record from the layer's phase 0 keeps starting at the program's start.
        lifetime(2, 0, 5, AllocationKind::ExchangeStaging{3}),
        lifetime(3, 4, 5),
        lifetime(4, 4, END_OF_PROGRAM),
        lifetime(5, 5, 5),
    };
    EXPECT_EQ(lists.allocations, expected);
    ASSERT_EQ(lists.phases.size(), 5u);
    EXPECT_EQ(lists.phases[3], Phase{Phase::Exchange{}});
    // The layer's OpId 1 becomes OpId 4 and its command is kept as is.
    EXPECT_EQ(lists.phases[4], (Phase{Phase::Compute{OpId{4}, {KernelCommand{.tile = 2}}}}));
}

// In the allocation cases a valid record comes first, so a helper that appended records one by one
// before failing would leave a partial append. The final checks require all or nothing.
TEST(AppendSchedule, ReportsOverflowAndLeavesTheListsUnchanged) {
    struct Case {
        std::string name;
        Schedule layer;
        std::string message;
    };
    auto with_allocation = [](Allocation allocation) {
        Schedule layer;
        layer.allocations = {lifetime(1, 1, 2), allocation};
        return layer;
    };
    Schedule late_op;
    late_op.phases = {Phase::Compute{OpId{LARGEST - 1}, {}}};
    std::vector<Case> cases;
    // LARGEST - 1 plus the offset 3 exceeds the 64-bit range, whether it sits in a start, an end,
    // a staging phase or an op ID. Start and end share one message.
    cases.push_back({"start", with_allocation(lifetime(2, LARGEST - 1, END_OF_PROGRAM)),
                     "MLP allocation phase overflow"});
    cases.push_back(
        {"end", with_allocation(lifetime(2, 1, LARGEST - 1)), "MLP allocation phase overflow"});
    cases.push_back({"staging phase",
                     with_allocation(lifetime(2, 0, END_OF_PROGRAM,
                                              AllocationKind::ExchangeStaging{LARGEST - 1})),
                     "MLP staging phase overflow"});
    cases.push_back({"operation", late_op, "MLP operation ID overflow"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lists lists;
        // A fresh Lists holds the untouched values to compare against.
        const Lists before;
        Result<void> appended =
            append_schedule(lists.phases, lists.allocations, std::move(c.layer));
        ASSERT_FALSE(appended.has_value());
        EXPECT_EQ(appended.error(), CompileError{CompileError::Graph{c.message}});
        EXPECT_EQ(lists.phases, before.phases);
        EXPECT_EQ(lists.allocations, before.allocations);
    }
}

// defer_single_wave_output removes the GEMM's final output exchange and store from plan.schedule.
// It returns the output placements with each block's tensor, tile and address replaced by its
// accumulator's: tensors 8 and 9 on tiles 0 and 1 at 0x80000.
TEST(DeferSingleWaveOutput, HandsOnTheAccumulatorsInsteadOfTheOutputMove) {
    const BlockedGemmPlan original = small_gemm();
    BlockedGemmPlan plan = original;
    Result<std::vector<BlockPlacement>> accumulators = defer_single_wave_output(plan);
    ASSERT_TRUE(accumulators.has_value()) << accumulators.error();

    std::vector<BlockPlacement> expected = original.output;
    expected[0].tensor = TensorId{8};
    expected[0].tile = 0;
    expected[1].tensor = TensorId{9};
    expected[1].tile = 1;
    for (BlockPlacement& block : expected) {
        block.address = 0x80000;
    }
    EXPECT_EQ(*accumulators, expected);

    // The output exchange and store phases are gone, the rest untouched.
    ASSERT_EQ(plan.schedule.phases.size(), 4u);
    EXPECT_TRUE(std::equal(plan.schedule.phases.begin(), plan.schedule.phases.end(),
                           original.schedule.phases.begin()));
    // Gone: the two output blocks' homes (6, 7) and the three records of each moved part (12,
    // 14); the accumulators stay reserved up to the removed store phase.
    EXPECT_EQ(plan.schedule.allocations.size(), original.schedule.allocations.size() - 8);
    for (const Allocation& allocation : plan.schedule.allocations) {
        // No remaining record may start in a removed phase, 4 or 5.
        EXPECT_LT(allocation.live_from, 4u) << allocation;
        for (std::uint64_t dropped : {6, 7, 12, 14}) {
            EXPECT_NE(allocation.tensor, TensorId{dropped});
        }
        if (allocation.tensor == TensorId{8} || allocation.tensor == TensorId{9}) {
            EXPECT_EQ(std::pair(allocation.live_from, allocation.live_until),
                      std::pair(std::uint64_t{0}, std::uint64_t{5}));
        }
    }
    // Only the schedule is edited; the plan's block lists still describe the old output blocks.
    EXPECT_EQ(plan.left, original.left);
    EXPECT_EQ(plan.output, original.output);
}

// Each case breaks one precondition: more than one wave, fewer phases than a single wave has, a
// last phase that is not the accumulator store, a missing command in phase 3, or an accumulator
// whose home allocation is missing or on another tile. The plan must come back unchanged.
TEST(DeferSingleWaveOutput, RejectsPlansItCannotFuse) {
    struct Case {
        std::string name;
        BlockedGemmPlan plan;
        std::function<void(BlockedGemmPlan&)> change;
        std::string message;
    };
    const std::vector<Case> cases{
        // Four tasks on two tiles run in two waves.
        {"two waves", small_gemm(256, 2), [](BlockedGemmPlan&) {},
         "MLP accumulator forwarding requires a single-wave GEMM"},
        {"two phases", small_gemm(), [](BlockedGemmPlan& p) { p.schedule.phases.resize(2); },
         "MLP accumulator forwarding requires a single-wave GEMM"},
        {"no store phase", small_gemm(), [](BlockedGemmPlan& p) { p.schedule.phases.pop_back(); },
         "MLP could not identify the final GEMM accumulator phase"},
        {"missing multiply", small_gemm(),
         [](BlockedGemmPlan& p) { p.schedule.phases[3].compute()->commands.pop_back(); },
         "MLP could not identify the final GEMM accumulator phase"},
        {"accumulator without home", small_gemm(),
         [](BlockedGemmPlan& p) {
             std::erase_if(p.schedule.allocations, [](const Allocation& a) {
                 return a.tensor == TensorId{9} && a.kind.is_home();
             });
         },
         "MLP accumulator has no home allocation"},
        {"accumulator home on another tile", small_gemm(),
         [](BlockedGemmPlan& p) {
             for (Allocation& a : p.schedule.allocations) {
                 // Moving tensor 9's records to tile 3 separates its home from its block's tile 1,
                 // and this is reported the same way as a missing home.
                 if (a.tensor == TensorId{9}) {
                     a.tile = 3;
                 }
             }
         },
         "MLP accumulator has no home allocation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockedGemmPlan plan = c.plan;
        c.change(plan);
        // before is taken after the change, so it checks only that the rejected call itself wrote
        // nothing.
        const BlockedGemmPlan before = plan;
        Result<std::vector<BlockPlacement>> accumulators = defer_single_wave_output(plan);
        ASSERT_FALSE(accumulators.has_value());
        EXPECT_EQ(accumulators.error(), CompileError{CompileError::Graph{c.message}});
        EXPECT_EQ(plan, before);
    }
}

// Builds block (2, block_column) of an activation with 13-row blocks: rows 26 to 38, columns from
// 64 * block_column, 64 wide, always at 0x80000.
BlockPlacement activation(std::uint64_t tensor, std::uint16_t tile, std::uint16_t block_column) {
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = 0x80000,
                          .block_row = 2,
                          .block_column = block_column,
                          .row_start = 26,
                          .rows = 13,
                          .column_start = static_cast<std::uint16_t>(64 * block_column),
                          .columns = 64};
}

// append_activation_transition appends one exchange phase and then one compute phase with a GeLU
// command per destination block. A source block already on its destination's tile is read in
// place. One on another tile is sent to a staging allocation on the destination tile, live from
// the exchange phase to the compute phase.
TEST(AppendActivationTransition, MovesOnlyBlocksOnOtherTiles) {
    Lists lists;
    // Pair 0 stays on tile 4; pair 1 crosses from tile 6 to tile 4, which is allowed because the
    // block staying there needs no staging.
    const std::vector<BlockPlacement> source{activation(10, 4, 0), activation(11, 6, 1)};
    const std::vector<BlockPlacement> destination{activation(20, 4, 0), activation(21, 4, 1)};
    ASSERT_TRUE(append_activation_transition(lists.phases, lists.allocations, source, destination,
                                             5, GemmDataType::F32{})
                    .has_value());

    // F32 blocks: 13 rows x 64 columns x 4 bytes = 3328 bytes for the transfer and the staging
    // record.
    const std::uint32_t bytes = 13 * 64 * 4;
    ASSERT_EQ(lists.phases.size(), 5u);
    // Only tensor 11 moves, from tile 6 to tile 4; tensor 10 already sits on tile 4.
    EXPECT_EQ(lists.phases[3], (Phase{Phase::Exchange{{{6, 4, TensorId{11}, bytes}}}}));
    ASSERT_EQ(lists.allocations.size(), 2u);
    EXPECT_EQ(lists.allocations[1], (Allocation{.tensor = TensorId{11},
                                                .tile = 4,
                                                .address = 0x50000,
                                                .size = bytes,
                                                .live_from = 3,
                                                .live_until = 4,
                                                .kind = AllocationKind::ExchangeStaging{3}}));
    const Phase::Compute* compute = lists.phases[4].compute();
    ASSERT_NE(compute, nullptr);
    // The appended compute phase's op ID matches its phase index, 4.
    EXPECT_EQ(compute->op, OpId{4});
    ASSERT_EQ(compute->commands.size(), 2u);
    // The staged copy, tensor 11, fills both inputs. The role and label carry layer 5, and the
    // metadata records the block's rows, columns and destination block indices.
    const KernelCommand expected{
        .tile = 4,
        .output = TensorId{21},
        .inputs = {TensorId{11}, TensorId{11}},
        .arguments = {13, 2, 1},
        .specialization = {.operation = "gelu_c16_to_a8",
                           .shape = {13, 64},
                           .worker_count = 6,
                           .role = "layer-5",
                           .alignment = 8},
        .metadata = {{"columns", "64"},
                     {"label", "MLP layer 5 GeLU"},
                     {"layer", "5"},
                     {"output_block_column", "1"},
                     {"output_block_row", "2"},
                     {"rows", "13"}},
    };
    EXPECT_EQ(compute->commands[1], expected);
    // The block that stays reads its source tensor 10 directly, again as both inputs.
    EXPECT_EQ(compute->commands[0].tile, 4);
    EXPECT_EQ(compute->commands[0].inputs, (std::vector{TensorId{10}, TensorId{10}}));
}

// F32 selects one kernel, while both FP16 formats, including FP8 weights, select the other. With
// source tile 1 and destination tile 2, a staging record is always appended last, and its size
// follows each type's element_bytes.
TEST(AppendActivationTransition, NamesTheKernelOfEachFormat) {
    const std::vector<std::pair<GemmDataType, std::string>> cases{
        {GemmDataType::F32{}, "gelu_c16_to_a8"},
        {GemmDataType::F16{}, "gelu_f16_c16_to_a16"},
        {GemmDataType::F16F8Weights{.scale = 2}, "gelu_f16_c16_to_a16"},
    };
    for (const auto& [type, operation] : cases) {
        SCOPED_TRACE(operation);
        Lists lists;
        const std::vector<BlockPlacement> source{activation(10, 1, 0)};
        const std::vector<BlockPlacement> destination{activation(20, 2, 0)};
        ASSERT_TRUE(append_activation_transition(lists.phases, lists.allocations, source,
                                                 destination, 0, type)
                        .has_value());
        EXPECT_EQ(lists.phases.back().compute()->commands[0].specialization.operation, operation);
        EXPECT_EQ(lists.allocations.back().size, 13u * 64 * type.element_bytes());
    }
}

// Each case breaks one requirement between the source and destination lists: equal counts,
// matching row and column starts and sizes, one destination tile per crossing block, and a block
// size that fits in 32 bits. The lists must stay unchanged after each rejection.
TEST(AppendActivationTransition, RejectsMismatchedBlocksAndLeavesTheListsUnchanged) {
    struct Case {
        std::string name;
        std::vector<BlockPlacement> source;
        std::vector<BlockPlacement> destination;
        CompileError expected;
    };
    const std::vector<BlockPlacement> two{activation(10, 1, 0), activation(11, 2, 1)};
    // The destinations sit on the same tiles as the sources, so only the change made to the second
    // block can cause a rejection.
    auto changed = [&](std::function<void(BlockPlacement&)> change) {
        std::vector<BlockPlacement> blocks{activation(20, 1, 0), activation(21, 2, 1)};
        change(blocks[1]);
        return blocks;
    };
    const CompileError layouts = CompileError::Graph{
        "MLP activation block layouts differ between "
        "layers"};
    // 65535 x 65535 = 4294836225 elements fit in 32 bits, but at 4 F32 bytes each the size does
    // not. The destination on tile 2 means this block would need staging.
    BlockPlacement huge = activation(10, 1, 0);
    huge.rows = huge.columns = 65535;
    BlockPlacement huge_destination = huge;
    huge_destination.tile = 2;
    const std::vector<Case> cases{
        {"counts",
         two,
         {activation(20, 1, 0)},
         CompileError::Graph{"MLP activation block counts differ between layers"}},
        {"row start", two, changed([](BlockPlacement& b) { ++b.row_start; }), layouts},
        {"rows", two, changed([](BlockPlacement& b) { ++b.rows; }), layouts},
        {"column start", two, changed([](BlockPlacement& b) { b.column_start = 0; }), layouts},
        {"columns", two, changed([](BlockPlacement& b) { b.columns = 32; }), layouts},
        {"one destination tile",
         two,
         {activation(20, 3, 0), activation(21, 3, 1)},
         CompileError::Graph{"MLP transition assigns multiple blocks to one destination tile"}},
        {"block size",
         {huge},
         {huge_destination},
         CompileError::Memory{"MLP activation block size overflow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lists lists;
        const Lists before;
        Result<void> joined = append_activation_transition(
            lists.phases, lists.allocations, c.source, c.destination, 0, GemmDataType::F32{});
        ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error(), c.expected);
        EXPECT_EQ(lists.phases, before.phases);
        EXPECT_EQ(lists.allocations, before.allocations);
    }
}

}  // namespace
}  // namespace vexa::mlp
