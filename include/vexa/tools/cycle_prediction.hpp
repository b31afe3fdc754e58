// The predicted cycles of a schedule, phase by phase, without running it: a compute phase lasts
// as long as its busiest tile's kernels (the kernel catalogue's cost of each command), an exchange
// phase as long as its lowering's estimate. The device's run counts the same two quantities from
// the programs themselves, so the prediction and a run agree.
//
//   auto lowered = lower_tile_programs_with_costs(schedule, exchange::Topology::m420());
//   auto predicted = tools::predict_cycles(schedule, lowered->exchange_costs);
//   tools::print_cycle_prediction(std::cout, *predicted, {{"layer 0", 0, 40}});
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "vexa/device/run.hpp"
#include "vexa/lowering/tile_programs.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/tools/timeline.hpp"

namespace vexa::tools {

struct CycleTotals {
    std::uint64_t exchange_cycles = 0;
    std::uint64_t compute_cycles = 0;
    std::uint64_t total_cycles = 0;

    bool operator==(const CycleTotals&) const = default;
};

struct CyclePrediction {
    // One per phase of the schedule, in order.
    std::vector<device::PhaseCycles> phases;
    CycleTotals totals;

    // The totals of phases [first, end) (clamped to the schedule's phases).
    CycleTotals between(std::uint64_t first, std::uint64_t end) const;

    bool operator==(const CyclePrediction&) const = default;
};

// A named run of phases [first_phase, end_phase), such as one layer of an encoder stack.
struct PhaseSection {
    std::string name;
    std::uint64_t first_phase = 0;
    std::uint64_t end_phase = 0;

    bool operator==(const PhaseSection&) const = default;
};

// Predicts every phase's cycles; `exchange_costs` holds one cost per exchange phase (an exchange
// phase without one lasts 0 cycles). Fails with the first command whose cycles `command_cycles`
// cannot derive (a GEMM planned without its shapes), as the timeline does. Commands on tiles
// beyond the tile count are left out.
[[nodiscard]] std::expected<CyclePrediction, UnpricedCommand> predict_cycles(
    const Schedule& schedule, std::span<const ExchangePhaseCost> exchange_costs,
    const CommandCycles& command_cycles = default_command_cycles);

// "predicted cycles  N", then its exchange and compute parts with their shares of the total, then
// one row per section: its cycles and the exchange share of them.
void print_cycle_prediction(std::ostream& out, const CyclePrediction& prediction,
                            std::span<const PhaseSection> sections);

}  // namespace vexa::tools
