/*
 * Reduces a schedule, or a set of lowered tile programs, to counts and prints them as aligned
 * text. For a schedule, `summarize` passes each phase to `add_phase`, then walks the allocations,
 * marks every tile named in a `TileSet`, and counts records whose tile lies beyond the tile count.
 * For programs, `summarize_program` counts each program's step kinds and words, and gathers its
 * word arrays. The arrays are deduplicated first by address, then by content, once per program and
 * once across all programs. The `print_summary` overloads write the results through a
 * `TextBuffer`.
 */
#include "vexa/tools/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "text_buffer.hpp"

namespace vexa::tools {
namespace {

// Marks tiles as used; tiles beyond the tile count are kept apart so a bad tile number cannot
// grow the table without bound.
class TileSet {
  public:
    // One flag per tile below `tile_count`; a count of 0 gives an empty table, and every tile then
    // goes to `beyond_`.
    explicit TileSet(std::uint16_t tile_count) : used_(tile_count, false) {}

    void add(std::uint16_t tile) {
        // Out-of-range tiles go into a set, so ten records naming tile 9000 add one entry, not a
        // 9001-entry table.
        if (tile >= used_.size()) {
            beyond_.insert(tile);
            return;
        }
        used_[tile] = true;
    }

    std::uint64_t count() const {
        // Tiles beyond the count are included, so `tiles_used` can exceed `tile_count` when
        // records name bad tiles.
        std::uint64_t total = beyond_.size();
        for (const bool used : used_) {
            total += used ? 1 : 0;
        }
        return total;
    }

