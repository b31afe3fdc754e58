/*
 * Decodes one tile's exchange program into send and receive events, appended to the caller's
 * TileExchange. The body between the entry and return words is walked once, with a running cycle
 * count advanced by each instruction. A send is recorded at once and may be extended by a SendOff
 * that directly follows it. A receive is gathered from a source-selecting XpicDelay, a PicDelay
 * and an optional continuation XpicDelay, and only after the walk is it matched to a known layout,
 * which fixes its word count. The first problem found is returned as a DecodeFailure, and nullopt
 * means success.
 */
#include "exchange_events.hpp"

#include <variant>

#include "support/debug.hpp"
#include "vexa/exchange/decode.hpp"
#include "vexa/exchange/m420.hpp"
#include "vexa/exchange/words.hpp"

namespace vexa::device {
namespace {

using D = exchange::DecodedInstruction;
using support::cat;

// Exchange instructions count words, while events carry byte addresses.
constexpr std::uint32_t BYTES_PER_WORD = 4;

// A receive being decoded: what its words said so far, and where they are.
struct PendingReceive {
    // The event fills in as its words arrive: tile and source at the select word, address at the
    // pic word, and its word count only once receive_words accepts the layout.
    ReceiveEvent event;
    std::optional<std::uint32_t> pic_a;
    std::optional<std::uint32_t> continuation_a;
    // Set when the continuation word came before the pic word; receive_words reads this as the
    // short layout, and the pic-first order as the split or long layout.
    bool continuation_before_pic = false;
    std::size_t select_word = 0;
    std::size_t pic_word = 0;
    std::size_t continuation_word = 0;
};

// A receive's words follow one another in the order of its layout.
bool adjacent(const PendingReceive& receive) {
    if (!receive.continuation_a) {
        return receive.pic_word == receive.select_word + 1;
    }
    if (receive.continuation_before_pic) {
        return receive.continuation_word == receive.select_word + 1 &&
               receive.pic_word == receive.select_word + 2;
    }
    return receive.pic_word == receive.select_word + 1 &&
           receive.continuation_word == receive.select_word + 2;
}

// The word count of the receive's layout, or nullopt when it is in none.
std::optional<std::uint32_t> receive_words(const PendingReceive& receive) {
    if (!receive.pic_a || !adjacent(receive)) {
        return std::nullopt;
    }
    // The delays each layout requires depend on the receiving tile's row: a physical tile in row 3
    // gives phase 6 here.
    const std::uint32_t phase = (receive.event.physical / exchange::PHYSICAL_TILES_PER_ROW) * 2;
    const std::uint32_t pic = *receive.pic_a;
    if (!receive.continuation_a) {
        return pic == phase + 51 ? std::optional<std::uint32_t>(1) : std::nullopt;
    }
    const std::uint32_t continuation = *receive.continuation_a;
    // Continuation first: with phase 6 and a continuation delay of 2 the receive takes 3 words,
    // and the pic delay must be 54, so that 54 + 3 equals 51 + 6.
    if (receive.continuation_before_pic) {
        const std::uint32_t count = continuation + 1;
        return count <= exchange::SHORT_RECEIVE_MAX_WORDS && pic + count == 51 + phase
                   ? std::optional(count)
                   : std::nullopt;
    }
    // Pic first: a pic delay one below the single-word value with a zero continuation is the split
    // layout; otherwise the continuation delay is added to the long layout's minimum word count.
    if (pic == phase + 50 && continuation == 0) {
        return exchange::SPLIT_RECEIVE_WORDS;
    }
    return pic == phase + 51 ? std::optional(continuation + exchange::LONG_RECEIVE_MIN_WORDS)
                             : std::nullopt;
}

}  // namespace

std::optional<DecodeFailure> decode_exchange_program(std::span<const std::uint32_t> words,
                                                     std::uint16_t tile, std::uint16_t physical,
                                                     TileExchange& events) {
    // The first and last words frame the program and are not decoded, so the loop only visits the
    // body; a program of just those two words yields no events and a zero horizon.
    if (words.size() < 2 || words.front() != exchange::ROW_ENTRY_WORD ||
        words.back() != exchange::ROW_RETURN_WORD) {
        return DecodeFailure{0, "the program does not run from an entry word to a return word"};
    }
    std::vector<PendingReceive> receives;
    std::uint64_t cycle = 0;
    bool previous_was_send = false;
    for (std::size_t index = 1; index + 1 < words.size(); ++index) {
        const D instruction = exchange::decode(words[index]);
        // A failure is reported at the cycle its word starts, because cycle only advances at the
        // end of each iteration.
        auto failure = [&](std::string_view what) {
            return DecodeFailure{
                cycle, cat("word ", index, " (", exchange::to_string(instruction), ") ", what)};
        };
        bool is_send = false;
        if (const auto* send = std::get_if<D::Send>(&instruction.value)) {
            events.sends.push_back({.tile = tile,
                                    .physical = physical,
                                    .cycle = cycle,
                                    .words = send->count_minus_one + 1,
                                    .address = send->base_word * BYTES_PER_WORD,
                                    .direction = send->direction});
            is_send = true;
        } else if (const auto* more = std::get_if<D::SendOff>(&instruction.value)) {
            // A SendOff only extends a send in the word just before it; every other word, a
            // SendOff included, clears previous_was_send, so two SendOffs in a row fail.
            if (!previous_was_send) {
                return failure("continues no send");
            }
            events.sends.back().words += more->count_minus_one + 1;
            events.sends.back().continuation_direction = more->direction;
        } else if (const auto* xpic = std::get_if<D::XpicDelay>(&instruction.value)) {
            // An XpicDelay naming a tile opens a new receive, selected at this word's cycle plus
            // its delay; the continuation code instead attaches to the latest receive, at most
            // once.
            if (xpic->c != exchange::CONTINUATION_TILE_CODE) {
                PendingReceive& receive = receives.emplace_back();
                receive.event = {.tile = tile,
                                 .physical = physical,
                                 .source_physical = xpic->c,
                                 .select_cycle = cycle + xpic->a};
                receive.select_word = index;
            } else if (receives.empty() || receives.back().continuation_a) {
                return failure("continues no receive");
            } else {
                PendingReceive& receive = receives.back();
                receive.continuation_a = xpic->a;
                receive.continuation_before_pic = !receive.pic_a.has_value();
                receive.continuation_word = index;
            }
        } else if (const auto* pic = std::get_if<D::PicDelay>(&instruction.value)) {
            // A PicDelay belongs to the latest receive and may be given only once; its c field is
            // a word index into the receive window, so c equal to the window's base word plus 2
            // gives RECEIVE_WINDOW_BASE + 8.
            if (receives.empty() || receives.back().pic_a ||
                pic->c < exchange::RECEIVE_WINDOW_BASE_WORD) {
                return failure("names no receive into the exchange window");
            }
            PendingReceive& receive = receives.back();
            receive.pic_a = pic->a;
            receive.pic_word = index;
            receive.event.address =
                std::uint64_t{pic->c - exchange::RECEIVE_WINDOW_BASE_WORD} * BYTES_PER_WORD +
                exchange::RECEIVE_WINDOW_BASE;
        } else if (!std::holds_alternative<D::Delay>(instruction.value)) {
            return failure("is not an exchange instruction of a program body");
        }
        previous_was_send = is_send;
        cycle += instruction.advance();
    }
    // Receives are resolved in the order their select words appear; the first one with no known
    // layout ends decoding at its select cycle.
    for (PendingReceive& receive : receives) {
        const auto count = receive_words(receive);
        if (!count) {
            return DecodeFailure{
                receive.event.select_cycle,
                cat("the receive selecting physical tile ", receive.event.source_physical,
                    " has no receive layout the fabric knows")};
        }
        receive.event.words = *count;
        events.receives.push_back(receive.event);
    }
    events.horizon = cycle;
    return std::nullopt;
}

}  // namespace vexa::device
