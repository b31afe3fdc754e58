/*
 * Tests plan_blocked_mlp, which chains blocked GEMM layers with GeLU transitions into one
 * schedule. The small four-tile plan is checked phase by phase: interior transitions that move
 * nothing, a final transition that stages each output block in the exchange window, tensor
 * numbering, addresses, lifetimes, and the addresses each lowered GeLU reads.
 * expect_every_read_resolves walks a whole schedule and checks that every transfer and every
 * command input has a backing allocation on the right tile at the right phase. Further tests cover
 * layer labels, repeatability across data types, exact configuration errors, transfers split into
 * parts, and a 1472-tile, eight-layer plan built once for its suite.
 */
#include "vexa/mlp/blocked_mlp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "schedule_properties.hpp"
#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa::mlp {
namespace {

// FP16, 24 x 128 activations: one row block, two column blocks and two inner blocks of 64, so
// every layer has two tasks and runs in one wave on 4 tiles.
BlockedMlpConfig small_mlp(std::uint16_t layers) {
    // Each 24 x 64 FP16 block takes 24 x 64 x 2 = 3072 bytes.
    return BlockedMlpConfig{.batch = 24,
                            .width = 128,
                            .layers = layers,
                            .block_dimension = 64,
                            .inner_block_dimension = 64,
                            .row_block_dimension = 24,
                            .tile_count = 4,
                            .data_base = 0xa0000,
                            .data_limit = 0xe8000,
                            .data_type = GemmDataType::F16{}};
}

// The expected placement of a 24-row, 64-column block in block row 0; column_start follows
// block_column, so column 1 starts at 64.
BlockPlacement block(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                     std::uint16_t block_column) {
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = address,
                          .block_row = 0,
                          .block_column = block_column,
                          .row_start = 0,
                          .rows = 24,
                          .column_start = static_cast<std::uint16_t>(64 * block_column),
                          .columns = 64};
}

// The GeLU command expected for one 24 x 64 FP16 block; it names its input twice, and the layer
// string appears in role, label and the layer metadata.
KernelCommand gelu(std::uint16_t tile, std::uint64_t output, std::uint64_t input,
                   std::uint16_t block_column, const std::string& layer) {
    return KernelCommand{
        .tile = tile,
        .output = TensorId{output},
        .inputs = {TensorId{input}, TensorId{input}},
        .arguments = {24, 4, 0},
        .specialization = {.operation = "gelu_f16_c16_to_a16",
                           .shape = {24, 64},
                           .worker_count = 6,
                           .role = "layer-" + layer,
                           .alignment = 8},
        .metadata = {{"columns", "64"},
                     {"label", "MLP layer " + layer + " GeLU"},
                     {"layer", layer},
                     {"output_block_column", std::to_string(block_column)},
                     {"output_block_row", "0"},
                     {"rows", "24"}},
    };
}

// Returns the first allocation of the tensor on the tile whose home flag equals home, or nullptr
// when none matches.
const Allocation* find_allocation(const Schedule& schedule, std::uint64_t tensor,
                                  std::uint16_t tile, bool home) {
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tensor.value == tensor && allocation.tile == tile &&
            allocation.kind.is_home() == home) {
            return &allocation;
        }
    }
    return nullptr;
}

