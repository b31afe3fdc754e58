#include "vexa/lowering/tile_programs.hpp"

#include "exchange_phases.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "support/arithmetic.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "support/overloaded.hpp"
#include "support/parallel.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/lowering/allocation_index.hpp"
#include "vexa/lowering/exchange_lowering.hpp"
#include "vexa/lowering/group_scheduling.hpp"
#include "vexa/trace.hpp"

namespace vexa {
namespace {

template <typename T>
bool same_value(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    if (a == b) {
        return true;
    }
    return a && b && *a == *b;
}

// Programs of tiles 0 .. tile_count - 1, with room for the steps every tile gets: one per compute
// phase, one more for each further command it runs in a compute phase, and at most one per
// exchange phase (a phase lowers to one epoch, or none when empty). Exact room matters at model
// size: a program that outgrows its reservation is copied whole.
std::vector<LoweredTileProgram> empty_programs(const Schedule& schedule) {
    std::vector<std::size_t> steps(schedule.tile_count, schedule.phases.size());
    std::vector<std::uint64_t> last_phase(schedule.tile_count, UINT64_MAX);
    for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
        const Phase::Compute* compute = schedule.phases[phase].compute();
        if (compute == nullptr) {
            continue;
        }
        for (const KernelCommand& command : compute->commands) {
            // A tile beyond the schedule fails the lowering later; it has no program here.
            if (command.tile >= schedule.tile_count) {
                continue;
            }
            if (last_phase[command.tile] == phase) {
                ++steps[command.tile];
            }
            last_phase[command.tile] = phase;
        }
    }
    std::vector<LoweredTileProgram> programs(schedule.tile_count);
    for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
        programs[tile].tile = tile;
        programs[tile].steps.reserve(steps[tile]);
    }
    return programs;
}

[[nodiscard]] Result<LoweredComputeCommand> resolve_command(const KernelCommand& command, OpId op,
                                                            std::uint64_t phase,
                                                            const AllocationIndex& allocations) {
    const auto output_address = allocations.home_address(command.output, command.tile);
    if (!output_address) {
        return unexpected_with_context(output_address.error(),
                                       {.activity = "resolving a command's output address"});
    }
    std::vector<std::uint32_t> input_addresses;
    input_addresses.reserve(command.inputs.size());
    for (TensorId input : command.inputs) {
        const auto address = allocations.compute_input_address(input, command.tile, phase);
        if (!address) {
            return unexpected_with_context(address.error(),
                                           {.activity = "resolving a command's input address"});
        }
        input_addresses.push_back(*address);
    }
    return LoweredComputeCommand{.op = op,
                                 .phase = phase,
                                 .output = command.output,
                                 .inputs = command.inputs,
                                 .output_address = *output_address,
                                 .input_addresses = std::move(input_addresses),
                                 .arguments = command.arguments,
                                 .specialization = command.specialization,
                                 .metadata = command.metadata};
}

// One phase lowered on its own, before its steps go to the tiles.
struct PhaseSteps {
    // An exchange phase: per epoch, the words of every tile with a role, by ascending tile.
    std::vector<std::vector<std::pair<std::uint16_t, SharedWords>>> epoch_rows;
    ExchangeCost cost;
    // A compute phase: its lowered commands in command order, in one block that lives while any
    // step holds one of them (a whole model has millions of commands, and one allocation each
    // would cost more than resolving them), and their indices stably sorted by tile.
    std::shared_ptr<std::vector<LoweredComputeCommand>> commands;
    std::vector<std::uint32_t> by_tile;
    // The phase's failure, if any.
    std::optional<CompileError> failure;
    // The exchange lowering's failures outrank those of assembling programs, whatever their phase.
    bool exchange_failed = false;
};

