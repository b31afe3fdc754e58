// Both helpers look requested tensors up in a sorted copy of the request, and
// `end_tensor_lifetimes` finds the merged region around an allocation by bisection, so each costs
// O((allocations + requested) log requested) however large the schedule grows.
#include "vexa/rowwise/lifetimes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "support/debug.hpp"

namespace vexa::rowwise {
namespace {

using support::cat;

// The requested tensors, sorted and without repeats, with a "seen" flag each.
class RequestedTensors {
  public:
    explicit RequestedTensors(std::span<const TensorId> tensors)
        : tensors_(tensors.begin(), tensors.end()) {
        std::ranges::sort(tensors_);
        const auto repeats = std::ranges::unique(tensors_);
        tensors_.erase(repeats.begin(), repeats.end());
        seen_.assign(tensors_.size(), false);
    }

    // Whether `tensor` was requested; if so, it is marked as seen.
    bool mark(TensorId tensor) {
        // Most allocations of a long schedule belong to older tensors than those requested.
        if (tensors_.empty() || tensor < tensors_.front() || tensors_.back() < tensor) {
            return false;
        }
        const auto position = std::ranges::lower_bound(tensors_, tensor);
        if (position == tensors_.end() || *position != tensor) {
            return false;
        }
        seen_[static_cast<std::size_t>(position - tensors_.begin())] = true;
        return true;
    }

    // Whether `tensor`, one of the requested tensors, has been marked.
    bool seen(TensorId tensor) const {
        const auto position = std::ranges::lower_bound(tensors_, tensor);
        return seen_[static_cast<std::size_t>(position - tensors_.begin())];
    }

  private:
    std::vector<TensorId> tensors_;
    std::vector<bool> seen_;
};

// A byte range [start, end) on one tile; ordered by tile, then by range.
struct TileRange {
    std::uint16_t tile = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    auto operator<=>(const TileRange&) const = default;
};

TileRange range_of(const Allocation& allocation) {
    // Saturating, so that a range reaching past 2^32 - 1 still contains itself.
    const std::uint64_t end =
        std::min<std::uint64_t>(std::uint64_t{allocation.address} + allocation.size,
                                std::numeric_limits<std::uint32_t>::max());
    return {allocation.tile, allocation.address, static_cast<std::uint32_t>(end)};
}

// Sorts the ranges and merges those of one tile that overlap or touch.
void merge_per_tile(std::vector<TileRange>& ranges) {
    std::ranges::sort(ranges);
    std::size_t kept = 0;
    for (const TileRange& next : ranges) {
        TileRange* last = kept > 0 ? &ranges[kept - 1] : nullptr;
        if (last != nullptr && last->tile == next.tile && next.start <= last->end) {
            last->end = std::max(last->end, next.end);
            continue;
        }
        ranges[kept++] = next;
    }
    ranges.resize(kept);
}

// Whether `range` lies wholly inside one of the merged `regions`. Merged regions of a tile are
// disjoint, so only the last one starting at or before the range can contain it.
bool inside_merged(std::span<const TileRange> regions, const TileRange& range) {
    const auto after =
        std::ranges::upper_bound(regions, range, [](const TileRange& a, const TileRange& b) {
            return std::pair(a.tile, a.start) < std::pair(b.tile, b.start);
        });
    if (after == regions.begin()) {
        return false;
    }
    const TileRange& region = *(after - 1);
    return region.tile == range.tile && range.end <= region.end;
}

}  // namespace

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
    const std::uint64_t phase = schedule.phases.size();
    RequestedTensors requested(tensors);
    std::vector<TileRange> regions;
    for (const Allocation& allocation : schedule.allocations) {
        if (requested.mark(allocation.tensor) && allocation.kind.is_home()) {
            regions.push_back(range_of(allocation));
        }
    }
    for (TensorId tensor : tensors) {
        if (!requested.seen(tensor)) {
            return graph_error(cat("cannot end unknown tensor ", tensor.value));
        }
    }
    merge_per_tile(regions);

    for (Allocation& allocation : schedule.allocations) {
        if (!allocation.kind.is_home() || allocation.live_until != END_OF_PROGRAM ||
            !inside_merged(regions, range_of(allocation))) {
            continue;
        }
        if (allocation.live_from >= phase) {
            return graph_error("tensor cannot end before an alias becomes live");
        }
        allocation.live_until = phase;
    }
    return {};
}

// A home allocation of a requested tensor, with the lifetime it had before being widened.
struct Widened {
    TileRange range;
    std::uint64_t live_from = 0;
    std::uint64_t live_until = 0;
    TensorId tensor;
};

// The first allocation whose bytes a widened home shares at a time the home did not live: once
// the home lives for the whole run, the two would hold those bytes at once.
std::optional<std::pair<const Widened*, const Allocation*>> first_clash(
    const Schedule& schedule, std::span<const Widened> widened) {
    for (const Allocation& other : schedule.allocations) {
        if (other.live_from >= other.live_until) {
            continue;
        }
        const TileRange range = range_of(other);
        const auto first = std::ranges::lower_bound(widened, other.tile, {},
                                                    [](const Widened& w) { return w.range.tile; });
        for (auto it = first; it != widened.end() && it->range.tile == other.tile; ++it) {
            if (it->tensor == other.tensor) {
                continue;
            }
            const bool shares_bytes = it->range.start < range.end && range.start < it->range.end;
            if (shares_bytes && !lifetimes_overlap(it->live_from, it->live_until, other.live_from,
                                                   other.live_until)) {
                return std::pair(&*it, &other);
            }
        }
    }
    return std::nullopt;
}

Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
    RequestedTensors requested(tensors);
    std::vector<Widened> widened;
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.kind.is_home() && requested.mark(allocation.tensor)) {
            widened.push_back({range_of(allocation), allocation.live_from, allocation.live_until,
                               allocation.tensor});
        }
    }
    std::ranges::sort(widened, {}, [](const Widened& w) { return w.range; });
    if (auto clash = first_clash(schedule, widened)) {
        const auto& [home, other] = *clash;
        return graph_error(cat("cannot retain tensor ", home->tensor.value,
                               ": its storage on tile ", home->range.tile, " is used by tensor ",
                               other->tensor.value, " in phases [", other->live_from, ", ",
                               other->live_until, "), outside its lifetime"));
    }
    for (Allocation& allocation : schedule.allocations) {
        if (!allocation.kind.is_home() || !requested.mark(allocation.tensor)) {
            continue;
        }
        allocation.live_from = 0;
        allocation.live_until = END_OF_PROGRAM;
    }
    for (TensorId tensor : tensors) {
        if (!requested.seen(tensor)) {
            return graph_error(cat("cannot retain unknown tensor ", tensor.value));
        }
    }
    return {};
}

}  // namespace vexa::rowwise
