#include "layer_assembly.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "schedule/tensor_ids.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/schedule/compose.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::mlp {
namespace {

using support::cat;

// Every block a transition moves lands at the bottom of the exchange window, so one tile can
// receive only one block per transition.
constexpr std::uint32_t STAGING_ADDRESS = VEXA21_EXCHANGE_WINDOW_BASE;
// The most bytes one transfer carries.
constexpr std::size_t TILE_NUMBERS = std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1;

// Bytes of a block of `rows` x `columns` elements; cannot overflow 64 bits for 16-bit dimensions
// and a 32-bit element size.
std::uint64_t block_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
    return std::uint64_t{block.rows} * block.columns * element_bytes;
}

// Adds `offset` to a phase number unless it overflows.
bool shift(std::uint64_t& phase, std::uint64_t offset) {
    return !__builtin_add_overflow(phase, offset, &phase);
}

Result<void> shift_allocation(Allocation& allocation, std::uint64_t offset) {
    // Phase 0 and END_OF_PROGRAM stand for the start and the end of the whole program.
    if (allocation.live_from != 0 && !shift(allocation.live_from, offset)) {
        return graph_error("MLP allocation phase overflow");
    }
    if (allocation.live_until != END_OF_PROGRAM && !shift(allocation.live_until, offset)) {
        return graph_error("MLP allocation phase overflow");
    }
    if (auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value)) {
        if (!shift(staging->phase, offset)) {
            return graph_error("MLP staging phase overflow");
        }
    }
    return {};
}

Result<void> shift_phase_numbers(Schedule& layer, std::uint64_t offset) {
    for (Allocation& allocation : layer.allocations) {
        VEXA_TRY(shift_allocation(allocation, offset));
    }
    for (Phase& phase : layer.phases) {
        Phase::Compute* compute = phase.compute();
        if (compute != nullptr && !shift(compute->op.value, offset)) {
            return graph_error("MLP operation ID overflow");
        }
    }
    return {};
}

// The first `Home` allocation of every command's output on the command's tile, in command order;
// one pass over the allocations.
Result<std::vector<const Allocation*>> find_output_homes(
    const std::vector<Allocation>& allocations, const std::vector<KernelCommand>& commands) {
    std::unordered_map<TensorLocation, const Allocation*> homes;
    homes.reserve(commands.size());
    for (const KernelCommand& command : commands) {
        homes.try_emplace(TensorLocation{command.output, command.tile}, nullptr);
    }
    for (const Allocation& allocation : allocations) {
        if (!allocation.kind.is_home()) {
            continue;
        }
        auto found = homes.find(TensorLocation{allocation.tensor, allocation.tile});
        if (found != homes.end() && found->second == nullptr) {
            found->second = &allocation;
        }
    }
    std::vector<const Allocation*> ordered;
    ordered.reserve(commands.size());
    for (const KernelCommand& command : commands) {
        // Every command's place was entered above.
        const Allocation* home = homes.find(TensorLocation{command.output, command.tile})->second;
        if (home == nullptr) {
            return graph_error("MLP accumulator has no home allocation");
        }
        ordered.push_back(home);
    }
    return ordered;
}

// Checks that every source block can be turned into its destination block and returns how many
// of them cross to another tile.
Result<std::size_t> check_transition(std::span<const BlockPlacement> source,
                                     std::span<const BlockPlacement> destination,
                                     std::uint32_t element_bytes) {
    if (source.size() != destination.size()) {
        return graph_error("MLP activation block counts differ between layers");
    }
    std::vector<bool> receiving(TILE_NUMBERS);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const BlockPlacement& from = source[i];
        const BlockPlacement& to = destination[i];
        if (from.row_start != to.row_start || from.rows != to.rows ||
            from.column_start != to.column_start || from.columns != to.columns) {
            return graph_error("MLP activation block layouts differ between layers");
        }
        if (block_bytes(from, element_bytes) > U32_LIMIT) {
            return memory_error("MLP activation block size overflow");
        }
        if (from.tile == to.tile) {
            continue;
        }
        if (receiving[to.tile]) {
            return graph_error("MLP transition assigns multiple blocks to one destination tile");
        }
        receiving[to.tile] = true;
        ++moved;
    }
    return moved;
}

std::string_view gelu_operation(const GemmDataType& data_type) {
    return std::holds_alternative<GemmDataType::F32>(data_type.value) ? "gelu_c16_to_a8"
                                                                      : "gelu_f16_c16_to_a16";
}

// The texts every GeLU command of one transition shares.
struct GeluTexts {
    SharedText operation;
    SharedText role;
    std::string label;
    std::string layer;
};

