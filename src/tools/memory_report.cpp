#include "vexa/tools/memory_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <tuple>

#include "text_buffer.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::tools {
namespace {

struct RegionRange {
    std::string_view name;
    std::uint32_t base = 0;
    std::uint64_t limit = 0;
};

// The vexa21 SRAM map in address order; the last range should hold nothing.
constexpr std::array<RegionRange, 6> SRAM_REGIONS = {{
    {"ordinary_low", 0, VEXA21_EXCHANGE_WINDOW_BASE},
    {"exchange_window", VEXA21_EXCHANGE_WINDOW_BASE, VEXA21_EXCHANGE_WINDOW_LIMIT},
    {"ordinary_low_upper", VEXA21_EXCHANGE_WINDOW_LIMIT, VEXA21_INTERLEAVED_MEMORY_BASE},
    {"interleaved", VEXA21_INTERLEAVED_MEMORY_BASE, VEXA21_INTERLEAVED_MEMORY_LIMIT},
    {"ordinary_high", VEXA21_INTERLEAVED_MEMORY_LIMIT, VEXA21_DATA_LIMIT},
    {"beyond_data_limit", VEXA21_DATA_LIMIT, std::uint64_t{1} << 32},
}};

std::uint64_t allocation_end(const Allocation& allocation) {
    return std::uint64_t{allocation.address} + allocation.size;
}

// The bytes of `allocation` inside `region`.
std::uint64_t bytes_in(const Allocation& allocation, const RegionRange& region) {
    const std::uint64_t start = std::max<std::uint64_t>(allocation.address, region.base);
    const std::uint64_t end = std::min(allocation_end(allocation), region.limit);
    return end > start ? end - start : 0;
}

std::string_view region_of(std::uint64_t address) {
    for (const RegionRange& region : SRAM_REGIONS) {
        if (address >= region.base && address < region.limit) {
            return region.name;
        }
    }
    return SRAM_REGIONS.back().name;
}

// The schedule's phases, or phase 0 alone when it has none, so resident storage still counts.
std::uint64_t counted_phases(const Schedule& schedule) {
    return std::max<std::uint64_t>(schedule.phases.size(), 1);
}

// An allocation starting (+1) or ending (-1) its life on a tile at a phase.
struct LiveEvent {
    std::uint16_t tile = 0;
    std::uint64_t phase = 0;
    std::uint32_t allocation = 0;
    bool starts = false;
};

std::vector<LiveEvent> live_events(const Schedule& schedule, std::uint64_t phase_count) {
    std::vector<LiveEvent> events;
    events.reserve(schedule.allocations.size() * 2);
    for (std::size_t index = 0; index < schedule.allocations.size(); ++index) {
        const Allocation& allocation = schedule.allocations[index];
        const std::uint64_t until = std::min(allocation.live_until, phase_count);
        if (allocation.size == 0 || allocation.live_from >= until) {
            continue;
        }
        const auto id = static_cast<std::uint32_t>(index);
        events.push_back({allocation.tile, allocation.live_from, id, true});
        if (until < phase_count) {
            events.push_back({allocation.tile, until, id, false});
        }
    }
    std::sort(events.begin(), events.end(), [](const LiveEvent& a, const LiveEvent& b) {
        return std::tie(a.tile, a.phase) < std::tie(b.tile, b.phase);
    });
    return events;
}

void note_input_problems(const Schedule& schedule, std::uint64_t phase_count,
                         std::vector<std::string>& problems) {
    std::uint64_t beyond_tiles = 0;
    std::uint64_t after_last_phase = 0;
    for (const Allocation& allocation : schedule.allocations) {
        beyond_tiles += allocation.tile >= schedule.tile_count ? 1 : 0;
        after_last_phase +=
            allocation.live_from >= phase_count && allocation.live_from < allocation.live_until ? 1
                                                                                                : 0;
    }
    if (beyond_tiles > 0) {
        problems.push_back(fmt::format("{} allocations name a tile beyond the tile count {}",
                                       beyond_tiles, schedule.tile_count));
    }
    if (after_last_phase > 0) {
        problems.push_back(fmt::format("{} allocations start after the last phase {} (not counted)",
                                       after_last_phase, phase_count - 1));
    }
}

// Walks the events of one tile, phase by phase, keeping the live bytes in total and per region.
class TileSweep {
  public:
    explicit TileSweep(std::vector<RegionUsage>& regions) : regions_(regions) {}

