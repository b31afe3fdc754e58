/*
 * Tests write_timeline, which renders a Schedule as trace-event JSON: one complete ("X") slice per
 * track and phase, thread-name events naming the tracks, optional flow events for transfers, and
 * an otherData block holding problems and unit notes. Compute slice lengths come from the caller's
 * cost function, or by default from the kernel catalogue. Exchange slice lengths match the
 * estimated cycles that lower_exchanges gives for the same topology. The tests parse the output
 * with nlohmann::json and check lockstep phase timing, the grouping of tiles under a track cap,
 * the reporting of bad tiles, and a refusal to write anything when a kernel's cycles cannot be
 * derived.
 */
#include "vexa/tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <sstream>

#include "vexa/compiler.hpp"
#include "vexa/target/kernel_catalogue.hpp"

namespace vexa::tools {
namespace {

using nlohmann::json;

Schedule encoder_schedule() {
    // Compiles the default encoder with default options; the EXPECTs record a failed build or
    // compile before the result is taken.
    auto graph = encoder_graph(EncoderConfig{});
    EXPECT_TRUE(graph);
    auto schedule = compile(*graph, CompilerOptions{});
    EXPECT_TRUE(schedule) << schedule.error();
    return std::move(*schedule);
}

// Writes against the m420 topology, requires success with an empty problem list, then parses the
// whole output as one JSON document.
json timeline_of(const Schedule& schedule, const TimelineOptions& options) {
    std::ostringstream out;
    auto problems = write_timeline(out, schedule, exchange::Topology::m420(), options);
    EXPECT_TRUE(problems) << problems.error();
    EXPECT_TRUE(problems->empty());
    return json::parse(out.str());
}

// Slices by (track, phase).
std::map<std::pair<std::uint64_t, std::uint64_t>, json> slices_of(const json& timeline) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, json> slices;
    // Only complete ("X") events are kept. A second slice for the same track and phase fails the
    // test, because each track must have exactly one per phase.
    for (const json& event : timeline["traceEvents"]) {
        if (event["ph"] == "X") {
            const auto key = std::pair{event["tid"].get<std::uint64_t>(),
                                       event["args"]["phase"].get<std::uint64_t>()};
            EXPECT_FALSE(slices.contains(key)) << event.dump();
            slices.emplace(key, event);
        }
    }
    return slices;
}

TEST(Timeline, OneSlicePerTilePerPhaseInLockstep) {
    const Schedule schedule = encoder_schedule();
    const json timeline = timeline_of(schedule, {});
    const auto slices = slices_of(timeline);
    // With default options each tile is its own track, so there are tiles × phases slices.
    ASSERT_EQ(slices.size(), std::size_t{schedule.tile_count} * schedule.phases.size());

    auto lowered = lower_exchanges(schedule, exchange::Topology::m420());
    ASSERT_TRUE(lowered);
    std::map<std::uint64_t, std::uint64_t> exchange_cycles;
    for (const LoweredExchangePhase& phase : *lowered) {
        // Maps each exchange phase index to its lowered cost, which its slices must last exactly
        // on every track.
        exchange_cycles[phase.phase] = phase.cost.estimated_cycles;
    }
    // Every phase starts on every track at the same time, after the longest slice of the one
    // before it.
    std::uint64_t start = 0;
    for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
        std::uint64_t longest = 0;
        for (std::uint64_t tile = 0; tile < schedule.tile_count; ++tile) {
            const json& slice = slices.at({tile, phase});
            EXPECT_EQ(slice["ts"].get<std::uint64_t>(), start) << phase;
            EXPECT_EQ(slice["args"]["cycles"], slice["dur"]) << phase;
            longest = std::max(longest, slice["dur"].get<std::uint64_t>());
            if (schedule.phases[phase].is_exchange()) {
                EXPECT_EQ(slice["dur"].get<std::uint64_t>(), exchange_cycles.at(phase));
            }
        }
        // The next phase starts after the longest slice: with slices of 15 and 40 cycles the start
        // moves by 40, and the shorter track waits.
        start += longest;
    }
    EXPECT_EQ(timeline["otherData"]["problems"].size(), 0u);
}

