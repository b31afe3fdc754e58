/*
 * Tests lower_exchanges, which turns each exchange phase of a Schedule into epochs of exchange
 * groups with encoded sender and receiver rows for the m420 topology. Each transfer is checked for
 * its endpoints, size, tile range and a unique target region. It is then resolved to a source
 * address, either a home or a staging copy that is still live, and to a destination staging buffer
 * of that phase. Groups that share a tile run in later slots offset past the earlier slot's
 * horizon. The cases also cover trace events and debug printing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

using exchange::ExchangeError;
using exchange::Topology;

// The argument order differs from Transfer's own: tensor and bytes come first, then source and
// destination.
Transfer transfer(std::uint64_t tensor, std::uint32_t bytes, std::uint16_t source,
                  std::uint16_t destination) {
    return Transfer{source, destination, TensorId{tensor}, bytes};
}

// A 64-byte home that stays live until END_OF_PROGRAM unless an earlier end is given.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                std::uint64_t live_until = END_OF_PROGRAM) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = 64,
                      .live_until = live_until};
}

Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint64_t phase, std::uint64_t live_from, std::uint64_t live_until) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = 64,
                      .live_from = live_from,
                      .live_until = live_until,
                      .kind = AllocationKind::ExchangeStaging{phase}};
}

// tensor 0, 64 bytes, tile 0 -> tile 1, home at 0x62000, staging at 0x52000.
Schedule one_transfer() {
    return Schedule{.phases = {Phase::Exchange{{transfer(0, 64, 0, 1)}}},
                    .allocations = {home(0, 0, 0x62000), staging(0, 1, 0x52000, 0, 0, 1)},
                    .tile_count = 16};
}

// The byte address the first send word of `row` reads from.
std::uint32_t sent_from(const exchange::Row& row) {
    // Only the first send word is read; a row with no send word gives 0.
    const auto send = std::ranges::find_if(row, [](std::uint32_t word) {
        return exchange::word_kind(word) == exchange::WordKind::Send;
    });
    // The word address is the field above the low three bits under the 0x3FFFF mask; multiplying
    // by four gives a byte address.
    return send == row.end() ? 0 : ((*send >> 3) & 0x3FFFF) * 4;
}

Result<std::vector<LoweredExchangePhase>> lower(const Schedule& schedule) {
    return lower_exchanges(schedule, Topology::m420());
}

TEST(ExchangeLowering, PhaseWithoutTransfersHasNoEpochAndZeroCost) {
    const Schedule schedule{.phases = {Phase::Compute{OpId{0}, {}}, Phase::Exchange{}},
                            .tile_count = 4};
    const auto phases = lower(schedule);
    ASSERT_TRUE(phases) << phases.error();
    // The exchange phase with no transfers still yields an entry carrying its index, 1, with no
    // epochs and a default cost, while the compute phase yields no entry at all.
    EXPECT_EQ(*phases, (std::vector<LoweredExchangePhase>{{.phase = 1}}));
}

TEST(ExchangeLowering, LeavesTheScheduleUnchanged) {
    const Schedule schedule = one_transfer();
    const Schedule before = schedule;
    ASSERT_TRUE(lower(schedule));
    EXPECT_EQ(schedule, before);
}

TEST(ExchangeLowering, RejectsInvalidInput) {
    struct Case {
        const char* name;
        Schedule schedule;
        CompileError error;
    };
    // Replaces the single transfer but keeps one_transfer's allocations, so only the transfer rule
    // is under test.
    auto with_transfer = [](Transfer t) {
        Schedule schedule = one_transfer();
        schedule.phases[0].exchange()->transfers = {t};
        return schedule;
    };
    auto with_allocations = [](std::vector<Allocation> allocations) {
        Schedule schedule = one_transfer();
        schedule.allocations = std::move(allocations);
        return schedule;
    };
    Schedule duplicate = one_transfer();
    // A second transfer, from tile 2, fills the same tensor on tile 1 in the same phase.
    duplicate.phases[0].exchange()->transfers.push_back(transfer(0, 64, 2, 1));
    // 16596 bytes is 4149 words, one past the count limit, and 6 bytes is not a whole number of
    // words. 1472 equals the m420 tile count, so it is the first tile out of range. A staging
    // buffer for phase 1 does not serve phase 0 even though its lifetime covers phase 0. A home at
    // 0x100000 and a staging buffer at 0x58000 are rejected as exchange address errors.
    const std::vector<Case> cases{
        {"same endpoints", with_transfer(transfer(0, 64, 1, 1)),
         CompileError::Graph{"invalid exchange transfer"}},
        {"empty payload", with_transfer(transfer(0, 0, 0, 1)),
         CompileError::Graph{"invalid exchange transfer"}},
        {"one region filled twice", duplicate,
         CompileError::Graph{"multiple sends target one tensor region in an epoch"}},
        {"partial words", with_transfer(transfer(0, 6, 0, 1)),
         CompileError::Graph{"tensor 0 exchange size is not whole words"}},
        {"tile beyond the board", with_transfer(transfer(0, 64, 0, 1472)),
         CompileError::Graph{"exchange transfer tile 1472 exceeds topology tile count 1472"}},
        {"no staging buffer", with_allocations({home(0, 0, 0x62000)}),
         CompileError::Memory{"missing staging allocation for tensor 0 on tile 1"}},
        {"staging of another phase",
         with_allocations({home(0, 0, 0x62000), staging(0, 1, 0x52000, 1, 0, 2)}),
         CompileError::Memory{"missing staging allocation for tensor 0 on tile 1"}},
        {"too many words", with_transfer(transfer(0, 16596, 0, 1)),
         ExchangeError{ExchangeError::Count{4149}}},
        {"source beyond the send field",
         with_allocations({home(0, 0, 0x100000), staging(0, 1, 0x52000, 0, 0, 1)}),
         ExchangeError{ExchangeError::Address{0x100000}}},
        {"staging outside the receive window",
         with_allocations({home(0, 0, 0x62000), staging(0, 1, 0x58000, 0, 0, 1)}),
         ExchangeError{ExchangeError::Address{0x58000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto phases = lower(c.schedule);
        ASSERT_FALSE(phases);
        // ExchangeError converts to CompileError, so every case compares whole errors by value.
        EXPECT_EQ(phases.error(), c.error) << phases.error();
    }
}

TEST(ExchangeLowering, RejectsATopologyWithFewerTilesThanTheSchedule) {
    // Four tile ids make a four-tile topology, fewer than the schedule's 16 tiles.
    const auto small = Topology::create({0, 2, 4, 6});
    ASSERT_TRUE(small);
    EXPECT_EQ(lower_exchanges(one_transfer(), *small),
              graph_error("exchange topology has too few tiles"));

    // Transfers are checked against the topology, not against the schedule's own tile count.
    Schedule four_tiles = one_transfer();
    four_tiles.tile_count = 4;
    four_tiles.phases[0].exchange()->transfers = {transfer(0, 64, 0, 5)};
    EXPECT_EQ(lower_exchanges(four_tiles, *small),
              graph_error("exchange transfer tile 5 exceeds topology tile count 4"));
    four_tiles.phases[0].exchange()->transfers = {transfer(0, 64, 0, 3)};
    four_tiles.allocations.push_back(staging(0, 3, 0x52000, 0, 0, 1));
    // Tile 3 lies inside the topology, and with a staging buffer there the transfer lowers.
    EXPECT_TRUE(lower_exchanges(four_tiles, *small));
}

TEST(ExchangeLowering, SourceBufferDependsOnWhenTheSourceGotTheData) {
    struct Case {
        const char* name;
        std::vector<Phase> phases;
        std::vector<Allocation> allocations;
        // The address the last group of the last phase sends from.
        std::uint32_t source;
    };
    const Phase first = Phase::Exchange{{transfer(0, 64, 0, 1)}};
    const Phase forward = Phase::Exchange{{transfer(0, 64, 1, 2)}};
    // Tile 1 forwards tensor 0 to tile 2. A staging buffer of the current phase is read only when
    // an earlier slot of that same phase filled it, as in the relay case. A copy received in an
    // earlier phase is preferred to the home while its live_until lies beyond the current phase.
    // So with the copy live until 2, phase 1 reads the copy and phase 2 reads the home.
    const std::vector<Case> cases{
        {"home before this phase's staging",
         {forward},
         {staging(0, 1, 0x51000, 0, 0, 1), home(0, 1, 0x61000), staging(0, 2, 0x52000, 0, 0, 1)},
         0x61000},
        {"live copy of an earlier phase before home",
         {first, forward},
         {home(0, 0, 0x60000), home(0, 1, 0x61000), staging(0, 1, 0x51000, 0, 0, 2),
          staging(0, 2, 0x52000, 1, 1, 2)},
         0x51000},
        {"dead copy of an earlier phase is not read",
         {first, Phase::Compute{OpId{1}, {}}, forward},
         {home(0, 0, 0x60000), home(0, 1, 0x61000), staging(0, 1, 0x51000, 0, 0, 2),
          staging(0, 2, 0x52000, 2, 2, 3)},
         0x61000},
        {"relay reads what an earlier slot filled",
         {Phase::Exchange{{transfer(0, 64, 0, 1), transfer(0, 64, 1, 2)}}},
         {home(0, 0, 0x60000), staging(0, 1, 0x51000, 0, 0, 1), staging(0, 2, 0x52000, 0, 0, 1)},
         0x51000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Schedule schedule{.phases = c.phases, .allocations = c.allocations, .tile_count = 4};
        const auto phases = lower(schedule);
        ASSERT_TRUE(phases) << phases.error();
        ASSERT_FALSE(phases->back().epochs.empty());
        // In each case the last group of the last phase is the forwarding transfer.
        EXPECT_EQ(sent_from(phases->back().epochs[0].groups.back().sender), c.source);
    }
}

TEST(ExchangeLowering, StagingCopyServesAsSourceOnlyWhileOneIsLive) {
    // Tile 1 receives tensor 0 in phase 0 into two buffers; one lives until phase 2, the other
    // until phase 4. Phases 1 to 3 can forward from tile 1, reading the first buffer still
    // live; phase 4 cannot.
    auto schedule_forwarding_in = [](std::uint64_t forward_phase) {
        Schedule schedule{.allocations = {home(0, 0, 0x60000), staging(0, 1, 0x51000, 0, 0, 2),
                                          staging(0, 1, 0x51100, 0, 0, 4)},
                          .tile_count = 4};
        schedule.phases.push_back(Phase::Exchange{{transfer(0, 64, 0, 1)}});
        for (std::uint64_t p = 1; p < forward_phase; ++p) {
            schedule.phases.push_back(Phase::Compute{OpId{p}, {}});
        }
        schedule.phases.push_back(Phase::Exchange{{transfer(0, 64, 1, 2)}});
        schedule.allocations.push_back(
            staging(0, 2, 0x52000, forward_phase, forward_phase, forward_phase + 1));
        return schedule;
    };
    for (std::uint64_t phase : {1, 2, 3}) {
        SCOPED_TRACE(phase);
        const auto phases = lower(schedule_forwarding_in(phase));
        ASSERT_TRUE(phases) << phases.error();
        // Phase 1 reads the buffer live until 2, while phases 2 and 3 read the one live until 4. A
        // copy therefore serves phase p only while its live_until is greater than p.
        EXPECT_EQ(sent_from(phases->back().epochs[0].groups[0].sender),
                  phase < 2 ? 0x51000u : 0x51100u);
    }
    // At phase 4 no copy qualifies and tile 1 has no home, so lowering fails with the
    // missing-source error.
    EXPECT_EQ(lower(schedule_forwarding_in(4)),
              graph_error("exchange phase 4 staging dependencies contain a cycle or missing "
                          "source: tensor 0 on tile 1"));
}

TEST(ExchangeLowering, LaterSlotsStartAfterEverythingBefore) {
    // Both groups share tile 0: the second runs in a later slot, as a multicast delayed by the
    // first slot's horizon plus one cycle.
    const Schedule schedule{
        .phases = {Phase::Exchange{{transfer(0, 64, 0, 1), transfer(1, 32, 2, 0)}}},
        .allocations = {home(0, 0, 0x62000), staging(0, 1, 0x52000, 0, 0, 1), home(1, 2, 0x63000),
                        staging(1, 0, 0x53000, 0, 0, 1)},
        .tile_count = 4};
    const auto phases = lower(schedule);
    ASSERT_TRUE(phases) << phases.error();
    const LoweredExchangeEpoch& epoch = phases->front().epochs.at(0);
    ASSERT_EQ(epoch.groups.size(), 2u);

    const Topology board = Topology::m420();
    // The expected second sender is rebuilt by hand. It is a multicast of the same words, shifted
    // to one cycle past the larger of the first group's sender and receiver event cycles, with its
    // send address patched to tensor 1's home at 0x63000.
    const std::uint32_t first_horizon =
        std::max(*exchange::plan_event_cycles(epoch.groups[0].sender),
                 *exchange::plan_event_cycles(epoch.groups[0].receivers[0]));
    auto later = board.multicast(epoch.groups[1].source_tile, epoch.groups[1].destination_tiles,
                                 epoch.groups[1].bytes / 4, 0);
    ASSERT_TRUE(later);
    ASSERT_TRUE(exchange::offset_plan(later->sender, first_horizon + 1));
    ASSERT_TRUE(exchange::patch_sender_address(later->sender, 0x63000));
    EXPECT_EQ(epoch.groups[1].sender, later->sender);
    // The epoch cost is when the second slot finishes, and every tile's composed row reports that
    // same cycle count.
    EXPECT_EQ(epoch.cost.estimated_cycles,
              std::max(*exchange::plan_event_cycles(epoch.groups[1].sender),
                       *exchange::plan_event_cycles(epoch.groups[1].receivers[0])));
    for (const auto& [tile, program] : epoch.tile_rows) {
        EXPECT_EQ(*exchange::plan_event_cycles(program), epoch.cost.estimated_cycles);
    }
}

TEST(ExchangeLowering, TraceEventsCarryTheTimeline) {
    // Captures events at Debug level and above while the scoped sink is installed.
    auto sink = std::make_shared<trace::CaptureSink>(trace::Level::Debug);
    const trace::ScopedSink scoped(sink);
    ASSERT_TRUE(lower(one_transfer()));

    const auto rows = sink->events_with_message("lowered multicast rows");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].target, trace::COMPILER_TARGET);
    EXPECT_EQ(*rows[0].field("source"), "0");
    EXPECT_EQ(*rows[0].field("destinations"), "[1]");
    // 335872 is 0x52000, tile 1's staging address in one_transfer, printed in decimal.
    EXPECT_EQ(*rows[0].field("destination_addresses"), "[335872]");
    const auto composed = sink->events_with_message("composed exchange programs");
    ASSERT_EQ(composed.size(), 1u);
    // The same 186 appears as estimated_cycles in the debug form checked below.
    EXPECT_EQ(*composed[0].field("horizon"), "186");
    EXPECT_NE(composed[0].field("tile_rows"), nullptr);
    const auto done = sink->events_with_message("lowered exchange schedule");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, trace::Level::Info);
    EXPECT_EQ(*done[0].field("phases"), "1");
    EXPECT_EQ(*done[0].field("launches"), "1");
}

TEST(ExchangeLowering, InfoSinkReceivesNoDebugEvents) {
    auto sink = std::make_shared<trace::CaptureSink>(trace::Level::Info);
    // With an Info threshold, only the summary event arrives.
    const trace::ScopedSink scoped(sink);
    ASSERT_TRUE(lower(one_transfer()));
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "lowered exchange schedule");
}

TEST(ExchangeLowering, DebugFormsNameTheRecords) {
    const auto phases = lower(one_transfer());
    ASSERT_TRUE(phases);
    std::ostringstream os;
    // The phase prints as nested named records. Only the prefix and the suffix are compared; the
    // encoded rows between them are not, and payload_words 16 is the 64 bytes divided by four.
    os << phases->front();
    const std::string text = os.str();
    EXPECT_TRUE(
        text.starts_with("LoweredExchangePhase { phase: 0, epochs: [LoweredExchangeEpoch "
                         "{ groups: [LoweredExchangeGroup { source_tile: 0, "
                         "destination_tiles: [1], tensor: TensorId(0), bytes: 64, "
                         "addressing: Absolute, sender: ["))
        << text;
    EXPECT_TRUE(
        text.ends_with("cost: ExchangeCost { launches: 1, estimated_cycles: 186, "
                       "payload_words: 16 } }"))
        << text;
}

}  // namespace
}  // namespace vexa
