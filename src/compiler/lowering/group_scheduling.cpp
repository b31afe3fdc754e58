// Exchange group scheduling in three steps.
//
// 1. Grouping: transfers with the same (source tile, tensor, bytes) form one group, in the order
//    of each group's first transfer; its destinations are sorted and deduplicated.
// 2. Colouring: two groups conflict when they share a tile as sender or receiver. Groups are
//    coloured in saturation-degree order: the next group is the uncoloured one with the most
//    distinct neighbour colours, then the most neighbours, then the smallest source tile, then the
//    smallest tensor, then the highest index; it takes the smallest colour no neighbour has. All
//    keys but the saturation are fixed, so they are ranked once and the candidates sit in a heap
//    keyed by (saturation, rank): a choice costs O(log n) instead of a rescan of every uncoloured
//    group, and the whole colouring O(edges log edges). The conflicts are never stored: the
//    groups of one tile all conflict with each other, so a group's neighbours are read from the
//    lists of groups per tile, and memory stays linear in the transfers even where one tile's
//    groups make the edges quadratic. The groups of one tile need one slot each, so a tile in
//    more groups than a phase's timeline has room for fails before any of this work.
// 3. Slot order: colour classes run in colour order, except that a class waits until every one of
//    its groups' sources holds the data. Each class counts its sources still missing the data;
//    delivering a location releases the classes waiting on it, and the lowest released class runs
//    next. When no class is ready, the ready groups of the first class that has any run as a slot
//    of their own, so that only a real cycle or a source that never gets the data fails.
//
// Example: G0 (tensor 0, 3 -> 1) and G1 (tensor 0, 1 -> 3), where only tile 3 holds tensor 0.
// G1 has the smaller source and takes colour 0, G0 colour 1; class 0 cannot run before G0 has
// filled tile 1, so the slots are [G0] then [G1].
#include "vexa/lowering/group_scheduling.hpp"

#include "buckets.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "support/debug.hpp"
#include "support/errors.hpp"

namespace vexa {
namespace {

using GroupIndex = std::size_t;
using TileMembers = lowering::Buckets<GroupIndex>;

// A slot after the first starts one cycle after the latest event of the slots before it, and
// every group's receiver rows last at least 59 cycles (a one-word receive: a 1-cycle XPIC delay, a
// PIC delay of at least 52 cycles and a 6-cycle delay), so slot k starts at cycle 60 k or later.
// The delay word that shifts a slot's rows holds at most LATEST_SLOT_START cycles.
constexpr std::uint64_t MIN_SLOT_CYCLES = 60;
constexpr std::uint64_t LATEST_SLOT_START = 0x80000;
constexpr std::uint64_t MAX_SLOTS_PER_PHASE = LATEST_SLOT_START / MIN_SLOT_CYCLES + 1;

struct GroupKey {
    std::uint16_t source = 0;
    TensorId tensor;
    std::uint32_t bytes = 0;

    bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
    std::size_t operator()(const GroupKey& key) const noexcept {
        return std::hash<TensorLocation>{}(TensorLocation{key.tensor, key.source}) * 31 + key.bytes;
    }
};

[[nodiscard]] Result<void> check_tile(std::uint16_t tile, std::uint64_t tile_count) {
    if (tile >= tile_count) {
        return graph_error(support::cat("exchange transfer tile ", tile,
                                        " exceeds topology tile count ", tile_count));
    }
    return {};
}

[[nodiscard]] Result<std::vector<PendingGroup>> group_transfers(std::span<const Transfer> transfers,
                                                                std::uint64_t tile_count) {
    std::vector<PendingGroup> groups;
    std::unordered_map<GroupKey, GroupIndex, GroupKeyHash> group_indices;
    group_indices.reserve(transfers.size());
    for (const Transfer& transfer : transfers) {
        VEXA_TRY(check_tile(transfer.source_tile, tile_count));
        VEXA_TRY(check_tile(transfer.destination_tile, tile_count));
        const GroupKey key{transfer.source_tile, transfer.tensor, transfer.bytes};
        auto [entry, inserted] = group_indices.try_emplace(key, groups.size());
        if (inserted) {
            groups.push_back(PendingGroup{transfer.source_tile,
                                          transfer.tensor,
                                          transfer.bytes,
                                          {transfer.destination_tile}});
        } else {
            groups[entry->second].destinations.push_back(transfer.destination_tile);
        }
    }
    for (PendingGroup& group : groups) {
        std::ranges::sort(group.destinations);
        const auto repeats = std::ranges::unique(group.destinations);
        group.destinations.erase(repeats.begin(), repeats.end());
    }
    return groups;
}

// The groups touching each tile as sender or receiver, ascending: grouping visits the groups in
// order, so bucketing the roles by tile keeps each tile's groups ascending without sorting them.
TileMembers tile_members(const std::vector<PendingGroup>& groups) {
    auto for_each_role = [&groups](auto&& visit) {
        for (GroupIndex g = 0; g < groups.size(); ++g) {
            visit(groups[g].source, g);
            for (std::uint16_t destination : groups[g].destinations) {
                visit(destination, g);
            }
        }
    };
    std::size_t tiles = 0;
    for_each_role([&](std::size_t tile, GroupIndex) { tiles = std::max(tiles, tile + 1); });
    return lowering::bucket_by_key<GroupIndex>(tiles, for_each_role);
}

// The groups of one tile conflict pairwise and so each need a slot of their own.
[[nodiscard]] Result<void> check_slot_room(const TileMembers& tiles, std::uint64_t phase) {
    for (std::size_t tile = 0; tile + 1 < tiles.begin.size(); ++tile) {
        const std::size_t groups = tiles.begin[tile + 1] - tiles.begin[tile];
        if (groups > MAX_SLOTS_PER_PHASE) {
            return graph_error(support::cat(
                "exchange phase ", phase, " needs ", groups, " slots for the groups of tile ", tile,
                ", more than the ", MAX_SLOTS_PER_PHASE, " one phase can hold"));
        }
    }
    return {};
}

// Who conflicts with whom, without storing the pairs: a group's neighbours are the other groups
// of its tiles.
class Conflicts {
  public:
    Conflicts(const std::vector<PendingGroup>& groups, TileMembers tiles)
        : groups_(groups), tiles_(std::move(tiles)) {}

    // Calls `visit(h)` for every group h sharing a tile with `g` (h may repeat, and may be g).
    template <typename Visit>
    void for_each_neighbour(GroupIndex g, Visit&& visit) const {
        for_tile(groups_[g].source, visit);
        for (std::uint16_t destination : groups_[g].destinations) {
            for_tile(destination, visit);
        }
    }

    // The number of distinct neighbours of every group.
    std::vector<std::size_t> degrees() const {
        std::vector<std::size_t> degree(groups_.size(), 0);
        // last_seen[h] == g + 1 once h has been counted for g.
        std::vector<std::size_t> last_seen(groups_.size(), 0);
        for (GroupIndex g = 0; g < groups_.size(); ++g) {
            last_seen[g] = g + 1;
            for_each_neighbour(g, [&](GroupIndex h) {
                if (last_seen[h] != g + 1) {
                    last_seen[h] = g + 1;
                    ++degree[g];
                }
            });
        }
        return degree;
    }

  private:
    template <typename Visit>
    void for_tile(std::uint16_t tile, Visit& visit) const {
        for (std::size_t i = tiles_.begin[tile]; i < tiles_.begin[tile + 1]; ++i) {
            visit(tiles_.items[i]);
        }
    }

