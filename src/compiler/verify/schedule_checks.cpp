// verify_schedule: the rules a schedule keeps by itself, checked record by record, plus one sweep
// per tile over its allocations sorted by the phase they come into use.

#include <algorithm>
#include <span>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "data_flow.hpp"
#include "parallel_checks.hpp"
#include "storage.hpp"
#include "support/debug.hpp"
#include "support/parallel.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/verify/verify.hpp"

namespace vexa {
namespace {

using support::cat;
using verify::hex;
using verify::violation;

std::uint64_t saturating_increment(std::uint64_t value) {
    return value == END_OF_PROGRAM ? value : value + 1;
}

std::uint64_t region_end(const Allocation& allocation) {
    return std::uint64_t{allocation.address} + allocation.size;
}

std::string describe(const Allocation& allocation) {
    std::ostringstream os;
    os << allocation.tensor << " [" << hex(allocation.address) << ", "
       << hex(region_end(allocation)) << ") live [" << allocation.live_from << ", ";
    if (allocation.live_until == END_OF_PROGRAM) {
        os << "end";
    } else {
        os << allocation.live_until;
    }
    os << ")";
    return os.str();
}

// True when `inner`'s bytes lie inside `outer`'s.
bool contains(const Allocation& outer, const Allocation& inner) {
    return outer.address <= inner.address && region_end(inner) <= region_end(outer);
}

// A home region inside another home region of the same tile: an alias, not a second owner.
bool nested_home_alias(const Allocation& a, const Allocation& b) {
    return a.kind.is_home() && b.kind.is_home() && (contains(a, b) || contains(b, a));
}

// The phases [from, until) in which an allocation's bytes are in use (rules 1 and 2 of the header).
struct UseSpan {
    std::uint64_t from = 0;
    std::uint64_t until = 0;
};

class ScheduleChecker {
  public:
    ScheduleChecker(const Schedule& schedule, const VerifyOptions& options, VerifyReport& report)
        : schedule_(schedule),
          options_(options),
          report_(report),
          by_location_(schedule.allocations, options.threads),
          locations_(verify::record_locations(schedule, by_location_, options.threads)),
          uses_(verify::location_uses(schedule, by_location_, locations_, options.threads)) {}

    // Each part runs on every core over ranges of allocations, tiles or phases; the parts run in
    // turn, and each appends its ranges' violations in range order. The sweeps over the tiles
    // come first, since they also settle which empty lifetimes are views, but what they find is
    // reported after the allocations.
    void run() {
        const unsigned threads = options_.threads;
        const std::vector<Allocation>& allocations = schedule_.allocations;
        // The tiles' sweeps and the phases' checks share the threads.
        const std::size_t tiles = by_location_.tile_count();
        const std::size_t range_size = verify::tile_range_size(tiles, threads);
        std::vector<SweepFindings> findings((tiles + range_size - 1) / range_size);
        views_.assign(allocations.size(), 0);
        aliases_.range_size = range_size;
        aliases_.ranges.resize(findings.size());
        verify::RangedCheck sweeps(
            findings.size(), 1, [&](std::size_t range, std::size_t, Violations& found) {
                sweep_tiles(range * range_size, std::min(tiles, (range + 1) * range_size),
                            findings[range], aliases_.ranges[range], found);
                aliases_.ranges[range].flatten();
            });
        verify::RangedCheck phases = phase_checks();
        verify::run_together({&sweeps, &phases}, threads);
        verify::check_ranges(
            allocations.size(), verify::grain_for(allocations.size(), threads, 4096), threads,
            report_.violations, [&](std::size_t begin, std::size_t end, Violations& found) {
                for (std::size_t index = begin; index < end; ++index) {
                    check_allocation(index, found);
                }
            });
        sweeps.append_to(report_.violations);
        take_sweep_findings(findings);
        for (const Layout& layout : schedule_.layouts) {
            check_layout(layout);
        }
        phases.append_to(report_.violations);
        verify::check_data_flow(schedule_, by_location_, uses_, aliases_, locations_, threads,
                                report_);
    }

  private:
    using Violations = std::vector<Violation>;

    static void add(Violations& found, ViolationKind kind, std::optional<std::uint64_t> phase,
                    std::optional<std::uint16_t> tile, std::optional<TensorId> tensor,
                    std::optional<std::uint32_t> address, std::string text) {
        found.push_back(violation(kind, phase, tile, tensor, address, std::move(text)));
    }

