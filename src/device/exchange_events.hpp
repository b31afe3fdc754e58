// One tile's exchange program for one epoch, decoded into the sends and receives the fabric runs.
//
// Every word starts when the advances of the words before it have passed (cycle 0 is the start
// of the epoch on every tile). A send word starting at cycle s sends count words from its word
// address; a continuation word adds to the send just before it. A receive selects a sending
// tile with an XPIC delay (a, c) starting at cycle t, at cycle t + a; the PIC delay after it
// names the word address where the data lands, and the continuation XPIC delay (c = 1600) and the
// PIC delay's length together give the word count:
//
//   layout                                             count
//   xpic(src) pic(phase + 51)                          1
//   xpic(src) xpic(n - 1, 1600) pic(51 - n + phase)    n <= 51
//   xpic(src) pic(phase + 50) xpic(0, 1600)            52
//   xpic(src) pic(phase + 51) xpic(n - 53, 1600)       n >= 53
//
// where phase is twice the receiving tile's physical row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::device {

struct SendEvent {
    std::uint16_t tile = 0;
    std::uint16_t physical = 0;
    std::uint64_t cycle = 0;
    std::uint32_t words = 0;
    std::uint32_t address = 0;
    std::uint32_t direction = 0;
    // The direction of the continuation, if the send has one.
    std::optional<std::uint32_t> continuation_direction;
};

struct ReceiveEvent {
    std::uint16_t tile = 0;
    std::uint16_t physical = 0;
    std::uint32_t source_physical = 0;
    std::uint64_t select_cycle = 0;
    std::uint32_t words = 0;
    std::uint64_t address = 0;
};

struct TileExchange {
    std::vector<SendEvent> sends;
    std::vector<ReceiveEvent> receives;
    // The cycles the program lasts: the sum of its words' advances.
    std::uint64_t horizon = 0;
};

// The events of `words` run on logical `tile` (physical number `physical`); on failure, why the
// fabric cannot run the words (the word index and what is wrong).
struct DecodeFailure {
    std::uint64_t cycle = 0;
    std::string text;
};
[[nodiscard]] std::optional<DecodeFailure> decode_exchange_program(
    std::span<const std::uint32_t> words, std::uint16_t tile, std::uint16_t physical,
    TileExchange& events);

}  // namespace vexa::device
