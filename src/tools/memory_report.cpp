/*
 * Builds SRAM usage reports from a schedule's allocations and prints them as text. in_use_phases
 * turns each allocation into a span of phases, adding one phase when a compute kernel on its tile
 * reads it at its last phase. memory_report turns those spans into per-tile start and end events
 * and sweeps each tile's events in phase order through a segment tree that counts overlapping
 * bytes once. The per-region peaks found by those sweeps are then merged into one report. sram_map
 * and out_of_memory_report instead take one tile and phase, merge the ranges in use there and list
 * each region's free gaps. The last entry of the fixed region table is treated as unusable
 * wherever it is read.
 */
#include "vexa/tools/memory_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "support/parallel.hpp"
#include "text_buffer.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::tools {
namespace {

// An address range [base, limit) of the SRAM map; limit is 64 bits wide so the last range can end
// at 2^32.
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

// Widened before adding so an allocation reaching the top of the 32-bit space, e.g. address
// 0xFFFFF000 with size 0x1000, ends at 2^32 instead of wrapping to 0.
std::uint64_t allocation_end(const Allocation& allocation) {
    return std::uint64_t{allocation.address} + allocation.size;
}

// Linear scan of the table in order; an address no range holds is reported under the last range.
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

// Zero-sized allocations, and those whose live_until is not past live_from, hold no bytes at any
// phase; they get default spans and so produce no events.
bool owns_bytes(const Allocation& allocation) {
    return allocation.size > 0 && allocation.live_from < allocation.live_until;
}

// Marks the allocations that a kernel of the compute phase at their `live_until` reads on their
// tile. Allocations are visited phase by phase, so each phase's reads are gathered once.
void mark_read_at_end(const Schedule& schedule, std::vector<InUsePhases>& spans) {
    // Only allocations whose last phase exists and is a compute phase can be read there; every
    // other span is left as in_use_phases built it.
    std::vector<std::uint32_t> ending;
    for (std::size_t index = 0; index < schedule.allocations.size(); ++index) {
        const Allocation& allocation = schedule.allocations[index];
        if (owns_bytes(allocation) && allocation.live_until < schedule.phases.size() &&
            schedule.phases[allocation.live_until].is_compute()) {
            ending.push_back(static_cast<std::uint32_t>(index));
        }
    }
    // Grouping by live_until lets the loop below build each phase's read set once and test all of
    // that phase's allocations against it; order within a phase does not matter.
    std::ranges::sort(ending, {},
                      [&](std::uint32_t index) { return schedule.allocations[index].live_until; });
    // Pairs of (tile, tensor id) read by the phase's kernels, sorted so each membership test is a
    // binary search.
    std::vector<std::pair<std::uint16_t, std::uint64_t>> reads;
    for (std::size_t first = 0; first < ending.size();) {
        const std::uint64_t phase = schedule.allocations[ending[first]].live_until;
        reads.clear();
        // One pair per kernel input; duplicate pairs are harmless for the search.
        for (const KernelCommand& command : schedule.phases[phase].compute()->commands) {
            for (const TensorId input : command.inputs) {
                reads.emplace_back(command.tile, input.value);
            }
        }
        std::ranges::sort(reads);
        for (; first < ending.size() && schedule.allocations[ending[first]].live_until == phase;
             ++first) {
            const Allocation& allocation = schedule.allocations[ending[first]];
            if (std::ranges::binary_search(reads,
                                           std::pair{allocation.tile, allocation.tensor.value})) {
                // The span's until was clamped to phase_count, which equals live_until here since
                // that phase exists; moving it to phase + 1 keeps the allocation counted through
                // the phase that reads it. E.g. live_from 2 and live_until 5, read at 5, becomes
                // phases 2 to 5 inclusive.
                spans[ending[first]].until = phase + 1;
                spans[ending[first]].read_at_end = true;
            }
        }
    }
}

// The bytes covered by a changing set of address ranges, each byte counted once however many
// ranges hold it: a segment tree over the elementary ranges between `bounds`, where a node covered
// by some range counts all its bytes and any other node what its children cover.
class Coverage {
  public:
    // Ascending, distinct, at least two; every range added starts and ends on one of them.
    explicit Coverage(std::vector<std::uint64_t> bounds)
        : bounds_(std::move(bounds)), ranges_(4 * segments(), 0), covered_(4 * segments(), 0) {}

