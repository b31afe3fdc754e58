/*
 * Prints a schedule as text: a summary line, then each phase in the selected range with its
 * transfers or commands, then its allocations if asked. It counts the records that break the
 * schedule's rules. SchedulePrinter checks tile numbers against the tile count, tensor ids against
 * the names in the options, and staging phases against the phase list. Problems found while a
 * record is formatted are held in pending_ and written as "! " lines after that record's line by
 * print_problems, which also adds them to the count that print_schedule returns. The two
 * tensor_names functions build maps from tensor id to name, one from a graph and one from a
 * schedule.
 */
#include "vexa/tools/print.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "text_buffer.hpp"

namespace vexa::tools {
namespace {

// Half-open range: first_tile is included and tile_end is excluded.
bool tile_selected(std::uint32_t tile, const PrintOptions& options) {
    return tile >= options.first_tile && tile < options.tile_end;
}

// Prints the schedule's records and counts what breaks its rules.
class SchedulePrinter {
  public:
    SchedulePrinter(std::ostream& out, const Schedule& schedule, const PrintOptions& options)
        : text_(out), schedule_(schedule), options_(options) {}

    // Callable only on an rvalue. The loop stops at whichever comes first, the schedule's last
    // phase or phase_end, so a first_phase past the schedule prints no phases.
    std::size_t print() && {
        text_.line("schedule  tiles={} phases={} layouts={} allocations={}", schedule_.tile_count,
                   schedule_.phases.size(), schedule_.layouts.size(), schedule_.allocations.size());
        const std::uint64_t phase_count = schedule_.phases.size();
        for (std::uint64_t index = options_.first_phase;
             index < phase_count && index < options_.phase_end; ++index) {
            print_phase(index, schedule_.phases[index]);
        }
        if (options_.show_allocations) {
            print_allocations();
        }
        return problems_;
    }

  private:
    // A phase that is not an exchange is taken to be a compute phase. Its line counts every
    // command, including those the tile filter then hides.
    void print_phase(std::uint64_t index, const Phase& phase) {
        if (const auto* exchange = phase.exchange()) {
            text_.line("phase {:<6} exchange  transfers={}", index, exchange->transfers.size());
            for (const Transfer& transfer : exchange->transfers) {
                print_transfer(transfer);
            }
            return;
        }
        const auto* compute = phase.compute();
        text_.line("phase {:<6} compute   op={} commands={}", index, compute->op.value,
                   compute->commands.size());
        for (const KernelCommand& command : compute->commands) {
            print_command(command);
        }
    }

    // A transfer is shown when either end lies in the selected tiles, and both ends are then
    // checked against the tile count.
    void print_transfer(const Transfer& transfer) {
        if (!tile_selected(transfer.source_tile, options_) &&
            !tile_selected(transfer.destination_tile, options_)) {
            return;
        }
        text_.line("  transfer  {:>5} -> {:<5}  {:<24} {:>10} bytes", transfer.source_tile,
                   transfer.destination_tile, tensor(transfer.tensor), transfer.bytes);
        check_tile("transfer source", transfer.source_tile);
        check_tile("transfer destination", transfer.destination_tile);
        print_problems();
    }

    // Every tensor lookup happens while the line is built, so any unknown-tensor problem waits in
    // pending_ until print_problems runs after the line.
    void print_command(const KernelCommand& command) {
        if (!tile_selected(command.tile, options_)) {
            return;
        }
        std::string inputs;
        for (TensorId input : command.inputs) {
            if (!inputs.empty()) {
                inputs += ", ";
            }
            inputs += tensor(input);
        }
        const SpecializationKey& key = command.specialization;
        std::string line = fmt::format(
            "  command   tile {:>5}  {:<32} out {:<24} in [{}] shape={} workers={} role={} "
            "align={} args={}",
            command.tile, key.operation, tensor(command.output), inputs, key.shape,
            key.worker_count, key.role, key.alignment, command.arguments);
        // Each metadata entry is appended as name=value, in the order the container iterates.
        for (const auto& [name, value] : command.metadata) {
            line += fmt::format(" {}={}", name, value);
        }
        text_.line("{}", line);
        check_tile("command", command.tile);
        print_problems();
    }

