// Exchange lowering: the timeline of one exchange phase, each phase lowered on its own, and the
// walk over all phases in order.
//
// Timeline. Slots run one after another. Rows carry absolute cycles counted from the phase start;
// a slot starts at `horizon` + 1, one cycle after the latest event of everything placed before it,
// because a tile's program builder refuses a row whose first event does not start strictly after
// the tile's previous events. Within a slot the groups share no tile, so they may overlap in time.
//
//   slot 0: groups A (0 -> 1, 2) and B (3 -> 4)    rows from cycle 0, latest event ends at H
//   slot 1: group C (1 -> 5), relaying A's data    rows shifted by H + 1 cycles
//
// A point-to-point plan (data at the receiver's multiplexer at cycle 112) serves only a group with
// a single destination in the first slot; every other group is a multicast shifted by the slot's
// offset. At the end every tile's program is padded to the phase horizon, so all programs of the
// phase last equally long.
#include "vexa/lowering/exchange_lowering.hpp"

#include "exchange_phases.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <utility>

#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/program.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/lowering/allocation_index.hpp"
#include "vexa/lowering/group_scheduling.hpp"
#include "vexa/trace.hpp"

namespace vexa {
namespace {

using exchange::Row;
using support::cat;

// Wraps an exchange-layer error as a CompileError so it can travel back through Result.
std::unexpected<CompileError> exchange_failure(const exchange::ExchangeError& error) {
    return std::unexpected(CompileError{error});
}

// What one exchange phase's groups are encoded against.
struct PhaseContext {
    // The context holds references only, so it must not outlive the topology, index and staging
    // record it refers to; lower_exchange_phase builds one per call and uses it for a single
    // lower_phase.
    const exchange::Topology& topology;
    const AllocationIndex& allocations;
    std::uint64_t phase = 0;
    // The staging copies that hold their data when a phase begins (before any slot runs).
    const StagingCopies& staging;
    // Keep makes lower_phase retain every lowered group in the epoch; any other value drops each
    // group once its rows are placed.
    lowering::GroupRecords records = lowering::GroupRecords::Keep;
};

// The source buffer of a group. A source that held the data before the phase reads a live staging
// copy from an earlier phase first, then its home; one that received the data in an earlier slot
// of this phase reads this phase's staging buffer first.
[[nodiscard]] Result<std::uint32_t> source_address(const PendingGroup& group,
                                                   const PhaseContext& context) {
    // One scan of the source tile's allocations of the tensor, in position order, keeping the
    // first of each kind: home has no staging phase, same-phase staging was filled by this phase,
    // and earlier staging was filled by a past phase and is live with live_from <= phase <
    // live_until.
    const Allocation* same_phase_staging = nullptr;
    const Allocation* earlier_staging = nullptr;
    const Allocation* home = nullptr;
    for (const Allocation& allocation : context.allocations.at(group.tensor, group.source)) {
        const auto filled_by = allocation.kind.staging_phase();
        if (!filled_by) {
            home = home ? home : &allocation;
        } else if (*filled_by == context.phase) {
            same_phase_staging = same_phase_staging ? same_phase_staging : &allocation;
        } else if (*filled_by < context.phase && allocation.live_from <= context.phase &&
                   context.phase < allocation.live_until) {
            earlier_staging = earlier_staging ? earlier_staging : &allocation;
        }
    }
    // A home allocation, or a staging copy that StagingCopies reports as held at this phase's
    // start, means the data was on the tile before any slot ran.
    const bool held_before_phase =
        home != nullptr ||
        context.staging.held(TensorLocation{group.tensor, group.source}, context.phase);
    // Example: held before the phase with both an earlier staging copy and a home, the earlier
    // copy's address is used; not held, a same-phase staging buffer filled by an earlier slot
    // comes first.
    const auto preference = held_before_phase
                                ? std::array{earlier_staging, home, same_phase_staging}
                                : std::array{same_phase_staging, earlier_staging, home};
    for (const Allocation* candidate : preference) {
        if (candidate) {
            return candidate->address;
        }
    }
    // Reached when none of the three kinds exists on the source tile.
    return unexpected_with_context(
        memory_error(cat("missing source allocation for tensor ", group.tensor.value, " on tile ",
                         group.source))
            .error(),
        {.activity = "resolving the source address", .tile = group.source});
}

// This phase's staging buffer of every destination, in destination order.
[[nodiscard]] Result<std::vector<std::uint32_t>> destination_addresses(
    const PendingGroup& group, const PhaseContext& context) {
    // Addresses stay index-aligned with group.destinations; encode_group patches receiver i with
    // address i.
    std::vector<std::uint32_t> addresses;
    addresses.reserve(group.destinations.size());
    for (std::uint16_t destination : group.destinations) {
        const auto candidates = context.allocations.at(group.tensor, destination);
        // The first allocation in position order whose staging phase is this phase; one
        // destination without it fails the whole group.
        const auto staging = std::ranges::find_if(candidates, [&](const Allocation& allocation) {
            return allocation.kind.staging_phase() == context.phase;
        });
        if (staging == candidates.end()) {
            return unexpected_with_context(
                memory_error(cat("missing staging allocation for tensor ", group.tensor.value,
                                 " on tile ", destination))
                    .error(),
                {.activity = "resolving destination addresses", .tile = destination});
        }
        addresses.push_back(staging->address);
    }
    return addresses;
}

// The group's rows at `schedule_offset` cycles into the phase, without addresses.
[[nodiscard]] Result<void> plan_rows(const PendingGroup& group, std::uint32_t words,
                                     std::uint32_t schedule_offset, const PhaseContext& context,
                                     LoweredExchangeGroup& lowered) {
    const exchange::Topology& topology = context.topology;
    // An offset of 0 means the group starts at the phase start, the only case where the
    // point-to-point plan's fixed timing is used.
    if (group.destinations.size() == 1 && schedule_offset == 0) {
        const auto plan = topology.point_to_point(group.source, group.destinations[0], words);
        if (!plan) {
            return exchange_failure(plan.error());
        }
        // The source's physical location is needed to complete the point-to-point receiver row;
        // any step's failure is returned as an exchange error.
        const auto source_physical = topology.physical(group.source);
        if (!source_physical) {
            return exchange_failure(source_physical.error());
        }
        const auto receiver = exchange::finalize_point_receiver(plan->receiver, *source_physical);
        if (!receiver) {
            return exchange_failure(receiver.error());
        }
        lowered.sender = plan->sender;
        lowered.receivers = {*receiver};
        return {};
    }
    // Planned from cycle 0, then the sender and every receiver are shifted by the same offset, so
    // their relative timing is unchanged.
    auto plan = topology.multicast(group.source, group.destinations, words, 0);
    if (!plan) {
        return exchange_failure(plan.error());
    }
    if (auto shifted = exchange::offset_plan(plan->sender, schedule_offset); !shifted) {
        return exchange_failure(shifted.error());
    }
    for (Row& receiver : plan->receivers) {
        if (auto shifted = exchange::offset_plan(receiver, schedule_offset); !shifted) {
            return exchange_failure(shifted.error());
        }
    }
    lowered.sender = plan->sender;
    lowered.receivers = std::move(plan->receivers);
    return {};
}

// The group encoded at `schedule_offset` cycles into the phase, addresses patched in.
[[nodiscard]] Result<LoweredExchangeGroup> encode_group(const PendingGroup& group,
                                                        std::uint32_t schedule_offset,
                                                        const PhaseContext& context) {
    // Rejects empty transfers and sizes that are not whole 4-byte words, e.g. 6 bytes, before any
    // address is looked up.
    if (group.bytes == 0 || group.bytes % 4 != 0) {
        return graph_error(cat("tensor ", group.tensor.value, " exchange size is not whole words"));
    }
    // Addresses are resolved first, so a missing allocation fails before any plan is built.
    VEXA_TRY_ASSIGN(const auto source, source_address(group, context));
    VEXA_TRY_ASSIGN(const auto destinations, destination_addresses(group, context));

    LoweredExchangeGroup lowered{.source_tile = group.source,
                                 .destination_tiles = group.destinations,
                                 .tensor = group.tensor,
                                 .bytes = group.bytes,
                                 .addressing = ExchangeAddressing::Absolute};
    // plan_rows leaves the rows without addresses; the source and destination addresses are
    // patched in afterwards.
    VEXA_TRY(plan_rows(group, group.bytes / BYTES_PER_WORD, schedule_offset, context, lowered));
    if (auto patched = exchange::patch_sender_address(lowered.sender, source); !patched) {
        return exchange_failure(patched.error());
    }
    // Pairs receiver i with destination i's staging address.
    for (std::size_t i = 0; i < lowered.receivers.size(); ++i) {
        if (auto patched = exchange::patch_receiver_address(lowered.receivers[i], destinations[i]);
            !patched) {
            return exchange_failure(patched.error());
        }
    }

    // The fields are built inside a callback passed to trace::emit and show the patched
    // destination addresses next to the rows.
    trace::emit(trace::Level::Debug, trace::COMPILER_TARGET, "lowered multicast rows", [&] {
        return std::vector<trace::Field>{
            trace::field("source", lowered.source_tile),
            trace::payload_field("destinations", support::debug_string(lowered.destination_tiles),
                                 trace::COMPILER_TARGET),
            trace::payload_field("destination_addresses", support::debug_string(destinations),
                                 trace::COMPILER_TARGET),
            trace::payload_field("sender", support::debug_string(lowered.sender),
                                 trace::COMPILER_TARGET),
            trace::payload_field("receivers", support::debug_string(lowered.receivers),
                                 trace::COMPILER_TARGET),
        };
    });
    return lowered;
}

using Builders = std::map<std::uint16_t, exchange::PlanProgramBuilder>;

// Error context naming the tensor, source tile and destination tiles of one group.
ErrorContext group_context(std::string activity, const PendingGroup& group) {
    return ErrorContext{.activity = std::move(activity),
                        .tensor = group.tensor.value,
                        .source_tile = group.source,
                        .destination_tiles = group.destinations};
}

// Adds the group's rows to the programs of its tiles; returns the latest event of the group.
[[nodiscard]] Result<std::uint32_t> place_group(const LoweredExchangeGroup& group,
                                                Builders& builders) {
    // Ends as the largest event_cycles over the group's tiles, which is where the group's latest
    // event ends.
    std::uint32_t group_cycles = 0;
    auto place = [&](std::uint16_t tile, const Row& row) -> Result<void> {
        // std::map::operator[] creates an empty builder the first time a tile is used in the
        // phase.
        exchange::PlanProgramBuilder& builder = builders[tile];
        if (auto appended = builder.append_scheduled_row(row); !appended) {
            return exchange_failure(appended.error());
        }
        // Rows carry absolute times, so the tile's program now ends where the row's events end.
        group_cycles = std::max(group_cycles, builder.event_cycles());
        return {};
    };
    // The sender goes on the source tile, then receiver i on destination_tiles[i]; the first
    // append failure stops placement.
    VEXA_TRY(place(group.source_tile, group.sender));
    for (std::size_t i = 0; i < group.receivers.size(); ++i) {
        VEXA_TRY(place(group.destination_tiles[i], group.receivers[i]));
    }
    return group_cycles;
}

// Lays the slots on the phase timeline and finishes every tile's program at the common horizon.
[[nodiscard]] Result<LoweredExchangePhase> lower_phase(const std::vector<ExchangeSlot>& slots,
                                                       const PhaseContext& context) {
    std::uint32_t horizon = 0;
    Builders builders;
    std::vector<LoweredExchangeGroup> lowered_groups;
    // Reserved only when records are kept; otherwise lowered_groups stays empty.
    if (context.records == lowering::GroupRecords::Keep) {
        std::size_t group_count = 0;
        for (const ExchangeSlot& slot : slots) {
            group_count += slot.size();
        }
        lowered_groups.reserve(group_count);
    }
    // A phase counts one launch if it has any slot; with no slots the cost stays zero and no epoch
    // is produced.
    ExchangeCost cost{.launches = slots.empty() ? 0u : 1u};
    for (const ExchangeSlot& slot : slots) {
        std::uint32_t schedule_offset = 0;
        // While the horizon is 0, a slot starts at cycle 0; afterwards a slot starts one cycle
        // past the horizon, e.g. a horizon of 40 gives offset 41, and a horizon of UINT32_MAX
        // cannot be advanced, so it is reported as a schedule error.
        if (horizon != 0 && __builtin_add_overflow(horizon, 1, &schedule_offset)) {
            return unexpected_with_context(
                exchange::ExchangeError{exchange::ExchangeError::Schedule{"plan offset range"}},
                {.activity = "placing exchange slots"});
        }
        // Starting from the current horizon leaves it unchanged for an empty slot.
        std::uint32_t slot_horizon = horizon;
        for (const PendingGroup& group : slot) {
            auto lowered = encode_group(group, schedule_offset, context);
            if (!lowered) {
                return unexpected_with_context(lowered.error(),
                                               group_context("encoding an exchange group", group));
            }
            const auto group_cycles = place_group(*lowered, builders);
            if (!group_cycles) {
                return unexpected_with_context(group_cycles.error(),
                                               group_context("placing an exchange group", group));
            }
            slot_horizon = std::max(slot_horizon, *group_cycles);
            // Payload is the total word count of all groups across all slots.
            cost.payload_words += group.bytes / BYTES_PER_WORD;
            if (context.records == lowering::GroupRecords::Keep) {
                lowered_groups.push_back(std::move(*lowered));
            }
        }
        // The next slot's offset is derived from this slot's latest event.
        horizon = slot_horizon;
    }

    // The estimated cycle count is the final horizon.
    cost.estimated_cycles = horizon;
    std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
    // The map yields tiles in ascending order, so each emplace_hint at the end appends in place; a
    // finish failure names the tile.
    for (auto& [tile, builder] : builders) {
        auto program = std::move(builder).finish(horizon);
        if (!program) {
            return unexpected_with_context(program.error(),
                                           {.activity = "finishing a tile program", .tile = tile});
        }
        tile_rows.emplace_hint(tile_rows.end(), tile, std::move(*program));
    }
    trace::emit(trace::Level::Debug, trace::COMPILER_TARGET, "composed exchange programs", [&] {
        return std::vector<trace::Field>{
            trace::field("horizon", horizon),
            trace::payload_field("tile_rows", support::debug_string(tile_rows),
                                 trace::COMPILER_TARGET),
        };
    });

    // The phase and its single epoch carry the same cost; a phase without slots carries no epoch.
    LoweredExchangePhase result{.phase = context.phase, .cost = cost};
    if (!slots.empty()) {
        result.epochs.push_back(
            LoweredExchangeEpoch{std::move(lowered_groups), std::move(tile_rows), cost});
    }
    return result;
}

}  // namespace

Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                          const exchange::Topology& topology) {
    // The index lives only for this call, which delegates to the variant taking a prebuilt index.
    const AllocationIndex index(schedule.allocations);
    return lower_exchanges_with_index(schedule, topology, index);
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
    const Schedule& schedule, const exchange::Topology& topology,
    const AllocationIndex& allocation_index) {
    // Collects every exchange phase in schedule order, with group records kept.
    std::vector<LoweredExchangePhase> lowered;
    VEXA_TRY(lowering::walk_exchange_phases(
        schedule, topology, allocation_index, lowering::GroupRecords::Keep,
        [&lowered](LoweredExchangePhase&& phase) -> Result<void> {
            lowered.push_back(std::move(phase));
            return {};
        }));
    return lowered;
}

