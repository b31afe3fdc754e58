#include "vexa/lowering/tile_programs.hpp"

#include "exchange_phases.hpp"

#include <optional>
#include <utility>

#include "support/debug.hpp"
#include "support/errors.hpp"
#include "support/overloaded.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/lowering/allocation_index.hpp"
#include "vexa/lowering/exchange_lowering.hpp"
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

// One `Exchange` step per epoch for every tile; the tile programs are moved out of `exchange`.
void append_exchange_steps(std::vector<LoweredTileProgram>& programs,
                           LoweredExchangePhase& exchange, const SharedWords& inactive_row) {
    for (std::uint64_t epoch = 0; epoch < exchange.epochs.size(); ++epoch) {
        auto& tile_rows = exchange.epochs[epoch].tile_rows;
        // Both run by ascending tile, so one cursor finds every tile's program.
        auto next_row = tile_rows.begin();
        for (LoweredTileProgram& program : programs) {
            SharedWords row = inactive_row;
            if (next_row != tile_rows.end() && next_row->first == program.tile) {
                row =
                    std::make_shared<const std::vector<std::uint32_t>>(std::move(next_row->second));
                ++next_row;
            }
            program.steps.push_back(
                LoweredTileStep::Exchange{exchange.phase, epoch, std::move(row)});
        }
    }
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

// A `Compute` step per command on its tile, in command order, then `IdleCompute` for every tile
// that runs nothing. The phase's lowered commands share one block, which lives while any step
// holds one of them: a whole model has millions of commands, and one allocation each would cost
// more than resolving them.
[[nodiscard]] Result<void> append_compute_steps(std::vector<LoweredTileProgram>& programs,
                                                const Phase::Compute& compute, std::uint64_t phase,
                                                const AllocationIndex& allocations) {
    std::vector<bool> active(programs.size(), false);
    auto lowered_commands = std::make_shared<std::vector<LoweredComputeCommand>>();
    // Reserved once, so the steps' pointers into the block stay valid.
    lowered_commands->reserve(compute.commands.size());
    for (const KernelCommand& command : compute.commands) {
        // Built on failure only: a phase may hold thousands of commands.
        const auto context = [&] {
            return ErrorContext{
                .activity = "lowering a compute phase", .phase = phase, .tile = command.tile};
        };
        if (command.tile >= programs.size()) {
            return unexpected_with_context(
                graph_error(support::cat("compute command tile ", command.tile,
                                         " exceeds tile count ", programs.size()))
                    .error(),
                context());
        }
        active[command.tile] = true;
        auto lowered = resolve_command(command, compute.op, phase, allocations);
        if (!lowered) {
            return unexpected_with_context(lowered.error(), context());
        }
        const LoweredComputeCommand& stored = lowered_commands->emplace_back(std::move(*lowered));
        programs[command.tile].steps.push_back(LoweredTileStep::Compute{
            std::shared_ptr<const LoweredComputeCommand>(lowered_commands, &stored)});
    }
    for (LoweredTileProgram& program : programs) {
        if (!active[program.tile]) {
            program.steps.push_back(LoweredTileStep::IdleCompute{compute.op, phase});
        }
    }
    return {};
}

// Builds the programs in phase order while the exchange lowering hands over its phases one at a
// time, so that each phase's rows go into the programs while they are fresh and no more than one
// lowered exchange phase is held at once.
//
// Failures keep the order of lowering every exchange phase before assembling any program: after
// the first assembly failure (a command that does not resolve, a tile without a program) nothing
// more is assembled, but the exchange walk goes on, and its failure, if any, is the one reported.
class ProgramAssembly {
  public:
    ProgramAssembly(const Schedule& schedule, const AllocationIndex& allocations)
        : schedule_(schedule),
          allocations_(allocations),
          inactive_row_(std::make_shared<const std::vector<std::uint32_t>>(INACTIVE_ROW.begin(),
                                                                           INACTIVE_ROW.end())),
          programs_(empty_programs(schedule)) {}

    // Appends the compute phases before the exchange phase, then its steps.
    void add_exchange(LoweredExchangePhase& exchange) {
        add_compute_phases_until(exchange.phase);
        if (failure_) {
            return;
        }
        if (auto fits = check_exchange_tiles(exchange); !fits) {
            failure_ = std::move(fits.error());
            return;
        }
        append_exchange_steps(programs_, exchange, inactive_row_);
        next_phase_ = exchange.phase + 1;
    }

    // Appends the compute phases after the last exchange phase.
    Result<std::vector<LoweredTileProgram>> finish() && {
        add_compute_phases_until(schedule_.phases.size());
        if (failure_) {
            return std::unexpected(std::move(*failure_));
        }
        return std::move(programs_);
    }

  private:
    // A tile beyond the schedule has no program, so its part of an exchange would be lost.
    Result<void> check_exchange_tiles(const LoweredExchangePhase& exchange) const {
        for (const LoweredExchangeEpoch& epoch : exchange.epochs) {
            if (!epoch.tile_rows.empty() && epoch.tile_rows.rbegin()->first >= programs_.size()) {
                const std::uint16_t tile = epoch.tile_rows.rbegin()->first;
                return unexpected_with_context(
                    graph_error(support::cat("exchange transfer tile ", tile,
                                             " exceeds tile count ", programs_.size()))
                        .error(),
                    {.activity = "assembling tile programs",
                     .phase = exchange.phase,
                     .tile = tile});
            }
        }
        return {};
    }

    void add_compute_phases_until(std::uint64_t end) {
        for (; !failure_ && next_phase_ < end; ++next_phase_) {
            const Phase::Compute* compute = schedule_.phases[next_phase_].compute();
            if (!compute) {
                failure_ = graph_error(support::cat("missing lowered exchange phase ", next_phase_))
                               .error();
                return;
            }
            if (auto appended =
                    append_compute_steps(programs_, *compute, next_phase_, allocations_);
                !appended) {
                failure_ = std::move(appended.error());
            }
        }
    }

    const Schedule& schedule_;
    const AllocationIndex& allocations_;
    const SharedWords inactive_row_;
    std::vector<LoweredTileProgram> programs_;
    // The first phase whose steps are not appended yet.
    std::uint64_t next_phase_ = 0;
    // The first assembly failure, in phase order.
    std::optional<CompileError> failure_;
};

}  // namespace

