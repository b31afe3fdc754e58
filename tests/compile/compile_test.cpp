/*
 * Tests for the compiler. The default encoder graph is compiled and its schedule checked: the
 * order of compute and exchange phases, the exact transfers, the staging buffers, the per-tile
 * SRAM peaks, the layouts, the kernel commands and the home lifetimes. The lower-level steps
 * `choose_layout`, `local_bytes`, `worker_count`, `validate_transfers` and `plan_memory` are also
 * tested on their own, along with the exact error text for bad options, graphs and tensors, and
 * the trace events a compile emits. Most tests are tables of cases run under `SCOPED_TRACE`, and
 * they compare `error_text` strings so that success and failure are checked in the same way. The
 * three helpers at the top are shared by the tests below them.
 */
#include "vexa/compiler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include "compile/compile_steps.hpp"

namespace vexa {
namespace {

// Uses non-fatal `EXPECT_TRUE` because gtest's fatal `ASSERT_*` macros can only be used in
// functions returning void; callers then receive the schedule as a value.
Schedule compile_default_encoder() {
    auto graph = encoder_graph(EncoderConfig{});
    EXPECT_TRUE(graph);
    auto schedule = compile(*graph, CompilerOptions{});
    EXPECT_TRUE(schedule) << schedule.error();
    return *schedule;
}

// Every pair of allocations on one tile whose lifetimes overlap has disjoint bytes.
void expect_live_allocations_disjoint(const Schedule& schedule) {
    // Groups pointers into `schedule.allocations` by tile, so only allocations on the same tile
    // are compared; `std::map` visits the tiles in ascending order.
    std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
    for (const Allocation& allocation : schedule.allocations) {
        by_tile[allocation.tile].push_back(&allocation);
    }
    for (const auto& [tile, allocations] : by_tile) {
        for (std::size_t i = 0; i < allocations.size(); ++i) {
            for (std::size_t j = i + 1; j < allocations.size(); ++j) {
                const Allocation& a = *allocations[i];
                const Allocation& b = *allocations[j];
                // Allocations that are never live at the same time may reuse the same bytes, so
                // only pairs whose lifetimes overlap are checked.
                if (!lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) {
                    continue;
                }
                // Byte ranges are half-open, so ends that touch count as disjoint: a 1024-byte
                // region at 0x50000 ends at 0x50400, where the next region may start.
                EXPECT_TRUE(a.address + a.size <= b.address || b.address + b.size <= a.address)
                    << a << " and " << b;
            }
        }
    }
}

// Turns any result with a bool conversion and an `error()` into a single string, so a table case
// can expect either "success" or an exact error message.
std::string error_text(const auto& result) {
    return result ? std::string("success") : to_string(result.error());
}

TEST(Compile, CanonicalEncoderScheduleHasItsExchangePhasesAndStaging) {
    const Schedule schedule = compile_default_encoder();
    // 17 phases are the 15 compute phases plus the two exchanges checked below.
    ASSERT_EQ(schedule.phases.size(), 17u);
    EXPECT_EQ(schedule.tile_count, 64);

    // The 15 compute phases in operation order, around the exchanges at 7 and 12.
    std::uint64_t next_op = 0;
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
        // `next_op` counts only compute phases, so the ops must appear as 0 to 14 in order; for
        // example, phase 8 must run op 7.
        if (p == 7 || p == 12) {
            EXPECT_TRUE(schedule.phases[p].is_exchange()) << p;
            continue;
        }
        ASSERT_TRUE(schedule.phases[p].is_compute()) << p;
        // `OpId{next_op++}` compares against the current count and then advances it.
        EXPECT_EQ(schedule.phases[p].compute()->op, OpId{next_op++});
    }
    EXPECT_EQ(next_op, 15u);

