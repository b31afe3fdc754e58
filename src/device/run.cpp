/*
 * Runs a device's tile programs in lockstep. Tile 0's next step picks a compute phase or an
 * exchange epoch, and every tile must then take a step of that same kind, phase and epoch. In a
 * compute phase each tile's kernels run in parallel, and the phase costs the slowest tile's cycle
 * sum. In an exchange epoch each tile's exchange row is decoded in parallel into send and receive
 * events, which are then replayed together against device memory. Each worker advances only its
 * own tile's cursor, any fault stops the run, and the lowest-numbered faulting tile's fault is the
 * one returned.
 */
#include "vexa/device/run.hpp"

#include <algorithm>
#include <optional>

#include "command_execution.hpp"
#include "exchange_events.hpp"
#include "exchange_replay.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "vexa/lowering/exchange_lowering.hpp"

namespace vexa::device {
namespace {

using support::cat;

// What a step stands for in the lockstep order.
struct StepKey {
    bool exchange = false;
    std::uint64_t phase = 0;
    // Only exchange steps carry an epoch; compute keys leave it 0, so two compute keys differ by
    // phase alone.
    std::uint64_t epoch = 0;

    bool operator==(const StepKey&) const = default;
};

// An exchange step keys by phase and epoch, and a compute step by its command's phase. A step that
// is neither is read as an idle compute step. A compute step without a command yields nullopt,
// which callers turn into a lockstep fault.
std::optional<StepKey> key_of(const LoweredTileStep& step) {
    if (const auto* exchange = step.exchange()) {
        return StepKey{true, exchange->phase, exchange->epoch};
    }
    if (const auto* compute = step.compute()) {
        if (!compute->command) {
            return std::nullopt;
        }
        return StepKey{false, compute->command->phase, 0};
    }
    return StepKey{false, step.idle_compute()->phase, 0};
}

// Text used in fault details, for example "exchange phase 3 epoch 1" or "compute phase 7".
std::string key_text(const StepKey& key) {
    return key.exchange ? cat("exchange phase ", key.phase, " epoch ", key.epoch)
                        : cat("compute phase ", key.phase);
}

// What one tile did in a compute phase.
struct ComputeOutcome {
    // Sum of the cycles of every kernel the tile ran in the phase, with kernels counting them. A
    // fault records the first kernel that failed.
    std::uint64_t cycles = 0;
    std::uint64_t kernels = 0;
    std::optional<DeviceFault> fault;
};

// One tile's decoded exchange program for an epoch.
struct ExchangeOutcome {
    // Events stay empty with horizon 0 when the tile's row is inactive.
    TileExchange events;
    std::optional<DeviceFault> fault;
};

class Runner {
  public:
    // One cursor per program, each starting at its first step; threads_ comes from the resolved
    // thread count.
    Runner(DeviceMemory& memory, std::span<const LoweredTileProgram> programs,
           const exchange::Topology& topology, const RunOptions& options)
        : memory_(memory),
          programs_(programs),
          topology_(topology),
          threads_(support::resolve_thread_count(options.threads)),
          cursors_(programs.size(), 0) {}

    Result<RunReport> run() {
        if (auto fault = check_program_list()) {
            return std::unexpected(*fault);
        }
        // Tile 0's program sets the order. Each pass takes tile 0's next step and moves every tile
        // past its matching step, so the loop ends once tile 0's cursor reaches the end.
        while (!programs_.empty() && cursors_[0] < programs_[0].steps.size()) {
            const auto key = key_of(programs_[0].steps[cursors_[0]]);
            if (!key) {
                return std::unexpected(
                    lockstep(std::nullopt, false, 0, "a compute step carries no command"));
            }
            // An exchange epoch costs its longest decoded program horizon; a compute phase costs
            // its slowest tile.
            auto cycles = key->exchange ? exchange_epoch(*key) : compute_phase(key->phase);
            if (!cycles) {
                return std::unexpected(cycles.error());
            }
            record(*key, *cycles);
        }
        // Tiles that ended before tile 0 already faulted inside a phase. This catches tiles that
        // still have steps after tile 0 ended.
        for (std::size_t tile = 0; tile < programs_.size(); ++tile) {
            if (cursors_[tile] != programs_[tile].steps.size()) {
                const auto key = key_of(programs_[tile].steps[cursors_[tile]]);
                return std::unexpected(
                    lockstep(key ? std::optional(key->phase) : std::nullopt, key && key->exchange,
                             static_cast<std::uint16_t>(tile),
                             "the program has steps after tile 0's program ended"));
            }
        }
        return std::move(report_);
    }

  private:
    // Builds a LockstepMismatch fault; phase is nullopt when the offending step has no key.
    static DeviceFault lockstep(std::optional<std::uint64_t> phase, bool exchange,
                                std::uint16_t tile, std::string detail) {
        return DeviceFault{.kind = FaultKind::LockstepMismatch,
                           .phase = phase,
                           .exchange_phase = exchange,
                           .tile = tile,
                           .detail = std::move(detail)};
    }

