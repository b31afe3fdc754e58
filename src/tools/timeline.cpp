/*
 * Writes a schedule as a Trace Event Format JSON timeline in which one time unit is one cycle.
 * Tiles are grouped into at most `max_tracks` tracks. Each phase becomes one slice per track,
 * starting at the running clock `now_`. A compute phase lasts as long as its busiest tile's summed
 * command cycles, and an exchange phase lasts as long as its estimated cycles. Inconsistencies are
 * collected as problems, written into `otherData` and returned. Both `write_timeline` overloads
 * first reject schedules with a command that has no cycle estimate. Only then do they build a
 * `TimelineWriter`, whose `write` must be called once.
 */
#include "vexa/tools/timeline.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "vexa/error.hpp"
#include "vexa/lowering/exchange_lowering.hpp"
#include "vexa/schedule/kernel_parameters.hpp"
#include "vexa/target/kernel_catalogue.hpp"

namespace vexa::tools {
namespace {

using nlohmann::json;

// Clock and cycle sums stick at the maximum instead of wrapping; for example, adding 1 to the
// maximum still gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Writes the events of one JSON array, comma-separated, as they come.
class EventWriter {
  public:
    // Opens the object and the event array; only `finish` closes them, so the output is valid JSON
    // only after it runs.
    explicit EventWriter(std::ostream& out) : out_(out) { out_ << "{\"traceEvents\":[\n"; }

    void add(const json& event) {
        // The comma is written before every event but the first, so no trailing comma is left
        // before the closing bracket.
        out_ << (first_ ? "" : ",\n") << event.dump();
        first_ = false;
    }

    // No "displayTimeUnit": trace viewers read "ts" and "dur" as microseconds whatever it says,
    // and these are cycles.
    void finish(const json& other_data) {
        out_ << "\n],\"otherData\":" << other_data.dump() << "}\n";
    }

  private:
    std::ostream& out_;
    bool first_ = true;
};

// Turns a schedule into trace events: tracks are named first, then the phases are laid out in
// order on one shared clock.
class TimelineWriter {
  public:
    // `track_count_` uses `tiles_per_track_`, which is declared earlier and so is set first. With
    // 10 tiles and 4 tracks: 3 tiles per track and 4 tracks, holding tiles 0-2, 3-5, 6-8 and 9.
    // With 0 tiles: 1 tile per track and no tracks.
    TimelineWriter(std::ostream& out, const Schedule& schedule, const TimelineOptions& options)
        : events_(out),
          schedule_(schedule),
          options_(options),
          tiles_per_track_(tiles_per_track(schedule.tile_count, options.max_tracks)),
          track_count_((schedule.tile_count + tiles_per_track_ - 1) / tiles_per_track_),
          tile_cycles_(schedule.tile_count, 0) {}

    // Callable only on an rvalue, since it moves the problems out; each writer produces one
    // document.
    std::vector<std::string> write(std::span<const ExchangePhaseCost> costs) && {
        name_tracks();
        std::map<std::uint64_t, ExchangeCost> cost_by_phase;
        for (const ExchangePhaseCost& cost : costs) {
            // `emplace` keeps the first cost given for a phase and ignores later duplicates.
            cost_by_phase.emplace(cost.phase, cost.cost);
        }
        for (std::uint64_t index = 0; index < schedule_.phases.size(); ++index) {
            const Phase& phase = schedule_.phases[index];
            if (const auto* compute = phase.compute()) {
                add_compute(index, *compute);
                continue;
            }
            const auto cost = cost_by_phase.find(index);
            // A missing cost is reported, and the phase is still drawn with a default-constructed
            // cost.
            if (cost == cost_by_phase.end()) {
                problems_.push_back(fmt::format("exchange phase {} has no cost", index));
            }
            add_exchange(index, *phase.exchange(),
                         cost == cost_by_phase.end() ? ExchangeCost{} : cost->second);
        }
        events_.finish({{"time_unit", "cycles"},
                        {"ts_and_dur", "cycles, which trace viewers label microseconds"},
                        {"kernel_cycles", options_.kernel_cycles_note},
                        {"exchange_cycles", "the exchange lowering's estimate"},
                        {"problems", problems_}});
        return std::move(problems_);
    }

