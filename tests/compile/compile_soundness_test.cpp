// Whatever graph and options `compile` accepts, it returns a clear error or a schedule whose live
// allocations never share bytes, that verifies clean and that lowers on the m420 board.
#include "vexa/compiler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "verify_testing.hpp"

namespace vexa {
namespace {

// Folds both outcomes into one string, "success" or the error's text, so a test can compare either
// with a single EXPECT_EQ.
std::string error_text(const auto& result) {
    return result ? std::string("success") : to_string(result.error());
}

// Empty when no two allocations of one tile with overlapping lifetimes intersect, otherwise the
// first such pair.
std::string first_live_overlap(const Schedule& schedule) {
    // Allocations on different tiles never conflict, so they are grouped by tile first; the
    // ordered map walks tiles in ascending order, which makes the reported pair the same on every
    // run.
    std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
    for (const Allocation& allocation : schedule.allocations) {
        by_tile[allocation.tile].push_back(&allocation);
    }
    for (const auto& [tile, allocations] : by_tile) {
        for (std::size_t i = 0; i < allocations.size(); ++i) {
            for (std::size_t j = i + 1; j < allocations.size(); ++j) {
                const Allocation& a = *allocations[i];
                const Allocation& b = *allocations[j];
                // Byte ranges are half-open: one at 0x100 of size 0x10 ends before 0x110, so a
                // neighbour starting at 0x110 does not intersect. Widening to 64 bits before
                // adding keeps address + size from wrapping.
                const bool bytes_intersect = std::uint64_t{a.address} + a.size > b.address &&
                                             std::uint64_t{b.address} + b.size > a.address;
                // Two allocations may share bytes if their lifetimes are disjoint; only a pair
                // that overlaps in both space and time is reported.
                if (bytes_intersect &&
                    lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) {
                    std::ostringstream pair;
                    pair << a << " and " << b;
                    return pair.str();
                }
            }
        }
    }
    return {};
}

// The property itself; a compile error is acceptable when it is one of the described kinds.
// Returns whether `compile` gave a schedule.
bool expect_sound(const Graph& graph, const CompilerOptions& options) {
    // Only two error prefixes count as clear refusals; any other error text fails the EXPECT
    // below, though the function still returns false.
    auto schedule = compile(graph, options);
    if (!schedule) {
        const std::string text = to_string(schedule.error());
        EXPECT_TRUE(text.starts_with("invalid graph: ") ||
                    text.starts_with("SRAM allocation failed: "))
            << text;
        return false;
    }
    // Three checks on success: no live overlap, lowering passes verification, and a second compile
    // of the same input gives an equal schedule.
    EXPECT_EQ(first_live_overlap(*schedule), "");
    expect_lowers_verified(*schedule);
    EXPECT_EQ(compile(graph, options), schedule) << "compiling twice differs";
    return true;
}

// A deterministic generator (the standard distributions differ between libraries).
class Draw {
  public:
    explicit Draw(std::uint64_t seed) : engine_(seed) {}
    // Takes the raw engine output modulo n instead of a standard distribution, so draws repeat
    // across libraries; n must be nonzero.
    std::uint64_t below(std::uint64_t n) { return engine_() % n; }
    template <typename T>
    const T& pick(const std::vector<T>& values) {
        return values[below(values.size())];
    }