    // Overlapping ranges raise node counts but never count a byte twice. E.g. with bounds {0, 16,
    // 32, 64}, add(0, 32) then add(16, 64) gives covered() 64, not 80.
    void add(std::uint64_t start, std::uint64_t end) {
        update(1, 0, segments(), at(start), at(end), 1);
    }
    // Undoes one earlier add of the same range; a byte stays covered while any other added range
    // still holds it.
    void remove(std::uint64_t start, std::uint64_t end) {
        update(1, 0, segments(), at(start), at(end), -1);
    }
    // The root's total, over the whole span of bounds.
    std::uint64_t covered() const { return covered_[1]; }
    // The covered bytes of [start, end), both among the bounds.
    std::uint64_t covered_in(std::uint64_t start, std::uint64_t end) const {
        return query(1, 0, segments(), at(start), at(end));
    }

  private:
    // n bounds give n - 1 elementary ranges as leaves; four times that is enough nodes for a tree
    // rooted at index 1.
    std::size_t segments() const { return bounds_.size() - 1; }

    // Index of a bound in bounds_; a value between bounds would map to the next bound up, which is
    // why every range must start and end on a bound.
    std::size_t at(std::uint64_t bound) const {
        return static_cast<std::size_t>(std::ranges::lower_bound(bounds_, bound) - bounds_.begin());
    }

    // The node covers elementary ranges [low, high); only nodes inside [from, to) or crossing its
    // edges are visited, and covered_ is recomputed on the way back up.
    void update(std::size_t node, std::size_t low, std::size_t high, std::size_t from,
                std::size_t to, std::int32_t delta) {
        if (to <= low || high <= from) {
            return;
        }
        // A node wholly inside the range just counts it; its children stay unchanged, which is why
        // covered_ below checks the count first.
        if (from <= low && high <= to) {
            ranges_[node] += delta;
        } else {
            const std::size_t middle = (low + high) / 2;
            update(2 * node, low, middle, from, to, delta);
            update(2 * node + 1, middle, high, from, to, delta);
        }
        // Any range covering the node whole covers all its bytes; otherwise a leaf has none of its
        // own and an inner node sums its children.
        if (ranges_[node] > 0) {
            covered_[node] = bounds_[high] - bounds_[low];
        } else {
            covered_[node] = high - low == 1 ? 0 : covered_[2 * node] + covered_[2 * node + 1];
        }
    }

    std::uint64_t query(std::size_t node, std::size_t low, std::size_t high, std::size_t from,
                        std::size_t to) const {
        if (to <= low || high <= from) {
            return 0;
        }
        // Checked before the containment test because a partly overlapped node with its own count
        // must return only the overlap; no ancestor reached here has a count, so covered_ below
        // this node is exact.
        if (ranges_[node] > 0) {
            return bounds_[std::min(high, to)] - bounds_[std::max(low, from)];
        }
        if (from <= low && high <= to) {
            return covered_[node];
        }
        const std::size_t middle = (low + high) / 2;
        return query(2 * node, low, middle, from, to) + query(2 * node + 1, middle, high, from, to);
    }

