// Placement of byte ranges in tile SRAM.
//
// Every search here reduces to the same picture: a window [base, limit), the occupied byte
// intervals inside it sorted by start, and the free gaps between them. A cursor sweeps the
// intervals in ascending order of start and moves to the largest end seen so far, so a gap is only
// reported where no interval (however long or nested) covers it; this holds for merged lists and
// for the unmerged lists that `allocate_from_occupied` grows by insertion alike.
//
//   window  0x000 .......................................... 0x400
//   occupied      [0x040, 0x100)   [0x180, 0x200) [0x200, 0x280)
//   gaps    [0x000, 0x040)  [0x100, 0x180)              [0x280, 0x400)
//
// `Low` takes the first gap, in ascending order, whose aligned-up start leaves room for the size;
// `High` takes the last gap whose end minus the size, aligned down, stays inside it. The first-fit
// placer `allocate_region` is `Low` in each arena in turn, over the tile's live allocations.
// Arithmetic on addresses is done in 64 bits so that a sum never wraps.
#include "vexa/memory/allocator.hpp"

#include "occupied_intervals.hpp"
#include "support/errors.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "support/debug.hpp"

namespace vexa {

using support::cat;
using support::DebugStruct;
using support::hex;

namespace {

constexpr std::uint64_t ADDRESS_LIMIT = std::numeric_limits<std::uint32_t>::max();

bool is_power_of_two(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

std::uint64_t align_up(std::uint64_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Requires a power-of-two alignment.
std::uint64_t align_down(std::uint64_t value, std::uint32_t alignment) {
    return value & ~static_cast<std::uint64_t>(alignment - 1);
}

std::uint32_t saturating_end(std::uint32_t address, std::uint32_t size) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{address} + size, ADDRESS_LIMIT));
}

// Sweeps the intervals of a list sorted by start, calling `visit(start, end)` before each one and
// once after the last, until `visit` returns false: `start` is where free space could begin (the
// largest end so far, at least `base`), `end` the interval's start (or `limit` after the last).
// [start, end) is the gap before the interval when start < end; where intervals touch or overlap
// it is empty or inverted, and only a search that moves a candidate along needs to see it.
template <typename Visit>
void for_each_gap(std::span<const OccupiedInterval> occupied, std::uint32_t base,
                  std::uint32_t limit, Visit visit) {
    std::uint32_t cursor = base;
    for (const OccupiedInterval& interval : occupied) {
        if (cursor >= limit || !visit(cursor, std::min(interval.start, limit))) {
            return;
        }
        cursor = std::max(cursor, interval.end);
    }
    if (cursor < limit) {
        visit(cursor, limit);
    }
}

enum class GapFit : std::uint8_t { Found, Full, Overflow };

struct GapSearch {
    GapFit fit = GapFit::Full;
    std::uint32_t address = 0;
};

// The lowest address of [base, limit), a multiple of `alignment`, where `size` bytes avoid every
// interval: the candidate starts at `base` aligned up and moves past each interval it meets, aligned
// up again. The search ends at the first candidate that leaves no room before `limit`; it is an
// `Overflow` when that candidate lies inside the window but the region would pass 2^32 - 1.
GapSearch lowest_fit(std::span<const OccupiedInterval> occupied, std::uint32_t base,
                     std::uint32_t limit, std::uint32_t size, std::uint32_t alignment) {
    GapSearch search;
    for_each_gap(occupied, base, limit, [&](std::uint32_t start, std::uint32_t end) {
        const std::uint64_t candidate = align_up(start, alignment);
        if (candidate >= limit || candidate + size > limit) {
            if (candidate < limit && candidate + size > ADDRESS_LIMIT) {
                search.fit = GapFit::Overflow;
            }
            return false;
        }
        if (candidate + size > end) {
            return true;
        }
        search = {GapFit::Found, static_cast<std::uint32_t>(candidate)};
        return false;
    });
    return search;
}

// The highest address of [base, limit), a multiple of a power-of-two `alignment`, where `size`
// bytes avoid every interval: in the last gap whose end minus the size, aligned down, stays in it.
std::optional<std::uint32_t> highest_fit(std::span<const OccupiedInterval> occupied,
                                         std::uint32_t base, std::uint32_t limit,
                                         std::uint32_t size, std::uint32_t alignment) {
    std::optional<std::uint32_t> found;
    for_each_gap(occupied, base, limit, [&](std::uint32_t start, std::uint32_t end) {
        if (start < end && end >= size) {
            const std::uint64_t candidate = align_down(end - size, alignment);
            if (candidate >= start) {
                found = static_cast<std::uint32_t>(candidate);
            }
        }
        return true;
    });
    return found;
}

// The first (`Low`) or last (`High`) gap of the window that holds `size` aligned bytes. The
// alignment must be a power of two.
std::optional<std::uint32_t> search_gaps(std::span<const OccupiedInterval> occupied,
                                         std::uint32_t base, std::uint32_t limit,
                                         std::uint32_t size, std::uint32_t alignment,
                                         MemoryPlacement placement) {
    if (placement == MemoryPlacement::High) {
        return highest_fit(occupied, base, limit, size, alignment);
    }
    const GapSearch search = lowest_fit(occupied, base, limit, size, alignment);
    if (search.fit != GapFit::Found) {
        return std::nullopt;
    }
    return search.address;
}

// Sorts by (start, end), then merges overlapping and touching intervals.
void sort_and_merge(OccupiedList& occupied) {
    std::ranges::sort(occupied);
    memory::coalesce_sorted(occupied);
}

// The merged occupied intervals of one tile over a lifetime, clipped to [base, limit).
OccupiedList tile_occupied(std::span<const Allocation> allocations, std::uint16_t tile,
                           std::uint64_t live_from, std::uint64_t live_until, std::uint32_t base,
                           std::uint32_t limit) {
    OccupiedList occupied;
    for (const Allocation& allocation : allocations) {
        if (allocation.tile != tile ||
            !lifetimes_overlap(live_from, live_until, allocation.live_from,
                               allocation.live_until)) {
            continue;
        }
        if (auto interval = memory::clip_to_window(allocation, base, limit)) {
            occupied.push_back(*interval);
        }
    }
    sort_and_merge(occupied);
    return occupied;
}

// The byte ranges of the allocations on `tile` whose lifetime overlaps [live_from, live_until),
// sorted by start, their ends saturating at 2^32 - 1. Unlike the clipped lists, a zero-byte
// allocation stays: no region may straddle its address.
OccupiedList live_on_tile(std::span<const Allocation> allocations,
                          const TileAllocationIndex& by_tile, std::uint16_t tile,
                          std::uint64_t live_from, std::uint64_t live_until) {
    std::span<const std::size_t> positions = by_tile.on_tile(tile);
    OccupiedList live;
    live.reserve(positions.size());
    for (std::size_t position : positions) {
        const Allocation& a = allocations[position];
        if (lifetimes_overlap(live_from, live_until, a.live_from, a.live_until)) {
            live.push_back({a.address, saturating_end(a.address, a.size)});
        }
    }
    std::ranges::sort(live);
    return live;
}

}  // namespace

