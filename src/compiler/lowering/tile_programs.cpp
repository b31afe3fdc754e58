#include "vexa/lowering/tile_programs.hpp"

#include "exchange_phases.hpp"

#include <utility>

#include "vexa/exchange/topology.hpp"
#include "vexa/lowering/allocation_index.hpp"
#include "vexa/lowering/exchange_lowering.hpp"
#include "vexa/support/debug.hpp"
#include "vexa/support/overloaded.hpp"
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

// Programs of tiles 0 .. tile_count - 1, with room for the steps every tile gets.
std::vector<LoweredTileProgram> empty_programs(std::uint16_t tile_count,
                                               const std::vector<Phase>& phases,
                                               const std::vector<LoweredExchangePhase>& exchanges) {
    std::size_t steps = 0;
    for (const Phase& phase : phases) {
        steps += phase.is_compute() ? 1 : 0;
    }
    for (const LoweredExchangePhase& exchange : exchanges) {
        steps += exchange.epochs.size();
    }
    std::vector<LoweredTileProgram> programs(tile_count);
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
        programs[tile].tile = tile;
        programs[tile].steps.reserve(steps);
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
        return std::unexpected(output_address.error());
    }
    std::vector<std::uint32_t> input_addresses;
    input_addresses.reserve(command.inputs.size());
    for (TensorId input : command.inputs) {
        const auto address = allocations.compute_input_address(input, command.tile, phase);
        if (!address) {
            return std::unexpected(address.error());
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
// that runs nothing.
[[nodiscard]] Result<void> append_compute_steps(std::vector<LoweredTileProgram>& programs,
                                                const Phase::Compute& compute, std::uint64_t phase,
                                                const AllocationIndex& allocations) {
    std::vector<bool> active(programs.size(), false);
    for (const KernelCommand& command : compute.commands) {
        if (command.tile >= programs.size()) {
            return graph_error(support::cat("compute command tile ", command.tile,
                                            " exceeds tile count ", programs.size()));
        }
        active[command.tile] = true;
        auto lowered = resolve_command(command, compute.op, phase, allocations);
        if (!lowered) {
            return std::unexpected(lowered.error());
        }
        programs[command.tile].steps.push_back(LoweredTileStep::Compute{
            std::make_shared<const LoweredComputeCommand>(std::move(*lowered))});
    }
    for (LoweredTileProgram& program : programs) {
        if (!active[program.tile]) {
            program.steps.push_back(LoweredTileStep::IdleCompute{compute.op, phase});
        }
    }
    return {};
}

}  // namespace

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
    const AllocationIndex allocation_index(allocations);
    // Only each tile's words reach the programs, so the encoded groups are not kept.
    auto exchanges = lowering::lower_exchange_phases(*this, topology, allocation_index,
                                                     lowering::GroupRecords::Drop);
    if (!exchanges) {
        return std::unexpected(exchanges.error());
    }
    const SharedWords inactive_row = std::make_shared<const std::vector<std::uint32_t>>(
        INACTIVE_ROW.begin(), INACTIVE_ROW.end());
    std::vector<LoweredTileProgram> programs = empty_programs(tile_count, phases, *exchanges);

    // The lowered exchange phases come in phase order, so a cursor pairs them with their phases.
    auto next_exchange = exchanges->begin();
    for (std::uint64_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
        if (const Phase::Compute* compute = phases[phase_index].compute()) {
            if (auto appended =
                    append_compute_steps(programs, *compute, phase_index, allocation_index);
                !appended) {
                return std::unexpected(appended.error());
            }
            continue;
        }
        if (next_exchange == exchanges->end() || next_exchange->phase != phase_index) {
            return graph_error(support::cat("missing lowered exchange phase ", phase_index));
        }
        append_exchange_steps(programs, *next_exchange, inactive_row);
        ++next_exchange;
    }

    trace::emit(trace::Level::Info, trace::COMPILER_TARGET, "lowered per-tile programs",
                [&] { return std::vector<trace::Field>{trace::field("tiles", programs.size())}; });
    return programs;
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
