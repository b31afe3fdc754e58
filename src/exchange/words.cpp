#include "vexa/exchange/words.hpp"

namespace vexa::exchange {
namespace {

// Opcode masks and values of the word kinds.
constexpr std::uint32_t DELAY_MASK = 0xFFF80000;
constexpr std::uint32_t DELAY_OPCODE = 0x40A00000;
constexpr std::uint32_t PIC_MASK = 0xFC000000;
constexpr std::uint32_t PIC_OPCODE = 0x60000000;
constexpr std::uint32_t XPIC_OPCODE = 0x64000000;
constexpr std::uint32_t SEND_MASK = 0xF8000000;
constexpr std::uint32_t SEND_OFF_OPCODE = 0x70000000;
constexpr std::uint32_t SEND_OPCODE = 0x78000000;

// Advance fields (advance - 1) of the delay kinds, each at its bit position.
constexpr std::uint32_t DELAY_FIELD = 0x0007FFFF;
constexpr std::uint32_t PIC_A_FIELD = 0x03F80000;
constexpr int PIC_A_SHIFT = 19;
constexpr std::uint32_t XPIC_A_FIELD = 0x03FFC000;
constexpr int XPIC_A_SHIFT = 14;

constexpr std::uint32_t SEND_COUNT_FIELD = 0x07E00000;
constexpr int SEND_COUNT_SHIFT = 21;
constexpr std::uint32_t SEND_OFF_HIGH_COUNT_FIELD = 0x000FC000;
constexpr int SEND_OFF_HIGH_COUNT_SHIFT = 14;

// Rewrites the field `mask` (at `shift`) of `instruction` to `immediate` if it fits.
Result<void> rewrite_field(std::uint32_t& instruction, std::uint32_t immediate, std::uint32_t mask,
                           int shift, std::string_view overflow_rule) {
    if (immediate > (mask >> shift)) {
        return fail(ExchangeError::Schedule{overflow_rule});
    }
    instruction = (instruction & ~mask) | (immediate << shift);
    return {};
}

}  // namespace

WordKind word_kind(std::uint32_t instruction) {
    if (instruction == ROW_ENTRY_WORD) {
        return WordKind::Entry;
    }
    if (instruction == ROW_RETURN_WORD) {
        return WordKind::Return;
    }
    if ((instruction & DELAY_MASK) == DELAY_OPCODE) {
        return WordKind::Delay;
    }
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
    return DELAY_OPCODE | (cycles & DELAY_FIELD);
}

std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return PIC_OPCODE | ((a << PIC_A_SHIFT) & PIC_A_FIELD) | ((b << 18) & 0x00040000) |
           (c & 0x0003FFFF);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return XPIC_OPCODE | ((a << XPIC_A_SHIFT) & XPIC_A_FIELD) | ((b << 13) & 0x00002000) |
           (c & 0x00001FFF);
}

std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                       std::uint32_t base_word) {
    return SEND_OFF_OPCODE | ((count_minus_one << SEND_COUNT_SHIFT) & SEND_COUNT_FIELD) |
           (((count_minus_one >> 6) << SEND_OFF_HIGH_COUNT_SHIFT) & SEND_OFF_HIGH_COUNT_FIELD) |
           ((base_word << 3) & 0x00003FF8) | (direction & 7);
}

Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                  std::uint32_t base_word) {
    if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
        return fail(ExchangeError::Schedule{"send instruction operand"});
    }
    return SEND_OPCODE | ((count_minus_one << SEND_COUNT_SHIFT) & SEND_COUNT_FIELD) |
           ((base_word << 3) & 0x001FFFF8) | direction;
}

std::uint32_t instruction_advance(std::uint32_t instruction) {
    switch (word_kind(instruction)) {
        case WordKind::Delay:
            return (instruction & DELAY_FIELD) + 1;
        case WordKind::PicDelay:
            return ((instruction & PIC_A_FIELD) >> PIC_A_SHIFT) + 1;
        case WordKind::XpicDelay:
            return ((instruction & XPIC_A_FIELD) >> XPIC_A_SHIFT) + 1;
        case WordKind::SendOff: {
            std::uint32_t low = (instruction & SEND_COUNT_FIELD) >> SEND_COUNT_SHIFT;
            std::uint32_t high =
                (instruction & SEND_OFF_HIGH_COUNT_FIELD) >> SEND_OFF_HIGH_COUNT_SHIFT;
            return (low | (high << 6)) + 1;
        }
        case WordKind::Send:
            return ((instruction & SEND_COUNT_FIELD) >> SEND_COUNT_SHIFT) + 1;
        case WordKind::Entry:
        case WordKind::Return:
        case WordKind::Other:
            return 0;
    }
    return 0;
}

Result<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
    if (advance == 0) {
        return fail(ExchangeError::Schedule{"zero event advance"});
    }
    std::uint32_t immediate = advance - 1;
    switch (word_kind(instruction)) {
        case WordKind::Delay:
            return rewrite_field(instruction, immediate, DELAY_FIELD, 0, "delay advance overflow");
        case WordKind::PicDelay:
            return rewrite_field(instruction, immediate, PIC_A_FIELD, PIC_A_SHIFT,
                                 "PIC delay advance overflow");
        case WordKind::XpicDelay:
            return rewrite_field(instruction, immediate, XPIC_A_FIELD, XPIC_A_SHIFT,
                                 "XPIC delay advance overflow");
        default:
            return fail(ExchangeError::Schedule{"first scheduled event is not a delay"});
    }
}

Result<void> validate_count(std::uint32_t count) {
    if (count == 0 || count > MAX_TRANSFER_WORDS) {
        return fail(ExchangeError::Count{count});
    }
    return {};
}

}  // namespace vexa::exchange