namespace lowering {

Result<LoweredExchangePhase> lower_exchange_phase(const Schedule& schedule,
                                                  const exchange::Topology& topology,
                                                  const AllocationIndex& allocation_index,
                                                  const StagingCopies& staging,
                                                  std::uint64_t phase_index, GroupRecords records) {
    // Callers must pass the index of an exchange phase; walk_exchange_phases skips every other
    // kind.
    const Phase::Exchange* exchange = schedule.phases[phase_index].exchange();
    VEXA_ASSERT(exchange != nullptr, "only exchange phases are lowered here");
    // Transfers are validated, grouped into slots against the topology's tile count, staging
    // copies and allocations, then lowered; each failure is tagged with the phase index.
    if (auto valid = validate_transfers(exchange->transfers); !valid) {
        return unexpected_with_context(
            valid.error(), {.activity = "validating exchange transfers", .phase = phase_index});
    }
    const auto slots = schedule_exchange_groups(exchange->transfers, phase_index,
                                                topology.tile_count(), staging, allocation_index);
    if (!slots) {
        return unexpected_with_context(
            slots.error(), {.activity = "scheduling exchange groups", .phase = phase_index});
    }
    const PhaseContext context{topology, allocation_index, phase_index, staging, records};
    auto phase = lower_phase(*slots, context);
    if (!phase) {
        return unexpected_with_context(
            phase.error(), {.activity = "lowering an exchange phase", .phase = phase_index});
    }
    return phase;
}

Result<void> check_topology_tiles(const Schedule& schedule, const exchange::Topology& topology) {
    // The topology must have at least as many tiles as the schedule uses.
    if (topology.tile_count() < schedule.tile_count) {
        return graph_error("exchange topology has too few tiles");
    }
    return {};
}

// Summary of how many exchange phases were lowered and how many launches they need.
void trace_lowered_exchanges(std::uint64_t phases, std::uint64_t launches) {
    trace::emit(trace::Level::Info, trace::COMPILER_TARGET, "lowered exchange schedule", [&] {
        return std::vector<trace::Field>{
            trace::field("phases", phases),
            trace::field("launches", launches),
        };
    });
}

Result<void> walk_exchange_phases(const Schedule& schedule, const exchange::Topology& topology,
                                  const AllocationIndex& allocation_index, GroupRecords records,
                                  const ExchangePhaseSink& sink) {
    VEXA_TRY(check_topology_tiles(schedule, topology));
    // Built once from all allocations and shared by every phase's lowering.
    const StagingCopies staging(schedule.allocations);
    std::uint64_t lowered = 0;
    std::uint64_t launches = 0;
    // Phases are lowered in order, and each is handed to sink at once; the first error from
    // lowering or the sink ends the walk, so the summary trace is emitted only after every phase
    // succeeds.
    for (std::uint64_t phase_index = 0; phase_index < schedule.phases.size(); ++phase_index) {
        if (!schedule.phases[phase_index].is_exchange()) {
            continue;
        }
        VEXA_TRY_ASSIGN(auto phase, lower_exchange_phase(schedule, topology, allocation_index,
                                                         staging, phase_index, records));
        ++lowered;
        // Sums per-phase launches, so a phase without slots adds 0.
        launches += phase.cost.launches;
        VEXA_TRY(sink(std::move(phase)));
    }
    trace_lowered_exchanges(lowered, launches);
    return {};
}

}  // namespace lowering