KernelCommand gelu_command(const BlockPlacement& from, const BlockPlacement& to,
                           const GeluTexts& texts) {
    const std::uint32_t rows = from.rows;
    // Entries in ascending key order, so building the metadata sorts nothing.
    KernelMetadata metadata(KernelMetadata::Entries{
        {"columns", std::to_string(from.columns)},
        {"label", texts.label},
        {"layer", texts.layer},
        {"output_block_column", std::to_string(from.block_column)},
        {"output_block_row", std::to_string(from.block_row)},
        {"rows", std::to_string(rows)},
    });
    return KernelCommand{
        .tile = to.tile,
        .output = to.tensor,
        .inputs = {from.tensor, from.tensor},
        .arguments = {rows, rows / TILE_WORKERS, rows % TILE_WORKERS},
        .specialization = {.operation = texts.operation,
                           .shape = {from.rows, from.columns},
                           .worker_count = TILE_WORKERS,
                           .role = texts.role,
                           .alignment = KERNEL_ALIGNMENT},
        .metadata = std::move(metadata),
    };
}

std::uint64_t largest_block_tensor(std::span<const BlockPlacement> blocks) {
    std::uint64_t largest = 0;
    for (const BlockPlacement& block : blocks) {
        largest = std::max(largest, block.tensor.value);
    }
    return largest;
}

// Moves `from` to the exchange window of `to.tile` in row parts that each fit one transfer, in
// exchange phase `x`. Each part is a tensor of its own: a zero-length record on the source tile
// gives its transfer a source inside the block, and a staging record receives it at its offset.
// The GeLU then reads the whole received block through a zero-length home record in the window:
// it only gives the command its input address, while the staged parts, live through the GeLU's
// phase x + 1, keep the bytes reserved.
Result<void> move_in_parts(Phase::Exchange& exchange, std::vector<Allocation>& added,
                           const BlockPlacement& from, const BlockPlacement& to, std::uint64_t x,
                           std::uint32_t element_bytes, std::uint64_t& next_part) {
    const std::uint64_t row_bytes = std::uint64_t{from.columns} * element_bytes;
    const std::uint64_t block = row_bytes * from.rows;
    const std::uint64_t part_rows = exchange::MAX_TRANSFER_BYTES / row_bytes;
    if (part_rows == 0 || STAGING_ADDRESS + block > VEXA21_EXCHANGE_WINDOW_LIMIT) {
        return memory_error(
            cat("MLP activation block of ", block, " bytes does not fit the exchange window of ",
                VEXA21_EXCHANGE_WINDOW_LIMIT - VEXA21_EXCHANGE_WINDOW_BASE,
                " bytes in transfers of at most ", exchange::MAX_TRANSFER_BYTES, " bytes"));
    }
    for (std::uint64_t row = 0; row < from.rows; row += part_rows) {
        const TensorId part{next_part++};
        // Bounded by the window checked above, so offsets and sizes fit 32 bits.
        const auto offset = static_cast<std::uint32_t>(row * row_bytes);
        const auto bytes = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(part_rows, from.rows - row) * row_bytes);
        added.push_back(home_allocation(part, from.tile, from.address + offset, bytes, x, x));
        added.push_back(
            staging_allocation(part, to.tile, STAGING_ADDRESS + offset, bytes, x, x + 2));
        exchange.transfers.push_back({from.tile, to.tile, part, bytes});
    }
    added.push_back(home_allocation(from.tensor, to.tile, STAGING_ADDRESS,
                                    static_cast<std::uint32_t>(block), x + 1, x + 1));
    return {};
}

}  // namespace

Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
    if (plan.left.empty() && plan.right.empty() && plan.output.empty()) {
        return graph_error("empty GEMM plan in MLP");
    }
    std::uint64_t end = 0;
    for (const std::vector<BlockPlacement>* blocks : {&plan.left, &plan.right, &plan.output}) {
        for (const BlockPlacement& block : *blocks) {
            end = std::max(end, block.address + block_bytes(block, element_bytes));
        }
    }
    if (end > U32_LIMIT) {
        return memory_error("MLP resident range overflow");
    }
    return static_cast<std::uint32_t>(end);
}

void remap_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
    for_each_tensor_id(plan, [base](TensorId& tensor) { tensor.value += base; });
}

std::uint64_t maximum_tensor(const BlockedGemmPlan& plan) {
    return largest_tensor_id(plan.schedule.allocations);
}