// Every transfer leaves from a home copy and lands in a staging region of its own phase, and
// every command finds each input on its tile when it runs: in a staging region received before
// it (live_from < phase <= live_until) or in the tensor's home.
void expect_every_read_resolves(const Schedule& schedule) {
    // Every allocation grouped by tensor and tile, so each lookup scans only the records of that
    // pair.
    std::map<std::pair<TensorId, std::uint16_t>, std::vector<const Allocation*>> places;
    for (const Allocation& allocation : schedule.allocations) {
        places[{allocation.tensor, allocation.tile}].push_back(&allocation);
    }
    // True when any allocation of the tensor on the tile satisfies accept; a pair with no
    // allocation at all fails.
    auto any_at = [&](TensorId tensor, std::uint16_t tile, auto accept) {
        auto found = places.find({tensor, tile});
        if (found == places.end()) {
            return false;
        }
        for (const Allocation* allocation : found->second) {
            if (accept(*allocation)) {
                return true;
            }
        }
        return false;
    };
    for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
        if (const Phase::Exchange* exchange = schedule.phases[phase].exchange()) {
            for (const Transfer& transfer : exchange->transfers) {
                EXPECT_TRUE(any_at(transfer.tensor, transfer.source_tile, [](const Allocation& a) {
                    return a.kind.is_home();
                })) << transfer;
                EXPECT_TRUE(any_at(transfer.tensor, transfer.destination_tile,
                                   [&](const Allocation& a) {
                                       // The received copy must be staged for this very exchange
                                       // phase and hold exactly the transferred byte count.
                                       return a.kind.staging_phase() == phase &&
                                              a.size == transfer.bytes;
                                   }))
                    << transfer << " in phase " << phase;
            }
            continue;
        }
        // Every phase that is not an exchange is taken to be a compute phase, whose op id must
        // equal its index.
        const Phase::Compute* compute = schedule.phases[phase].compute();
        EXPECT_EQ(compute->op, OpId{phase});
        for (const KernelCommand& command : compute->commands) {
            EXPECT_TRUE(any_at(command.output, command.tile,
                               [](const Allocation& a) { return a.kind.is_home(); }))
                << command.output << " has no home on tile " << command.tile;
            for (TensorId input : command.inputs) {
                EXPECT_TRUE(any_at(input, command.tile,
                                   [&](const Allocation& a) {
                                       // Copies that are not homes count only after live_from and
                                       // up to live_until: tensor 21, live 12..13, is readable in
                                       // compute phase 13 but not in exchange phase 12.
                                       return a.kind.is_home() ||
                                              (a.live_from < phase && phase <= a.live_until);
                                   }))
                    << input << " missing on tile " << command.tile << " in phase " << phase;
            }
        }
    }
}