// Returns a copy of the tile's program, or a copy of INACTIVE_ROW for a tile that took no row in
// this epoch.
std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
    if (const auto program = tile_rows.find(tile); program != tile_rows.end()) {
        return program->second;
    }
    return std::vector<std::uint32_t>(INACTIVE_ROW.begin(), INACTIVE_ROW.end());
}

std::ostream& operator<<(std::ostream& os, ExchangeAddressing addressing) {
    switch (addressing) {
        case ExchangeAddressing::Relative:
            return os << "Relative";
        case ExchangeAddressing::Absolute:
            return os << "Absolute";
    }
    // Reached only for a value outside the named enumerators, which is printed as its number.
    return os << "ExchangeAddressing(" << static_cast<int>(addressing) << ')';
}

// The debug printers below back the trace fields and debug strings above, each printing the
// struct's fields by name.
std::ostream& operator<<(std::ostream& os, const ExchangeCost& cost) {
    return support::DebugStruct(os, "ExchangeCost")
        .field("launches", cost.launches)
        .field("estimated_cycles", cost.estimated_cycles)
        .field("payload_words", cost.payload_words)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const LoweredExchangeGroup& group) {
    return support::DebugStruct(os, "LoweredExchangeGroup")
        .field("source_tile", group.source_tile)
        .field("destination_tiles", group.destination_tiles)
        .field("tensor", group.tensor)
        .field("bytes", group.bytes)
        .field("addressing", group.addressing)
        .field("sender", group.sender)
        .field("receivers", group.receivers)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const LoweredExchangeEpoch& epoch) {
    return support::DebugStruct(os, "LoweredExchangeEpoch")
        .field("groups", epoch.groups)
        .field("tile_rows", epoch.tile_rows)
        .field("cost", epoch.cost)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const LoweredExchangePhase& phase) {
    return support::DebugStruct(os, "LoweredExchangePhase")
        .field("phase", phase.phase)
        .field("epochs", phase.epochs)
        .field("cost", phase.cost)
        .finish();
}

}  // namespace vexa
