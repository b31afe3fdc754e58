/*
 * Turns a schedule summary and a programs summary into what the tool reports: aligned text rows or
 * an ordered JSON object. Both program reports first add up the exchange, compute and idle step
 * counts of every program, while the step, word, distinct-row and broken-step totals arrive
 * already counted in the summary. With per-tile output the text path hands over to the library's
 * own table, whereas the JSON path keeps the totals and appends one object per program under
 * "tiles".
 */
#include "report.hpp"

#include <iomanip>
#include <string_view>

namespace vexa::cli {
namespace {

// Sums over every program of the three kinds of step each one counts.
struct ProgramTotals {
    std::uint64_t exchange_steps = 0;
    std::uint64_t compute_steps = 0;
    std::uint64_t idle_steps = 0;
};

// Adds field by field over the programs; with no programs every total stays 0.
ProgramTotals totals(const tools::ProgramsSummary& programs) {
    ProgramTotals sum;
    for (const tools::ProgramSummary& program : programs.programs) {
        sum.exchange_steps += program.exchange_steps;
        sum.compute_steps += program.compute_steps;
        sum.idle_steps += program.idle_steps;
    }
    return sum;
}

// Aligned with the library's tables.
void row(std::ostream& out, std::string_view name, std::uint64_t value) {
    // The name is padded to 32 columns, then a space, then the value right-aligned in 14. Only the
    // widths reset after each write; std::left and std::right persist, so `out` is left
    // right-aligned for whatever the caller prints next.
    out << std::left << std::setw(32) << name << ' ' << std::right << std::setw(14) << value
        << '\n';
}

}  // namespace

void print_summary(std::ostream& out, const tools::ProgramsSummary& programs, bool per_tile) {
    // In per-tile mode only the library's table is printed: neither the total rows nor the
    // broken-step warning appear.
    if (per_tile) {
        tools::print_summary(out, programs);
        return;
    }
    const ProgramTotals sum = totals(programs);
    row(out, "programs", programs.programs.size());
    row(out, "steps", programs.steps);
    row(out, "exchange steps", sum.exchange_steps);
    row(out, "compute steps", sum.compute_steps);
    row(out, "idle steps", sum.idle_steps);
    row(out, "exchange words", programs.words);
    row(out, "distinct rows", programs.distinct_rows);
    // The warning appears only when some step is broken, so a clean summary prints exactly seven
    // rows.
    if (programs.broken_steps > 0) {
        out << "! " << programs.broken_steps << " steps have no words or command\n";
    }
}

nlohmann::ordered_json summary_json(const tools::ScheduleSummary& schedule) {
    // ordered_json keeps the keys in the order written here. "phases" is derived as compute plus
    // exchange phases, so 3 and 2 give 5.
    return {{"tile_count", schedule.tile_count},
            {"tiles_used", schedule.tiles_used},
            {"phases", schedule.compute_phases + schedule.exchange_phases},
            {"compute_phases", schedule.compute_phases},
            {"exchange_phases", schedule.exchange_phases},
            {"commands", schedule.commands},
            {"commands_by_operation", schedule.commands_by_operation},
            {"transfers", schedule.transfers},
            {"bytes_moved", schedule.bytes_moved},
            {"allocations", schedule.allocations},
            {"home_allocations", schedule.home_allocations},
            {"home_bytes", schedule.home_bytes},
            {"staging_allocations", schedule.staging_allocations},
            {"staging_bytes", schedule.staging_bytes},
            {"records_beyond_tile_count", schedule.records_beyond_tile_count}};
}

nlohmann::ordered_json summary_json(const tools::ProgramsSummary& programs, bool per_tile) {
    const ProgramTotals sum = totals(programs);
    nlohmann::ordered_json json{{"programs", programs.programs.size()},
                                {"steps", programs.steps},
                                {"exchange_steps", sum.exchange_steps},
                                {"compute_steps", sum.compute_steps},
                                {"idle_steps", sum.idle_steps},
                                {"exchange_words", programs.words},
                                {"distinct_rows", programs.distinct_rows},
                                {"broken_steps", programs.broken_steps}};
    if (per_tile) {
        // The assignment returns a reference to the new "tiles" member, so each push lands in
        // `json` itself, after "broken_steps".
        nlohmann::ordered_json& tiles = json["tiles"] = nlohmann::ordered_json::array();
        for (const tools::ProgramSummary& program : programs.programs) {
            tiles.push_back({{"tile", program.tile},
                             {"steps", program.steps},
                             {"exchange_steps", program.exchange_steps},
                             {"compute_steps", program.compute_steps},
                             {"idle_steps", program.idle_steps},
                             {"exchange_words", program.words},
                             {"distinct_rows", program.distinct_rows}});
        }
    }
    return json;
}

}  // namespace vexa::cli