namespace memory {

void insert_occupied_interval(OccupiedList& occupied, OccupiedInterval interval) {
    auto position =
        std::ranges::lower_bound(occupied, interval.start, {}, &OccupiedInterval::start);
    occupied.insert(position, interval);
}

MemoryArena arena_hull(std::initializer_list<std::span<const MemoryArena>> lists) {
    std::optional<MemoryArena> hull;
    for (std::span<const MemoryArena> arenas : lists) {
        for (const MemoryArena& arena : arenas) {
            hull = hull ? MemoryArena{std::min(hull->base, arena.base),
                                      std::max(hull->limit, arena.limit)}
                        : arena;
        }
    }
    return hull.value_or(MemoryArena{});
}

std::optional<OccupiedInterval> clip_to_window(const Allocation& allocation, std::uint32_t base,
                                               std::uint32_t limit) {
    const std::uint32_t start = std::max(allocation.address, base);
    const std::uint32_t end = std::min(saturating_end(allocation.address, allocation.size), limit);
    if (start >= end) {
        return std::nullopt;
    }
    return OccupiedInterval{start, end};
}

void coalesce_sorted(OccupiedList& occupied) {
    std::size_t kept = 0;
    for (const OccupiedInterval& next : occupied) {
        if (kept > 0 && occupied[kept - 1].end >= next.start) {
            occupied[kept - 1].end = std::max(occupied[kept - 1].end, next.end);
            continue;
        }
        occupied[kept++] = next;
    }
    occupied.resize(kept);
}

void merge_occupied_intervals(OccupiedByTile& occupied) {
    for (OccupiedList& list : occupied) {
        sort_and_merge(list);
    }
}

Result<void> append_occupied(OccupiedByTile& occupied, std::span<const Allocation> allocations,
                             std::uint64_t live_from, std::uint64_t live_until, std::uint32_t base,
                             std::uint32_t limit) {
    for (const Allocation& allocation : allocations) {
        if (allocation.tile >= occupied.size()) {
            return memory_error(cat("allocation on tile ", allocation.tile, " outside ",
                                    occupied.size(), " tiles"));
        }
        if (!lifetimes_overlap(live_from, live_until, allocation.live_from,
                               allocation.live_until)) {
            continue;
        }
        if (auto interval = clip_to_window(allocation, base, limit)) {
            occupied[allocation.tile].push_back(*interval);
        }
    }
    return {};
}

}  // namespace memory

