/*
 * Prints lowered per-tile programs as a text listing and counts the problems it notices.
 * ProgramPrinter skips programs outside the selected tile range and steps outside the selected
 * phase range. It writes one line per exchange, compute or idle step, and when asked, each
 * exchange word with its decoded instruction. Each problem is written as a "! " line near the
 * record it concerns and counted, and print_programs returns the count.
 */
#include "vexa/tools/print.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text_buffer.hpp"
#include "vexa/exchange/decode.hpp"

namespace vexa::tools {
namespace {

// The text of one exchange instruction word in the listing: the raw word, then its instruction.
std::string exchange_word_text(std::uint32_t word) {
    return fmt::format("0x{:08x}  {}", word, exchange::to_string(exchange::decode(word)));
}

class ProgramPrinter {
  public:
    // The printer keeps a reference to the options, so they must outlive it; print_programs only
    // ever uses a temporary.
    ProgramPrinter(std::ostream& out, const PrintOptions& options)
        : text_(out), options_(options) {}

    // Callable only on an rvalue, so a printer prints one set of programs. An empty span is itself
    // counted as a problem. The tile range is half-open: first_tile is included and tile_end is
    // excluded.
    std::size_t print(std::span<const LoweredTileProgram> programs) && {
        if (programs.empty()) {
            problem("no programs");
        }
        for (const LoweredTileProgram& program : programs) {
            if (program.tile < options_.first_tile || program.tile >= options_.tile_end) {
                continue;
            }
            print_program(program);
        }
        return problems_;
    }

  private:
    // The program line, and the problem for a program without steps, appear for every selected
    // tile even when the phase range hides all of its steps. A step of none of the three kinds
    // prints nothing.
    void print_program(const LoweredTileProgram& program) {
        text_.line("program tile {}  steps={}", program.tile, program.steps.size());
        if (program.steps.empty()) {
            problem(fmt::format("tile {} has no steps", program.tile));
        }
        for (std::size_t index = 0; index < program.steps.size(); ++index) {
            const LoweredTileStep& step = program.steps[index];
            if (const auto* exchange = step.exchange()) {
                print_exchange(index, *exchange);
            } else if (const auto* compute = step.compute()) {
                print_compute(index, *compute);
            } else if (const auto* idle = step.idle_compute()) {
                print_idle(index, *idle);
            }
        }
    }

    // Half-open, like the tile range: first_phase is included and phase_end is excluded.
    bool phase_selected(std::uint64_t phase) const {
        return phase >= options_.first_phase && phase < options_.phase_end;
    }

    void print_exchange(std::size_t index, const LoweredTileStep::Exchange& step) {
        if (!phase_selected(step.phase)) {
            return;
        }
        // An exchange step without a row still gets its line, without a word count, before the
        // problem is reported.
        if (!step.row) {
            text_.line("  step {:<6} exchange  phase {:<6} epoch {}", index, step.phase,
                       step.epoch);
            problem(fmt::format("step {} has no exchange words", index));
            return;
        }
        text_.line("  step {:<6} exchange  phase {:<6} epoch {:<3} words={}", index, step.phase,
                   step.epoch, step.row->size());
        if (!options_.show_words) {
            return;
        }
        const std::vector<std::uint32_t>& words = *step.row;
        for (std::size_t word = 0; word < words.size(); ++word) {
            text_.line("    {:>6}  {}", word, exchange_word_text(words[word]));
        }
    }

    void print_compute(std::size_t index, const LoweredTileStep::Compute& step) {
        // Without a command there is no phase to filter on, so this step is listed and reported
        // whatever the phase range.
        if (!step.command) {
            text_.line("  step {:<6} compute", index);
            problem(fmt::format("step {} has no command", index));
            return;
        }
        const LoweredComputeCommand& command = *step.command;
        if (!phase_selected(command.phase)) {
            return;
        }
        std::string inputs;
        // Each input is paired with the address at the same index. Addresses beyond the inputs are
        // not printed, a missing address is left out, and the mismatch is reported after the line.
        for (std::size_t input = 0; input < command.inputs.size(); ++input) {
            if (!inputs.empty()) {
                inputs += ", ";
            }
            inputs += tensor(command.inputs[input]);
            if (input < command.input_addresses.size()) {
                inputs += fmt::format(" @0x{:06x}", command.input_addresses[input]);
            }
        }
        text_.line(
            "  step {:<6} compute   phase {:<6} op {:<6} {:<32} out {} @0x{:06x}  in [{}] args={}",
            index, command.phase, command.op.value, command.specialization.operation,
            tensor(command.output), command.output_address, inputs, command.arguments);
        if (command.input_addresses.size() != command.inputs.size()) {
            problem(fmt::format("step {} has {} inputs but {} input addresses", index,
                                command.inputs.size(), command.input_addresses.size()));
        }
        // Unknown-tensor problems raised by tensor() wait in pending_ until now, so they follow
        // the compute line rather than precede it.
        print_pending();
    }

    void print_idle(std::size_t index, const LoweredTileStep::IdleCompute& step) {
        if (!phase_selected(step.phase)) {
            return;
        }
        text_.line("  step {:<6} idle      phase {:<6} op {}", index, step.phase, step.op.value);
    }

    // When tensor_text leaves known false, the problem is queued rather than printed, because the
    // line that uses this text has not been written yet.
    std::string tensor(TensorId id) {
        bool known = true;
        std::string text = tensor_text(id, options_.tensor_names, known);
        if (!known) {
            pending_.push_back(fmt::format("unknown tensor t{}", id.value));
        }
        return text;
    }

    void print_pending() {
        for (const std::string& text : pending_) {
            problem(text);
        }
        pending_.clear();
    }

    void problem(const std::string& text) {
        text_.line("! {}", text);
        ++problems_;
    }

    TextBuffer text_;
    const PrintOptions& options_;
    std::vector<std::string> pending_;
    std::size_t problems_ = 0;
};

}  // namespace

std::size_t print_programs(std::ostream& out, std::span<const LoweredTileProgram> programs,
                           const PrintOptions& options) {
    return ProgramPrinter(out, options).print(programs);
}

}  // namespace vexa::tools