// A tile beyond the schedule has no program, so its part of an exchange would be lost.
Result<void> check_exchange_tiles(const LoweredExchangePhase& exchange, std::uint16_t tile_count) {
    for (const LoweredExchangeEpoch& epoch : exchange.epochs) {
        if (!epoch.tile_rows.empty() && epoch.tile_rows.rbegin()->first >= tile_count) {
            const std::uint16_t tile = epoch.tile_rows.rbegin()->first;
            return unexpected_with_context(
                graph_error(support::cat("exchange transfer tile ", tile, " exceeds tile count ",
                                         tile_count))
                    .error(),
                {.activity = "assembling tile programs", .phase = exchange.phase, .tile = tile});
        }
    }
    return {};
}

struct LoweringInputs {
    const Schedule& schedule;
    const exchange::Topology& topology;
    const AllocationIndex& allocations;
    const StagingCopies& staging;
};

PhaseSteps lower_exchange_steps(const LoweringInputs& inputs, std::uint64_t phase) {
    PhaseSteps steps;
    auto exchange =
        lowering::lower_exchange_phase(inputs.schedule, inputs.topology, inputs.allocations,
                                       inputs.staging, phase, lowering::GroupRecords::Drop);
    if (!exchange) {
        steps.failure = std::move(exchange.error());
        steps.exchange_failed = true;
        return steps;
    }
    steps.cost = exchange->cost;
    if (auto fits = check_exchange_tiles(*exchange, inputs.schedule.tile_count); !fits) {
        steps.failure = std::move(fits.error());
        return steps;
    }
    // The words move into shared arrays at once, so no map of the whole model is ever held.
    for (LoweredExchangeEpoch& epoch : exchange->epochs) {
        auto& rows = steps.epoch_rows.emplace_back();
        rows.reserve(epoch.tile_rows.size());
        for (auto& [tile, words] : epoch.tile_rows) {
            rows.emplace_back(tile,
                              std::make_shared<const std::vector<std::uint32_t>>(std::move(words)));
        }
    }
    return steps;
}

PhaseSteps lower_compute_steps(const LoweringInputs& inputs, const Phase::Compute& compute,
                               std::uint64_t phase) {
    PhaseSteps steps;
    const std::uint16_t tile_count = inputs.schedule.tile_count;
    steps.commands = std::make_shared<std::vector<LoweredComputeCommand>>();
    steps.commands->reserve(compute.commands.size());
    for (const KernelCommand& command : compute.commands) {
        // Built on failure only: a phase may hold thousands of commands.
        const auto context = [&] {
            return ErrorContext{
                .activity = "lowering a compute phase", .phase = phase, .tile = command.tile};
        };
        if (command.tile >= tile_count) {
            steps.failure = graph_error(support::cat("compute command tile ", command.tile,
                                                     " exceeds tile count ", tile_count))
                                .error()
                                .with_context(context());
            return steps;
        }
        auto lowered = resolve_command(command, compute.op, phase, inputs.allocations);
        if (!lowered) {
            steps.failure = std::move(lowered.error()).with_context(context());
            return steps;
        }
        steps.commands->push_back(std::move(*lowered));
    }
    steps.by_tile.resize(compute.commands.size());
    std::iota(steps.by_tile.begin(), steps.by_tile.end(), 0U);
    const auto tile_of = [&](std::uint32_t index) { return compute.commands[index].tile; };
    if (!std::ranges::is_sorted(steps.by_tile, {}, tile_of)) {
        std::ranges::stable_sort(steps.by_tile, {}, tile_of);
    }
    return steps;
}