    void print_allocations() {
        text_.line("allocations");
        for (const Allocation& allocation : schedule_.allocations) {
            // An allocation is listed only when its tile is selected and lifetimes_overlap reports
            // that its live range meets the selected phases.
            if (!tile_selected(allocation.tile, options_) ||
                !lifetimes_overlap(allocation.live_from, allocation.live_until,
                                   options_.first_phase, options_.phase_end)) {
                continue;
            }
            // The address is widened to 64 bits before the size is added, so the printed end
            // cannot wrap in a narrower address type.
            const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
            text_.line("  alloc     tile {:>5}  0x{:06x}..0x{:06x} {:>9} bytes  {:<12} {:<16} {}",
                       allocation.tile, allocation.address, end, allocation.size,
                       kind_text(allocation.kind),
                       lifetime_text(allocation.live_from, allocation.live_until),
                       tensor(allocation.tensor));
            check_tile("allocation", allocation.tile);
            check_staging_phase(allocation.kind);
            print_problems();
        }
    }

    std::string tensor(TensorId id) {
        bool known = true;
        std::string text = tensor_text(id, options_.tensor_names, known);
        if (!known) {
            problem(fmt::format("unknown tensor t{}", id.value));
        }
        return text;
    }

    void check_tile(std::string_view what, std::uint16_t tile) {
        if (tile >= schedule_.tile_count) {
            problem(fmt::format("{} tile {} is beyond the tile count {}", what, tile,
                                schedule_.tile_count));
        }
    }

    void check_staging_phase(const AllocationKind& kind) {
        const auto phase = kind.staging_phase();
        if (!phase) {
            return;
        }
        // The bound check comes first, so an out-of-range phase is reported without indexing past
        // the phase list.
        if (*phase >= schedule_.phases.size() || !schedule_.phases[*phase].is_exchange()) {
            problem(fmt::format("staging phase {} is not an exchange phase", *phase));
        }
    }

    // Problems found while formatting a record are printed after its line.
    void problem(std::string text) { pending_.push_back(std::move(text)); }

    // The count grows only here, so a problem is counted once it has been printed.
    void print_problems() {
        for (const std::string& text : pending_) {
            text_.line("! {}", text);
        }
        problems_ += pending_.size();
        pending_.clear();
    }

    TextBuffer text_;
    const Schedule& schedule_;
    const PrintOptions& options_;
    std::vector<std::string> pending_;
    std::size_t problems_ = 0;
};

}  // namespace

// Maps every graph tensor id to its name; if an id repeats, emplace keeps the first name.
std::map<TensorId, std::string> tensor_names(const Graph& graph) {
    std::map<TensorId, std::string> names;
    for (const auto& tensor : graph.tensors) {
        names.emplace(tensor.id, tensor.name);
    }
    return names;
}

std::map<TensorId, std::string> tensor_names(const Schedule& schedule) {
    // Only the tensors the schedule holds: a grid may name more than were made.
    std::vector<TensorId> held;
    held.reserve(schedule.allocations.size());
    for (const Allocation& allocation : schedule.allocations) {
        held.push_back(allocation.tensor);
    }
    // sort followed by unique drops duplicate ids, and the sorted order is what lower_bound below
    // needs.
    std::ranges::sort(held);
    const auto [end, last] = std::ranges::unique(held);
    held.erase(end, last);

    std::map<TensorId, std::string> names;
    for (const TensorNameGrid& grid : schedule.tensor_names) {
        // The walk starts at the first held id not below grid.first and stops at the first id for
        // which the grid gives no name. For example, with held {2, 5, 9} and grid.first 4 it tries
        // 5 and then 9. try_emplace lets an earlier grid's name win over a later one.
        for (auto it = std::ranges::lower_bound(held, grid.first); it != held.end(); ++it) {
            std::optional<std::string> name = tensor_name(grid, *it);
            if (!name) {
                break;
            }
            names.try_emplace(*it, std::move(*name));
        }
    }
    return names;
}

std::size_t print_schedule(std::ostream& out, const Schedule& schedule,
                           const PrintOptions& options) {
    return SchedulePrinter(out, schedule, options).print();
}

}  // namespace vexa::tools