    static void add_for(Violations& found, ViolationKind kind, const Allocation& allocation,
                        std::string_view text) {
        add(found, kind, std::nullopt, allocation.tile, allocation.tensor, allocation.address,
            cat(describe(allocation), ": ", text));
    }

    bool tile_in_range(std::uint16_t tile) const { return tile < schedule_.tile_count; }

    void check_allocation(std::size_t index, Violations& found) const {
        const Allocation& allocation = schedule_.allocations[index];
        if (!tile_in_range(allocation.tile)) {
            add_for(found, ViolationKind::AllocationTileOutOfRange, allocation,
                    cat("tile ", allocation.tile, " is not below the tile count ",
                        schedule_.tile_count));
        }
        if (allocation.size == 0 && !options_.allow_empty_allocations) {
            add_for(found, ViolationKind::EmptyAllocation, allocation, "reserves no bytes");
        }
        if (allocation.address < options_.sram_base ||
            region_end(allocation) > options_.sram_limit) {
            add_for(found, ViolationKind::AllocationOutsideSram, allocation,
                    "lies outside the tile's SRAM [" + hex(options_.sram_base) + ", " +
                        hex(options_.sram_limit) + ")");
        }
        if (auto staging = allocation.kind.staging_phase()) {
            check_staging(allocation, *staging, found);
        }
        if (allocation.live_from > allocation.live_until ||
            (allocation.live_from == allocation.live_until && views_[index] == 0)) {
            add_for(found, ViolationKind::EmptyLifetime, allocation,
                    "has an empty lifetime and is not a view of bytes held in its phase");
        }
    }

    void check_staging(const Allocation& allocation, std::uint64_t phase, Violations& found) const {
        if (allocation.address < options_.exchange_window_base ||
            region_end(allocation) > options_.exchange_window_limit) {
            add_for(found, ViolationKind::StagingOutsideExchangeWindow, allocation,
                    "staging buffer lies outside the exchange window [" +
                        hex(options_.exchange_window_base) + ", " +
                        hex(options_.exchange_window_limit) + ")");
        }
        if (phase >= schedule_.phases.size() || !schedule_.phases[phase].is_exchange()) {
            add(found, ViolationKind::StagingPhaseNotExchange, phase, allocation.tile,
                allocation.tensor, allocation.address,
                cat(describe(allocation), ": staging buffer names phase ", phase,
                    ", which is not an exchange phase of the schedule"));
        }
    }

    // A tile's regions with a lifetime, sorted by address (at one address in allocation order),
    // and the furthest end among each prefix of them.
    struct TileRegions {
        std::vector<const Allocation*> regions;
        std::vector<std::uint64_t> reach;

        void sort() {
            std::ranges::sort(regions, [](const Allocation* a, const Allocation* b) {
                return a->address != b->address ? a->address < b->address : a < b;
            });
            reach.clear();
            std::uint64_t furthest = 0;
            for (const Allocation* region : regions) {
                furthest = std::max(furthest, region_end(*region));
                reach.push_back(furthest);
            }
        }
    };

    // An empty-lifetime home region whose bytes lie inside regions of its tile that hold data in
    // the phase the view names: live home regions, or staging buffers filled by then (rule 3 of
    // the header). A view may span several contiguous staging buffers, as when a block arrives in
    // parts.
    static bool is_view(const Allocation& view, const TileRegions& tile) {
        if (!view.kind.is_home() || tile.regions.empty()) {
            return false;
        }
        const std::uint64_t phase = view.live_from;
        std::uint64_t covered = view.address;
        // Regions before the first that reaches past the view's start cannot cover any of it.
        const auto first = std::ranges::partition_point(
            tile.reach, [&](std::uint64_t reach) { return reach <= view.address; });
        for (auto index = static_cast<std::size_t>(first - tile.reach.begin());
             index < tile.regions.size() && covered < region_end(view); ++index) {
            const Allocation& region = *tile.regions[index];
            if (region.address > covered) {
                break;
            }
            if (holds_data(region, phase)) {
                covered = std::max(covered, region_end(region));
            }
        }
        return covered >= region_end(view);
    }