void annotate_layer(Schedule& schedule, std::uint64_t layer) {
    const std::string number = std::to_string(layer);
    const std::string prefix = "MLP layer " + number + ": ";
    for (Phase& phase : schedule.phases) {
        Phase::Compute* compute = phase.compute();
        if (compute == nullptr) {
            continue;
        }
        for (KernelCommand& command : compute->commands) {
            // The layer number goes first, so it replaces any "layer" entry already there.
            KernelMetadata::Entries entries{{"layer", number}};
            for (const auto& [key, value] : command.metadata) {
                entries.emplace_back(
                    key, key == "label" ? prefix + std::string(value) : std::string(value));
            }
            command.metadata = KernelMetadata(std::move(entries));
        }
    }
}

Result<void> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                             Schedule&& layer) {
    VEXA_TRY(shift_phase_numbers(layer, phases.size()));
    allocations.insert(allocations.end(), layer.allocations.begin(), layer.allocations.end());
    phases.insert(phases.end(), std::make_move_iterator(layer.phases.begin()),
                  std::make_move_iterator(layer.phases.end()));
    layer.allocations.clear();
    layer.phases.clear();
    return {};
}

Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
    std::vector<Phase>& phases = plan.schedule.phases;
    if (plan.output.size() > plan.schedule.tile_count || phases.size() < 3) {
        return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
    }
    // The last two phases move the accumulators out and store them; the one before multiplies.
    const std::size_t output_exchange = phases.size() - 2;
    const Phase::Compute* multiply = phases[output_exchange - 1].compute();
    if (multiply == nullptr || multiply->commands.size() != plan.output.size()) {
        return graph_error("MLP could not identify the final GEMM accumulator phase");
    }
    VEXA_TRY_ASSIGN(std::vector<const Allocation*> homes,
                    find_output_homes(plan.schedule.allocations, multiply->commands));

    std::vector<BlockPlacement> accumulators;
    accumulators.reserve(plan.output.size());
    std::unordered_set<TensorId> output_tensors;
    output_tensors.reserve(plan.output.size());
    for (std::size_t i = 0; i < plan.output.size(); ++i) {
        const BlockPlacement& output = plan.output[i];
        const Allocation& accumulator = *homes[i];
        BlockPlacement block = output;
        block.tensor = accumulator.tensor;
        block.tile = accumulator.tile;
        block.address = accumulator.address;
        accumulators.push_back(block);
        output_tensors.insert(output.tensor);
    }

    // Drops the output blocks' homes and every record of the output move.
    std::erase_if(plan.schedule.allocations, [&](const Allocation& allocation) {
        return allocation.live_from >= output_exchange ||
               output_tensors.contains(allocation.tensor);
    });
    phases.erase(phases.begin() + static_cast<std::ptrdiff_t>(output_exchange), phases.end());
    return accumulators;
}

Result<void> append_activation_transition(std::vector<Phase>& phases,
                                          std::vector<Allocation>& allocations,
                                          std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination,
                                          std::uint64_t layer, GemmDataType data_type) {
    const std::uint32_t element_bytes = data_type.element_bytes();
    VEXA_TRY_ASSIGN(std::size_t moved, check_transition(source, destination, element_bytes));
    const std::uint64_t x = phases.size();
    const std::string number = std::to_string(layer);
    const GeluTexts texts{.operation = gelu_operation(data_type),
                          .role = "layer-" + number,
                          .label = "MLP layer " + number + " GeLU",
                          .layer = number};

    // Blocks too large for one transfer move in parts, numbered above every tensor so far; the
    // scan for the first number is made only when a part is needed.
    std::optional<std::uint64_t> next_part;
    Phase::Exchange exchange;
    exchange.transfers.reserve(moved);
    std::vector<Allocation> added;
    std::vector<KernelCommand> commands;
    commands.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        const BlockPlacement& from = source[i];
        const BlockPlacement& to = destination[i];
        if (from.tile != to.tile) {
            const auto bytes = static_cast<std::uint32_t>(block_bytes(from, element_bytes));
            if (bytes <= exchange::MAX_TRANSFER_BYTES) {
                exchange.transfers.push_back({from.tile, to.tile, from.tensor, bytes});
                added.push_back(
                    staging_allocation(from.tensor, to.tile, STAGING_ADDRESS, bytes, x, x + 1));
            } else {
                if (!next_part) {
                    next_part = 1 + std::max(largest_tensor_id(allocations),
                                             std::max(largest_block_tensor(source),
                                                      largest_block_tensor(destination)));
                }
                VEXA_TRY(move_in_parts(exchange, added, from, to, x, element_bytes, *next_part));
            }
        }
        commands.push_back(gelu_command(from, to, texts));
    }
    allocations.insert(allocations.end(), added.begin(), added.end());
    phases.push_back(std::move(exchange));
    phases.push_back(Phase::Compute{OpId{x + 1}, std::move(commands)});
    return {};
}

}  // namespace vexa::mlp
