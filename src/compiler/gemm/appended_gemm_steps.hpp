// The steps the appended GEMMs are built from: re-placing a stand-alone plan next to a parent
// (choosing and applying its tile rotation), renumbering its tensors, and setting the lifetimes
// composition expects.
//
//   Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm(parent, config, policy);
//   if (!plan) return ...;
//   if (Result<void> shifted = remap_gemm_tensors(*plan, first_free_tensor); !shifted) return ...;
//   prepare_appended_gemm_lifetimes(*plan);
//   if (Result<void> joined = append_child_schedule(parent, plan->schedule); !joined) return ...;
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>

#include "vexa/error.hpp"
#include "vexa/gemm/blocked_gemm.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/memory/memory_policy.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// Plans `config` with `plan_blocked_gemm` and re-places it for appending to `parent`, which is not
// modified. The rotation follows `memory.resident_tile_assignment`; blocks are placed largest
// first, 32-byte aligned. Accumulator parts recorded inside an output block move with it; other
// fixed regions (accumulators, widened weights, staging buffers) keep their addresses and are kept
// clear of.
//
// Fails with the errors of `plan_blocked_gemm`; "appended GEMM uses {n} tiles but the parent
// schedule has {m}" (`Graph`) when the configuration has more tiles than the parent; "appended
// GEMM requires at least one SRAM arena", "cannot place {size}-byte {resident|transient} GEMM
// tensor {id} on tile {tile}: {allocator error}", "appended GEMM allocation address overflow" or,
// when the parent still holds bytes where a fixed region lies once its phases are over,
// "appended GEMM region 0x{start}..0x{end} on tile {tile} overlaps storage the parent schedule
// still holds" (`Memory`); and the errors of the parent's occupancy (an allocation on a tile
// outside the parent).
[[nodiscard]] Result<BlockedGemmPlan> plan_appended_blocked_gemm(const Schedule& parent,
                                                                 BlockedGemmConfig config,
                                                                 const MemoryPolicy& memory);

// Adds `base` to every tensor id of the plan: blocks, allocations, transfers, command outputs and
// inputs (compute phases' `op` numbers stay). Fails, leaving the plan unchanged, with "GEMM tensor
// ID overflow" (`Graph`).
[[nodiscard]] Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t base);

// Sets the lifetimes composition expects, with N = the plan's phase count: left blocks' homes end
// at N (they die with the GEMM); output blocks' homes that start at phase 0 start at phase 1, so
// that composition shifts them into the appended GEMM instead of keeping them from the start of
// the program; right blocks stay resident.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// The rotation r (0 <= r < parent.tile_count) that moves the child's resident block on tile c to
// tile (c + r) mod parent.tile_count with the smallest (largest per-tile load, sum of squared
// loads, r), where a tile's load is the parent's bytes inside `arenas` on it, counting the
// allocations from `allocation_start` on, plus the child's resident bytes
// (`rows` x `columns` x `element_bytes`) that land on it. 0 for a parent without tiles.
//
// Fails with "resident GEMM block on tile {tile} is outside the parent's {n} tiles" (`Graph`) and
// with the occupancy error of a parent allocation outside its tiles.
[[nodiscard]] Result<std::uint16_t> choose_resident_tile_rotation_in_arenas(
    const Schedule& parent, std::span<const BlockPlacement> child_resident,
    std::uint32_t element_bytes, std::span<const MemoryArena> arenas,
    std::uint64_t allocation_start);

// Moves every tile number t of the plan (blocks, allocations, commands, transfer ends and peak
// SRAM keys) to (t + rotation) mod plan.schedule.tile_count; rotation 0 changes nothing. Fails,
// leaving the plan unchanged, with "GEMM tile rotation produced duplicate peak SRAM entries" or,
// for a plan without tiles, "GEMM tile rotation requires at least one tile" (both `Graph`).
[[nodiscard]] Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// Gives every `Home` allocation of `schedule` whose tensor is in `left_tensors` the start
// `live_from`.
void set_appended_gemm_left_start(Schedule& schedule,
                                  const std::unordered_set<TensorId>& left_tensors,
                                  std::uint64_t live_from);
// The same over a run of allocations: a caller that has just appended a plan with fresh tensor
// ids passes only the appended allocations instead of rescanning the whole schedule.
void set_appended_gemm_left_start(std::span<Allocation> allocations,
                                  const std::unordered_set<TensorId>& left_tensors,
                                  std::uint64_t live_from);

}  // namespace vexa
