// Where appending planners may put long-lived and short-lived storage, and the shared cache of
// what a growing schedule already occupies.
//
// A `MemoryPolicy` names, in order of preference, the SRAM arenas for resident storage (kept for
// the whole run, such as weights) and for transient storage (live for a bounded span of phases),
// and how resident blocks are spread over tiles. `MemoryPolicy::vexa21` builds one from the named
// regions of the vexa21 tile SRAM:
//
//   const std::array regions{Vexa21MemoryRegion::OrdinaryHigh, Vexa21MemoryRegion::OrdinaryLow};
//   Result<MemoryPolicy> policy = MemoryPolicy::vexa21(0x68000, 0xe8000, regions, regions);
//   // resident = transient = [0x88000, 0xe8000), [0x68000, 0x80000)
//
// The policy also carries an occupancy cache: `occupied_all` returns every tile's occupied byte
// intervals of a schedule, and when the same schedule is asked for again after it has only gained
// allocations, folds in just the new ones. Copies of a policy share the cache; a mutex makes that
// sharing safe across threads. This is the one piece of shared mutable state in the library.
//
// An appending operator takes a `StoragePlacement`: one arena, a list of arenas, or a policy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <variant>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/target/machine.hpp"

namespace vexa {

// The named regions of a vexa21 tile's SRAM that a policy may hand out.
enum class Vexa21MemoryRegion : std::uint8_t {
    // [ordinary_low_base, 0x80000)
    OrdinaryLow = 0,
    // [0x80000, 0x88000)
    Interleaved = 1,
    // [0x88000, data_limit)
    OrdinaryHigh = 2,
};
std::ostream& operator<<(std::ostream& os, Vexa21MemoryRegion region);

// The arena `region` covers, for a usable SRAM of [ordinary_low_base, data_limit). No bounds are
// checked here; `MemoryPolicy::vexa21` checks them.
MemoryArena arena(Vexa21MemoryRegion region, std::uint32_t ordinary_low_base,
                  std::uint32_t data_limit);

// True when `regions` is non-empty and names no region twice.
bool unique_vexa21_regions(std::span<const Vexa21MemoryRegion> regions);

// How an appending planner spreads its resident blocks over the tiles.
struct ResidentTileAssignment {
    // Rotate the planner's tile assignment to balance resident storage, counting every allocation
    // of the parent schedule.
    struct Balanced {
        bool operator==(const Balanced&) const = default;
    };
    // Keep the planner's own tile assignment.
    struct Fixed {
        bool operator==(const Fixed&) const = default;
    };
    // Like `Balanced`, counting only the parent's allocations from `allocation_start` on.
    struct WindowBalanced {
        std::uint64_t allocation_start = 0;
        bool operator==(const WindowBalanced&) const = default;
    };
    using Variant = std::variant<Balanced, Fixed, WindowBalanced>;

    ResidentTileAssignment() = default;
    ResidentTileAssignment(Balanced balanced) : value(balanced) {}
    ResidentTileAssignment(Fixed fixed) : value(fixed) {}
    ResidentTileAssignment(WindowBalanced window) : value(window) {}

    Variant value;

    bool operator==(const ResidentTileAssignment&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ResidentTileAssignment& assignment);

// What the occupancy cache knows about one schedule.
struct CachedAllocationOccupancy {
    // The identity (address) of the described `Schedule` object.
    std::uint64_t schedule = 0;
    // How many leading allocations of that schedule are folded into `occupied`.
    std::uint64_t allocation_count = 0;
    std::uint16_t tile_count = 0;
    // The address window [base, limit) the lists are clipped to.
    std::uint32_t base = 0;
    std::uint32_t limit = 0;
    // One sorted, merged list per tile.
    OccupiedByTile occupied;
    // The last allocation folded in. A schedule whose allocation at that position differs is not
    // the one described, even at the same address (the object may have been replaced), so the
    // entry is rebuilt.
    std::optional<Allocation> last_folded;

    bool operator==(const CachedAllocationOccupancy&) const = default;
};
std::ostream& operator<<(std::ostream& os, const CachedAllocationOccupancy& entry);

// A reference-counted handle to one mutex-guarded, initially absent `CachedAllocationOccupancy`.
// A default-constructed handle is fresh; copies share the entry. Moving copies too, so that a
// handle is never empty.
class AllocationOccupancyCache {
  public:
    AllocationOccupancyCache();
    AllocationOccupancyCache(const AllocationOccupancyCache&) = default;
    AllocationOccupancyCache& operator=(const AllocationOccupancyCache&) = default;

