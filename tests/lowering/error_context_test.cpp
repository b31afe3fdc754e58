/*
 * Checks the ErrorContext carried by a CompileError, and the context that lowering and compile
 * attach when they fail. with_context records where a failure happened without changing to_string,
 * debug_string, streamed text or equality; only describe appends the activities and located fields
 * in parentheses. The lowering cases build a three-phase Schedule around one exchange phase and
 * compare both the plain and the described text at each failure point.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

using exchange::Topology;

TEST(ErrorContext, DescribeAddsTheContextAndLeavesTheDisplayTextAlone) {
    const CompileError plain =
        CompileError::Memory{"missing home allocation for tensor 3 on tile 2"};
    // source_tile and destination_tiles appear in the described text as "group 0 -> [1, 2]".
    const CompileError located = plain.with_context({.activity = "encoding an exchange group",
                                                     .phase = 4,
                                                     .tile = 2,
                                                     .tensor = 3,
                                                     .source_tile = 0,
                                                     .destination_tiles = {1, 2}});

    EXPECT_EQ(describe(plain), to_string(plain));
    EXPECT_EQ(to_string(located), to_string(plain));
    EXPECT_EQ(debug_string(located), debug_string(plain));
    std::ostringstream streamed;
    streamed << located;
    EXPECT_EQ(streamed.str(), to_string(plain));
    // Context takes no part in equality: callers comparing errors keep working.
    EXPECT_EQ(located, plain);
    // describe lists each activity after "while", then the set fields in the order phase, tile,
    // tensor, group.
    EXPECT_EQ(describe(located),
              "SRAM allocation failed: missing home allocation for tensor 3 on tile 2 (while "
              "encoding an exchange group; phase 4, tile 2, tensor 3, group 0 -> [1, 2])");
    // Unset fields are omitted, so a context holding only a tile prints as "tile 5", and a default
    // context is empty.
    EXPECT_EQ(to_string(ErrorContext{.tile = 5}), "tile 5");
    EXPECT_TRUE(ErrorContext{}.empty());
}

TEST(ErrorContext, ContextAttachedNearerTheFailureWins) {
    // The inner context sets tile 1, and the outer one sets tile 9, phase 2 and tensor 5. tile
    // keeps the inner value, phase and tensor come from outside because the inner context left
    // them unset, and the activities are listed inner first.
    const CompileError error =
        CompileError{CompileError::Graph{"g"}}
            .with_context({.activity = "resolving an address", .tile = 1})
            .with_context(
                {.activity = "lowering a compute phase", .phase = 2, .tile = 9, .tensor = 5});
    EXPECT_EQ(error.context.tile, 1);
    EXPECT_EQ(error.context.phase, 2u);
    EXPECT_EQ(error.context.tensor, 5u);
    EXPECT_EQ(describe(error),
              "invalid graph: g (while resolving an address, while lowering a "
              "compute phase; phase 2, tile 1, tensor 5)");
}

// A home at a fixed address; size can be raised to match a transfer larger than 64 bytes.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t size = 64) {
    return Allocation{.tensor = TensorId{tensor}, .tile = tile, .address = 0x62000, .size = size};
}

// A staging buffer for one exchange phase, live from that phase until the next one.
Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint64_t phase,
                   std::uint32_t size = 64) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = 0x52000,
                      .size = size,
                      .live_from = phase,
                      .live_until = phase + 1,
                      .kind = AllocationKind::ExchangeStaging{phase}};
}

// An empty compute phase, then exchange phase 1 with the given transfers, then a compute phase.
Schedule exchange_at_phase_1(std::vector<Transfer> transfers, std::vector<Allocation> allocations,
                             std::vector<KernelCommand> commands = {}) {
    // The phases get indices 0, 1 and 2, so command failures report phase 2 and transfer failures
    // report phase 1. With tile_count 16, tile 16 is the first tile out of range.
    return Schedule{.phases = {Phase::Compute{OpId{0}, {}}, Phase::Exchange{std::move(transfers)},
                               Phase::Compute{OpId{1}, std::move(commands)}},
                    .allocations = std::move(allocations),
                    .tile_count = 16};
}

TEST(ErrorContext, LoweringFailuresNameWhereTheyHappened) {
    // One word past the per-transfer limit; the expected text shows the limit as 4148, so the
    // count is 4149.
    const std::uint32_t too_many_bytes = (exchange::MAX_TRANSFER_WORDS + 1) * 4;
    // Tensor 1 has no home on tile 3; in the case that uses this command, only tensor 0 does.
    const KernelCommand writes_tensor_1{.tile = 3, .output = TensorId{1}, .inputs = {}};
    const KernelCommand beyond_the_tiles{.tile = 16, .output = TensorId{1}, .inputs = {}};
    struct Case {
        const char* what;
        Schedule schedule;
        std::string text;
        std::string described;
    };
    // In the source case, tile 5 has neither a home nor a staging buffer for tensor 7. The missing
    // source therefore surfaces from group scheduling as a dependency error whose context locates
    // only the phase.
    const std::vector<Case> cases = {
        {"destination without staging",
         exchange_at_phase_1({Transfer{0, 1, TensorId{0}, 64}, Transfer{0, 2, TensorId{0}, 64}},
                             {home(0, 0), staging(0, 1, 1)}),
         "SRAM allocation failed: missing staging allocation for tensor 0 on tile 2",
         " (while resolving destination addresses, while encoding an exchange group, while "
         "lowering an exchange phase; phase 1, tile 2, tensor 0, group 0 -> [1, 2])"},
        {"source without storage",
         exchange_at_phase_1({Transfer{5, 6, TensorId{7}, 64}}, {staging(7, 6, 1)}),
         "invalid graph: exchange phase 1 staging dependencies contain a cycle or missing "
         "source: tensor 7 on tile 5",
         " (while scheduling exchange groups; phase 1)"},
        {"count past the limit",
         exchange_at_phase_1({Transfer{0, 1, TensorId{0}, too_many_bytes}},
                             {home(0, 0, too_many_bytes), staging(0, 1, 1, too_many_bytes)}),
         "exchange lowering failed: exchange count 4149 is outside 1..=4148",
         " (while encoding an exchange group, while lowering an exchange phase; phase 1, tensor "
         "0, group 0 -> [1])"},
        {"output without home storage", exchange_at_phase_1({}, {home(0, 3)}, {writes_tensor_1}),
         "SRAM allocation failed: missing home allocation for tensor 1 on tile 3",
         " (while resolving a command's output address, while lowering a compute phase; phase 2, "
         "tile 3, tensor 1)"},
        {"command beyond the tiles", exchange_at_phase_1({}, {}, {beyond_the_tiles}),
         "invalid graph: compute command tile 16 exceeds tile count 16",
         " (while lowering a compute phase; phase 2, tile 16)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case fails at a different depth of lowering, so the described suffix names every
        // enclosing activity, innermost first.
        const auto programs = lower_tile_programs(c.schedule, Topology::m420());
        ASSERT_FALSE(programs);
        EXPECT_EQ(to_string(programs.error()), c.text);
        EXPECT_EQ(describe(programs.error()), c.text + c.described);
    }
}

TEST(ErrorContext, CompileAllocationFailuresNameTheTileAndTensor) {
    // Input [32, 32] feeding a [32, 64] output sends 1024-byte shards to tiles 4 to 7, whose
    // staging window only holds 512 bytes.
    Graph moving;
    const TensorId m = moving.input("m", {32, 32});
    ASSERT_TRUE(moving.mark_output(*moving.matmul("o", m, moving.weight("w", {32, 64}))));
    CompilerOptions tiny_window;
    tiny_window.exchange_limit = 0x50200;
    // Placing staging buffers fails, and describe adds phase 0, tile 4 and tensor 0.
    const auto staged = compile(moving, tiny_window);
    ASSERT_FALSE(staged);
    EXPECT_EQ(to_string(staged.error()),
              "SRAM allocation failed: tile 4 has no arena for 1024 "
              "bytes allocating tensor 0 exchange staging");
    EXPECT_EQ(describe(staged.error()),
              to_string(staged.error()) +
                  " (while placing exchange staging buffers; phase 0, tile 4, tensor 0)");

    Graph wide;
    // 100000 x 1 elements at four bytes each need 400000 bytes on the single tile. No arena is
    // that large, so the failure comes from home placement, with no phase in the context.
    const TensorId x = wide.input("x", {100000, 1});
    ASSERT_TRUE(wide.mark_output(*wide.gelu("g", x)));
    CompilerOptions single_tile;
    single_tile.tile_count = 1;
    const auto homed = compile(wide, single_tile);
    ASSERT_FALSE(homed);
    EXPECT_EQ(to_string(homed.error()),
              "SRAM allocation failed: tile 0 has no arena for 400000 bytes allocating x");
    EXPECT_EQ(describe(homed.error()),
              to_string(homed.error()) + " (while placing home regions; tile 0, tensor 0)");
}

}  // namespace
}  // namespace vexa