TEST(Timeline, ComputeSlicesUseTheCallersCostFunction) {
    Schedule schedule;
    schedule.tile_count = 3;
    const auto command = [](std::uint16_t tile, std::uint64_t size) {
        return KernelCommand{.tile = tile,
                             .output = TensorId{tile},
                             .specialization = {.operation = "copy_u64", .shape = {size}}};
    };
    schedule.phases = {Phase::Compute{OpId{0}, {command(0, 10), command(0, 5), command(1, 40)}}};
    TimelineOptions options;
    // The cost here is simply the command's first shape dimension.
    options.command_cycles = [](const KernelCommand& c) { return c.specialization.shape[0]; };
    std::ostringstream out;
    const auto problems = write_timeline(out, schedule, {}, options);
    ASSERT_TRUE(problems) << problems.error();
    EXPECT_TRUE(problems->empty());
    const auto slices = slices_of(json::parse(out.str()));
    // Tile 0's two commands merge into one slice, 10 + 5 = 15 cycles, named after their operation
    // and counting 2 commands.
    EXPECT_EQ(slices.at({0, 0})["dur"], 15);
    EXPECT_EQ(slices.at({0, 0})["name"], "copy_u64");
    EXPECT_EQ(slices.at({0, 0})["args"]["commands"], 2);
    EXPECT_EQ(slices.at({1, 0})["dur"], 40);
    // Tile 2 has no command but still gets an idle slice, stretched to the phase length, which is
    // tile 1's 40 cycles.
    EXPECT_EQ(slices.at({2, 0})["name"], "idle");
    EXPECT_EQ(slices.at({2, 0})["dur"], 40);
}

// The default cost is the kernel catalogue's, from the numbers the command gives its kernel; a
// command lacking them, or a kernel the catalogue does not know, has none.
TEST(Timeline, DefaultCostsComeFromTheKernelCatalogue) {
    KernelCommand copy{.tile = 0,
                       .output = TensorId{0},
                       .arguments = {600, 100, 0},
                       .specialization = {.operation = "copy_u64", .worker_count = 6}};
    const KernelSpec* entry = find_kernel("copy_u64");
    ASSERT_NE(entry, nullptr);
    // The default sizes the kernel from the first argument, 600, and passes worker_count 6 to the
    // catalogue's cycle formula.
    EXPECT_EQ(default_command_cycles(copy), kernel_cycles(*entry, {.values = {600}}, 6));
    KernelCommand more = copy;
    more.arguments = {6000, 1000, 0};
    // Ten times the arguments must cost more, so the estimate grows with the work size.
    EXPECT_GT(default_command_cycles(more), default_command_cycles(copy));

    KernelCommand unsized = copy;
    unsized.arguments.clear();
    EXPECT_EQ(default_command_cycles(unsized), std::nullopt);
    KernelCommand unknown = copy;
    unknown.specialization.operation = SharedText("no_such_kernel");
    EXPECT_EQ(default_command_cycles(unknown), std::nullopt);
}

TEST(Timeline, GroupsTilesAboveTheTrackLimitAndDrawsTransfersOnDemand) {
    const Schedule schedule = encoder_schedule();
    TimelineOptions options;
    options.max_tracks = 10;
    options.transfer_flows = true;
    const json timeline = timeline_of(schedule, options);
    // 64 tiles in groups of 7: 10 tracks, the last one "tiles 63-63" is named "tile 63".
    std::map<std::uint64_t, std::string> names;
    std::size_t flow_starts = 0;
    std::size_t flow_ends = 0;
    for (const json& event : timeline["traceEvents"]) {
        if (event["name"] == "thread_name") {
            names[event["tid"]] = event["args"]["name"];
        }
        // Each drawn transfer contributes one flow start ("s") and one flow end ("f").
        flow_starts += event["ph"] == "s" ? 1 : 0;
        flow_ends += event["ph"] == "f" ? 1 : 0;
    }
    EXPECT_EQ(names.size(), 10u);
    EXPECT_EQ(names.at(0), "tiles 0-6");
    EXPECT_EQ(names.at(9), "tile 63");
    // Slices follow the grouped tracks: 10 per phase, not 64.
    EXPECT_EQ(slices_of(timeline).size(), 10 * schedule.phases.size());
    std::size_t transfers = 0;
    for (const Phase& phase : schedule.phases) {
        transfers += phase.is_exchange() ? phase.exchange()->transfers.size() : 0;
    }
    EXPECT_GT(transfers, 0u);
    EXPECT_EQ(flow_starts, transfers);
    EXPECT_EQ(flow_ends, transfers);
}

TEST(Timeline, BadTilesAndMissingCostsAreNamed) {
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.phases = {Phase::Exchange{{Transfer{0, 5, TensorId{0}, 64}}},
                       Phase::Compute{OpId{1}, {KernelCommand{.tile = 9}}}};
    std::ostringstream out;
    const auto problems = write_timeline(out, schedule, {}, {});
    ASSERT_TRUE(problems) << problems.error();
    // The problems come back as a value, not as an error, in phase order. The timeline is still
    // written with them copied into otherData, and it keeps 2 tracks × 2 phases = 4 slices.
    EXPECT_EQ(*problems,
              (std::vector<std::string>{"exchange phase 0 has no cost",
                                        "phase 0: transfer 0 -> 5 is beyond the tile count",
                                        "phase 1: command tile 9 is beyond the tile count"}));
    const json timeline = json::parse(out.str());
    EXPECT_EQ(timeline["otherData"]["problems"].size(), 3u);
    EXPECT_EQ(slices_of(timeline).size(), 4u);
}