    // attention_softmax (tensor 13) shards 0-3 move to tiles 4-7 before attention_context.
    std::vector<Transfer> softmax_moves;
    // The expected transfers are 0→4, 1→5, 2→6 and 3→7, one 1024-byte shard each; vector equality
    // means their order matters too.
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        softmax_moves.push_back({tile, static_cast<std::uint16_t>(tile + 4), TensorId{13}, 1024});
    }
    EXPECT_EQ(schedule.phases[7].exchange()->transfers, softmax_moves);
    // norm2 (tensor 17) on tiles 0-7 reaches tiles 8-31 of ffn_up, shard d mod 8 to tile d.
    std::vector<Transfer> norm2_moves;
    // Tile 8 receives shard 0, tile 15 receives shard 7, tile 16 receives shard 0 again, and so on
    // up to tile 31 from tile 7: 24 transfers in all.
    for (std::uint16_t tile = 8; tile < 32; ++tile) {
        norm2_moves.push_back({static_cast<std::uint16_t>(tile % 8), tile, TensorId{17}, 1024});
    }
    EXPECT_EQ(schedule.phases[12].exchange()->transfers, norm2_moves);

    // One 1024-byte staging buffer at the bottom of the exchange window per received shard.
    std::vector<Allocation> staging;
    // Anything that is not a home allocation is staging; the allocations are collected in schedule
    // order.
    for (const Allocation& allocation : schedule.allocations) {
        if (!allocation.kind.is_home()) {
            staging.push_back(allocation);
        }
    }
    std::vector<Allocation> expected_staging;
    // Every staging buffer starts at 0x50000 on its own tile, and the two tensors use separate
    // tiles (4-7 and 8-31), so sharing the address is not an overlap. Each buffer is live from its
    // exchange phase p until p + 1.
    for (std::uint16_t tile = 4; tile < 8; ++tile) {
        expected_staging.push_back(
            {TensorId{13}, tile, 0x50000, 1024, 7, 8, AllocationKind::ExchangeStaging{7}});
    }
    for (std::uint16_t tile = 8; tile < 32; ++tile) {
        expected_staging.push_back(
            {TensorId{17}, tile, 0x50000, 1024, 12, 13, AllocationKind::ExchangeStaging{12}});
    }
    EXPECT_EQ(staging, expected_staging);
    // Staging regions come after every home region.
    EXPECT_EQ(std::vector<Allocation>(schedule.allocations.end() - 28, schedule.allocations.end()),
              expected_staging);

    // The largest per-tile peak is 0xA400, reached on tiles 0-7 only.
    ASSERT_EQ(schedule.peak_sram.size(), 64u);
    // 0xA400 is 41984 bytes, the same peak that the trace test expects in its "peak_bytes" field.
    for (const auto& [tile, peak] : schedule.peak_sram) {
        if (tile < 8) {
            EXPECT_EQ(peak, 0xA400u) << "tile " << tile;
        } else {
            EXPECT_LT(peak, 0xA400u) << "tile " << tile;
        }
    }
    expect_live_allocations_disjoint(schedule);
}

// Compiles the encoder twice and checks that the results are equal, so compilation must be
// deterministic.
TEST(Compile, EncoderGraphCompilesToEqualSchedulesWithinTheSramBudget) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph);
    const Schedule first = compile_default_encoder();
    const Schedule second = compile_default_encoder();
    EXPECT_EQ(first, second);
    // Every op gets a compute phase and exchanges only add phases, so the phase count cannot fall
    // below the op count.
    EXPECT_GE(first.phases.size(), graph->ops.size());
    for (const auto& [tile, peak] : first.peak_sram) {
        // 0x8E000 is the per-tile SRAM budget this test enforces for every tile's peak.
        EXPECT_LT(peak, 0x8E000u) << "tile " << tile;
    }
    EXPECT_TRUE(std::ranges::any_of(first.allocations,
                                    [](const Allocation& a) { return !a.kind.is_home(); }));
}