    std::vector<std::uint64_t> bounds_;
    // How many ranges cover each node whole, and the bytes covered below it.
    std::vector<std::int32_t> ranges_;
    std::vector<std::uint64_t> covered_;
};

// An allocation coming into use (or going out of use) on a tile at a phase.
struct LiveEvent {
    std::uint16_t tile = 0;
    std::uint64_t phase = 0;
    std::uint32_t allocation = 0;
    // True at the phase an allocation comes into use, false at the phase it stops.
    bool starts = false;
};

// A start at each non-empty span's first phase and an end at its until make an allocation count
// over [from, until); a span reaching phase_count gets no end and stays counted through the last
// phase.
std::vector<LiveEvent> live_events(const Schedule& schedule, std::span<const InUsePhases> spans,
                                   std::uint64_t phase_count) {
    std::vector<LiveEvent> events;
    events.reserve(schedule.allocations.size() * 2);
    for (std::size_t index = 0; index < schedule.allocations.size(); ++index) {
        if (spans[index].empty()) {
            continue;
        }
        const std::uint16_t tile = schedule.allocations[index].tile;
        const auto id = static_cast<std::uint32_t>(index);
        events.push_back({tile, spans[index].from, id, true});
        if (spans[index].until < phase_count) {
            events.push_back({tile, spans[index].until, id, false});
        }
    }
    // By tile only; each tile's events are put in phase order where the tile is swept.
    std::ranges::stable_sort(events, {}, &LiveEvent::tile);
    return events;
}

// The events of each tile: [first, end) ranges of `events`, in tile order.
std::vector<std::pair<std::size_t, std::size_t>> tile_groups(std::span<const LiveEvent> events) {
    // Relies on events being sorted by tile, so each tile is one contiguous run; an empty event
    // list gives no groups.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (std::size_t first = 0; first < events.size();) {
        std::size_t end = first;
        while (end < events.size() && events[end].tile == events[first].tile) {
            ++end;
        }
        groups.emplace_back(first, end);
        first = end;
    }
    return groups;
}

// Counts offenders rather than listing them, adding at most two problem lines; allocations on
// tiles beyond tile_count are still swept.
void note_input_problems(const Schedule& schedule, std::uint64_t phase_count,
                         std::vector<std::string>& problems) {
    std::uint64_t beyond_tiles = 0;
    std::uint64_t after_last_phase = 0;
    for (const Allocation& allocation : schedule.allocations) {
        beyond_tiles += allocation.tile >= schedule.tile_count ? 1 : 0;
        // Such live ranges get their until clamped to phase_count by in_use_phases, which is not
        // past their from, leaving nothing to count.
        after_last_phase +=
            allocation.live_from >= phase_count && allocation.live_from < allocation.live_until ? 1
                                                                                                : 0;
    }
    if (beyond_tiles > 0) {
        problems.push_back(fmt::format("{} allocations name a tile beyond the tile count {}",
                                       beyond_tiles, schedule.tile_count));
    }
    if (after_last_phase > 0) {
        // phase_count is at least 1, so phase_count - 1 names the last counted phase without
        // wrapping.
        problems.push_back(fmt::format("{} allocations start after the last phase {} (not counted)",
                                       after_last_phase, phase_count - 1));
    }
}

// The address bounds of one tile's coverage: every region's and every allocation's ends.
std::vector<std::uint64_t> coverage_bounds(const Schedule& schedule,
                                           std::span<const LiveEvent> events) {
    // Region ends let covered_in measure each region exactly; allocation ends let add and remove
    // land on bounds. The first range starts at 0 and the last ends at 2^32, so there are always
    // at least two distinct bounds.
    std::vector<std::uint64_t> bounds;
    bounds.reserve((SRAM_REGIONS.size() + events.size()) * 2);
    for (const RegionRange& region : SRAM_REGIONS) {
        bounds.push_back(region.base);
        bounds.push_back(region.limit);
    }
    for (const LiveEvent& event : events) {
        const Allocation& allocation = schedule.allocations[event.allocation];
        bounds.push_back(allocation.address);
        bounds.push_back(allocation_end(allocation));
    }
    std::ranges::sort(bounds);
    // Duplicates are dropped because Coverage needs strictly ascending bounds.
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    return bounds;
}

// Walks the events of one tile, phase by phase, keeping the bytes in use in total and per region.
class TileSweep {
  public:
    // regions_ is shared by every tile this sweep handles, so each region's peak is the highest
    // over those tiles.
    explicit TileSweep(std::vector<RegionUsage>& regions) : regions_(regions) {}

    TileMemory sweep(const Schedule& schedule, std::span<const LiveEvent> events) {
        // The first step is phase 0 with nothing live; events at phase 0 overwrite it rather than
        // adding a second step.
        TileMemory memory{.tile = events.front().tile, .steps = {{0, 0}}};
        // Built per tile from that tile's bounds only, so the tree stays as small as the tile's
        // allocations allow.
        Coverage coverage(coverage_bounds(schedule, events));
        std::size_t next = 0;
        while (next < events.size()) {
            const std::uint64_t phase = events[next].phase;
            // Every event of one phase is applied before measuring, so one allocation ending and
            // another starting at the same phase never both show as live; their order inside the
            // phase does not change the final coverage.
            for (; next < events.size() && events[next].phase == phase; ++next) {
                const Allocation& allocation = schedule.allocations[events[next].allocation];
                if (events[next].starts) {
                    coverage.add(allocation.address, allocation_end(allocation));
                } else {
                    coverage.remove(allocation.address, allocation_end(allocation));
                }
            }
            add_step(memory, phase, coverage.covered());
            note_region_peaks(memory.tile, phase, coverage);
        }
        return memory;
    }

