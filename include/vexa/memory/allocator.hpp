// Lifetime-aware placement of byte ranges in one tile's SRAM.
//
// Two regions on a tile may share bytes when their lifetimes (half-open phase ranges) are disjoint.
// The functions here find the lowest (or highest) free, aligned byte range for a size and a
// lifetime, either against a flat list of `Allocation`s or against a prepared, sorted list of
// occupied byte intervals, inside one window (`MemoryConstraint`) or inside an ordered list of
// disjoint `MemoryArena`s that a region never straddles. They keep no state between calls; the only
// helper object, `TileAllocationIndex`, belongs to the caller.
//
//   std::vector<Allocation> allocations;
//   TileAllocationIndex by_tile;
//   std::vector<MemoryArena> arenas{{0x58000, 0x80000}, {0x88000, 0xe0000}};
//   Result<void> placed = allocate_region(allocations, by_tile,
//                                         {.tensor = tensor, .tile = 3, .size = 1024,
//                                          .live_from = 0, .live_until = 5, .alignment = 16,
//                                          .kind = AllocationKind::Home{}, .arenas = arenas,
//                                          .label = "weights"});
//
//   OccupiedByTile occupied = *occupied_intervals_by_tile(allocations, 64, 5, END_OF_PROGRAM,
//                                                         0x58000, 0xe0000);
//   Result<std::uint32_t> address = allocate_from_occupied_arenas(
//       occupied[3], 256, arenas, 32, MemoryPlacement::High);   // also records the interval
//
// Every error is `CompileError::Memory`. Inputs are never modified on failure.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// The half-open address range [base, limit) of one usable piece of a tile's SRAM.
struct MemoryArena {
    std::uint32_t base = 0;
    std::uint32_t limit = 0;

    bool operator==(const MemoryArena&) const = default;
};
std::ostream& operator<<(std::ostream& os, const MemoryArena& arena);

// Which end of a window the search starts from.
enum class MemoryPlacement : std::uint8_t {
    // The lowest fitting address.
    Low = 0,
    // The highest fitting address: the region ends as close to the top of its gap as alignment
    // allows.
    High = 1,
};
std::ostream& operator<<(std::ostream& os, MemoryPlacement placement);

// A placement request's window [base, limit), alignment (a power of two) and direction.
struct MemoryConstraint {
    std::uint32_t base = 0;
    std::uint32_t limit = 0;
    std::uint32_t alignment = 1;
    MemoryPlacement placement = MemoryPlacement::Low;

    bool operator==(const MemoryConstraint&) const = default;
};
std::ostream& operator<<(std::ostream& os, const MemoryConstraint& constraint);

// The occupied byte range [start, end) of one tile. Ordered by (start, end).
struct OccupiedInterval {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    auto operator<=>(const OccupiedInterval&) const = default;
};
std::ostream& operator<<(std::ostream& os, const OccupiedInterval& interval);

// One tile's occupied intervals, kept in ascending order of `start`. Lists built by
// `occupied_intervals_by_tile` are also merged (disjoint, non-touching); the `allocate_from_*`
// functions insert without merging, so their lists may hold touching or, when a caller inserts
// intervals of its own, overlapping entries.
using OccupiedList = std::vector<OccupiedInterval>;
// One occupied list per tile, indexed by tile number.
using OccupiedByTile = std::vector<OccupiedList>;

// `lifetimes_overlap(a_start, a_end, b_start, b_end)` lives beside `Allocation` in
// vexa/schedule/schedule.hpp: true when a_start < b_end and b_start < a_end.

// The smallest multiple of `alignment` that is at least `value`. Fails with "invalid alignment 0"
// for a zero alignment and with "address overflow" when the result does not fit in 32 bits.
[[nodiscard]] Result<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment);

// The allocations of a flat allocation array grouped by tile, as positions into that array in the
// order they were made, so that `allocate_region` scans only one tile's allocations.
//
// Keeping it in step with the array: the index covers a prefix of the array and `sync` files
// every allocation appended since (whoever appended it); `allocate_region` calls `sync` before it
// searches and files the region it creates. Callers that only append to the array therefore never
// need to touch the index. Use one index per array; after removing, reordering or re-tiling
// allocations already in the array, call `rebuild` (a shrunken array is detected and rebuilt).
class TileAllocationIndex {
  public:
    TileAllocationIndex() = default;
    explicit TileAllocationIndex(std::span<const Allocation> allocations) { sync(allocations); }

    // Files the allocations appended since the last call; amortised O(1) per allocation.
    void sync(std::span<const Allocation> allocations);
    // Forgets everything and files the whole array again.
    void rebuild(std::span<const Allocation> allocations);