// Appends the steps of every phase to the programs of tiles [first, last): in a compute phase
// one `Compute` step per command of the tile in command order, or `IdleCompute`; in an exchange
// phase one `Exchange` step per epoch, the tile's words or the inactive row.
void append_tile_steps(std::vector<LoweredTileProgram>& programs, std::uint16_t first,
                       std::uint16_t last, const Schedule& schedule,
                       std::vector<PhaseSteps>& phases) {
    // Idle tiles of a range share one inactive row; one per range keeps threads from contending
    // for one reference count.
    const SharedWords inactive_row = std::make_shared<const std::vector<std::uint32_t>>(
        INACTIVE_ROW.begin(), INACTIVE_ROW.end());
    for (std::uint64_t phase = 0; phase < phases.size(); ++phase) {
        PhaseSteps& steps = phases[phase];
        if (const Phase::Compute* compute = schedule.phases[phase].compute()) {
            const auto tile_of = [&](std::uint32_t index) { return compute->commands[index].tile; };
            auto next = std::ranges::lower_bound(steps.by_tile, first, {}, tile_of);
            for (std::uint16_t tile = first; tile < last; ++tile) {
                bool active = false;
                for (; next != steps.by_tile.end() && tile_of(*next) == tile; ++next) {
                    programs[tile].steps.push_back(
                        LoweredTileStep::Compute{std::shared_ptr<const LoweredComputeCommand>(
                            steps.commands, &(*steps.commands)[*next])});
                    active = true;
                }
                if (!active) {
                    programs[tile].steps.push_back(
                        LoweredTileStep::IdleCompute{compute->op, phase});
                }
            }
            continue;
        }
        for (std::uint64_t epoch = 0; epoch < steps.epoch_rows.size(); ++epoch) {
            auto& rows = steps.epoch_rows[epoch];
            auto next = std::ranges::lower_bound(rows, first, {},
                                                 &std::pair<std::uint16_t, SharedWords>::first);
            for (std::uint16_t tile = first; tile < last; ++tile) {
                SharedWords row = inactive_row;
                if (next != rows.end() && next->first == tile) {
                    row = std::move(next->second);
                    ++next;
                }
                programs[tile].steps.push_back(
                    LoweredTileStep::Exchange{phase, epoch, std::move(row)});
            }
        }
    }
}

// The first failure the sequential lowering would report: any exchange lowering failure first
// (the earliest phase), then the earliest failure of assembling programs.
std::optional<CompileError> first_failure(std::vector<PhaseSteps>& phases) {
    PhaseSteps* first_assembly = nullptr;
    for (PhaseSteps& steps : phases) {
        if (!steps.failure) {
            continue;
        }
        if (steps.exchange_failed) {
            return std::move(steps.failure);
        }
        first_assembly = first_assembly ? first_assembly : &steps;
    }
    if (first_assembly) {
        return std::move(first_assembly->failure);
    }
    return std::nullopt;
}

// Tiles per range of the assembly: small enough to balance two or more threads, large enough that
// each range's walk over the phases is worth it.
constexpr std::uint16_t TILES_PER_RANGE = 64;

// Lowers `schedule` into tile programs; when `costs` is given, it also receives every exchange
// phase's cost. Phases are lowered independently, then the tiles' programs are assembled
// independently, each on every thread the options allow; the result is the same for any count.
Result<std::vector<LoweredTileProgram>> lower_programs(const Schedule& schedule,
                                                       const exchange::Topology& topology,
                                                       const LoweringOptions& options,
                                                       std::vector<ExchangePhaseCost>* costs) {
    VEXA_TRY(lowering::check_topology_tiles(schedule, topology));
    const AllocationIndex allocation_index(schedule.allocations);
    const StagingCopies staging(schedule.allocations);
    const LoweringInputs inputs{schedule, topology, allocation_index, staging};
    std::vector<PhaseSteps> phases(schedule.phases.size());
    support::parallel_for(phases.size(), options.threads, 1, [&](std::size_t phase) {
        if (const Phase::Compute* compute = schedule.phases[phase].compute()) {
            phases[phase] = lower_compute_steps(inputs, *compute, phase);
        } else {
            phases[phase] = lower_exchange_steps(inputs, phase);
        }
    });
    if (auto failure = first_failure(phases)) {
        return std::unexpected(std::move(*failure));
    }
    std::uint64_t exchanges = 0;
    std::uint64_t launches = 0;
    for (std::uint64_t phase = 0; phase < phases.size(); ++phase) {
        if (schedule.phases[phase].is_exchange()) {
            ++exchanges;
            launches += phases[phase].cost.launches;
            if (costs) {
                costs->push_back(ExchangePhaseCost{phase, phases[phase].cost});
            }
        }
    }
    lowering::trace_lowered_exchanges(exchanges, launches);

    std::vector<LoweredTileProgram> programs = empty_programs(schedule);
    const std::size_t ranges = support::ceil_div(schedule.tile_count, TILES_PER_RANGE);
    support::parallel_for(ranges, options.threads, 1, [&](std::size_t range) {
        const auto first = static_cast<std::uint16_t>(range * TILES_PER_RANGE);
        const auto last = static_cast<std::uint16_t>(
            std::min<std::size_t>(schedule.tile_count, first + std::size_t{TILES_PER_RANGE}));
        append_tile_steps(programs, first, last, schedule, phases);
    });
    trace::emit(trace::Level::Info, trace::COMPILER_TARGET, "lowered per-tile programs",
                [&] { return std::vector<trace::Field>{trace::field("tiles", programs.size())}; });
    return programs;
}

}  // namespace

Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const exchange::Topology& topology,
                                                            const LoweringOptions& options) {
    return lower_programs(schedule, topology, options, nullptr);
}

