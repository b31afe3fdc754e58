/*
 * Gives each tile a bump pointer and checks that a schedule leaves the exchange window free after
 * its last phase. take rounds the tile's pointer up to the alignment and checks the range's end
 * against 32 bits and then the limit; it moves the pointer only when both checks pass.
 * staging_window sets the cursors over the exchange window. check_window_clear_after scans every
 * allocation for window bytes still live at the phase after the parent's last.
 */
#include "tile_cursors.hpp"

#include "support/arithmetic.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::memory {

TileCursors::TileCursors(std::uint16_t tile_count, std::uint32_t start, std::uint32_t alignment,
                         std::uint64_t limit)
    : next_(tile_count, start), alignment_(alignment), limit_(limit) {}

std::expected<std::uint32_t, TileCursors::Refusal> TileCursors::take(std::uint16_t tile,
                                                                     std::uint32_t bytes) {
    VEXA_ASSERT(tile < next_.size(), "callers check a tile against the tile count first");
    // The arithmetic is 64-bit, so rounding up and adding bytes cannot wrap. For example, pointer
    // 0xa0005 with alignment 32 gives start 0xa0020, and 64 bytes end at 0xa0060.
    const std::uint64_t start =
        support::round_up(std::uint64_t{next_[tile]}, std::uint64_t{alignment_});
    const std::uint64_t end = start + bytes;
    // The 32-bit check comes first, so an end that fits neither check is reported as Overflow.
    if (end > U32_LIMIT) {
        return std::unexpected(Refusal::Overflow);
    }
    if (end > limit_) {
        return std::unexpected(Refusal::Exhausted);
    }
    next_[tile] = static_cast<std::uint32_t>(end);
    return static_cast<std::uint32_t>(start);
}

TileCursors staging_window(std::uint16_t tile_count, std::uint32_t alignment) {
    return TileCursors(tile_count, VEXA21_EXCHANGE_WINDOW_BASE, alignment,
                       VEXA21_EXCHANGE_WINDOW_LIMIT);
}

Result<void> check_window_clear_after(const Schedule& parent) {
    const std::uint64_t phase = parent.phases.size();
    for (const Allocation& allocation : parent.allocations) {
        // A 64-bit end keeps address + size from wrapping.
        const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
        // With a parent of 4 phases, an allocation with live_until 4 is skipped. One with
        // live_until 5 that touches the window fails, and so does one lying entirely inside it or
        // straddling either edge.
        if (allocation.live_until <= phase || allocation.address >= VEXA21_EXCHANGE_WINDOW_LIMIT ||
            end <= VEXA21_EXCHANGE_WINDOW_BASE) {
            continue;
        }
        return graph_error(support::cat("the schedule holds exchange-window bytes [0x",
                                        support::hex(allocation.address), ", 0x", support::hex(end),
                                        ") of tensor ", allocation.tensor.value, " on tile ",
                                        allocation.tile, " in phase ", phase,
                                        ", where an appended operator stages what it receives"));
    }
    return {};
}

}  // namespace vexa::memory
