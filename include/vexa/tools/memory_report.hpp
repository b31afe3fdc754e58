// Memory reports: the bytes in use on every tile in every phase, counted from the allocations
// themselves (whatever base a producer measured `peak_sram` from), the peak, the regions of the
// vexa21 SRAM map with their headroom, and the map of one tile at one phase.
//
// An allocation is in use in the phases `in_use_phases` gives: its lifetime live_from <= p <
// live_until, and phase live_until too when a kernel of that compute phase on its tile reads its
// tensor (a staging buffer, or a home, read by the phase that ends it). An allocation with an
// empty lifetime is a view of bytes other regions hold and owns nothing. The bytes in use on a
// tile are the union of its allocations' address ranges: nested or overlapping regions (a head
// slice inside its row shard) count once. Phases are the schedule's 0 .. phases.size() - 1 (phase
// 0 alone for a schedule without phases).
//
//   tools::MemoryReport report = tools::memory_report(schedule);
//   tools::print_memory_report(std::cout, report, names);
//
// After a planner fails with a `Memory` error, the schedule built so far shows what was live:
//
//   tools::print_out_of_memory_report(std::cout,
//       tools::out_of_memory_report(schedule, tile, phase, requested_bytes), names);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/schedule/schedule.hpp"

namespace vexa::tools {

// The phases [from, until) in which an allocation's bytes are in use.
struct InUsePhases {
    std::uint64_t from = 0;
    std::uint64_t until = 0;
    // Whether phase `until - 1` lies past the lifetime: a kernel of that phase reads the allocation.
    bool read_at_end = false;

    bool empty() const { return from >= until; }
    bool contains(std::uint64_t phase) const { return from <= phase && phase < until; }

    bool operator==(const InUsePhases&) const = default;
};

// For every allocation of the schedule, in order, the phases it is in use (see above), cut at the
// last counted phase; empty for one that owns no bytes (no size, or an empty lifetime).
[[nodiscard]] std::vector<InUsePhases> in_use_phases(const Schedule& schedule);

// From `phase` on (until the next step) the tile holds `live_bytes` in use.
struct LiveStep {
    std::uint64_t phase = 0;
    std::uint64_t live_bytes = 0;

    bool operator==(const LiveStep&) const = default;
};

// The live bytes of one tile over all phases, as a step function.
struct TileMemory {
    std::uint16_t tile = 0;
    // Ascending phases, starting at phase 0; consecutive steps differ in live bytes.
    std::vector<LiveStep> steps;
    std::uint64_t peak_bytes = 0;
    // The first phase at which the tile holds `peak_bytes`.
    std::uint64_t peak_phase = 0;
    // The schedule's own `peak_sram` entry, which producers measure from their own memory base.
    std::optional<std::uint32_t> recorded_peak;

    std::uint64_t live_bytes_at(std::uint64_t phase) const;

    bool operator==(const TileMemory&) const = default;
};

// One address range of the vexa21 SRAM map and the most any tile holds in it in any phase.
struct RegionUsage {
    std::string_view name;
    std::uint32_t base = 0;
    // One past the last byte.
    std::uint64_t limit = 0;
    // The bytes a program may use: limit - base, and 0 beyond the data limit.
    std::uint64_t capacity = 0;
    std::uint64_t peak_bytes = 0;
    std::uint16_t peak_tile = 0;
    std::uint64_t peak_phase = 0;

    // Capacity minus peak; negative when the region is overfull.
    std::int64_t headroom() const {
        return static_cast<std::int64_t>(capacity) - static_cast<std::int64_t>(peak_bytes);
    }

    bool operator==(const RegionUsage&) const = default;
};

struct MemoryReport {
    // The number of phases counted.
    std::uint64_t phase_count = 0;
    // Every tile that holds live bytes in some counted phase, ascending.
    std::vector<TileMemory> tiles;
    // The tile and phase with the most live bytes (the lowest tile, then the earliest phase, on a
    // tie); absent without allocations.
    std::optional<std::uint16_t> peak_tile;
    std::uint64_t peak_phase = 0;
    std::uint64_t peak_bytes = 0;
    // The largest allocations in use at the peak, largest first (ties by address).
    std::vector<Allocation> largest_at_peak;
    // The regions of the SRAM map in address order, the last one being everything at or above
    // the data limit (which should hold nothing).
    std::vector<RegionUsage> regions;
    // What is wrong with the input (tiles beyond the tile count, lifetimes outside the phases).
    std::vector<std::string> problems;
};

struct MemoryReportOptions {
    // How many of the largest live allocations at the peak to keep.
    std::size_t largest_buffers = 10;
    // Threads the tiles are swept on (0: one per core); the report is the same on any count.
    unsigned threads = 0;
};

[[nodiscard]] MemoryReport memory_report(const Schedule& schedule,
                                         const MemoryReportOptions& options = {});

// One line of the SRAM map: an allocation in use, or a free gap inside a region.
struct SramMapEntry {
    std::uint32_t start = 0;
    std::uint64_t end = 0;
    std::string_view region;
    // Absent for a free gap.
    std::optional<Allocation> allocation;
    // The allocation's lifetime ended at this phase, whose kernels still read it.
    bool read_at_end = false;

    bool operator==(const SramMapEntry&) const = default;
};

// How full one region of one tile is at one phase.
struct RegionSpace {
    std::string_view name;
    std::uint32_t base = 0;
    std::uint64_t limit = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t largest_gap = 0;
    std::uint32_t largest_gap_start = 0;

    bool operator==(const RegionSpace&) const = default;
};

// What one tile's SRAM holds at one phase.
struct SramMap {
    std::uint16_t tile = 0;
    std::uint64_t phase = 0;
    // The union of the allocations' ranges: bytes of nested regions count once.
    std::uint64_t live_bytes = 0;
    // Allocations in use and free gaps by ascending address (allocations first on equal starts).
    std::vector<SramMapEntry> entries;
    std::vector<RegionSpace> regions;
    std::vector<std::string> problems;
};

[[nodiscard]] SramMap sram_map(const Schedule& schedule, std::uint16_t tile, std::uint64_t phase);

// The SRAM map of the tile and phase where an allocation failed, and whether a region of the map
// had a gap for the requested size.
struct OutOfMemoryReport {
    SramMap map;
    std::optional<std::uint32_t> requested_bytes;
    // The names of the regions whose largest gap holds the requested bytes.
    std::vector<std::string_view> regions_that_fit;
};

[[nodiscard]] OutOfMemoryReport out_of_memory_report(
    const Schedule& schedule, std::uint16_t tile, std::uint64_t phase,
    std::optional<std::uint32_t> requested_bytes = std::nullopt);

// Tensor names are optional, as in `PrintOptions::tensor_names`.
void print_memory_report(std::ostream& out, const MemoryReport& report,
                         const std::map<TensorId, std::string>& tensor_names = {});
void print_sram_map(std::ostream& out, const SramMap& map,
                    const std::map<TensorId, std::string>& tensor_names = {});
void print_out_of_memory_report(std::ostream& out, const OutOfMemoryReport& report,
                                const std::map<TensorId, std::string>& tensor_names = {});

}  // namespace vexa::tools
