#include "append_support.hpp"

#include <limits>

#include "vexa/memory/vexa21.hpp"
#include "vexa/schedule/compose.hpp"

namespace vexa::gemm_append {

namespace {

// Staged copies start on 32-byte boundaries for the copy and add kernels.
constexpr std::uint32_t STAGING_ALIGNMENT = 32;

}  // namespace

std::optional<std::uint64_t> first_new_tensor(const Schedule& schedule) {
    const std::uint64_t largest = largest_tensor_id(schedule.allocations);
    if (largest == std::numeric_limits<std::uint64_t>::max()) {
        return std::nullopt;
    }
    return largest + 1;
}

StagingWindow::StagingWindow(std::uint16_t tile_count)
    : next_(tile_count, VEXA21_EXCHANGE_WINDOW_BASE) {}

std::expected<std::uint32_t, StagingWindow::Refusal> StagingWindow::take(std::uint16_t tile,
                                                                         std::uint32_t bytes) {
    const std::uint32_t address = next_[tile];
    std::uint32_t end = 0;
    if (__builtin_add_overflow(address, bytes, &end)) {
        return std::unexpected(Refusal::Overflow);
    }
    // The window ends far below 2^32, so rounding an end inside it cannot overflow; an end past
    // it is refused whether rounded or not.
    const std::uint64_t next =
        (std::uint64_t{end} + STAGING_ALIGNMENT - 1) / STAGING_ALIGNMENT * STAGING_ALIGNMENT;
    if (next > VEXA21_EXCHANGE_WINDOW_LIMIT) {
        return std::unexpected(Refusal::Exhausted);
    }
    next_[tile] = static_cast<std::uint32_t>(next);
    return address;
}

}  // namespace vexa::gemm_append
