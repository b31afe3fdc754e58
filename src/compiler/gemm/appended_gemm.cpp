// Re-placement of a stand-alone GEMM plan next to a parent schedule.
//
// Two per-tile occupancy lists drive the placement, both over the window spanned by all of the
// policy's arenas:
//
//   whole-run   every byte the parent ever holds (from the policy's shared cache, so a growing
//               parent is only scanned for the allocations added since the previous append);
//               resident right blocks must avoid all of it, because they live for the whole run.
//   later-live  what the parent still holds once its own phases are over; transient left and
//               output blocks, which only live while the appended GEMM runs, may reuse the rest.
//
// Both lists also reserve the plan's own fixed regions (accumulators, widened weights, staging
// buffers), and every placed block is recorded in both, so no two new blocks overlap whatever
// their lifetimes.
//
// The rotation is chosen before placement. Its per-tile "used" bytes are the parent's bytes inside
// the resident arenas; counting every parent allocation, that is exactly what the whole-run list
// holds inside those arenas (the list's window contains every arena, and its merged intervals
// count each byte once), so the `Balanced` choice reuses the cached list instead of rescanning.
#include "vexa/gemm/appended_gemm.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "appended_gemm_steps.hpp"
#include "memory/occupied_intervals.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "support/overloaded.hpp"
#include "vexa/schedule/compose.hpp"

namespace vexa {
namespace {

using support::cat;
using support::DebugStruct;

__extension__ using Wide = unsigned __int128;

// The bytes each tile's intervals share with the arenas.
std::vector<std::uint64_t> bytes_in_arenas(const OccupiedByTile& occupied,
                                           std::span<const MemoryArena> arenas) {
    std::vector<std::uint64_t> used(occupied.size(), 0);
    for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
        for (const OccupiedInterval& interval : occupied[tile]) {
            for (const MemoryArena& arena : arenas) {
                const std::uint32_t start = std::max(interval.start, arena.base);
                const std::uint32_t end = std::min(interval.end, arena.limit);
                if (start < end) {
                    used[tile] += end - start;
                }
            }
        }
    }
    return used;
}

// The smallest (largest load, sum of squared loads, rotation) over all rotations, where the load
// of tile t under rotation r is used[t] + demand[(t - r) mod T].
//
// Only the tiles that receive a child block differ from `used`, so each rotation costs one step
// per demanding tile: the sum of squares is corrected for those tiles, and the largest untouched
// load is the first tile, in order of decreasing `used`, that receives nothing (at most one more
// step than there are demanding tiles).
Result<std::uint16_t> least_loaded_rotation(std::span<const std::uint64_t> used,
                                            std::span<const BlockPlacement> child_resident,
                                            std::uint32_t element_bytes) {
    const std::size_t tiles = used.size();
    std::vector<std::uint64_t> demand(tiles, 0);
    for (const BlockPlacement& block : child_resident) {
        if (block.tile >= tiles) {
            return graph_error(cat("resident GEMM block on tile ", block.tile,
                                   " is outside the parent's ", tiles, " tiles"));
        }
        demand[block.tile] += std::uint64_t{block.rows} * block.columns * element_bytes;
    }
    std::vector<std::size_t> demanding;
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        if (demand[tile] != 0) {
            demanding.push_back(tile);
        }
    }
    std::vector<std::size_t> by_usage(tiles);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        by_usage[tile] = tile;
    }
    std::ranges::stable_sort(by_usage,
                             [&](std::size_t a, std::size_t b) { return used[a] > used[b]; });
    Wide used_squares = 0;
    for (std::uint64_t bytes : used) {
        used_squares += Wide{bytes} * bytes;
    }

    // receives[t] == r + 1 marks the tiles that receive a child block under rotation r.
    std::vector<std::size_t> receives(tiles, 0);
    std::uint64_t best_largest = 0;
    Wide best_squares = 0;
    std::size_t best = 0;
    for (std::size_t rotation = 0; rotation < tiles; ++rotation) {
        std::uint64_t largest = 0;
        Wide squares = used_squares;
        for (std::size_t child_tile : demanding) {
            const std::size_t tile = (child_tile + rotation) % tiles;
            receives[tile] = rotation + 1;
            const std::uint64_t load = used[tile] + demand[child_tile];
            squares += Wide{load} * load - Wide{used[tile]} * used[tile];
            largest = std::max(largest, load);
        }
        for (std::size_t tile : by_usage) {
            if (receives[tile] != rotation + 1) {
                largest = std::max(largest, used[tile]);
                break;
            }
        }
        if (rotation == 0 || largest < best_largest ||
            (largest == best_largest && squares < best_squares)) {
            best_largest = largest;
            best_squares = squares;
            best = rotation;
        }
    }
    return static_cast<std::uint16_t>(best);
}