    // See `MemoryPolicy::occupied_all`.
    [[nodiscard]] Result<OccupiedByTile> occupied_all(const Schedule& schedule, std::uint32_t base,
                                                      std::uint32_t limit) const;

    // A copy of the current entry, if any.
    std::optional<CachedAllocationOccupancy> snapshot() const;

    // True when both handles share one entry.
    bool shares_entry_with(const AllocationOccupancyCache& other) const {
        return shared_ == other.shared_;
    }

    // A cache only remembers work already done and never changes a policy's meaning, so any two
    // caches compare equal.
    bool operator==(const AllocationOccupancyCache&) const { return true; }

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};
std::ostream& operator<<(std::ostream& os, const AllocationOccupancyCache& cache);

struct MemoryPolicy {
    // Arenas for storage that lives for the whole run, in order of preference.
    std::vector<MemoryArena> resident;
    // Arenas for storage with a bounded lifetime, in order of preference.
    std::vector<MemoryArena> transient;
    ResidentTileAssignment resident_tile_assignment;
    AllocationOccupancyCache allocation_occupancy;

    // A `Balanced` policy with a fresh cache whose arena lists are the regions' arenas in the
    // given order. Fails with "invalid allocatable VEXA21 SRAM bounds" unless ordinary_low_base <
    // 0x80000, 0x88000 < data_limit <= 0xe8000 and both lists are non-empty without repeats, and
    // with "VEXA21 ordinary low memory 0x{base}..0x80000 overlaps the exchange window
    // 0x50000..0x58000" when a list names `OrdinaryLow` and ordinary_low_base < 0x58000.
    [[nodiscard]] static Result<MemoryPolicy> vexa21(
        std::uint32_t ordinary_low_base, std::uint32_t data_limit,
        std::span<const Vexa21MemoryRegion> resident_regions,
        std::span<const Vexa21MemoryRegion> transient_regions);

    // Fails with "invalid tile-memory policy" when either arena list is empty or holds an arena
    // with base >= limit. Overlap between arenas is not checked.
    [[nodiscard]] Result<void> validate() const;

    // For every tile of `schedule`, the merged byte intervals inside [base, limit) that any of its
    // allocations occupies at any time (allocations with `live_until` 0 or `live_from`
    // END_OF_PROGRAM never live and are skipped). The shared cache is reused, and extended by the
    // allocations appended since, when it describes this very schedule object with the same tile
    // count and window; otherwise it is rebuilt. Changes to allocations already folded in are not
    // seen: the cache serves schedules that grow by appending. Fails with "allocation on tile
    // {tile} outside {tile_count} tiles" (and drops the entry). Safe to call from several threads
    // on copies of one policy; the result is the caller's own copy.
    [[nodiscard]] Result<OccupiedByTile> occupied_all(const Schedule& schedule, std::uint32_t base,
                                                      std::uint32_t limit) const {
        return allocation_occupancy.occupied_all(schedule, base, limit);
    }

    bool operator==(const MemoryPolicy&) const = default;
};
std::ostream& operator<<(std::ostream& os, const MemoryPolicy& policy);

// Where an appending operator (the appended GEMMs, the C16 bias, the affine layer norm) keeps its
// storage. Resident storage (weights, biases, layer-norm parameters) goes to the arenas, or to
// the policy's resident arenas; storage with a bounded lifetime (an operator's working blocks and
// outputs) goes to the operator's own data range, or to the policy's transient arenas. Arenas
// stand for a `Balanced` policy with a fresh occupancy cache.
//
//   append_bias_f16_c16(schedule, output, MemoryArena{0xa0000, 0xe8000});
//   append_blocked_gemm_f16_with_a16_blocks(schedule, input, config, policy);
struct StoragePlacement {
    // Arenas for resident storage, in order of preference, or a whole policy.
    using Variant = std::variant<std::vector<MemoryArena>, MemoryPolicy>;

    StoragePlacement(MemoryArena arena) : value(std::vector<MemoryArena>{arena}) {}
    StoragePlacement(std::vector<MemoryArena> arenas) : value(std::move(arenas)) {}
    StoragePlacement(MemoryPolicy memory) : value(std::move(memory)) {}

    Variant value;

    // The arenas for resident storage.
    std::span<const MemoryArena> resident() const;
    // The policy of an operator whose own data range is `data_range`: for arenas, a `Balanced`
    // policy with those resident arenas, the transient arena `data_range` and a fresh cache; else
    // a copy of the policy, which shares its cache.
    MemoryPolicy policy(MemoryArena data_range) const;

    bool operator==(const StoragePlacement&) const = default;
};
std::ostream& operator<<(std::ostream& os, const StoragePlacement& placement);

}  // namespace vexa
