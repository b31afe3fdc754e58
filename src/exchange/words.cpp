/*
 * Encodes and classifies exchange instruction words using the shared field table. word_kind
 * identifies a word by exact value for entry and return, then by opcode masks. The builders OR an
 * opcode with placed fields. instruction_advance reads how many cycles a timed word takes, and
 * set_instruction_advance rewrites that for the three delay kinds. The plain builders mask
 * oversized operands down to the field width, while encode_send and rewrite_field refuse them.
 */
#include "vexa/exchange/words.hpp"

#include "word_fields.hpp"

namespace vexa::exchange {
namespace {

using namespace fields;

// Rewrites `field` of `instruction` to `immediate` if it fits.
Result<void> rewrite_field(std::uint32_t& instruction, std::uint32_t immediate, Field field,
                           std::string_view overflow_rule) {
    // A value too large for the field fails with the caller's message instead of being cut to the
    // field's width.
    if (immediate > field.max()) {
        return fail(ExchangeError::Schedule{overflow_rule});
    }
    instruction = field.set(instruction, immediate);
    return {};
}

}  // namespace

WordKind word_kind(std::uint32_t instruction) {
    // Entry and return are exact values and are tested first, so they are classed as such even if
    // they would also match an opcode mask below.
    if (instruction == ROW_ENTRY_WORD) {
        return WordKind::Entry;
    }
    if (instruction == ROW_RETURN_WORD) {
        return WordKind::Return;
    }
    if ((instruction & DELAY_MASK) == DELAY_OPCODE) {
        return WordKind::Delay;
    }
    // PIC and XPIC share PIC_MASK and differ only in opcode, as do send-off and send under
    // SEND_MASK.
    if ((instruction & PIC_MASK) == PIC_OPCODE) {
        return WordKind::PicDelay;
    }
    if ((instruction & PIC_MASK) == XPIC_OPCODE) {
        return WordKind::XpicDelay;
    }
    if ((instruction & SEND_MASK) == SEND_OFF_OPCODE) {
        return WordKind::SendOff;
    }
    if ((instruction & SEND_MASK) == SEND_OPCODE) {
        return WordKind::Send;
    }
    return WordKind::Other;
}

std::uint32_t delay(std::uint32_t cycles) {
    // Cycle values above the field maximum keep only their low 19 bits.
    return DELAY_OPCODE | DELAY_CYCLES.place(cycles);
}

std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return PIC_OPCODE | PIC_A.place(a) | PIC_B.place(b) | PIC_C.place(c);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return XPIC_OPCODE | XPIC_A.place(a) | XPIC_B.place(b) | XPIC_C.place(c);
}

std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                       std::uint32_t base_word) {
    // A send-off count takes twelve bits: the low six in SEND_COUNT, the next six in
    // SEND_OFF_HIGH_COUNT. For example, count_minus_one 100 stores 36 low and 1 high.
    return SEND_OFF_OPCODE | SEND_COUNT.place(count_minus_one) |
           SEND_OFF_HIGH_COUNT.place(count_minus_one >> SEND_COUNT.width) |
           SEND_OFF_BASE_WORD.place(base_word) | DIRECTION.place(direction);
}

Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                  std::uint32_t base_word) {
    // The count field holds six bits, so one send word carries at most 64 words.
    if (count_minus_one > SEND_COUNT.max() || direction > DIRECTION.max() ||
        base_word > SEND_BASE_WORD.max()) {
        return fail(ExchangeError::Schedule{"send instruction operand"});
    }
    return SEND_OPCODE | SEND_COUNT.place(count_minus_one) | SEND_BASE_WORD.place(base_word) |
           DIRECTION.place(direction);
}

std::uint32_t instruction_advance(std::uint32_t instruction) {
    switch (word_kind(instruction)) {
        case WordKind::Delay:
            // Each advance is the stored field plus one, so delay(0) still takes one cycle.
            return DELAY_CYCLES.get(instruction) + 1;
        case WordKind::PicDelay:
            return PIC_A.get(instruction) + 1;
        case WordKind::XpicDelay:
            return XPIC_A.get(instruction) + 1;
        case WordKind::SendOff:
            // Rebuilds the twelve-bit count. For example, high 1 and low 36 give 100, an advance
            // of 101.
            return (SEND_COUNT.get(instruction) |
                    (SEND_OFF_HIGH_COUNT.get(instruction) << SEND_COUNT.width)) +
                   1;
        case WordKind::Send:
            return SEND_COUNT.get(instruction) + 1;
        // Entry, return and unknown words take no cycles.
        case WordKind::Entry:
        case WordKind::Return:
        case WordKind::Other:
            return 0;
    }
    // Reached only for a value outside the listed kinds.
    return 0;
}

Result<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
    // Zero cannot be encoded, since each field stores the advance minus one.
    if (advance == 0) {
        return fail(ExchangeError::Schedule{"zero event advance"});
    }
    std::uint32_t immediate = advance - 1;
    switch (word_kind(instruction)) {
        case WordKind::Delay:
            return rewrite_field(instruction, immediate, DELAY_CYCLES, "delay advance overflow");
        case WordKind::PicDelay:
            return rewrite_field(instruction, immediate, PIC_A, "PIC delay advance overflow");
        case WordKind::XpicDelay:
            return rewrite_field(instruction, immediate, XPIC_A, "XPIC delay advance overflow");
        // Send and send-off advances are their word counts, so rewriting them would change what is
        // sent.
        default:
            return fail(ExchangeError::Schedule{"first scheduled event is not a delay"});
    }
}

Result<void> validate_count(std::uint32_t count) {
    // A count of 0 fails, as does any count above MAX_TRANSFER_WORDS.
    if (count == 0 || count > MAX_TRANSFER_WORDS) {
        return fail(ExchangeError::Count{count});
    }
    return {};
}

}  // namespace vexa::exchange
