/*
 * Decodes one tile's exchange program into timed send and receive events. The program must open
 * with the row entry word and close with the row return word. Each body word advances a cycle
 * counter, so every event carries the cycle its word starts at. Send words become send events that
 * an immediately following send-off word can lengthen. Receives are built from a select word, a
 * PIC delay naming the window address and an optional continuation, and their word count is read
 * off the layout after the walk. On any failure both output vectors are left as they were.
 */
#include "vexa/exchange/events.hpp"

#include <variant>

#include "support/debug.hpp"
#include "vexa/exchange/decode.hpp"
#include "vexa/exchange/m420.hpp"
#include "vexa/exchange/words.hpp"

namespace vexa::exchange {
namespace {

using D = DecodedInstruction;
using support::cat;

// Converts the word addresses found in instructions into byte addresses.
constexpr std::uint32_t BYTES_PER_WORD = 4;
// The bit between the two halves of a send-off word's count, which the encoder leaves 0.
constexpr std::uint32_t SEND_OFF_BIT_20 = 1U << 20;

// A receive being decoded: what its words said so far, and where they are.
struct PendingReceive {
    ReceiveEvent event;
    // Each stays empty until its word is seen; a missing pic_a makes the receive fit no layout.
    std::optional<std::uint32_t> pic_a;
    std::optional<std::uint32_t> continuation_a;
    // Set when the continuation word came before any PIC delay, which picks the layout.
    bool continuation_before_pic = false;
    // Word indexes within the program, checked by adjacent.
    std::size_t select_word = 0;
    std::size_t pic_word = 0;
    std::size_t continuation_word = 0;
};

// A field the encoder always leaves 0 and the fabric gives no meaning here: a delay word's `b`
// bit, a send-off's bit 20 or its source address (a continuation reads on from where its send
// word stopped).
std::optional<std::string_view> unused_field_set(const D& instruction) {
    // Any nonzero unused field rejects the whole program.
    if (const auto* pic = std::get_if<D::PicDelay>(&instruction.value); pic && pic->b != 0) {
        return "the PIC delay's b bit";
    }
    if (const auto* xpic = std::get_if<D::XpicDelay>(&instruction.value); xpic && xpic->b != 0) {
        return "the XPIC delay's b bit";
    }
    if (const auto* more = std::get_if<D::SendOff>(&instruction.value)) {
        if (more->base_word != 0) {
            return "the continuation's source address";
        }
        if ((instruction.word & SEND_OFF_BIT_20) != 0) {
            return "bit 20 of the continuation";
        }
    }
    return std::nullopt;
}

// A receive's words follow one another in the order of its layout.
bool adjacent(const PendingReceive& receive) {
    // Without a continuation, the PIC delay must directly follow the select word. With one, the
    // three words must be consecutive, as select, continuation, PIC or as select, PIC,
    // continuation.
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

// The word count of the receive's layout (see the table in the header), or nullopt when it is in
// none.
std::optional<std::uint32_t> receive_words(const PendingReceive& receive) {
    if (!receive.pic_a || !adjacent(receive)) {
        return std::nullopt;
    }
    // Twice the receiving tile's row number, so a physical tile in row 1 gives 2.
    const std::uint32_t phase =
        static_cast<std::uint32_t>(receive.event.physical / PHYSICAL_TILES_PER_ROW) * 2;
    const std::uint32_t pic = *receive.pic_a;
    if (!receive.continuation_a) {
        // With no continuation, only a PIC a of phase + 51 is valid, and it gives 1 word; in row 1
        // that needs a = 53.
        return pic == phase + 51 ? std::optional<std::uint32_t>(1) : std::nullopt;
    }
    const std::uint32_t continuation = *receive.continuation_a;
    if (receive.continuation_before_pic) {
        // Continuation first: count is the continuation's a + 1, capped by
        // SHORT_RECEIVE_MAX_WORDS, and the PIC a must make up the rest of 51 + phase. In row 0, a
        // continuation a of 3 gives 4 words and needs a PIC a of 47.
        const std::uint32_t count = continuation + 1;
        return count <= SHORT_RECEIVE_MAX_WORDS && pic + count == 51 + phase ? std::optional(count)
                                                                             : std::nullopt;
    }
    // PIC first with a of phase + 50 and a zero continuation is the fixed-size split layout.
    if (pic == phase + 50 && continuation == 0) {
        return SPLIT_RECEIVE_WORDS;
    }
    // PIC first with a of phase + 51: the count is the continuation's a plus
    // LONG_RECEIVE_MIN_WORDS.
    return pic == phase + 51 ? std::optional(continuation + LONG_RECEIVE_MIN_WORDS) : std::nullopt;
}

// The program's events, appended to `sends` and to `receives` (as pending receives).
std::expected<std::uint64_t, EventDecodeFailure> decode_words(
    std::span<const std::uint32_t> words, std::uint16_t tile, std::uint16_t physical,
    std::vector<SendEvent>& sends, std::size_t first_send, std::vector<PendingReceive>& receives) {
    // The framing words are checked first, and a failure here is reported at cycle 0.
    if (words.size() < 2 || words.front() != ROW_ENTRY_WORD || words.back() != ROW_RETURN_WORD) {
        return std::unexpected(
            EventDecodeFailure{0, "the program does not run from an entry word to a return word"});
    }
    std::uint64_t cycle = 0;
    bool previous_was_send = false;
    // Walks only the body, skipping the entry and return words.
    for (std::size_t index = 1; index + 1 < words.size(); ++index) {
        const D instruction = decode(words[index]);
        // Built only on failure: formatting on every word would dominate the decoding.
        const auto failure = [&](std::string_view what) {
            return std::unexpected(EventDecodeFailure{
                cycle, cat("word ", index, " (", to_string(instruction), ") ", what)});
        };
        if (auto field = unused_field_set(instruction)) {
            return failure(cat("sets ", *field, ", which no word uses"));
        }
        bool is_send = false;
        if (const auto* send = std::get_if<D::Send>(&instruction.value)) {
            sends.push_back({.tile = tile,
                             .physical = physical,
                             .cycle = cycle,
                             .words = send->count_minus_one + 1,
                             .address = send->base_word * BYTES_PER_WORD,
                             .direction = send->direction});
            is_send = true;
        } else if (const auto* more = std::get_if<D::SendOff>(&instruction.value)) {
            // A send-off must directly follow a send word of this same program. Because a send-off
            // leaves previous_was_send false, two send-offs in a row fail.
            if (!previous_was_send || sends.size() == first_send) {
                return failure("continues no send");
            }
            // Lengthens that send: a 4-word send followed by a send-off with count_minus_one 1
            // gives 6 words.
            sends.back().words += more->count_minus_one + 1;
            sends.back().continuation_direction = more->direction;
        } else if (const auto* xpic = std::get_if<D::XpicDelay>(&instruction.value)) {
            if (xpic->c != CONTINUATION_TILE_CODE) {
                // A select word opens a new receive from physical tile c, selected a cycles after
                // the word's own start cycle.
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
            // A PIC delay attaches to the latest receive that has no PIC yet, and its target must
            // lie in the exchange window.
            if (receives.empty() || receives.back().pic_a || pic->c < RECEIVE_WINDOW_BASE_WORD) {
                return failure("names no receive into the exchange window");
            }
            PendingReceive& receive = receives.back();
            receive.pic_a = pic->a;
            receive.pic_word = index;
            // Counts from the window base: c two words past RECEIVE_WINDOW_BASE_WORD gives
            // RECEIVE_WINDOW_BASE + 8.
            receive.event.address =
                (pic->c - RECEIVE_WINDOW_BASE_WORD) * BYTES_PER_WORD + RECEIVE_WINDOW_BASE;
        } else if (!std::holds_alternative<D::Delay>(instruction.value)) {
            return failure("is not an exchange instruction of a program body");
        }
        previous_was_send = is_send;
        cycle += instruction.advance();
    }
    // The body's total cycle length, which callers use as the program's horizon.
    return cycle;
}

}  // namespace

std::expected<std::uint64_t, EventDecodeFailure> decode_program_events(
    std::span<const std::uint32_t> words, std::uint16_t tile, std::uint16_t physical,
    std::vector<SendEvent>& sends, std::vector<ReceiveEvent>& receives) {
    // Marks where this program's sends begin, both for the rollback and for the send-off check.
    const std::size_t first_send = sends.size();
    // Scratch kept per thread, so that decoding millions of programs allocates once.
    thread_local std::vector<PendingReceive> pending;
    pending.clear();
    const auto horizon = decode_words(words, tile, physical, sends, first_send, pending);
    if (!horizon) {
        // Drops the sends this program appended, so a failed decode leaves sends as it was.
        sends.resize(first_send);
        return horizon;
    }
    for (PendingReceive& receive : pending) {
        const std::optional<std::uint32_t> count = receive_words(receive);
        if (!count) {
            sends.resize(first_send);
            // Reported at the receive's select cycle, since a layout spans several words.
            return std::unexpected(EventDecodeFailure{
                receive.event.select_cycle,
                cat("the receive selecting physical tile ", receive.event.source_physical,
                    " at cycle ", receive.event.select_cycle,
                    " has no receive layout the fabric knows")});
        }
        receive.event.words = *count;
    }
    // Receives are published only after every one of them has a layout, so receives is untouched
    // on failure.
    receives.reserve(receives.size() + pending.size());
    for (const PendingReceive& receive : pending) {
        receives.push_back(receive.event);
    }
    return horizon;
}

}  // namespace vexa::exchange