TEST(Compile, EncoderLayoutsCommandsAndHomeLifetimes) {
    const Schedule schedule = compile_default_encoder();
    // There is one layout per tensor, indexed by tensor id. With 4 bytes per element and one tile
    // per started KiB, [32, 64] is 8192 bytes and gets 8 tiles, while [64, 256] is 65536 bytes and
    // gets 64.
    ASSERT_EQ(schedule.layouts.size(), 22u);
    EXPECT_EQ(schedule.layouts[0].tiles.size(), 8u);   // input [32, 64]
    EXPECT_EQ(schedule.layouts[5].tiles.size(), 64u);  // w1 [64, 256]
    EXPECT_EQ(schedule.layouts[5].sharding, Sharding::Columns);
    EXPECT_EQ(schedule.layouts[12].tiles.size(), 4u);   // attention_scores [32, 32]
    EXPECT_EQ(schedule.layouts[18].tiles.size(), 32u);  // ffn_up [32, 256]

    // Phase 0 runs norm1. It gets one command per tile of its output, tensor 7, and each command
    // reads input tensor 0.
    const Phase::Compute& norm1 = *schedule.phases[0].compute();
    ASSERT_EQ(norm1.commands.size(), 8u);
    for (std::uint16_t tile = 0; tile < 8; ++tile) {
        const KernelCommand& command = norm1.commands[tile];
        EXPECT_EQ(command.tile, tile);
        EXPECT_EQ(command.output, TensorId{7});
        EXPECT_EQ(command.inputs, std::vector<TensorId>{TensorId{0}});
        EXPECT_TRUE(command.arguments.empty());
        EXPECT_TRUE(command.metadata.empty());
        // The worker count is 6 because the 2048 elements are at or above the 96-element threshold
        // tested below. The last tile, 7, gets the "tail" role and the others get "body"; the
        // alignment of 16 matches the layout's alignment.
        EXPECT_EQ(command.specialization, (SpecializationKey{.operation = "layer_norm",
                                                             .shape = {32, 64},
                                                             .worker_count = 6,
                                                             .role = tile == 7 ? "tail" : "body",
                                                             .alignment = 16}));
    }

    // Home lifetimes: inputs and weights from phase 0, intermediates from their producing phase
    // to just after their last reader, the output to the end of the program's phases.
    auto home_of = [&](std::uint64_t tensor) {
        for (const Allocation& a : schedule.allocations) {
            if (a.tensor.value == tensor && a.kind.is_home()) {
                return a;
            }
        }
        ADD_FAILURE() << "no home for tensor " << tensor;
        return Allocation{};
    };
    using Phases = std::pair<std::uint64_t, std::uint64_t>;
    auto lifetime = [&](std::uint64_t tensor) {
        const Allocation a = home_of(tensor);
        return std::pair(a.live_from, a.live_until);
    };
    // An end of 11 means its last reader, the residual, runs in phase 10; `live_until` is one past
    // the last phase that uses the tensor.
    EXPECT_EQ(lifetime(0), Phases(0, 11));    // input, residual
    EXPECT_EQ(lifetime(6), Phases(0, 16));    // w2, ffn_down
    // Softmax is produced in phase 6, sent in phase 7 and read by attention_context in phase 8,
    // which gives an end of 9.
    EXPECT_EQ(lifetime(13), Phases(6, 9));    // softmax, sent at 7
    // norm2 is produced in phase 11, sent in phase 12 and read by ffn_up in phase 13, so it lives
    // until 14.
    EXPECT_EQ(lifetime(17), Phases(11, 14));  // norm2
    // The output lives from its producing phase, 16, to the phase count, 17.
    EXPECT_EQ(lifetime(21), Phases(16, 17));  // the output
    // 8192 bytes split over 8 tiles gives 1024 per tile. The home starts at 0x58000, just above
    // the exchange window, which may not extend past 0x58000.
    EXPECT_EQ(home_of(0).size, 1024u);
    EXPECT_EQ(home_of(0).address, 0x58000u);
}

