// The bit fields of the exchange instruction words: one table that the builders, the address
// patchers, the timing and the decoder all read, so a field's position is written down once.
// Layouts are listed in vexa/exchange/words.hpp.
#pragma once

#include <cstdint>

namespace vexa::exchange::fields {

// `width` bits starting at bit `low`.
struct Field {
    int low = 0;
    int width = 0;

    // The largest value the field holds.
    constexpr std::uint32_t max() const { return (std::uint32_t{1} << width) - 1; }
    // The field's bits in place.
    constexpr std::uint32_t mask() const { return max() << low; }
    constexpr std::uint32_t get(std::uint32_t word) const { return (word >> low) & max(); }
    // `value` masked to the field's width, in place.
    constexpr std::uint32_t place(std::uint32_t value) const { return (value & max()) << low; }
    // `word` with the field replaced by `value` (masked to the field's width).
    constexpr std::uint32_t set(std::uint32_t word, std::uint32_t value) const {
        return (word & ~mask()) | place(value);
    }
};

// Opcodes: the bits a kind's words share, and which bits they occupy.
inline constexpr std::uint32_t DELAY_MASK = 0xFFF80000;
inline constexpr std::uint32_t DELAY_OPCODE = 0x40A00000;
inline constexpr std::uint32_t PIC_MASK = 0xFC000000;
inline constexpr std::uint32_t PIC_OPCODE = 0x60000000;
inline constexpr std::uint32_t XPIC_OPCODE = 0x64000000;
inline constexpr std::uint32_t SEND_MASK = 0xF8000000;
inline constexpr std::uint32_t SEND_OFF_OPCODE = 0x70000000;
inline constexpr std::uint32_t SEND_OPCODE = 0x78000000;

// delay: cycles (the advance minus one).
inline constexpr Field DELAY_CYCLES{0, 19};

// PIC delay: a (the advance minus one), b, c (the receive word address).
inline constexpr Field PIC_A{19, 7};
inline constexpr Field PIC_B{18, 1};
inline constexpr Field PIC_C{0, 18};
// The low 13 bits of a PIC delay's `c`: the word offset into the receive window.
inline constexpr Field PIC_WINDOW_OFFSET{0, 13};

// XPIC delay: a (the advance minus one), b, c (the sending tile's physical number, or 1600).
inline constexpr Field XPIC_A{14, 12};
inline constexpr Field XPIC_B{13, 1};
inline constexpr Field XPIC_C{0, 13};

// send and send-off: the word count minus one (send-off adds six high bits), the base word
// address and the direction.
inline constexpr Field SEND_COUNT{21, 6};
inline constexpr Field SEND_OFF_HIGH_COUNT{14, 6};
inline constexpr Field SEND_BASE_WORD{3, 18};
inline constexpr Field SEND_OFF_BASE_WORD{3, 11};
inline constexpr Field DIRECTION{0, 3};

}  // namespace vexa::exchange::fields