  private:
    static std::uint32_t tiles_per_track(std::uint16_t tile_count, std::uint32_t max_tracks) {
        // A `max_tracks` of 0 is treated as 1.
        const std::uint32_t tracks = std::max<std::uint32_t>(max_tracks, 1);
        return std::max<std::uint32_t>((tile_count + tracks - 1) / tracks, 1);
    }

    std::string track_name(std::uint32_t track) const {
        const std::uint32_t first = track * tiles_per_track_;
        // The last track is clipped to the tile count. In the 10-tile example, track 3 starts at 9
        // and ends at min(12, 10) - 1 = 9, so it is named "tile 9".
        const std::uint32_t last =
            std::min<std::uint32_t>(first + tiles_per_track_, schedule_.tile_count) - 1;
        return first == last ? fmt::format("tile {}", first)
                             : fmt::format("tiles {}-{}", first, last);
    }

    void name_tracks() {
        events_.add({{"ph", "M"},
                     {"pid", 0},
                     {"name", "process_name"},
                     {"args", {{"name", "vexa schedule (1 µs on the axis = 1 cycle)"}}}});
        for (std::uint32_t track = 0; track < track_count_; ++track) {
            events_.add({{"ph", "M"},
                         {"pid", 0},
                         {"tid", track},
                         {"name", "thread_name"},
                         {"args", {{"name", track_name(track)}}}});
            // An explicit sort index keeps the tracks in tile order in the viewer.
            events_.add({{"ph", "M"},
                         {"pid", 0},
                         {"tid", track},
                         {"name", "thread_sort_index"},
                         {"args", {{"sort_index", track}}}});
        }
    }

    void add_slice(std::uint32_t track, std::string_view name, std::string_view category,
                   std::uint64_t duration, json args) {
        args["cycles"] = duration;
        // A complete event ("X") starts at the current clock. The clock is advanced only after
        // every track's slice for the phase has been added.
        events_.add({{"ph", "X"},
                     {"pid", 0},
                     {"tid", track},
                     {"name", name},
                     {"cat", category},
                     {"ts", now_},
                     {"dur", duration},
                     {"args", std::move(args)}});
    }

    void add_compute(std::uint64_t index, const Phase::Compute& compute) {
        // Per-track state is rebuilt for each phase; `tile_cycles_` is a member so its storage is
        // reused, and is zeroed below instead.
        std::vector<std::uint64_t> track_cycles(track_count_, 0);
        std::vector<const KernelCommand*> first_command(track_count_, nullptr);
        std::vector<std::uint64_t> track_commands(track_count_, 0);
        std::fill(tile_cycles_.begin(), tile_cycles_.end(), 0);
        std::uint64_t phase_cycles = 0;
        for (const KernelCommand& command : compute.commands) {
            // Out-of-range tiles are reported and skipped, so they cannot index past
            // `tile_cycles_`.
            if (command.tile >= schedule_.tile_count) {
                problems_.push_back(fmt::format(
                    "phase {}: command tile {} is beyond the tile count", index, command.tile));
                continue;
            }
            std::uint64_t& cycles = tile_cycles_[command.tile];
            // Every command has cycles: the writer runs only after `find_unpriced_command`.
            cycles = saturating_add(cycles, options_.command_cycles(command).value_or(0));
            // Each track's length is the largest running total among its tiles, since tiles run
            // side by side. For example, tile 0 at 50 cycles and tile 1 at 80 make the track 80
            // cycles long.
            const std::uint32_t track = command.tile / tiles_per_track_;
            track_cycles[track] = std::max(track_cycles[track], cycles);
            ++track_commands[track];
            if (!first_command[track]) {
                first_command[track] = &command;
            }
            // The phase lasts as long as its slowest tile, and every track's next slice starts
            // after it.
            phase_cycles = std::max(phase_cycles, cycles);
        }
        for (std::uint32_t track = 0; track < track_count_; ++track) {
            json args = {{"phase", index}, {"op", compute.op.value}};
            // A track with no commands gets an idle slice covering the whole phase, so the tracks
            // stay aligned.
            if (!first_command[track]) {
                add_slice(track, "idle", "idle", phase_cycles, std::move(args));
                continue;
            }
            args["commands"] = track_commands[track];
            // The slice takes its name from the track's first command, even if other commands on
            // the track run other operations.
            add_slice(track, first_command[track]->specialization.operation, "compute",
                      track_cycles[track], std::move(args));
        }
        now_ = saturating_add(now_, phase_cycles);
    }