// One block to be given a new address.
struct Request {
    BlockPlacement* block = nullptr;
    std::uint32_t old_address = 0;
    std::uint32_t size = 0;
    MemoryPlacement placement = MemoryPlacement::Low;
    // Right blocks (weights) live for the whole run; left and output blocks only while the GEMM
    // runs.
    bool resident = false;
};

// Left blocks, then output blocks, then right blocks, largest first; the stable sort keeps that
// order among equal sizes.
std::vector<Request> placement_requests(BlockedGemmPlan& plan, const GemmDataType& type) {
    std::vector<Request> requests;
    requests.reserve(plan.left.size() + plan.output.size() + plan.right.size());
    // `plan_blocked_gemm` has checked that every block's bytes fit 32 bits.
    auto add = [&](BlockPlacement& block, std::uint32_t element_bytes, bool resident) {
        requests.push_back(Request{
            .block = &block,
            .old_address = block.address,
            .size = static_cast<std::uint32_t>(std::uint64_t{block.rows} * block.columns *
                                               element_bytes),
            .placement = resident ? MemoryPlacement::High : MemoryPlacement::Low,
            .resident = resident,
        });
    };
    for (BlockPlacement& block : plan.left) {
        add(block, type.element_bytes(), false);
    }
    for (BlockPlacement& block : plan.output) {
        add(block, type.element_bytes(), false);
    }
    for (BlockPlacement& block : plan.right) {
        add(block, type.weight_element_bytes(), true);
    }
    std::ranges::stable_sort(requests, std::greater{}, &Request::size);
    return requests;
}

// Position in `requests` of each requested tensor.
using RequestIndex = std::unordered_map<TensorId, std::size_t>;

RequestIndex index_requests(std::span<const Request> requests) {
    RequestIndex index;
    index.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        index.emplace(requests[i].block->tensor, i);
    }
    return index;
}

// Keeps the plan's own fixed regions (every home that is not a block being placed, and every
// staging buffer, which stays in the exchange window) out of both lists.
void reserve_fixed_regions(const Schedule& plan, const RequestIndex& requested, MemoryArena window,
                           OccupiedByTile& whole_run, OccupiedByTile& later_live) {
    for (const Allocation& allocation : plan.allocations) {
        if (allocation.kind.is_home() && requested.contains(allocation.tensor)) {
            continue;
        }
        if (auto interval = memory::clip_to_window(allocation, window.base, window.limit)) {
            whole_run[allocation.tile].push_back(*interval);
            later_live[allocation.tile].push_back(*interval);
        }
    }
    memory::merge_occupied_intervals(whole_run);
    memory::merge_occupied_intervals(later_live);
}