    const std::vector<PendingGroup>& groups_;
    TileMembers tiles_;
};

// The groups in the order the colouring takes them when their saturations are equal: the most
// neighbours first, then the smallest source tile, then the smallest tensor, then the highest
// index. These keys never change while colouring, so they are ranked once.
std::vector<GroupIndex> tie_break_order(const std::vector<PendingGroup>& groups,
                                        const std::vector<std::size_t>& degree) {
    std::vector<GroupIndex> order(groups.size());
    std::iota(order.begin(), order.end(), GroupIndex{0});
    std::ranges::sort(order, [&](GroupIndex a, GroupIndex b) {
        if (degree[a] != degree[b]) {
            return degree[a] > degree[b];
        }
        if (groups[a].source != groups[b].source) {
            return groups[a].source < groups[b].source;
        }
        if (groups[a].tensor != groups[b].tensor) {
            return groups[a].tensor < groups[b].tensor;
        }
        return a > b;
    });
    return order;
}

// A group waiting for its colour: its rank in tie-break order and its saturation when queued.
struct ColoringEntry {
    std::uint64_t saturation = 0;
    std::size_t rank = 0;
};

// The heap order: the entry coloured first (most saturated, then lowest rank) sits on top.
struct ColoredLater {
    bool operator()(const ColoringEntry& a, const ColoringEntry& b) const {
        if (a.saturation != b.saturation) {
            return a.saturation < b.saturation;
        }
        return a.rank > b.rank;
    }
};

// The distinct colours of a group's coloured neighbours, as a bit set that grows to the largest
// such colour; its size bounds the memory of all sets by the number of conflict edges.
class ColorSet {
  public:
    // Adds `color`; false when it was already present.
    bool insert(std::uint64_t color) {
        const std::size_t word = color / 64;
        const std::uint64_t bit = std::uint64_t{1} << (color % 64);
        if (word >= words_.size()) {
            words_.resize(word + 1, 0);
        }
        if ((words_[word] & bit) != 0) {
            return false;
        }
        words_[word] |= bit;
        ++size_;
        return true;
    }
    bool contains(std::uint64_t color) const {
        const std::size_t word = color / 64;
        return word < words_.size() && (words_[word] >> (color % 64) & 1) != 0;
    }
    std::uint64_t size() const { return size_; }
    // The smallest colour not in the set.
    std::uint64_t smallest_missing() const {
        for (std::size_t word = 0; word < words_.size(); ++word) {
            if (words_[word] != ~std::uint64_t{0}) {
                return word * 64 + static_cast<std::uint64_t>(std::countr_one(words_[word]));
            }
        }
        return words_.size() * 64;
    }

  private:
    std::vector<std::uint64_t> words_;
    std::uint64_t size_ = 0;
};

// The colour classes: for each colour in order, its groups in group order. Smallest-free colours
// leave no class empty, and no two groups of a class share a tile.
std::vector<std::vector<GroupIndex>> color_groups(const std::vector<PendingGroup>& groups,
                                                  const Conflicts& conflicts) {
    const std::size_t count = groups.size();
    const std::vector<GroupIndex> order = tie_break_order(groups, conflicts.degrees());
    std::vector<std::size_t> rank_of(count);
    for (std::size_t rank = 0; rank < count; ++rank) {
        rank_of[order[rank]] = rank;
    }
    std::vector<ColorSet> saturation(count);
    std::vector<std::optional<std::uint64_t>> colors(count);

    // A max-heap whose top is the group to colour next. A group's entry goes stale when its
    // saturation grows (a fresh entry is pushed then) or once it is coloured; stale entries are
    // skipped when they reach the top. Ranks are distinct, so the live entry on top is the same
    // whatever the stale ones, and stale entries are swept out whenever they outnumber the live
    // ones, which keeps the heap linear in the groups.
    std::vector<ColoringEntry> heap;
    heap.reserve(count);
    for (std::size_t rank = 0; rank < count; ++rank) {
        heap.push_back(ColoringEntry{0, rank});
    }
    std::make_heap(heap.begin(), heap.end(), ColoredLater{});
    auto is_stale = [&](const ColoringEntry& entry) {
        const GroupIndex g = order[entry.rank];
        return colors[g].has_value() || entry.saturation != saturation[g].size();
    };
    std::size_t uncolored_count = count;
    std::uint64_t color_count = 0;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), ColoredLater{});
        const ColoringEntry top = heap.back();
        heap.pop_back();
        if (is_stale(top)) {
            continue;
        }
        const GroupIndex chosen = order[top.rank];
        const std::uint64_t color = saturation[chosen].smallest_missing();
        colors[chosen] = color;
        --uncolored_count;
        color_count = std::max(color_count, color + 1);
        conflicts.for_each_neighbour(chosen, [&](GroupIndex neighbour) {
            if (!colors[neighbour] && saturation[neighbour].insert(color)) {
                heap.push_back(ColoringEntry{saturation[neighbour].size(), rank_of[neighbour]});
                std::push_heap(heap.begin(), heap.end(), ColoredLater{});
            }
        });
        if (heap.size() > 2 * uncolored_count + 64) {
            std::erase_if(heap, is_stale);
            std::make_heap(heap.begin(), heap.end(), ColoredLater{});
        }
    }

    std::vector<std::vector<GroupIndex>> classes(color_count);
    for (GroupIndex g = 0; g < count; ++g) {
        const std::optional<std::uint64_t>& color = colors[g];
        VEXA_ASSERT(color, "the loop above colours every group");
        classes[*color].push_back(g);
    }
    return classes;
}