  private:
    std::mt19937_64 engine_;
};

const std::vector<std::uint64_t> DIMENSIONS = {1, 2, 3, 4, 7, 16, 31, 32, 64, 100, 257, 1024};

std::vector<std::uint64_t> random_shape(Draw& draw) {
    // Rank 2 is listed three times out of five, so 60% of shapes are matrices.
    const std::uint64_t rank = draw.pick(std::vector<std::uint64_t>{1, 2, 2, 2, 3});
    std::vector<std::uint64_t> shape;
    for (std::uint64_t i = 0; i < rank; ++i) {
        shape.push_back(draw.pick(DIMENSIONS));
    }
    return shape;
}

// A small graph made only through the builders: a few inputs, then random operations on random
// earlier tensors, with fresh inputs and weights where an operation needs a partner.
Graph random_graph(Draw& draw) {
    Graph graph;
    const std::uint64_t inputs = 1 + draw.below(3);
    for (std::uint64_t i = 0; i < inputs; ++i) {
        graph.input("in" + std::to_string(i), random_shape(draw));
    }
    const std::uint64_t ops = 1 + draw.below(6);
    for (std::uint64_t i = 0; i < ops; ++i) {
        const std::string name = "op" + std::to_string(i);
        // Any tensor built so far may be chosen, including inputs, weights and the results of
        // earlier operations.
        const TensorId x{draw.below(graph.tensors.size())};
        const std::vector<std::uint64_t> shape = graph.tensors[x.value].shape;
        Result<TensorId> made = graph_error("no operation");
        switch (draw.below(6)) {
            case 0: {
                // MatMul is tried only on rank-2 tensors; other ranks fall back to GELU.
                if (shape.size() != 2) {
                    made = graph.gelu(name, x);
                    break;
                }
                // The weight's first dimension copies x's second, so the inner sizes match: x of
                // [32, 64] gets a weight of [64, N], with N drawn from DIMENSIONS.
                const TensorId w = graph.weight("w" + name, {shape[1], draw.pick(DIMENSIONS)});
                made = graph.matmul(name, x, w);
                break;
            }
            case 1: {
                // Half the time a fresh input of the same shape is the partner; otherwise x is
                // added to itself.
                const TensorId other = draw.below(2) == 0 ? graph.input("b" + name, shape) : x;
                made = graph.add(name, x, other);
                break;
            }
            case 2: {
                // Reverses the axes: rank 3 gives {2, 1, 0}, rank 2 swaps the two, and rank 1
                // gives the identity {0}.
                std::vector<std::uint64_t> permutation(shape.size());
                for (std::size_t axis = 0; axis < shape.size(); ++axis) {
                    permutation[axis] = shape.size() - 1 - axis;
                }
                made = graph.transpose(name, x, permutation);
                break;
            }
            case 3:
                made = graph.layer_norm(name, x, 1e-5f);
                break;
            case 4:
                // The axis is drawn from [0, rank), so it always names an existing dimension.
                made = graph.softmax(name, x, draw.below(shape.size()));
                break;
            default:
                made = graph.gelu(name, x);
                break;
        }
        // Every builder call is expected to succeed, because each case picks operands that fit.
        EXPECT_TRUE(made) << made.error();
    }
    // The newest tensor is always an output; in case 0 that is the matmul result, because its
    // weight is created before it.
    EXPECT_TRUE(graph.mark_output(TensorId{graph.tensors.size() - 1}));
    if (draw.below(3) == 0) {
        // The extra output may repeat the first one or be an input or weight, and mark_output is
        // expected to accept any of these.
        EXPECT_TRUE(graph.mark_output(TensorId{draw.below(graph.tensors.size())}));
    }
    return graph;
}

CompilerOptions random_options(Draw& draw) {
    CompilerOptions options;
    // Every listed count fits in 16 bits; 1472 is the largest count the board accepts in the test
    // below.
    options.tile_count = static_cast<std::uint16_t>(
        draw.pick(std::vector<std::uint64_t>{1, 2, 3, 5, 16, 64, 257, 1472}));
    switch (draw.below(4)) {
        case 0:
            break;
        case 1:
            // Two small arenas, the second at the very end of SRAM.
            options.data_arenas = {{0x58000, 0x60000}, {0xd8000, VEXA21_DATA_LIMIT}};
            break;
        case 2:
            // The base rises and the limit falls in steps of 0x10, by up to 63 steps each.
            options.exchange_base = 0x50000 + 0x10 * static_cast<std::uint32_t>(draw.below(64));
            options.exchange_limit = 0x58000 - 0x10 * static_cast<std::uint32_t>(draw.below(64));
            options.data_arenas = {{0x58000, 0xe8000}};
            break;
        default:
            options.data_arenas = {{0x60000, 0x80000}, {0x88000, 0xe8000}};
            break;
    }
    return options;
}

TEST(CompileSoundness, OptionsAreCheckedBeforeOutputIds) {
    Graph graph;
    ASSERT_TRUE(graph.mark_output(graph.input("x", {4})));
    // The id is pushed directly, bypassing mark_output, so the graph names an output that was
    // never built.
    graph.outputs.push_back(TensorId{7});
    CompilerOptions no_tiles;
    no_tiles.tile_count = 0;
    // With zero tiles, the options error is reported even though the output id is also bad, which
    // fixes the order of the checks.
    EXPECT_EQ(error_text(compile(graph, no_tiles)), "invalid graph: invalid compiler options");
    EXPECT_EQ(error_text(compile(graph, CompilerOptions{})),
              "invalid graph: unknown output TensorId(7)");
}

TEST(CompileSoundness, AnOutputShapeContradictingItsKindIsNotCompiled) {
    Graph graph;
    const TensorId a = graph.input("a", {32, 64});
    const TensorId b = graph.weight("b", {128, 64});
    const TensorId operands[] = {a, b};
    // The op builder takes the declared {7, 7} shape without objecting; compile is the step that
    // rejects the MatMul node.
    const std::uint64_t declared[] = {7, 7};
    auto product = graph.op("mm", OpKind::MatMul{}, operands, declared);
    ASSERT_TRUE(product);
    ASSERT_TRUE(graph.mark_output(*product));
    EXPECT_EQ(error_text(compile(graph, CompilerOptions{})), "invalid graph: invalid op mm");
}

TEST(CompileSoundness, OddShardsMoveAsWholeWords) {
    // [2, 257] is 2056 bytes over 3 tiles: 686-byte shards, sent to the 8 tiles of the output.
    Graph graph;
    const TensorId x = graph.input("x", {2, 257});
    const TensorId w = graph.weight("w", {257, 1024});
    ASSERT_TRUE(graph.mark_output(*graph.matmul("y", x, w)));
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule) << schedule.error();
    ASSERT_TRUE(schedule->phases[0].is_exchange());
    for (const Transfer& transfer : schedule->phases[0].exchange()->transfers) {
        // 2 × 257 elements over 3 tiles gives 686-byte shards, and each transfer is rounded up to
        // the next whole word, 688 bytes.
        EXPECT_EQ(transfer.bytes, 688u) << transfer;
    }
    // Lowering on the m420 topology must accept the padded transfers.
    auto programs = lower_tile_programs(*schedule, exchange::Topology::m420());
    EXPECT_TRUE(programs) << programs.error();
}

TEST(CompileSoundness, SchedulesStayWithinTheBoardAndTheExchangesReach) {
    // [32, 32] on 4 tiles feeds a [32, 64] output on 8: tiles 0 to 3 send their shards.
    Graph moving;
    const TensorId m = moving.input("m", {32, 32});
    ASSERT_TRUE(moving.mark_output(*moving.matmul("o", m, moving.weight("w", {32, 64}))));
    // The same data without a move.
    Graph still;
    ASSERT_TRUE(still.mark_output(*still.gelu("g", still.input("s", {32, 32}))));

    CompilerOptions whole_board;
    whole_board.tile_count = 1472;
    CompilerOptions beyond_the_board;
    beyond_the_board.tile_count = 1473;
    CompilerOptions whole_sram;
    whole_sram.data_arenas = {{0x58000, 0x80000}, {0x88000, VEXA21_DATA_LIMIT}};
    CompilerOptions beyond_the_sram;
    beyond_the_sram.data_arenas = {{0xe0000, VEXA21_DATA_LIMIT + 0x10}};
    CompilerOptions above_one_mib;
    above_one_mib.data_arenas = {{0x100000, 0x200000}};
    // Case holds its graph by reference, so cases must not outlive moving and still.
    struct Case {
        const char* what;
        const Graph& graph;
        CompilerOptions options;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"all 1472 tiles", moving, whole_board, "success"},
        {"1473 tiles", moving, beyond_the_board, "invalid graph: invalid compiler options"},
        {"arenas up to the end of SRAM", moving, whole_sram, "success"},
        {"an arena past the end of SRAM", still, beyond_the_sram,
         "invalid graph: invalid compiler options"},
        {"an arena above the exchange's reach", moving, above_one_mib,
         "invalid graph: invalid compiler options"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto schedule = compile(c.graph, c.options);
        EXPECT_EQ(error_text(schedule), c.outcome);
        // Lowering is checked only for cases that compiled; refused cases are judged by their
        // error text alone.
        if (schedule) {
            expect_lowers_verified(*schedule);
        }
    }
}

TEST(CompileSoundness, RandomGraphsGiveAnErrorOrASoundSchedule) {
    // Configurations that once compiled into schedules the lowering refused.
    struct Row {
        const char* what;
        std::vector<std::uint64_t> input;
        std::vector<std::uint64_t> weight;
    };
    // Each row is expected to compile, not just to fail cleanly, so expect_sound must return true
    // for it.
    const std::vector<Row> rows = {
        {"686-byte shards", {2, 257}, {257, 1024}},
        {"one odd element per shard", {1, 257}, {257, 257}},
        {"shards of 3 elements", {3, 3}, {3, 1024}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Graph graph;
        const TensorId x = graph.input("x", row.input);
        const TensorId w = graph.weight("w", row.weight);
        ASSERT_TRUE(graph.mark_output(*graph.matmul("y", x, w)));
        EXPECT_TRUE(expect_sound(graph, CompilerOptions{}));
    }
    // The default encoder and an encoder with odd sizes such as 7, 257 and 31 must also both
    // compile into sound schedules.
    EXPECT_TRUE(expect_sound(*encoder_graph(EncoderConfig{}), CompilerOptions{}));
    EXPECT_TRUE(
        expect_sound(*encoder_graph({.sequence = 7, .hidden = 257, .heads = 1, .feed_forward = 31}),
                     CompilerOptions{}));

    // A fixed seed replays the same 200 cases on every run, and the trace prints each graph and
    // its options so a failing case can be rebuilt.
    Draw draw(0x5eed'c0de'2026'0001);
    int compiled = 0;
    for (int i = 0; i < 200; ++i) {
        const Graph graph = random_graph(draw);
        const CompilerOptions options = random_options(draw);
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << graph << " with " << options);
        // Only successful compiles are counted; refusals with an accepted prefix pass the property
        // but add nothing, and more than 150 of the 200 cases must compile.
        compiled += expect_sound(graph, options) ? 1 : 0;
    }
    // Most random graphs fit their tiles; the property says little if they all fail early.
    EXPECT_GT(compiled, 150);
}

}  // namespace
}  // namespace vexa