Result<LoweredProgramsWithCosts> lower_tile_programs_with_costs(const Schedule& schedule,
                                                                const exchange::Topology& topology,
                                                                const LoweringOptions& options) {
    std::vector<ExchangePhaseCost> costs;
    VEXA_TRY_ASSIGN(auto programs, lower_programs(schedule, topology, options, &costs));
    return LoweredProgramsWithCosts{std::move(programs), std::move(costs)};
}

std::ostream& operator<<(std::ostream& os, const ExchangePhaseCost& cost) {
    return support::DebugStruct(os, "ExchangePhaseCost")
        .field("phase", cost.phase)
        .field("cost", cost.cost)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const LoweredProgramsWithCosts& lowered) {
    return support::DebugStruct(os, "LoweredProgramsWithCosts")
        .field("programs", lowered.programs)
        .field("exchange_costs", lowered.exchange_costs)
        .finish();
}

bool LoweredTileStep::Exchange::operator==(const Exchange& other) const {
    return phase == other.phase && epoch == other.epoch && same_value(row, other.row);
}

bool LoweredTileStep::Compute::operator==(const Compute& other) const {
    return same_value(command, other.command);
}

std::ostream& operator<<(std::ostream& os, const LoweredComputeCommand& command) {
    return support::DebugStruct(os, "LoweredComputeCommand")
        .field("op", command.op)
        .field("phase", command.phase)
        .field("output", command.output)
        .field("inputs", command.inputs)
        .field("output_address", command.output_address)
        .field("input_addresses", command.input_addresses)
        .field("arguments", command.arguments)
        .field("specialization", command.specialization)
        .field("metadata", command.metadata)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const LoweredTileStep& step) {
    std::visit(support::Overloaded{
                   [&](const LoweredTileStep::Exchange& s) {
                       support::DebugStruct(os, "Exchange")
                           .field("phase", s.phase)
                           .field("epoch", s.epoch)
                           .field("row", s.row ? *s.row : std::vector<std::uint32_t>{})
                           .finish();
                   },
                   [&](const LoweredTileStep::Compute& s) {
                       os << "Compute(";
                       if (s.command) {
                           os << *s.command;
                       }
                       os << ')';
                   },
                   [&](const LoweredTileStep::IdleCompute& s) {
                       support::DebugStruct(os, "IdleCompute")
                           .field("op", s.op)
                           .field("phase", s.phase)
                           .finish();
                   },
               },
               step.value);
    return os;
}

std::ostream& operator<<(std::ostream& os, const LoweredTileProgram& program) {
    return support::DebugStruct(os, "LoweredTileProgram")
        .field("tile", program.tile)
        .field("steps", program.steps)
        .finish();
}

}  // namespace vexa