TEST(BlockedMlp, TwoLayersFuseTheInteriorBoundaryAndMoveOnlyTheFinalResult) {
    Result<BlockedMlpPlan> plan = plan_blocked_mlp(small_mlp(2));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const Schedule& schedule = plan->schedule;
    EXPECT_TRUE(schedule.layouts.empty());
    EXPECT_TRUE(schedule.peak_sram.empty());
    EXPECT_EQ(schedule.tile_count, 4);

    // Layer 0 keeps its two multiply rounds (0-3), transition 0 (4-5), layer 1 runs complete
    // (6-11) and the final transition closes (12-13).
    ASSERT_EQ(schedule.phases.size(), 14u);
    // Exchanges take the even indices, so each compute phase sits right after its exchange.
    for (std::size_t phase : {0, 2, 4, 6, 8, 10, 12}) {
        EXPECT_TRUE(schedule.phases[phase].is_exchange()) << phase;
    }
    // Phase 11 closes layer 1's GEMM by storing its results with copy_u64.
    EXPECT_EQ(schedule.phases[11].compute()->commands.front().specialization.operation, "copy_u64");

    // Layer 0 numbers its tensors 0-14 (left 0-1, right 2-5, output 6-7, accumulators 8-9,
    // parts 12 and 14), layer 1 from 15 and the final outputs from 30. Layer 1's resident blocks
    // start at 0xa3800, above tile 1's 14336 bytes of layer 0; the final outputs above those.
    EXPECT_EQ(plan->input, (std::vector{block(0, 0, 0xa0000, 0), block(1, 1, 0xa0000, 1)}));
    ASSERT_EQ(plan->weights.size(), 2u);
    EXPECT_EQ(plan->weights[0].front().tensor, TensorId{2});
    EXPECT_EQ(plan->weights[1].front().tensor, TensorId{17});
    // 0xa3800 is 0xa0000 + 14336 (0x3800), just above layer 0's data on tile 1.
    EXPECT_EQ(plan->weights[1].front().address, 0xa3800u);
    // The final outputs sit another 0x3800 higher, at 0xa7000.
    EXPECT_EQ(plan->output, (std::vector{block(30, 0, 0xa7000, 0), block(31, 1, 0xa7000, 1)}));

    // The interior transition moves nothing: the GeLU reads each accumulator where it was
    // computed and writes layer 1's left block on the same tile.
    EXPECT_EQ(schedule.phases[4], Phase{Phase::Exchange{}});
    // Accumulators 8 and 9 feed layer 1's left blocks 15 and 16 on tiles 0 and 1, the tiles that
    // computed them.
    EXPECT_EQ(schedule.phases[5],
              (Phase{Phase::Compute{OpId{5}, {gelu(0, 15, 8, 0, "0"), gelu(1, 16, 9, 1, "0")}}}));
    // The final transition moves each output block from its tile t + 1 to tile t.
    EXPECT_EQ(schedule.phases[12],
              (Phase{Phase::Exchange{{{1, 0, TensorId{21}, 3072}, {2, 1, TensorId{22}, 3072}}}}));
    // Each final GeLU on tile t reads the block staged there from tile t + 1 (21 on tile 0, 22 on
    // tile 1) and writes output 30 or 31.
    EXPECT_EQ(
        schedule.phases[13],
        (Phase{Phase::Compute{OpId{13}, {gelu(0, 30, 21, 0, "1"), gelu(1, 31, 22, 1, "1")}}}));

    // One 3072-byte block at the window base 0x50000, received in phase 12 and read in phase 13.
    const Allocation staged{.tensor = TensorId{21},
                            .tile = 0,
                            .address = 0x50000,
                            .size = 3072,
                            .live_from = 12,
                            .live_until = 13,
                            .kind = AllocationKind::ExchangeStaging{12}};
    EXPECT_EQ(schedule.allocations.back().tensor, TensorId{22});
    EXPECT_EQ(schedule.allocations[schedule.allocations.size() - 2], staged);
    const Allocation* final_home = find_allocation(schedule, 31, 1, true);
    ASSERT_NE(final_home, nullptr);
    // The expected home sets only tensor, tile, address, size and kind, leaving the lifetime at
    // Allocation's defaults.
    EXPECT_EQ(*final_home, (Allocation{.tensor = TensorId{31},
                                       .tile = 1,
                                       .address = 0xa7000,
                                       .size = 3072,
                                       .kind = AllocationKind::Home{}}));

    // Layer 0's accumulators stay reserved through transition 0's exchange; layer 1's start with
    // the program, their end moved to layer 1's store phase.
    const Allocation* first = find_allocation(schedule, 9, 1, true);
    ASSERT_NE(first, nullptr);
    // Accumulator 9 on tile 1 lies at 0x80000, below the data range, and lasts until phase 5, the
    // interior GeLU that reads it.
    EXPECT_EQ(std::pair(first->address, first->live_from), std::pair(0x80000u, std::uint64_t{0}));
    EXPECT_EQ(first->live_until, 5u);
    const Allocation* second = find_allocation(schedule, 24, 1, true);
    ASSERT_NE(second, nullptr);
    // Layer 1's accumulator 24 lasts until phase 11, the store that closes its GEMM.
    EXPECT_EQ(std::pair(second->live_from, second->live_until),
              std::pair(std::uint64_t{0}, std::uint64_t{11}));
    // Layer 1's right block 17 (right block 2 of its own plan, on tile 2) reaches tile 0 in the
    // layer's first exchange; its staging record keeps starting at phase 0 while its phase and
    // end move by 6.
    const Allocation* weight = find_allocation(schedule, 17, 0, false);
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(weight->kind, AllocationKind{AllocationKind::ExchangeStaging{6}});
    // Layer 1 starts at phase 6, so staging phase 6 and end 7 correspond to 0 and 1 in the layer's
    // own plan.
    EXPECT_EQ(std::pair(weight->live_from, weight->live_until),
              std::pair(std::uint64_t{0}, std::uint64_t{7}));

    // Nothing of layer 0's output blocks (6, 7) or their move (parts 12, 14) remains.
    for (const Allocation& allocation : schedule.allocations) {
        EXPECT_NE(allocation.tensor, TensorId{6});
        EXPECT_NE(allocation.tensor, TensorId{7});
        EXPECT_NE(allocation.tensor, TensorId{12});
        EXPECT_NE(allocation.tensor, TensorId{14});
    }
    expect_every_read_resolves(schedule);
}

// The GeLU commands of one compute phase, as lowered on their tiles.
std::vector<LoweredComputeCommand> lowered_commands(const std::vector<LoweredTileProgram>& programs,
                                                    std::uint64_t phase) {
    // Tile programs are scanned in order, so results come grouped by tile; only compute steps
    // whose command belongs to the given phase are kept.
    std::vector<LoweredComputeCommand> commands;
    for (const LoweredTileProgram& program : programs) {
        for (const LoweredTileStep& step : program.steps) {
            const LoweredTileStep::Compute* compute = step.compute();
            if (compute != nullptr && compute->command->phase == phase) {
                commands.push_back(*compute->command);
            }
        }
    }
    return commands;
}

