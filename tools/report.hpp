// What the `vexa` tool says about a schedule and its programs: the summaries as text or as one
// JSON object. Program summaries show totals; the row of every tile only when asked, since a
// whole board has 1472 of them.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>

#include "vexa/tools/summary.hpp"

namespace vexa::cli {

// The programs' totals or, with `per_tile`, the library's table of every tile.
void print_summary(std::ostream& out, const tools::ProgramsSummary& programs, bool per_tile);

nlohmann::ordered_json summary_json(const tools::ScheduleSummary& schedule);
nlohmann::ordered_json summary_json(const tools::ProgramsSummary& programs, bool per_tile);

}  // namespace vexa::cli