    TileMemory sweep(const Schedule& schedule, std::span<const LiveEvent> events) {
        TileMemory memory{.tile = events.front().tile, .steps = {{0, 0}}};
        std::array<std::uint64_t, SRAM_REGIONS.size()> region_bytes{};
        std::uint64_t live = 0;
        std::size_t next = 0;
        while (next < events.size()) {
            const std::uint64_t phase = events[next].phase;
            for (; next < events.size() && events[next].phase == phase; ++next) {
                const Allocation& allocation = schedule.allocations[events[next].allocation];
                const bool starts = events[next].starts;
                live = starts ? live + allocation.size : live - allocation.size;
                for (std::size_t region = 0; region < SRAM_REGIONS.size(); ++region) {
                    const std::uint64_t bytes = bytes_in(allocation, SRAM_REGIONS[region]);
                    region_bytes[region] =
                        starts ? region_bytes[region] + bytes : region_bytes[region] - bytes;
                }
            }
            add_step(memory, phase, live);
            note_region_peaks(memory.tile, phase, region_bytes);
        }
        return memory;
    }

  private:
    static void add_step(TileMemory& memory, std::uint64_t phase, std::uint64_t live) {
        if (memory.steps.back().phase == phase) {
            memory.steps.back().live_bytes = live;
        } else if (memory.steps.back().live_bytes != live) {
            memory.steps.push_back({phase, live});
        }
        if (live > memory.peak_bytes) {
            memory.peak_bytes = live;
            memory.peak_phase = phase;
        }
    }

    void note_region_peaks(std::uint16_t tile, std::uint64_t phase,
                           const std::array<std::uint64_t, SRAM_REGIONS.size()>& bytes) {
        for (std::size_t region = 0; region < SRAM_REGIONS.size(); ++region) {
            if (bytes[region] > regions_[region].peak_bytes) {
                regions_[region].peak_bytes = bytes[region];
                regions_[region].peak_tile = tile;
                regions_[region].peak_phase = phase;
            }
        }
    }

    std::vector<RegionUsage>& regions_;
};

bool live_at(const Allocation& allocation, std::uint64_t phase) {
    return allocation.live_from <= phase && phase < allocation.live_until;
}

std::vector<Allocation> largest_live(const Schedule& schedule, std::uint16_t tile,
                                     std::uint64_t phase, std::size_t count) {
    std::vector<Allocation> live;
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tile == tile && allocation.size > 0 && live_at(allocation, phase)) {
            live.push_back(allocation);
        }
    }
    const auto larger = [](const Allocation& a, const Allocation& b) {
        return a.size != b.size ? a.size > b.size : a.address < b.address;
    };
    const std::size_t kept = std::min(count, live.size());
    std::partial_sort(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(kept), live.end(),
                      larger);
    live.resize(kept);
    return live;
}

}  // namespace

std::uint64_t TileMemory::live_bytes_at(std::uint64_t phase) const {
    const auto after = std::upper_bound(
        steps.begin(), steps.end(), phase,
        [](std::uint64_t wanted, const LiveStep& step) { return wanted < step.phase; });
    return after == steps.begin() ? 0 : std::prev(after)->live_bytes;
}

MemoryReport memory_report(const Schedule& schedule, const MemoryReportOptions& options) {
    MemoryReport report{.phase_count = counted_phases(schedule)};
    for (const RegionRange& region : SRAM_REGIONS) {
        const bool usable = region.name != SRAM_REGIONS.back().name;
        report.regions.push_back({.name = region.name,
                                  .base = region.base,
                                  .limit = region.limit,
                                  .capacity = usable ? region.limit - region.base : 0});
    }
    note_input_problems(schedule, report.phase_count, report.problems);

    const std::vector<LiveEvent> events = live_events(schedule, report.phase_count);
    TileSweep sweep(report.regions);
    for (std::size_t first = 0; first < events.size();) {
        std::size_t end = first;
        while (end < events.size() && events[end].tile == events[first].tile) {
            ++end;
        }
        report.tiles.push_back(
            sweep.sweep(schedule, std::span(events).subspan(first, end - first)));
        first = end;
    }
    for (TileMemory& tile : report.tiles) {
        if (const auto recorded = schedule.peak_sram.find(tile.tile);
            recorded != schedule.peak_sram.end()) {
            tile.recorded_peak = recorded->second;
        }
        if (!report.peak_tile || tile.peak_bytes > report.peak_bytes) {
            report.peak_tile = tile.tile;
            report.peak_phase = tile.peak_phase;
            report.peak_bytes = tile.peak_bytes;
        }
    }
    if (report.peak_tile) {
        report.largest_at_peak =
            largest_live(schedule, *report.peak_tile, report.peak_phase, options.largest_buffers);
    }
    return report;
}

