/*
 * Exercises the operations that turn one stored exchange row into an executable one.
 * finalize_point_receiver drops a stored receiver's patch index from word 0, shifts the other
 * words down and writes the sending tile into the indexed word. patch_sender_address and
 * patch_receiver_address write a byte address into the first send word or the first PIC delay
 * word, and offset_plan inserts a leading delay. plan_event_cycles sums the cycles each word
 * advances and reports overflow. Every refusal is checked to leave its row as it was, so a caller
 * still holds a usable row after an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vexa/exchange.hpp"

namespace vexa::exchange {
namespace {

constexpr std::uint32_t ENTRY = ROW_ENTRY_WORD;
constexpr std::uint32_t RETURN = ROW_RETURN_WORD;

// Errors carry the offending address or the schedule rule, so the cases compare whole error
// values.
ExchangeError address_error(std::uint32_t address) {
    return ExchangeError{ExchangeError::Address{address}};
}
ExchangeError schedule_error(std::string_view rule) {
    return ExchangeError{ExchangeError::Schedule{rule}};
}

// A stored point-to-point receiver row (logical 0 -> 1, one word).
Row stored_receiver() {
    // Its word 0 is a patch index rather than the entry word, which the finalize and offset tests
    // rely on.
    return Topology::m420().point_to_point(0, 1, 1)->receiver;
}

TEST(FinalizePointReceiver, ShiftsTheRowAndWritesTheSendingTile) {
    const Row stored = stored_receiver();
    // Sources up to 0x1FFF are accepted even though the board has 1472 tiles: only the 13-bit
    // field is checked.
    for (std::uint16_t source :
         {std::uint16_t{0}, std::uint16_t{2}, std::uint16_t{1471}, std::uint16_t{0x1FFF}}) {
        auto executable = finalize_point_receiver(stored, source);
        ASSERT_TRUE(executable.has_value()) << source;
        // Word 1 is the only word that depends on the source; the rest of the expected row is the
        // same in each iteration.
        EXPECT_EQ(*executable, (Row{ENTRY, 0x641C0000u | source, 0x64000640, 0x61900000, 0x40A00005,
                                    RETURN, 0, 0, 0}));
        EXPECT_EQ((*executable)[1] & 0x1FFF, source);
    }
}

TEST(FinalizePointReceiver, PatchIndexSelectsTheWord) {
    // Index 7 counts in the shifted row, and the patch replaces that word's low 13 bits:
    // 0xFFFFE000 | 0x155 = 0xFFFFE155.
    Row stored{7, 10, 20, 30, 40, 50, 60, 70, 0xFFFFFFFF};
    auto executable = finalize_point_receiver(stored, 0x155);
    ASSERT_TRUE(executable.has_value());
    // Word 7 of the result is the stored word 8; word 8 is always 0.
    EXPECT_EQ(*executable, (Row{10, 20, 30, 40, 50, 60, 70, 0xFFFFE155, 0}));
}

TEST(FinalizePointReceiver, RefusesBadIndicesAndTiles) {
    // Index 8 would name the last word, which the shift always fills with 0, and 0xFFFFFFFF is far
    // beyond; sources 0x2000 and 0xFFFF do not fit 13 bits. Each failure reports the same rule.
    Row bad_index = stored_receiver();
    bad_index[0] = 8;
    struct Case {
        Row row;
        std::uint16_t source;
    };
    const std::vector<Case> cases = {{bad_index, 0},
                                     {Row{0xFFFFFFFF}, 0},
                                     {stored_receiver(), 0x2000},
                                     {stored_receiver(), 0xFFFF}};
    for (const auto& c : cases) {
        auto executable = finalize_point_receiver(c.row, c.source);
        ASSERT_FALSE(executable.has_value());
        EXPECT_EQ(executable.error(), schedule_error("point receiver patch index"));
    }
}

TEST(PatchSenderAddress, WritesTheWordAddressIntoTheFirstSendWordOnly) {
    const Topology board = Topology::m420();
    // Logical 0 and 1 are physical 0 and 2, where time_to_mux is -28, so the leading delay
    // advances 112 + 28 = 140, which is delay(139). The 65 words go as one 64-word send and a
    // one-word send-off.
    Row sender = board.point_to_point(0, 1, 65)->sender;
    // Byte address 0x1000 is word 0x400, written into the base-word field of the first send only;
    // the send-off keeps base 0.
    ASSERT_TRUE(patch_sender_address(sender, 0x1000));
    EXPECT_EQ(sender, (Row{ENTRY, 0x40A0008B, *encode_send(63, 1, 0x400), send_off(0, 1, 0), RETURN,
                           0, 0, 0, 0}));

    // Patching again replaces the address; a later send word keeps its own.
    Row two_sends{ENTRY, 0x78000001, 0x78000002, RETURN, 0, 0, 0, 0, 0};
    ASSERT_TRUE(patch_sender_address(two_sends, 0x1000));
    // 0xFFFFC / 4 = 0x3FFFF, the largest base word encode_send accepts.
    ASSERT_TRUE(patch_sender_address(two_sends, 0xFFFFC));
    EXPECT_EQ(two_sends,
              (Row{ENTRY, *encode_send(0, 1, 0x3FFFF), 0x78000002, RETURN, 0, 0, 0, 0, 0}));
    // Address 0 restores base word 0, giving back the unpatched word.
    ASSERT_TRUE(patch_sender_address(two_sends, 0));
    EXPECT_EQ(two_sends[1], 0x78000001u);
}

TEST(PatchSenderAddress, RefusesUnencodableAddressesAndRowsWithoutASend) {
    const Row sender = Topology::m420().point_to_point(0, 1, 1)->sender;
    const Row receiver = stored_receiver();
    struct Case {
        Row row;
        std::uint32_t address;
    };
    // 2 and 0x1001 are not multiples of 4, 0x100000 and 0xFFFFFFFC give base words of 0x40000 or
    // more, and the receiver row has no send word.
    const std::vector<Case> cases = {
        {sender, 2}, {sender, 0x1001}, {sender, 0x100000}, {sender, 0xFFFFFFFC}, {receiver, 0x1000},
    };
    for (const auto& c : cases) {
        Row row = c.row;
        auto result = patch_sender_address(row, c.address);
        ASSERT_FALSE(result.has_value()) << c.address;
        EXPECT_EQ(result.error(), address_error(c.address));
        EXPECT_EQ(row, c.row) << "a refused row is left unchanged";
    }
    EXPECT_EQ(to_string(address_error(0x100000)), "tile address 0x100000 is not encodable");
}

TEST(PatchReceiverAddress, PointsTheFirstPicDelayIntoTheReceiveWindow) {
    struct Case {
        std::uint32_t address;
        std::uint32_t c;
    };
    // The PIC field holds the address in words: 0x50000 / 4 = 0x14000, and the last word below
    // 0x58000 gives 0x14000 + 0x1FFF.
    const std::vector<Case> cases = {{0x50000, 0x14000},
                                     {0x50004, 0x14001},
                                     {0x54000, 0x15000},
                                     {0x58000 - 4, 0x14000 + 0x1FFF}};
    const Topology board = Topology::m420();
    const std::vector<std::uint16_t> receivers = {1};
    for (const auto& c : cases) {
        // A stored point-to-point row starts with c = 0, a multicast row with c = 0x14000.
        for (Row row : {stored_receiver(), board.multicast(0, receivers, 60, 0)->receivers[0]}) {
            const Row before = row;
            ASSERT_TRUE(patch_receiver_address(row, c.address)) << c.address;
            const auto pic = static_cast<std::size_t>(
                std::ranges::find_if(
                    row, [](std::uint32_t w) { return word_kind(w) == WordKind::PicDelay; }) -
                row.begin());
            // A row without a PIC delay would make find_if return the end, so this guards the
            // indexing below.
            ASSERT_LT(pic, ROW_WORDS);
            // Only the low 18 bits change; the word's other bits and every other word stay as they
            // were.
            EXPECT_EQ(row[pic] & 0x3FFFF, c.c);
            EXPECT_EQ(row[pic] & ~0x3FFFFu, before[pic] & ~0x3FFFFu);
            for (std::size_t i = 0; i < ROW_WORDS; ++i) {
                if (i != pic) {
                    EXPECT_EQ(row[i], before[i]);
                }
            }
        }
    }
}

TEST(PatchReceiverAddress, RefusesAddressesOutsideTheWindowAndRowsWithoutAPic) {
    const Row receiver = stored_receiver();
    const Row sender = Topology::m420().point_to_point(0, 1, 1)->sender;
    struct Case {
        Row row;
        std::uint32_t address;
    };
    const std::vector<Case> cases = {
        {receiver, 0x50000 - 4}, {receiver, 0x58000},    {receiver, 0x50002},
        {receiver, 0},           {receiver, 0xFFFFFFFC}, {sender, 0x50000},
    };
    for (const auto& c : cases) {
        Row row = c.row;
        auto result = patch_receiver_address(row, c.address);
        ASSERT_FALSE(result.has_value()) << c.address;
        EXPECT_EQ(result.error(), address_error(c.address));
        EXPECT_EQ(row, c.row) << "a refused row is left unchanged";
    }
}

TEST(OffsetPlan, InsertsALeadingDelay) {
    const std::uint32_t a = delay(4);
    const std::uint32_t b = 0x78000001;
    Row row{ENTRY, a, b, RETURN, 0, 0, 0, 0, 0};
    const std::uint32_t before = *plan_event_cycles(row);

    Row unchanged = row;
    ASSERT_TRUE(offset_plan(unchanged, 0));
    EXPECT_EQ(unchanged, row);

    // Offset 10 inserts delay(9), which advances 10, right after the entry word; the later words
    // move down one place and the trailing 0 falls off.
    ASSERT_TRUE(offset_plan(row, 10));
    EXPECT_EQ(row, (Row{ENTRY, delay(9), a, b, RETURN, 0, 0, 0, 0}));
    EXPECT_EQ(*plan_event_cycles(row), before + 10);

    // The return word may land on the last word.
    Row full{ENTRY, a, a, a, a, a, a, RETURN, 0};
    // 0x80000 is the largest offset one delay word can carry.
    ASSERT_TRUE(offset_plan(full, 0x80000));
    EXPECT_EQ(full, (Row{ENTRY, delay(0x7FFFF), a, a, a, a, a, a, RETURN}));
}

TEST(OffsetPlan, RefusesRowsItCannotShift) {
    struct Case {
        const char* name;
        Row row;
        std::uint32_t cycles;
        std::string_view rule;
    };
    // The stored receiver fails because word 0 is not the entry word. A row must have a return
    // word and a free word after it to shift into, and offsets above 0x80000 do not fit one delay.
    const std::vector<Case> cases = {
        {"stored point-to-point receiver", stored_receiver(), 1, "plan offset entry"},
        {"no return", Row{ENTRY, 1, 2, 3, 4, 5, 6, 7, 8}, 1, "plan offset return"},
        {"return on the last word", Row{ENTRY, 1, 2, 3, 4, 5, 6, 7, RETURN}, 1,
         "plan offset range"},
        {"too many cycles", Row{ENTRY, delay(1), RETURN}, 0x80001, "plan offset range"},
        {"largest offset", Row{ENTRY, delay(1), RETURN}, 0xFFFFFFFF, "plan offset range"},
    };
    for (const auto& c : cases) {
        Row row = c.row;
        auto result = offset_plan(row, c.cycles);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), schedule_error(c.rule)) << c.name;
        EXPECT_EQ(row, c.row) << c.name << ": a refused row is left unchanged";
    }
    // Offsetting by 0 accepts any row, even one that could not be shifted.
    Row stored = stored_receiver();
    EXPECT_TRUE(offset_plan(stored, 0));
}

TEST(PlanEventCycles, SumsAdvancesUpToTheLargest32BitHorizon) {
    EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{}), 0u);
    // Only timed words count: delay(4) advances 5 and the send 1, while entry and return add
    // nothing.
    EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{ENTRY, delay(4), 0x78000001, RETURN}),
              6u);

    // 8191 delays of 0x80000 cycles and one of 0x7FFFF reach exactly 2^32 - 1.
    std::vector<std::uint32_t> words(8191, delay(0x7FFFF));
    // Each delay(0x7FFFF) advances 2^19, and this last word adds 2^19 - 1: 8191 * 2^19 + 2^19 - 1
    // = 2^32 - 1.
    words.push_back(delay(0x7FFFE));
    EXPECT_EQ(plan_event_cycles(words), 0xFFFFFFFFu);
    // One more cycle makes 2^32, which no longer fits the 32-bit result, so an error comes back
    // instead of a wrapped sum.
    words.back() = delay(0x7FFFF);
    auto overflow = plan_event_cycles(words);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error(), schedule_error("plan event horizon overflow"));
}

}  // namespace
}  // namespace vexa::exchange
