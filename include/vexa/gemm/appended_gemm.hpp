// Appending a blocked GEMM to a parent schedule, re-placed next to the parent's storage.
//
// `plan_blocked_gemm` packs every block upward from `data_base` on an empty machine. Next to a
// parent schedule that is wrong twice over: the parent's weights stay resident for the whole run,
// and its activations are dead once its own phases are over. The re-placement therefore
//
//   1. rotates the whole plan across the tiles so that the new resident (right) blocks land where
//      the parent holds the fewest bytes, and
//   2. gives every left, right and output block a fresh address: right blocks from the resident
//      arenas, from the top down, clear of everything the parent ever holds; left and output
//      blocks from the transient arenas, from the bottom up, clear of what the parent still holds
//      after its last phase.
//
// The GEMM's tensor numbers then continue above the parent's and its phases follow the parent's:
//
//   Result<AppendedBlockedGemm> gemm = append_blocked_gemm(schedule, config, policy);
//   // gemm->right: the weight blocks; gemm->output: the output blocks
#pragma once

#include <ostream>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/gemm/gemm_types.hpp"
#include "vexa/memory/memory_policy.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// What an appended GEMM leaves behind, with final tensor ids, tiles and addresses.
struct AppendedBlockedGemm {
    // The weight blocks, resident for the whole run.
    std::vector<BlockPlacement> right;
    // The output blocks, live from the GEMM's second phase to the end of the program.
    std::vector<BlockPlacement> output;

    bool operator==(const AppendedBlockedGemm&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AppendedBlockedGemm& gemm);

// Plans `config` with `plan_blocked_gemm`, re-places it next to the storage of `schedule` and
// appends its phases and allocations. Right blocks go to the placement's resident arenas, left and
// output blocks to its transient arenas ([config.data_base, config.data_limit) unless the
// placement is a policy); the rotation follows the policy's `resident_tile_assignment`
// (`Balanced` for arenas). Blocks are placed largest first, 32-byte aligned. Accumulator parts
// recorded inside an output block move with it; other fixed regions (accumulators, widened
// weights, staging buffers) keep their addresses and are kept clear of. New tensor ids continue
// above the largest of the schedule's allocations (from 0 when it has none). Lifetimes: left
// blocks live while the GEMM runs, output blocks from its second phase to the end of the program,
// right blocks for the whole run.
//
// Fails with the errors of `plan_blocked_gemm`; "appended GEMM uses {n} tiles but the parent
// schedule has {m}" (`Graph`) when the configuration has more tiles than the parent; "appended
// GEMM requires at least one SRAM arena", "cannot place {size}-byte {resident|transient} GEMM
// tensor {id} on tile {tile}: {allocator error}", "appended GEMM allocation address overflow" or,
// when the parent still holds bytes where a fixed region lies once its phases are over,
// "appended GEMM region 0x{start}..0x{end} on tile {tile} overlaps storage the parent schedule
// still holds" (`Memory`); the errors of the parent's occupancy (an allocation on a tile outside
// the parent); "GEMM tensor ID overflow" (`Graph`); and the errors of `append_child_schedule`. On
// failure the schedule is left as it was.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm(Schedule& schedule,
                                                              BlockedGemmConfig config,
                                                              const StoragePlacement& placement);

}  // namespace vexa