    void add_exchange(std::uint64_t index, const Phase::Exchange& exchange,
                      const ExchangeCost& cost) {
        std::vector<std::uint64_t> track_transfers(track_count_, 0);
        for (const Transfer& transfer : exchange.transfers) {
            if (transfer.source_tile >= schedule_.tile_count ||
                transfer.destination_tile >= schedule_.tile_count) {
                problems_.push_back(
                    fmt::format("phase {}: transfer {} -> {} is beyond the tile count", index,
                                transfer.source_tile, transfer.destination_tile));
                continue;
            }
            // A transfer between two tiles of the same track counts twice on that track.
            ++track_transfers[transfer.source_tile / tiles_per_track_];
            ++track_transfers[transfer.destination_tile / tiles_per_track_];
        }
        for (std::uint32_t track = 0; track < track_count_; ++track) {
            // Every track gets the full estimated length, even with no transfers, because the
            // exchange holds all tiles for the phase.
            add_slice(track, "exchange", "exchange", cost.estimated_cycles,
                      {{"phase", index},
                       {"transfers", track_transfers[track]},
                       {"launches", cost.launches},
                       {"payload_words", cost.payload_words}});
        }
        if (options_.transfer_flows) {
            add_flows(exchange);
        }
        now_ = saturating_add(now_, cost.estimated_cycles);
    }

    // One arrow per transfer, bound to the exchange slices of its two tracks.
    void add_flows(const Phase::Exchange& exchange) {
        // Out-of-range transfers were already reported by `add_exchange`, so here they are only
        // skipped.
        for (const Transfer& transfer : exchange.transfers) {
            if (transfer.source_tile >= schedule_.tile_count ||
                transfer.destination_tile >= schedule_.tile_count) {
                continue;
            }
            const std::string name =
                fmt::format("t{} {} bytes", transfer.tensor.value, transfer.bytes);
            // The flow starts ("s") on the source track and ends ("f") on the destination track,
            // both at the slice start. "bp": "e" binds the end to the enclosing slice.
            events_.add({{"ph", "s"},
                         {"pid", 0},
                         {"tid", transfer.source_tile / tiles_per_track_},
                         {"id", next_flow_},
                         {"name", name},
                         {"cat", "transfer"},
                         {"ts", now_}});
            events_.add({{"ph", "f"},
                         {"bp", "e"},
                         {"pid", 0},
                         {"tid", transfer.destination_tile / tiles_per_track_},
                         {"id", next_flow_},
                         {"name", name},
                         {"cat", "transfer"},
                         {"ts", now_}});
            // Flow ids keep counting across phases, so each arrow's start and end pair up
            // uniquely.
            ++next_flow_;
        }
    }