std::ostream& operator<<(std::ostream& os, const MemoryArena& arena) {
    return DebugStruct(os, "MemoryArena")
        .field("base", arena.base)
        .field("limit", arena.limit)
        .finish();
}

std::ostream& operator<<(std::ostream& os, MemoryPlacement placement) {
    switch (placement) {
        case MemoryPlacement::Low:
            return os << "Low";
        case MemoryPlacement::High:
            return os << "High";
    }
    return os << "MemoryPlacement(" << static_cast<int>(placement) << ')';
}

std::ostream& operator<<(std::ostream& os, const MemoryConstraint& constraint) {
    return DebugStruct(os, "MemoryConstraint")
        .field("base", constraint.base)
        .field("limit", constraint.limit)
        .field("alignment", constraint.alignment)
        .field("placement", constraint.placement)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const OccupiedInterval& interval) {
    return os << '(' << interval.start << ", " << interval.end << ')';
}

Result<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment) {
    if (alignment == 0) {
        return memory_error("invalid alignment 0");
    }
    std::uint64_t aligned = align_up(value, alignment);
    if (aligned > ADDRESS_LIMIT) {
        return memory_error("address overflow");
    }
    return static_cast<std::uint32_t>(aligned);
}

void TileAllocationIndex::sync(std::span<const Allocation> allocations) {
    if (allocations.size() < indexed_count_) {
        rebuild(allocations);
        return;
    }
    for (std::size_t position = indexed_count_; position < allocations.size(); ++position) {
        std::uint16_t tile = allocations[position].tile;
        if (tile >= positions_by_tile_.size()) {
            positions_by_tile_.resize(std::size_t{tile} + 1);
        }
        positions_by_tile_[tile].push_back(position);
    }
    indexed_count_ = allocations.size();
}

void TileAllocationIndex::rebuild(std::span<const Allocation> allocations) {
    positions_by_tile_.clear();
    indexed_count_ = 0;
    sync(allocations);
}

std::span<const std::size_t> TileAllocationIndex::on_tile(std::uint16_t tile) const {
    if (tile >= positions_by_tile_.size()) {
        return {};
    }
    return positions_by_tile_[tile];
}

