// Combining the per-tile storage peaks of schedules appended one after another.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>

namespace vexa {

// Raises each tile's peak in `into` to at least its peak in `from`.
inline void merge_peak_sram(std::map<std::uint16_t, std::uint32_t>& into,
                            const std::map<std::uint16_t, std::uint32_t>& from) {
    for (const auto& [tile, peak] : from) {
        std::uint32_t& merged = into.try_emplace(tile, peak).first->second;
        merged = std::max(merged, peak);
    }
}

}  // namespace vexa