  private:
    std::vector<bool> used_;
    std::unordered_set<std::uint16_t> beyond_;
};

// A phase's commands mostly run one kernel, so each run of equal operation names costs one lookup
// (and one copy of the name) instead of one per command.
void count_operations(std::map<std::string, std::uint64_t>& counts,
                      std::span<const KernelCommand> commands) {
    // Each pass covers one run of equal names. For operations A, A, B, A this adds 2 to A, 1 to B,
    // then 1 to A again: three map lookups instead of four.
    for (std::size_t first = 0; first < commands.size();) {
        const SharedText& operation = commands[first].specialization.operation;
        std::size_t end = first + 1;
        while (end < commands.size() && commands[end].specialization.operation == operation) {
            ++end;
        }
        // The map key is built only once per run, from the first command's name.
        counts[operation.str()] += end - first;
        first = end;
    }
}

void add_phase(ScheduleSummary& summary, TileSet& tiles, const Phase& phase) {
    // A phase is treated as either an exchange or a compute phase; anything that is not an
    // exchange is read through `compute()`.
    if (const auto* exchange = phase.exchange()) {
        ++summary.exchange_phases;
        for (const Transfer& transfer : exchange->transfers) {
            ++summary.transfers;
            summary.bytes_moved += transfer.bytes;
            tiles.add(transfer.source_tile);
            tiles.add(transfer.destination_tile);
            // A transfer with both tiles out of range still counts as one record, not two.
            summary.records_beyond_tile_count += (transfer.source_tile >= summary.tile_count ||
                                                  transfer.destination_tile >= summary.tile_count)
                                                     ? 1
                                                     : 0;
        }
        return;
    }
    ++summary.compute_phases;
    count_operations(summary.commands_by_operation, phase.compute()->commands);
    for (const KernelCommand& command : phase.compute()->commands) {
        ++summary.commands;
        tiles.add(command.tile);
        summary.records_beyond_tile_count += command.tile >= summary.tile_count ? 1 : 0;
    }
}

using Words = std::vector<std::uint32_t>;

// Each word array once: arrays shared by many steps (the inactive row above all) are one array.
void keep_distinct_arrays(std::vector<const Words*>& arrays) {
    // Sorting the pointers makes equal addresses adjacent, so `unique` leaves one copy of each
    // shared array. Arrays with equal contents at different addresses are still counted separately
    // here.
    std::ranges::sort(arrays);
    const auto repeats = std::ranges::unique(arrays);
    arrays.erase(repeats.begin(), repeats.end());
}

// The number of distinct contents among distinct word arrays, by a hash of the words that
// compares contents only when two hashes are equal.
std::uint64_t count_distinct_contents(std::span<const Words* const> arrays) {
    // Equality compares the word contents, so two arrays whose hashes collide are still told
    // apart; the hash only chooses the bucket.
    struct Key {
        std::uint64_t hash = 0;
        const Words* words = nullptr;

        bool operator==(const Key& other) const { return *words == *other.words; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const { return key.hash; }
    };
    std::unordered_set<Key, KeyHash> distinct;
    distinct.reserve(arrays.size());
    for (const Words* words : arrays) {
        // FNV-1a over the words.
        std::uint64_t hash = 0xcbf29ce484222325ull;
        // Each whole 32-bit word is mixed in one step rather than byte by byte.
        for (const std::uint32_t word : *words) {
            hash = (hash ^ word) * 0x100000001b3ull;
        }
        // Nothing is inserted when an array with the same contents is already present, so the set
        // size is the number of distinct contents.
        distinct.insert(Key{hash, words});
    }
    return distinct.size();
}

// Counts one program's steps; adds its distinct word arrays to `all_arrays`.
ProgramSummary summarize_program(const LoweredTileProgram& program,
                                 std::vector<const Words*>& all_arrays,
                                 std::uint64_t& broken_steps) {
    ProgramSummary summary{.tile = program.tile, .steps = program.steps.size()};
    std::vector<const Words*> arrays;
    for (const LoweredTileStep& step : program.steps) {
        if (const auto* exchange = step.exchange()) {
            ++summary.exchange_steps;
            // An exchange step without a row adds no words and no array; it is counted as broken
            // instead.
            if (!exchange->row) {
                ++broken_steps;
                continue;
            }
            summary.words += exchange->row->size();
            arrays.push_back(exchange->row.get());
        } else if (const auto* compute = step.compute()) {
            ++summary.compute_steps;
            // A compute step without a command is broken but still counts as a compute step.
            broken_steps += compute->command ? 0 : 1;
        } else {
            ++summary.idle_steps;
        }
    }
    // Deduplicated within the program before being pooled. The pooled list can still repeat an
    // array shared by two programs; `summarize` deduplicates it again.
    keep_distinct_arrays(arrays);
    all_arrays.insert(all_arrays.end(), arrays.begin(), arrays.end());
    summary.distinct_rows = count_distinct_contents(arrays);
    return summary;
}

}  // namespace

ScheduleSummary summarize(const Schedule& schedule) {
    ScheduleSummary summary{.tile_count = schedule.tile_count};
    // Allocations mark tiles in the same set as the phases, so `tiles_used` covers both.
    TileSet tiles(schedule.tile_count);
    for (const Phase& phase : schedule.phases) {
        add_phase(summary, tiles, phase);
    }
    for (const Allocation& allocation : schedule.allocations) {
        ++summary.allocations;
        tiles.add(allocation.tile);
        summary.records_beyond_tile_count += allocation.tile >= schedule.tile_count ? 1 : 0;
        // Any kind that is not a home allocation is counted as staging.
        if (allocation.kind.is_home()) {
            ++summary.home_allocations;
            summary.home_bytes += allocation.size;
        } else {
            ++summary.staging_allocations;
            summary.staging_bytes += allocation.size;
        }
    }
    summary.tiles_used = tiles.count();
    return summary;
}

ProgramsSummary summarize(std::span<const LoweredTileProgram> programs) {
    ProgramsSummary summary;
    summary.programs.reserve(programs.size());
    std::vector<const Words*> all_arrays;
    for (const LoweredTileProgram& program : programs) {
        // `broken_steps` is accumulated across programs through the reference.
        summary.programs.push_back(summarize_program(program, all_arrays, summary.broken_steps));
        summary.steps += summary.programs.back().steps;
        summary.words += summary.programs.back().words;
    }
    // The pooled arrays are deduplicated again, so an array shared by several programs counts once
    // in the overall `distinct_rows`.
    keep_distinct_arrays(all_arrays);
    summary.distinct_rows = count_distinct_contents(all_arrays);
    return summary;
}

void print_summary(std::ostream& out, const ScheduleSummary& summary) {
    TextBuffer text(out);
    // Kernel operation names can be longer than the usual name column; the column widens to keep
    // the counts aligned.
    std::size_t width = 32;
    // The extra 3 covers the two-space indent the operation rows get plus at least one space of
    // padding. A 40-character name widens the column to 43.
    for (const auto& entry : summary.commands_by_operation) {
        width = std::max(width, entry.first.size() + 3);
    }
    const auto row = [&text, width](std::string_view name, std::uint64_t value) {
        text.line("{:<{}} {:>14}", name, width, value);
    };
    row("tile count", summary.tile_count);
    row("tiles used", summary.tiles_used);
    // The total phase count is derived, not stored.
    row("phases", summary.compute_phases + summary.exchange_phases);
    row("compute phases", summary.compute_phases);
    row("exchange phases", summary.exchange_phases);
    row("commands", summary.commands);
    for (const auto& [operation, count] : summary.commands_by_operation) {
        row(fmt::format("  {}", operation), count);
    }
    row("transfers", summary.transfers);
    row("bytes moved", summary.bytes_moved);
    row("allocations", summary.allocations);
    row("home allocations", summary.home_allocations);
    row("home bytes", summary.home_bytes);
    row("staging allocations", summary.staging_allocations);
    row("staging bytes", summary.staging_bytes);
    // The warning line appears only when some record is out of range, so a clean schedule prints
    // just the table.
    if (summary.records_beyond_tile_count > 0) {
        text.line("! {} records name a tile beyond the tile count {}",
                  summary.records_beyond_tile_count, summary.tile_count);
    }
}

void print_summary(std::ostream& out, const ProgramsSummary& summary) {
    TextBuffer text(out);
    // The programs table uses a fixed 32-column name field, since its labels are constant.
    text.line("{:<32} {:>14}", "programs", summary.programs.size());
    text.line("{:<32} {:>14}", "steps", summary.steps);
    text.line("{:<32} {:>14}", "exchange words", summary.words);
    text.line("{:<32} {:>14}", "distinct rows", summary.distinct_rows);
    text.line("{:>6} {:>10} {:>10} {:>10} {:>10} {:>12} {:>10}", "tile", "steps", "exchange",
              "compute", "idle", "words", "distinct");
    for (const ProgramSummary& program : summary.programs) {
        text.line("{:>6} {:>10} {:>10} {:>10} {:>10} {:>12} {:>10}", program.tile, program.steps,
                  program.exchange_steps, program.compute_steps, program.idle_steps, program.words,
                  program.distinct_rows);
    }
    // An empty set still prints the totals and the column headings before this note.
    if (summary.programs.empty()) {
        text.line("! no programs");
    }
    if (summary.broken_steps > 0) {
        text.line("! {} steps have no words or command", summary.broken_steps);
    }
}

}  // namespace vexa::tools
