#include "staging_window.hpp"

#include "support/arithmetic.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::memory {

StagingWindow::StagingWindow(std::uint16_t tile_count, std::uint32_t alignment)
    : next_(tile_count, VEXA21_EXCHANGE_WINDOW_BASE), alignment_(alignment) {}

std::expected<std::uint32_t, StagingWindow::Refusal> StagingWindow::take(std::uint16_t tile,
                                                                         std::uint32_t bytes) {
    const std::uint32_t address = next_[tile];
    std::uint32_t end = 0;
    if (__builtin_add_overflow(address, bytes, &end)) {
        return std::unexpected(Refusal::Overflow);
    }
    // The window's end is aligned, so an end inside it stays inside when rounded up, and an end
    // past it is refused whether rounded or not.
    const std::uint64_t next = support::round_up(std::uint64_t{end}, std::uint64_t{alignment_});
    if (next > VEXA21_EXCHANGE_WINDOW_LIMIT) {
        return std::unexpected(Refusal::Exhausted);
    }
    next_[tile] = static_cast<std::uint32_t>(next);
    return address;
}

}  // namespace vexa::memory
