// verify_programs: the lowered tile programs checked against the schedule from their own contents.
//
// Exchange words are decoded into sends and receives (vexa/exchange/events.hpp, which also says
// when each word starts and how a receive's words give its count) and replayed, one epoch at a
// time. A send word starting at cycle s on physical tile P puts its first word on the fabric so
// that it reaches the multiplexer of physical tile R at s + time_to_mux(P, R). A receive is sound
// when exactly one send of its sender reaches it at its selection cycle with the same count, and
// that send (and its continuation) heads towards the receiver: the pair's own direction, or both
// (3).

#include <algorithm>
#include <optional>
#include <span>

#include "counting_sort.hpp"
#include "parallel_checks.hpp"
#include "storage.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "vexa/exchange/events.hpp"
#include "vexa/exchange/timing.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/exchange/words.hpp"
#include "vexa/lowering/exchange_lowering.hpp"
#include "vexa/verify/verify.hpp"

namespace vexa {
namespace {

using support::cat;
using verify::hex;
using verify::tensor_text;
using verify::violation;
constexpr std::size_t NONE = static_cast<std::size_t>(-1);
// The direction code of a send heading both ways.
constexpr std::uint32_t BOTH_DIRECTIONS = 3;

struct SendEvent : exchange::SendEvent {
    bool received = false;
};

struct ReceiveEvent : exchange::ReceiveEvent {
    std::size_t sender = NONE;
    bool claimed = false;
};

// The sends and receives of one epoch.
struct EpochEvents {
    std::uint64_t epoch = 0;
    std::vector<SendEvent> sends;
    std::vector<ReceiveEvent> receives;
};

class ProgramChecker {
  public:
    ProgramChecker(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                   const exchange::Topology& topology, const VerifyOptions& options,
                   VerifyReport& report)
        : schedule_(schedule),
          programs_(programs),
          topology_(topology),
          threads_(options.threads),
          report_(report) {
        for (std::size_t logical = 0; logical < topology.logical_to_physical().size(); ++logical) {
            const std::uint16_t physical = topology.logical_to_physical()[logical];
            if (physical >= logical_of_physical_.size()) {
                logical_of_physical_.resize(std::size_t{physical} + 1, NONE);
            }
            logical_of_physical_[physical] = logical;
        }
    }

    // Programs, exchange phases and compute groups are checked on every core, each part's
    // violations taken in the order of the programs, phases and groups.
    void run() {
        check_program_list();
        collect_steps();
        check_phases();
    }

  private:
    using Violations = std::vector<Violation>;

    // A send by where and when it starts, for looking up the send a receive selects.
    struct SendStart {
        std::uint32_t physical = 0;
        std::uint64_t cycle = 0;
        std::size_t index = 0;

        auto operator<=>(const SendStart&) const = default;
    };

    // A receive by the tiles it joins: filed by (destination, source), then in epoch and program
    // order.
    struct ReceiveRef {
        std::uint16_t destination = 0;
        std::uint16_t source = 0;
        std::size_t epoch = 0;
        std::size_t receive = 0;

        auto operator<=>(const ReceiveRef&) const = default;
    };

    // A compute step or a command, filed under its phase and tile; both lists are sorted stably by
    // (phase, tile) so that each group keeps step order and command order.
    template <typename T>
    struct Filed {
        std::uint64_t phase = 0;
        std::uint16_t tile = 0;
        const T* record = nullptr;
    };

    // A tile's exchange program for one epoch.
    struct ExchangeRow {
        std::uint64_t phase = 0;
        std::uint64_t epoch = 0;
        std::uint16_t tile = 0;
        const std::vector<std::uint32_t>* words = nullptr;
    };

    // What a range of programs holds, in program and step order: its exchange rows and compute
    // steps grouped by the phase they name (those naming a phase beyond the schedule apart); and
    // the violations of its steps.
    struct CollectedSteps {
        Violations violations;
        verify::Groups<ExchangeRow> rows;
        verify::Groups<Filed<LoweredComputeCommand>> compute;
        std::vector<ExchangeRow> stray_rows;
        std::vector<Filed<LoweredComputeCommand>> stray_compute;
    };

    // Where the check of a range of phases puts what it finds, and the scratch it reuses from
    // phase to phase.
    struct PhaseWork {
        explicit PhaseWork(Violations& into) : found(into) {}
        Violations& found;
        std::vector<ExchangeRow> rows;
        std::vector<ExchangeRow> sorted_rows;
        std::vector<std::uint32_t> staging;
        std::vector<SendStart> send_starts;
        std::vector<ReceiveRef> receive_refs;
        std::vector<Filed<LoweredComputeCommand>> steps;
        std::vector<Filed<KernelCommand>> commands;
    };