Result<void> allocate_region(std::vector<Allocation>& allocations, TileAllocationIndex& by_tile,
                             const RegionRequest& request) {
    if (request.alignment == 0) {
        return memory_error(cat("invalid alignment 0 allocating ", request.label));
    }
    by_tile.sync(allocations);
    const OccupiedList live =
        live_on_tile(allocations, by_tile, request.tile, request.live_from, request.live_until);
    for (const MemoryArena& arena : request.arenas) {
        const GapSearch search =
            lowest_fit(live, arena.base, arena.limit, request.size, request.alignment);
        if (search.fit == GapFit::Overflow) {
            return memory_error("address overflow");
        }
        if (search.fit == GapFit::Full) {
            continue;
        }
        allocations.push_back(Allocation{
            .tensor = request.tensor,
            .tile = request.tile,
            .address = search.address,
            .size = request.size,
            .live_from = request.live_from,
            .live_until = request.live_until,
            .kind = request.kind,
        });
        by_tile.sync(allocations);
        return {};
    }
    return memory_error(cat("tile ", request.tile, " has no arena for ", request.size,
                            " bytes allocating ", request.label));
}

Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                       std::uint32_t size, std::uint64_t live_from,
                                       std::uint64_t live_until,
                                       const MemoryConstraint& constraint) {
    const auto [base, limit, alignment, placement] = constraint;
    if (size == 0 || live_from >= live_until || !is_power_of_two(alignment) || base >= limit ||
        limit - base < size) {
        return memory_error("invalid allocation constraint");
    }
    OccupiedList occupied = tile_occupied(allocations, tile, live_from, live_until, base, limit);
    if (auto address = search_gaps(occupied, base, limit, size, alignment, placement)) {
        return *address;
    }
    std::uint64_t free_bytes = 0;
    std::uint32_t largest_gap = 0;
    for_each_gap(occupied, base, limit, [&](std::uint32_t start, std::uint32_t end) {
        if (start < end) {
            free_bytes += end - start;
            largest_gap = std::max(largest_gap, end - start);
        }
        return true;
    });
    std::uint64_t window = limit - base;
    std::uint64_t live_bytes = window > free_bytes ? window - free_bytes : 0;
    return memory_error(cat("no ", size, "-byte region for tile ", tile, " in 0x", hex(base),
                            "..0x", hex(limit), ": ", live_bytes, " live bytes, ", largest_gap,
                            "-byte largest gap"));
}

Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                 std::uint16_t tile, std::uint32_t size,
                                                 std::uint64_t live_from, std::uint64_t live_until,
                                                 std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment,
                                                 MemoryPlacement placement) {
    if (arenas.empty()) {
        return memory_error("allocation requires an SRAM arena");
    }
    const MemoryArena window = memory::arena_hull({arenas});
    OccupiedList occupied =
        tile_occupied(allocations, tile, live_from, live_until, window.base, window.limit);
    return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
}

Result<OccupiedByTile> occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                  std::uint16_t tile_count, std::uint64_t live_from,
                                                  std::uint64_t live_until, std::uint32_t base,
                                                  std::uint32_t limit) {
    OccupiedByTile occupied(tile_count);
    VEXA_TRY(memory::append_occupied(occupied, allocations, live_from, live_until, base, limit));
    memory::merge_occupied_intervals(occupied);
    return occupied;
}

Result<std::uint32_t> allocate_from_occupied(OccupiedList& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint) {
    // Downward alignment masks low bits, which only a power of two allows.
    if (!is_power_of_two(constraint.alignment)) {
        return memory_error("invalid allocation constraint");
    }
    std::optional<std::uint32_t> address =
        search_gaps(occupied, constraint.base, constraint.limit, size, constraint.alignment,
                    constraint.placement);
    if (!address) {
        return memory_error(cat("no ", size, "-byte region in SRAM arena"));
    }
    memory::insert_occupied_interval(occupied, {*address, *address + size});
    return *address;
}

Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedList& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint32_t alignment,
                                                    MemoryPlacement placement) {
    bool any_empty_arena = std::ranges::any_of(
        arenas, [](const MemoryArena& arena) { return arena.base >= arena.limit; });
    if (size == 0 || arenas.empty() || !is_power_of_two(alignment) || any_empty_arena) {
        return memory_error("invalid SRAM arena allocation");
    }
    // Searching the whole list with the arena as window finds the same gaps as searching the list
    // clipped to the arena: intervals outside the arena only move the cursor past its ends.
    for (const MemoryArena& arena : arenas) {
        std::optional<std::uint32_t> address =
            search_gaps(occupied, arena.base, arena.limit, size, alignment, placement);
        if (!address) {
            continue;
        }
        std::uint32_t end = 0;
        if (__builtin_add_overflow(*address, size, &end)) {
            return memory_error("SRAM arena allocation overflow");
        }
        memory::insert_occupied_interval(occupied, {*address, end});
        return *address;
    }
    return memory_error(cat("no arena can hold a ", size, "-byte SRAM allocation"));
}

}  // namespace vexa
