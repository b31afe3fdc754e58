// One tile's exchange program for one epoch, decoded into the sends and receives the fabric runs.
//
// Every word starts when the advances of the words before it have passed (cycle 0 is the start of
// the epoch on every tile). A send word starting at cycle s sends its count of words from its word
// address; a continuation word (send-off) adds to the send just before it. A receive selects a
// sending tile with an XPIC delay (a, c) starting at cycle t, at cycle t + a; the PIC delay after
// it names the word address where the data lands, and the continuation XPIC delay (c = 1600) and
// the PIC delay's length together give the word count:
//
//   layout                                             count
//   xpic(src) pic(phase + 51)                          1
//   xpic(src) xpic(n - 1, 1600) pic(51 - n + phase)    n <= 51
//   xpic(src) pic(phase + 50) xpic(0, 1600)            52
//   xpic(src) pic(phase + 51) xpic(n - 53, 1600)       n >= 53
//
// where phase is twice the receiving tile's physical row, with the receive's words adjacent in that
// order. Fields no word uses here (a delay's `b` bit, a continuation's source address and bit 20)
// must be 0: the encoder leaves them so, and a program that sets them is not one it wrote.
//
//   std::vector<SendEvent> sends;
//   std::vector<ReceiveEvent> receives;
//   auto horizon = decode_program_events(words, tile, physical, sends, receives);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::exchange {

struct SendEvent {
    std::uint16_t tile = 0;
    std::uint16_t physical = 0;
    std::uint64_t cycle = 0;
    std::uint32_t words = 0;
    // The byte address the send reads from.
    std::uint32_t address = 0;
    // The direction codes of the send word and of its continuation, if any.
    std::uint32_t direction = 0;
    std::optional<std::uint32_t> continuation_direction;

    bool operator==(const SendEvent&) const = default;
};

struct ReceiveEvent {
    std::uint16_t tile = 0;
    std::uint16_t physical = 0;
    std::uint32_t source_physical = 0;
    std::uint64_t select_cycle = 0;
    std::uint32_t words = 0;
    // The byte address the data lands at, in the exchange window.
    std::uint32_t address = 0;

    bool operator==(const ReceiveEvent&) const = default;
};

// Why the fabric cannot run a program: the cycle it got to and what is wrong ("word 3 (...)
// continues no send").
struct EventDecodeFailure {
    std::uint64_t cycle = 0;
    std::string text;

    bool operator==(const EventDecodeFailure&) const = default;
};

// Appends the sends and receives of `words`, run on logical `tile` (physical tile `physical`), to
// `sends` and `receives`, and returns the cycles the program lasts (the sum of its words'
// advances). On failure nothing is appended.
[[nodiscard]] std::expected<std::uint64_t, EventDecodeFailure> decode_program_events(
    std::span<const std::uint32_t> words, std::uint16_t tile, std::uint16_t physical,
    std::vector<SendEvent>& sends, std::vector<ReceiveEvent>& receives);

}  // namespace vexa::exchange