// Without a shape the default estimate cannot size a kernel: every kernel would cost the same flat
// start cycles and the timeline would mislead, so none is written and the first such command is
// named with how to get a prediction.
TEST(Timeline, RefusesToGuessWhenAKernelsCyclesCannotBeDerived) {
    // The same 64×64×64 F32 GEMM on 4 tiles is planned twice: first without the profile metadata,
    // then with retain_profile_metadata set.
    BlockedGemmConfig config = blocked_gemm_config(64, 64, 64, GemmDataType::F32{});
    config.tile_count = 4;
    auto unshaped = plan_blocked_gemm_tuned(config);
    ASSERT_TRUE(unshaped) << unshaped.error();
    config.retain_profile_metadata = true;
    auto shaped = plan_blocked_gemm_tuned(config);
    ASSERT_TRUE(shaped) << shaped.error();

    // find_unpriced_command names the phase, tile and operation of the first command without a
    // cost. The test confirms it points at a shapeless command in a compute phase.
    const auto unpriced = find_unpriced_command(unshaped->schedule, {});
    ASSERT_TRUE(unpriced);
    ASSERT_TRUE(unshaped->schedule.phases[unpriced->phase].is_compute());
    const auto& commands = unshaped->schedule.phases[unpriced->phase].compute()->commands;
    EXPECT_TRUE(std::ranges::any_of(commands, [&](const KernelCommand& command) {
        return command.tile == unpriced->tile &&
               command.specialization.operation == unpriced->operation &&
               command.specialization.shape.empty();
    }));
    EXPECT_FALSE(unpriced->has_shape);
    EXPECT_EQ(find_unpriced_command(shaped->schedule, {}), std::nullopt);

    // With or without a topology the write fails with the same message and leaves the stream
    // empty, so no partial JSON ever reaches the output.
    for (const bool lower : {false, true}) {
        std::ostringstream out;
        const auto written =
            lower ? write_timeline(out, unshaped->schedule, exchange::Topology::m420(), {})
                  : write_timeline(out, unshaped->schedule, {}, {});
        ASSERT_FALSE(written);
        EXPECT_EQ(to_string(written.error()),
                  "cannot predict the timeline: " + to_string(*unpriced) +
                      "; plan with the profile metadata kept (retain_profile_metadata) for a "
                      "prediction");
        EXPECT_EQ(out.str(), "");
    }
    EXPECT_TRUE(to_string(*unpriced).ends_with(" has no shape to derive its cycles from"));
    std::ostringstream out;
    EXPECT_TRUE(write_timeline(out, shaped->schedule, exchange::Topology::m420(), {}));

    // A cost function of the caller's may decline a command that has a shape.
    TimelineOptions declining;
    // A cost function that returns nullopt for everything makes even shaped commands unpriced.
    // These are reported with has_shape true and a different suffix.
    declining.command_cycles = [](const KernelCommand&) { return std::nullopt; };
    const auto declined = find_unpriced_command(shaped->schedule, declining);
    ASSERT_TRUE(declined);
    EXPECT_TRUE(declined->has_shape);
    EXPECT_TRUE(to_string(*declined).ends_with(" has no estimate of its cycles"));
}

// Trace viewers read "ts" and "dur" as microseconds: the file claims no other unit, names the
// track so the axis reads as cycles, and says where the kernels' cycles come from.
TEST(Timeline, SaysItsUnitIsCyclesAndItsKernelCyclesArePlaceholders) {
    const Schedule schedule = encoder_schedule();
    const json timeline = timeline_of(schedule, {});
    EXPECT_FALSE(timeline.contains("displayTimeUnit"));
    EXPECT_EQ(timeline["otherData"]["time_unit"], "cycles");
    EXPECT_EQ(timeline["otherData"]["kernel_cycles"], DEFAULT_KERNEL_CYCLES_NOTE);
    const json& process = timeline["traceEvents"][0];
    ASSERT_EQ(process["name"], "process_name");
    // The first event names the process, and that name tells the reader that one microsecond on
    // the axis stands for one cycle.
    EXPECT_NE(process["args"]["name"].get<std::string>().find("1 µs on the axis = 1 cycle"),
              std::string::npos);

    TimelineOptions measured;
    // A caller's note replaces DEFAULT_KERNEL_CYCLES_NOTE in otherData, for cycles taken from
    // measurement instead of the catalogue.
    measured.kernel_cycles_note = "measured on the board";
    EXPECT_EQ(timeline_of(schedule, measured)["otherData"]["kernel_cycles"],
              "measured on the board");
}

}  // namespace
}  // namespace vexa::tools
