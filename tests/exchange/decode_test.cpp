/*
 * Tests that decode is the exact inverse of the exchange instruction builders delay, delay_pic,
 * delay_xpic, send_off and encode_send. Random operands are cut to each field's width and
 * round-tripped through decode and the local rebuild helper, and each decoded advance must match
 * instruction_advance. Words no builder makes decode as Other and keep their raw word. to_string
 * and disassemble print one line per word, with start cycles. Every exchange word lowered from an
 * encoder graph, a large GEMM and an attention plan is checked the same way.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa::exchange {
namespace {

using D = DecodedInstruction;

// The word the builders make from the decoded fields; decoding is their exact inverse exactly when
// this gives back the decoded word.
std::uint32_t rebuild(const DecodedInstruction& instruction) {
    if (std::holds_alternative<D::Entry>(instruction.value)) {
        return ROW_ENTRY_WORD;
    }
    if (std::holds_alternative<D::Return>(instruction.value)) {
        return ROW_RETURN_WORD;
    }
    if (const auto* d = std::get_if<D::Delay>(&instruction.value)) {
        return delay(d->cycles);
    }
    if (const auto* d = std::get_if<D::PicDelay>(&instruction.value)) {
        return delay_pic(d->a, d->b, d->c);
    }
    if (const auto* d = std::get_if<D::XpicDelay>(&instruction.value)) {
        return delay_xpic(d->a, d->b, d->c);
    }
    if (const auto* s = std::get_if<D::SendOff>(&instruction.value)) {
        return send_off(s->count_minus_one, s->direction, s->base_word);
    }
    if (const auto* s = std::get_if<D::Send>(&instruction.value)) {
        // An operand that encode_send refuses gives 0 instead of throwing, so the caller sees a
        // plain mismatch.
        return encode_send(s->count_minus_one, s->direction, s->base_word).value_or(0);
    }
    // Entry, return and Other have no fields, so their raw word is returned unchanged.
    return instruction.word;
}

TEST(Decode, EveryBuilderRoundTripsOverRandomOperands) {
    // The fixed seed makes all 20000 trials repeatable.
    std::mt19937 random(16);
    // The default range covers all 32 bits, so bits above each field are exercised and must be
    // dropped by the builder.
    std::uniform_int_distribution<std::uint32_t> any;
    for (int trial = 0; trial < 20000; ++trial) {
        const std::uint32_t a = any(random);
        const std::uint32_t b = any(random);
        const std::uint32_t c = any(random);

        const std::uint32_t delay_word = delay(a);
        // Only the low 19 bits of a delay survive; for example, an operand of 0x80001 decodes as a
        // delay of 1.
        EXPECT_EQ(decode(delay_word), (D{delay_word, D::Delay{a & 0x7FFFF}}));

        const std::uint32_t pic_word = delay_pic(a, b, c);
        // pic_delay keeps fields of 7, 1 and 18 bits.
        EXPECT_EQ(decode(pic_word), (D{pic_word, D::PicDelay{a & 0x7F, b & 1, c & 0x3FFFF}}));

        const std::uint32_t xpic_word = delay_xpic(a, b, c);
        // xpic_delay keeps fields of 12, 1 and 13 bits.
        EXPECT_EQ(decode(xpic_word), (D{xpic_word, D::XpicDelay{a & 0xFFF, b & 1, c & 0x1FFF}}));

        const std::uint32_t send_off_word = send_off(a, b, c);
        // send_off keeps fields of 12, 3 and 11 bits.
        EXPECT_EQ(decode(send_off_word),
                  (D{send_off_word, D::SendOff{a & 0xFFF, b & 7, c & 0x7FF}}));

        // encode_send can refuse operands, so they are first masked to a 6-bit count, a 3-bit
        // direction and an 18-bit base. value() throws if encode_send still refuses them.
        const std::uint32_t count = a & 63;
        const std::uint32_t direction = b & 7;
        const std::uint32_t base = c & 0x3FFFF;
        const std::uint32_t send_word = encode_send(count, direction, base).value();
        EXPECT_EQ(decode(send_word), (D{send_word, D::Send{count, direction, base}}));

        // The timing view and the rebuild must agree for the output of every builder.
        for (std::uint32_t word : {delay_word, pic_word, xpic_word, send_off_word, send_word}) {
            EXPECT_EQ(decode(word).advance(), instruction_advance(word));
            EXPECT_EQ(rebuild(decode(word)), word);
        }
    }
}

TEST(Decode, RawWordsOutsideTheBuildersStayVisible) {
    EXPECT_EQ(decode(ROW_ENTRY_WORD), (D{ROW_ENTRY_WORD, D::Entry{}}));
    EXPECT_EQ(decode(ROW_RETURN_WORD), (D{ROW_RETURN_WORD, D::Return{}}));
    EXPECT_EQ(decode(0x40C00000), (D{0x40C00000, D::Other{}}));
    EXPECT_EQ(decode(0), (D{0, D::Other{}}));
    // Bit 20 of a send-off word is 0 from the builder; the raw word keeps it.
    const D odd_send_off = decode(0x70100001);
    EXPECT_TRUE(std::holds_alternative<D::SendOff>(odd_send_off.value));
    // Rebuilding is therefore exact only for words the builders make, not for every raw word.
    EXPECT_NE(rebuild(odd_send_off), odd_send_off.word);
}

// The expected texts fix the printed forms. A delay shows its operand and its advance, as in 139
// printing 140 cycles, with a singular "cycle" for 1. A send shows its count plus one and its base
// times four as a byte address, as in 0x400 printing 0x1000. A pic_delay with c = 0x14010 adds the
// bracket [0x50040], which is c times four, while c = 0 prints no bracket.
TEST(Decode, PrintsOneLinePerInstructionWithHexAddresses) {
    struct Case {
        std::uint32_t word;
        const char* text;
    };
    const std::vector<Case> cases = {
        {ROW_ENTRY_WORD, "entry"},
        {ROW_RETURN_WORD, "return"},
        {delay(139), "delay 139 (140 cycles)"},
        {delay(0), "delay 0 (1 cycle)"},
        {delay_pic(50, 0, 0x14000 + 0x10), "pic_delay 50 b=0 c=0x14010 [0x50040] (51 cycles)"},
        {delay_pic(50, 0, 0), "pic_delay 50 b=0 c=0x0 (51 cycles)"},
        {delay_xpic(112, 0, 2), "xpic_delay 112 b=0 c=2 (113 cycles)"},
        {encode_send(0, 1, 0x400).value(), "send 1 words from 0x1000 dir 1"},
        {send_off(4083, 3, 0), "send_off 4084 words from 0x0 dir 3"},
        {0x40C00000, ".word 0x40c00000"},
    };
    for (const auto& c : cases) {
        // The word is printed in hex in the failure message.
        EXPECT_EQ(to_string(decode(c.word)), c.text) << std::hex << c.word;
    }
}

// Each line gives the index, @ and the start cycle, the word in hex, and its text. Entry advances
// 0, so the delay also starts at 0. Delay 139 advances 140, so the send starts at 140. The
// one-word send advances 1, so the delay starts at 141, and delay 3 advances 4, so the return
// starts at 145.
TEST(Decode, ListsAProgramWithTheStartCycleOfEveryWord) {
    const std::vector<std::uint32_t> words = {
        ROW_ENTRY_WORD, delay(139), encode_send(0, 1, 0x400).value(), delay(3), ROW_RETURN_WORD};
    EXPECT_EQ(disassemble(words),
              "    0  @0      41800003  entry\n"
              "    1  @0      40a0008b  delay 139 (140 cycles)\n"
              "    2  @140    78002001  send 1 words from 0x1000 dir 1\n"
              "    3  @141    40a00003  delay 3 (4 cycles)\n"
              "    4  @145    43a00000  return\n");
    // An empty program lists as an empty string.
    EXPECT_EQ(disassemble({}), "");
}

// Every exchange word of the lowered programs of `schedule`.
std::vector<std::uint32_t> exchange_words(const Schedule& schedule) {
    const auto programs = lower_tile_programs(schedule, Topology::m420());
    EXPECT_TRUE(programs.has_value());
    std::vector<std::uint32_t> words;
    for (const LoweredTileProgram& program : programs.value_or(std::vector<LoweredTileProgram>{})) {
        for (const LoweredTileStep& step : program.steps) {
            if (const auto* exchange = step.exchange()) {
                words.insert(words.end(), exchange->row->begin(), exchange->row->end());
            }
        }
    }
    return words;
}

// Every word the encoder emits is an instruction that decodes to the fields it was built from.
// The only others are the inactive row's two opaque words and the zero padding behind a return.
void expect_every_word_decodes(const Schedule& schedule) {
    const std::vector<std::uint32_t> words = exchange_words(schedule);
    ASSERT_FALSE(words.empty());
    std::size_t instructions = 0;
    for (std::uint32_t word : words) {
        const D decoded = decode(word);
        // A word that decodes as Other must be one of the two inactive-row words or zero.
        if (std::holds_alternative<D::Other>(decoded.value)) {
            EXPECT_TRUE(word == INACTIVE_ROW[0] || word == INACTIVE_ROW[1] || word == 0)
                << std::hex << word;
            continue;
        }
        ++instructions;
        EXPECT_EQ(rebuild(decoded), word) << to_string(decoded);
        EXPECT_EQ(decoded.advance(), instruction_advance(word));
    }
    // At least one real instruction is required, so the check is not met by a program of padding
    // alone.
    EXPECT_GT(instructions, 0u);
}

// Compiles the default encoder graph with default compiler options.
TEST(Decode, DecodesEveryWordOfTheEncoderGraph) {
    const auto schedule = compile(encoder_graph(EncoderConfig{}).value(), CompilerOptions{});
    ASSERT_TRUE(schedule.has_value());
    expect_every_word_decodes(*schedule);
}

// A 1024 x 1024 x 1024 F32 GEMM over 1472 tiles, with its row block chosen by
// choose_gemm_row_block for those sizes.
TEST(Decode, DecodesEveryWordOfA1024CubedF32Gemm) {
    const auto row_block = choose_gemm_row_block(1024, 32, 1024, 64, 1472);
    ASSERT_TRUE(row_block.has_value());
    const auto plan = plan_blocked_gemm({.rows = 1024,
                                         .inner_dimension = 1024,
                                         .columns = 1024,
                                         .block_dimension = 64,
                                         .inner_block_dimension = 32,
                                         .row_block_dimension = *row_block,
                                         .tile_count = 1472,
                                         .data_base = 0xa0000,
                                         .data_limit = VEXA21_DATA_LIMIT,
                                         .data_type = GemmDataType::F32{}});
    ASSERT_TRUE(plan.has_value());
    expect_every_word_decodes(plan->schedule);
}

// A single 1024-row sequence with hidden size 1152 over 16 heads, which gives 72 columns per head,
// on 1472 tiles.
TEST(Decode, DecodesEveryWordOfA1024RowAttentionPlanAndListsOneTileReadably) {
    const auto plan = attention::plan_flash_attention({.batch_size = 1,
                                                       .sequence_length = 1024,
                                                       .hidden_size = 1152,
                                                       .attention_heads = 16,
                                                       .tile_count = 1472,
                                                       .data_base = 0xa0000,
                                                       .data_limit = VEXA21_DATA_LIMIT});
    ASSERT_TRUE(plan.has_value());
    expect_every_word_decodes(plan->schedule);

    // Tile 1's first exchange program: entry first, return last, a send or a receive in between.
    const auto programs = lower_tile_programs(plan->schedule, Topology::m420());
    ASSERT_TRUE(programs.has_value());
    const LoweredTileStep::Exchange* first = nullptr;
    for (const LoweredTileStep& step : (*programs)[1].steps) {
        // Rows no longer than INACTIVE_ROW are skipped, so the first row listed is a real
        // exchange.
        if (step.exchange() != nullptr && step.exchange()->row->size() > INACTIVE_ROW.size()) {
            first = step.exchange();
            break;
        }
    }
    ASSERT_NE(first, nullptr);
    const std::string listing = disassemble(*first->row);
    // rfind with position 0 returns 0 only when the listing begins with the entry line.
    EXPECT_EQ(listing.rfind("    0  @0      41800003  entry\n", 0), 0u) << listing;
    EXPECT_NE(listing.find("  return\n"), std::string::npos) << listing;
    EXPECT_TRUE(listing.find("  send ") != std::string::npos ||
                listing.find("  pic_delay ") != std::string::npos)
        << listing;
    // No line of this row falls back to the raw .word form.
    EXPECT_EQ(listing.find(".word"), std::string::npos) << listing;
}

}  // namespace
}  // namespace vexa::exchange