    static bool holds_data(const Allocation& region, std::uint64_t phase) {
        if (auto staging = region.kind.staging_phase()) {
            return *staging < phase && phase < region.live_until;
        }
        return verify::home_holds(region, phase);
    }

    static UseSpan use_span(const Allocation& allocation, std::uint64_t first_write,
                            std::uint64_t first_read, bool read_at_end) {
        UseSpan span{allocation.live_from, allocation.live_until};
        if (read_at_end) {
            span.until = saturating_increment(allocation.live_until);
        }
        if (auto staging = allocation.kind.staging_phase()) {
            span.from = std::max(span.from, *staging);
            return span;
        }
        if (allocation.live_until == END_OF_PROGRAM) {
            return span;
        }
        if (first_write < first_read) {
            span.from = std::max(span.from, first_write);
        }
        return span;
    }

    // An allocation (at `location`) whose bytes are in use during `span`.
    struct Interval {
        UseSpan span;
        std::uint32_t address = 0;
        std::uint32_t size = 0;
        std::size_t index = 0;
        std::size_t location = 0;

        std::uint64_t end() const { return std::uint64_t{address} + size; }
    };

    // Nested home regions of two tensors that each own their bytes, accepted only when one is
    // computed in place from the other.
    struct InPlaceCandidate {
        std::size_t allocation = 0;
        std::size_t other = 0;
        UseSpan span;
        UseSpan other_span;
    };

    // What the sweeps of a range of tiles find besides overlaps and aliases, in sweep order: the
    // nested home regions accepted only when one tensor is computed in place from the other.
    struct SweepFindings {
        std::vector<InPlaceCandidate> in_place_candidates;
    };

    // What a range of tiles [first, end) holds, by tile (tile t's at [t - first]): the intervals
    // of the allocations that own bytes for at least one phase, and the regions with a lifetime;
    // and the allocations with an empty lifetime.
    struct RangeAllocations {
        std::vector<std::vector<Interval>> intervals;
        std::vector<TileRegions> regions;
        std::vector<std::size_t> empty_lifetimes;
    };

    void gather_range(std::size_t first, std::size_t end, RangeAllocations& range) const {
        const std::vector<Allocation>& allocations = schedule_.allocations;
        for (std::size_t location = 0; location < by_location_.location_count(); ++location) {
            const std::uint16_t tile = by_location_.tile_of(location);
            if (tile < first || tile >= end) {
                continue;
            }
            for (std::size_t index : by_location_.at(location)) {
                const Allocation& allocation = allocations[index];
                if (allocation.live_from < allocation.live_until) {
                    range.regions[tile - first].regions.push_back(&allocation);
                } else if (allocation.live_from == allocation.live_until) {
                    range.empty_lifetimes.push_back(index);
                }
                const UseSpan span =
                    use_span(allocation, uses_.first_write[location], uses_.first_read[location],
                             uses_.read_at_end[index] != 0);
                // A view owns no bytes: the regions it looks into do (checked with the allocation).
                const bool view = allocation.live_from == allocation.live_until;
                if (!view && allocation.size != 0 && span.from < span.until) {
                    range.intervals[tile - first].push_back(
                        Interval{span, allocation.address, allocation.size, index, location});
                }
            }
        }
    }

    // One sweep per tile over the allocations ordered by the phase they come into use. The active
    // regions (in use, keyed by address) are disjoint in a sound schedule, so each new region
    // meets its conflicts among its neighbours in address order. Ranges of tiles sweep on threads
    // of their own, and settle on the way which allocations with an empty lifetime are views.
    void sweep_tiles(std::size_t first, std::size_t end, SweepFindings& findings,
                     verify::AliasPairs& aliases, Violations& found) {
        RangeAllocations held{std::vector<std::vector<Interval>>(end - first),
                              std::vector<TileRegions>(end - first),
                              {}};
        gather_range(first, end, held);
        settle_views(first, held);
        Sweep sweep;
        for (std::vector<Interval>& intervals : held.intervals) {
            // Containers before the regions nested in them when both come into use together.
            std::ranges::sort(intervals, [](const Interval& x, const Interval& y) {
                return std::tuple(x.span.from, x.address, ~x.size, x.index) <
                       std::tuple(y.span.from, y.address, ~y.size, y.index);
            });
            sweep_tile(intervals, sweep, findings, aliases, found);
        }
    }