    EventWriter events_;
    const Schedule& schedule_;
    const TimelineOptions& options_;
    const std::uint32_t tiles_per_track_;
    const std::uint32_t track_count_;
    std::vector<std::uint64_t> tile_cycles_;
    // The start of the next phase, in cycles; it only grows, and saturates at the maximum.
    std::uint64_t now_ = 0;
    std::uint64_t next_flow_ = 0;
    std::vector<std::string> problems_;
};

// The error naming the first command whose cycles cannot be derived, if there is one.
std::optional<TimelineError> unpriced_error(const Schedule& schedule,
                                            const TimelineOptions& options) {
    // Uses the same search as the public `find_unpriced_command`, so the writer can rely on every
    // in-range command having cycles.
    const auto unpriced = find_unpriced_command(schedule, options);
    if (!unpriced) {
        return std::nullopt;
    }
    // The hint about keeping profile metadata is added only when the command has no shape.
    return TimelineError{to_string(*unpriced) +
                         (unpriced->has_shape ? ""
                                              : "; plan with the profile metadata kept "
                                                "(retain_profile_metadata) for a prediction")};
}

}  // namespace

// Gives no estimate when the operation is not in the kernel catalogue or its parameters cannot be
// derived.
std::optional<std::uint64_t> default_command_cycles(const KernelCommand& command) {
    const KernelSpec* entry = find_kernel(command.specialization.operation);
    if (entry == nullptr) {
        return std::nullopt;
    }
    const auto parameters =
        kernel_parameters(*entry, command.specialization, command.arguments, command.metadata);
    if (!parameters) {
        return std::nullopt;
    }
    // A worker count of 0 is treated as 1.
    const std::uint32_t workers = std::max<std::uint32_t>(command.specialization.worker_count, 1);
    return kernel_cycles(*entry, *parameters, workers);
}

std::string to_string(const UnpricedCommand& command) {
    return fmt::format("kernel {} in phase {} on tile {} {}", command.operation, command.phase,
                       command.tile,
                       command.has_shape ? "has no estimate of its cycles"
                                         : "has no shape to derive its cycles from");
}

std::optional<UnpricedCommand> find_unpriced_command(const Schedule& schedule,
                                                     const TimelineOptions& options) {
    for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
        const Phase::Compute* compute = schedule.phases[phase].compute();
        if (!compute) {
            continue;
        }
        for (const KernelCommand& command : compute->commands) {
            // Commands on out-of-range tiles are skipped here; `add_compute` reports them as
            // problems instead.
            if (command.tile < schedule.tile_count && !options.command_cycles(command)) {
                return UnpricedCommand{.phase = phase,
                                       .tile = command.tile,
                                       .operation = command.specialization.operation.str(),
                                       .has_shape = !command.specialization.shape.empty()};
            }
        }
    }
    return std::nullopt;
}

std::string to_string(const TimelineError& error) {
    return "cannot predict the timeline: " + error.message;
}

std::ostream& operator<<(std::ostream& os, const TimelineError& error) {
    return os << to_string(error);
}

TimelineResult<std::vector<std::string>> write_timeline(
    std::ostream& out, const Schedule& schedule, std::span<const ExchangePhaseCost> exchange_costs,
    const TimelineOptions& options) {
    // The check runs before any output, so a failed call writes nothing to `out`.
    if (auto error = unpriced_error(schedule, options)) {
        return std::unexpected(std::move(*error));
    }
    return TimelineWriter(out, schedule, options).write(exchange_costs);
}

TimelineResult<std::vector<std::string>> write_timeline(std::ostream& out, const Schedule& schedule,
                                                        const exchange::Topology& topology,
                                                        const TimelineOptions& options) {
    // Checked before lowering, which takes long on a large schedule.
    if (auto error = unpriced_error(schedule, options)) {
        return std::unexpected(std::move(*error));
    }
    // Lowering supplies the per-phase exchange costs; a failure is returned as a timeline error
    // with its description.
    auto lowered = lower_exchanges(schedule, topology);
    if (!lowered) {
        return std::unexpected(TimelineError{describe(lowered.error())});
    }
    std::vector<ExchangePhaseCost> costs;
    costs.reserve(lowered->size());
    for (const LoweredExchangePhase& phase : *lowered) {
        costs.push_back({phase.phase, phase.cost});
    }
    return TimelineWriter(out, schedule, options).write(costs);
}

}  // namespace vexa::tools