  private:
    // Keeps steps as a change list: a repeated phase overwrites, an unchanged value is skipped.
    // E.g. live 0 at 0, 100 at 3, 100 at 5 and 40 at 7 give steps (0,0), (3,100), (7,40). The
    // strict > keeps the earliest phase of the maximum.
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

    // Strict > again, so for equal peaks the first tile and phase swept in this range stay
    // recorded.
    void note_region_peaks(std::uint16_t tile, std::uint64_t phase, const Coverage& coverage) {
        for (std::size_t region = 0; region < SRAM_REGIONS.size(); ++region) {
            const std::uint64_t bytes =
                coverage.covered_in(SRAM_REGIONS[region].base, SRAM_REGIONS[region].limit);
            if (bytes > regions_[region].peak_bytes) {
                regions_[region].peak_bytes = bytes;
                regions_[region].peak_tile = tile;
                regions_[region].peak_phase = phase;
            }
        }
    }

    std::vector<RegionUsage>& regions_;
};

// The indices of the allocations in use on `tile` at `phase`.
std::vector<std::size_t> in_use_at(const Schedule& schedule, std::span<const InUsePhases> spans,
                                   std::uint16_t tile, std::uint64_t phase) {
    // A linear scan over all allocations in schedule order, working from spans rather than the
    // event lists.
    std::vector<std::size_t> in_use;
    for (std::size_t index = 0; index < schedule.allocations.size(); ++index) {
        if (schedule.allocations[index].tile == tile && spans[index].contains(phase)) {
            in_use.push_back(index);
        }
    }
    return in_use;
}

// Ordered by size descending, then by lower address, so ties give the same list each run; a count
// above the number in use keeps them all and 0 keeps none.
std::vector<Allocation> largest_in_use(const Schedule& schedule, std::span<const InUsePhases> spans,
                                       std::uint16_t tile, std::uint64_t phase, std::size_t count) {
    std::vector<Allocation> in_use;
    for (const std::size_t index : in_use_at(schedule, spans, tile, phase)) {
        in_use.push_back(schedule.allocations[index]);
    }
    const auto larger = [](const Allocation& a, const Allocation& b) {
        return a.size != b.size ? a.size > b.size : a.address < b.address;
    };
    const std::size_t kept = std::min(count, in_use.size());
    std::partial_sort(in_use.begin(), in_use.begin() + static_cast<std::ptrdiff_t>(kept),
                      in_use.end(), larger);
    in_use.resize(kept);
    return in_use;
}

}  // namespace

// One span per allocation at the same index, with until clamped to phase_count; non-owning
// allocations get a default span, and mark_read_at_end may then extend a span by one phase.
std::vector<InUsePhases> in_use_phases(const Schedule& schedule) {
    const std::uint64_t phase_count = counted_phases(schedule);
    std::vector<InUsePhases> spans;
    spans.reserve(schedule.allocations.size());
    for (const Allocation& allocation : schedule.allocations) {
        spans.push_back(
            owns_bytes(allocation)
                ? InUsePhases{allocation.live_from, std::min(allocation.live_until, phase_count)}
                : InUsePhases{});
    }
    mark_read_at_end(schedule, spans);
    return spans;
}

// upper_bound finds the first step after phase; the step before it holds the value in force. With
// steps (0,0), (3,100), (7,40), phase 5 gives 100 and phase 7 gives 40; an empty step list gives
// 0.
std::uint64_t TileMemory::live_bytes_at(std::uint64_t phase) const {
    const auto after = std::upper_bound(
        steps.begin(), steps.end(), phase,
        [](std::uint64_t wanted, const LiveStep& step) { return wanted < step.phase; });
    return after == steps.begin() ? 0 : std::prev(after)->live_bytes;
}