TEST(BlockedMlp, LowersWithFusedAndStagedGeluOperands) {
    Result<BlockedMlpPlan> plan = plan_blocked_mlp(small_mlp(2));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    Result<std::vector<LoweredTileProgram>> programs =
        lower_tile_programs(plan->schedule, exchange::Topology::m420());
    ASSERT_TRUE(programs.has_value()) << programs.error();
    expect_verified(plan->schedule);
    expect_programs_verified(plan->schedule, *programs);
    // One lowered program per tile.
    ASSERT_EQ(programs->size(), 4u);

    // The interior GeLU reads each accumulator in place and writes layer 1's left block.
    const std::vector<LoweredComputeCommand> interior = lowered_commands(*programs, 5);
    ASSERT_EQ(interior.size(), 2u);
    for (const LoweredComputeCommand& command : interior) {
        // Both inputs resolve to the accumulator at 0x80000, because the command names the same
        // tensor twice.
        EXPECT_EQ(command.input_addresses, (std::vector<std::uint32_t>{0x80000, 0x80000}));
        EXPECT_EQ(command.output_address, 0xa3800u);
    }
    // The final GeLU reads the block staged in the exchange window.
    const std::vector<LoweredComputeCommand> last = lowered_commands(*programs, 13);
    ASSERT_EQ(last.size(), 2u);
    for (const LoweredComputeCommand& command : last) {
        // Both inputs resolve to the staged copy at the window base 0x50000.
        EXPECT_EQ(command.input_addresses, (std::vector<std::uint32_t>{0x50000, 0x50000}));
        EXPECT_EQ(command.output_address, 0xa7000u);
    }
}

TEST(BlockedMlp, OneLayerRunsTheFullGemmThenOneGelu) {
    // The same single layer planned as a bare GEMM; the one-layer MLP must add exactly two phases
    // to its phase count, the output exchange and the GeLU.
    Result<BlockedGemmPlan> gemm = plan_blocked_gemm(BlockedGemmConfig{
        .rows = 24,
        .inner_dimension = 128,
        .columns = 128,
        .block_dimension = 64,
        .inner_block_dimension = 64,
        .row_block_dimension = 24,
        .tile_count = 4,
        .data_base = 0xa0000,
        .data_limit = 0xe8000,
        .data_type = GemmDataType::F16{},
        .retain_profile_metadata = true,
    });
    ASSERT_TRUE(gemm.has_value()) << gemm.error();
    Result<BlockedMlpPlan> plan = plan_blocked_mlp(small_mlp(1));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::vector<Phase>& phases = plan->schedule.phases;
    const std::size_t gemm_phases = gemm->schedule.phases.size();
    ASSERT_EQ(phases.size(), gemm_phases + 2);
    // The GEMM's last phase is its store.
    const KernelCommand& store = phases[gemm_phases - 1].compute()->commands.front();
    EXPECT_EQ(store.specialization.operation, "copy_u64");
    EXPECT_EQ(store.metadata.at("label"), "MLP layer 0: store GEMM block (0, 0) rows 0..24");
    EXPECT_EQ(phases[gemm_phases].exchange()->transfers.size(), 2u);
    // With no later layer, the GeLU reads output blocks 6 and 7 received in the exchange before it
    // and writes 15 and 16.
    EXPECT_EQ(phases[gemm_phases + 1],
              (Phase{Phase::Compute{OpId{gemm_phases + 1},
                                    {gelu(0, 15, 6, 0, "0"), gelu(1, 16, 7, 1, "0")}}}));
    // The MLP's input and its one weight list are the GEMM's own left and right placements.
    EXPECT_EQ(plan->input, gemm->left);
    EXPECT_EQ(plan->weights, (std::vector<std::vector<BlockPlacement>>{gemm->right}));
    expect_every_read_resolves(plan->schedule);
}