SramMap sram_map(const Schedule& schedule, std::uint16_t tile, std::uint64_t phase) {
    SramMap map{.tile = tile, .phase = phase};
    if (tile >= schedule.tile_count) {
        map.problems.push_back(
            fmt::format("tile {} is beyond the tile count {}", tile, schedule.tile_count));
    }
    if (phase >= counted_phases(schedule)) {
        map.problems.push_back(fmt::format("phase {} is beyond the schedule's {} phases", phase,
                                           schedule.phases.size()));
    }
    std::vector<Allocation> live;
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tile == tile && allocation.size > 0 && live_at(allocation, phase)) {
            live.push_back(allocation);
        }
    }
    std::sort(live.begin(), live.end(), [](const Allocation& a, const Allocation& b) {
        return std::tie(a.address, a.size) < std::tie(b.address, b.size);
    });

    // Free gaps: each region minus the union of the live ranges, found in one pass.
    std::uint64_t covered_until = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
    for (const Allocation& allocation : live) {
        map.live_bytes += allocation.size;
        if (allocation.address < covered_until) {
            map.problems.push_back(fmt::format("t{} at 0x{:06x} overlaps storage live before it",
                                               allocation.tensor.value, allocation.address));
        }
        if (!covered.empty() && allocation.address <= covered.back().second) {
            covered.back().second = std::max(covered.back().second, allocation_end(allocation));
        } else {
            covered.emplace_back(allocation.address, allocation_end(allocation));
        }
        covered_until = std::max(covered_until, allocation_end(allocation));
        map.entries.push_back({.start = allocation.address,
                               .end = allocation_end(allocation),
                               .region = region_of(allocation.address),
                               .allocation = allocation});
    }
    for (const RegionRange& region : SRAM_REGIONS) {
        RegionSpace space{.name = region.name, .base = region.base, .limit = region.limit};
        std::uint64_t cursor = region.base;
        const auto add_gap = [&](std::uint64_t end) {
            if (end <= cursor) {
                return;
            }
            space.free_bytes += end - cursor;
            if (end - cursor > space.largest_gap) {
                space.largest_gap = end - cursor;
                space.largest_gap_start = static_cast<std::uint32_t>(cursor);
            }
            // Room beyond the data limit is not room anyone may use.
            if (region.name == SRAM_REGIONS.back().name) {
                return;
            }
            map.entries.push_back({.start = static_cast<std::uint32_t>(cursor),
                                   .end = end,
                                   .region = region.name,
                                   .allocation = std::nullopt});
        };
        for (const auto& [start, end] : covered) {
            if (end <= region.base || start >= region.limit) {
                continue;
            }
            add_gap(std::max<std::uint64_t>(start, region.base));
            cursor = std::min(end, region.limit);
        }
        add_gap(region.limit);
        space.used_bytes = space.limit - space.base - space.free_bytes;
        map.regions.push_back(space);
    }
    std::stable_sort(map.entries.begin(), map.entries.end(),
                     [](const SramMapEntry& a, const SramMapEntry& b) {
                         if (a.start != b.start) {
                             return a.start < b.start;
                         }
                         return a.allocation.has_value() && !b.allocation.has_value();
                     });
    return map;
}

OutOfMemoryReport out_of_memory_report(const Schedule& schedule, std::uint16_t tile,
                                       std::uint64_t phase,
                                       std::optional<std::uint32_t> requested_bytes) {
    OutOfMemoryReport report{.map = sram_map(schedule, tile, phase),
                             .requested_bytes = requested_bytes};
    if (!requested_bytes) {
        return report;
    }
    for (const RegionSpace& region : report.map.regions) {
        if (region.name != SRAM_REGIONS.back().name && region.largest_gap >= *requested_bytes) {
            report.regions_that_fit.push_back(region.name);
        }
    }
    return report;
}

