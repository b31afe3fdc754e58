// Tile programs: a whole schedule as one lockstep program per tile.
//
// Every tile gets exactly one step per epoch of every exchange phase (its exchange program, or the
// inactive row when it has no role) and at least one step per compute phase (one `Compute` step
// per kernel it runs, or `IdleCompute`), so all programs advance through the phases together:
//
//   Result<std::vector<LoweredTileProgram>> programs =
//       lower_tile_programs(schedule, exchange::Topology::m420());
//   for (const LoweredTileStep& step : (*programs)[tile].steps) { ... }
//
// Steps stay small: exchange words and kernel commands live in shared immutable arrays and
// records, and idle tiles share inactive rows. Records compare by value,
// whatever they share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "vexa/graph/ids.hpp"
#include "vexa/lowering/exchange_lowering.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// A shared, immutable array of exchange instruction words.
using SharedWords = std::shared_ptr<const std::vector<std::uint32_t>>;

// A kernel command with its memory resolved on its tile.
struct LoweredComputeCommand {
    OpId op;
    // The compute phase's index in `Schedule::phases`.
    std::uint64_t phase = 0;
    TensorId output;
    std::vector<TensorId> inputs;
    std::uint32_t output_address = 0;
    // One per input, in operand order.
    std::vector<std::uint32_t> input_addresses;
    std::vector<std::uint32_t> arguments;
    SpecializationKey specialization;
    KernelMetadata metadata;

    bool operator==(const LoweredComputeCommand&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredComputeCommand& command);

struct LoweredTileStep {
    // The tile's exchange program for one epoch of an exchange phase.
    struct Exchange {
        std::uint64_t phase = 0;
        std::uint64_t epoch = 0;
        SharedWords row;

        // Compares the words, not the arrays' identities.
        bool operator==(const Exchange& other) const;
    };
    // A kernel this tile runs.
    struct Compute {
        std::shared_ptr<const LoweredComputeCommand> command;

        // Compares the commands, not their identities.
        bool operator==(const Compute& other) const;
    };
    // A compute phase in which this tile runs no kernel.
    struct IdleCompute {
        OpId op;
        std::uint64_t phase = 0;

        bool operator==(const IdleCompute&) const = default;
    };
    using Variant = std::variant<Exchange, Compute, IdleCompute>;

    LoweredTileStep(Exchange exchange) : value(std::move(exchange)) {}
    LoweredTileStep(Compute compute) : value(std::move(compute)) {}
    LoweredTileStep(IdleCompute idle) : value(idle) {}

    Variant value;

    const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
    const Compute* compute() const { return std::get_if<Compute>(&value); }
    const IdleCompute* idle_compute() const { return std::get_if<IdleCompute>(&value); }

    bool operator==(const LoweredTileStep&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredTileStep& step);

struct LoweredTileProgram {
    std::uint16_t tile = 0;
    // In execution order.
    std::vector<LoweredTileStep> steps;

    bool operator==(const LoweredTileProgram&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredTileProgram& program);

// How the lowering runs. The programs are the same whatever the options.
struct LoweringOptions {
    // Threads to lower on (0: one per core). Phases are lowered independently, then each range
    // of tiles gets its steps independently.
    unsigned threads = 0;

    bool operator==(const LoweringOptions&) const = default;
};

// The programs of tiles 0 .. tile_count - 1 in ascending order. Beyond the failures of
// `lower_exchanges` it fails with `Graph` "compute command tile {} exceeds tile count {}" or
// "exchange transfer tile {} exceeds tile count {}" (a tile the topology has but the schedule does
// not), and with `Memory` "missing home allocation for tensor {} on tile {}" when a command's
// output, or an input without a staging buffer filled just before, has no home on the command's
// tile.
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(
    const Schedule& schedule, const exchange::Topology& topology,
    const LoweringOptions& options = {});

// The cost of one exchange phase, by its index in `Schedule::phases`.
struct ExchangePhaseCost {
    std::uint64_t phase = 0;
    ExchangeCost cost;

    bool operator==(const ExchangePhaseCost&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ExchangePhaseCost& cost);

// Tile programs together with the exchange costs of the lowering that built them.
struct LoweredProgramsWithCosts {
    // Equal to what `lower_tile_programs` returns.
    std::vector<LoweredTileProgram> programs;
    // One per exchange phase, in phase order.
    std::vector<ExchangePhaseCost> exchange_costs;

    bool operator==(const LoweredProgramsWithCosts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredProgramsWithCosts& lowered);

// Lowers like `lower_tile_programs` and keeps every exchange phase's cost from the same
// lowering, so a caller that wants both lowers once. Fails exactly as that function does.
[[nodiscard]] Result<LoweredProgramsWithCosts> lower_tile_programs_with_costs(
    const Schedule& schedule, const exchange::Topology& topology,
    const LoweringOptions& options = {});

}  // namespace vexa
