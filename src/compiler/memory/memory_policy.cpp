/*
 * Builds VEXA21 tile-memory policies and caches where a schedule's allocations occupy each tile.
 * MemoryPolicy::vexa21 checks the SRAM bounds and region lists, refuses ordinary low memory that
 * meets the exchange window, maps each named region to an arena and then runs validate.
 * AllocationOccupancyCache keeps one entry behind a shared, mutex-guarded state. occupied_all
 * reuses that entry while it still describes the same schedule and bounds, and otherwise starts
 * from an empty one. It then folds in only the allocations appended since the last call, merging
 * each changed tile's new intervals into its sorted list. StoragePlacement turns either a full
 * policy or a bare arena list into resident arenas or a policy.
 */
#include "vexa/memory/memory_policy.hpp"

#include "occupied_intervals.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

#include "support/debug.hpp"
#include "support/errors.hpp"
#include "support/overloaded.hpp"

namespace vexa {

using support::cat;
using support::DebugStruct;

// The state behind the cache's shared pointer; the mutex guards the entry for both occupied_all
// and snapshot, so the const methods can update it.
struct AllocationOccupancyCache::Shared {
    std::mutex mutex;
    std::optional<CachedAllocationOccupancy> entry;
};

namespace {

// The key is only the schedule object's address, not its contents, so describes also compares the
// tile count and the last folded allocation.
std::uint64_t identity(const Schedule& schedule) {
    return reinterpret_cast<std::uintptr_t>(&schedule);
}

// True when the entry was built for this schedule object, tile count and window, and the schedule
// still starts with the allocations the entry folded. For example, an entry that folded 3
// allocations matches a schedule of 5 whose allocations[2] equals last_folded, and extend then
// folds the other 2. A shortened schedule, or a changed allocation at that index, forces a
// rebuild.
bool describes(const CachedAllocationOccupancy& entry, const Schedule& schedule, std::uint32_t base,
               std::uint32_t limit) {
    if (entry.schedule != identity(schedule) || entry.tile_count != schedule.tile_count ||
        entry.base != base || entry.limit != limit ||
        schedule.allocations.size() < entry.allocation_count) {
        return false;
    }
    // With nothing folded there is no last allocation to compare, so the match rests on the other
    // fields.
    if (entry.allocation_count == 0) {
        return true;
    }
    return entry.last_folded == schedule.allocations[entry.allocation_count - 1];
}

// One empty list per tile and nothing folded, so the next extend folds every allocation of the
// schedule.
CachedAllocationOccupancy empty_entry(const Schedule& schedule, std::uint32_t base,
                                      std::uint32_t limit) {
    return CachedAllocationOccupancy{
        .schedule = identity(schedule),
        .allocation_count = 0,
        .tile_count = schedule.tile_count,
        .base = base,
        .limit = limit,
        .occupied = OccupiedByTile(schedule.tile_count),
    };
}

// Merges the unsorted tail [merged, end) of a list into its sorted prefix, then coalesces
// overlapping and touching intervals in one linear pass: sorting costs only the tail.
void merge_tail(OccupiedList& occupied, std::size_t merged) {
    const auto middle = occupied.begin() + static_cast<std::ptrdiff_t>(merged);
    std::sort(middle, occupied.end());
    // inplace_merge needs both halves sorted; the prefix already is, because each earlier call
    // left it merged. For example, prefix [0,16),[32,48) and tail [40,64),[8,20) merge to
    // [0,16),[8,20),[32,48),[40,64), which coalesces to [0,20),[32,64).
    std::inplace_merge(occupied.begin(), middle, occupied.end());
    memory::coalesce_sorted(occupied);
}

// Folds the allocations appended since the entry was last extended.
Result<void> extend(CachedAllocationOccupancy& entry, const Schedule& schedule) {
    // Each list's size before the append marks where its unsorted tail begins.
    std::vector<std::size_t> merged_sizes;
    merged_sizes.reserve(entry.occupied.size());
    for (const OccupiedList& list : entry.occupied) {
        merged_sizes.push_back(list.size());
    }
    // The whole run, [0, END_OF_PROGRAM): an allocation whose lifetime meets no phase of it
    // never occupies anything.
    const auto appended = std::span(schedule.allocations).subspan(entry.allocation_count);
    VEXA_TRY(memory::append_occupied(entry.occupied, appended, 0, END_OF_PROGRAM, entry.base,
                                     entry.limit));
    // Only the tiles that gained intervals are re-sorted; the others keep their lists as they are.
    for (std::size_t tile = 0; tile < entry.occupied.size(); ++tile) {
        if (entry.occupied[tile].size() != merged_sizes[tile]) {
            merge_tail(entry.occupied[tile], merged_sizes[tile]);
        }
    }
    // The count and last_folded together let describes recognise this schedule on the next call;
    // with a count of 0, describes never reads last_folded.
    entry.allocation_count = schedule.allocations.size();
    if (!schedule.allocations.empty()) {
        entry.last_folded = schedule.allocations.back();
    }
    return {};
}

}  // namespace

std::ostream& operator<<(std::ostream& os, Vexa21MemoryRegion region) {
    switch (region) {
        case Vexa21MemoryRegion::OrdinaryLow:
            return os << "OrdinaryLow";
        case Vexa21MemoryRegion::Interleaved:
            return os << "Interleaved";
        case Vexa21MemoryRegion::OrdinaryHigh:
            return os << "OrdinaryHigh";
    }
    // Reached only for a value outside the three named regions; it prints the raw number.
    return os << "Vexa21MemoryRegion(" << static_cast<int>(region) << ')';
}

// The three arenas sit side by side: low runs from the caller's base up to the interleaved base,
// interleaved is fixed, and high runs from the interleaved limit up to data_limit.
MemoryArena arena(Vexa21MemoryRegion region, std::uint32_t ordinary_low_base,
                  std::uint32_t data_limit) {
    switch (region) {
        case Vexa21MemoryRegion::OrdinaryLow:
            return {ordinary_low_base, VEXA21_INTERLEAVED_MEMORY_BASE};
        case Vexa21MemoryRegion::Interleaved:
            return {VEXA21_INTERLEAVED_MEMORY_BASE, VEXA21_INTERLEAVED_MEMORY_LIMIT};
        case Vexa21MemoryRegion::OrdinaryHigh:
            return {VEXA21_INTERLEAVED_MEMORY_LIMIT, data_limit};
    }
    // Not a named region: an empty arena, which `MemoryPolicy::validate` rejects.
    return {};
}

// Each region is compared with the ones before it, so {OrdinaryLow, OrdinaryHigh, OrdinaryLow}
// fails at the third entry; an empty list also fails.
bool unique_vexa21_regions(std::span<const Vexa21MemoryRegion> regions) {
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (std::find(regions.begin(), regions.begin() + static_cast<std::ptrdiff_t>(i),
                      regions[i]) != regions.begin() + static_cast<std::ptrdiff_t>(i)) {
            return false;
        }
    }
    return !regions.empty();
}

