// Rows: the fixed 9-word instruction sequences of one tile's part in one exchange, and the
// operations that place a row in memory and in time.
//
// A row is `ROW_ENTRY_WORD`, its timed words, `ROW_RETURN_WORD`, then zeros. Cycle 0 is the common
// start of the exchange step; every word starts when the advances of the words before it have
// elapsed. The stored form of a point-to-point receiver row differs: word 0 holds a patch index and
// the instruction words start at word 1 (see `finalize_point_receiver`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vexa/exchange/error.hpp"

namespace vexa::exchange {

inline constexpr std::size_t ROW_WORDS = 9;
using Row = std::array<std::uint32_t, ROW_WORDS>;

// Writes the word address of `byte_address` into the first send word of `row` (a send-off keeps
// base 0); fails with `Address{byte_address}` when it is unaligned, above the 18-bit word field, or
// the row has no send word.
[[nodiscard]] Result<void> patch_sender_address(Row& row, std::uint32_t byte_address);

// Points the first PIC delay of `row` at `byte_address` in the receive window; fails with
// `Address{byte_address}` when it is unaligned, outside [0x50000, 0x58000), or the row has no PIC
// delay.
[[nodiscard]] Result<void> patch_receiver_address(Row& row, std::uint32_t byte_address);

// The executable form of a stored point-to-point receiver row: words 1..8 then 0, with
// `source_physical` in the low 13 bits of the word named by the patch index; fails with "point
// receiver patch index" when the index is 8 or more or source_physical exceeds 0x1FFF.
[[nodiscard]] Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical);

// Delays every event of `row` by `cycles` by inserting a delay word after the entry word; fails
// with "plan offset entry", "plan offset return" or "plan offset range".
[[nodiscard]] Result<void> offset_plan(Row& row, std::uint32_t cycles);

// The event horizon of `words` (the sum of their advances); fails with "plan event horizon
// overflow" when it does not fit 32 bits.
[[nodiscard]] Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

}  // namespace vexa::exchange
