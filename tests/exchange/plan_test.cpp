/*
 * Tests the m420 topology's exchange planner. point_to_point and multicast build a sender row and
 * receiver rows of instruction words, and these tests check their timing against time_to_mux, the
 * receiver's phase and the word count. Local helpers find the start cycle of a row's first word of
 * a given kind, a row's event horizon from plan_event_cycles, and the logical tile for a physical
 * one. Further tests fix the order in which bad inputs are refused, the single debug trace event
 * each successful plan emits, and the stream form of both plan types.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "vexa/exchange.hpp"
#include "vexa/trace.hpp"

namespace vexa::exchange {
namespace {

constexpr std::uint32_t ENTRY = ROW_ENTRY_WORD;
constexpr std::uint32_t RETURN = ROW_RETURN_WORD;

// The cycle at which the first word of `kind` starts, or -1 when the row has none.
std::int64_t start_of_first(const Row& row, WordKind kind) {
    std::int64_t cycle = 0;
    for (std::uint32_t word : row) {
        if (word_kind(word) == kind) {
            return cycle;
        }
        cycle += instruction_advance(word);
    }
    return -1;
}

// The event-cycle count that plan_event_cycles gives for the row, dereferenced because the rows
// passed in here come from successful plans.
std::uint32_t horizon(const Row& row) {
    return *plan_event_cycles(row);
}

// The logical m420 tile whose physical number is `physical`.
std::uint16_t logical_of(std::uint16_t physical) {
    for (std::uint16_t logical = 0; logical < M420_TILE_COUNT; ++logical) {
        if (m420_logical_to_physical(logical) == physical) {
            return logical;
        }
    }
    // 0xFFFF is returned when no logical tile maps to the physical number. Finding a tile takes a
    // linear search over all M420_TILE_COUNT tiles.
    return 0xFFFF;
}

// Fixes the exact rows for logical 0 to 1. The first send carries at most 64 words, and a send_off
// carries the rest: send_off(0, ...) adds 1 word for 65, and send_off(4083, ...) adds 4084 words
// for 4148.
TEST(PointToPoint, RowsFromLogicalZeroToOne) {
    struct Case {
        std::uint32_t count;
        Row sender;
        Row receiver;
    };
    const std::vector<Case> cases = {
        {1,
         {ENTRY, 0x40A0008B, 0x78000001, RETURN, 0, 0, 0, 0, 0},
         {1, ENTRY, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, RETURN, 0, 0}},
        {64,
         {ENTRY, 0x40A0008B, 0x7FE00001, RETURN, 0, 0, 0, 0, 0},
         {1, ENTRY, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, RETURN, 0, 0}},
        {65,
         {ENTRY, 0x40A0008B, 0x7FE00001, send_off(0, 1, 0), RETURN, 0, 0, 0, 0},
         {1, ENTRY, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, RETURN, 0, 0}},
        {4148,
         {ENTRY, 0x40A0008B, 0x7FE00001, send_off(4083, 1, 0), RETURN, 0, 0, 0, 0},
         {1, ENTRY, 0x641C0000, 0x61980000, delay_xpic(4095, 0, 1600), 0x40A00038, RETURN, 0, 0}},
    };
    const Topology board = Topology::m420();
    for (const auto& c : cases) {
        auto plan = board.point_to_point(0, 1, c.count);
        ASSERT_TRUE(plan.has_value()) << c.count;
        EXPECT_EQ(plan->sender, c.sender) << c.count;
        EXPECT_EQ(plan->receiver, c.receiver) << c.count;
    }
    EXPECT_EQ(send_off(4083, 1, 0), 0x766FC001u);
    // Logical 1 is physical 2, so its phase is (2 / 64) * 2 = 0 and the finalized one-word
    // receiver's horizon is 170 + 0 + 1 = 171.
    EXPECT_EQ(horizon(*finalize_point_receiver(board.point_to_point(0, 1, 1)->receiver, 0)), 171u);
}

TEST(PointToPoint, ReceiveLayoutsAroundFiftyTwoWords) {
    // Logical 0 -> 2 is physical 0 -> 64: receiver row 1, so receiver phase 2.
    struct Case {
        std::uint32_t count;
        Row receiver;
    };
    const std::vector<Case> cases = {
        {51, {1, ENTRY, 0x641C0000, 0x640C8640, 0x60100000, 0x40A00037, RETURN, 0, 0}},
        {52, {1, ENTRY, 0x641C0000, 0x61A00000, 0x64000640, 0x40A00038, RETURN, 0, 0}},
        {53, {1, ENTRY, 0x641C0000, 0x61A80000, 0x64000640, 0x40A00038, RETURN, 0, 0}},
    };
    const Topology board = Topology::m420();
    for (const auto& c : cases) {
        auto plan = board.point_to_point(0, 2, c.count);
        ASSERT_TRUE(plan.has_value()) << c.count;
        EXPECT_EQ(plan->receiver, c.receiver) << c.count;
        // For example, 52 words give a horizon of 170 + 2 + 52 = 224.
        EXPECT_EQ(horizon(*finalize_point_receiver(plan->receiver, 0)), 170 + 2 + c.count)
            << c.count;
    }
}

// Checks sender start, sender horizon and receiver timing for ten counts over a few chosen pairs
// plus every physical pair at the board's earliest or latest arrival.
TEST(PointToPoint, TimingHoldsForEveryLayoutAndExtremePair) {
    const Topology board = Topology::m420();
    // The pairs with the earliest and latest arrival on the board, and a few ordinary ones.
    struct Pair {
        std::uint16_t source;
        std::uint16_t destination;
    };
    std::vector<Pair> pairs = {{0, 1}, {0, 2}, {37, 1100}, {1471, 0}, {700, 12}};
    for (std::uint32_t source = 0; source < M420_TILE_COUNT; ++source) {
        for (std::uint32_t destination = 0; destination < M420_TILE_COUNT; ++destination) {
            // The same tile is given mux 0, which is never an extreme, so it is not added.
            const std::int32_t mux = source == destination ? 0 : time_to_mux(source, destination);
            if (mux == M420_MIN_TIME_TO_MUX || mux == M420_MAX_TIME_TO_MUX) {
                pairs.push_back({logical_of(static_cast<std::uint16_t>(source)),
                                 logical_of(static_cast<std::uint16_t>(destination))});
            }
        }
    }
    // At least one extreme pair must have been found.
    ASSERT_GT(pairs.size(), 5u);

    for (const auto& pair : pairs) {
        const std::uint32_t source = *board.physical(pair.source);
        const std::uint32_t destination = *board.physical(pair.destination);
        const std::int64_t mux = time_to_mux(source, destination);
        // The phase grows by 2 with every full 64 in the physical destination; physical 64 gives 2
        // and physical 1100 gives 34.
        const std::uint32_t phase = (destination / 64) * 2;
        for (std::uint32_t count : {1u, 2u, 5u, 6u, 51u, 52u, 53u, 64u, 65u, 4148u}) {
            auto plan = board.point_to_point(pair.source, pair.destination, count);
            ASSERT_TRUE(plan.has_value()) << pair.source << " -> " << pair.destination;
            const Row& sender = plan->sender;
            // The send starts 112 - mux cycles in; a pair with mux 112 starts it at cycle 0.
            EXPECT_EQ(start_of_first(sender, WordKind::Send), 112 - mux);
            // The sender's horizon is at least 6, otherwise the send start plus the count.
            EXPECT_EQ(horizon(sender), std::max<std::int64_t>(6, 112 - mux + count));
            EXPECT_EQ(sender[0], ENTRY);
            auto receiver =
                finalize_point_receiver(plan->receiver, static_cast<std::uint16_t>(source));
            ASSERT_TRUE(receiver.has_value());
            // After finalizing, the receiver's second word is an xpic delay of 112 carrying the
            // physical source.
            EXPECT_EQ((*receiver)[1], delay_xpic(112, 0, source));
            EXPECT_EQ(horizon(*receiver), 170 + phase + count);
        }
    }
}

TEST(PointToPoint, LatestArrivalSendsWithoutALeadingDelay) {
    // A pair at the latest arrival needs sender delay -1: the send starts at cycle 0.
    const Topology board = Topology::m420();
    for (std::uint32_t source = 0; source < M420_TILE_COUNT; ++source) {
        for (std::uint32_t destination = 0; destination < M420_TILE_COUNT; ++destination) {
            // Only pairs whose mux is exactly 112, the latest arrival, are used.
            if (source == destination || time_to_mux(source, destination) != 112) {
                continue;
            }
            auto latest =
                board.point_to_point(logical_of(static_cast<std::uint16_t>(source)),
                                     logical_of(static_cast<std::uint16_t>(destination)), 2);
            ASSERT_TRUE(latest.has_value());
            const std::uint32_t send = *encode_send(1, direction(source, destination), 0);
            // A two-word send is encoded as count 1, followed by delay(3) and the return.
            EXPECT_EQ(latest->sender, (Row{ENTRY, send, delay(3), RETURN, 0, 0, 0, 0, 0}));
            // One such pair is enough, and reaching the end without one fails the test.
            return;
        }
    }
    FAIL() << "no pair arrives at cycle 112";
}

// The cases fix the order of checks. The count is checked before the duplicate-tile check, as 5,
// 5, 0 reports Count. The sender tile is checked before the receiver tile, as 2000, 1472 reports
// Tile 2000. 1472 is refused, while 1471 is used as a valid tile elsewhere.
TEST(PointToPoint, RefusesBadEndpointsAndCounts) {
    struct Case {
        const char* name;
        std::uint16_t sender;
        std::uint16_t receiver;
        std::uint32_t count;
        ExchangeError error;
    };
    const std::vector<Case> cases = {
        {"same tile", 5, 5, 1, {ExchangeError::DuplicateTile{}}},
        {"count 0", 0, 1, 0, {ExchangeError::Count{0}}},
        {"count 4149", 0, 1, 4149, {ExchangeError::Count{4149}}},
        {"count checked first", 5, 5, 0, {ExchangeError::Count{0}}},
        {"sender beyond the board", 1472, 1, 1, {ExchangeError::Tile{1472}}},
        {"receiver beyond the board", 0, 1472, 1, {ExchangeError::Tile{1472}}},
        {"sender checked first", 2000, 1472, 1, {ExchangeError::Tile{2000}}},
    };
    const Topology board = Topology::m420();
    for (const auto& c : cases) {
        auto plan = board.point_to_point(c.sender, c.receiver, c.count);
        ASSERT_FALSE(plan.has_value()) << c.name;
        EXPECT_EQ(plan.error(), c.error) << c.name;
    }
}

TEST(Multicast, RowsOfTwoReceivers) {
    // Sender logical 1 (physical 2) to logical 0 (physical 0, mux -29) and logical 2 (physical
    // 64, mux -31): natural start 31, plus offset 5.
    const Topology board = Topology::m420();
    const std::vector<std::uint16_t> receivers = {0, 2};
    auto plan = board.multicast(1, receivers, 2, 5);
    ASSERT_TRUE(plan.has_value());
    // Start 36 is the natural start of 31 plus the offset of 5.
    EXPECT_EQ(plan->sender, (Row{ENTRY, 0x40A00023, 0x78200003, RETURN, 0, 0, 0, 0, 0}));
    ASSERT_EQ(plan->receivers.size(), 2u);
    EXPECT_EQ(plan->receivers[0],
              (Row{ENTRY, 0x6401C002, 0x64004640, 0x61894000, 0x40A00006, RETURN, 0, 0, 0}));
    EXPECT_EQ(plan->receivers[1],
              (Row{ENTRY, 0x64014002, 0x64004640, 0x61994000, 0x40A00006, RETURN, 0, 0, 0}));
    // Receive cycles are 36 - 29 = 7 at physical 0 with phase 0, and 36 - 31 = 5 at physical 64
    // with phase 2, each plus 58 and the count of 2.
    EXPECT_EQ(horizon(plan->receivers[0]), 7u + 58 + 0 + 2);
    EXPECT_EQ(horizon(plan->receivers[1]), 5u + 58 + 2 + 2);
    EXPECT_EQ(start_of_first(plan->sender, WordKind::Send), 36);
}

// Over several counts and two offsets, checks the sender start and horizon and each receiver's
// first delay, horizon and row length against values derived from time_to_mux.
TEST(Multicast, ReceiverLayoutsAndHorizons) {
    const Topology board = Topology::m420();
    const std::vector<std::uint16_t> receivers = {2, 1, 1471, 900};
    const std::uint32_t source = *board.physical(0);
    for (std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 64u, 65u, 4148u}) {
        for (std::uint32_t offset : {0u, 17u}) {
            auto plan = board.multicast(0, receivers, count, offset);
            ASSERT_TRUE(plan.has_value()) << count;
            // Starting from 0 keeps the natural start at 0 or above even when every receiver's mux
            // is positive.
            std::int32_t earliest = 0;
            for (std::uint16_t r : receivers) {
                earliest = std::min(earliest, time_to_mux(source, *board.physical(r)));
            }
            // The natural start is the negated earliest mux; the offset delays it further.
            const std::int64_t start = -earliest + static_cast<std::int64_t>(offset);
            EXPECT_EQ(start_of_first(plan->sender, WordKind::Send), start);
            EXPECT_EQ(horizon(plan->sender), std::max<std::int64_t>(6, start + count));
            ASSERT_EQ(plan->receivers.size(), receivers.size());
            for (std::size_t i = 0; i < receivers.size(); ++i) {
                const std::uint32_t physical = *board.physical(receivers[i]);
                const std::int64_t receive_cycle = start + time_to_mux(source, physical);
                const Row& row = plan->receivers[i];
                EXPECT_EQ(row[0], ENTRY);
                EXPECT_EQ(row[1], delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source));
                EXPECT_EQ(horizon(row), receive_cycle + 58 + (physical / 64) * 2 + count);
                // A one-word receive has no continuation XPIC delay: five words.
                const auto words = std::ranges::find(row, RETURN) - row.begin() + 1;
                EXPECT_EQ(words, count == 1 ? 5 : 6) << count;
            }
        }
    }
}

TEST(Multicast, OneWordReceiverRow) {
    // Logical 0 -> logical 2 (physical 64, mux -31, row 1): receive cycle 0, phase 2.
    const Topology board = Topology::m420();
    const std::vector<std::uint16_t> receivers = {2};
    auto plan = board.multicast(0, receivers, 1, 0);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->receivers[0], (Row{ENTRY, delay_xpic(0, 0, 0), delay_pic(53, 0, 0x14000),
                                       delay(5), RETURN, 0, 0, 0, 0}));
    // That is 0 + 58 + 2 + 1 = 61.
    EXPECT_EQ(horizon(plan->receivers[0]), 0u + 58 + 2 + 1);
}

TEST(Multicast, SingleReceiverSendsDirectedButContinuesBothWays) {
    const Topology board = Topology::m420();
    // Physical 37 -> 1100 has a negative displacement: direction 2.
    const std::vector<std::uint16_t> receivers = {logical_of(1100)};
    auto plan = board.multicast(logical_of(37), receivers, 65, 0);
    ASSERT_TRUE(plan.has_value());
    // mux -16: start 16, sender delay 15.
    EXPECT_EQ(plan->sender, (Row{ENTRY, delay(15), *encode_send(63, 2, 0), send_off(0, 3, 0),
                                 RETURN, 0, 0, 0, 0}));

    // With receivers on both sides, the first send itself goes in direction 3. The continuation
    // uses direction 3 in both plans.
    const std::vector<std::uint16_t> two = {logical_of(1100), 0};
    auto wide = board.multicast(logical_of(37), two, 65, 0);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->sender[2], *encode_send(63, 3, 0));
    EXPECT_EQ(wide->sender[3], send_off(0, 3, 0));
}

TEST(Multicast, RefusesBadReceiverSetsCountsAndCycles) {
    const Topology board = Topology::m420();
    // Physical 700 -> 12 arrives 4 cycles after the start, so the latest start leaves it no room.
    const std::uint16_t late_sender = logical_of(700);
    const std::uint16_t late_receiver = logical_of(12);
    struct Case {
        const char* name;
        std::uint16_t sender;
        std::vector<std::uint16_t> receivers;
        std::uint32_t count;
        std::uint32_t offset;
        ExchangeError error;
    };
    const ExchangeError receiver_set{ExchangeError::ReceiverSet{}};
    // The cases fix the order of checks. A count of 4149 with no receivers reports Count, and an
    // out-of-range sender with no receivers reports Tile, so both come before the receiver-set
    // check. An offset of 4095 - 27 is refused because the natural start of 28 would put the start
    // at 4096.
    const std::vector<Case> cases = {
        {"empty", 0, {}, 1, 0, receiver_set},
        {"sender among receivers", 0, {1, 0}, 1, 0, receiver_set},
        {"repeated receiver", 0, {1, 2, 1}, 1, 0, receiver_set},
        {"receiver beyond the board", 0, {1, 1472}, 1, 0, receiver_set},
        {"count 0", 0, {1}, 0, 0, {ExchangeError::Count{0}}},
        {"count 4149", 0, {}, 4149, 0, {ExchangeError::Count{4149}}},
        {"sender beyond the board", 1472, {}, 1, 0, {ExchangeError::Tile{1472}}},
        {"offset 4096", 0, {1}, 1, 4096, {ExchangeError::Schedule{"multicast start cycle"}}},
        {"offset overflows",
         0,
         {1},
         1,
         0xFFFFFFFF,
         {ExchangeError::Schedule{"multicast start cycle"}}},
        {"start past 4095",
         0,
         {1},
         1,
         4095 - 27,
         {ExchangeError::Schedule{"multicast start cycle"}}},
        {"receive past 4095",
         late_sender,
         {late_receiver},
         1,
         4095,
         {ExchangeError::Schedule{"multicast receive cycle"}}},
    };
    for (const auto& c : cases) {
        auto plan = board.multicast(c.sender, c.receivers, c.count, c.offset);
        ASSERT_FALSE(plan.has_value()) << c.name;
        EXPECT_EQ(plan.error(), c.error) << c.name;
    }
    // The latest start that still fits: natural start 28 (mux -28) plus 4067 is 4095.
    const std::vector<std::uint16_t> one = {1};
    EXPECT_TRUE(board.multicast(0, one, 1, 4095 - 28).has_value());
    const std::vector<std::uint16_t> late = {late_receiver};
    // The late pair fits at offset 4091, while offset 4095 is refused above with the receive-cycle
    // error.
    EXPECT_TRUE(board.multicast(late_sender, late, 1, 4095 - 4).has_value());
}

// The sink captures events at Debug level while the scope lives. The two refused plans add
// nothing, so exactly two events remain. Field values are strings, and the receiver list is
// rendered as "[0, 2, 7]".
TEST(PlanTrace, EachSuccessfulPlanEmitsOneDebugEvent) {
    auto sink = std::make_shared<trace::CaptureSink>(trace::Level::Debug);
    trace::ScopedSink scope(sink);
    const Topology board = Topology::m420();
    const std::vector<std::uint16_t> receivers = {0, 2, 7};
    ASSERT_TRUE(board.point_to_point(3, 4, 16));
    ASSERT_TRUE(board.multicast(1, receivers, 8, 12));
    ASSERT_FALSE(board.point_to_point(3, 3, 16));
    ASSERT_FALSE(board.multicast(1, std::vector<std::uint16_t>{}, 8, 0));

    const auto point = sink->events_with_message("assembled point-to-point exchange");
    ASSERT_EQ(point.size(), 1u);
    EXPECT_EQ(point[0].level, trace::Level::Debug);
    EXPECT_EQ(point[0].target, "vexa_exchange");
    EXPECT_EQ(point[0].fields,
              (std::vector<trace::Field>{
                  {"sender_logical", "3"}, {"receiver_logical", "4"}, {"count", "16"}}));
    const auto multi = sink->events_with_message("assembled multicast exchange");
    ASSERT_EQ(multi.size(), 1u);
    EXPECT_EQ(multi[0].level, trace::Level::Debug);
    EXPECT_EQ(multi[0].target, "vexa_exchange");
    EXPECT_EQ(multi[0].fields, (std::vector<trace::Field>{{"sender_logical", "1"},
                                                          {"receiver_logical", "[0, 2, 7]"},
                                                          {"count", "8"},
                                                          {"schedule_offset", "12"}}));
    EXPECT_EQ(sink->events().size(), 2u);
}

// Plan events are emitted at Debug, so a sink at Info receives none of them.
TEST(PlanTrace, InfoSinkReceivesNoPlanEvents) {
    auto sink = std::make_shared<trace::CaptureSink>(trace::Level::Info);
    trace::ScopedSink scope(sink);
    const std::vector<std::uint16_t> receivers = {0};
    ASSERT_TRUE(Topology::m420().multicast(1, receivers, 8, 0));
    ASSERT_TRUE(Topology::m420().point_to_point(1, 0, 8));
    EXPECT_TRUE(sink->events().empty());
}

// A default Row prints as nine zeros and Row{1} as 1 followed by eight zeros, so a Row always
// holds nine words.
TEST(Plan, DebugForms) {
    std::ostringstream os;
    os << Plan{Row{1, 2, 3, 4, 5, 6, 7, 8, 9}, Row{}};
    EXPECT_EQ(
        os.str(),
        "Plan { sender: [1, 2, 3, 4, 5, 6, 7, 8, 9], receiver: [0, 0, 0, 0, 0, 0, 0, 0, 0] }");
    std::ostringstream multi;
    multi << MulticastPlan{Row{}, {Row{1}}};
    EXPECT_EQ(multi.str(),
              "MulticastPlan { sender: [0, 0, 0, 0, 0, 0, 0, 0, 0], receivers: [[1, 0, 0, 0, 0, "
              "0, 0, 0, 0]] }");
}

}  // namespace
}  // namespace vexa::exchange