// Case results follow from bytes = elements × 4 and tiles = ceil(bytes / 1024), capped at
// `tile_count`. Two-dimensional weights get `Columns`, other two-dimensional tensors `Rows`,
// three-dimensional tensors `Heads` and one-dimensional tensors `Replicated`.
TEST(ChooseLayout, SpreadsOneTilePerStartedKilobyte) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> shape;
        TensorKind kind;
        std::uint16_t tile_count;
        std::size_t tiles;
        Sharding sharding;
    };
    // `{huge, 8}` has 2^65 elements, which does not fit in 64 bits; that case still gets all 7
    // tiles instead of wrapping to a small count.
    const std::uint64_t huge = std::uint64_t{1} << 62;
    const std::vector<Case> cases = {
        {"weight [64, 64]", {64, 64}, TensorKind::Weight, 64, 16, Sharding::Columns},
        {"input [32, 64]", {32, 64}, TensorKind::Input, 64, 8, Sharding::Rows},
        {"100 bytes", {25}, TensorKind::Input, 64, 1, Sharding::Replicated},
        {"1028 bytes", {257, 1}, TensorKind::Intermediate, 64, 2, Sharding::Rows},
        {"1 MiB on 64 tiles", {512, 512}, TensorKind::Intermediate, 64, 64, Sharding::Rows},
        {"three dimensions", {4, 16, 16}, TensorKind::Output, 64, 4, Sharding::Heads},
        {"three-dimensional weight", {4, 16, 16}, TensorKind::Weight, 64, 4, Sharding::Heads},
        {"one-dimensional weight", {512}, TensorKind::Weight, 64, 2, Sharding::Replicated},
        {"byte count beyond a machine word", {huge, 8}, TensorKind::Input, 7, 7, Sharding::Rows},
        {"no tiles", {32, 64}, TensorKind::Input, 0, 0, Sharding::Rows},
    };
    // Each layout must name the tensor it was given, use the tiles 0 to n-1 in order and have an
    // alignment of 16.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tensor tensor{.id = TensorId{5}, .shape = c.shape, .kind = c.kind};
        const Layout layout = choose_layout(tensor, c.tile_count);
        EXPECT_EQ(layout.tensor, TensorId{5});
        ASSERT_EQ(layout.tiles.size(), c.tiles);
        for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
            EXPECT_EQ(layout.tiles[i], i);
        }
        EXPECT_EQ(layout.sharding, c.sharding);
        EXPECT_EQ(layout.alignment, 16u);
    }
}

// 95 elements get 1 worker and 96 get 6, so 96 is the threshold.
TEST(ChooseLayout, LocalBytesAndWorkerCounts) {
    const Tensor small{.shape = {95}};
    const Tensor threshold{.shape = {96}};
    const Tensor wide{.shape = {100}};  // 400 bytes
    EXPECT_EQ(worker_count(small), 1);
    EXPECT_EQ(worker_count(threshold), 6);
    const Layout three{.tiles = {0, 1, 2}};
    // 400 bytes over 3 tiles is 133.33, rounded up to 134.
    EXPECT_EQ(local_bytes(wide, three), 134u);  // rounded up, whatever the sharding
    EXPECT_EQ(local_bytes(wide, Layout{.tiles = {0, 1, 2}, .sharding = Sharding::Heads}), 134u);
    // A default `Layout` yields the whole 400 bytes instead of dividing by zero tiles.
    EXPECT_EQ(local_bytes(wide, Layout{}), 400u);
    const Tensor overflowing{.shape = {std::uint64_t{1} << 62, 8}};
    // The byte count saturates at the 64-bit maximum, and 2^64 - 1 divides exactly by 3, so
    // rounding up gives the same value as `max() / 3`.
    EXPECT_EQ(local_bytes(overflowing, three), std::numeric_limits<std::uint64_t>::max() / 3);
    EXPECT_EQ(worker_count(overflowing), 6);
}

