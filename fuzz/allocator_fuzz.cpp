// Interval allocator and memory policy: every placement function over arbitrary allocation lists,
// arenas, windows, alignments and lifetimes. A region a function returns must be aligned, lie in
// its window or in one arena, and share no byte with anything live at the same time on its tile;
// a failed call must leave its inputs as they were; the policy's occupancy cache, grown by
// appending, must always equal a fresh computation.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "harness.hpp"
#include "memory/occupied_intervals.hpp"
#include "oracles.hpp"

namespace vexa::fuzz {
namespace {

constexpr std::uint16_t TILES = 4;

// Carries state between fuzz steps: the allocation list that the placement functions must avoid,
// the index passed to allocate_region alongside it, and the arenas drawn once at the start of a
// run.
struct World {
    std::vector<Allocation> allocations;
    TileAllocationIndex index;
    std::vector<MemoryArena> arenas;
};

// Yields one of three shapes: 16-byte steps from 0x50000 up to 0x58000 (0x800 * 16 = 0x8000),
// 64-byte steps from 0x58000 up to 0x68000 (0x400 * 64 = 0x10000), or whatever size_like gives
// below its bound. The two grids put many addresses on shared boundaries, so drawn allocations
// often touch or overlap exactly.
std::uint32_t fuzzed_address(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            return 0x50000 + input.ConsumeIntegralInRange<std::uint32_t>(0, 0x800) * 16;
        case 1:
            return 0x58000 + input.ConsumeIntegralInRange<std::uint32_t>(0, 0x400) * 64;
        default:
            return size_like(input, 0xf0000);
    }
}

// live_from and live_until are drawn independently, so until can fall at or below from and give an
// empty or inverted lifetime. The tile ranges over 0..TILES inclusive, which is five tiles. About
// half the allocations become ExchangeStaging, tagged with their own live_from.
Allocation fuzzed_allocation(FuzzedDataProvider& input) {
    const std::uint64_t from = phase_like(input, 8);
    Allocation allocation{.tensor = TensorId{input.ConsumeIntegralInRange<std::uint64_t>(0, 7)},
                          .tile = input.ConsumeIntegralInRange<std::uint16_t>(0, TILES),
                          .address = fuzzed_address(input),
                          .size = size_like(input, 0x2000),
                          .live_from = from,
                          .live_until = phase_like(input, 10),
                          .kind = AllocationKind::Home{}};
    if (input.ConsumeBool()) {
        allocation.kind = AllocationKind::ExchangeStaging{from};
    }
    return allocation;
}

// The three fixed windows are proper ranges. The arbitrary pair may be empty or inverted (base >=
// limit), and it goes unchanged to the functions under test.
MemoryArena fuzzed_arena(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return {0x58000, 0x80000};
        case 1:
            return {0x88000, 0xe8000};
        case 2:
            return {0x50000, 0x58000};
        default:
            return {size_like(input, 0xf0000), size_like(input, 0xf0000)};
    }
}

// May be empty. An empty list goes unchanged to every function that takes arenas, including
// MemoryPolicy::validate in check_policy.
std::vector<MemoryArena> fuzzed_arenas(FuzzedDataProvider& input) {
    std::vector<MemoryArena> arenas(input.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (MemoryArena& arena : arenas) {
        arena = fuzzed_arena(input);
    }
    return arenas;
}

// Mixes powers of two with zero, the non-power 3, the top bit alone and an arbitrary value. The
// arbitrary value is consumed while the braced list is built, before pick draws its choice, so
// every call consumes it even when it is not chosen.
std::uint32_t fuzzed_alignment(FuzzedDataProvider& input) {
    return pick<std::uint32_t>(input, {1, 4, 8, 16, 32, 64, 4096, 0, 3, 0x80000000,
                                       input.ConsumeIntegral<std::uint32_t>()});
}

// The window comes from fuzzed_arena, so a constraint can have base >= limit. The alignment can be
// zero or not a power of two.
MemoryConstraint fuzzed_constraint(FuzzedDataProvider& input) {
    const MemoryArena window = fuzzed_arena(input);
    return MemoryConstraint{
        .base = window.base,
        .limit = window.limit,
        .alignment = fuzzed_alignment(input),
        .placement = input.ConsumeBool() ? MemoryPlacement::High : MemoryPlacement::Low};
}

// Treats both ranges as half-open and computes the ends in 64 bits, so a range that ends near 2^32
// does not wrap. A zero-size range meets nothing. Example: [16, 32) and [32, 48) give 16 < 48 but
// 32 < 32 is false, so touching ranges do not intersect.
bool bytes_intersect(std::uint64_t a, std::uint64_t a_size, std::uint64_t b, std::uint64_t b_size) {
    return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

// The first allocation of `allocations` on `tile` live during [from, until) whose bytes meet
// [address, address + size), or nullptr.
const Allocation* conflict(std::span<const Allocation> allocations, std::uint16_t tile,
                           std::uint32_t address, std::uint32_t size, std::uint64_t from,
                           std::uint64_t until) {
    // A plain linear scan that does not use the index, so it judges the placement functions
    // independently of any lookup structure they use.
    for (const Allocation& other : allocations) {
        if (other.tile == tile &&
            lifetimes_overlap(other.live_from, other.live_until, from, until) &&
            bytes_intersect(other.address, other.size, address, size)) {
            return &other;
        }
    }
    return nullptr;
}

// Widens the sum so it cannot wrap. For example, address 0xfffffff0 with size 0x20 sums to
// 0x100000010, which exceeds any 32-bit limit instead of wrapping to 0x10.
bool inside(std::uint32_t address, std::uint32_t size, std::uint32_t base, std::uint32_t limit) {
    return base <= address && std::uint64_t{address} + size <= limit;
}

bool inside_an_arena(std::uint32_t address, std::uint32_t size,
                     std::span<const MemoryArena> arenas) {
    return std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
        return inside(address, size, arena.base, arena.limit);
    });
}