    static void add(Violations& found, ViolationKind kind, std::optional<std::uint64_t> phase,
                    std::optional<std::uint16_t> tile, std::optional<TensorId> tensor,
                    std::optional<std::uint32_t> address, std::string text) {
        found.push_back(violation(kind, phase, tile, tensor, address, std::move(text)));
    }

    void check_program_list() {
        Violations& found = report_.violations;
        if (programs_.size() != schedule_.tile_count) {
            add(found, ViolationKind::ProgramListMismatch, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt,
                cat(programs_.size(), " programs for a schedule of ", schedule_.tile_count,
                    " tiles"));
        }
        for (std::size_t index = 0; index < programs_.size(); ++index) {
            if (programs_[index].tile != index) {
                add(found, ViolationKind::ProgramListMismatch, std::nullopt, programs_[index].tile,
                    std::nullopt, std::nullopt,
                    cat("program ", index, " is labelled tile ", programs_[index].tile));
            }
        }
    }

    // What a step stands for in the lockstep order: an exchange epoch or a compute phase (several
    // kernels of one tile in one phase count once).
    struct StepKey {
        bool exchange = false;
        std::uint64_t phase = 0;
        std::uint64_t epoch = 0;
        bool operator==(const StepKey&) const = default;
    };

    static std::optional<StepKey> key_of(const LoweredTileStep& step) {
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

    static std::string key_text(const StepKey& key) {
        if (key.exchange) {
            return cat("exchange phase ", key.phase, " epoch ", key.epoch);
        }
        return cat("compute phase ", key.phase);
    }

    static std::vector<StepKey> keys_of(const LoweredTileProgram& program, Violations& found) {
        std::vector<StepKey> keys;
        append_keys(program, keys, found);
        return keys;
    }

    static void append_keys(const LoweredTileProgram& program, std::vector<StepKey>& keys,
                            Violations& found) {
        for (const LoweredTileStep& step : program.steps) {
            note_key(program, step, keys, found);
        }
    }

    static void note_key(const LoweredTileProgram& program, const LoweredTileStep& step,
                         std::vector<StepKey>& keys, Violations& found) {
        auto key = key_of(step);
        if (!key) {
            add(found, ViolationKind::ComputeStepMismatch, std::nullopt, program.tile, std::nullopt,
                std::nullopt, "a compute step carries no command");
            return;
        }
        if (!key->exchange && !keys.empty() && keys.back() == *key) {
            return;
        }
        keys.push_back(*key);
    }

    // The order of steps every program must follow: each compute phase once, each exchange phase
    // that moves data as one or more epochs numbered from 0, in phase order.
    void check_reference(const std::vector<StepKey>& keys, std::uint16_t tile,
                         Violations& found) const {
        std::size_t position = 0;
        for (std::uint64_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            const Phase& record = schedule_.phases[phase];
            std::uint64_t epochs = 0;
            while (position < keys.size() && keys[position].phase == phase &&
                   keys[position].exchange == record.is_exchange() &&
                   keys[position].epoch == epochs) {
                ++position;
                ++epochs;
            }
            const bool moves = record.is_exchange() && !record.exchange()->transfers.empty();
            const bool expected = record.is_compute() || moves;
            if ((epochs == 0) == expected || (record.is_compute() && epochs > 1)) {
                add(found, ViolationKind::LockstepMismatch, phase, tile, std::nullopt, std::nullopt,
                    cat("the program has ", epochs, " steps for ",
                        record.is_exchange() ? "exchange" : "compute", " phase ", phase));
            }
        }
        if (position < keys.size()) {
            add(found, ViolationKind::LockstepMismatch, keys[position].phase, tile, std::nullopt,
                std::nullopt,
                "step for " + key_text(keys[position]) + " is out of the schedule's phase order");
        }
    }

    // Every program against the first one's lockstep order, and every program's exchange rows
    // and compute steps collected, in one pass over each program's steps, on every core. The
    // lockstep violations come before those of the collection.
    void collect_steps() {
        std::vector<StepKey> reference;
        if (!programs_.empty()) {
            reference = keys_of(programs_.front(), report_.violations);
            check_reference(reference, programs_.front().tile, report_.violations);
        }
        // The index of the allocations, which only the phases' checks need, is built on one
        // thread while the others walk the programs.
        verify::RangedCheck build_index(1, 1, [&](std::size_t, std::size_t, Violations&) {
            by_location_.emplace(schedule_.allocations, 1);
        });
        const std::size_t count = programs_.size();
        const std::size_t grain = verify::grain_for(count, threads_, 8);
        parts_.resize((count + grain - 1) / grain);
        verify::RangedCheck walk(
            count, grain, [&](std::size_t begin, std::size_t end, Violations& lockstep) {
                std::vector<ExchangeRow> rows;
                std::vector<Filed<LoweredComputeCommand>> compute;
                std::vector<StepKey> keys;
                CollectedSteps& part = parts_[begin / grain];
                for (std::size_t index = begin; index < end; ++index) {
                    // The first program's order is the reference, taken above.
                    keys.clear();
                    walk_program(programs_[index], index > 0 ? &keys : nullptr, lockstep, rows,
                                 compute, part);
                    if (index > 0) {
                        check_against(programs_[index].tile, keys, reference, lockstep);
                    }
                }
                const std::size_t phases = schedule_.phases.size();
                part.rows = verify::group_by(rows, phases, [](const ExchangeRow& row) {
                    return static_cast<std::size_t>(row.phase);
                });
                part.compute = verify::group_by(compute, phases, [](const auto& step) {
                    return static_cast<std::size_t>(step.phase);
                });
            });
        verify::run_together({&build_index, &walk}, threads_);
        walk.append_to(report_.violations);
        for (CollectedSteps& part : parts_) {
            report_.violations.insert(report_.violations.end(),
                                      std::make_move_iterator(part.violations.begin()),
                                      std::make_move_iterator(part.violations.end()));
        }
    }

    void check_against(std::uint16_t tile, const std::vector<StepKey>& keys,
                       const std::vector<StepKey>& reference, Violations& found) const {
        const std::size_t common = std::min(keys.size(), reference.size());
        std::size_t position = 0;
        while (position < common && keys[position] == reference[position]) {
            ++position;
        }
        if (position == keys.size() && position == reference.size()) {
            return;
        }
        const std::string seen = position < keys.size() ? key_text(keys[position]) : "nothing";
        const std::string expected =
            position < reference.size() ? key_text(reference[position]) : "nothing";
        add(found, ViolationKind::LockstepMismatch, std::nullopt, tile, std::nullopt, std::nullopt,
            cat("step ", position, " is ", seen, " where tile ", programs_.front().tile, " has ",
                expected));
    }

    // One walk over the program's steps: with `keys`, its lockstep order goes there (violations
    // to `lockstep`); its rows and compute steps of the schedule's phases go to `rows` and
    // `compute`, the others to the part's strays.
    void walk_program(const LoweredTileProgram& program, std::vector<StepKey>* keys,
                      Violations& lockstep, std::vector<ExchangeRow>& rows,
                      std::vector<Filed<LoweredComputeCommand>>& compute,
                      CollectedSteps& part) const {
        // Compute steps point into blocks of commands all over the memory; asking for a command a
        // few steps ahead lets the walk find it at hand.
        constexpr std::size_t AHEAD = 8;
        const std::uint64_t phases = schedule_.phases.size();
        const std::vector<LoweredTileStep>& steps = program.steps;
        for (std::size_t position = 0; position < steps.size(); ++position) {
            if (position + AHEAD < steps.size()) {
                if (const auto* ahead = steps[position + AHEAD].compute()) {
                    __builtin_prefetch(ahead->command.get());
                }
            }
            const LoweredTileStep& step = steps[position];
            if (keys) {
                note_key(program, step, *keys, lockstep);
            }
            if (const auto* exchange = step.exchange()) {
                if (!exchange->row) {
                    add(part.violations, ViolationKind::MalformedExchangeProgram, exchange->phase,
                        program.tile, std::nullopt, std::nullopt,
                        "an exchange step carries no words");
                    continue;
                }
                const ExchangeRow row{exchange->phase, exchange->epoch, program.tile,
                                      exchange->row.get()};
                (row.phase < phases ? rows : part.stray_rows).push_back(row);
            } else if (const auto* command = step.compute(); command && command->command) {
                const Filed<LoweredComputeCommand> filed{command->command->phase, program.tile,
                                                         command->command.get()};
                (filed.phase < phases ? compute : part.stray_compute).push_back(filed);
            }
        }
    }

    // The rows naming `phase` (below the phase count), in program order.
    void gather_rows(std::uint64_t phase, std::vector<ExchangeRow>& rows) const {
        rows.clear();
        for (const CollectedSteps& part : parts_) {
            const auto group = part.rows.at(phase);
            rows.insert(rows.end(), group.begin(), group.end());
        }
    }

    // Exchange rows naming a phase that is no exchange phase of the schedule, once per phase
    // (with the tile of its first row of the lowest epoch); then every exchange phase, and every
    // phase's compute steps, which share the threads; then the compute steps naming phases beyond
    // the schedule.
    void check_phases() {
        const std::size_t phases = schedule_.phases.size();
        std::vector<ExchangeRow> rows;
        for (std::uint64_t phase = 0; phase < phases; ++phase) {
            if (!schedule_.phases[phase].is_exchange()) {
                gather_rows(phase, rows);
                report_stray(phase, rows);
            }
        }
        rows.clear();
        for (const CollectedSteps& part : parts_) {
            rows.insert(rows.end(), part.stray_rows.begin(), part.stray_rows.end());
        }
        std::ranges::stable_sort(
            rows, {}, [](const ExchangeRow& row) { return std::pair(row.phase, row.epoch); });
        for (std::size_t begin = 0; begin < rows.size();) {
            std::size_t end = begin;
            while (end < rows.size() && rows[end].phase == rows[begin].phase) {
                ++end;
            }
            report_stray(rows[begin].phase, std::span(rows).subspan(begin, end - begin));
            begin = end;
        }
        const std::size_t grain = verify::grain_for(phases, threads_, 4);
        verify::RangedCheck exchanges(
            phases, grain, [&](std::size_t begin, std::size_t end, Violations& found) {
                PhaseWork work(found);
                for (std::uint64_t phase = begin; phase < end; ++phase) {
                    if (const auto* exchange = schedule_.phases[phase].exchange()) {
                        check_exchange_phase(phase, exchange->transfers, work);
                    }
                }
            });
        verify::RangedCheck computes(phases, grain,
                                     [&](std::size_t begin, std::size_t end, Violations& found) {
                                         PhaseWork work(found);
                                         for (std::uint64_t phase = begin; phase < end; ++phase) {
                                             check_compute_phase(phase, work);
                                         }
                                     });
        verify::run_together({&exchanges, &computes}, threads_);
        exchanges.append_to(report_.violations);
        computes.append_to(report_.violations);
        check_stray_compute_steps();
    }

    void report_stray(std::uint64_t phase, std::span<const ExchangeRow> rows) {
        if (rows.empty()) {
            return;
        }
        const ExchangeRow* first = &rows.front();
        for (const ExchangeRow& row : rows) {
            first = row.epoch < first->epoch ? &row : first;
        }
        malformed(report_.violations, phase, first->tile,
                  cat("exchange steps name phase ", phase,
                      ", which is not an exchange phase of the schedule"));
    }

    static void malformed(Violations& found, std::uint64_t phase, std::uint16_t tile,
                          std::string text) {
        add(found, ViolationKind::MalformedExchangeProgram, phase, tile, std::nullopt, std::nullopt,
            std::move(text));
    }

    std::optional<std::uint16_t> physical_of(std::uint16_t tile) const {
        auto physical = topology_.physical(tile);
        if (!physical) {
            return std::nullopt;
        }
        return *physical;
    }

    std::optional<std::uint16_t> logical_of(std::uint32_t physical) const {
        if (physical >= logical_of_physical_.size() || logical_of_physical_[physical] == NONE) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(logical_of_physical_[physical]);
    }

    // The sends and receives of one tile's program, or nothing when its words are not a program
    // the fabric runs. `horizon` receives the cycles the program lasts.
    bool decode_program(std::uint64_t phase, std::uint16_t tile,
                        std::span<const std::uint32_t> words, EpochEvents& events,
                        std::uint64_t& horizon, Violations& found) const {
        const auto physical = physical_of(tile);
        if (!physical) {
            malformed(found, phase, tile, "the tile has no physical number on the topology");
            return false;
        }
        // Scratch of the thread, reused from program to program.
        thread_local std::vector<exchange::SendEvent> sends;
        thread_local std::vector<exchange::ReceiveEvent> receives;
        sends.clear();
        receives.clear();
        const auto decoded =
            exchange::decode_program_events(words, tile, *physical, sends, receives);
        if (!decoded) {
            malformed(found, phase, tile, decoded.error().text);
            return false;
        }
        for (const exchange::SendEvent& send : sends) {
            events.sends.push_back({send});
        }
        for (const exchange::ReceiveEvent& receive : receives) {
            events.receives.push_back({receive});
        }
        horizon = *decoded;
        return true;
    }

    // The phase's rows in epoch order, program order within an epoch.
    void check_exchange_phase(std::uint64_t phase, const std::vector<Transfer>& transfers,
                              PhaseWork& work) const {
        gather_rows(phase, work.rows);
        const std::span<const ExchangeRow> rows = by_epoch(work.rows, work.sorted_rows);
        std::vector<EpochEvents> all;
        for (std::size_t begin = 0; begin < rows.size();) {
            std::size_t end = begin;
            while (end < rows.size() && rows[end].epoch == rows[begin].epoch) {
                ++end;
            }
            EpochEvents& events = all.emplace_back(EpochEvents{.epoch = rows[begin].epoch});
            replay_epoch(phase, rows.subspan(begin, end - begin), events, work);
            begin = end;
        }
        match_transfers(phase, transfers, all, work);
    }

    // `rows` stably sorted by epoch, into `sorted` unless they are in order already. A program
    // lists an exchange phase's epochs in order, so the rows go tile by tile within each epoch.
    static std::span<const ExchangeRow> by_epoch(const std::vector<ExchangeRow>& rows,
                                                 std::vector<ExchangeRow>& sorted) {
        if (std::ranges::is_sorted(rows, {}, &ExchangeRow::epoch)) {
            return rows;
        }
        const std::uint64_t epochs = std::ranges::max(rows, {}, &ExchangeRow::epoch).epoch + 1;
        if (epochs > rows.size()) {
            sorted = rows;
            std::ranges::stable_sort(sorted, {}, &ExchangeRow::epoch);
            return sorted;
        }
        sorted = verify::counting_sort(
            rows, static_cast<std::size_t>(epochs),
            [](const ExchangeRow& row) { return static_cast<std::size_t>(row.epoch); });
        return sorted;
    }

    void replay_epoch(std::uint64_t phase, std::span<const ExchangeRow> rows, EpochEvents& events,
                      PhaseWork& work) const {
        Violations& found = work.found;
        std::optional<std::pair<std::uint16_t, std::uint64_t>> first_horizon;
        for (const ExchangeRow& row : rows) {
            const std::uint16_t tile = row.tile;
            if (std::ranges::equal(*row.words, INACTIVE_ROW)) {
                continue;
            }
            std::uint64_t horizon = 0;
            if (!decode_program(phase, tile, *row.words, events, horizon, found)) {
                continue;
            }
            if (!first_horizon) {
                first_horizon = {tile, horizon};
            } else if (horizon != first_horizon->second) {
                add(found, ViolationKind::HorizonMismatch, phase, tile, std::nullopt, std::nullopt,
                    cat("the program lasts ", horizon, " cycles, tile ", first_horizon->first,
                        "'s lasts ", first_horizon->second));
            }
        }
        match_receives(phase, events, work);
    }

    // The sends starting on `physical` at `cycle`, lowest index first; `starts` is sorted.
    static std::span<const SendStart> sends_at(std::span<const SendStart> starts,
                                               std::uint32_t physical, std::int64_t cycle) {
        if (cycle < 0) {
            return {};
        }
        return std::ranges::equal_range(
            starts, std::pair(physical, static_cast<std::uint64_t>(cycle)), {},
            [](const SendStart& start) { return std::pair(start.physical, start.cycle); });
    }

    // Pairs every receive with the one send that reaches it at its selection cycle.
    void match_receives(std::uint64_t phase, EpochEvents& events, PhaseWork& work) const {
        Violations& found = work.found;
        std::vector<SendStart>& starts = work.send_starts;
        starts.clear();
        for (std::size_t index = 0; index < events.sends.size(); ++index) {
            const SendEvent& send = events.sends[index];
            starts.push_back({send.physical, send.cycle, index});
        }
        std::ranges::sort(starts);
        for (ReceiveEvent& receive : events.receives) {
            const std::int64_t mux =
                exchange::time_to_mux(receive.source_physical, receive.physical);
            const std::int64_t send_cycle = static_cast<std::int64_t>(receive.select_cycle) - mux;
            const std::span<const SendStart> senders =
                sends_at(starts, receive.source_physical, send_cycle);
            // Built only for a violation: formatting on every record would dominate the check.
            auto what = [&] {
                return cat("the receive selecting physical tile ", receive.source_physical,
                           " at cycle ", receive.select_cycle);
            };
            if (senders.empty()) {
                add(found, ViolationKind::ReceiveWithoutSender, phase, receive.tile, std::nullopt,
                    receive.address,
                    cat(what(), " meets no send: data would have to leave at cycle ", send_cycle));
                continue;
            }
            if (senders.size() > 1) {
                add(found, ViolationKind::AmbiguousSender, phase, receive.tile, std::nullopt,
                    receive.address, what() + " meets several sends");
            }
            receive.sender = senders.front().index;
            SendEvent& send = events.sends[receive.sender];
            send.received = true;
            check_direction(phase, send, receive, found);
            if (send.words != receive.words) {
                add(found, ViolationKind::CountMismatch, phase, receive.tile, std::nullopt,
                    receive.address,
                    cat(what(), " takes ", receive.words, " words, the send carries ", send.words));
            }
        }
        for (const SendEvent& send : events.sends) {
            if (!send.received) {
                add(found, ViolationKind::UnreceivedSend, phase, send.tile, std::nullopt,
                    send.address,
                    cat("the send of ", send.words, " words at cycle ", send.cycle,
                        " reaches no receiver"));
            }
        }
    }

    // A send and its continuation must head towards every receiver they reach: the pair's own
    // direction, or both directions (code 3).
    static void check_direction(std::uint64_t phase, const SendEvent& send,
                                const ReceiveEvent& receive, Violations& found) {
        const std::uint32_t towards = exchange::direction(send.physical, receive.physical);
        auto heads_there = [towards](std::uint32_t code) {
            return code == towards || code == BOTH_DIRECTIONS;
        };
        // The continuation heads wherever the send does when there is none.
        const std::uint32_t continuation = send.continuation_direction.value_or(send.direction);
        if (heads_there(send.direction) && heads_there(continuation)) {
            return;
        }
        const bool send_ok = heads_there(send.direction);
        add(found, ViolationKind::DirectionMismatch, phase, send.tile, std::nullopt, send.address,
            cat(send_ok ? "the continuation of " : "", "the send at cycle ", send.cycle,
                " heads in direction ", send_ok ? continuation : send.direction,
                ", but its receiver on physical tile ", receive.physical, " lies in direction ",
                towards));
    }

    void match_transfers(std::uint64_t phase, const std::vector<Transfer>& transfers,
                         std::vector<EpochEvents>& epochs, PhaseWork& work) const {
        Violations& found = work.found;
        std::vector<ReceiveRef>& receives = work.receive_refs;
        receives.clear();
        for (std::size_t epoch = 0; epoch < epochs.size(); ++epoch) {
            for (std::size_t index = 0; index < epochs[epoch].receives.size(); ++index) {
                const ReceiveEvent& receive = epochs[epoch].receives[index];
                if (auto source = logical_of(receive.source_physical)) {
                    receives.push_back({receive.tile, *source, epoch, index});
                }
            }
        }
        std::ranges::sort(receives);
        for (const Transfer& transfer : transfers) {
            match_transfer(phase, transfer, receives, epochs, work);
        }
        for (const EpochEvents& events : epochs) {
            for (const ReceiveEvent& receive : events.receives) {
                if (!receive.claimed) {
                    add(found, ViolationKind::UnexpectedReceive, phase, receive.tile, std::nullopt,
                        receive.address,
                        cat("the receive of ", receive.words, " words from physical tile ",
                            receive.source_physical, " carries no transfer of the schedule"));
                }
            }
        }
    }

    // The addresses of the tensor's staging buffers of `phase` on `tile`, in a buffer reused from
    // transfer to transfer.
    const std::vector<std::uint32_t>& staging_addresses(TensorId tensor, std::uint16_t tile,
                                                        std::uint64_t phase,
                                                        PhaseWork& work) const {
        work.staging.clear();
        for (std::size_t index : by_location().at(tensor, tile)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.kind.staging_phase() == phase) {
                work.staging.push_back(allocation.address);
            }
        }
        return work.staging;
    }

