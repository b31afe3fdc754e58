/*
 * Turns 32-bit exchange instruction words into a tagged variant and prints them as text. decode
 * classifies a word with word_kind, pulls out that kind's fields and keeps the raw word alongside.
 * The printers show the field values, with byte addresses as base words times four, and for the
 * three delay kinds they add the cycles the word advances. disassemble walks a whole program, one
 * line per word with its index, its starting cycle and its raw hex.
 */
#include "vexa/exchange/decode.hpp"

#include <iomanip>
#include <sstream>

#include "support/overloaded.hpp"
#include "vexa/exchange/m420.hpp"
#include "vexa/exchange/words.hpp"
#include "word_fields.hpp"

namespace vexa::exchange {
namespace {

DecodedInstruction::Variant decode_value(std::uint32_t word) {
    using D = DecodedInstruction;
    using namespace fields;
    switch (word_kind(word)) {
        case WordKind::Entry:
            return D::Entry{};
        case WordKind::Return:
            return D::Return{};
        case WordKind::Delay:
            return D::Delay{.cycles = DELAY_CYCLES.get(word)};
        case WordKind::PicDelay:
            return D::PicDelay{.a = PIC_A.get(word), .b = PIC_B.get(word), .c = PIC_C.get(word)};
        case WordKind::XpicDelay:
            return D::XpicDelay{
                .a = XPIC_A.get(word), .b = XPIC_B.get(word), .c = XPIC_C.get(word)};
        case WordKind::SendOff:
            return D::SendOff{
                .count_minus_one =
                    SEND_COUNT.get(word) | (SEND_OFF_HIGH_COUNT.get(word) << SEND_COUNT.width),
                .direction = DIRECTION.get(word),
                .base_word = SEND_OFF_BASE_WORD.get(word)};
        case WordKind::Send:
            return D::Send{.count_minus_one = SEND_COUNT.get(word),
                           .direction = DIRECTION.get(word),
                           .base_word = SEND_BASE_WORD.get(word)};
        // Words of no known kind become Other; the raw word kept in DecodedInstruction is what
        // they print.
        case WordKind::Other:
            break;
    }
    return D::Other{};
}

void print_hex(std::ostream& os, std::uint64_t value) {
    os << "0x" << std::hex << value << std::dec;
}

void print_cycles(std::ostream& os, std::uint32_t advance) {
    // Picks "cycle" for exactly 1 and "cycles" otherwise.
    os << " (" << advance << (advance == 1 ? " cycle)" : " cycles)");
}

void print_value(std::ostream& os, const DecodedInstruction& instruction) {
    using D = DecodedInstruction;
    using namespace fields;
    std::visit(support::Overloaded{
                   [&](const D::Entry&) { os << "entry"; },
                   [&](const D::Return&) { os << "return"; },
                   [&](const D::Delay& d) { os << "delay " << d.cycles; },
                   [&](const D::PicDelay& d) {
                       os << "pic_delay " << d.a << " b=" << d.b << " c=";
                       print_hex(os, d.c);
                       // Targets at or above the receive window base also get their byte address,
                       // the word number times four, in brackets.
                       if (d.c >= RECEIVE_WINDOW_BASE_WORD) {
                           os << " [";
                           // Widened to 64 bits before the multiply, so times four cannot wrap in
                           // 32 bits.
                           print_hex(os, std::uint64_t{d.c} * 4);
                           os << "]";
                       }
                   },
                   [&](const D::XpicDelay& d) {
                       os << "xpic_delay " << d.a << " b=" << d.b << " c=" << d.c;
                   },
                   [&](const D::SendOff& s) {
                       os << "send_off " << s.count_minus_one + 1 << " words from ";
                       print_hex(os, std::uint64_t{s.base_word} * 4);
                       os << " dir " << s.direction;
                   },
                   [&](const D::Send& s) {
                       os << "send " << s.count_minus_one + 1 << " words from ";
                       print_hex(os, std::uint64_t{s.base_word} * 4);
                       os << " dir " << s.direction;
                   },
                   [&](const D::Other&) {
                       // Unknown words print as raw data in hex.
                       os << ".word ";
                       print_hex(os, instruction.word);
                   },
               },
               instruction.value);
}

}  // namespace

std::uint32_t DecodedInstruction::advance() const {
    // Computed from the raw word, so every kind, Other included, has an advance.
    return instruction_advance(word);
}

DecodedInstruction decode(std::uint32_t word) {
    return DecodedInstruction{.word = word, .value = decode_value(word)};
}

std::ostream& operator<<(std::ostream& os, const DecodedInstruction& instruction) {
    print_value(os, instruction);
    // Only the three delay kinds append their cycle count.
    const bool timed = std::holds_alternative<DecodedInstruction::Delay>(instruction.value) ||
                       std::holds_alternative<DecodedInstruction::PicDelay>(instruction.value) ||
                       std::holds_alternative<DecodedInstruction::XpicDelay>(instruction.value);
    if (timed) {
        print_cycles(os, instruction.advance());
    }
    return os;
}

std::string to_string(const DecodedInstruction& instruction) {
    std::ostringstream os;
    os << instruction;
    return os.str();
}

std::string disassemble(std::span<const std::uint32_t> words) {
    std::ostringstream os;
    std::uint64_t cycle = 0;
    for (std::size_t index = 0; index < words.size(); ++index) {
        const DecodedInstruction instruction = decode(words[index]);
        // Columns are the index right-aligned in 5, the start cycle left-aligned in 7, and the
        // word as 8 zero-padded hex digits. Fill and base are reset before the decoded text.
        os << std::setw(5) << index << "  @" << std::left << std::setw(7) << cycle << std::right
           << std::hex << std::setfill('0') << std::setw(8) << instruction.word << std::dec
           << std::setfill(' ') << "  " << instruction << '\n';
        const std::uint32_t advance = instruction.advance();
        // Each line shows the cycle its word starts at; a word advancing 3 at @0 puts the next at
        // @3. The running total stops at UINT64_MAX instead of wrapping.
        cycle = cycle > UINT64_MAX - advance ? UINT64_MAX : cycle + advance;
    }
    return os.str();
}

}  // namespace vexa::exchange
