// What the verifier's two halves share: allocations looked up by tensor and tile, the residency
// rules, and a small builder of violation texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexa/lowering/allocation_index.hpp"
#include "vexa/verify/verify.hpp"

namespace vexa::verify {

// The indices of every allocation of one tensor on one tile, in allocation order. One sorted
// array holds every chain, so building the lookup costs two allocations, not one per location.
class AllocationsByLocation {
  public:
    explicit AllocationsByLocation(std::span<const Allocation> allocations) {
        order_.resize(allocations.size());
        for (std::size_t index = 0; index < allocations.size(); ++index) {
            order_[index] = index;
        }
        std::ranges::stable_sort(order_, [&](std::size_t a, std::size_t b) {
            return std::pair(allocations[a].tensor.value, allocations[a].tile) <
                   std::pair(allocations[b].tensor.value, allocations[b].tile);
        });
        chains_.reserve(allocations.size());
        for (std::size_t position = 0; position < order_.size();) {
            const Allocation& first = allocations[order_[position]];
            std::size_t end = position + 1;
            while (end < order_.size() && allocations[order_[end]].tensor == first.tensor &&
                   allocations[order_[end]].tile == first.tile) {
                ++end;
            }
            chains_.emplace(TensorLocation{first.tensor, first.tile},
                            std::pair(position, end - position));
            position = end;
        }
    }

    std::span<const std::size_t> at(TensorId tensor, std::uint16_t tile) const {
        auto found = chains_.find(TensorLocation{tensor, tile});
        if (found == chains_.end()) {
            return {};
        }
        return std::span(order_).subspan(found->second.first, found->second.second);
    }

  private:
    std::vector<std::size_t> order_;
    // Location -> (first position in `order_`, length).
    std::unordered_map<TensorLocation, std::pair<std::size_t, std::size_t>> chains_;
};

// A home region holds its tensor in `phase`; an empty lifetime names the one phase of a view.
inline bool home_holds(const Allocation& allocation, std::uint64_t phase) {
    if (!allocation.kind.is_home()) {
        return false;
    }
    if (allocation.live_from == allocation.live_until) {
        return allocation.live_from == phase;
    }
    return allocation.live_from <= phase && phase < allocation.live_until;
}

// A home region a kernel of compute phase `phase` reads: live then, or ending at `phase` (a
// compute phase at a region's `live_until` still reads it; see the header's rule 1).
inline bool home_feeds_compute(const Allocation& allocation, std::uint64_t phase) {
    return home_holds(allocation, phase) ||
           (allocation.kind.is_home() && allocation.live_from < allocation.live_until &&
            phase == allocation.live_until);
}

// A staging buffer a kernel of compute phase `phase` reads: filled by an earlier exchange, and
// `phase` inside (live_from, live_until] (the phase at `live_until` is the one it serves).
inline bool staging_feeds_compute(const Allocation& allocation, std::uint64_t phase) {
    auto staging = allocation.kind.staging_phase();
    return staging && *staging < phase && allocation.live_from < phase &&
           phase <= allocation.live_until;
}

// A staging buffer filled before exchange phase `phase` and still reserved in it, so that it can
// be sent on.
inline bool staging_feeds_exchange(const Allocation& allocation, std::uint64_t phase) {
    auto staging = allocation.kind.staging_phase();
    return staging && *staging < phase && allocation.live_from <= phase &&
           phase < allocation.live_until;
}

// Builds a violation from streamed parts: `text(os) << "tile " << tile`.
inline Violation violation(ViolationKind kind, std::optional<std::uint64_t> phase,
                           std::optional<std::uint16_t> tile, std::optional<TensorId> tensor,
                           std::optional<std::uint32_t> address, std::string text) {
    return Violation{.kind = kind,
                     .phase = phase,
                     .tile = tile,
                     .tensor = tensor,
                     .address = address,
                     .text = std::move(text)};
}

inline std::string hex(std::uint64_t value) {
    std::ostringstream os;
    os << "0x" << std::hex << value;
    return os.str();
}

}  // namespace vexa::verify