// Places the colour classes as slots so that every group's source holds the data before its slot
// runs.
class SlotOrder {
  public:
    SlotOrder(std::vector<PendingGroup>& groups, std::vector<std::vector<GroupIndex>> classes,
              const StagingCopies& staging, std::uint64_t phase, const AllocationIndex& allocations)
        : groups_(groups),
          classes_(std::move(classes)),
          staging_(staging),
          phase_(phase),
          allocations_(allocations),
          missing_(classes_.size(), 0),
          placed_(classes_.size(), false) {
        for (std::size_t c = 0; c < classes_.size(); ++c) {
            for (GroupIndex g : classes_[c]) {
                if (!source_available(g)) {
                    ++missing_[c];
                    waiting_[source_of(g)].push_back(c);
                }
            }
            if (missing_[c] == 0) {
                ready_.insert(c);
            }
        }
    }

    Result<std::vector<ExchangeSlot>> run() && {
        std::size_t unplaced = groups_.size();
        while (unplaced > 0) {
            std::vector<GroupIndex> slot = next_slot();
            if (slot.empty()) {
                return graph_error(support::cat("exchange phase ", phase_,
                                                " staging dependencies contain a cycle or missing "
                                                "source: ",
                                                missing_sources()));
            }
            unplaced -= slot.size();
            place(slot);
        }
        return std::move(slots_);
    }

  private:
    TensorLocation source_of(GroupIndex g) const {
        return TensorLocation{groups_[g].tensor, groups_[g].source};
    }

    bool source_available(GroupIndex g) const {
        const TensorLocation location = source_of(g);
        return staging_.held(location, phase_) || delivered_.contains(location) ||
               allocations_.holds_home(location.tensor, location.tile);
    }

    // The first ready class in colour order. When none is ready, the groups of the first class
    // that has any group ready: without them a relay chain whose links fall into interleaved
    // classes (0 -> 1 in class 1, 1 -> 2 in class 0, 2 -> 3 in class 1) could never start. Empty
    // when no group at all can run.
    std::vector<GroupIndex> next_slot() {
        if (!ready_.empty()) {
            const std::size_t c = *ready_.begin();
            ready_.erase(ready_.begin());
            placed_[c] = true;
            return std::move(classes_[c]);
        }
        for (std::size_t c = 0; c < classes_.size(); ++c) {
            if (placed_[c]) {
                continue;
            }
            std::vector<GroupIndex> runnable;
            std::vector<GroupIndex> blocked;
            for (GroupIndex g : classes_[c]) {
                (source_available(g) ? runnable : blocked).push_back(g);
            }
            if (!runnable.empty()) {
                classes_[c] = std::move(blocked);
                return runnable;
            }
        }
        return {};
    }