std::ostream& operator<<(std::ostream& os, const ResidentTileAssignment& assignment) {
    std::visit(support::Overloaded{
                   [&](const ResidentTileAssignment::Balanced&) { os << "Balanced"; },
                   [&](const ResidentTileAssignment::Fixed&) { os << "Fixed"; },
                   [&](const ResidentTileAssignment::WindowBalanced& window) {
                       DebugStruct(os, "WindowBalanced")
                           .field("allocation_start", window.allocation_start)
                           .finish();
                   },
               },
               assignment.value);
    return os;
}

std::ostream& operator<<(std::ostream& os, const CachedAllocationOccupancy& entry) {
    return DebugStruct(os, "CachedAllocationOccupancy")
        .field("schedule", entry.schedule)
        .field("allocation_count", entry.allocation_count)
        .field("tile_count", entry.tile_count)
        .field("base", entry.base)
        .field("limit", entry.limit)
        .field("occupied", entry.occupied)
        .field("last_folded", entry.last_folded)
        .finish();
}

AllocationOccupancyCache::AllocationOccupancyCache() : shared_(std::make_shared<Shared>()) {}

Result<OccupiedByTile> AllocationOccupancyCache::occupied_all(const Schedule& schedule,
                                                              std::uint32_t base,
                                                              std::uint32_t limit) const {
    // The lock covers both the lookup and the extension, so a concurrent caller sees either the
    // old entry or the fully extended one.
    std::lock_guard lock(shared_->mutex);
    std::optional<CachedAllocationOccupancy>& entry = shared_->entry;
    // A missing entry or one for another schedule or window is replaced, and the whole schedule is
    // folded again.
    if (!entry || !describes(*entry, schedule, base, limit)) {
        entry = empty_entry(schedule, base, limit);
    }
    if (Result<void> extended = extend(*entry, schedule); !extended) {
        // A half-extended entry would describe no schedule at all.
        entry.reset();
        return std::unexpected(extended.error());
    }
    // Returns a copy of the lists; the entry stays cached for the next call.
    return entry->occupied;
}

// Returns nullopt when nothing has been cached yet or the last extension failed.
std::optional<CachedAllocationOccupancy> AllocationOccupancyCache::snapshot() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->entry;
}

std::ostream& operator<<(std::ostream& os, const AllocationOccupancyCache&) {
    return os << "AllocationOccupancyCache";
}

