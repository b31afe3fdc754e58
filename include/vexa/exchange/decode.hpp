// The exchange word disassembler: the inverse of the word builders in words.hpp.
//
// `decode` turns one 32-bit word into a tagged record of its instruction and fields; `to_string`
// prints one decoded word on one line (addresses in hexadecimal), and `disassemble` lists a whole
// row or program, one word a line with the cycle at which it starts:
//
//   std::string listing = exchange::disassemble(program_words);
//   //    0  @0      41800003  entry
//   //    1  @0      40a0008b  delay 139 (140 cycles)
//   //    2  @140    78002001  send 1 words from 0x1000 dir 1
//
// Decoding never fails: a word that matches no instruction decodes as `Other`, and every decoded
// record keeps its raw word so that nothing is lost (for example bit 20 of a send-off word, which
// the builders leave 0).
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <variant>

namespace vexa::exchange {

struct DecodedInstruction {
    struct Entry {
        bool operator==(const Entry&) const = default;
    };
    struct Return {
        bool operator==(const Return&) const = default;
    };
    // Waits `cycles` + 1 cycles.
    struct Delay {
        std::uint32_t cycles = 0;
        bool operator==(const Delay&) const = default;
    };
    // Waits `a` + 1 cycles; `c` is the receive word address (0x14000 + offset into the window).
    struct PicDelay {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        std::uint32_t c = 0;
        bool operator==(const PicDelay&) const = default;
    };
    // Waits `a` + 1 cycles; `c` is the sending tile's physical number, or 1600 for the
    // continuation of a long receive.
    struct XpicDelay {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        std::uint32_t c = 0;
        bool operator==(const XpicDelay&) const = default;
    };
    // Continues a transfer with `count_minus_one` + 1 words (12-bit count).
    struct SendOff {
        std::uint32_t count_minus_one = 0;
        std::uint32_t direction = 0;
        std::uint32_t base_word = 0;
        bool operator==(const SendOff&) const = default;
    };
    // Sends `count_minus_one` + 1 words from word address `base_word` of the sender's memory.
    struct Send {
        std::uint32_t count_minus_one = 0;
        std::uint32_t direction = 0;
        std::uint32_t base_word = 0;
        bool operator==(const Send&) const = default;
    };
    // A word no builder emits (the inactive row's first two words, for example).
    struct Other {
        bool operator==(const Other&) const = default;
    };
    using Variant = std::variant<Entry, Return, Delay, PicDelay, XpicDelay, SendOff, Send, Other>;

    // The raw word.
    std::uint32_t word = 0;
    Variant value;

    // The cycles the word occupies in the timing model.
    std::uint32_t advance() const;

    bool operator==(const DecodedInstruction&) const = default;
};

// The instruction `word` encodes; the fields are exactly the builder's arguments masked to their
// widths.
DecodedInstruction decode(std::uint32_t word);

// One line, for example "send 64 words from 0x1000 dir 3" or "pic_delay 51 b=0 c=0x14000 [0x50000]
// (52 cycles)".
std::string to_string(const DecodedInstruction& instruction);
std::ostream& operator<<(std::ostream& os, const DecodedInstruction& instruction);

// Every word of `words` on its own line: index, start cycle, raw word and its decoded text. The
// cycle counts the advances of the words before it, from 0 (saturating at 2^64 - 1).
std::string disassemble(std::span<const std::uint32_t> words);

}  // namespace vexa::exchange
