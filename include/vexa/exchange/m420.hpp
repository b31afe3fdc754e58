// Hardware facts of the m420 board and of the exchange fabric's timing model, in one place.
//
// Physical tile numbers are bit fields: bits 0..1 the position inside a group of four tiles,
// bits 2..5 the raw column (0..15), bits 6..10 the row (0..22 on the m420 board), so a row holds 64
// physical numbers. Cycle values count from cycle 0, the common start of an exchange step on all
// tiles.
#pragma once

#include <cstdint>

namespace vexa::exchange {

// --- The m420 board -------------------------------------------------------------------------

// Tiles on the board; physical numbers 0..1471 are each used once.
inline constexpr std::uint16_t M420_TILE_COUNT = 1472;
// Rows of tiles; one block of logical tile pairs fills one column group across all rows.
inline constexpr std::uint16_t M420_ROWS = 23;
// Physical numbers per row (the row is physical / 64).
inline constexpr std::uint16_t PHYSICAL_TILES_PER_ROW = 64;

// Bounds of `time_to_mux` over all ordered pairs of distinct m420 tiles.
inline constexpr std::int32_t M420_MIN_TIME_TO_MUX = -78;
inline constexpr std::int32_t M420_MAX_TIME_TO_MUX = 112;

// --- Fabric timing model --------------------------------------------------------------------

// Point-to-point data reaches the receiver's multiplexer at this cycle.
inline constexpr std::int32_t POINT_TO_POINT_ARRIVAL_CYCLE = 112;
// A point-to-point sender waits 111 - time_to_mux cycles, so its first send starts at
// 112 - time_to_mux.
inline constexpr std::int32_t SENDER_DELAY_BASE = 111;
// Sender delays the encoder accepts: -1 means "no delay word", the largest fills a delay word.
inline constexpr std::int32_t MIN_SENDER_DELAY = -1;
inline constexpr std::int32_t MAX_SENDER_DELAY = 0x7FFFF;
// Words carried by the first send word; the rest of a transfer goes in one send-off word.
inline constexpr std::uint32_t FIRST_PACKET_WORDS = 64;
// A sender row lasts at least TRAILING_DELAY_BASE + 2 cycles: trailing delay = 4 - delay - count.
inline constexpr std::int32_t TRAILING_DELAY_BASE = 4;
// Receive layouts: counts up to 51 words, exactly 52 words, and 53 words or more.
inline constexpr std::uint32_t SHORT_RECEIVE_MAX_WORDS = 51;
inline constexpr std::uint32_t SPLIT_RECEIVE_WORDS = 52;
inline constexpr std::uint32_t LONG_RECEIVE_MIN_WORDS = 53;
// `c` of the second XPIC delay of a receiver row.
inline constexpr std::uint32_t CONTINUATION_TILE_CODE = 1600;
// Every received byte lands in the receive window [0x50000, 0x58000) of the receiving tile.
inline constexpr std::uint32_t RECEIVE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t RECEIVE_WINDOW_BASE_WORD = RECEIVE_WINDOW_BASE / 4;
inline constexpr std::uint32_t RECEIVE_WINDOW_WORDS = 0x2000;
// Largest multicast start cycle and receive cycle (a 12-bit XPIC delay field).
inline constexpr std::uint32_t MAX_MULTICAST_CYCLE = 4095;
// Send direction code meaning "both directions", used by multicast sends.
inline constexpr std::uint32_t DIRECTION_BOTH = 3;

}  // namespace vexa::exchange