// A zero alignment never counts as aligned, so a call that succeeds with alignment 0 trips the
// check.
bool aligned(std::uint32_t address, std::uint32_t alignment) {
    return alignment != 0 && address % alignment == 0;
}

// Snapshots the list first because both outcomes are judged against it. A failure must leave the
// list exactly equal to the snapshot. A success must append exactly one record that is aligned,
// lies inside one arena and clashes with nothing in the snapshot.
void check_allocate_region(FuzzedDataProvider& input, World& world) {
    const Allocation request = fuzzed_allocation(input);
    const std::uint32_t alignment = fuzzed_alignment(input);
    const std::vector<Allocation> before = world.allocations;
    const Result<void> placed = allocate_region(world.allocations, world.index,
                                                {.tensor = request.tensor,
                                                 .tile = request.tile,
                                                 .size = request.size,
                                                 .live_from = request.live_from,
                                                 .live_until = request.live_until,
                                                 .alignment = alignment,
                                                 .kind = request.kind,
                                                 .arenas = world.arenas,
                                                 .label = "fuzzed"});
    if (!placed) {
        require(world.allocations == before, "a failed allocate_region changed the allocations");
        return;
    }
    require(world.allocations.size() == before.size() + 1, "allocate_region did not append one");
    const Allocation& made = world.allocations.back();
    // Starts from the request and takes only the address from the result, so every other field
    // (tensor, tile, size, lifetime, kind) must be recorded exactly as requested.
    Allocation expected = request;
    expected.address = made.address;
    require(made == expected, "allocate_region recorded ", made, " for ", request);
    require(aligned(made.address, alignment), "allocate_region misaligned ", made);
    require(inside_an_arena(made.address, made.size, world.arenas),
            "allocate_region placed outside its arenas: ", made);
    // Searches the snapshot rather than the grown list, so the new record is not found clashing
    // with itself.
    const Allocation* clash =
        conflict(before, made.tile, made.address, made.size, made.live_from, made.live_until);
    require(clash == nullptr, "allocate_region placed ", made, " over ", clash ? *clash : made);
}

// Only queries, so the world is left unchanged. The arena variant takes its alignment and
// placement from the constraint but ignores the constraint's window, so the containment check
// below switches between the arenas and the window.
void check_find_free_region(FuzzedDataProvider& input, const World& world) {
    const Allocation request = fuzzed_allocation(input);
    const bool in_arenas = input.ConsumeBool();
    const MemoryConstraint constraint = fuzzed_constraint(input);
    const Result<std::uint32_t> address =
        in_arenas ? find_free_region_in_arenas(world.allocations, request.tile, request.size,
                                               request.live_from, request.live_until, world.arenas,
                                               constraint.alignment, constraint.placement)
                  : find_free_region(world.allocations, request.tile, request.size,
                                     request.live_from, request.live_until, constraint);
    // A search can fail for lack of room, so a failure is accepted and only successes are checked.
    if (!address) {
        return;
    }
    require(aligned(*address, constraint.alignment), "find_free_region misaligned ", *address);
    require(in_arenas ? inside_an_arena(*address, request.size, world.arenas)
                      : inside(*address, request.size, constraint.base, constraint.limit),
            "find_free_region placed ", request.size, " bytes at ", *address,
            " outside its window");
    const Allocation* clash = conflict(world.allocations, request.tile, *address, request.size,
                                       request.live_from, request.live_until);
    require(clash == nullptr, "find_free_region returned ", *address, " over ",
            clash ? *clash : request);
}