// The fixed regions (staging buffers, and homes outside the plan's own data range: accumulators
// and widened weights) keep their addresses, so the parent must not still hold those bytes when
// the GEMM starts (storage an earlier operator left in the exchange window or the interleaved
// memory). Homes inside the data range are blocks, or parts recorded inside blocks, and move.
Result<void> check_fixed_regions_free(const Schedule& parent, const Schedule& plan,
                                      const BlockedGemmConfig& config) {
    VEXA_TRY_ASSIGN(
        OccupiedByTile live,
        occupied_intervals_by_tile(parent.allocations, parent.tile_count, parent.phases.size(),
                                   END_OF_PROGRAM, 0, std::numeric_limits<std::uint32_t>::max()));
    for (const Allocation& allocation : plan.allocations) {
        const bool moves = allocation.kind.is_home() && allocation.address >= config.data_base &&
                           allocation.address < config.data_limit;
        if (moves || allocation.size == 0) {
            continue;
        }
        // Merged lists are sorted by end as well: the first interval ending past the region's
        // start is the only candidate.
        const OccupiedList& held = live[allocation.tile];
        const auto next =
            std::ranges::upper_bound(held, allocation.address, std::less{}, &OccupiedInterval::end);
        if (next != held.end() &&
            next->start < std::uint64_t{allocation.address} + allocation.size) {
            return memory_error(cat("appended GEMM region 0x", support::hex(allocation.address),
                                    "..0x", support::hex(allocation.address + allocation.size),
                                    " on tile ", allocation.tile,
                                    " overlaps storage the parent schedule still holds"));
        }
    }
    return {};
}

Result<std::vector<std::uint32_t>> place_requests(std::span<const Request> requests,
                                                  const MemoryPolicy& memory,
                                                  OccupiedByTile& whole_run,
                                                  OccupiedByTile& later_live) {
    std::vector<std::uint32_t> addresses;
    addresses.reserve(requests.size());
    for (const Request& request : requests) {
        const std::uint16_t tile = request.block->tile;
        OccupiedList& own = request.resident ? whole_run[tile] : later_live[tile];
        OccupiedList& other = request.resident ? later_live[tile] : whole_run[tile];
        const std::vector<MemoryArena>& arenas =
            request.resident ? memory.resident : memory.transient;
        Result<std::uint32_t> address = allocate_from_occupied_arenas(
            own, request.size, arenas, GEMM_KERNEL_ALIGNMENT, request.placement);
        if (!address) {
            return memory_error(cat("cannot place ", request.size, "-byte ",
                                    request.resident ? "resident" : "transient", " GEMM tensor ",
                                    request.block->tensor.value, " on tile ", tile, ": ",
                                    to_string(address.error())));
        }
        std::uint32_t end = 0;
        if (__builtin_add_overflow(*address, request.size, &end)) {
            return memory_error("appended GEMM allocation address overflow");
        }
        memory::insert_occupied_interval(other, {*address, end});
        addresses.push_back(*address);
    }
    return addresses;
}

// A request's old byte range on its tile, for finding the records that lie inside it.
struct OldRange {
    std::uint16_t tile = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::size_t request = 0;
};

// The request whose old range on `tile` wholly contains [address, address + size). The old
// ranges of one tile are disjoint (the stand-alone plan packs its blocks), so at most one does.
std::optional<std::size_t> containing_request(std::span<const OldRange> ranges, std::uint16_t tile,
                                              std::uint32_t address, std::uint32_t size) {
    auto after =
        std::ranges::upper_bound(ranges, std::pair{tile, address}, {}, [](const OldRange& r) {
            return std::pair{r.tile, r.start};
        });
    if (after == ranges.begin()) {
        return std::nullopt;
    }
    const OldRange& range = *std::prev(after);
    if (range.tile != tile || std::uint64_t{address} + size > range.end) {
        return std::nullopt;
    }
    return range.request;
}

// Moves the plan's homes at or above `data_base` with their blocks: a block's own home takes its
// new address; a record inside a block's old range (an accumulator part's home inside its output
// block) moves by the same amount.
void move_homes(Schedule& plan, std::span<const Request> requests,
                std::span<const std::uint32_t> addresses, const RequestIndex& requested,
                std::uint32_t data_base) {
    std::vector<OldRange> ranges;
    ranges.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Request& r = requests[i];
        ranges.push_back({r.block->tile, r.old_address, r.old_address + r.size, i});
    }
    std::ranges::sort(ranges, {}, [](const OldRange& r) { return std::pair{r.tile, r.start}; });
    for (Allocation& allocation : plan.allocations) {
        if (!allocation.kind.is_home() || allocation.address < data_base) {
            continue;
        }
        if (auto found = requested.find(allocation.tensor); found != requested.end()) {
            allocation.address = addresses[found->second];
            continue;
        }
        auto inside =
            containing_request(ranges, allocation.tile, allocation.address, allocation.size);
        if (inside) {
            allocation.address =
                addresses[*inside] + (allocation.address - requests[*inside].old_address);
        }
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const AppendedBlockedGemm& gemm) {
    return DebugStruct(os, "AppendedBlockedGemm")
        .field("right", gemm.right)
        .field("output", gemm.output)
        .finish();
}