    // Requires one program per device tile, with program i labelled tile i. The rest of the runner
    // then uses the same index for programs_, cursors_, memory and topology.
    std::optional<DeviceFault> check_program_list() const {
        if (programs_.size() != memory_.tile_count()) {
            return DeviceFault{.kind = FaultKind::LockstepMismatch,
                               .detail = cat(programs_.size(), " programs for a device of ",
                                             memory_.tile_count(), " tiles")};
        }
        for (std::size_t index = 0; index < programs_.size(); ++index) {
            if (programs_[index].tile != index) {
                return lockstep(
                    std::nullopt, false, static_cast<std::uint16_t>(index),
                    cat("program ", index, " is labelled tile ", programs_[index].tile));
            }
        }
        return std::nullopt;
    }

    // Consecutive steps of the same phase and kind merge into one entry. For example, exchange
    // epochs 0 and 1 of phase 4 costing 30 and 20 cycles give a single {4, exchange, 50}. The
    // per-kind and total counters grow by the same cycles.
    void record(const StepKey& key, std::uint64_t cycles) {
        std::vector<PhaseCycles>& phases = report_.phases;
        if (phases.empty() || phases.back().phase != key.phase ||
            phases.back().exchange != key.exchange) {
            phases.push_back({.phase = key.phase, .exchange = key.exchange, .cycles = 0});
        }
        phases.back().cycles += cycles;
        (key.exchange ? report_.exchange_cycles : report_.compute_cycles) += cycles;
        report_.total_cycles += cycles;
    }

    std::size_t grain() const {
        // Aims at about eight chunks per thread: 1000 tiles on 4 threads gives 1000 / 32 = 31
        // tiles per chunk. Fewer tiles than eight per thread gives a grain of 1.
        return std::max<std::size_t>(1, programs_.size() / (std::size_t{threads_} * 8));
    }

    // The first fault in tile order, if any.
    template <typename Outcome>
    static std::optional<DeviceFault> first_fault(const std::vector<Outcome>& outcomes) {
        // Scanning in tile order makes the reported fault independent of which worker thread
        // finished first.
        for (const Outcome& outcome : outcomes) {
            if (outcome.fault) {
                return outcome.fault;
            }
        }
        return std::nullopt;
    }

    // --- Compute phases ---------------------------------------------------------------------

    Result<std::uint64_t> compute_phase(std::uint64_t phase) {
        // One slot per tile, so concurrent workers write disjoint elements.
        std::vector<ComputeOutcome> outcomes(programs_.size());
        support::parallel_for(programs_.size(), threads_, grain(), [&](std::size_t tile) {
            // One scratch per worker thread, reused across tiles and phases instead of being built
            // per tile.
            thread_local KernelScratch scratch;
            compute_tile(static_cast<std::uint16_t>(tile), phase, scratch, outcomes[tile]);
        });
        if (auto fault = first_fault(outcomes)) {
            return std::unexpected(*fault);
        }
        // Tiles run concurrently, so the phase costs its slowest tile: tile sums of 15 and 12
        // cycles give 15. Kernel counts add up over all tiles.
        std::uint64_t cycles = 0;
        for (const ComputeOutcome& outcome : outcomes) {
            cycles = std::max(cycles, outcome.cycles);
            report_.kernels += outcome.kernels;
        }
        return cycles;
    }

    // Runs the tile's steps of compute phase `phase`: its kernels in order, or its idle step.
    void compute_tile(std::uint16_t tile, std::uint64_t phase, KernelScratch& scratch,
                      ComputeOutcome& outcome) {
        const std::vector<LoweredTileStep>& steps = programs_[tile].steps;
        std::size_t& cursor = cursors_[tile];
        // An idle step for this phase covers the whole phase for this tile: nothing runs, and it
        // costs 0 cycles with no fault.
        if (cursor < steps.size()) {
            if (const auto* idle = steps[cursor].idle_compute(); idle && idle->phase == phase) {
                ++cursor;
                return;
            }
        }
        // Consumes consecutive compute steps of this phase. It stops at a step of another phase,
        // an exchange, an idle step or a compute step without a command.
        while (cursor < steps.size()) {
            const auto* compute = steps[cursor].compute();
            if (compute == nullptr || !compute->command || compute->command->phase != phase) {
                break;
            }
            auto cycles = execute_command(memory_.tile(tile), tile, *compute->command, scratch);
            // The first failing kernel stops this tile with its cursor still on that step, so
            // later kernels of the phase do not run.
            if (!cycles) {
                outcome.fault = cycles.error();
                return;
            }
            outcome.cycles += *cycles;
            ++outcome.kernels;
            ++cursor;
        }
        // Neither an idle step nor any kernel matched, so this tile's next step disagrees with
        // tile 0's.
        if (outcome.kernels == 0) {
            outcome.fault = lockstep(phase, false, tile,
                                     next_step_text(tile) + " where the others run compute phase " +
                                         std::to_string(phase));
        }
    }