// Every list sorted, merged and in the window; every live allocation's bytes in the window are
// covered, and every interval starts and ends where some allocation does.
void check_occupied(const OccupiedByTile& occupied, std::span<const Allocation> allocations,
                    std::uint16_t tile_count, std::uint64_t from, std::uint64_t until,
                    std::uint32_t base, std::uint32_t limit) {
    require(occupied.size() == tile_count, "occupied lists for ", occupied.size(), " tiles, not ",
            tile_count);
    for (const OccupiedList& list : occupied) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Each interval must be non-empty and inside the window. Neighbours need a gap (end
            // strictly before the next start), so [0, 16) followed by [16, 32) fails: touching
            // intervals must already be merged.
            require(base <= list[i].start && list[i].start < list[i].end && list[i].end <= limit,
                    "occupied interval ", list[i], " outside ", base, "..", limit);
            if (i > 0) {
                require(list[i - 1].end < list[i].start, "occupied intervals ", list[i - 1],
                        " and ", list[i], " are not merged");
            }
        }
    }
    // Holds, per tile, the window-clipped bytes of every allocation live in the range. These clips
    // are checked for coverage here and for interval endpoints in the loop below.
    std::vector<std::vector<OccupiedInterval>> clips(tile_count);
    for (const Allocation& allocation : allocations) {
        if (!lifetimes_overlap(allocation.live_from, allocation.live_until, from, until)) {
            continue;
        }
        // A successful call must have rejected no live allocation, so reaching an allocation whose
        // tile is out of range means the call should have failed.
        require(allocation.tile < tile_count, "occupied lists for ", tile_count, " tiles accepted ",
                allocation);
        const std::optional<OccupiedInterval> clip =
            memory::clip_to_window(allocation, base, limit);
        // An allocation with no bytes in the window gives no clip and needs no covering interval.
        if (!clip) {
            continue;
        }
        clips[allocation.tile].push_back(*clip);
        const OccupiedList& list = occupied[allocation.tile];
        require(std::ranges::any_of(list,
                                    [&](const OccupiedInterval& interval) {
                                        return interval.start <= clip->start &&
                                               clip->end <= interval.end;
                                    }),
                "occupied intervals miss ", allocation);
    }
    // A merged interval can span several allocations, so its start and end only have to match the
    // start of some clip and the end of some clip, not necessarily the same one.
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
        for (const OccupiedInterval& interval : occupied[tile]) {
            require(std::ranges::any_of(clips[tile],
                                        [&](const auto& c) { return c.start == interval.start; }) &&
                        std::ranges::any_of(clips[tile],
                                            [&](const auto& c) { return c.end == interval.end; }),
                    "occupied interval ", interval, " on tile ", tile,
                    " is not made of allocations");
        }
    }
}