namespace {

// Lowers `schedule` into tile programs; when `costs` is given, it also receives every exchange
// phase's cost, taken from the same lowering.
Result<std::vector<LoweredTileProgram>> lower_programs(const Schedule& schedule,
                                                       const exchange::Topology& topology,
                                                       std::vector<ExchangePhaseCost>* costs) {
    const AllocationIndex allocation_index(schedule.allocations);
    ProgramAssembly assembly(schedule, allocation_index);
    // Only each tile's words reach the programs, so the encoded groups are not kept.
    VEXA_TRY(lowering::walk_exchange_phases(
        schedule, topology, allocation_index, lowering::GroupRecords::Drop,
        [&assembly, costs](LoweredExchangePhase&& exchange) -> Result<void> {
            if (costs) {
                costs->push_back(ExchangePhaseCost{exchange.phase, exchange.cost});
            }
            assembly.add_exchange(exchange);
            return {};
        }));
    VEXA_TRY_ASSIGN(auto programs, std::move(assembly).finish());
    trace::emit(trace::Level::Info, trace::COMPILER_TARGET, "lowered per-tile programs",
                [&] { return std::vector<trace::Field>{trace::field("tiles", programs.size())}; });
    return programs;
}

}  // namespace

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
    return lower_programs(*this, topology, nullptr);
}

Result<LoweredProgramsWithCosts> lower_tile_programs_with_costs(
    const Schedule& schedule, const exchange::Topology& topology) {
    std::vector<ExchangePhaseCost> costs;
    VEXA_TRY_ASSIGN(auto programs, lower_programs(schedule, topology, &costs));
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