    // Each view's entry of views_ lies on the range's tiles, so ranges write entries of their own.
    void settle_views(std::size_t first, RangeAllocations& held) {
        if (held.empty_lifetimes.empty()) {
            return;
        }
        for (TileRegions& regions : held.regions) {
            regions.sort();
        }
        for (std::size_t index : held.empty_lifetimes) {
            const Allocation& allocation = schedule_.allocations[index];
            views_[index] = is_view(allocation, held.regions[allocation.tile - first]) ? 1 : 0;
        }
    }

    void take_sweep_findings(std::vector<SweepFindings>& findings) {
        for (SweepFindings& found : findings) {
            in_place_candidates_.insert(in_place_candidates_.end(),
                                        found.in_place_candidates.begin(),
                                        found.in_place_candidates.end());
        }
        settle_in_place_candidates();
    }

    // The regions in use during a tile's sweep, by address (equal addresses in the order they
    // came into use), and when each stops being in use. A flat array: a tile has a few hundred
    // regions in use at most, and moving them costs less than a tree's nodes. Reused across
    // tiles.
    struct Active {
        std::uint32_t address = 0;
        const Interval* interval = nullptr;
    };
    using Expiry = std::pair<std::uint64_t, const Interval*>;
    struct Sweep {
        std::vector<Active> active;
        std::vector<Expiry> expiries;

        void remove(const Interval* interval) {
            auto it = std::ranges::lower_bound(active, interval->address, {}, &Active::address);
            while (it->interval != interval) {
                ++it;
            }
            active.erase(it);
        }
        void insert(const Interval* interval) {
            const auto at =
                std::ranges::upper_bound(active, interval->address, {}, &Active::address);
            active.insert(at, {interval->address, interval});
        }
    };

    void sweep_tile(std::span<const Interval> intervals, Sweep& sweep, SweepFindings& findings,
                    verify::AliasPairs& aliases, Violations& found) const {
        const std::vector<Allocation>& allocations = schedule_.allocations;
        auto later = [](const Expiry& a, const Expiry& b) { return a.first > b.first; };
        sweep.active.clear();
        sweep.expiries.clear();
        for (const Interval& interval : intervals) {
            const Allocation& allocation = allocations[interval.index];
            while (!sweep.expiries.empty() && sweep.expiries.front().first <= interval.span.from) {
                sweep.remove(sweep.expiries.front().second);
                std::ranges::pop_heap(sweep.expiries, later);
                sweep.expiries.pop_back();
            }
            bool aliased = false;
            auto first =
                std::ranges::lower_bound(sweep.active, interval.address, {}, &Active::address);
            if (first != sweep.active.begin()) {
                --first;
            }
            for (auto it = first; it != sweep.active.end() && it->address < interval.end(); ++it) {
                const Interval& other = *it->interval;
                if (other.end() <= interval.address) {
                    continue;
                }
                const Allocation& other_allocation = allocations[other.index];
                if (options_.allow_nested_home_aliases &&
                    nested_home_alias(allocation, other_allocation)) {
                    if (produced_before_read(interval.location) &&
                        produced_before_read(other.location) &&
                        allocation.tensor != other_allocation.tensor) {
                        findings.in_place_candidates.push_back(
                            {interval.index, other.index, interval.span, other.span});
                    } else {
                        aliases.add(allocation.tile, allocation.tensor, other_allocation.tensor);
                    }
                    aliased = aliased || contains(other_allocation, allocation);
                    continue;
                }
                report_overlap(found, allocation, interval.span, other_allocation, other.span);
            }
            if (!aliased) {
                sweep.insert(&interval);
                sweep.expiries.emplace_back(interval.span.until, &interval);
                std::ranges::push_heap(sweep.expiries, later);
            }
        }
    }

