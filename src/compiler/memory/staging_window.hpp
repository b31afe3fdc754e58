// Per-tile staging ranges of one exchange phase in the exchange window [0x50000, 0x58000).
//
// Every tile has a pointer that runs upward through the window; each range starts aligned, so the
// ranges handed out on one tile never overlap and several incoming copies can wait side by side.
//
//   memory::StagingWindow window(schedule.tile_count, 32);
//   auto address = window.take(tile, bytes);   // 0x50000 first, then past the previous range
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

namespace vexa::memory {

class StagingWindow {
  public:
    enum class Refusal : std::uint8_t {
        // The range's end does not fit 32 bits.
        Overflow,
        // The range would pass the end of the exchange window.
        Exhausted,
    };

    // `tile_count` tiles, all pointers at the start of the window; `alignment` is a power of two
    // that divides the window's bounds.
    StagingWindow(std::uint16_t tile_count, std::uint32_t alignment);

    // The address of `bytes` fresh bytes on `tile` (which must be below the tile count); on
    // refusal the pointer is unchanged.
    std::expected<std::uint32_t, Refusal> take(std::uint16_t tile, std::uint32_t bytes);

  private:
    std::vector<std::uint32_t> next_;
    std::uint32_t alignment_;
};

}  // namespace vexa::memory
