// One bump pointer per tile: the planners' storage for data whose place is fixed by the plan
// rather than searched for, and the staging ranges of one exchange phase.
//
// Every tile's pointer runs upward from a common start; each range starts at the first multiple
// of the alignment at or above the pointer, so the ranges handed out on one tile never overlap.
//
//   memory::TileCursors cursors(tile_count, 0xa0000, 32);
//   auto address = cursors.take(tile, bytes);   // 0xa0000 first, then past the previous range
//
//   memory::TileCursors window = memory::staging_window(tile_count, 32);   // [0x50000, 0x58000)
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::memory {

class TileCursors {
  public:
    enum class Refusal : std::uint8_t {
        // The range's end does not fit 32 bits.
        Overflow,
        // The range would pass the limit.
        Exhausted,
    };

    // `tile_count` pointers at `start`; `alignment` is a power of two. Ranges end at or below
    // `limit`, by default anywhere below the 32-bit address space's last byte.
    TileCursors(std::uint16_t tile_count, std::uint32_t start, std::uint32_t alignment = 1,
                std::uint64_t limit = 0xffffffff);

    // The aligned start of `bytes` fresh bytes on `tile` (which must be below the tile count); the
    // pointer moves to their end. On refusal the pointer is unchanged.
    std::expected<std::uint32_t, Refusal> take(std::uint16_t tile, std::uint32_t bytes);

    // Where each tile's pointer stands: the end of its last range, or the start.
    std::span<const std::uint32_t> ends() const { return next_; }

  private:
    std::vector<std::uint32_t> next_;
    std::uint32_t alignment_;
    std::uint64_t limit_;
};

// The staging ranges of one exchange phase: every tile's pointer starts at the exchange window's
// base and its ranges stay inside the window, so several incoming copies can wait side by side.
// `alignment` divides the window's bounds.
TileCursors staging_window(std::uint16_t tile_count, std::uint32_t alignment);

// An operator appended to `parent` stages its first exchange in the window from its base, in the
// phase after the parent's last. Fails when the parent still holds window bytes then (a region
// kept live past its last phase), which that staging would overwrite.
[[nodiscard]] Result<void> check_window_clear_after(const Schedule& parent);

}  // namespace vexa::memory