    // Nested home regions of two tensors that each own their bytes are two owners of the same
    // bytes, unless one is computed in place from the other: a kernel writing one reads the other
    // on that tile. Such pairs are rare; one pass over the commands settles them all.
    void settle_in_place_candidates() {
        if (in_place_candidates_.empty()) {
            return;
        }
        const std::vector<Allocation>& allocations = schedule_.allocations;
        verify::AliasPairs wanted;
        for (const InPlaceCandidate& candidate : in_place_candidates_) {
            const Allocation& a = allocations[candidate.allocation];
            wanted.add(a.tile, a.tensor, allocations[candidate.other].tensor);
        }
        wanted.flatten();
        verify::AliasPairs in_place;
        for (const Phase& phase : schedule_.phases) {
            if (const auto* compute = phase.compute()) {
                for (const KernelCommand& command : compute->commands) {
                    for (TensorId input : command.inputs) {
                        if (wanted.contains(command.tile, command.output, input)) {
                            in_place.add(command.tile, command.output, input);
                        }
                    }
                }
            }
        }
        in_place.flatten();
        for (const InPlaceCandidate& candidate : in_place_candidates_) {
            const Allocation& a = allocations[candidate.allocation];
            const Allocation& b = allocations[candidate.other];
            if (!in_place.contains(a.tile, a.tensor, b.tensor)) {
                report_overlap(report_.violations, a, candidate.span, b, candidate.other_span);
            }
        }
    }

    // A tensor a kernel on the tile writes before anything there reads it owns its bytes; one
    // first read before (or as) it is written takes its first data from elsewhere: it is an
    // input, or a view of the tensor whose bytes it names.
    bool produced_before_read(std::size_t location) const {
        return uses_.first_write[location] < uses_.first_read[location];
    }

    static void report_overlap(Violations& found, const Allocation& allocation, UseSpan span,
                               const Allocation& other, UseSpan other_span) {
        const std::uint64_t phase = std::max(span.from, other_span.from);
        add(found, ViolationKind::OverlappingAllocations, phase, allocation.tile, allocation.tensor,
            std::max(allocation.address, other.address),
            describe(allocation) + " shares bytes with " + describe(other) +
                " while both are in use");
    }

    void check_layout(const Layout& layout) {
        Violations& found = report_.violations;
        for (std::uint16_t tile : layout.tiles) {
            if (!tile_in_range(tile)) {
                add(found, ViolationKind::LayoutTileOutOfRange, std::nullopt, tile, layout.tensor,
                    std::nullopt,
                    cat("layout places a shard on tile ", tile, ", not below the tile count ",
                        schedule_.tile_count));
            }
        }
    }

    // The locations a transfer reads and writes, looked up once per transfer.
    struct Ends {
        std::size_t source = verify::NO_LOCATION;
        std::size_t destination = verify::NO_LOCATION;
    };

    // The bytes a transfer writes into its destination's staging buffer.
    struct Written {
        std::uint16_t tile = 0;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        TensorId tensor;
        std::uint16_t source = 0;
        auto operator<=>(const Written&) const = default;
    };

    // What one thread's phase checks reuse from phase to phase. The stamps hold, for each
    // location, the last exchange phase in which a transfer delivers to it and the last whose
    // transfers target it (END_OF_PROGRAM: none yet); each phase is checked once, by one thread,
    // so a stamp equal to the phase was set while checking it.
    struct PhaseScratch {
        explicit PhaseScratch(std::size_t locations)
            : delivered_in(locations, END_OF_PROGRAM), targeted_in(locations, END_OF_PROGRAM) {}
        std::vector<std::uint64_t> delivered_in;
        std::vector<std::uint64_t> targeted_in;
        std::vector<Written> written;
        std::vector<Ends> ends;
    };

    verify::RangedCheck phase_checks() {
        const std::size_t phases = schedule_.phases.size();
        const std::size_t locations = by_location_.location_count();
        return verify::RangedCheck(
            phases, verify::grain_for(phases, options_.threads, 4),
            [this, locations](std::size_t begin, std::size_t end, Violations& found) {
                auto scratch = phase_scratch_.take([&] { return PhaseScratch(locations); });
                for (std::uint64_t phase = begin; phase < end; ++phase) {
                    if (const auto* exchange = schedule_.phases[phase].exchange()) {
                        check_exchange(phase, *exchange, *scratch, found);
                    } else {
                        check_compute(phase, *schedule_.phases[phase].compute(), found);
                    }
                }
                phase_scratch_.put_back(std::move(scratch));
            });
    }

