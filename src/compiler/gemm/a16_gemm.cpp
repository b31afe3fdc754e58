// The A16-fed GEMM is built in full before the schedule is touched: the re-placed plan, then the
// prelude's transfers, staging allocations and copy commands. Only then are the prelude phases
// and the plan appended, so every failure but composition's own leaves the schedule unchanged,
// and a composition failure is undone.
#include "vexa/gemm/a16_gemm.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "appended_gemm_steps.hpp"
#include "memory/tile_cursors.hpp"
#include "schedule/checkpoint.hpp"
#include "schedule/copy_command.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/gemm/appended_gemm.hpp"
#include "vexa/schedule/compose.hpp"
#include "vexa/target/machine.hpp"

namespace vexa {
namespace {

using namespace literals;
using support::cat;
using support::DebugStruct;

// The rectangle a block covers, packed into one word for lookups.
std::uint64_t rectangle_key(const BlockPlacement& block) {
    return std::uint64_t{block.row_start} << 48 | std::uint64_t{block.rows} << 32 |
           std::uint64_t{block.column_start} << 16 | block.columns;
}

// The first A16 block covering each rectangle.
using InputIndex = std::unordered_map<std::uint64_t, const BlockPlacement*>;

Result<InputIndex> index_inputs(std::span<const BlockPlacement> input, std::uint16_t tile_count) {
    InputIndex index;
    index.reserve(input.size());
    for (const BlockPlacement& block : input) {
        if (block.tile >= tile_count) {
            return graph_error(cat("A16 input block on tile ", block.tile,
                                   " is outside the schedule's ", tile_count, " tiles"));
        }
        index.try_emplace(rectangle_key(block), &block);
    }
    return index;
}

// The two phases that bring every left block's A16 input into its home, and the staging
// allocations of the first.
struct Prelude {
    Phase::Exchange exchange;
    Phase::Compute compute;
    std::vector<Allocation> staging;
};

KernelCommand placement_command(const BlockPlacement& left, TensorId input, std::uint32_t bytes) {
    return copy_u64_command(left.tile, left.tensor, input, bytes,
                            "distributed A16 GEMM input placement"_static,
                            {{"column_start", std::to_string(left.column_start)},
                             {"label", "place distributed GEMM input"},
                             {"row_start", std::to_string(left.row_start)}});
}

// `phase` is the index the prelude's exchange phase will have in the schedule.
Result<Prelude> build_prelude(std::span<const BlockPlacement> left_blocks, const InputIndex& inputs,
                              std::uint16_t tile_count, std::uint64_t phase) {
    Prelude prelude;
    prelude.compute.op = OpId{phase + 1};
    prelude.compute.commands.reserve(left_blocks.size());
    memory::TileCursors window = memory::staging_window(tile_count, PLANNER_STAGING_ALIGNMENT);
    for (const BlockPlacement& left : left_blocks) {
        const auto found = inputs.find(rectangle_key(left));
        if (found == inputs.end()) {
            return graph_error(
                cat("GEMM input block (", left.block_row, ", ", left.block_column, ") is missing"));
        }
        const BlockPlacement& input = *found->second;
        // The planner has checked that a left block's bytes fit 32 bits.
        const auto bytes =
            static_cast<std::uint32_t>(std::uint64_t{left.rows} * left.columns * F16_BYTES);
        if (input.tile != left.tile) {
            auto address = window.take(left.tile, bytes);
            if (!address && address.error() == memory::TileCursors::Refusal::Overflow) {
                return memory_error("A16 staging address overflow");
            }
            if (!address) {
                return memory_error(cat("distributed A16 GEMM input staging exhausts tile ",
                                        left.tile, " exchange window"));
            }
            prelude.exchange.transfers.push_back({input.tile, left.tile, input.tensor, bytes});
            prelude.staging.push_back(
                staging_allocation(input.tensor, left.tile, *address, bytes, phase, phase + 1));
        }
        prelude.compute.commands.push_back(placement_command(left, input.tensor, bytes));
    }
    return prelude;
}

// The inputs are staged anywhere in the exchange window, on tiles known only once the GEMM is
// placed, so no block of the GEMM may be placed there.
Result<void> check_arenas_clear_of_window(const MemoryPolicy& memory) {
    for (const std::vector<MemoryArena>* arenas : {&memory.resident, &memory.transient}) {
        for (const MemoryArena& arena : *arenas) {
            if (arena.base < VEXA21_EXCHANGE_WINDOW_LIMIT &&
                arena.limit > VEXA21_EXCHANGE_WINDOW_BASE) {
                return memory_error(cat("A16 GEMM arena 0x", support::hex(arena.base), "..0x",
                                        support::hex(arena.limit),
                                        " overlaps the exchange window 0x",
                                        support::hex(VEXA21_EXCHANGE_WINDOW_BASE), "..0x",
                                        support::hex(VEXA21_EXCHANGE_WINDOW_LIMIT)));
            }
        }
    }
    return {};
}

bool is_f32(const GemmDataType& type) {
    return std::holds_alternative<GemmDataType::F32>(type.value);
}

}  // namespace

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, BlockedGemmConfig config,
    const StoragePlacement& placement) {
    const MemoryPolicy memory = placement.policy({config.data_base, config.data_limit});
    if (is_f32(config.data_type)) {
        return graph_error("A16 block composition requires an FP16 GEMM");
    }
    VEXA_TRY(memory.validate());
    VEXA_TRY(check_arenas_clear_of_window(memory));
    VEXA_TRY(memory::check_window_clear_after(schedule));
    VEXA_TRY_ASSIGN(InputIndex inputs, index_inputs(input, schedule.tile_count));
    VEXA_TRY_ASSIGN(BlockedGemmPlan plan, plan_appended_blocked_gemm(schedule, config, memory));
    const std::optional<std::uint64_t> base = first_fresh_tensor(schedule.allocations);
    if (!base) {
        return graph_error("GEMM tensor ID overflow");
    }
    VEXA_TRY(remap_gemm_tensors(plan, *base));
    const std::uint64_t first_phase = schedule.phases.size();
    VEXA_TRY_ASSIGN(Prelude prelude,
                    build_prelude(plan.left, inputs, schedule.tile_count, first_phase));
    prepare_appended_gemm_lifetimes(plan);
    std::unordered_set<TensorId> left_tensors;
    left_tensors.reserve(plan.left.size());
    for (const BlockPlacement& block : plan.left) {
        left_tensors.insert(block.tensor);
    }

    const ScheduleCheckpoint checkpoint(schedule);
    schedule.allocations.insert(schedule.allocations.end(), prelude.staging.begin(),
                                prelude.staging.end());
    schedule.phases.push_back(std::move(prelude.exchange));
    schedule.phases.push_back(std::move(prelude.compute));
    const std::size_t gemm_allocations = schedule.allocations.size();
    if (Result<void> joined = append_child_schedule(schedule, plan.schedule); !joined) {
        checkpoint.restore(schedule);
        return std::unexpected(joined.error());
    }
    // The left tensors are new, so only the GEMM's own allocations can hold them.
    set_appended_gemm_left_start(std::span(schedule.allocations).subspan(gemm_allocations),
                                 left_tensors, first_phase + 1);
    return AppendedBlockedGemm{.right = std::move(plan.right), .output = std::move(plan.output)};
}

}  // namespace vexa