    // Appends the groups as the next slot and releases the classes waiting on what they deliver.
    void place(const std::vector<GroupIndex>& slot_groups) {
        ExchangeSlot slot;
        slot.reserve(slot_groups.size());
        for (GroupIndex g : slot_groups) {
            for (std::uint16_t destination : groups_[g].destinations) {
                const TensorLocation location{groups_[g].tensor, destination};
                if (!delivered_.insert(location).second) {
                    continue;
                }
                const auto waiters = waiting_.find(location);
                if (waiters == waiting_.end()) {
                    continue;
                }
                for (std::size_t c : waiters->second) {
                    if (--missing_[c] == 0) {
                        ready_.insert(c);
                    }
                }
                waiting_.erase(waiters);
            }
            slot.push_back(std::move(groups_[g]));
        }
        slots_.push_back(std::move(slot));
    }

    // "tensor {} on tile {}" for every group of the unplaced classes whose source lacks the data.
    std::string missing_sources() const {
        std::ostringstream text;
        bool first = true;
        for (std::size_t c = 0; c < classes_.size(); ++c) {
            if (placed_[c]) {
                continue;
            }
            for (GroupIndex g : classes_[c]) {
                if (source_available(g)) {
                    continue;
                }
                text << (first ? "" : ", ") << "tensor " << groups_[g].tensor.value << " on tile "
                     << groups_[g].source;
                first = false;
            }
        }
        return text.str();
    }

    std::vector<PendingGroup>& groups_;
    std::vector<std::vector<GroupIndex>> classes_;
    const StagingCopies& staging_;
    const std::uint64_t phase_;
    const AllocationIndex& allocations_;
    // Locations filled by the slots placed so far.
    std::unordered_set<TensorLocation> delivered_;
    // Per class, how many of its groups still lack their data; per missing location, the class of
    // every group waiting on it.
    std::vector<std::size_t> missing_;
    std::unordered_map<TensorLocation, std::vector<std::size_t>> waiting_;
    std::set<std::size_t> ready_;
    std::vector<bool> placed_;
    std::vector<ExchangeSlot> slots_;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const PendingGroup& group) {
    return support::DebugStruct(os, "PendingGroup")
        .field("source", group.source)
        .field("tensor", group.tensor)
        .field("bytes", group.bytes)
        .field("destinations", group.destinations)
        .finish();
}

Result<std::vector<ExchangeSlot>> schedule_exchange_groups(std::span<const Transfer> transfers,
                                                           std::uint64_t phase,
                                                           std::uint64_t tile_count,
                                                           const StagingCopies& staging,
                                                           const AllocationIndex& allocations) {
    VEXA_TRY_ASSIGN(auto groups, group_transfers(transfers, tile_count));
    TileMembers tiles = tile_members(groups);
    VEXA_TRY(check_slot_room(tiles, phase));
    auto classes = color_groups(groups, Conflicts(groups, std::move(tiles)));
    return SlotOrder(groups, std::move(classes), staging, phase, allocations).run();
}

StagingCopies::StagingCopies(std::span<const Allocation> allocations) {
    for (const Allocation& allocation : allocations) {
        const auto filled_by = allocation.kind.staging_phase();
        if (!filled_by) {
            continue;
        }
        const std::uint64_t after_fill = *filled_by == UINT64_MAX ? UINT64_MAX : *filled_by + 1;
        const std::uint64_t from = std::max(allocation.live_from, after_fill);
        if (from >= allocation.live_until) {
            continue;
        }
        spans_.push_back({allocation.tensor.value, allocation.tile, from, allocation.live_until});
    }
    std::ranges::sort(spans_, {}, [](const HeldSpan& span) {
        return std::tuple(span.tensor, span.tile, span.from);
    });
}

bool StagingCopies::held(const TensorLocation& location, std::uint64_t phase) const {
    const auto key = [](const HeldSpan& span) { return std::pair(span.tensor, span.tile); };
    const auto [first, last] =
        std::ranges::equal_range(spans_, std::pair(location.tensor.value, location.tile), {}, key);
    // Spans of one location are sorted by their start, so only those starting by `phase` count.
    for (auto span = first; span != last && span->from <= phase; ++span) {
        if (phase < span->until) {
            return true;
        }
    }
    return false;
}

}  // namespace vexa
