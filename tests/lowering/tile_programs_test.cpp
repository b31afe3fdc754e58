/*
 * Tests that turn a `Schedule` into one program per tile: each tile gets an exchange step per
 * phase that has transfers and a compute or idle-compute step per compute phase.
 * `send_then_compute` builds the base schedule, and most tests copy and change it, then check the
 * step kinds, the resolved addresses, the rows the exchange lowering produced, and which error is
 * reported. Other tests check that programs compare by value, that results match across thread
 * counts, and that tracing and the debug form work.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

using exchange::Topology;

// A copy of `INACTIVE_ROW` as a vector, so it can be compared with the shared row of a tile that
// neither sends nor receives, or wrapped in a new shared row.
const std::vector<std::uint32_t> INACTIVE(INACTIVE_ROW.begin(), INACTIVE_ROW.end());

// The fixed arguments, specialization and metadata let the tests check that `lower_tile_programs`
// copies each of them unchanged into the lowered command.
KernelCommand command(std::uint16_t tile, std::uint64_t output, std::vector<TensorId> inputs) {
    return KernelCommand{.tile = tile,
                         .output = TensorId{output},
                         .inputs = std::move(inputs),
                         .arguments = {7, 8},
                         .specialization = {.operation = "copy_u64", .worker_count = 6},
                         .metadata = {{"label", "copy"}}};
}

// Tile 0 sends tensor 0 (64 bytes) to tile 1 in phase 0; tile 1 turns it into tensor 1 in phase 1.
Schedule send_then_compute() {
    // Tile 1 holds a staging copy of tensor 0 at 0x52000, filled by exchange phase 0, next to
    // tensor 0's home on tile 0 and tensor 1's home on tile 1. Tiles 2 and 3 take part in no
    // phase.
    return Schedule{
        .phases = {Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}},
                   Phase::Compute{OpId{0}, {command(1, 1, {TensorId{0}})}}},
        .allocations = {Allocation{
                            .tensor = TensorId{0}, .tile = 0, .address = 0x62000, .size = 64},
                        Allocation{.tensor = TensorId{0},
                                   .tile = 1,
                                   .address = 0x52000,
                                   .size = 64,
                                   .live_from = 0,
                                   .live_until = 1,
                                   .kind = AllocationKind::ExchangeStaging{0}},
                        Allocation{
                            .tensor = TensorId{1}, .tile = 1, .address = 0x64000, .size = 64}},
        .tile_count = 4};
}

TEST(TilePrograms, EveryTileStepsThroughEveryPhase) {
    const Schedule schedule = send_then_compute();
    const auto programs = lower_tile_programs(schedule, Topology::m420());
    ASSERT_TRUE(programs) << programs.error();
    expect_verified(schedule);
    expect_programs_verified(schedule, *programs);
    // The exchange is lowered again here so that each tile's program row can be checked against
    // the row the epoch gives that tile.
    const auto exchanges = lower_exchanges(schedule, Topology::m420());
    ASSERT_TRUE(exchanges);
    const LoweredExchangeEpoch& epoch = exchanges->front().epochs.front();

    ASSERT_EQ(programs->size(), 4u);
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        SCOPED_TRACE(tile);
        const LoweredTileProgram& program = (*programs)[tile];
        EXPECT_EQ(program.tile, tile);
        ASSERT_EQ(program.steps.size(), 2u);
        const auto* exchange = program.steps[0].exchange();
        ASSERT_NE(exchange, nullptr);
        EXPECT_EQ(exchange->phase, 0u);
        EXPECT_EQ(exchange->epoch, 0u);
        EXPECT_EQ(*exchange->row, epoch.row_for(tile));
        // Only tile 1 has a kernel in phase 1, so every other tile gets an idle step that still
        // names the op and phase.
        if (tile != 1) {
            EXPECT_EQ(program.steps[1], LoweredTileStep(LoweredTileStep::IdleCompute{OpId{0}, 1}));
        }
    }
    // Tile 2 neither sends nor receives in phase 0, so its row is the inactive row.
    EXPECT_EQ(*(*programs)[2].steps[0].exchange()->row, INACTIVE);
    // Idle tiles share one inactive row.
    EXPECT_EQ((*programs)[2].steps[0].exchange()->row, (*programs)[3].steps[0].exchange()->row);

    const auto* compute = (*programs)[1].steps[1].compute();
    ASSERT_NE(compute, nullptr);
    // The input resolves to the staging copy at 0x52000, not to the home on tile 0, because that
    // copy was filled in phase 0 and serves phase 1.
    EXPECT_EQ(*compute->command,
              (LoweredComputeCommand{.op = OpId{0},
                                     .phase = 1,
                                     .output = TensorId{1},
                                     .inputs = {TensorId{0}},
                                     .output_address = 0x64000,
                                     .input_addresses = {0x52000},
                                     .arguments = {7, 8},
                                     .specialization = {.operation = "copy_u64", .worker_count = 6},
                                     .metadata = {{"label", "copy"}}}));
}

TEST(TilePrograms, StepsCompareByValue) {
    const Schedule schedule = send_then_compute();
    const auto first = lower_tile_programs(schedule, Topology::m420());
    const auto second = lower_tile_programs(schedule, Topology::m420());
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    // The two runs hold separate command objects, yet the programs above compare equal, so
    // equality compares what the pointers hold.
    EXPECT_NE((*first)[1].steps[1].compute()->command, (*second)[1].steps[1].compute()->command);

    auto changed = *second;
    // Swapping tile 0's real row for the inactive row must make the programs differ, so rows are
    // compared by content.
    changed[0].steps[0] = LoweredTileStep::Exchange{
        0, 0, std::make_shared<const std::vector<std::uint32_t>>(INACTIVE)};
    EXPECT_NE(*first, changed);
}

TEST(TilePrograms, SeveralKernelsOnOneTileRunInCommandOrder) {
    Schedule schedule = send_then_compute();
    // Both kernels run on tile 2 in phase 2; the second reads tensor 3, which the first writes.
    schedule.phases.push_back(
        Phase::Compute{OpId{5}, {command(2, 3, {}), command(2, 4, {TensorId{3}})}});
    schedule.allocations.push_back(
        Allocation{.tensor = TensorId{3}, .tile = 2, .address = 0x70000});
    schedule.allocations.push_back(
        Allocation{.tensor = TensorId{4}, .tile = 2, .address = 0x71000});
    const auto programs = lower_tile_programs(schedule, Topology::m420());
    ASSERT_TRUE(programs) << programs.error();

    const auto& steps = (*programs)[2].steps;
    // The steps are the phase 0 exchange, the phase 1 idle step, and then one step per kernel in
    // command order.
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[2].compute()->command->output_address, 0x70000u);
    EXPECT_EQ(steps[3].compute()->command->output_address, 0x71000u);
    // The input of the second kernel resolves to tensor 3's home address, 0x70000.
    EXPECT_EQ(steps[3].compute()->command->input_addresses, std::vector<std::uint32_t>{0x70000});
    // Tile 3 has no kernel in phase 2 and gets one idle step for it.
    EXPECT_EQ((*programs)[3].steps.back(),
              LoweredTileStep(LoweredTileStep::IdleCompute{OpId{5}, 2}));
}

TEST(TilePrograms, ExchangePhaseWithoutTransfersAddsNoStep) {
    Schedule schedule = send_then_compute();
    // The trailing exchange has no transfers, so no tile gains a step and each program keeps its
    // two steps.
    schedule.phases.push_back(Phase::Exchange{});
    const auto programs = lower_tile_programs(schedule, Topology::m420());
    ASSERT_TRUE(programs) << programs.error();
    expect_programs_verified(schedule, *programs);
    for (const LoweredTileProgram& program : *programs) {
        ASSERT_EQ(program.steps.size(), 2u);
        EXPECT_NE(program.steps[0].exchange(), nullptr);
        EXPECT_EQ(program.steps[0].exchange()->phase, 0u);
    }
}

TEST(TilePrograms, RejectsUnresolvableCommands) {
    Schedule beyond = send_then_compute();
    beyond.tile_count = 16;
    // Valid tiles are 0 to 15 when the tile count is 16.
    beyond.phases[1].compute()->commands.push_back(command(16, 1, {}));

    Schedule no_output = send_then_compute();
    // Removing the last allocation drops tensor 1's home on tile 1, where the phase 1 kernel
    // writes its output.
    no_output.allocations.pop_back();

    // The staging buffer filled in phase 0 serves only phase 1; phase 2 needs the home.
    Schedule stale_input = send_then_compute();
    stale_input.phases.push_back(Phase::Compute{OpId{2}, {command(1, 1, {TensorId{0}})}});

    Schedule bad_exchange = send_then_compute();
    // A 6-byte transfer is not a whole number of words, so the exchange lowering fails.
    bad_exchange.phases[0].exchange()->transfers[0].bytes = 6;

    // An exchange lowering failure outranks any failure of assembling programs, so a bad exchange
    // after an unresolvable command is the failure reported.
    Schedule both = send_then_compute();
    both.allocations.pop_back();
    both.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 6}}});

    // Of two unresolvable commands, the one of the earlier phase is reported.
    Schedule two_phases = send_then_compute();
    two_phases.phases.push_back(Phase::Compute{OpId{2}, {command(1, 1, {TensorId{0}})}});
    two_phases.phases.push_back(Phase::Compute{OpId{3}, {command(2, 9, {})}});

    // Each schedule is paired with the one error it must produce. In `two_phases`, the phase 2
    // error is expected even though phase 3 also has a tile 2 kernel with no output home.
    const std::vector<std::pair<const Schedule*, CompileError>> cases{
        {&beyond, graph_error("compute command tile 16 exceeds tile count 16").error()},
        {&no_output, memory_error("missing home allocation for tensor 1 on tile 1").error()},
        {&stale_input, memory_error("missing home allocation for tensor 0 on tile 1").error()},
        {&bad_exchange, graph_error("tensor 0 exchange size is not whole words").error()},
        {&both, graph_error("tensor 0 exchange size is not whole words").error()},
        {&two_phases, memory_error("missing home allocation for tensor 0 on tile 1").error()},
    };
    // The same failure on one thread as on several.
    for (const unsigned threads : {1U, 4U}) {
        // Each case is run on 1 and on 4 threads, and must give the same error both times.
        for (const auto& [schedule, error] : cases) {
            EXPECT_EQ(lower_tile_programs(*schedule, Topology::m420(), {.threads = threads}),
                      std::unexpected(error))
                << threads << " threads";
        }
    }
}

TEST(TilePrograms, ProgramsAreTheSameOnAnyNumberOfThreads) {
    // A blocked GEMM plan over 1472 tiles gives a large schedule with many phases, so that work
    // split across threads is actually exercised.
    const auto plan = plan_blocked_gemm({.rows = 256,
                                         .inner_dimension = 256,
                                         .columns = 256,
                                         .block_dimension = 64,
                                         .inner_block_dimension = 32,
                                         .row_block_dimension = 32,
                                         .tile_count = 1472,
                                         .data_base = 0xa0000,
                                         .data_limit = 0xe8000,
                                         .data_type = GemmDataType::F32{}});
    ASSERT_TRUE(plan) << plan.error();
    const auto one =
        lower_tile_programs_with_costs(plan->schedule, Topology::m420(), {.threads = 1});
    ASSERT_TRUE(one) << one.error();
    expect_programs_verified(plan->schedule, one->programs);
    // The results on 2, 3 and 8 threads, costs included, must equal the single-thread result
    // exactly.
    for (const unsigned threads : {2U, 3U, 8U}) {
        EXPECT_EQ(
            lower_tile_programs_with_costs(plan->schedule, Topology::m420(), {.threads = threads}),
            one)
            << threads << " threads";
    }
}

TEST(TilePrograms, RejectsExchangesWithTilesBeyondTheSchedule) {
    // Tile 4 exists on the topology, so the exchange lowers, but a 4-tile schedule has no program
    // for it to receive in.
    Schedule beyond = send_then_compute();
    beyond.phases[0].exchange()->transfers[0].destination_tile = 4;
    // The staging copy moves to tile 4 along with the destination, so the exchange can still lower
    // and only assembling the programs fails.
    beyond.allocations[1].tile = 4;
    ASSERT_TRUE(lower_exchanges(beyond, Topology::m420()));
    EXPECT_EQ(lower_tile_programs(beyond, Topology::m420()),
              graph_error("exchange transfer tile 4 exceeds tile count 4"));
}

TEST(TilePrograms, ReportsTheProgramCount) {
    // The capture sink records Info events while `scoped` is alive, and exactly one such event
    // must report the tile count.
    auto sink = std::make_shared<trace::CaptureSink>(trace::Level::Info);
    const trace::ScopedSink scoped(sink);
    ASSERT_TRUE(lower_tile_programs(send_then_compute(), Topology::m420()));
    const auto events = sink->events_with_message("lowered per-tile programs");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, trace::Level::Info);
    EXPECT_EQ(*events[0].field("tiles"), "4");
}

TEST(TilePrograms, DebugFormNamesTheSteps) {
    const auto programs = lower_tile_programs(send_then_compute(), Topology::m420());
    ASSERT_TRUE(programs);
    std::ostringstream os;
    os << (*programs)[2];
    EXPECT_EQ(os.str(),
              "LoweredTileProgram { tile: 2, steps: [Exchange { phase: 0, epoch: 0, row: "
              "[1086324736, 1098907649, 1134559232, 0, 0, 0, 0, 0, 0] }, IdleCompute { op: "
              "OpId(0), phase: 1 }] }");
    std::ostringstream compute;
    compute << (*programs)[1].steps[1];
    // Only the start of the text is checked; the addresses are 0x64000 and 0x52000 written in
    // decimal.
    EXPECT_TRUE(compute.str().starts_with(
        "Compute(LoweredComputeCommand { op: OpId(0), phase: 1, output: TensorId(1), inputs: "
        "[TensorId(0)], output_address: 409600, input_addresses: [335872], "))
        << compute.str();
}

}  // namespace
}  // namespace vexa