    // Positions, in the indexed array, of the allocations on `tile`, in the order they were made.
    std::span<const std::size_t> on_tile(std::uint16_t tile) const;
    // How many leading allocations of the array are filed.
    std::size_t indexed_count() const { return indexed_count_; }

  private:
    std::vector<std::vector<std::size_t>> positions_by_tile_;
    std::size_t indexed_count_ = 0;
};

// What `allocate_region` places: `size` bytes of `tensor` on `tile` for the lifetime
// [live_from, live_until), at a multiple of `alignment` inside one of `arenas`, recorded with
// `kind`; `label` names the region in errors. `arenas` and `label` must outlive the call.
struct RegionRequest {
    TensorId tensor;
    std::uint16_t tile = 0;
    std::uint32_t size = 0;
    std::uint64_t live_from = 0;
    std::uint64_t live_until = 0;
    std::uint32_t alignment = 1;
    AllocationKind kind;
    std::span<const MemoryArena> arenas;
    std::string_view label;
};

// The first-fit placer of the generic compile path. For each arena in order, finds the lowest
// address that is a multiple of `alignment` (absolute, not relative to the arena base) at which
// `size` bytes fit inside the arena without intersecting any allocation on `tile` whose lifetime
// overlaps [live_from, live_until), and appends the new `Allocation` to `allocations` (and files it
// in `by_tile`). Fails with "invalid alignment 0 allocating {label}", "address overflow" (a
// candidate's end passes 2^32 - 1) or "tile {tile} has no arena for {size} bytes allocating
// {label}".
[[nodiscard]] Result<void> allocate_region(std::vector<Allocation>& allocations,
                                           TileAllocationIndex& by_tile,
                                           const RegionRequest& request);

// A free region of `size` bytes on `tile` for the lifetime [live_from, live_until) inside the
// constraint's window, avoiding every allocation on that tile whose lifetime overlaps. Fails with
// "invalid allocation constraint" (zero size, empty lifetime, alignment not a power of two, empty
// window or window smaller than the size) or "no {size}-byte region for tile {tile} in
// 0x{base}..0x{limit}: {live} live bytes, {largest}-byte largest gap".
[[nodiscard]] Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations,
                                                     std::uint16_t tile, std::uint32_t size,
                                                     std::uint64_t live_from,
                                                     std::uint64_t live_until,
                                                     const MemoryConstraint& constraint);

// Like `find_free_region`, but inside one of `arenas` (tried in the order given): the occupied
// intervals of the tile are gathered over the window from the smallest arena base to the largest
// arena limit and handed to `allocate_from_occupied_arenas`, whose messages apply. Fails with
// "allocation requires an SRAM arena" when `arenas` is empty.
[[nodiscard]] Result<std::uint32_t> find_free_region_in_arenas(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
    std::uint64_t live_from, std::uint64_t live_until, std::span<const MemoryArena> arenas,
    std::uint32_t alignment, MemoryPlacement placement);

// For each tile 0..tile_count, the merged occupied intervals inside [base, limit) of its
// allocations whose lifetime overlaps [live_from, live_until). Ends saturate at 2^32 - 1. Fails
// with "allocation on tile {tile} outside {tile_count} tiles" when an allocation's tile is out of
// range.
[[nodiscard]] Result<OccupiedByTile> occupied_intervals_by_tile(
    std::span<const Allocation> allocations, std::uint16_t tile_count, std::uint64_t live_from,
    std::uint64_t live_until, std::uint32_t base, std::uint32_t limit);

// The lowest (`Low`) or highest (`High`) aligned address inside the constraint's window where
// `size` bytes avoid every interval of `occupied`; on success the interval (address, address +
// size) is inserted at its sorted position (found by bisection). Fails with "invalid allocation
// constraint" when the alignment is not a power of two, or "no {size}-byte region in SRAM arena".
[[nodiscard]] Result<std::uint32_t> allocate_from_occupied(OccupiedList& occupied,
                                                           std::uint32_t size,
                                                           const MemoryConstraint& constraint);

// `allocate_from_occupied` in each arena in the order given (placement orders the search inside an
// arena only); a region never straddles two arenas, even adjacent ones. On success the new
// interval is inserted into `occupied` at its sorted position. Fails with "invalid SRAM arena
// allocation" (zero size, no arenas, alignment not a power of two, or an arena with base >= limit),
// "SRAM arena allocation overflow" or "no arena can hold a {size}-byte SRAM allocation".
[[nodiscard]] Result<std::uint32_t> allocate_from_occupied_arenas(
    OccupiedList& occupied, std::uint32_t size, std::span<const MemoryArena> arenas,
    std::uint32_t alignment, MemoryPlacement placement);

}  // namespace vexa