// A transfer is invalid when its source and destination match or when it carries zero bytes. A
// repeat is the same tensor sent to the same destination again, even from another source.
TEST(ValidateTransfers, FirstFailingTransferDecides) {
    const Transfer ok{0, 1, TensorId{3}, 64};
    const Transfer same_tensor_other_tile{0, 2, TensorId{3}, 64};
    const Transfer other_tensor_same_tile{2, 1, TensorId{4}, 64};
    const Transfer to_itself{1, 1, TensorId{3}, 64};
    const Transfer empty{0, 2, TensorId{3}, 0};
    const Transfer repeated{2, 1, TensorId{3}, 64};
    struct Case {
        const char* what;
        std::vector<Transfer> transfers;
        std::string message;
    };
    // The two "before" cases show that the transfers are checked in order and the first failing
    // one chooses the error.
    const std::vector<Case> cases = {
        {"distinct deliveries", {ok, same_tensor_other_tile, other_tensor_same_tile}, "success"},
        {"no transfers", {}, "success"},
        {"to itself", {ok, to_itself}, "invalid graph: invalid exchange transfer"},
        {"zero bytes", {empty}, "invalid graph: invalid exchange transfer"},
        {"one tensor twice to one tile",
         {ok, other_tensor_same_tile, repeated},
         "invalid graph: multiple sends target one tensor region in an epoch"},
        {"repeat before a bad transfer",
         {ok, repeated, to_itself},
         "invalid graph: multiple sends target one tensor region in an epoch"},
        {"bad transfer before a repeat",
         {ok, empty, repeated},
         "invalid graph: invalid exchange transfer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_text(validate_transfers(c.transfers)), c.message);
    }
}

// x is 4096 bytes and gets 4 tiles, y is 8192 bytes and gets 8. Output tiles 4-7 therefore lack an
// x shard, so shards 0-3 are sent there, and the schedule is one exchange followed by the matmul.
TEST(Compile, InputsMoveOnlyWhereTheirShardIsMissing) {
    // x [32, 32] lives on tiles 0-3 and feeds an output on tiles 0-7; w [32, 64] lives on
    // tiles 0-7 with `Columns` sharding, so every source shard index equals its destination.
    Graph graph;
    const TensorId x = graph.input("x", {32, 32});
    const TensorId w = graph.weight("w", {32, 64});
    const TensorId y = *graph.matmul("y", x, w);
    ASSERT_TRUE(graph.mark_output(y));
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule) << schedule.error();
    ASSERT_EQ(schedule->phases.size(), 2u);
    std::vector<Transfer> expected;
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        expected.push_back({tile, static_cast<std::uint16_t>(tile + 4), x, 1024});
    }
    // Nothing of w is sent, because its `Columns` shards already sit on tiles 0-7.
    EXPECT_EQ(schedule->phases[0].exchange()->transfers, expected);

    // An input on 16 tiles feeding an output on 8 tiles with other sharding moves nothing.
    Graph wide;
    const TensorId a = wide.input("a", {32, 64});
    const TensorId b = wide.weight("b", {64, 64});
    ASSERT_TRUE(wide.mark_output(*wide.matmul("c", a, b)));
    auto direct = compile(wide, CompilerOptions{});
    ASSERT_TRUE(direct);
    // A single compute phase means no exchange phase was planned.
    ASSERT_EQ(direct->phases.size(), 1u);
    EXPECT_TRUE(direct->phases[0].is_compute());
}

// [4, 4] is 64 bytes, so it gets one tile. 16 elements is below the 96-element threshold, so there
// is one worker. The only tile is also the last, so its role is "tail".
TEST(Compile, SingleTileOutputGetsOneTailCommand) {
    Graph graph;
    const TensorId x = graph.input("x", {4, 4});
    ASSERT_TRUE(graph.mark_output(*graph.gelu("g", x)));
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule);
    ASSERT_EQ(schedule->phases.size(), 1u);
    const auto& commands = schedule->phases[0].compute()->commands;
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].specialization.role, "tail");
    EXPECT_EQ(commands[0].specialization.worker_count, 1);
    EXPECT_EQ(commands[0].specialization.operation, "gelu");
}

// Each case changes a copy of the default options, then compiles a graph whose only output is its
// input.
TEST(Compile, InvalidOptionsAreRejectedBeforeAnythingIsPlanned) {
    const CompilerOptions defaults;
    struct Case {
        const char* what;
        std::function<void(CompilerOptions&)> change;
        std::string message;
    };
    const std::string invalid = "invalid graph: invalid compiler options";
    const std::vector<Case> cases = {
        {"defaults", [](CompilerOptions&) {}, "success"},
        {"touching arenas",
         [](CompilerOptions& o) {
             // Arena ranges are half-open: the first ends at 0x60000, exactly where the second
             // begins, so they touch without overlapping.
             o.data_arenas = {{0x58000, 0x60000}, {0x60000, 0x70000}};
         },
         "success"},
        {"no tiles", [](CompilerOptions& o) { o.tile_count = 0; }, invalid},
        {"window below 0x50000", [](CompilerOptions& o) { o.exchange_base = 0x4fff0; }, invalid},
        {"window above 0x58000", [](CompilerOptions& o) { o.exchange_limit = 0x58010; }, invalid},
        {"empty window",
         [](CompilerOptions& o) {
             o.exchange_base = 0x52000;
             o.exchange_limit = 0x52000;
         },
         invalid},
        {"no arenas", [](CompilerOptions& o) { o.data_arenas.clear(); }, invalid},
        {"empty arena",
         [](CompilerOptions& o) {
             o.data_arenas[1] = {0x90000, 0x90000};
         },
         invalid},
        {"overlapping arenas",
         [](CompilerOptions& o) {
             // Here the first arena ends at 0x60010, 16 bytes past the start of the second arena.
             o.data_arenas = {{0x58000, 0x60010}, {0x60000, 0x70000}};
         },
         invalid},
        {"unsorted arenas",
         [](CompilerOptions& o) { std::swap(o.data_arenas[0], o.data_arenas[1]); }, invalid},
        {"arena inside the window",
         [](CompilerOptions& o) {
             // 0x57ff0 lies below the 0x58000 top of the default window, so this arena overlaps
             // it.
             o.data_arenas[0] = {0x57ff0, 0x80000};
         },
         invalid},
    };
    Graph graph;
    ASSERT_TRUE(graph.mark_output(graph.input("x", {4})));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CompilerOptions options = defaults;
        c.change(options);
        EXPECT_EQ(error_text(compile(graph, options)), c.message);
    }
}