TEST(BlockedMlp, EveryCommandCarriesItsLayer) {
    // FP16, 24 x 256: four column blocks and four inner blocks per layer.
    BlockedMlpConfig config = small_mlp(3);
    config.width = 256;
    config.tile_count = 8;
    Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();

    int labelled = 0;
    for (const Phase& phase : plan->schedule.phases) {
        const Phase::Compute* compute = phase.compute();
        if (compute == nullptr) {
            continue;
        }
        for (const KernelCommand& command : compute->commands) {
            ASSERT_TRUE(command.metadata.contains("layer"));
            const std::string layer = command.metadata.at("layer");
            const std::string& label = command.metadata.at("label");
            // "MLP layer " is 10 characters, so the checked prefix is that text followed by the
            // layer number.
            EXPECT_EQ(label.substr(0, 10 + layer.size()), "MLP layer " + layer) << label;
            // Adding the bool counts matches; exactly one command may carry this label.
            labelled += label == "MLP layer 2: GEMM block (0, 1) inner block 3";
            if (label == "MLP layer 2: GEMM block (0, 1) inner block 3") {
                EXPECT_EQ(layer, "2");
                EXPECT_EQ(command.metadata.at("output_block_column"), "1");
            }
        }
    }
    EXPECT_EQ(labelled, 1);
}

TEST(BlockedMlp, AssembledSchedulesResolveEveryReadAndRepeatExactly) {
    BlockedMlpConfig fp8 = small_mlp(3);
    fp8.data_type = GemmDataType::F16F8Weights{.scale = -3};
    BlockedMlpConfig fp32 = small_mlp(3);
    fp32.data_type = GemmDataType::F32{};
    // The three-layer plan in FP16, FP16 with FP8 weights at scale -3, and FP32.
    for (const BlockedMlpConfig& config : {small_mlp(3), fp8, fp32}) {
        SCOPED_TRACE(::testing::PrintToString(config));
        Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        expect_every_read_resolves(plan->schedule);
        // Planning the same configuration again must give an equal plan.
        EXPECT_EQ(plan_blocked_mlp(config), plan);
    }
}

// A named change to the two-layer base configuration and the exact error it must produce.
struct ErrorCase {
    std::string name;
    std::function<void(BlockedMlpConfig&)> change;
    CompileError expected;
};

TEST(BlockedMlp, RejectsConfigurationsWithExactErrors) {
    // Each case edits small_mlp(2), so fields it leaves alone keep the two-layer, four-tile
    // values.
    const std::vector<ErrorCase> cases{
        {"no layers", [](BlockedMlpConfig& c) { c.layers = 0; },
         CompileError::Graph{"blocked MLP requires at least one layer"}},
        {"GEMM error passes through",
         [](BlockedMlpConfig& c) {
             c.data_type = GemmDataType::F32{};
             // FP32 with 128-wide blocks is refused by the GEMM planner, and that error is passed
             // on unchanged.
             c.block_dimension = c.inner_block_dimension = 128;
         },
         CompileError::Graph{
             "blocked GEMM requires a supported column block and inner blocks divisible by 8"}},
        {"two waves between layers",
         [](BlockedMlpConfig& c) {
             // Width 256 on 2 tiles gives a GEMM of more than one wave; with two layers this is
             // reported as a forwarding error, and with one layer as a transition mapping several
             // blocks to one tile.
             c.width = 256;
             c.tile_count = 2;
         },
         CompileError::Graph{"MLP accumulator forwarding requires a single-wave GEMM"}},
        {"two waves in the last layer",
         [](BlockedMlpConfig& c) {
             c.layers = 1;
             c.width = 256;
             c.tile_count = 2;
         },
         CompileError::Graph{"MLP transition assigns multiple blocks to one destination tile"}},
        // Twice as many left blocks (32 columns) as output blocks (64 columns).
        {"unequal block dimensions", [](BlockedMlpConfig& c) { c.inner_block_dimension = 32; },
         CompileError::Graph{"MLP activation block counts differ between layers"}},
        // Layer 0 ends at 0xa3800 on tile 1; the final block on tile 0 would end at 0xa4400.
        {"final outputs past the data limit",
         [](BlockedMlpConfig& c) {
             c.layers = 1;
             // 0xa3800 + 3072 (0xc00) = 0xa4400, 1024 bytes past the limit.
             c.data_limit = 0xa4000;
         },
         CompileError::Memory{"MLP resident data exhausts tile 0: 0xa4400 exceeds 0xa4000"}},
        {"a later layer past the data limit", [](BlockedMlpConfig& c) { c.data_limit = 0xa4000; },
         CompileError::Memory{"GEMM operands do not fit their required VEXA21 memory elements"}},
        // One 24 x 64 layer at the top of the address space ends at 0xfffffc00; the final
        // 3072-byte block would pass 2^32.
        {"final outputs past 32 bits",
         [](BlockedMlpConfig& c) {
             c.layers = 1;
             c.width = 64;
             c.tile_count = 2;
             // A 24 x 64 FP16 block is still 0xc00 bytes, and 0xfffffc00 + 0xc00 = 0x100000800
             // does not fit 32 bits.
             c.data_base = 0xffffd000;
             c.data_limit = 0xffffffff;
         },
         CompileError::Memory{"MLP output address overflow"}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        BlockedMlpConfig config = small_mlp(2);
        c.change(config);
        Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error(), c.expected) << plan.error();
    }
}

