/*
 * Checks how PlanProgramBuilder joins the scheduled rows of one tile into a single program. The
 * builder begins with one entry word. Each accepted row gives up its own entry and return words,
 * and its first timed word is shortened by the cycles already used, so every event keeps the
 * absolute cycle it had in its own row. event_cycles tracks the absolute end of the last event,
 * and a row the builder refuses leaves it equal to a copy taken before. finish pads with one delay
 * up to the requested horizon and then appends the single return word.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "vexa/exchange.hpp"

namespace vexa::exchange {
namespace {

constexpr std::uint32_t ENTRY = ROW_ENTRY_WORD;
constexpr std::uint32_t RETURN = ROW_RETURN_WORD;
// SEND_ONE is the word encode_send(0, 1, 0) builds: a one-word send that advances one cycle.
constexpr std::uint32_t SEND_ONE = 0x78000001;

// Wraps a schedule rule name in the error value the builder returns, so expected errors compare
// with operator==.
ExchangeError schedule_error(std::string_view rule) {
    return ExchangeError{ExchangeError::Schedule{rule}};
}

// A builder that has used 40 cycles.
PlanProgramBuilder busy_until_40() {
    // delay(38) advances 39 cycles and SEND_ONE one more, so the builder ends at cycle 40, the
    // point every later case measures from.
    PlanProgramBuilder builder;
    EXPECT_TRUE(builder.append_scheduled_row(Row{ENTRY, delay(38), SEND_ONE, RETURN}));
    EXPECT_EQ(builder.event_cycles(), 40u);
    return builder;
}

TEST(PlanProgramBuilder, StartsWithTheEntryWordAndNoCycles) {
    PlanProgramBuilder builder;
    EXPECT_EQ(builder.words(), std::vector<std::uint32_t>{ENTRY});
    EXPECT_EQ(builder.event_cycles(), 0u);
    // Horizon 0 needs no padding, so the program is just the entry and return words.
    EXPECT_EQ(std::move(builder).finish(0), (std::vector<std::uint32_t>{ENTRY, RETURN}));
}

TEST(PlanProgramBuilder, FirstRowIsAppendedAsItIs) {
    PlanProgramBuilder builder;
    // Even a row that starts with a send: nothing precedes it.
    ASSERT_TRUE(builder.append_scheduled_row(Row{ENTRY, SEND_ONE, delay(3), RETURN}));
    // The row's own entry and return words are dropped; the builder's single entry word stays in
    // front.
    EXPECT_EQ(builder.words(), (std::vector<std::uint32_t>{ENTRY, SEND_ONE, delay(3)}));
    // delay(3) advances 4 cycles and the send 1, giving 5.
    EXPECT_EQ(builder.event_cycles(), 5u);
}

TEST(PlanProgramBuilder, LaterRowKeepsItsAbsoluteTimes) {
    PlanProgramBuilder builder = busy_until_40();
    // delay(99) ends at cycle 100 in the row's own time; with 40 cycles used, the builder rewrites
    // it to advance 60, which is delay(59).
    ASSERT_TRUE(builder.append_scheduled_row(Row{ENTRY, delay(99), SEND_ONE, RETURN}));
    EXPECT_EQ(builder.words(),
              (std::vector<std::uint32_t>{ENTRY, delay(38), SEND_ONE, delay(59), SEND_ONE}));
    // The second send still starts at cycle 100.
    EXPECT_EQ(*plan_event_cycles(std::span(builder.words()).first(4)), 100u);
    // 100 cycles of waiting plus the one-cycle send.
    EXPECT_EQ(builder.event_cycles(), 101u);
}

TEST(PlanProgramBuilder, RewritesTheFirstTimedWordOfEveryDelayKind) {
    struct Case {
        Row row;
        std::uint32_t rewritten;
        std::size_t position;  // in the appended words
    };
    // Each expected word is the row's first timed word with its advance reduced by 40: 113 - 40 =
    // 73 gives delay_xpic(72, ...), 100 - 40 = 60 gives delay_pic(59, ...), 46 - 40 = 6 gives
    // delay(5), and the other fields keep their values. Position 3 follows the three words of
    // busy_until_40().
    const std::vector<Case> cases = {
        // Leading advance 41 leaves exactly one cycle.
        {Row{ENTRY, delay(40), SEND_ONE, RETURN}, delay(0), 3},
        {Row{ENTRY, delay_xpic(112, 0, 5), delay_pic(60, 0, 0x14000), RETURN}, delay_xpic(72, 0, 5),
         3},
        {Row{ENTRY, delay_pic(99, 0, 0x14000), delay(5), RETURN}, delay_pic(59, 0, 0x14000), 3},
        // Untimed words before the first timed one are kept as they are.
        {Row{ENTRY, 0, delay(45), RETURN}, delay(5), 4},
    };
    for (const auto& c : cases) {
        PlanProgramBuilder builder = busy_until_40();
        ASSERT_TRUE(builder.append_scheduled_row(c.row));
        ASSERT_GT(builder.words().size(), c.position);
        EXPECT_EQ(builder.words()[c.position], c.rewritten);
        // Because only the gap is rewritten, the builder's end equals the row's own end measured
        // from cycle 0.
        EXPECT_EQ(builder.event_cycles(), *plan_event_cycles(c.row));
    }
}

TEST(PlanProgramBuilder, RefusedRowsLeaveTheBuilderUnchanged) {
    struct Case {
        const char* name;
        Row row;
        std::string_view rule;
    };
    // A stored receiver still carries its patch index in word 0 instead of the entry word. A first
    // timed word advancing 40 or fewer cycles would end at or before the cycles already used, and
    // a send word cannot be shortened at all.
    const std::vector<Case> cases = {
        {"no entry", Row{0, delay(99), RETURN}, "exchange row entry"},
        {"stored receiver", Topology::m420().point_to_point(0, 1, 1)->receiver,
         "exchange row entry"},
        {"no return", Row{ENTRY, delay(99), 1, 2, 3, 4, 5, 6, 7}, "exchange row return"},
        {"nothing timed", Row{ENTRY, RETURN}, "exchange row has no timed event"},
        {"only untimed words", Row{ENTRY, 0, 0x12345678, RETURN},
         "exchange row has no timed event"},
        {"starts at the horizon", Row{ENTRY, delay(39), SEND_ONE, RETURN},
         "overlapping tile exchange roles"},
        {"starts before the horizon", Row{ENTRY, delay(10), SEND_ONE, RETURN},
         "overlapping tile exchange roles"},
        {"starts with a send", Row{ENTRY, 0x7FE00001, RETURN},
         "first scheduled event is not a delay"},
    };
    for (const auto& c : cases) {
        PlanProgramBuilder builder = busy_until_40();
        // The copy lets the test check through operator== that a refusal changes nothing.
        const PlanProgramBuilder before = builder;
        auto result = builder.append_scheduled_row(c.row);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), schedule_error(c.rule)) << c.name;
        EXPECT_EQ(builder, before) << c.name;
    }
}

TEST(PlanProgramBuilder, FinishPadsToTheHorizon) {
    struct Case {
        std::uint32_t horizon;
        std::vector<std::uint32_t> tail;  // words after those of busy_until_40()
    };
    // The padding delay advances horizon - 40 cycles: 41 needs one cycle, delay(0); 200 needs 160,
    // delay(159); 0x80000 cycles is the most one delay(0x7FFFF) covers. A horizon of exactly 40
    // adds only the return word.
    const std::vector<Case> cases = {
        {40, {RETURN}},
        {41, {delay(0), RETURN}},
        {200, {delay(159), RETURN}},
        {40 + 0x80000, {delay(0x7FFFF), RETURN}},
    };
    for (const auto& c : cases) {
        auto program = busy_until_40().finish(c.horizon);
        ASSERT_TRUE(program.has_value()) << c.horizon;
        // The words of the joined rows stay as they were, and the tail follows them.
        std::vector<std::uint32_t> expected{ENTRY, delay(38), SEND_ONE};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(*program, expected);
        EXPECT_EQ(plan_event_cycles(*program), c.horizon);
    }
}

TEST(PlanProgramBuilder, FinishRefusesHorizonsItCannotReach) {
    // Horizon 39 lies before the 40 cycles already used.
    auto early = busy_until_40().finish(39);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), schedule_error("plan horizon precedes tile events"));

    // One delay word waits at most 0x80000 cycles; a longer padding is not silently cut short.
    auto far = busy_until_40().finish(40 + 0x80001);
    ASSERT_FALSE(far.has_value());
    EXPECT_EQ(far.error(), schedule_error("delay advance overflow"));
}

TEST(PlanProgramBuilder, JoinsThePlannedRowsOfOneTile) {
    // Tile logical 1 receives from 0 and then sends to 2, both shifted to their place in time.
    const Topology board = Topology::m420();
    auto first = board.point_to_point(0, 1, 16);
    auto second = board.point_to_point(1, 2, 16);
    ASSERT_TRUE(first && second);
    // The stored receiver becomes executable once the physical number of sending tile 0 is written
    // in, and it is then pointed at address 0x50000 inside the receive window.
    Row receive = *finalize_point_receiver(first->receiver, *board.physical(0));
    ASSERT_TRUE(patch_receiver_address(receive, 0x50000));
    const std::uint32_t receive_end = *plan_event_cycles(receive);
    // The send row's leading delay must end after the receive: a row may not start on a cycle
    // the tile has already used.
    Row send = second->sender;
    ASSERT_TRUE(offset_plan(send, receive_end + 1));
    ASSERT_TRUE(patch_sender_address(send, 0x50000));

    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(receive));
    ASSERT_TRUE(builder.append_scheduled_row(send));
    // The horizon leaves 7 spare cycles after the shifted sender row, and finish fills them with
    // one delay.
    const std::uint32_t horizon = receive_end + 1 + *plan_event_cycles(second->sender) + 7;
    auto program = std::move(builder).finish(horizon);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(plan_event_cycles(*program), horizon);
    // The send word starts where the offset sender row put it.
    const auto send_word = std::ranges::find_if(
        *program, [](std::uint32_t word) { return word_kind(word) == WordKind::Send; });
    ASSERT_NE(send_word, program->end());
    const auto before_send = static_cast<std::size_t>(send_word - program->begin());
    // The expectation places the send 112 - time_to_mux cycles into the sender row, after the
    // receive_end + 1 offset; physical tiles 2 to 64 give mux -31, so the send starts 143 cycles
    // after the offset.
    const std::int32_t mux = time_to_mux(*board.physical(1), *board.physical(2));
    EXPECT_EQ(*plan_event_cycles(std::span(*program).first(before_send)),
              receive_end + 1 + static_cast<std::uint32_t>(112 - mux));
    EXPECT_EQ(program->front(), ENTRY);
    EXPECT_EQ(program->back(), RETURN);
    // Exactly one entry and one return word survive the concatenation.
    EXPECT_EQ(std::ranges::count(*program, ENTRY), 1);
    EXPECT_EQ(std::ranges::count(*program, RETURN), 1);
}

}  // namespace
}  // namespace vexa::exchange