TEST(Compile, BadGraphsAndUnplaceableTensorsGiveErrors) {
    // Builds an input of the given shape, with one gelu as the output.
    auto one_gelu = [](std::vector<std::uint64_t> shape) {
        Graph graph;
        const TensorId x = graph.input("x", shape);
        EXPECT_TRUE(graph.mark_output(*graph.gelu("g", x)));
        return graph;
    };
    CompilerOptions single_tile;
    single_tile.tile_count = 1;
    CompilerOptions tiny_window;
    // 0x50200 leaves a 512-byte window, which is too small for a 1024-byte staging shard.
    tiny_window.exchange_limit = 0x50200;
    CompilerOptions top_of_memory;
    top_of_memory.tile_count = 1;
    top_of_memory.data_arenas = {{0xffff0000, 0xffffffff}};

    Graph unknown_output = one_gelu({4});
    // The graph has only tensors 0 and 1, so output 9 names a tensor that does not exist.
    unknown_output.outputs.push_back(TensorId{9});
    Graph no_outputs = one_gelu({4});
    no_outputs.outputs.clear();
    // The same input named twice, and it would have to move: an add whose output is wider than
    // its inputs, which validation refuses before any transfer is made.
    Graph repeated_input;
    const TensorId r = repeated_input.input("r", {32, 32});
    // The same tensor is passed twice as the add's operands, with a declared output shape wider
    // than the inputs.
    const TensorId operands[] = {r, r};
    const std::uint64_t shape[] = {32, 64};
    ASSERT_TRUE(
        repeated_input.mark_output(*repeated_input.op("o", OpKind::Add{}, operands, shape)));
    // Input [32, 32] feeding a [32, 64] output sends 1024-byte shards to tiles 4 to 7.
    Graph moving;
    const TensorId m = moving.input("m", {32, 32});
    // m is tensor 0, so the staging error below names "tensor 0" for its shard sent to tile 4.
    ASSERT_TRUE(moving.mark_output(*moving.matmul("o", m, moving.weight("w", {32, 64}))));

    struct Case {
        const char* what;
        Graph graph;
        CompilerOptions options;
        std::string message;
    };
    const CompilerOptions defaults;
    // Byte counts in the messages: 100000 × 4 = 400000; 2^31 × 4 = 8589934592; (2^30 − 1) × 4 =
    // 4294967292. Aligning that last value to 16 gives 2^32, one more than fits in 32 bits.
    const std::vector<Case> cases = {
        {"unknown output", unknown_output, defaults, "invalid graph: unknown output TensorId(9)"},
        {"no outputs", no_outputs, defaults, "invalid graph: graph has no outputs"},
        {"zero feed-forward width",
         *encoder_graph({.sequence = 32, .hidden = 64, .heads = 4, .feed_forward = 0}), defaults,
         "invalid graph: invalid tensor w1"},
        {"repeated moving input with an output shape its kind cannot give", repeated_input,
         defaults, "invalid graph: invalid op o"},
        {"arena too small", one_gelu({100000, 1}), single_tile,
         "SRAM allocation failed: tile 0 has no arena for 400000 bytes allocating x"},
        {"staging window too small", moving, tiny_window,
         "SRAM allocation failed: tile 4 has no arena for 1024 bytes allocating tensor 0 exchange "
         "staging"},
        {"shard beyond 32 bits", one_gelu({std::uint64_t{1} << 31}), single_tile,
         "SRAM allocation failed: tensor x needs 8589934592 bytes per tile, beyond 32-bit sizes"},
        {"alignment pushes a shard beyond 32 bits", one_gelu({(std::uint64_t{1} << 30) - 1}),
         single_tile,
         "SRAM allocation failed: tensor x needs 4294967292 bytes per tile, beyond 32-bit sizes"},
        {"element count beyond a machine word", one_gelu({std::uint64_t{1} << 62, 8}), defaults,
         "invalid graph: invalid tensor x"},
        {"arena at the top of the address space", one_gelu({0x8000}), top_of_memory,
         "invalid graph: invalid compiler options"},
    };
    // Every case is checked against its exact error string.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_text(compile(c.graph, c.options)), c.message);
    }
}