// tile_count ranges over 0..TILES+1, so it sometimes excludes tiles that allocations use. A
// failure is accepted only if some allocation, live in the range or not, has a tile at or beyond
// the count.
void check_occupied_lists(FuzzedDataProvider& input, const World& world) {
    const auto tile_count = input.ConsumeIntegralInRange<std::uint16_t>(0, TILES + 1);
    const std::uint64_t from = phase_like(input, 8);
    const std::uint64_t until = phase_like(input, 10);
    const MemoryArena window = fuzzed_arena(input);
    Result<OccupiedByTile> occupied = occupied_intervals_by_tile(
        world.allocations, tile_count, from, until, window.base, window.limit);
    if (!occupied) {
        require(
            std::ranges::any_of(world.allocations,
                                [&](const Allocation& a) { return a.tile >= tile_count; }),
            "occupied_intervals_by_tile failed without a tile out of range: ", occupied.error());
        return;
    }
    check_occupied(*occupied, world.allocations, tile_count, from, until, window.base,
                   window.limit);
    // A tile count of zero gives no lists, so there is nothing to allocate from.
    if (occupied->empty()) {
        return;
    }
    // Takes one tile's list by reference, because the allocation functions insert the new interval
    // into the list in place. The copy below is the reference for both outcomes.
    OccupiedList& list =
        (*occupied)[input.ConsumeIntegralInRange<std::size_t>(0, occupied->size() - 1)];
    const OccupiedList before = list;
    const std::uint32_t size = size_like(input, 0x4000);
    const bool in_arenas = input.ConsumeBool();
    const MemoryConstraint constraint = fuzzed_constraint(input);
    const Result<std::uint32_t> address =
        in_arenas ? allocate_from_occupied_arenas(list, size, world.arenas, constraint.alignment,
                                                  constraint.placement)
                  : allocate_from_occupied(list, size, constraint);
    if (!address) {
        require(list == before, "a failed allocation from occupied intervals changed the list");
        return;
    }
    require(aligned(*address, constraint.alignment), "occupied allocation misaligned ", *address);
    require(in_arenas ? inside_an_arena(*address, size, world.arenas)
                      : inside(*address, size, constraint.base, constraint.limit),
            "occupied allocation of ", size, " bytes at ", *address, " outside its window");
    for (const OccupiedInterval& interval : before) {
        require(!bytes_intersect(interval.start, interval.end - interval.start, *address, size),
                "occupied allocation at ", *address, " of ", size, " bytes meets ", interval);
    }
    // The new interval must be inserted as a separate entry, not merged with a neighbour: the list
    // grows by exactly one, stays sorted by start, and holds one more copy of [address, address +
    // size) than before. Example: allocating 0x100 at 0x58100 next to [0x58000, 0x58100) must add
    // [0x58100, 0x58200) as its own entry.
    require(list.size() == before.size() + 1 &&
                std::ranges::is_sorted(list, {}, &OccupiedInterval::start) &&
                std::ranges::count(list, OccupiedInterval{*address, *address + size}) >
                    std::ranges::count(before, OccupiedInterval{*address, *address + size}),
            "the new interval was not inserted in order");
}

// Rounds up in 64 bits to decide independently whether the result fits in 32 bits. Example:
// 0xfffffff0 with alignment 4096 rounds to 0x100000000, so align_u32 must fail. Alignment 3 is
// allowed: 10 rounds to 12.
void check_align(FuzzedDataProvider& input) {
    const std::uint32_t value = size_like(input, 0x100000);
    const std::uint32_t alignment = fuzzed_alignment(input);
    const Result<std::uint32_t> aligned_value = align_u32(value, alignment);
    const bool fits = alignment != 0 &&
                      (std::uint64_t{value} + alignment - 1) / alignment * alignment <= 0xffffffffu;
    require(aligned_value.has_value() == fits, "align_u32(", value, ", ", alignment, ") ",
            fits ? "failed" : "succeeded");
    if (aligned_value) {
        require(*aligned_value >= value && *aligned_value % alignment == 0 &&
                    *aligned_value - value < alignment,
                "align_u32(", value, ", ", alignment, ") = ", *aligned_value);
    }
}

