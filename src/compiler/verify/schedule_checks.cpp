// verify_schedule: the rules a schedule keeps by itself, checked record by record, plus one sweep
// per tile over its allocations sorted by the phase they come into use.

#include <algorithm>
#include <map>
#include <memory_resource>
#include <span>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "data_flow.hpp"
#include "storage.hpp"
#include "support/debug.hpp"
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
          by_location_(schedule.allocations),
          uses_(verify::location_uses(schedule, by_location_)),
          delivered_in_(by_location_.location_count(), END_OF_PROGRAM),
          targeted_in_(by_location_.location_count(), END_OF_PROGRAM) {}

    void run() {
        for (const Allocation& allocation : schedule_.allocations) {
            check_allocation(allocation);
        }
        check_overlaps();
        for (const Layout& layout : schedule_.layouts) {
            check_layout(layout);
        }
        for (std::uint64_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            if (const auto* exchange = schedule_.phases[phase].exchange()) {
                check_exchange(phase, *exchange);
            } else {
                check_compute(phase, *schedule_.phases[phase].compute());
            }
        }
        verify::check_data_flow(schedule_, by_location_, uses_, aliases_, report_);
    }

  private:
    void add(ViolationKind kind, std::optional<std::uint64_t> phase,
             std::optional<std::uint16_t> tile, std::optional<TensorId> tensor,
             std::optional<std::uint32_t> address, std::string text) {
        report_.violations.push_back(
            violation(kind, phase, tile, tensor, address, std::move(text)));
    }

    void add_for(ViolationKind kind, const Allocation& allocation, std::string_view text) {
        add(kind, std::nullopt, allocation.tile, allocation.tensor, allocation.address,
            cat(describe(allocation), ": ", text));
    }

    bool tile_in_range(std::uint16_t tile) const { return tile < schedule_.tile_count; }

    void check_allocation(const Allocation& allocation) {
        if (!tile_in_range(allocation.tile)) {
            add_for(ViolationKind::AllocationTileOutOfRange, allocation,
                    cat("tile ", allocation.tile, " is not below the tile count ",
                        schedule_.tile_count));
        }
        if (allocation.size == 0 && !options_.allow_empty_allocations) {
            add_for(ViolationKind::EmptyAllocation, allocation, "reserves no bytes");
        }
        if (allocation.address < options_.sram_base ||
            region_end(allocation) > options_.sram_limit) {
            add_for(ViolationKind::AllocationOutsideSram, allocation,
                    "lies outside the tile's SRAM [" + hex(options_.sram_base) + ", " +
                        hex(options_.sram_limit) + ")");
        }
        if (auto staging = allocation.kind.staging_phase()) {
            check_staging(allocation, *staging);
        }
        if (allocation.live_from > allocation.live_until ||
            (allocation.live_from == allocation.live_until && !is_view(allocation))) {
            add_for(ViolationKind::EmptyLifetime, allocation,
                    "has an empty lifetime and is not a view of bytes held in its phase");
        }
    }

    void check_staging(const Allocation& allocation, std::uint64_t phase) {
        if (allocation.address < options_.exchange_window_base ||
            region_end(allocation) > options_.exchange_window_limit) {
            add_for(ViolationKind::StagingOutsideExchangeWindow, allocation,
                    "staging buffer lies outside the exchange window [" +
                        hex(options_.exchange_window_base) + ", " +
                        hex(options_.exchange_window_limit) + ")");
        }
        if (phase >= schedule_.phases.size() || !schedule_.phases[phase].is_exchange()) {
            add(ViolationKind::StagingPhaseNotExchange, phase, allocation.tile, allocation.tensor,
                allocation.address,
                cat(describe(allocation), ": staging buffer names phase ", phase,
                    ", which is not an exchange phase of the schedule"));
        }
    }

    // An empty-lifetime home region whose bytes lie inside regions of its tile that hold data in
    // the phase the view names: live home regions, or staging buffers filled by then (rule 3 of
    // the header). A view may span several contiguous staging buffers, as when a block arrives in
    // parts. Views are rare; the tile's regions are gathered once, on the first view.
    bool is_view(const Allocation& view) {
        if (!view.kind.is_home()) {
            return false;
        }
        if (regions_by_tile_.empty()) {
            gather_regions();
        }
        if (view.tile >= regions_by_tile_.size() || regions_by_tile_[view.tile].regions.empty()) {
            return false;
        }
        const TileRegions& tile = regions_by_tile_[view.tile];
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

    void gather_regions() {
        for (const Allocation& allocation : schedule_.allocations) {
            if (allocation.live_from < allocation.live_until) {
                if (allocation.tile >= regions_by_tile_.size()) {
                    regions_by_tile_.resize(std::size_t{allocation.tile} + 1);
                }
                regions_by_tile_[allocation.tile].regions.push_back(&allocation);
            }
        }
        for (TileRegions& tile : regions_by_tile_) {
            std::ranges::sort(tile.regions, {}, &Allocation::address);
            tile.reach.reserve(tile.regions.size());
            std::uint64_t reach = 0;
            for (const Allocation* region : tile.regions) {
                reach = std::max(reach, region_end(*region));
                tile.reach.push_back(reach);
            }
        }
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

    // An allocation whose bytes are in use during `span`.
    struct Interval {
        UseSpan span;
        std::uint32_t address = 0;
        std::uint32_t size = 0;
        std::size_t index = 0;

        std::uint64_t end() const { return std::uint64_t{address} + size; }
    };

    // The intervals of every allocation that owns bytes for at least one phase, grouped by tile
    // (tile t's are intervals[tile_begin[t] .. tile_begin[t + 1])).
    struct TileIntervals {
        std::vector<Interval> intervals;
        std::vector<std::size_t> tile_begin;
    };

    TileIntervals intervals_by_tile() const {
        const std::vector<Allocation>& allocations = schedule_.allocations;
        std::vector<UseSpan> spans(allocations.size());
        std::vector<bool> owns(allocations.size(), false);
        std::size_t tiles = 0;
        for (std::size_t location = 0; location < by_location_.location_count(); ++location) {
            for (std::size_t index : by_location_.at(location)) {
                const Allocation& allocation = allocations[index];
                spans[index] = use_span(allocation, uses_.first_write[location],
                                        uses_.first_read[location], uses_.read_at_end[index]);
                // A view owns no bytes: the regions it looks into do (checked with the allocation).
                const bool view = allocation.live_from == allocation.live_until;
                owns[index] =
                    !view && allocation.size != 0 && spans[index].from < spans[index].until;
                tiles = std::max(tiles, std::size_t{allocation.tile} + 1);
            }
        }
        TileIntervals grouped{{}, std::vector<std::size_t>(tiles + 1, 0)};
        for (std::size_t index = 0; index < allocations.size(); ++index) {
            grouped.tile_begin[allocations[index].tile + 1] += owns[index] ? 1U : 0U;
        }
        for (std::size_t tile = 0; tile < tiles; ++tile) {
            grouped.tile_begin[tile + 1] += grouped.tile_begin[tile];
        }
        grouped.intervals.resize(grouped.tile_begin[tiles]);
        std::vector<std::size_t> next(grouped.tile_begin.begin(), grouped.tile_begin.end() - 1);
        for (std::size_t index = 0; index < allocations.size(); ++index) {
            if (owns[index]) {
                const Allocation& allocation = allocations[index];
                grouped.intervals[next[allocation.tile]++] =
                    Interval{spans[index], allocation.address, allocation.size, index};
            }
        }
        return grouped;
    }

    // One sweep per tile over the allocations ordered by the phase they come into use. The active
    // regions (in use, keyed by address) are disjoint in a sound schedule, so each new region
    // meets its conflicts among its neighbours in address order.
    void check_overlaps() {
        TileIntervals grouped = intervals_by_tile();
        std::pmr::unsynchronized_pool_resource pool;
        Sweep sweep(&pool);
        for (std::size_t tile = 0; tile + 1 < grouped.tile_begin.size(); ++tile) {
            const auto tile_intervals =
                std::span(grouped.intervals)
                    .subspan(grouped.tile_begin[tile],
                             grouped.tile_begin[tile + 1] - grouped.tile_begin[tile]);
            // Containers before the regions nested in them when both come into use together.
            std::ranges::sort(tile_intervals, [](const Interval& x, const Interval& y) {
                return std::tuple(x.span.from, x.address, ~x.size, x.index) <
                       std::tuple(y.span.from, y.address, ~y.size, y.index);
            });
            sweep_tile(tile_intervals, sweep);
        }
        settle_in_place_candidates();
    }

    // The regions in use during a tile's sweep, by address (equal addresses in the order they
    // came into use), and when each stops being in use. Nodes come from a pool reused across
    // tiles.
    using Active = std::pmr::multimap<std::uint32_t, const Interval*>;
    using Expiry = std::pair<std::uint64_t, Active::iterator>;
    struct Sweep {
        explicit Sweep(std::pmr::memory_resource* pool) : active(pool) {}
        Active active;
        std::vector<Expiry> expiries;
    };

    void sweep_tile(std::span<const Interval> intervals, Sweep& sweep) {
        const std::vector<Allocation>& allocations = schedule_.allocations;
        auto later = [](const Expiry& a, const Expiry& b) { return a.first > b.first; };
        sweep.active.clear();
        sweep.expiries.clear();
        for (const Interval& interval : intervals) {
            const Allocation& allocation = allocations[interval.index];
            while (!sweep.expiries.empty() && sweep.expiries.front().first <= interval.span.from) {
                sweep.active.erase(sweep.expiries.front().second);
                std::ranges::pop_heap(sweep.expiries, later);
                sweep.expiries.pop_back();
            }
            bool aliased = false;
            auto first = sweep.active.lower_bound(interval.address);
            if (first != sweep.active.begin()) {
                --first;
            }
            for (auto it = first; it != sweep.active.end() && it->first < interval.end(); ++it) {
                const Interval& other = *it->second;
                if (other.end() <= interval.address) {
                    continue;
                }
                const Allocation& other_allocation = allocations[other.index];
                if (options_.allow_nested_home_aliases &&
                    nested_home_alias(allocation, other_allocation)) {
                    if (produced_before_read(allocation) &&
                        produced_before_read(other_allocation) &&
                        allocation.tensor != other_allocation.tensor) {
                        in_place_candidates_.push_back(
                            {interval.index, other.index, interval.span, other.span});
                    } else {
                        aliases_.add(allocation.tile, allocation.tensor, other_allocation.tensor);
                    }
                    aliased = aliased || contains(other_allocation, allocation);
                    continue;
                }
                report_overlap(allocation, interval.span, other_allocation, other.span);
            }
            if (!aliased) {
                sweep.expiries.emplace_back(interval.span.until,
                                            sweep.active.emplace(interval.address, &interval));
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
        for (const InPlaceCandidate& candidate : in_place_candidates_) {
            const Allocation& a = allocations[candidate.allocation];
            const Allocation& b = allocations[candidate.other];
            if (!in_place.contains(a.tile, a.tensor, b.tensor)) {
                report_overlap(a, candidate.span, b, candidate.other_span);
            }
        }
    }

    // A tensor a kernel on the tile writes before anything there reads it owns its bytes; one
    // first read before (or as) it is written takes its first data from elsewhere: it is an
    // input, or a view of the tensor whose bytes it names.
    bool produced_before_read(const Allocation& allocation) const {
        const std::size_t location = by_location_.find(allocation.tensor, allocation.tile);
        return location != verify::NO_LOCATION &&
               uses_.first_write[location] < uses_.first_read[location];
    }

    void report_overlap(const Allocation& allocation, UseSpan span, const Allocation& other,
                        UseSpan other_span) {
        const std::uint64_t phase = std::max(span.from, other_span.from);
        add(ViolationKind::OverlappingAllocations, phase, allocation.tile, allocation.tensor,
            std::max(allocation.address, other.address),
            describe(allocation) + " shares bytes with " + describe(other) +
                " while both are in use");
    }

    void check_layout(const Layout& layout) {
        for (std::uint16_t tile : layout.tiles) {
            if (!tile_in_range(tile)) {
                add(ViolationKind::LayoutTileOutOfRange, std::nullopt, tile, layout.tensor,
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

    // Storage at `location` (a tensor on the sending tile) that holds the data at the start of
    // exchange phase `phase`, or that an earlier transfer of the same phase fills (a relay).
    bool has_source(std::size_t location, std::uint64_t phase) const {
        for (std::size_t index : by_location_.at(location)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (verify::home_holds(allocation, phase) ||
                verify::staging_feeds_exchange(allocation, phase)) {
                return true;
            }
            if (allocation.kind.staging_phase() == phase && delivered_in_[location] == phase) {
                return true;
            }
        }
        return false;
    }

    // Every buffer the exchange lowering may send `transfer` from: the tile's first home, and its
    // staging buffers filled in this phase or earlier ones and still live.
    void check_source_alignment(std::uint64_t phase, const Transfer& transfer, std::size_t source) {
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
                    phase, transfer.source_tile, transfer.tensor, allocation.address, [&] {
                        return cat("storage that may send it to tile ", transfer.destination_tile);
                    });
            }
        }
    }

    // `what` names the storage; built only for a violation.
    void check_word_aligned(std::uint64_t phase, std::uint16_t tile, TensorId tensor,
                            std::uint32_t address, auto what) {
        if (address % BYTES_PER_WORD != 0) {
            add(ViolationKind::UnalignedTransferStorage, phase, tile, tensor, address,
                cat(what(), " starts at ", verify::hex(address), ", not on a ", BYTES_PER_WORD,
                    "-byte word boundary"));
        }
    }

    // The staging buffer that receives `transfer` in `phase`, if one is large enough.
    std::optional<std::uint32_t> check_destination(std::uint64_t phase, const Transfer& transfer,
                                                   std::size_t destination) {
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
            add(ViolationKind::StagingTooSmall, phase, transfer.destination_tile, transfer.tensor,
                std::nullopt,
                cat("the staging buffer of ", *too_small, " bytes cannot receive ", transfer.bytes,
                    " bytes from tile ", transfer.source_tile));
        } else {
            add(ViolationKind::MissingStaging, phase, transfer.destination_tile, transfer.tensor,
                std::nullopt,
                cat("no staging buffer of this phase receives the transfer from tile ",
                    transfer.source_tile));
        }
        return std::nullopt;
    }

    struct Written {
        std::uint16_t tile = 0;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        TensorId tensor;
        std::uint16_t source = 0;
        auto operator<=>(const Written&) const = default;
    };

    // Marks the locations that receive their tensor in `phase` from a tile that has it: one that
    // held it before the phase, or one such a transfer reached first (a relay). A ring of relays
    // that no holder feeds delivers nothing. Each pass over the transfers reaches at least one more
    // location or ends the search, and relay chains are short, so a pass or two suffice.
    void mark_delivered(std::uint64_t phase, std::span<const Ends> ends) {
        for (bool reached_more = true; reached_more;) {
            reached_more = false;
            for (const Ends& transfer : ends) {
                const std::size_t location = transfer.destination;
                if (location == verify::NO_LOCATION || delivered_in_[location] == phase ||
                    !has_source(transfer.source, phase)) {
                    continue;
                }
                delivered_in_[location] = phase;
                reached_more = true;
            }
        }
    }

    void check_exchange(std::uint64_t phase, const Phase::Exchange& exchange) {
        std::vector<Ends>& ends = ends_scratch_;
        ends.clear();
        for (const Transfer& transfer : exchange.transfers) {
            ends.push_back({by_location_.find(transfer.tensor, transfer.source_tile),
                            by_location_.find(transfer.tensor, transfer.destination_tile)});
        }
        mark_delivered(phase, ends);
        std::vector<Written>& written = written_scratch_;
        written.clear();
        // The lowering resolves a destination by tensor and tile alone, so a second transfer of
        // one tensor to one tile lands on the first one's bytes whatever buffers are recorded.
        // Locations without an allocation are reported elsewhere; only they need the set.
        std::unordered_set<TensorLocation> targeted_without_storage;
        for (std::size_t position = 0; position < exchange.transfers.size(); ++position) {
            const Transfer& transfer = exchange.transfers[position];
            const Ends& at = ends[position];
            if (!check_transfer_shape(phase, transfer)) {
                continue;
            }
            if (targeted_twice(phase, transfer, at.destination, targeted_without_storage)) {
                add(ViolationKind::DestinationWrittenTwice, phase, transfer.destination_tile,
                    transfer.tensor, std::nullopt,
                    cat("a second transfer of the tensor to this tile in the same phase, from "
                        "tile ",
                        transfer.source_tile));
            }
            if (!has_source(at.source, phase)) {
                add(ViolationKind::MissingSource, phase, transfer.source_tile, transfer.tensor,
                    std::nullopt,
                    cat("tile ", transfer.source_tile,
                        " holds no live storage of the tensor to send to tile ",
                        transfer.destination_tile));
            }
            check_source_alignment(phase, transfer, at.source);
            if (auto address = check_destination(phase, transfer, at.destination)) {
                check_word_aligned(phase, transfer.destination_tile, transfer.tensor, *address,
                                   [] { return std::string("the staging buffer receiving it"); });
                written.push_back({transfer.destination_tile, *address,
                                   std::uint64_t{*address} + transfer.bytes, transfer.tensor,
                                   transfer.source_tile});
            }
        }
        check_written_once(phase, written);
    }

    // Whether an earlier transfer of this phase already delivered the tensor to the tile.
    bool targeted_twice(std::uint64_t phase, const Transfer& transfer, std::size_t location,
                        std::unordered_set<TensorLocation>& without_storage) {
        if (location == verify::NO_LOCATION) {
            return !without_storage.insert({transfer.tensor, transfer.destination_tile}).second;
        }
        const bool twice = targeted_in_[location] == phase;
        targeted_in_[location] = phase;
        return twice;
    }

    bool check_transfer_shape(std::uint64_t phase, const Transfer& transfer) {
        // Built only for a violation: formatting on every record would dominate the check.
        auto what = [&] {
            return cat("transfer of ", transfer.bytes, " bytes from tile ", transfer.source_tile,
                       " to tile ", transfer.destination_tile);
        };
        bool sound = true;
        for (std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
            if (!tile_in_range(tile)) {
                add(ViolationKind::TransferTileOutOfRange, phase, tile, transfer.tensor,
                    std::nullopt,
                    cat(what(), ": tile ", tile, " is not below the tile count ",
                        schedule_.tile_count));
                sound = false;
            }
        }
        if (transfer.source_tile == transfer.destination_tile) {
            add(ViolationKind::SelfTransfer, phase, transfer.source_tile, transfer.tensor,
                std::nullopt, what() + ": source and destination are the same tile");
            sound = false;
        }
        if (transfer.bytes == 0 || transfer.bytes % 4 != 0) {
            add(ViolationKind::TransferNotWholeWords, phase, transfer.destination_tile,
                transfer.tensor, std::nullopt, what() + ": not a positive whole number of words");
            sound = false;
        } else if (transfer.bytes > exchange::MAX_TRANSFER_BYTES) {
            add(ViolationKind::TransferTooLarge, phase, transfer.destination_tile, transfer.tensor,
                std::nullopt,
                cat(what(), ": more than the ", exchange::MAX_TRANSFER_BYTES,
                    " bytes one transfer carries"));
            sound = false;
        }
        return sound;
    }

    void check_written_once(std::uint64_t phase, std::vector<Written>& written) {
        std::sort(written.begin(), written.end());
        for (std::size_t index = 1; index < written.size(); ++index) {
            const Written& before = written[index - 1];
            const Written& region = written[index];
            if (before.tile != region.tile || region.start >= before.end) {
                continue;
            }
            add(ViolationKind::DestinationWrittenTwice, phase, region.tile, region.tensor,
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
    bool resident_input(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
        const auto allocations = by_location_.at(tensor, tile);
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
    bool resident_output(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
        return home_at_first_address(
            by_location_.at(tensor, tile),
            [phase](const Allocation& home) { return verify::home_holds(home, phase); });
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

    void check_compute(std::uint64_t phase, const Phase::Compute& compute) {
        for (const KernelCommand& command : compute.commands) {
            // Built only for a violation: formatting on every record would dominate the check.
            auto kernel = [&] {
                return support::cat("kernel \"", command.specialization.operation, "\"");
            };
            if (!tile_in_range(command.tile)) {
                add(ViolationKind::CommandTileOutOfRange, phase, command.tile, command.output,
                    std::nullopt,
                    cat(kernel(), " runs on tile ", command.tile, ", not below the tile count ",
                        schedule_.tile_count));
                continue;
            }
            if (!resident_output(command.output, command.tile, phase)) {
                add(ViolationKind::OutputNotResident, phase, command.tile, command.output,
                    std::nullopt,
                    kernel() + " writes a tensor with no live home at its first home's address");
            }
            for (std::size_t operand = 0; operand < command.inputs.size(); ++operand) {
                const TensorId input = command.inputs[operand];
                if (!resident_input(input, command.tile, phase)) {
                    add(ViolationKind::InputNotResident, phase, command.tile, input, std::nullopt,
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
    verify::LocationUses uses_;
    // Nested home regions accepted as views of one another, found by the overlap sweep.
    verify::AliasPairs aliases_;
    // Nested home regions of two tensors that each own their bytes, accepted only when one is
    // computed in place from the other.
    struct InPlaceCandidate {
        std::size_t allocation = 0;
        std::size_t other = 0;
        UseSpan span;
        UseSpan other_span;
    };
    std::vector<InPlaceCandidate> in_place_candidates_;
    // The last exchange phase in which a transfer delivers to each location.
    std::vector<std::uint64_t> delivered_in_;
    // The last exchange phase whose transfers target each location (END_OF_PROGRAM: none yet).
    std::vector<std::uint64_t> targeted_in_;
    std::vector<Written> written_scratch_;
    std::vector<Ends> ends_scratch_;
    // Regions with a lifetime, by tile and address; gathered on the first view.
    // A tile's regions sorted by address, and the furthest end among each prefix of them.
    struct TileRegions {
        std::vector<const Allocation*> regions;
        std::vector<std::uint64_t> reach;
    };
    std::vector<TileRegions> regions_by_tile_;
};

}  // namespace

VerifyReport verify_schedule(const Schedule& schedule, const VerifyOptions& options) {
    VerifyReport report;
    ScheduleChecker(schedule, options, report).run();
    return report;
}

}  // namespace vexa