Result<AppendedBlockedGemm> append_blocked_gemm(Schedule& schedule, BlockedGemmConfig config,
                                                const StoragePlacement& placement) {
    VEXA_TRY_ASSIGN(BlockedGemmPlan plan,
                    plan_appended_blocked_gemm(
                        schedule, config, placement.policy({config.data_base, config.data_limit})));
    // The numbers continue above the schedule's; a schedule without allocations starts at 0.
    std::uint64_t base = 0;
    if (!schedule.allocations.empty()) {
        const std::optional<std::uint64_t> fresh = first_fresh_tensor(schedule.allocations);
        if (!fresh) {
            return graph_error("GEMM tensor ID overflow");
        }
        base = *fresh;
    }
    VEXA_TRY(remap_gemm_tensors(plan, base));
    prepare_appended_gemm_lifetimes(plan);
    VEXA_TRY(append_child_schedule(schedule, plan.schedule));
    return AppendedBlockedGemm{.right = std::move(plan.right), .output = std::move(plan.output)};
}

Result<BlockedGemmPlan> plan_appended_blocked_gemm(const Schedule& parent, BlockedGemmConfig config,
                                                   const MemoryPolicy& memory) {
    VEXA_TRY_ASSIGN(BlockedGemmPlan plan, plan_blocked_gemm(config));
    // The occupancy lists have one entry per parent tile.
    if (config.tile_count > parent.tile_count) {
        return graph_error(cat("appended GEMM uses ", config.tile_count,
                               " tiles but the parent schedule has ", parent.tile_count));
    }
    if (memory.resident.empty() && memory.transient.empty()) {
        return memory_error("appended GEMM requires at least one SRAM arena");
    }
    const MemoryArena window = memory::arena_hull({memory.resident, memory.transient});
    VEXA_TRY_ASSIGN(OccupiedByTile whole_run,
                    memory.occupied_all(parent, window.base, window.limit));

    const std::uint32_t weight_bytes = config.data_type.weight_element_bytes();
    VEXA_TRY_ASSIGN(
        std::uint16_t rotation,
        std::visit(
            support::Overloaded{
                [&](const ResidentTileAssignment::Balanced&) -> Result<std::uint16_t> {
                    return least_loaded_rotation(bytes_in_arenas(whole_run, memory.resident),
                                                 plan.right, weight_bytes);
                },
                [&](const ResidentTileAssignment::Fixed&) -> Result<std::uint16_t> { return 0; },
                [&](const ResidentTileAssignment::WindowBalanced& balanced)
                    -> Result<std::uint16_t> {
                    return choose_resident_tile_rotation_in_arenas(parent, plan.right, weight_bytes,
                                                                   memory.resident,
                                                                   balanced.allocation_start);
                },
            },
            memory.resident_tile_assignment.value));
    VEXA_TRY(rotate_gemm_plan_tiles(plan, rotation));

    const std::vector<Request> requests = placement_requests(plan, config.data_type);
    const RequestIndex requested = index_requests(requests);
    VEXA_TRY_ASSIGN(
        OccupiedByTile later_live,
        occupied_intervals_by_tile(parent.allocations, parent.tile_count, parent.phases.size(),
                                   END_OF_PROGRAM, window.base, window.limit));
    VEXA_TRY(check_fixed_regions_free(parent, plan.schedule, config));
    reserve_fixed_regions(plan.schedule, requested, window, whole_run, later_live);
    VEXA_TRY_ASSIGN(std::vector<std::uint32_t> addresses,
                    place_requests(requests, memory, whole_run, later_live));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        requests[i].block->address = addresses[i];
    }
    move_homes(plan.schedule, requests, addresses, requested, config.data_base);
    return plan;
}