    // Storage at `location` (a tensor on the sending tile) that holds the data at the start of
    // exchange phase `phase`, or that an earlier transfer of the same phase fills (a relay).
    bool has_source(std::size_t location, std::uint64_t phase, const PhaseScratch& scratch) const {
        for (std::size_t index : by_location_.at(location)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (verify::home_holds(allocation, phase) ||
                verify::staging_feeds_exchange(allocation, phase)) {
                return true;
            }
            if (allocation.kind.staging_phase() == phase &&
                scratch.delivered_in[location] == phase) {
                return true;
            }
        }
        return false;
    }

    // Every buffer the exchange lowering may send `transfer` from: the tile's first home, and its
    // staging buffers filled in this phase or earlier ones and still live.
    void check_source_alignment(std::uint64_t phase, const Transfer& transfer, std::size_t source,
                                Violations& found) const {
        bool home_seen = false;
        for (std::size_t index : by_location_.at(source)) {
            const Allocation& allocation = schedule_.allocations[index];
            const auto filled_by = allocation.kind.staging_phase();
            const bool candidate =
                filled_by ? *filled_by == phase || verify::staging_feeds_exchange(allocation, phase)
                          : !home_seen;
            home_seen = home_seen || !filled_by;
            if (candidate) {
                check_word_aligned(
                    found, phase, transfer.source_tile, transfer.tensor, allocation.address, [&] {
                        return cat("storage that may send it to tile ", transfer.destination_tile);
                    });
            }
        }
    }

    // `what` names the storage; built only for a violation.
    static void check_word_aligned(Violations& found, std::uint64_t phase, std::uint16_t tile,
                                   TensorId tensor, std::uint32_t address, auto what) {
        if (address % BYTES_PER_WORD != 0) {
            add(found, ViolationKind::UnalignedTransferStorage, phase, tile, tensor, address,
                cat(what(), " starts at ", verify::hex(address), ", not on a ", BYTES_PER_WORD,
                    "-byte word boundary"));
        }
    }

    // The staging buffer that receives `transfer` in `phase`, if one is large enough.
    std::optional<std::uint32_t> check_destination(std::uint64_t phase, const Transfer& transfer,
                                                   std::size_t destination,
                                                   Violations& found) const {
        std::optional<std::uint32_t> too_small;
        for (std::size_t index : by_location_.at(destination)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.kind.staging_phase() != phase) {
                continue;
            }
            if (allocation.size >= transfer.bytes) {
                return allocation.address;
            }
            too_small = too_small.value_or(allocation.size);
        }
        if (too_small) {
            add(found, ViolationKind::StagingTooSmall, phase, transfer.destination_tile,
                transfer.tensor, std::nullopt,
                cat("the staging buffer of ", *too_small, " bytes cannot receive ", transfer.bytes,
                    " bytes from tile ", transfer.source_tile));
        } else {
            add(found, ViolationKind::MissingStaging, phase, transfer.destination_tile,
                transfer.tensor, std::nullopt,
                cat("no staging buffer of this phase receives the transfer from tile ",
                    transfer.source_tile));
        }
        return std::nullopt;
    }

    // Marks the locations that receive their tensor in `phase` from a tile that has it: one that
    // held it before the phase, or one such a transfer reached first (a relay). A ring of relays
    // that no holder feeds delivers nothing. Each pass over the transfers reaches at least one more
    // location or ends the search, and relay chains are short, so a pass or two suffice.
    void mark_delivered(std::uint64_t phase, std::span<const Ends> ends,
                        PhaseScratch& scratch) const {
        for (bool reached_more = true; reached_more;) {
            reached_more = false;
            for (const Ends& transfer : ends) {
                const std::size_t location = transfer.destination;
                if (location == verify::NO_LOCATION || scratch.delivered_in[location] == phase ||
                    !has_source(transfer.source, phase, scratch)) {
                    continue;
                }
                scratch.delivered_in[location] = phase;
                reached_more = true;
            }
        }
    }

