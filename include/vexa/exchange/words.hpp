// The 32-bit exchange instruction words, their timing and the transfer-size check.
//
// Every word occupies an "advance" of cycles in the timing model; a row or program lasts the sum
// of its words' advances. Layouts (bit 31 is the most significant):
//
//   entry       0x41800003                                                advance 0
//   return      0x43a00000                                                advance 0
//   delay       0x40A00000 | cycles[18:0]                                 cycles + 1
//   PIC delay   011000 a[25:19] b[18] c[17:0]                             a + 1
//   XPIC delay  011001 a[25:14] b[13] c[12:0]                             a + 1
//   send-off    01110 n_low[26:21] 0[20] n_high[19:14] base[13:3] dir[2:0]  n + 1
//   send        01111 n[26:21] base_word[20:3] dir[2:0]                   n + 1
//
// where n is the word count minus one. Any other word has advance 0. Builders mask their inputs to
// the field widths; only `encode_send` checks them.
#pragma once

#include <cstdint>

#include "vexa/exchange/error.hpp"

namespace vexa::exchange {

// First word of every row.
inline constexpr std::uint32_t ROW_ENTRY_WORD = 0x41800003;
// Last instruction word of every row and program.
inline constexpr std::uint32_t ROW_RETURN_WORD = 0x43a00000;

// The kinds of word the encoder emits; `Other` is any word that matches none of them.
enum class WordKind : std::uint8_t {
    Entry,
    Return,
    Delay,
    PicDelay,
    XpicDelay,
    SendOff,
    Send,
    Other
};

// The kind of `instruction` (delays, then send-off, then send are tested in that order).
WordKind word_kind(std::uint32_t instruction);

// A delay word waiting `cycles` + 1 cycles (19-bit field).
std::uint32_t delay(std::uint32_t cycles);
// A PIC delay word: `a` 7 bits (advance a + 1), `b` 1 bit, `c` 18 bits (receive word address).
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
// An XPIC delay word: `a` 12 bits (advance a + 1), `b` 1 bit, `c` 13 bits (sending tile or 1600).
std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
// A send-off word continuing a transfer by `count_minus_one` + 1 words (12 bits, split in two).
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                       std::uint32_t base_word);
// A send word of `count_minus_one` + 1 words from `base_word`; fails with "send instruction
// operand" when count_minus_one > 63, direction > 7 or base_word > 0x3FFFF.
[[nodiscard]] Result<std::uint32_t> encode_send(std::uint32_t count_minus_one,
                                                std::uint32_t direction, std::uint32_t base_word);

// The cycles `instruction` occupies.
std::uint32_t instruction_advance(std::uint32_t instruction);
// Rewrites the advance of a delay, PIC delay or XPIC delay word in place; the word is unchanged
// when the advance is 0, does not fit the word's field, or the word is not a delay.
[[nodiscard]] Result<void> set_instruction_advance(std::uint32_t& instruction,
                                                   std::uint32_t advance);

// Fails with `Count{count}` unless 1 <= count <= MAX_TRANSFER_WORDS.
[[nodiscard]] Result<void> validate_count(std::uint32_t count);

}  // namespace vexa::exchange