Result<MemoryPolicy> MemoryPolicy::vexa21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                          std::span<const Vexa21MemoryRegion> resident_regions,
                                          std::span<const Vexa21MemoryRegion> transient_regions) {
    // The low base must lie below the interleaved base, and data_limit must lie above the
    // interleaved limit and at most VEXA21_DATA_LIMIT, so each named region is non-empty. Both
    // lists must be non-empty and free of duplicates.
    if (ordinary_low_base >= VEXA21_INTERLEAVED_MEMORY_BASE ||
        data_limit <= VEXA21_INTERLEAVED_MEMORY_LIMIT || data_limit > VEXA21_DATA_LIMIT ||
        !unique_vexa21_regions(resident_regions) || !unique_vexa21_regions(transient_regions)) {
        return memory_error("invalid allocatable VEXA21 SRAM bounds");
    }
    // Every received byte lands in the exchange window, so no arena may hand it out.
    const auto uses_low = [](std::span<const Vexa21MemoryRegion> regions) {
        return std::ranges::find(regions, Vexa21MemoryRegion::OrdinaryLow) != regions.end();
    };
    // A low base below the window's limit is accepted as long as neither list names OrdinaryLow.
    if (ordinary_low_base < VEXA21_EXCHANGE_WINDOW_LIMIT &&
        (uses_low(resident_regions) || uses_low(transient_regions))) {
        return memory_error(cat("VEXA21 ordinary low memory 0x", support::hex(ordinary_low_base),
                                "..0x", support::hex(VEXA21_INTERLEAVED_MEMORY_BASE),
                                " overlaps the exchange window 0x",
                                support::hex(VEXA21_EXCHANGE_WINDOW_BASE), "..0x",
                                support::hex(VEXA21_EXCHANGE_WINDOW_LIMIT)));
    }
    auto arenas_of = [&](std::span<const Vexa21MemoryRegion> regions) {
        std::vector<MemoryArena> arenas;
        arenas.reserve(regions.size());
        for (Vexa21MemoryRegion region : regions) {
            arenas.push_back(arena(region, ordinary_low_base, data_limit));
        }
        return arenas;
    };
    // A fresh policy assigns resident tiles balanced and starts with an empty occupancy cache.
    MemoryPolicy policy{
        .resident = arenas_of(resident_regions),
        .transient = arenas_of(transient_regions),
        .resident_tile_assignment = ResidentTileAssignment::Balanced{},
        .allocation_occupancy = AllocationOccupancyCache{},
    };
    // With the bounds above, every named region has base < limit, so this catches the empty arena
    // returned for an unnamed region value.
    VEXA_TRY(policy.validate());
    return policy;
}

Result<void> MemoryPolicy::validate() const {
    // A list is usable when it has at least one arena and every arena has base below limit.
    auto usable = [](const std::vector<MemoryArena>& arenas) {
        return !arenas.empty() && std::ranges::all_of(arenas, [](const MemoryArena& arena) {
            return arena.base < arena.limit;
        });
    };
    if (!usable(resident) || !usable(transient)) {
        return memory_error("invalid tile-memory policy");
    }
    return {};
}

std::ostream& operator<<(std::ostream& os, const MemoryPolicy& policy) {
    return DebugStruct(os, "MemoryPolicy")
        .field("resident", policy.resident)
        .field("transient", policy.transient)
        .field("resident_tile_assignment", policy.resident_tile_assignment)
        .field("allocation_occupancy", policy.allocation_occupancy)
        .finish();
}

// A full policy supplies its resident arenas; a bare list is used directly.
std::span<const MemoryArena> StoragePlacement::resident() const {
    if (const MemoryPolicy* memory = std::get_if<MemoryPolicy>(&value)) {
        return memory->resident;
    }
    return std::get<std::vector<MemoryArena>>(value);
}

// A stored policy is returned unchanged and data_range is ignored. A bare list becomes the
// resident arenas, with data_range as the only transient arena; the result is not validated.
MemoryPolicy StoragePlacement::policy(MemoryArena data_range) const {
    if (const MemoryPolicy* memory = std::get_if<MemoryPolicy>(&value)) {
        return *memory;
    }
    const std::vector<MemoryArena>& arenas = std::get<std::vector<MemoryArena>>(value);
    return MemoryPolicy{
        .resident = arenas,
        .transient = {data_range},
        .resident_tile_assignment = ResidentTileAssignment::Balanced{},
        .allocation_occupancy = AllocationOccupancyCache{},
    };
}

std::ostream& operator<<(std::ostream& os, const StoragePlacement& placement) {
    std::visit(support::Overloaded{
                   [&](const std::vector<MemoryArena>& arenas) {
                       DebugStruct(os, "StoragePlacement").field("arenas", arenas).finish();
                   },
                   [&](const MemoryPolicy& memory) {
                       DebugStruct(os, "StoragePlacement").field("policy", memory).finish();
                   },
               },
               placement.value);
    return os;
}

}  // namespace vexa