// Every tensor here is 16 × 16 × 4 = 1024 bytes and fits on one tile, so there is no exchange and
// every allocation is a home. That makes keying `homes` by tensor enough.
TEST(Compile, UnreadTensorsKeepTheirStorageWhileTheyExist) {
    // x feeds y (read later), z (never read) and the output; w is a weight nothing reads.
    Graph graph;
    const TensorId x = graph.input("x", {16, 16});
    const TensorId w = graph.weight("w", {16, 16});
    const TensorId y = *graph.gelu("y", x);
    const TensorId z = *graph.gelu("z", x);
    const TensorId out = *graph.add("out", y, x);
    ASSERT_TRUE(graph.mark_output(out));
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule) << schedule.error();
    ASSERT_EQ(schedule->phases.size(), 3u);

    std::map<std::uint64_t, Allocation> homes;
    for (const Allocation& a : schedule->allocations) {
        homes[a.tensor.value] = a;
    }
    // w is a weight, so it is live from phase 0; nothing reads it, so it ends at 1.
    EXPECT_EQ(homes[w.value].live_from, 0u);
    EXPECT_EQ(homes[w.value].live_until, 1u);
    // z is never read, so it lives only for its producing phase, 1 to 2.
    EXPECT_EQ(homes[z.value].live_from, 1u);
    EXPECT_EQ(homes[z.value].live_until, 2u);
    // The output stays live until the phase count, 3.
    EXPECT_EQ(homes[out.value].live_until, 3u);
    // z is written in phase 1 while x and y are live, so it gets bytes of its own.
    EXPECT_NE(homes[z.value].address, homes[x.value].address);
    EXPECT_NE(homes[z.value].address, homes[y.value].address);
    EXPECT_NE(homes[w.value].address, homes[x.value].address);
    expect_live_allocations_disjoint(*schedule);

    // Without operations, outputs that are inputs still get disjoint storage.
    Graph inputs_only;
    const TensorId a = inputs_only.input("a", {4});
    const TensorId b = inputs_only.input("b", {4});
    ASSERT_TRUE(inputs_only.mark_output(a));
    ASSERT_TRUE(inputs_only.mark_output(b));
    // With no ops, the two output inputs still get separate homes, each ending at 1.
    auto bare = compile(inputs_only, CompilerOptions{});
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->allocations.size(), 2u);
    EXPECT_EQ(bare->allocations[0].live_until, 1u);
    EXPECT_NE(bare->allocations[0].address, bare->allocations[1].address);
}