TEST(BlockedMlp, MovesFinalBlocksLargerThanOneTransferInParts) {
    // FP32 with inner block 32 and row block 128: every 128 x 64 output block is 32768 bytes,
    // twice what one transfer carries.
    const BlockedMlpConfig config{.batch = 256,
                                  .width = 128,
                                  .layers = 1,
                                  .block_dimension = 64,
                                  .inner_block_dimension = 32,
                                  .row_block_dimension = 128,
                                  .tile_count = 8,
                                  .data_base = 0xa0000,
                                  .data_limit = 0xe8000,
                                  .data_type = GemmDataType::F32{}};
    Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::vector<Phase>& phases = plan->schedule.phases;
    // The second-to-last phase is the final exchange.
    const std::vector<Transfer>& moves = phases[phases.size() - 2].exchange()->transfers;
    // 256 rows in 128-row blocks and 128 columns in 64-column blocks give four output blocks of
    // two parts each.
    ASSERT_EQ(moves.size(), 8u);
    for (std::size_t i = 0; i < moves.size(); ++i) {
        const BlockPlacement& from = plan->output[i / 2];
        // Transfer i carries part i % 2 of output block i / 2, half the block, to that block's own
        // tile.
        EXPECT_EQ(moves[i].bytes, 16384u) << moves[i];
        EXPECT_EQ(moves[i].destination_tile, from.tile) << moves[i];
    }
    // The GeLU of every block reads the whole received block.
    for (const KernelCommand& command : phases.back().compute()->commands) {
        // The GeLU covers the whole 128 x 64 block rather than one part.
        EXPECT_EQ(command.specialization.shape, (std::vector<std::uint64_t>{128, 64}));
    }
    EXPECT_TRUE(properties::is_sound(plan->schedule, {.nested_homes_alias = true}));
}

TEST(BlockedMlp, PrintsItsRecords) {
    // Fields print in declaration order with addresses in decimal: 655360 is 0xa0000 and 950272 is
    // 0xe8000.
    EXPECT_EQ(::testing::PrintToString(small_mlp(2)),
              "BlockedMlpConfig { batch: 24, width: 128, layers: 2, block_dimension: 64, "
              "inner_block_dimension: 64, row_block_dimension: 24, tile_count: 4, "
              "data_base: 655360, data_limit: 950272, data_type: F16 }");
    EXPECT_EQ(
        ::testing::PrintToString(BlockedMlpPlan{}),
        "BlockedMlpPlan { schedule: Schedule { layouts: [], phases: [], allocations: [], "
        "tile_count: 0, peak_sram: {}, tensor_names: [] }, input: [], weights: [], output: [] }");
}

// The 512 x 2048, 8-layer FP32 MLP on every tile, planned once for the cases below.
class LargeMlp : public ::testing::Test {
  protected:
    // Runs once before the suite's tests; if planning fails, plan_ stays null, and each test
    // checks for that before using it.
    static void SetUpTestSuite() {
        const BlockedMlpConfig config{.batch = 512,
                                      .width = 2048,
                                      .layers = 8,
                                      .block_dimension = 64,
                                      .inner_block_dimension = 64,
                                      .row_block_dimension = 13,
                                      .tile_count = 1472,
                                      .data_base = 0xa0000,
                                      .data_limit = 0xe8000,
                                      .data_type = GemmDataType::F32{}};
        Result<BlockedMlpPlan> planned = plan_blocked_mlp(config);
        ASSERT_TRUE(planned.has_value()) << planned.error();
        plan_ = std::make_unique<BlockedMlpPlan>(std::move(*planned));
    }
    static void TearDownTestSuite() { plan_.reset(); }