    void match_transfer(std::uint64_t phase, const Transfer& transfer,
                        std::span<const ReceiveRef> receives, std::vector<EpochEvents>& epochs,
                        PhaseWork& work) const {
        Violations& found = work.found;
        // Built only for a violation: formatting on every record would dominate the check.
        auto what = [&] {
            return cat("the transfer of ", transfer.bytes, " bytes from tile ",
                       transfer.source_tile);
        };
        const std::vector<std::uint32_t>& expected =
            staging_addresses(transfer.tensor, transfer.destination_tile, phase, work);
        const auto candidates = std::ranges::equal_range(
            receives, std::pair(transfer.destination_tile, transfer.source_tile), {},
            [](const ReceiveRef& ref) { return std::pair(ref.destination, ref.source); });
        ReceiveEvent* chosen = nullptr;
        EpochEvents* chosen_epoch = nullptr;
        for (const ReceiveRef& ref : candidates) {
            ReceiveEvent& receive = epochs[ref.epoch].receives[ref.receive];
            if (!receive.claimed &&
                std::ranges::find(expected, receive.address) != expected.end()) {
                chosen = &receive;
                chosen_epoch = &epochs[ref.epoch];
                break;
            }
        }
        if (!chosen) {
            if (const ReceiveRef* ref =
                    claim_misplaced(phase, transfer, candidates, epochs, expected, found)) {
                chosen = &epochs[ref->epoch].receives[ref->receive];
                chosen_epoch = &epochs[ref->epoch];
            }
        }
        if (!chosen) {
            add(found, ViolationKind::TransferNotLowered, phase, transfer.destination_tile,
                transfer.tensor, expected.empty() ? std::nullopt : std::optional(expected.front()),
                what() + " is received into none of the tensor's staging buffers of this phase");
            return;
        }
        chosen->claimed = true;
        if (std::uint64_t{chosen->words} * BYTES_PER_WORD != transfer.bytes) {
            add(found, ViolationKind::CountMismatch, phase, transfer.destination_tile,
                transfer.tensor, chosen->address,
                cat(what(), " is received as ", chosen->words, " words"));
        }
        if (chosen->sender == NONE) {
            return;
        }
        check_send_address(phase, transfer, chosen_epoch->sends[chosen->sender], *chosen_epoch,
                           found);
    }