    void check_exchange(std::uint64_t phase, const Phase::Exchange& exchange, PhaseScratch& scratch,
                        Violations& found) const {
        std::vector<Ends>& ends = scratch.ends;
        ends.clear();
        for (std::size_t number = locations_.transfer_begin[phase];
             number < locations_.transfer_begin[phase + 1]; ++number) {
            ends.push_back({locations_.sources[number], locations_.destinations[number]});
        }
        mark_delivered(phase, ends, scratch);
        std::vector<Written>& written = scratch.written;
        written.clear();
        // The lowering resolves a destination by tensor and tile alone, so a second transfer of
        // one tensor to one tile lands on the first one's bytes whatever buffers are recorded.
        // Locations without an allocation are reported elsewhere; only they need the set.
        std::unordered_set<TensorLocation> targeted_without_storage;
        for (std::size_t position = 0; position < exchange.transfers.size(); ++position) {
            const Transfer& transfer = exchange.transfers[position];
            const Ends& at = ends[position];
            if (!check_transfer_shape(phase, transfer, found)) {
                continue;
            }
            if (targeted_twice(phase, transfer, at.destination, targeted_without_storage,
                               scratch)) {
                add(found, ViolationKind::DestinationWrittenTwice, phase, transfer.destination_tile,
                    transfer.tensor, std::nullopt,
                    cat("a second transfer of the tensor to this tile in the same phase, from "
                        "tile ",
                        transfer.source_tile));
            }
            if (!has_source(at.source, phase, scratch)) {
                add(found, ViolationKind::MissingSource, phase, transfer.source_tile,
                    transfer.tensor, std::nullopt,
                    cat("tile ", transfer.source_tile,
                        " holds no live storage of the tensor to send to tile ",
                        transfer.destination_tile));
            }
            check_source_alignment(phase, transfer, at.source, found);
            if (auto address = check_destination(phase, transfer, at.destination, found)) {
                check_word_aligned(found, phase, transfer.destination_tile, transfer.tensor,
                                   *address,
                                   [] { return std::string("the staging buffer receiving it"); });
                written.push_back({transfer.destination_tile, *address,
                                   std::uint64_t{*address} + transfer.bytes, transfer.tensor,
                                   transfer.source_tile});
            }
        }
        check_written_once(phase, written, found);
    }

    // Whether an earlier transfer of this phase already delivered the tensor to the tile.
    static bool targeted_twice(std::uint64_t phase, const Transfer& transfer, std::size_t location,
                               std::unordered_set<TensorLocation>& without_storage,
                               PhaseScratch& scratch) {
        if (location == verify::NO_LOCATION) {
            return !without_storage.insert({transfer.tensor, transfer.destination_tile}).second;
        }
        const bool twice = scratch.targeted_in[location] == phase;
        scratch.targeted_in[location] = phase;
        return twice;
    }

    bool check_transfer_shape(std::uint64_t phase, const Transfer& transfer,
                              Violations& found) const {
        // Built only for a violation: formatting on every record would dominate the check.
        auto what = [&] {
            return cat("transfer of ", transfer.bytes, " bytes from tile ", transfer.source_tile,
                       " to tile ", transfer.destination_tile);
        };
        bool sound = true;
        for (std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
            if (!tile_in_range(tile)) {
                add(found, ViolationKind::TransferTileOutOfRange, phase, tile, transfer.tensor,
                    std::nullopt,
                    cat(what(), ": tile ", tile, " is not below the tile count ",
                        schedule_.tile_count));
                sound = false;
            }
        }
        if (transfer.source_tile == transfer.destination_tile) {
            add(found, ViolationKind::SelfTransfer, phase, transfer.source_tile, transfer.tensor,
                std::nullopt, what() + ": source and destination are the same tile");
            sound = false;
        }
        if (transfer.bytes == 0 || transfer.bytes % 4 != 0) {
            add(found, ViolationKind::TransferNotWholeWords, phase, transfer.destination_tile,
                transfer.tensor, std::nullopt, what() + ": not a positive whole number of words");
            sound = false;
        } else if (transfer.bytes > exchange::MAX_TRANSFER_BYTES) {
            add(found, ViolationKind::TransferTooLarge, phase, transfer.destination_tile,
                transfer.tensor, std::nullopt,
                cat(what(), ": more than the ", exchange::MAX_TRANSFER_BYTES,
                    " bytes one transfer carries"));
            sound = false;
        }
        return sound;
    }

    static void check_written_once(std::uint64_t phase, std::vector<Written>& written,
                                   Violations& found) {
        if (!std::ranges::is_sorted(written)) {
            std::ranges::sort(written);
        }
        for (std::size_t index = 1; index < written.size(); ++index) {
            const Written& before = written[index - 1];
            const Written& region = written[index];
            if (before.tile != region.tile || region.start >= before.end) {
                continue;
            }
            add(found, ViolationKind::DestinationWrittenTwice, phase, region.tile, region.tensor,
                static_cast<std::uint32_t>(region.start),
                cat("bytes [", hex(region.start), ", ", hex(region.end), ") from tile ",
                    region.source, " overlap bytes [", hex(before.start), ", ", hex(before.end),
                    ") of ", verify::tensor_text(before.tensor), " from tile ", before.source,
                    " in the same phase"));
        }
    }

