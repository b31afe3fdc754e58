// What the GEMM-side appending operations (distributed A16 inputs, C16 bias) share: fresh tensor
// numbers above a schedule's and per-tile staging ranges in the exchange window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vexa/schedule/schedule.hpp"

namespace vexa::gemm_append {

// 1 + the largest tensor number among the schedule's allocations, or 1 when it has none; nullopt
// when the largest number is already the largest machine word.
std::optional<std::uint64_t> first_new_tensor(const Schedule& schedule);

// Hands out the staging ranges of one exchange phase: one pointer per tile runs upward through the
// exchange window [0x50000, 0x58000), and every range starts 32-byte aligned, so the ranges of one
// tile never overlap.
class StagingWindow {
  public:
    enum class Refusal : std::uint8_t {
        // The range's end does not fit 32 bits.
        Overflow,
        // The range would pass the end of the exchange window.
        Exhausted,
    };

    // `tile_count` tiles, all pointers at the start of the window.
    explicit StagingWindow(std::uint16_t tile_count);

    // The address of `bytes` fresh bytes on `tile` (which must be below the tile count); on
    // refusal the pointer is unchanged.
    std::expected<std::uint32_t, Refusal> take(std::uint16_t tile, std::uint32_t bytes);

  private:
    std::vector<std::uint32_t> next_;
};

}  // namespace vexa::gemm_append
