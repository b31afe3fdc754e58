/*
 * Checks the single-word encoders and readers that the row and program code build on. delay,
 * delay_pic, delay_xpic and send_off mask each input to its field, while encode_send refuses
 * out-of-range operands. word_kind classifies a word, and instruction_advance gives the cycles it
 * takes: a count field plus one for timed words, zero for the rest. set_instruction_advance
 * rewrites only the count of the three delay kinds, which is what lets the program builder shorten
 * a row's first event; validate_count bounds transfer sizes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "vexa/exchange.hpp"

namespace vexa::exchange {
namespace {

// Builds the expected error for a named schedule rule.
ExchangeError schedule_error(std::string_view rule) {
    return ExchangeError{ExchangeError::Schedule{rule}};
}

TEST(Words, BuildersPlaceEveryFieldAndMaskOversizedInputs) {
    struct Case {
        const char* name;
        std::uint32_t word;
        std::uint32_t expected;
    };
    // Expected words are fixed bit patterns, so a field moved by any builder shows up here;
    // delay(0xFFFFFFFF) keeps only its 19 count bits, 0x7FFFF.
    const std::vector<Case> cases = {
        {"delay", delay(0x12345), 0x40A12345},
        {"delay_pic", delay_pic(5, 1, 0x12345), 0x602D2345},
        {"delay_xpic", delay_xpic(0x123, 1, 0x1ABC), 0x6448FABC},
        {"send_off", send_off(0xABC, 5, 0x3FF), 0x778A9FFD},
        {"send_off one word", send_off(0, 1, 0), 0x70000001},
        {"send_off 4084 words", send_off(4083, 1, 0), 0x766FC001},
        // Inputs wider than their fields keep only the field's bits.
        {"delay masked", delay(0xFFFFFFFF), 0x40A7FFFF},
        {"delay_pic masked", delay_pic(0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF), 0x63FBFFFF},
        {"delay_xpic masked", delay_xpic(0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF), 0x67FFDFFF},
        {"send_off masked", send_off(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0x77EFFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.word, c.expected) << c.name;
    }
}

TEST(Words, EncodeSendAcceptsItsFieldRangesAndRefusesEverythingElse) {
    // Each limit is accepted exactly: count_minus_one 63, direction 7, base word 0x3FFFF.
    EXPECT_EQ(encode_send(63, 0, 0), 0x7FE00000u);
    EXPECT_EQ(encode_send(0, 1, 0), 0x78000001u);
    EXPECT_EQ(encode_send(63, 7, 0x3FFFF), 0x7FFFFFFFu);
    EXPECT_EQ(encode_send(0, 2, 0x400), 0x78002002u);

    struct Case {
        std::uint32_t count_minus_one;
        std::uint32_t direction;
        std::uint32_t base_word;
    };
    // One past each limit, and a count far beyond, are refused with the same rule instead of being
    // masked.
    const std::vector<Case> refused = {{64, 1, 0}, {0, 8, 0}, {0, 1, 0x40000}, {0xFFFFFFFF, 0, 0}};
    for (const auto& c : refused) {
        auto word = encode_send(c.count_minus_one, c.direction, c.base_word);
        ASSERT_FALSE(word.has_value()) << c.count_minus_one << " " << c.direction;
        EXPECT_EQ(word.error(), schedule_error("send instruction operand"));
        EXPECT_EQ(to_string(word.error()),
                  "exchange schedule is not encodable: send instruction operand");
    }
}

TEST(Words, AdvanceOfEveryKind) {
    struct Case {
        std::uint32_t word;
        WordKind kind;
        std::uint32_t advance;
    };
    // Timed words advance their count plus one: count 0x7FFFF gives 0x80000, and 0x7FE00000 is a
    // 64-word send. Entry, return and unrecognised words, including 0x40B00000, which resembles a
    // delay word, advance 0.
    const std::vector<Case> cases = {
        {0x40A00005, WordKind::Delay, 6},
        {0x40A7FFFF, WordKind::Delay, 0x80000},
        {0x60280000, WordKind::PicDelay, 6},
        {0x6400C000, WordKind::XpicDelay, 4},
        {0x70608000, WordKind::SendOff, 132},
        {0x766FC001, WordKind::SendOff, 4084},
        {0x7FE00000, WordKind::Send, 64},
        {0x78000001, WordKind::Send, 1},
        {ROW_ENTRY_WORD, WordKind::Entry, 0},
        {ROW_RETURN_WORD, WordKind::Return, 0},
        {0, WordKind::Other, 0},
        {0xFFFFFFFF, WordKind::Other, 0},
        {0x40B00000, WordKind::Other, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(word_kind(c.word), c.kind) << std::hex << c.word;
        EXPECT_EQ(instruction_advance(c.word), c.advance) << std::hex << c.word;
    }
}

TEST(Words, AdvanceReadsBackWhatEachBuilderEncodes) {
    // Each encoder is tried only where n fits its count field: 7 bits for PIC, 12 for XPIC and
    // send-off, 6 for send.
    for (std::uint32_t n : {0u, 1u, 5u, 63u, 64u, 127u, 4095u, 0x7FFFFu}) {
        EXPECT_EQ(instruction_advance(delay(n)), n + 1);
        if (n <= 0x7F) {
            EXPECT_EQ(instruction_advance(delay_pic(n, 1, 0x3FFFF)), n + 1);
        }
        if (n <= 0xFFF) {
            EXPECT_EQ(instruction_advance(delay_xpic(n, 1, 0x1FFF)), n + 1);
            EXPECT_EQ(instruction_advance(send_off(n, 7, 0x7FF)), n + 1);
        }
        if (n <= 63) {
            EXPECT_EQ(instruction_advance(*encode_send(n, 3, 0x3FFFF)), n + 1);
        }
    }
}

TEST(Words, SetInstructionAdvanceRewritesOnlyDelayFieldsWithinRange) {
    struct Case {
        const char* name;
        std::uint32_t word;
        std::uint32_t advance;
        std::string_view error;  // empty when the rewrite succeeds
    };
    // Zero is refused before the kind is looked at, even for a send. Allowed advances are
    // 1..0x80000 for delay, 1..128 for PIC and 1..4096 for XPIC, and every non-delay word fails
    // with the rule the program builder reports for a row that starts with a send.
    const std::vector<Case> cases = {
        {"zero on a delay", delay(3), 0, "zero event advance"},
        {"zero on a send", 0x78000001, 0, "zero event advance"},
        {"delay smallest", delay(3), 1, ""},
        {"delay largest", delay(3), 0x80000, ""},
        {"delay too large", delay(3), 0x80001, "delay advance overflow"},
        {"PIC largest", delay_pic(5, 1, 0x14123), 128, ""},
        {"PIC too large", delay_pic(5, 1, 0x14123), 129, "PIC delay advance overflow"},
        {"XPIC largest", delay_xpic(112, 1, 0x0642), 4096, ""},
        {"XPIC too large", delay_xpic(112, 1, 0x0642), 4097, "XPIC delay advance overflow"},
        {"send", 0x7FE00001, 5, "first scheduled event is not a delay"},
        {"send-off", send_off(3, 1, 0), 5, "first scheduled event is not a delay"},
        {"entry", ROW_ENTRY_WORD, 5, "first scheduled event is not a delay"},
        {"return", ROW_RETURN_WORD, 5, "first scheduled event is not a delay"},
        {"unrecognised", 0x12345678, 5, "first scheduled event is not a delay"},
    };
    for (const auto& c : cases) {
        std::uint32_t word = c.word;
        auto result = set_instruction_advance(word, c.advance);
        // An empty error marks a success case.
        if (!c.error.empty()) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), schedule_error(c.error)) << c.name;
            EXPECT_EQ(word, c.word) << c.name << ": a refused word is left unchanged";
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(instruction_advance(word), c.advance) << c.name;
        // A successful rewrite must not change the word's kind.
        EXPECT_EQ(word_kind(word), word_kind(c.word)) << c.name;
    }
}

TEST(Words, SetInstructionAdvanceKeepsEveryOtherBit) {
    // Advance 100 becomes count 99, and the PIC address field 0x2ABCD and the middle operand must
    // survive.
    std::uint32_t pic = delay_pic(5, 1, 0x2ABCD);
    ASSERT_TRUE(set_instruction_advance(pic, 100));
    EXPECT_EQ(pic, delay_pic(99, 1, 0x2ABCD));

    std::uint32_t xpic = delay_xpic(7, 1, 0x1234);
    ASSERT_TRUE(set_instruction_advance(xpic, 4000));
    EXPECT_EQ(xpic, delay_xpic(3999, 1, 0x1234));

    std::uint32_t wait = delay(0x7FFFF);
    // Advance 1 is the smallest, stored as count 0.
    ASSERT_TRUE(set_instruction_advance(wait, 1));
    EXPECT_EQ(wait, delay(0));
}

TEST(Words, ValidateCountAcceptsOneToTheTransferLimit) {
    // 4148 is the largest count accepted; 0 and 4149 are refused, and the error carries the count.
    EXPECT_TRUE(validate_count(1));
    EXPECT_TRUE(validate_count(4148));
    for (std::uint32_t count : {0u, 4149u, 0xFFFFFFFFu}) {
        auto result = validate_count(count);
        ASSERT_FALSE(result.has_value()) << count;
        EXPECT_EQ(result.error(), ExchangeError{ExchangeError::Count{count}});
    }
    EXPECT_EQ(to_string(validate_count(0).error()), "exchange count 0 is outside 1..=4148");
    EXPECT_EQ(to_string(validate_count(4149).error()), "exchange count 4149 is outside 1..=4148");
}

}  // namespace
}  // namespace vexa::exchange