    // The lowering reads a kernel's operand from a staging buffer filled earlier when one is live,
    // otherwise at the address of the tensor's first home on the tile, where a live home must
    // then hold it.
    bool resident_input(std::size_t location, std::uint64_t phase) const {
        const auto allocations = by_location_.at(location);
        for (std::size_t index : allocations) {
            if (verify::staging_feeds_compute(schedule_.allocations[index], phase)) {
                return true;
            }
        }
        return home_at_first_address(allocations, [phase](const Allocation& home) {
            return verify::home_feeds_compute(home, phase);
        });
    }

    // The lowering writes a kernel's output at the address of the tensor's first home on the tile.
    bool resident_output(std::size_t location, std::uint64_t phase) const {
        return home_at_first_address(by_location_.at(location), [phase](const Allocation& home) {
            return verify::home_holds(home, phase);
        });
    }

    // Whether a home among a location's `allocations` at its first home's address satisfies
    // `live`.
    template <typename Live>
    bool home_at_first_address(std::span<const std::size_t> allocations, Live live) const {
        std::optional<std::uint32_t> first_address;
        for (std::size_t index : allocations) {
            const Allocation& allocation = schedule_.allocations[index];
            if (!allocation.kind.is_home()) {
                continue;
            }
            first_address = first_address.value_or(allocation.address);
            if (allocation.address == *first_address && live(allocation)) {
                return true;
            }
        }
        return false;
    }

    void check_compute(std::uint64_t phase, const Phase::Compute& compute,
                       Violations& found) const {
        std::size_t number = locations_.command_begin[phase];
        for (const KernelCommand& command : compute.commands) {
            const std::size_t output = locations_.output_of(number);
            const std::span<const std::size_t> inputs = locations_.inputs_of(number);
            ++number;
            // Built only for a violation: formatting on every record would dominate the check.
            auto kernel = [&] {
                return support::cat("kernel \"", command.specialization.operation, "\"");
            };
            if (!tile_in_range(command.tile)) {
                add(found, ViolationKind::CommandTileOutOfRange, phase, command.tile,
                    command.output, std::nullopt,
                    cat(kernel(), " runs on tile ", command.tile, ", not below the tile count ",
                        schedule_.tile_count));
                continue;
            }
            if (!resident_output(output, phase)) {
                add(found, ViolationKind::OutputNotResident, phase, command.tile, command.output,
                    std::nullopt,
                    kernel() + " writes a tensor with no live home at its first home's address");
            }
            for (std::size_t operand = 0; operand < command.inputs.size(); ++operand) {
                const TensorId input = command.inputs[operand];
                if (!resident_input(inputs[operand], phase)) {
                    add(found, ViolationKind::InputNotResident, phase, command.tile, input,
                        std::nullopt,
                        cat(kernel(), " reads operand ", operand,
                            ", which is neither in a staging buffer filled earlier nor in a live "
                            "home at its first home's address"));
                }
            }
        }
    }

    const Schedule& schedule_;
    const VerifyOptions& options_;
    VerifyReport& report_;
    verify::AllocationsByLocation by_location_;
    verify::RecordLocations locations_;
    verify::LocationUses uses_;
    // Nested home regions accepted as views of one another, found by the overlap sweep.
    verify::TileAliases aliases_;
    // Nested home regions of two tensors that each own their bytes, accepted only when one is
    // computed in place from the other.
    std::vector<InPlaceCandidate> in_place_candidates_;
    verify::ScratchShelf<PhaseScratch> phase_scratch_;
    // By allocation: an empty lifetime that is a view of bytes held in its phase (rule 3).
    std::vector<std::uint8_t> views_;
};

}  // namespace

VerifyReport verify_schedule(const Schedule& schedule, const VerifyOptions& options) {
    VerifyReport report;
    ScheduleChecker(schedule, options, report).run();
    return report;
}

}  // namespace vexa