namespace {

std::string allocation_line(const Allocation& allocation,
                            const std::map<TensorId, std::string>& names) {
    bool known = true;
    return fmt::format("0x{:06x}..0x{:06x} {:>9} bytes  {:<12} {:<16} {}", allocation.address,
                       allocation_end(allocation), allocation.size, kind_text(allocation.kind),
                       lifetime_text(allocation.live_from, allocation.live_until),
                       tensor_text(allocation.tensor, names, known));
}

void print_problems(TextBuffer& text, const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) {
        text.line("! {}", problem);
    }
}

}  // namespace

void print_memory_report(std::ostream& out, const MemoryReport& report,
                         const std::map<TensorId, std::string>& tensor_names) {
    TextBuffer text(out);
    text.line("memory  phases={} tiles_with_storage={}", report.phase_count, report.tiles.size());
    print_problems(text, report.problems);
    if (!report.peak_tile) {
        text.line("no live storage");
        return;
    }
    text.line("peak  tile {}  phase {}  {} bytes", *report.peak_tile, report.peak_phase,
              report.peak_bytes);
    text.line("largest live buffers at the peak");
    for (const Allocation& allocation : report.largest_at_peak) {
        text.line("  {}", allocation_line(allocation, tensor_names));
    }
    text.line("regions  {:<20} {:>11} {:>11} {:>10} {:>10} {:>11} {:>6} {:>7}", "name", "base",
              "limit", "capacity", "peak", "headroom", "tile", "phase");
    for (const RegionUsage& region : report.regions) {
        text.line("         {:<20} {:>11} {:>11} {:>10} {:>10} {:>11} {:>6} {:>7}", region.name,
                  fmt::format("0x{:06x}", region.base), fmt::format("0x{:06x}", region.limit),
                  region.capacity, region.peak_bytes, region.headroom(), region.peak_tile,
                  region.peak_phase);
        if (region.headroom() < 0) {
            text.line("! region {} holds {} bytes more than it has", region.name,
                      -region.headroom());
        }
    }
    text.line("tiles  {:>6} {:>12} {:>10} {:>14}", "tile", "peak", "phase", "recorded peak");
    for (const TileMemory& tile : report.tiles) {
        text.line("       {:>6} {:>12} {:>10} {:>14}", tile.tile, tile.peak_bytes, tile.peak_phase,
                  tile.recorded_peak ? fmt::format("{}", *tile.recorded_peak) : "-");
    }
}

void print_sram_map(std::ostream& out, const SramMap& map,
                    const std::map<TensorId, std::string>& tensor_names) {
    TextBuffer text(out);
    text.line("sram map  tile {}  phase {}  live {} bytes", map.tile, map.phase, map.live_bytes);
    print_problems(text, map.problems);
    for (const SramMapEntry& entry : map.entries) {
        if (entry.allocation) {
            text.line("  {:<20} {}", entry.region,
                      allocation_line(*entry.allocation, tensor_names));
        } else {
            text.line("  {:<20} 0x{:06x}..0x{:06x} {:>9} bytes  free", entry.region, entry.start,
                      entry.end, entry.end - entry.start);
        }
    }
    text.line("regions  {:<20} {:>10} {:>10} {:>12} {:>12}", "name", "used", "free", "largest gap",
              "at");
    for (const RegionSpace& region : map.regions) {
        text.line("         {:<20} {:>10} {:>10} {:>12}     0x{:06x}", region.name,
                  region.used_bytes, region.free_bytes, region.largest_gap,
                  region.largest_gap_start);
    }
}

void print_out_of_memory_report(std::ostream& out, const OutOfMemoryReport& report,
                                const std::map<TensorId, std::string>& tensor_names) {
    {
        TextBuffer text(out);
        text.line("out of memory  tile {}  phase {}", report.map.tile, report.map.phase);
        if (report.requested_bytes) {
            text.line("requested {} bytes", *report.requested_bytes);
        }
    }
    print_sram_map(out, report.map, tensor_names);
    if (!report.requested_bytes) {
        return;
    }
    TextBuffer text(out);
    if (report.regions_that_fit.empty()) {
        std::uint64_t largest = 0;
        for (const RegionSpace& region : report.map.regions) {
            if (region.name != SRAM_REGIONS.back().name) {
                largest = std::max(largest, region.largest_gap);
            }
        }
        text.line("no region has a gap of {} bytes; the largest gap is {} bytes, {} short",
                  *report.requested_bytes, largest, *report.requested_bytes - largest);
        return;
    }
    text.line("a gap of {} bytes exists in: {}", *report.requested_bytes,
              fmt::join(report.regions_that_fit, ", "));
}

}  // namespace vexa::tools