    // A receive from the transfer's source with its word count, landing outside the tensor's
    // staging buffers.
    static const ReceiveRef* claim_misplaced(std::uint64_t phase, const Transfer& transfer,
                                             std::span<const ReceiveRef> candidates,
                                             const std::vector<EpochEvents>& epochs,
                                             const std::vector<std::uint32_t>& expected,
                                             Violations& found) {
        for (const ReceiveRef& ref : candidates) {
            const ReceiveEvent& receive = epochs[ref.epoch].receives[ref.receive];
            if (receive.claimed ||
                std::uint64_t{receive.words} * BYTES_PER_WORD != transfer.bytes) {
                continue;
            }
            std::string staging = "no staging buffer";
            if (!expected.empty()) {
                staging = "the staging buffer at " + hex(expected.front());
            }
            add(found, ViolationKind::ReceiveAddressMismatch, phase, transfer.destination_tile,
                transfer.tensor, receive.address,
                cat("the transfer of ", transfer.bytes, " bytes from tile ", transfer.source_tile,
                    " lands at ", hex(receive.address), ", not in ", staging));
            return &ref;
        }
        return nullptr;
    }

    // The send must read the tensor's storage on its tile: a home region, a staging buffer filled
    // before the phase, or one filled earlier in this epoch (a relay), whose data has then arrived
    // before the send starts.
    void check_send_address(std::uint64_t phase, const Transfer& transfer, const SendEvent& send,
                            const EpochEvents& events, Violations& found) const {
        const std::uint16_t source = transfer.source_tile;
        bool relay = false;
        for (std::size_t index : by_location().at(transfer.tensor, source)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.address != send.address) {
                continue;
            }
            if (allocation.kind.is_home() || verify::staging_feeds_exchange(allocation, phase)) {
                return;
            }
            relay = relay || allocation.kind.staging_phase() == phase;
        }
        if (!relay) {
            add(found, ViolationKind::SendAddressMismatch, phase, source, transfer.tensor,
                send.address,
                cat("the send to tile ", transfer.destination_tile, " reads ", hex(send.address),
                    ", which holds no storage of ", tensor_text(transfer.tensor), " on the tile"));
            return;
        }
        for (const ReceiveEvent& receive : events.receives) {
            if (receive.tile == source && receive.address == send.address &&
                receive.select_cycle + receive.words <= send.cycle) {
                return;
            }
        }
        add(found, ViolationKind::RelayBeforeArrival, phase, source, transfer.tensor, send.address,
            cat("the relay to tile ", transfer.destination_tile, " at cycle ", send.cycle,
                " sends ", hex(send.address), " before the tile has received it"));
    }