MemoryReport memory_report(const Schedule& schedule, const MemoryReportOptions& options) {
    MemoryReport report{.phase_count = counted_phases(schedule)};
    for (const RegionRange& region : SRAM_REGIONS) {
        // Matched by name against the last table entry, which gets capacity 0.
        const bool usable = region.name != SRAM_REGIONS.back().name;
        report.regions.push_back({.name = region.name,
                                  .base = region.base,
                                  .limit = region.limit,
                                  .capacity = usable ? region.limit - region.base : 0});
    }
    note_input_problems(schedule, report.phase_count, report.problems);

    const std::vector<InUsePhases> spans = in_use_phases(schedule);
    // Not const because each tile's slice is sorted by phase inside the parallel loop.
    std::vector<LiveEvent> events = live_events(schedule, spans, report.phase_count);
    const auto groups = tile_groups(events);
    // Tiles sweep independently on every core, each range of tiles noting its own region peaks;
    // the ranges' peaks then merge in tile order, so the report is the same on any thread count.
    const unsigned threads = support::resolve_thread_count(options.threads);
    // Tiles are split into ranges of ceil(groups / threads), at least one. E.g. 10 tiles on 4
    // threads give ranges of 3, so 4 ranges holding 3, 3, 3 and 1 tiles; no tiles gives 0 ranges.
    const std::size_t range_size =
        std::max<std::size_t>(1, (groups.size() + threads - 1) / threads);
    const std::size_t ranges = (groups.size() + range_size - 1) / range_size;
    // Each range starts from its own copy of the region list, so no two threads write the same
    // RegionUsage.
    std::vector<std::vector<RegionUsage>> range_regions(ranges, report.regions);
    report.tiles.resize(groups.size());
    // Each iteration writes only its own tiles' slots of report.tiles and sorts only its own
    // tiles' slices of events, which do not overlap.
    support::parallel_for(ranges, threads, 1, [&](std::size_t range) {
        TileSweep sweep(range_regions[range]);
        const std::size_t end = std::min(groups.size(), (range + 1) * range_size);
        for (std::size_t group = range * range_size; group < end; ++group) {
            const auto tile_events = std::span(events).subspan(
                groups[group].first, groups[group].second - groups[group].first);
            // Stable, so a tile's events at one phase keep allocation order.
            std::ranges::stable_sort(tile_events, {}, &LiveEvent::phase);
            report.tiles[group] = sweep.sweep(schedule, tile_events);
        }
    });
    // Ranges merge in order with strict >, so a tie goes to the range holding lower tiles, just as
    // a single-threaded run would record it.
    for (const std::vector<RegionUsage>& regions : range_regions) {
        for (std::size_t region = 0; region < regions.size(); ++region) {
            if (regions[region].peak_bytes > report.regions[region].peak_bytes) {
                report.regions[region] = regions[region];
            }
        }
    }
    // recorded_peak is taken from the schedule's own peak_sram entry for the tile, when there is
    // one, to print beside the computed peak.
    for (TileMemory& tile : report.tiles) {
        if (const auto recorded = schedule.peak_sram.find(tile.tile);
            recorded != schedule.peak_sram.end()) {
            tile.recorded_peak = recorded->second;
        }
        // The first tile seeds the peak; later tiles replace it only when strictly larger.
        if (!report.peak_tile || tile.peak_bytes > report.peak_bytes) {
            report.peak_tile = tile.tile;
            report.peak_phase = tile.peak_phase;
            report.peak_bytes = tile.peak_bytes;
        }
    }
    if (report.peak_tile) {
        // Recomputed from spans for the one peak tile and phase, rather than kept during the
        // sweep.
        report.largest_at_peak = largest_in_use(schedule, spans, *report.peak_tile,
                                                report.peak_phase, options.largest_buffers);
    }
    return report;
}