// Planning memory again from the compiled layouts and phases must give exactly the compiled
// allocations.
TEST(PlanMemory, ReproducesTheCompiledAllocationsAndChecksItsArguments) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph);
    const Schedule schedule = compile_default_encoder();
    const CompilerOptions options;
    auto planned = plan_memory(*graph, schedule.layouts, schedule.phases, options);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(*planned, schedule.allocations);

    struct Case {
        const char* what;
        std::function<void(std::vector<Layout>&, std::vector<Phase>&, CompilerOptions&)> change;
        std::string message;
    };
    // Layout 3 is tensor wv. A layout must name its own tensor, have at least one tile and a
    // nonzero alignment, and use tiles below `tile_count`. Ops must be among 0 to 14, and each
    // transfer's tensor must be below 22 and its tiles below 64.
    const std::vector<Case> cases = {
        {"missing layout", [](auto& l, auto&, auto&) { l.pop_back(); },
         "invalid graph: expected 22 layouts, got 21"},
        {"layout of another tensor", [](auto& l, auto&, auto&) { l[3].tensor = TensorId{4}; },
         "invalid graph: invalid layout for tensor wv"},
        {"layout without tiles", [](auto& l, auto&, auto&) { l[3].tiles.clear(); },
         "invalid graph: invalid layout for tensor wv"},
        {"layout alignment 0", [](auto& l, auto&, auto&) { l[3].alignment = 0; },
         "invalid graph: invalid layout for tensor wv"},
        {"layout tile beyond tile_count", [](auto& l, auto&, auto&) { l[3].tiles[0] = 64; },
         "invalid graph: invalid layout for tensor wv"},
        {"unknown op", [](auto&, auto& p, auto&) { p[2].compute()->op = OpId{15}; },
         "invalid graph: phase 2 runs unknown op OpId(15)"},
        {"transfer of an unknown tensor",
         [](auto&, auto& p, auto&) { p[7].exchange()->transfers[1].tensor = TensorId{22}; },
         "invalid graph: phase 7 has an invalid transfer Transfer { source_tile: 1, "
         "destination_tile: 5, tensor: TensorId(22), bytes: 1024 }"},
        {"transfer beyond tile_count",
         [](auto&, auto& p, auto&) { p[7].exchange()->transfers[0].destination_tile = 64; },
         "invalid graph: phase 7 has an invalid transfer Transfer { source_tile: 0, "
         "destination_tile: 64, tensor: TensorId(13), bytes: 1024 }"},
        {"invalid options", [](auto&, auto&, auto& o) { o.data_arenas.clear(); },
         "invalid graph: invalid compiler options"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes fresh copies, so one case's change does not carry into the next.
        std::vector<Layout> layouts = schedule.layouts;
        std::vector<Phase> phases = schedule.phases;
        CompilerOptions changed = options;
        c.change(layouts, phases, changed);
        EXPECT_EQ(error_text(plan_memory(*graph, layouts, phases, changed)), c.message);
    }

    // A repeated delivery in one phase shares one staging buffer.
    std::vector<Phase> phases = schedule.phases;
    // Phase 7 gets a copy of its first transfer, 0→4 of tensor 13. `plan_memory` accepts the copy,
    // unlike `validate_transfers`, and plans one buffer for both deliveries.
    auto& transfers = phases[7].exchange()->transfers;
    transfers.push_back(transfers[0]);
    auto shared = plan_memory(*graph, schedule.layouts, phases, options);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, schedule.allocations);
}

TEST(Compile, TraceEventsReportProgressAndPeak) {
    // The sink captures events down to Debug level, and `ScopedSink` installs it for the rest of
    // this test.
    auto sink = std::make_shared<trace::CaptureSink>(trace::Level::Debug);
    trace::ScopedSink scope(sink);
    const Schedule schedule = compile_default_encoder();

    const std::vector<trace::Event> events = sink->events();
    // A successful compile emits exactly three events: the start, the planned peak and the
    // completion.
    ASSERT_EQ(events.size(), 3u);
    const std::string allocations = std::to_string(schedule.allocations.size());
    const std::vector<std::tuple<trace::Level, std::string, std::vector<trace::Field>>> expected = {
        {trace::Level::Info,
         "compiling graph",
         {{"operations", "15"}, {"tensors", "22"}, {"tiles", "64"}}},
        {trace::Level::Debug, "planned tile SRAM", {{"peak_bytes", "41984"}}},
        {trace::Level::Info,
         "graph compilation completed",
         {{"phases", "17"}, {"allocations", allocations}, {"peak_bytes", "41984"}}},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& [level, message, fields] = expected[i];
        EXPECT_EQ(events[i].level, level);
        EXPECT_EQ(events[i].target, trace::COMPILER_TARGET);
        EXPECT_EQ(events[i].message, message);
        EXPECT_EQ(events[i].fields, fields);
    }

    // A failed compile reports only its start.
    sink->clear();
    // An empty graph has no outputs, so compiling it fails after the start event; the field
    // "tiles" still reports the default of 64.
    EXPECT_FALSE(compile(Graph{}, CompilerOptions{}));
    const std::vector<trace::Event> failed = sink->events();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, "compiling graph");
    EXPECT_EQ(failed[0].fields,
              (std::vector<trace::Field>{{"operations", "0"}, {"tensors", "0"}, {"tiles", "64"}}));
}

}  // namespace
}  // namespace vexa
