/*
 * Patches and reshapes planned exchange rows. The sender and receiver patchers write a byte
 * address, converted to a word number, into the first send word or the first PIC delay of a row.
 * finalize_point_receiver turns a stored point-to-point receiver row, whose word 0 holds a patch
 * index, into an executable row with the sending tile filled in. offset_plan starts a row later by
 * inserting a delay after its entry word, and plan_event_cycles sums the cycles a word sequence
 * takes. Every function that changes a row runs all its checks before writing, so a failure leaves
 * the row unchanged.
 */
#include "vexa/exchange/row.hpp"

#include <algorithm>

#include "vexa/exchange/m420.hpp"
#include "vexa/exchange/words.hpp"
#include "word_fields.hpp"

namespace vexa::exchange {
namespace {

// The position of the first word of `row` of kind `kind`, or ROW_WORDS when there is none.
std::size_t find_kind(const Row& row, WordKind kind) {
    // When no word matches, find_if returns the row's end, and end minus begin is the row length;
    // that is how ROW_WORDS comes to mean "none".
    const auto* found =
        std::ranges::find_if(row, [kind](std::uint32_t word) { return word_kind(word) == kind; });
    return static_cast<std::size_t>(found - row.begin());
}

}  // namespace

Result<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
    // A byte address must be 4-aligned and its word number must fit the 18-bit send base field.
    // For example, byte 0x100 becomes word 64. Only the first send word is patched, and a send-off
    // word is a different kind, so it keeps its base.
    const std::uint32_t word_address = byte_address / 4;
    if (byte_address % 4 != 0 || word_address > fields::SEND_BASE_WORD.max()) {
        return fail(ExchangeError::Address{byte_address});
    }
    const std::size_t send = find_kind(row, WordKind::Send);
    if (send == ROW_WORDS) {
        return fail(ExchangeError::Address{byte_address});
    }
    row[send] = fields::SEND_BASE_WORD.set(row[send], word_address);
    return {};
}

Result<void> patch_receiver_address(Row& row, std::uint32_t byte_address) {
    if (byte_address < RECEIVE_WINDOW_BASE || byte_address % 4 != 0) {
        return fail(ExchangeError::Address{byte_address});
    }
    // For example, RECEIVE_WINDOW_BASE + 8 becomes window word 2. Addresses below the base are
    // refused first, so the subtraction cannot wrap.
    const std::uint32_t window_word = (byte_address - RECEIVE_WINDOW_BASE) / 4;
    if (window_word >= RECEIVE_WINDOW_WORDS) {
        return fail(ExchangeError::Address{byte_address});
    }
    const std::size_t pic = find_kind(row, WordKind::PicDelay);
    if (pic == ROW_WORDS) {
        return fail(ExchangeError::Address{byte_address});
    }
    // The rest of `c` (bits 14 and 16) makes up the window's base word.
    row[pic] = fields::PIC_WINDOW_OFFSET.set(row[pic], window_word) | RECEIVE_WINDOW_BASE_WORD;
    return {};
}

Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
    // Word 0 of a stored row is a patch index, not an entry word. The executable row is the stored
    // row shifted down one place, so the index must name a word of the shifted row, and the source
    // tile must fit the 13-bit XPIC c field.
    const std::uint32_t patch_index = row[0];
    if (patch_index >= ROW_WORDS - 1 || source_physical > fields::XPIC_C.max()) {
        return fail(ExchangeError::Schedule{"point receiver patch index"});
    }
    Row executable{};
    std::copy(row.begin() + 1, row.end(), executable.begin());
    std::uint32_t& patched = executable[patch_index];
    patched = fields::XPIC_C.set(patched, source_physical);
    return executable;
}

Result<void> offset_plan(Row& row, std::uint32_t cycles) {
    // Zero cycles returns at once, without checking that the row is well formed.
    if (cycles == 0) {
        return {};
    }
    if (row[0] != ROW_ENTRY_WORD) {
        return fail(ExchangeError::Schedule{"plan offset entry"});
    }
    const std::size_t end = find_kind(row, WordKind::Return);
    if (end == ROW_WORDS) {
        return fail(ExchangeError::Schedule{"plan offset return"});
    }
    // The inserted delay waits `cycles`, so it must fit the 19-bit delay field.
    if (end + 1 >= ROW_WORDS || cycles > fields::DELAY_CYCLES.max() + 1) {
        return fail(ExchangeError::Schedule{"plan offset range"});
    }
    // Shifts words 1..end, the body and the return, one place right. For example, entry A return
    // becomes entry _ A return, and the gap at index 1 is then filled with the new delay.
    std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                       row.begin() + static_cast<std::ptrdiff_t>(end) + 2);
    // The delay field holds the advance minus one, so this word takes exactly `cycles`.
    row[1] = delay(cycles - 1);
    return {};
}

Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
    std::uint32_t total = 0;
    for (std::uint32_t word : words) {
        // Entry, return and unknown words add zero. Overflow fails rather than wrapping the total.
        if (__builtin_add_overflow(total, instruction_advance(word), &total)) {
            return fail(ExchangeError::Schedule{"plan event horizon overflow"});
        }
    }
    return total;
}

}  // namespace vexa::exchange