    // Describes where the tile stands for fault text: ended, at a keyed step, or at a compute step
    // without a command.
    std::string next_step_text(std::uint16_t tile) const {
        const std::size_t cursor = cursors_[tile];
        if (cursor >= programs_[tile].steps.size()) {
            return "the program has ended";
        }
        const auto key = key_of(programs_[tile].steps[cursor]);
        return key ? "the next step is " + key_text(*key) : "a compute step carries no command";
    }

    // --- Exchange epochs --------------------------------------------------------------------

    Result<std::uint64_t> exchange_epoch(const StepKey& key) {
        std::vector<ExchangeOutcome> outcomes(programs_.size());
        support::parallel_for(programs_.size(), threads_, grain(), [&](std::size_t tile) {
            decode_tile(static_cast<std::uint16_t>(tile), key, outcomes[tile]);
        });
        if (auto fault = first_fault(outcomes)) {
            return std::unexpected(*fault);
        }
        // The epoch costs the longest program horizon among the tiles. Sends and receives from all
        // tiles are pooled in tile order before the replay.
        std::uint64_t horizon = 0;
        std::vector<SendEvent> sends;
        std::vector<ReceiveEvent> receives;
        for (ExchangeOutcome& outcome : outcomes) {
            horizon = std::max(horizon, outcome.events.horizon);
            sends.insert(sends.end(), outcome.events.sends.begin(), outcome.events.sends.end());
            receives.insert(receives.end(), outcome.events.receives.begin(),
                            outcome.events.receives.end());
        }
        VEXA_TRY_ASSIGN(const std::uint64_t delivered,
                        replay_exchange(memory_, key.phase, sends, receives));
        // The count returned by the replay adds to the report's exchanged bytes.
        report_.exchanged_bytes += delivered;
        return horizon;
    }

    void decode_tile(std::uint16_t tile, const StepKey& key, ExchangeOutcome& outcome) {
        const std::vector<LoweredTileStep>& steps = programs_[tile].steps;
        std::size_t& cursor = cursors_[tile];
        // The tile is out of lockstep if its program has ended or its next step is not an exchange
        // of this exact phase and epoch.
        const auto* exchange = cursor < steps.size() ? steps[cursor].exchange() : nullptr;
        if (exchange == nullptr || exchange->phase != key.phase || exchange->epoch != key.epoch) {
            outcome.fault =
                lockstep(key.phase, true, tile,
                         next_step_text(tile) + " where the others run " + key_text(key));
            return;
        }
        // The cursor moves past the step before the row is checked; any fault below ends the run
        // anyway.
        ++cursor;
        if (!exchange->row) {
            outcome.fault =
                exchange_fault(FaultKind::MalformedExchange, key.phase, tile, std::nullopt,
                               std::nullopt, "an exchange step carries no words");
            return;
        }
        // A row equal to INACTIVE_ROW takes no part in the epoch: it adds no events and leaves the
        // horizon at 0.
        if (std::ranges::equal(*exchange->row, INACTIVE_ROW)) {
            return;
        }
        // The decoder stamps each event with both the logical and the physical tile number.
        const auto physical = topology_.physical(tile);
        if (!physical) {
            outcome.fault =
                exchange_fault(FaultKind::MalformedExchange, key.phase, tile, std::nullopt,
                               std::nullopt, "the tile has no physical number on the topology");
            return;
        }
        // Events go into this tile's own outcome vectors, so no other thread touches them. The
        // returned value is the program's cycle length.
        const auto horizon = exchange::decode_program_events(
            *exchange->row, tile, *physical, outcome.events.sends, outcome.events.receives);
        if (!horizon) {
            outcome.fault =
                exchange_fault(FaultKind::MalformedExchange, key.phase, tile, horizon.error().cycle,
                               std::nullopt, horizon.error().text);
            return;
        }
        outcome.events.horizon = *horizon;
    }

    DeviceMemory& memory_;
    std::span<const LoweredTileProgram> programs_;
    const exchange::Topology& topology_;
    unsigned threads_ = 1;
    std::vector<std::size_t> cursors_;
    RunReport report_;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const PhaseCycles& phase) {
    return os << "PhaseCycles { phase: " << phase.phase << ", exchange: " << std::boolalpha
              << phase.exchange << ", cycles: " << phase.cycles << " }";
}

// A fresh Runner per call, so cursors and the report never carry over between runs.
Result<RunReport> run(DeviceMemory& memory, std::span<const LoweredTileProgram> programs,
                      const exchange::Topology& topology, const RunOptions& options) {
    return Runner(memory, programs, topology, options).run();
}

}  // namespace vexa::device