Result<std::uint16_t> choose_resident_tile_rotation_in_arenas(
    const Schedule& parent, std::span<const BlockPlacement> child_resident,
    std::uint32_t element_bytes, std::span<const MemoryArena> arenas,
    std::uint64_t allocation_start) {
    if (parent.tile_count == 0) {
        return 0;
    }
    const MemoryArena window = memory::arena_hull({arenas});
    std::span<const Allocation> counted = parent.allocations;
    counted = counted.subspan(
        static_cast<std::size_t>(std::min<std::uint64_t>(allocation_start, counted.size())));
    VEXA_TRY_ASSIGN(OccupiedByTile occupied,
                    occupied_intervals_by_tile(counted, parent.tile_count, 0, END_OF_PROGRAM,
                                               window.base, window.limit));
    return least_loaded_rotation(bytes_in_arenas(occupied, arenas), child_resident, element_bytes);
}

Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
    if (rotation == 0) {
        return {};
    }
    const std::uint32_t tiles = plan.schedule.tile_count;
    if (tiles == 0) {
        return graph_error("GEMM tile rotation requires at least one tile");
    }
    auto rotated = [&](std::uint16_t tile) {
        return static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % tiles);
    };
    auto rotate = [&](std::uint16_t& tile) { tile = rotated(tile); };
    // The peaks are checked first so that a failure leaves the plan as it was.
    std::map<std::uint16_t, std::uint32_t> peaks;
    for (const auto& [tile, peak] : plan.schedule.peak_sram) {
        if (!peaks.emplace(rotated(tile), peak).second) {
            return graph_error("GEMM tile rotation produced duplicate peak SRAM entries");
        }
    }
    plan.schedule.peak_sram = std::move(peaks);
    for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
        for (BlockPlacement& block : *blocks) {
            rotate(block.tile);
        }
    }
    for (Allocation& allocation : plan.schedule.allocations) {
        rotate(allocation.tile);
    }
    for (Phase& phase : plan.schedule.phases) {
        if (Phase::Compute* compute = phase.compute()) {
            for (KernelCommand& command : compute->commands) {
                rotate(command.tile);
            }
            continue;
        }
        for (Transfer& transfer : phase.exchange()->transfers) {
            rotate(transfer.source_tile);
            rotate(transfer.destination_tile);
        }
    }
    return {};
}

Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
    std::uint64_t largest = 0;
    for_each_tensor_id(std::as_const(plan),
                       [&](TensorId id) { largest = std::max(largest, id.value); });
    std::uint64_t shifted = 0;
    if (__builtin_add_overflow(largest, base, &shifted)) {
        return graph_error("GEMM tensor ID overflow");
    }
    for_each_tensor_id(plan, [base](TensorId& id) { id.value += base; });
    return {};
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
    const std::uint64_t phases = plan.schedule.phases.size();
    std::unordered_set<TensorId> left;
    left.reserve(plan.left.size());
    for (const BlockPlacement& block : plan.left) {
        left.insert(block.tensor);
    }
    std::unordered_set<TensorId> output;
    output.reserve(plan.output.size());
    for (const BlockPlacement& block : plan.output) {
        output.insert(block.tensor);
    }
    for (Allocation& allocation : plan.schedule.allocations) {
        if (!allocation.kind.is_home()) {
            continue;
        }
        if (left.contains(allocation.tensor)) {
            allocation.live_until = phases;
        } else if (output.contains(allocation.tensor) && allocation.live_from == 0) {
            allocation.live_from = 1;
        }
    }
}

void set_appended_gemm_left_start(Schedule& schedule,
                                  const std::unordered_set<TensorId>& left_tensors,
                                  std::uint64_t live_from) {
    set_appended_gemm_left_start(std::span<Allocation>(schedule.allocations), left_tensors,
                                 live_from);
}

void set_appended_gemm_left_start(std::span<Allocation> allocations,
                                  const std::unordered_set<TensorId>& left_tensors,
                                  std::uint64_t live_from) {
    for (Allocation& allocation : allocations) {
        if (allocation.kind.is_home() && left_tensors.contains(allocation.tensor)) {
            allocation.live_from = live_from;
        }
    }
}

}  // namespace vexa