// An out-of-range tile or phase is noted as a problem, but the map is still built from whatever
// allocations match.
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
    const std::vector<InUsePhases> spans = in_use_phases(schedule);
    std::vector<std::size_t> in_use = in_use_at(schedule, spans, tile, phase);
    // Sorting by address lets one pass merge overlapping ranges; size breaks ties so the entry
    // order is fixed.
    std::ranges::sort(in_use, {}, [&](std::size_t index) {
        return std::pair{schedule.allocations[index].address, schedule.allocations[index].size};
    });

    // The union of the ranges in use, merged in one pass; the free gaps are each region minus it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
    for (const std::size_t index : in_use) {
        const Allocation& allocation = schedule.allocations[index];
        // Touching ranges merge too, so [0,16) and [16,32) become one [0,32) and no empty gap
        // appears between them.
        if (!covered.empty() && allocation.address <= covered.back().second) {
            covered.back().second = std::max(covered.back().second, allocation_end(allocation));
        } else {
            covered.emplace_back(allocation.address, allocation_end(allocation));
        }
        map.entries.push_back({.start = allocation.address,
                               .end = allocation_end(allocation),
                               .region = region_of(allocation.address),
                               .allocation = allocation,
                               .read_at_end = phase >= allocation.live_until});
    }
    for (const auto& [start, end] : covered) {
        map.live_bytes += end - start;
    }
    for (const RegionRange& region : SRAM_REGIONS) {
        RegionSpace space{.name = region.name, .base = region.base, .limit = region.limit};
        // cursor is the first byte after the last covered range seen inside this region.
        std::uint64_t cursor = region.base;
        // Records free space from cursor to end, if any; cursor is then below end and so below
        // 2^32, fitting the 32-bit start.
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
        // Covered ranges are clipped to the region. E.g. region [0x100, 0x400) with ranges [0x80,
        // 0x180) and [0x200, 0x300) gives no gap before 0x100, a gap 0x180..0x200, then
        // 0x300..0x400; free 0x180, largest gap 0x100 at 0x300.
        for (const auto& [start, end] : covered) {
            if (end <= region.base || start >= region.limit) {
                continue;
            }
            add_gap(std::max<std::uint64_t>(start, region.base));
            cursor = std::min(end, region.limit);
        }
        add_gap(region.limit);
        // The region's size minus its gaps, so bytes shared by overlapping allocations count once;
        // the example above gives used 0x180.
        space.used_bytes = space.limit - space.base - space.free_bytes;
        map.regions.push_back(space);
    }
    // Allocations and gaps interleave by start; at one start allocations come first, and the
    // stable sort keeps same-start allocations in size order.
    std::stable_sort(map.entries.begin(), map.entries.end(),
                     [](const SramMapEntry& a, const SramMapEntry& b) {
                         if (a.start != b.start) {
                             return a.start < b.start;
                         }
                         return a.allocation.has_value() && !b.allocation.has_value();
                     });
    return map;
}

// Wraps sram_map for the failing tile and phase; without a request size no fitting regions are
// listed.
OutOfMemoryReport out_of_memory_report(const Schedule& schedule, std::uint16_t tile,
                                       std::uint64_t phase,
                                       std::optional<std::uint32_t> requested_bytes) {
    OutOfMemoryReport report{.map = sram_map(schedule, tile, phase),
                             .requested_bytes = requested_bytes};
    if (!requested_bytes) {
        return report;
    }
    for (const RegionSpace& region : report.map.regions) {
        // A region fits only when one contiguous gap holds the request, not merely its total free
        // bytes; the last table entry never counts.
        if (region.name != SRAM_REGIONS.back().name && region.largest_gap >= *requested_bytes) {
            report.regions_that_fit.push_back(region.name);
        }
    }
    return report;
}

namespace {

// Formats an allocation's address range, size, kind, lifetime and tensor in fixed-width columns
// shared by both printed reports.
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
    // Without any tile the peak fields are unset, so only the header and problems are printed.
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
        // A negative headroom gets a separate warning that gives the excess as a positive number.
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
        // Entries with an allocation are used ranges; those without are free gaps, printed with
        // their computed size.
        if (entry.allocation) {
            text.line("  {:<20} {}{}", entry.region,
                      allocation_line(*entry.allocation, tensor_names),
                      entry.read_at_end ? "  read in this phase" : "");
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

// Prints a header, the full SRAM map, then whether the request fits anywhere.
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
        // Finds the largest usable gap across regions to state the shortfall. E.g. a 4096-byte
        // request with a largest gap of 3000 prints 1096 short; since no region fits, largest is
        // below the request and the difference stays positive.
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