    // Shared by every test of the suite and released in TearDownTestSuite.
    static inline std::unique_ptr<BlockedMlpPlan> plan_;
};

TEST_F(LargeMlp, InteriorTransitionsMoveNothingAndTheFinalOneStagesEveryBlockOnce) {
    ASSERT_NE(plan_, nullptr);
    const Schedule& schedule = plan_->schedule;
    // 40 row blocks x 32 column blocks = 1280 tasks in one wave; 32 rounds of two phases per
    // layer, the last layer's output exchange and store, and two phases per transition.
    EXPECT_EQ(plan_->output.size(), 1280u);
    ASSERT_EQ(schedule.phases.size(), 8u * 64 + 2 + 8 * 2);

    std::vector<std::uint64_t> gelu_phases;
    for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
        const Phase::Compute* compute = schedule.phases[phase].compute();
        if (compute == nullptr) {
            continue;
        }
        EXPECT_EQ(compute->op, OpId{phase});
        // GeLU phases are recognised by the operation name of their first command.
        if (compute->commands.front().specialization.operation == "gelu_c16_to_a8") {
            gelu_phases.push_back(phase);
        }
    }
    ASSERT_EQ(gelu_phases.size(), 8u);
    // The last layer's GeLU is the schedule's final phase.
    EXPECT_EQ(gelu_phases.back(), schedule.phases.size() - 1);
    for (std::size_t layer = 0; layer + 1 < gelu_phases.size(); ++layer) {
        // The phase before each interior GeLU is its transition's exchange, which must carry no
        // transfers.
        EXPECT_TRUE(schedule.phases[gelu_phases[layer] - 1].exchange()->transfers.empty())
            << "transition " << layer;
    }

    const std::uint64_t final_exchange = gelu_phases.back() - 1;
    const std::vector<Transfer>& transfers = schedule.phases[final_exchange].exchange()->transfers;
    ASSERT_EQ(transfers.size(), 1280u);
    std::set<std::uint16_t> destinations;
    for (std::size_t t = 0; t < transfers.size(); ++t) {
        // Transfer t carries block t from tile t + 1 to tile t, so the destinations 0..1279 are
        // all distinct.
        EXPECT_EQ(transfers[t].destination_tile, t);
        EXPECT_EQ(transfers[t].source_tile, t + 1);
        destinations.insert(transfers[t].destination_tile);
    }
    EXPECT_EQ(destinations.size(), 1280u);
    std::size_t staged = 0;
    for (const Allocation& allocation : schedule.allocations) {
        // Every block staged by the final exchange lies at the window base 0x50000 and lives until
        // the GeLU phase right after it.
        if (allocation.kind.staging_phase() == final_exchange) {
            ++staged;
            EXPECT_EQ(allocation.address, 0x50000u);
            EXPECT_EQ(allocation.live_until, final_exchange + 1);
        }
    }
    EXPECT_EQ(staged, 1280u);
}

TEST_F(LargeMlp, LayersStackTheirResidentBlocksInsideTheDataRange) {
    ASSERT_NE(plan_, nullptr);
    ASSERT_EQ(plan_->weights.size(), 8u);
    // A layer's tiles hold at most a 13-row left block, a 64 x 64 weight block and a 13-row output
    // block: 23040 bytes, so layer L starts at 0xa0000 + 23040 L.
    for (std::uint32_t layer = 0; layer < 8; ++layer) {
        std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
        for (const BlockPlacement& weight : plan_->weights[layer]) {
            lowest = std::min(lowest, weight.address);
        }
        EXPECT_EQ(lowest, 0xa0000 + 23040 * layer) << layer;
    }
    // Outputs start above all eight layers, at 0xa0000 + 184320 = 0xcd000, and each 3328-byte FP32
    // block must end by 0xe8000.
    for (const BlockPlacement& output : plan_->output) {
        EXPECT_GE(output.address, 0xa0000u + 23040 * 8);
        EXPECT_LE(output.address + 13u * 64 * 4, 0xe8000u);
    }
}

}  // namespace
}  // namespace vexa::mlp
