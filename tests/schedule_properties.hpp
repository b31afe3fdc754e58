// The soundness property every planner's schedule must have: no two live allocations of one tile
// share a byte, the schedule and its lowering on the m420 topology pass the verifier.
//
//   EXPECT_TRUE(properties::is_sound(plan->schedule)) << config;
//
// Two allocations conflict when they are on the same tile, their byte ranges intersect and their
// lifetimes [live_from, live_until) overlap. A staging region is taken as live from the exchange
// phase it receives in through phase `live_until` itself, in which the lowering still lets a
// kernel read it. Two sharings are deliberate in some planners and are accepted only where a test
// asks for them (`SoundnessRules`).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa::properties {

struct SoundnessRules {
    // A home region lying wholly inside another home region of the same tile, in bytes and in
    // lifetime, is a view of it (a head slice inside its shard, an accumulator part's record
    // inside its output block), not a second buffer.
    bool nested_homes_alias = false;
    // A home region with `live_from` 0 and a finite `live_until` is live from the first phase
    // that uses its tensor on its tile (a stacked layer's buffers keep `live_from` 0).
    bool homes_live_from_first_use = false;
};

namespace detail {

struct Live {
    const Allocation* allocation = nullptr;
    std::uint64_t from = 0;
    std::uint64_t until = 0;
};

inline std::uint64_t location_key(TensorId tensor, std::uint16_t tile) {
    return (tensor.value << 16) ^ tile;
}

// The first phase that reads, writes, sends or receives each tensor on each tile.
inline std::unordered_map<std::uint64_t, std::uint64_t> first_uses(const Schedule& schedule) {
    std::unordered_map<std::uint64_t, std::uint64_t> first;
    for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
        const Phase& p = schedule.phases[phase];
        if (const Phase::Compute* compute = p.compute()) {
            for (const KernelCommand& command : compute->commands) {
                first.try_emplace(location_key(command.output, command.tile), phase);
                for (TensorId input : command.inputs) {
                    first.try_emplace(location_key(input, command.tile), phase);
                }
            }
        } else if (const Phase::Exchange* exchange = p.exchange()) {
            for (const Transfer& transfer : exchange->transfers) {
                first.try_emplace(location_key(transfer.tensor, transfer.source_tile), phase);
                first.try_emplace(location_key(transfer.tensor, transfer.destination_tile), phase);
            }
        }
    }
    return first;
}

inline std::uint64_t effective_from(const Allocation& allocation, const SoundnessRules& rules,
                                    const std::unordered_map<std::uint64_t, std::uint64_t>& uses) {
    if (const auto staged = allocation.kind.staging_phase()) {
        return std::max(allocation.live_from, *staged);
    }
    if (rules.homes_live_from_first_use && allocation.live_from == 0 &&
        allocation.live_until != END_OF_PROGRAM) {
        const auto use = uses.find(location_key(allocation.tensor, allocation.tile));
        return use == uses.end() ? allocation.live_until : use->second;
    }
    return allocation.live_from;
}

// A kernel of phase `live_until` may still read a staging region.
inline std::uint64_t effective_until(const Allocation& allocation) {
    if (allocation.kind.is_home() || allocation.live_until == END_OF_PROGRAM) {
        return allocation.live_until;
    }
    return allocation.live_until + 1;
}

// True when `inner` is a home lying wholly inside the home `outer`, in bytes and in lifetime.
inline bool view_of(const Live& inner, const Live& outer) {
    const Allocation& i = *inner.allocation;
    const Allocation& o = *outer.allocation;
    return i.kind.is_home() && o.kind.is_home() && o.address <= i.address &&
           std::uint64_t{i.address} + i.size <= std::uint64_t{o.address} + o.size &&
           outer.from <= inner.from && inner.until <= outer.until;
}

}  // namespace detail

// Success, or the first conflicting pair of allocations or the lowering's error.
inline ::testing::AssertionResult is_sound(const Schedule& schedule, SoundnessRules rules = {}) {
    const auto uses = rules.homes_live_from_first_use
                          ? detail::first_uses(schedule)
                          : std::unordered_map<std::uint64_t, std::uint64_t>{};
    std::map<std::uint16_t, std::vector<detail::Live>> by_tile;
    for (const Allocation& allocation : schedule.allocations) {
        const std::uint64_t from = detail::effective_from(allocation, rules, uses);
        const std::uint64_t until = detail::effective_until(allocation);
        if (allocation.size != 0 && from < until) {
            by_tile[allocation.tile].push_back({&allocation, from, until});
        }
    }
    for (auto& [tile, live] : by_tile) {
        std::ranges::sort(live, {}, [](const detail::Live& x) { return x.allocation->address; });
        for (std::size_t i = 0; i < live.size(); ++i) {
            const Allocation& a = *live[i].allocation;
            const std::uint64_t a_end = std::uint64_t{a.address} + a.size;
            for (std::size_t j = i + 1; j < live.size() && live[j].allocation->address < a_end;
                 ++j) {
                const Allocation& b = *live[j].allocation;
                if (!lifetimes_overlap(live[i].from, live[i].until, live[j].from, live[j].until)) {
                    continue;
                }
                if (rules.nested_homes_alias &&
                    (detail::view_of(live[i], live[j]) || detail::view_of(live[j], live[i]))) {
                    continue;
                }
                std::ostringstream text;
                text << "overlapping live allocations on tile " << tile << ":\n  " << a << "\n  "
                     << b;
                return ::testing::AssertionFailure() << text.str();
            }
        }
    }
    const VerifyReport schedule_report = verify_schedule(schedule);
    if (!schedule_report.ok()) {
        return ::testing::AssertionFailure() << "schedule verification failed:\n"
                                             << schedule_report;
    }
    Result<std::vector<LoweredTileProgram>> programs =
        lower_tile_programs(schedule, exchange::Topology::m420());
    if (!programs) {
        return ::testing::AssertionFailure() << "lowering failed: " << programs.error();
    }
    const VerifyReport programs_report =
        verify_programs(schedule, *programs, exchange::Topology::m420());
    if (!programs_report.ok()) {
        return ::testing::AssertionFailure() << "program verification failed:\n" << programs_report;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vexa::properties
