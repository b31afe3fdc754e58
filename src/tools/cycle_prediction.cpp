/*
 * Predicts a schedule's cycle count phase by phase. A compute phase costs as much as its busiest
 * tile, whose commands are priced by `command_cycles` and added up. An exchange phase takes the
 * estimated cycles of the `exchange_costs` entry for that phase, or 0 when it has none.
 * predict_cycles keeps one PhaseCycles per phase and folds each into totals split into exchange
 * and compute; CyclePrediction::between sums a range of those phases again, and
 * print_cycle_prediction prints the totals, their shares and one line per section. Every sum
 * saturates at the largest uint64 instead of wrapping.
 */
#include "vexa/tools/cycle_prediction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "text_buffer.hpp"

namespace vexa::tools {
namespace {

// Stops at the maximum instead of wrapping. When `a` is greater than max - b, the result is max:
// adding 10 to max - 5 gives max, not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// A phase's cycles go into exactly one of the exchange and compute parts, and always into the
// total. So the two parts add up to the total unless one of the sums saturated.
void add_phase(CycleTotals& totals, const device::PhaseCycles& phase) {
    std::uint64_t& part = phase.exchange ? totals.exchange_cycles : totals.compute_cycles;
    part = saturating_add(part, phase.cycles);
    totals.total_cycles = saturating_add(totals.total_cycles, phase.cycles);
}

// "12.3%" of `total`; "-" when the total is 0.
std::string share(std::uint64_t part, std::uint64_t total) {
    if (total == 0) {
        return "-";
    }
    // Part 123 of a total of 1000 prints as "12.3%".
    return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(total));
}

// The cycles of the busiest tile's commands in compute phase `phase`; `tile_cycles` is scratch of
// one entry per tile.
std::expected<std::uint64_t, UnpricedCommand> busiest_tile_cycles(
    const Phase::Compute& compute, std::uint64_t phase, const CommandCycles& command_cycles,
    std::vector<std::uint64_t>& tile_cycles) {
    // The scratch is shared by every phase, so it is cleared first; otherwise one phase's tile
    // cycles would carry into the next phase.
    std::ranges::fill(tile_cycles, 0);
    std::uint64_t busiest = 0;
    for (const KernelCommand& command : compute.commands) {
        // A command on a tile at or past the schedule's tile count is skipped, so it is neither
        // priced nor counted.
        if (command.tile >= tile_cycles.size()) {
            continue;
        }
        // The first command without a price ends the whole prediction. The error names the phase,
        // the tile, the operation and whether the command has a shape.
        const auto cycles = command_cycles(command);
        if (!cycles) {
            return std::unexpected(
                UnpricedCommand{.phase = phase,
                                .tile = command.tile,
                                .operation = command.specialization.operation.str(),
                                .has_shape = !command.specialization.shape.empty()});
        }
        // A tile's commands in one phase add up, and the phase costs its busiest tile. If tile 0
        // runs 100 and 50 cycles and tile 1 runs 120, the result is 150.
        std::uint64_t& busy = tile_cycles[command.tile];
        busy = saturating_add(busy, *cycles);
        busiest = std::max(busiest, busy);
    }
    return busiest;
}

}  // namespace

// Sums the recorded phases in [first, end). `end` is clamped to the phase count, so a section that
// runs past the schedule still works; a `first` at or beyond `end` gives all zeros.
CycleTotals CyclePrediction::between(std::uint64_t first, std::uint64_t end) const {
    CycleTotals sum;
    end = std::min<std::uint64_t>(end, phases.size());
    for (std::uint64_t index = first; index < end; ++index) {
        add_phase(sum, phases[index]);
    }
    return sum;
}

std::expected<CyclePrediction, UnpricedCommand> predict_cycles(
    const Schedule& schedule, std::span<const ExchangePhaseCost> exchange_costs,
    const CommandCycles& command_cycles) {
    CyclePrediction prediction;
    prediction.phases.reserve(schedule.phases.size());
    // One scratch entry per tile, allocated once and reused by every compute phase.
    std::vector<std::uint64_t> tile_cycles(schedule.tile_count, 0);
    // A single cursor walks `exchange_costs` forward. So the costs must be in ascending phase
    // order: an entry that follows a later phase's entry is never reached.
    auto cost = exchange_costs.begin();
    for (std::uint64_t index = 0; index < schedule.phases.size(); ++index) {
        // Every phase starts as an exchange phase with 0 cycles. Any phase that is not compute
        // stays counted as exchange.
        device::PhaseCycles phase{.phase = index, .exchange = true};
        if (const Phase::Compute* compute = schedule.phases[index].compute()) {
            phase.exchange = false;
            auto cycles = busiest_tile_cycles(*compute, index, command_cycles, tile_cycles);
            if (!cycles) {
                return std::unexpected(std::move(cycles.error()));
            }
            phase.cycles = *cycles;
        } else {
            // Skips the costs of earlier phases that had no exchange phase to match.
            while (cost != exchange_costs.end() && cost->phase < index) {
                ++cost;
            }
            // An exchange phase with no cost entry keeps 0 cycles and adds nothing to the totals.
            if (cost != exchange_costs.end() && cost->phase == index) {
                phase.cycles = cost->cost.estimated_cycles;
            }
        }
        // The totals are built up here as the phases are recorded, so between(0, phases.size())
        // gives the same totals as long as nothing saturated.
        add_phase(prediction.totals, phase);
        prediction.phases.push_back(phase);
    }
    return prediction;
}

void print_cycle_prediction(std::ostream& out, const CyclePrediction& prediction,
                            std::span<const PhaseSection> sections) {
    TextBuffer text(out);
    const CycleTotals& totals = prediction.totals;
    text.line("{:<32} {:>14}", "predicted cycles", totals.total_cycles);
    text.line("{:<32} {:>14}  {}", "  exchange", totals.exchange_cycles,
              share(totals.exchange_cycles, totals.total_cycles));
    text.line("{:<32} {:>14}  {}", "  compute", totals.compute_cycles,
              share(totals.compute_cycles, totals.total_cycles));
    // Each section gets its own total and its exchange share, summed again from the recorded
    // phases over its [first_phase, end_phase).
    for (const PhaseSection& section : sections) {
        const CycleTotals part = prediction.between(section.first_phase, section.end_phase);
        text.line("{:<32} {:>14}  exchange {}", "  " + section.name, part.total_cycles,
                  share(part.exchange_cycles, part.total_cycles));
    }
}

}  // namespace vexa::tools