    bool resolves_input(TensorId tensor, std::uint16_t tile, std::uint64_t phase,
                        std::uint32_t address) const {
        for (std::size_t index : by_location().at(tensor, tile)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.address == address &&
                (verify::home_feeds_compute(allocation, phase) ||
                 verify::staging_feeds_compute(allocation, phase))) {
                return true;
            }
        }
        return false;
    }

    bool resolves_output(TensorId tensor, std::uint16_t tile, std::uint64_t phase,
                         std::uint32_t address) const {
        for (std::size_t index : by_location().at(tensor, tile)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.address == address && verify::home_holds(allocation, phase)) {
                return true;
            }
        }
        return false;
    }

    template <typename T>
    static std::size_t group_end(const std::vector<Filed<T>>& filed, std::size_t begin) {
        std::size_t end = begin;
        while (end < filed.size() && filed[end].phase == filed[begin].phase &&
               filed[end].tile == filed[begin].tile) {
            ++end;
        }
        return end;
    }

    void check_stray_compute_steps() {
        std::vector<Filed<LoweredComputeCommand>> stray;
        for (const CollectedSteps& part : parts_) {
            stray.insert(stray.end(), part.stray_compute.begin(), part.stray_compute.end());
        }
        std::ranges::stable_sort(stray, {}, [](const Filed<LoweredComputeCommand>& step) {
            return std::pair(step.phase, step.tile);
        });
        check_groups(stray, {}, report_.violations);
    }

    // The phase's steps (in program order) and commands (in schedule order), each stably sorted
    // by tile.
    void check_compute_phase(std::uint64_t phase, PhaseWork& work) const {
        work.steps.clear();
        for (const CollectedSteps& part : parts_) {
            const auto group = part.compute.at(phase);
            work.steps.insert(work.steps.end(), group.begin(), group.end());
        }
        work.commands.clear();
        if (const auto* compute = schedule_.phases[phase].compute()) {
            for (const KernelCommand& command : compute->commands) {
                work.commands.push_back({phase, command.tile, &command});
            }
        }
        sort_by_tile(work.steps);
        sort_by_tile(work.commands);
        check_groups(work.steps, work.commands, work.found);
    }

    template <typename T>
    static void sort_by_tile(std::vector<Filed<T>>& filed) {
        if (!std::ranges::is_sorted(filed, {}, &Filed<T>::tile)) {
            std::ranges::stable_sort(filed, {}, &Filed<T>::tile);
        }
    }

    // Steps and commands sorted by (phase, tile), checked group by group in that order.
    void check_groups(const std::vector<Filed<LoweredComputeCommand>>& steps,
                      const std::vector<Filed<KernelCommand>>& commands, Violations& found) const {
        std::size_t step = 0;
        std::size_t command = 0;
        while (step < steps.size() || command < commands.size()) {
            const auto step_key = step < steps.size()
                                      ? std::pair(steps[step].phase, steps[step].tile)
                                      : std::pair(END_OF_PROGRAM, std::uint16_t{0xFFFF});
            const auto command_key =
                command < commands.size()
                    ? std::pair(commands[command].phase, commands[command].tile)
                    : std::pair(END_OF_PROGRAM, std::uint16_t{0xFFFF});
            const auto key = std::min(step_key, command_key);
            const std::size_t steps_end = step_key == key ? group_end(steps, step) : step;
            const std::size_t commands_end =
                command_key == key ? group_end(commands, command) : command;
            check_compute_group(
                key.first, key.second, std::span(steps).subspan(step, steps_end - step),
                std::span(commands).subspan(command, commands_end - command), found);
            step = steps_end;
            command = commands_end;
        }
    }

    void check_compute_group(std::uint64_t phase, std::uint16_t tile,
                             std::span<const Filed<LoweredComputeCommand>> steps,
                             std::span<const Filed<KernelCommand>> commands,
                             Violations& found) const {
        const std::size_t step_count = steps.size();
        const std::size_t command_count = commands.size();
        if (step_count == command_count) {
            for (std::size_t offset = 0; offset < step_count; ++offset) {
                check_compute_step(*steps[offset].record, *commands[offset].record, tile, found);
            }
            return;
        }
        if (step_count == 0 && tile >= programs_.size()) {
            return;
        }
        add(found, ViolationKind::ComputeStepMismatch, phase, tile, std::nullopt, std::nullopt,
            step_count == 0
                ? cat("no compute step for ", command_count, " commands of the schedule")
                : cat(step_count, " compute steps for ", command_count,
                      " commands of the schedule"));
    }

    void check_compute_step(const LoweredComputeCommand& step, const KernelCommand& command,
                            std::uint16_t tile, Violations& found) const {
        const std::uint64_t phase = step.phase;
        if (step.output != command.output || step.inputs != command.inputs ||
            step.input_addresses.size() != step.inputs.size()) {
            add(found, ViolationKind::ComputeStepMismatch, phase, tile, step.output, std::nullopt,
                support::cat("the step's operands differ from its command \"",
                             command.specialization.operation, "\""));
            return;
        }
        if (!resolves_output(step.output, tile, phase, step.output_address)) {
            add(found, ViolationKind::ComputeAddressMismatch, phase, tile, step.output,
                step.output_address,
                "the output address " + hex(step.output_address) +
                    " is no home region of the tensor live in the phase");
        }
        for (std::size_t operand = 0; operand < step.inputs.size(); ++operand) {
            const std::uint32_t address = step.input_addresses[operand];
            if (!resolves_input(step.inputs[operand], tile, phase, address)) {
                add(found, ViolationKind::ComputeAddressMismatch, phase, tile, step.inputs[operand],
                    address,
                    cat("input ", operand, " address ", hex(address),
                        " is no storage of the tensor that holds it in the phase"));
            }
        }
    }

    // The phases' checks run only after `collect_steps` has built the index.
    const verify::AllocationsByLocation& by_location() const {
        VEXA_ASSERT(by_location_.has_value(), "the phases' checks run after the index is built");
        return *by_location_;
    }

    const Schedule& schedule_;
    std::span<const LoweredTileProgram> programs_;
    const exchange::Topology& topology_;
    unsigned threads_ = 0;
    VerifyReport& report_;
    // Built while the programs are walked.
    std::optional<verify::AllocationsByLocation> by_location_;
    std::vector<std::size_t> logical_of_physical_;
    // The exchange rows and compute steps of consecutive ranges of programs.
    std::vector<CollectedSteps> parts_;
};

}  // namespace

VerifyReport verify_programs(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                             const exchange::Topology& topology, const VerifyOptions& options) {
    VerifyReport report;
    ProgramChecker(schedule, programs, topology, options, report).run();
    return report;
}

}  // namespace vexa