// Draws values 0..2 and casts them to the region enum, and repeats are possible, so region lists
// with duplicates reach unique_vexa21_regions and MemoryPolicy::vexa21.
std::vector<Vexa21MemoryRegion> fuzzed_regions(FuzzedDataProvider& input) {
    std::vector<Vexa21MemoryRegion> regions(input.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (Vexa21MemoryRegion& region : regions) {
        region = static_cast<Vexa21MemoryRegion>(input.ConsumeIntegralInRange<int>(0, 2));
    }
    return regions;
}

// Predicts exactly when vexa21 accepts: low below 0x80000, limit above 0x88000 and at most
// 0xe8000, no repeated region in either list, and low at least 0x58000 whenever OrdinaryLow is
// named. An accepted policy must validate, and each arena must match the oracle's arena for its
// region, in the same order.
void check_policy(FuzzedDataProvider& input) {
    const std::uint32_t low = pick<std::uint32_t>(
        input, {0x58000, 0x68000, 0x40000, 0x80000, size_like(input, 0x100000)});
    const std::uint32_t limit = pick<std::uint32_t>(
        input, {0xe8000, 0x88000, 0x88001, 0xe8001, size_like(input, 0x100000)});
    const std::vector<Vexa21MemoryRegion> resident = fuzzed_regions(input);
    const std::vector<Vexa21MemoryRegion> transient = fuzzed_regions(input);
    const Result<MemoryPolicy> policy = MemoryPolicy::vexa21(low, limit, resident, transient);
    const bool names_low = std::ranges::count(resident, Vexa21MemoryRegion::OrdinaryLow) +
                               std::ranges::count(transient, Vexa21MemoryRegion::OrdinaryLow) >
                           0;
    const bool valid = low < 0x80000 && 0x88000 < limit && limit <= 0xe8000 &&
                       unique_vexa21_regions(resident) && unique_vexa21_regions(transient) &&
                       !(names_low && low < 0x58000);
    require(policy.has_value() == valid, "MemoryPolicy::vexa21(", low, ", ", limit, ") ",
            valid ? "failed" : "succeeded");
    if (policy) {
        require(policy->validate().has_value(), "a vexa21 policy does not validate");
        for (std::size_t i = 0; i < resident.size(); ++i) {
            require(policy->resident[i] == arena(resident[i], low, limit), "resident arena ", i);
        }
        for (std::size_t i = 0; i < transient.size(); ++i) {
            require(policy->transient[i] == arena(transient[i], low, limit), "transient arena ", i);
        }
    }
    // Builds a policy from arbitrary arenas. validate must succeed exactly when both lists are
    // non-empty and every arena has base < limit.
    MemoryPolicy made{.resident = fuzzed_arenas(input), .transient = fuzzed_arenas(input)};
    const auto proper = [](const std::vector<MemoryArena>& arenas) {
        return !arenas.empty() &&
               std::ranges::all_of(arenas, [](const MemoryArena& a) { return a.base < a.limit; });
    };
    require(made.validate().has_value() == (proper(made.resident) && proper(made.transient)),
            "MemoryPolicy::validate on ", made);
}

// The cache, asked again after the schedule has grown, must agree with a fresh computation.
void check_occupancy_cache(FuzzedDataProvider& input, const World& world) {
    // Every allocation the fuzzer draws has a tile below TILES + 1, so the fresh computation
    // cannot fail on tile range. Any difference between the two results comes from the cached
    // path.
    const MemoryPolicy policy{.resident = {{0x88000, 0xe8000}}, .transient = {{0x58000, 0x80000}}};
    Schedule schedule{.tile_count = TILES + 1};
    const MemoryArena window = fuzzed_arena(input);
    const auto rounds = input.ConsumeIntegralInRange<int>(1, 4);
    std::size_t next = 0;
    for (int round = 0; round < rounds; ++round) {
        // grow is at most the count not yet copied, so next never passes the end. A round with
        // grow 0 asks again about the same schedule. When the world has no allocations, every
        // round has grow 0.
        const auto grow =
            input.ConsumeIntegralInRange<std::size_t>(0, world.allocations.size() - next);
        schedule.allocations.insert(schedule.allocations.end(), world.allocations.begin() + next,
                                    world.allocations.begin() + next + grow);
        next += grow;
        // Each round queries a fresh copy of the unchanged policy. The reference,
        // occupied_intervals_by_tile over [0, END_OF_PROGRAM), covers every allocation's lifetime.
        // Comparing whole Results means a failure must also match a failure.
        const MemoryPolicy copy = policy;
        const Result<OccupiedByTile> cached =
            copy.occupied_all(schedule, window.base, window.limit);
        const Result<OccupiedByTile> fresh =
            occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0, END_OF_PROGRAM,
                                       window.base, window.limit);
        require(cached == fresh, "occupied_all after growing to ", schedule.allocations.size(),
                " allocations differs from a fresh computation");
    }
}

}  // namespace

// Draws the arenas once, then runs 1 to 24 steps chosen from nine cases. Cases 0 and 1 both append
// a raw allocation, so growth comes up twice as often as any single check.
void fuzz_allocator(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    World world;
    world.arenas = fuzzed_arenas(input);
    const auto steps = input.ConsumeIntegralInRange<int>(1, 24);
    // Stops early once the input runs out, since FuzzedDataProvider then returns the same default
    // for every draw and further steps would only repeat the same choice.
    for (int step = 0; step < steps && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeIntegralInRange<int>(0, 8)) {
            case 0:
            case 1:
                // Appended with no placement check, so the world can hold overlapping allocations
                // that the placement functions must still avoid.
                world.allocations.push_back(fuzzed_allocation(input));
                break;
            case 2:
                check_allocate_region(input, world);
                break;
            case 3:
                check_find_free_region(input, world);
                break;
            case 4:
                check_occupied_lists(input, world);
                break;
            case 5:
                check_align(input);
                break;
            case 6:
                check_policy(input);
                break;
            case 7:
                check_occupancy_cache(input, world);
                break;
            default:
                // Removing from the array: the index must be rebuilt.
                if (!world.allocations.empty()) {
                    world.allocations.pop_back();
                    world.index.rebuild(world.allocations);
                }
                break;
        }
    }
}

}  // namespace vexa::fuzz
