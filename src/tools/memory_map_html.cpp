/*
 * Writes one HTML page that shows a schedule's data memory use per tile and phase. It computes the
 * memory report, reduces it to a HeatGrid of at most `max_cells` cells, and embeds page data as
 * JSON in a script element. That data holds the grid, the allocations in use at each cell's
 * busiest tile and phase, and the names of those allocations' tensors as numbered templates. The
 * page's script draws the heat map from the grid. On a click it rebuilds that tile's map at that
 * phase and throws if the union of its allocations differs from the cell's bytes. The grid must
 * exist before the allocations are chosen, and the allocations must be chosen before the names,
 * because each step reads what the one before it produced.
 */
#include "vexa/tools/memory_map_html.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/arithmetic.hpp"
#include "vexa/target/machine.hpp"
#include "vexa/tools/memory_report.hpp"

namespace vexa::tools {
namespace {

using nlohmann::json;

// Replaces &, <, > and " with their entities and passes every other character through, including a
// single quote. The result can go into element text or a double-quoted attribute; the page uses it
// for the title in both <title> and <h1>.
std::string escape_html(std::string_view text) {
    std::string escaped;
    // Sized for the common case where nothing needs escaping; each entity only grows the string.
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// JSON that may sit inside a <script> element: no "</" can close it early.
std::string script_safe(const json& data) {
    // Compact dump with no indentation. Non-ASCII is kept as UTF-8, and invalid UTF-8 becomes
    // U+FFFD instead of throwing, so one bad tensor name cannot stop the page from being written.
    std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        safe += text[i];
        // A "</" can only occur inside a JSON string, where "\/" is a valid escape for "/".
        // JSON.parse on the page therefore yields the same text, while "a</script>" is written as
        // "a<\/script>".
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            safe += '\\';
        }
    }
    return safe;
}

using support::ceil_div;

// The heat map: cells of consecutive tiles x consecutive phases, a row per group of tiles, each
// holding the most bytes in use on one tile at one phase of it and where that is, as the offset
// (tile - first tile) * phases_per_cell + (phase - first phase).
struct HeatGrid {
    // How many consecutive tiles one row of cells covers; at least 1.
    std::uint64_t tiles_per_cell = 1;
    // How many consecutive phases one column of cells covers.
    std::uint64_t phases_per_cell = 1;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    // Row-major, rows * columns entries, with 0 for a cell where nothing is in use; the page's
    // cellAt indexes it the same way.
    std::vector<std::uint64_t> bytes;
    // Offset of the busiest tile and phase within the cell, meaningful only where bytes is
    // nonzero.
    std::vector<std::uint64_t> at;

    // The row is cell / columns, and the tile within the row is at / phases_per_cell. With 4 tiles
    // and 3 phases per cell, 10 columns, cell 23 and at 7, the row is 2 and the tile is 2 * 4 + 7
    // / 3 = 10.
    std::uint64_t tile_of(std::size_t cell) const {
        return cell / columns * tiles_per_cell + at[cell] / phases_per_cell;
    }
    // Same example: column 23 % 10 = 3, so the phase is 3 * 3 + 7 % 3 = 10.
    std::uint64_t phase_of(std::size_t cell) const {
        return cell % columns * phases_per_cell + at[cell] % phases_per_cell;
    }
};

// One cell per tile and phase when they fit `max_cells`, else squares of the least side that do.
HeatGrid empty_grid(std::uint64_t tiles, std::uint64_t phases, std::size_t max_cells) {
    // A budget of at least 1 keeps the division below from dividing by zero when `max_cells` is 0.
    const std::uint64_t budget = std::max<std::size_t>(max_cells, 1);
    const auto cells = [&](std::uint64_t side) {
        return ceil_div(tiles, side) * ceil_div(phases, side);
    };
    // The square side at which tiles * phases / side² equals the budget. Rounding each axis up can
    // still overshoot, so the loop below steps the side up until the count fits. With 1000 tiles,
    // 3000 phases and a budget of 100000, sqrt(30) gives 5, and 200 * 600 = 120000 is too many.
    // Side 6 gives 167 * 500 = 83500, which fits.
    auto side = static_cast<std::uint64_t>(std::sqrt(
        static_cast<double>(tiles) * static_cast<double>(phases) / static_cast<double>(budget)));
    // With no tiles or no phases the estimate is 0; side 1 gives zero cells, which always fits.
    side = std::max<std::uint64_t>(side, 1);
    while (cells(side) > budget) {
        ++side;
    }
    // Each axis is capped by its own length, so a narrow dimension is not padded. With 2 tiles,
    // 1000000 phases and a budget of 1000, the side grows to 1000, giving 2 tiles per cell, 1000
    // phases per cell and 1 row of 1000 columns.
    HeatGrid grid{
        .tiles_per_cell = std::clamp<std::uint64_t>(side, 1, std::max<std::uint64_t>(tiles, 1)),
        .phases_per_cell = std::min(side, phases)};
    grid.rows = ceil_div(tiles, grid.tiles_per_cell);
    grid.columns = ceil_div(phases, grid.phases_per_cell);
    grid.bytes.assign(grid.rows * grid.columns, 0);
    grid.at.assign(grid.rows * grid.columns, 0);
    return grid;
}

// Every step of every tile raises the cells it spans; a cell keeps its first maximum (the lowest
// tile, then the earliest phase).
HeatGrid heat_grid(const MemoryReport& report, std::uint16_t tile_count, std::size_t max_cells) {
    // Tiles must be counted against the schedule's tile count, because the grid and the page both
    // size themselves from it.
    HeatGrid grid = empty_grid(tile_count, report.phase_count, max_cells);
    for (const TileMemory& memory : report.tiles) {
        // A tile outside the schedule's range has no row and is skipped.
        if (memory.tile >= tile_count) {
            continue;
        }
        const std::uint64_t row = memory.tile / grid.tiles_per_cell;
        const std::uint64_t tile_offset = memory.tile % grid.tiles_per_cell;
        for (std::size_t step = 0; step < memory.steps.size(); ++step) {
            const std::uint64_t bytes = memory.steps[step].live_bytes;
            // A step's live bytes hold from its own phase until the next step's phase; the last
            // step holds until the end of the program.
            const std::uint64_t until =
                step + 1 < memory.steps.size() ? memory.steps[step + 1].phase : report.phase_count;
            // Visits each column the step spans once, jumping to the first phase of the next
            // column. With 4 phases per cell and a step over phases 5 to 12, it visits 5, then 8,
            // then 12, in columns 1, 2 and 3. A step with zero bytes visits nothing.
            for (std::uint64_t phase = memory.steps[step].phase; bytes > 0 && phase < until;
                 phase = (phase / grid.phases_per_cell + 1) * grid.phases_per_cell) {
                const std::size_t cell = row * grid.columns + phase / grid.phases_per_cell;
                // A strict comparison keeps the first recorded maximum among equal values. The
                // recorded phase is the step's first phase inside that column.
                if (bytes > grid.bytes[cell]) {
                    grid.bytes[cell] = bytes;
                    grid.at[cell] =
                        tile_offset * grid.phases_per_cell + phase % grid.phases_per_cell;
                }
            }
        }
    }
    return grid;
}

// The phases, ascending, at which each tile is the busiest of its cell: those the page maps
// exactly (every phase of every tile when the grid is not aggregated).
std::vector<std::vector<std::uint64_t>> exact_phases(const HeatGrid& grid,
                                                     std::uint16_t tile_count) {
    // Cells are walked row-major, and a tile lies in exactly one row, so each tile's phases come
    // out in ascending column order. That ordering is what lets allocation_rows binary-search
    // them.
    std::vector<std::vector<std::uint64_t>> phases(tile_count);
    for (std::size_t cell = 0; cell < grid.bytes.size(); ++cell) {
        // A cell with nothing in use has no busiest tile, so it adds no phase.
        if (grid.bytes[cell] > 0) {
            phases[grid.tile_of(cell)].push_back(grid.phase_of(cell));
        }
    }
    return phases;
}

// The allocations in use at some exactly mapped phase of their tile, grouped by tile, each tile's
// as one flat array of 7 numbers per allocation: address, size, live_from, the lifetime's length
// (-1 until the end of the program), tensor, staging phase (-1 for home storage), and 1 when a
// kernel reads it in the phase that ends its lifetime (else 0).
json allocation_rows(const Schedule& schedule, const HeatGrid& grid, std::set<TensorId>& shown) {
    // Page data for one allocation is kept only if it is in use at some phase the page can show
    // exactly, so an aggregated page stays small.
    const std::vector<std::vector<std::uint64_t>> exact = exact_phases(grid, schedule.tile_count);
    // Indexed in parallel with schedule.allocations, so spans[index] describes allocations[index].
    const std::vector<InUsePhases> spans = in_use_phases(schedule);
    std::vector<json> rows(schedule.tile_count, json::array());
    for (std::size_t index = 0; index < schedule.allocations.size(); ++index) {
        const Allocation& a = schedule.allocations[index];
        if (a.tile >= schedule.tile_count || spans[index].empty()) {
            continue;
        }
        const std::vector<std::uint64_t>& phases = exact[a.tile];
        // Finds the first exactly mapped phase at or after the start of the span. The allocation
        // is kept only if that phase lies inside the span.
        const auto phase = std::ranges::lower_bound(phases, spans[index].from);
        if (phase == phases.end() || !spans[index].contains(*phase)) {
            continue;
        }
        const std::optional<std::uint64_t> staging = a.kind.staging_phase();
        // Records the tensor so that name_data writes names only for tensors the page lists.
        shown.insert(a.tensor);
        // The order of these seven values is the one allocationsOf reads back. It rebuilds
        // live_until as live_from + length, and -1 marks the end of the program.
        for (json value :
             {json(a.address), json(a.size), json(a.live_from),
              a.live_until == END_OF_PROGRAM ? json(-1) : json(a.live_until - a.live_from),
              json(a.tensor.value), staging ? json(*staging) : json(-1),
              json(spans[index].read_at_end ? 1 : 0)}) {
            rows[a.tile].push_back(std::move(value));
        }
    }
    // JSON object keys are strings, so tiles are keyed by their decimal number. Tiles with no rows
    // are left out, and the page reads a missing tile as an empty list.
    json by_tile = json::object();
    for (std::size_t tile = 0; tile < rows.size(); ++tile) {
        if (!rows[tile].empty()) {
            by_tile[std::to_string(tile)] = std::move(rows[tile]);
        }
    }
    return by_tile;
}

// A name as a template, its numbers replaced by "#", and the numbers: a model's names differ
// mostly in their numbers. A name that holds "#" itself is its own template, with no numbers.
std::pair<std::string, json> name_template(std::string_view name) {
    // A name containing '#' keeps it literally. The page substitutes numbers only while it has any
    // left, so with none every '#' stays as written.
    if (name.find('#') != std::string_view::npos) {
        return {std::string(name), json::array()};
    }
    std::string text;
    json numbers = json::array();
    for (std::size_t at = 0; at < name.size();) {
        std::size_t end = at;
        // A run of digits is cut at 18, so its value stays below 10^18 and stoull cannot overflow.
        // A 20-digit run becomes "##", split into 18 digits and 2.
        while (end < name.size() && end - at < 18 && name[end] >= '0' && name[end] <= '9') {
            ++end;
        }
        // A non-digit is copied through, and scanning resumes after it.
        if (end == at) {
            text += name[at++];
            continue;
        }
        text += '#';
        // For example, "layers.12.attn.3" yields the template "layers.#.attn.#" and the numbers
        // [12, 3].
        numbers.push_back(std::stoull(std::string(name.substr(at, end - at))));
        at = end;
    }
    return {std::move(text), std::move(numbers)};
}

// The names of the tensors in `shown`: "templates", and for every tensor the index of its
// template followed by its numbers.
json name_data(const std::map<TensorId, std::string>& names, const std::set<TensorId>& shown) {
    // Maps each template text to its index in `templates`; std::less<> allows lookup without
    // building a key string.
    std::map<std::string, std::size_t, std::less<>> numbered;
    json templates = json::array();
    json by_tensor = json::object();
    for (const auto& [tensor, name] : names) {
        if (!shown.contains(tensor)) {
            continue;
        }
        auto [text, numbers] = name_template(name);
        // numbered.size() is evaluated before the call, so a new template gets the next free
        // index: 0, 1, 2, and so on, in the order templates are pushed below. A repeated template
        // reuses its existing index.
        const auto [found, added] = numbered.try_emplace(text, numbered.size());
        if (added) {
            templates.push_back(text);
        }
        // Each tensor's entry is [template index, numbers...], which the page's tensorName reads
        // as entry[0] followed by entry[1..].
        numbers.insert(numbers.begin(), found->second);
        by_tensor[std::to_string(tensor.value)] = std::move(numbers);
    }
    return {{"templates", std::move(templates)}, {"tensors", std::move(by_tensor)}};
}

// The grid must be the one built from `report`; both its cells and the allocations chosen below
// depend on it.
json page_data(const Schedule& schedule, const MemoryReport& report, const HeatGrid& grid,
               const MemoryMapOptions& options) {
    json regions = json::array();
    for (const RegionUsage& region : report.regions) {
        regions.push_back({{"name", region.name}, {"base", region.base}, {"limit", region.limit}});
    }
    // Only the names of the allocations the page lists: a whole model names millions of tensors.
    std::set<TensorId> shown;
    // Fills `shown`, so it must run before name_data.
    json allocations = allocation_rows(schedule, grid, shown);
    json names = name_data(options.tensor_names, shown);
    // "capacity" sets the page's colour scale and percentages, and the grid's arrays keep the
    // row-major layout that cellAt indexes.
    return {{"tile_count", schedule.tile_count},
            {"phase_count", report.phase_count},
            {"capacity", VEXA21_DATA_LIMIT},
            {"grid",
             {{"tiles_per_cell", grid.tiles_per_cell},
              {"phases_per_cell", grid.phases_per_cell},
              {"rows", grid.rows},
              {"columns", grid.columns},
              {"bytes", grid.bytes},
              {"at", grid.at}}},
            {"regions", std::move(regions)},
            {"allocations", std::move(allocations)},
            {"tensor_names", std::move(names)}};
}

// "1,234,567": figures the reader compares with the data memory's size.
std::string grouped(std::uint64_t number) {
    // Puts a comma before each group of three digits counted from the right. For "1234567", commas
    // go before indexes 1 and 4, giving "1,234,567". Index 0 is excluded, so "123456" becomes
    // "123,456" with no leading comma.
    const std::string digits = std::to_string(number);
    std::string text;
    // There is at most one comma for every three digits.
    text.reserve(digits.size() + digits.size() / 3);
    for (std::size_t index = 0; index < digits.size(); ++index) {
        if (index > 0 && (digits.size() - index) % 3 == 0) {
            text.push_back(',');
        }
        text.push_back(digits[index]);
    }
    return text;
}

// One decimal place, shown against the data memory limit. Half the limit reads "50.0%", and
// anything over the limit reads above 100%.
std::string percent_of_capacity(std::uint64_t bytes) {
    return fmt::format("{:.1f}%", 100.0 * static_cast<double>(bytes) / VEXA21_DATA_LIMIT);
}

// What the page shows and how it counts, above the heat map.
std::string page_text(const Schedule& schedule, const MemoryReport& report, const HeatGrid& grid) {
    // Only numbers and fixed text are put into this HTML, so none of it needs escaping.
    std::string text =
        fmt::format("<p>{} tiles, {} phases. ", schedule.tile_count, report.phase_count);
    // There is no peak tile when no tile has anything in use.
    if (report.peak_tile) {
        text += fmt::format(
            "Peak: <b>{} bytes</b> in use on tile {} at phase {}, {} of the tile's data memory "
            "({} bytes).",
            grouped(report.peak_bytes), *report.peak_tile, report.peak_phase,
            percent_of_capacity(report.peak_bytes), grouped(VEXA21_DATA_LIMIT));
    } else {
        text += "Nothing is in use.";
    }
    text +=
        "</p>\n<p>A tile's bytes in use count each byte once, however many regions hold it (a head "
        "slice inside its row shard), and include a staging buffer or home through the phase "
        "whose kernels read it when its lifetime ends there.</p>\n";
    // This is the same test the page script uses to decide whether a cell is aggregated. It is
    // true when either the tiles or the phases per cell exceed one.
    if (grid.tiles_per_cell * grid.phases_per_cell > 1) {
        text += fmt::format(
            "<p id=\"aggregation\"><b>Aggregated</b> to keep the page small: each cell covers {} "
            "tiles &times; {} phases and shows the most bytes in use on one tile at one phase of "
            "it. The page holds the exact map of that busiest tile and phase of each cell, which a "
            "click on the cell shows.</p>\n",
            grid.tiles_per_cell, grid.phases_per_cell);
    } else {
        text +=
            "<p id=\"aggregation\">One cell per tile and phase; click a cell for that tile's "
            "map at that phase.</p>\n";
    }
    return text;
}

// The canvas is drawn at one pixel per cell unit and scaled without smoothing, and .home and
// .staging are the classes drawBar gives each allocation block.
constexpr std::string_view PAGE_STYLE = R"(
body { font: 13px sans-serif; margin: 16px; color: #222; }
#heat-box { overflow: auto; max-width: 100%; max-height: 75vh; border: 1px solid #ccc; }
canvas { image-rendering: pixelated; cursor: crosshair; display: block; }
#readout { font-family: monospace; min-height: 1.4em; margin: 6px 0; }
#legend { display: flex; align-items: center; gap: 8px; margin: 8px 0; flex-wrap: wrap; }
#legend .scale { position: relative; width: 320px; height: 14px; border: 1px solid #888; }
#legend .ticks { position: relative; width: 320px; height: 14px; font-size: 11px; }
#legend .ticks span { position: absolute; transform: translateX(-50%); white-space: nowrap; }
.swatch { display: inline-block; width: 14px; height: 14px; border: 1px solid #888; vertical-align: middle; }
#detail table { border-collapse: collapse; margin-top: 8px; }
#detail td, #detail th { border: 1px solid #ccc; padding: 2px 6px; font-family: monospace; }
.note { background: #fff6d5; padding: 4px 8px; border: 1px solid #e0c060; }
.bar { position: relative; height: 28px; border: 1px solid #888; margin: 8px 0; background: #f4f4f4; }
.bar div { position: absolute; top: 0; bottom: 0; }
.region { border-left: 1px dashed #555; font-size: 10px; padding-left: 2px; }
.home { background: #3b7dd8; opacity: 0.6; }
.staging { background: #e0822d; opacity: 0.6; }
)";

// Draws the heat map with its axes, legend and read-out, and the map of one tile at one phase,
// chosen by a click or by the page's "#tile=T&phase=P". The map of a tile at a phase counts the
// union of its allocations' ranges again and must match the heat map's cell.
constexpr std::string_view PAGE_SCRIPT = R"(
'use strict';
const data = JSON.parse(document.getElementById('data').textContent);
const statusText = document.getElementById('status');
window.addEventListener('error', (event) => { statusText.textContent = 'error: ' + event.message; });

const grid = data.grid;
const aggregated = grid.tiles_per_cell * grid.phases_per_cell > 1;
const number = (n) => n.toLocaleString('en-US');
const hex = (n) => '0x' + n.toString(16).padStart(6, '0');
const share = (bytes) => `${(100 * bytes / data.capacity).toFixed(1)}%`;
const margin = { left: 56, top: 30, right: 12, bottom: 8 };
const cell = {
  w: Math.max(1, Math.min(24, Math.floor(1100 / Math.max(1, grid.columns)))),
  h: Math.max(1, Math.min(16, Math.floor(640 / Math.max(1, grid.rows)))),
};

// White for nothing in use, then pale yellow through orange to dark red at the data memory's
// size; purple beyond it.
const STOPS = [[0, [255, 255, 204]], [0.5, [253, 141, 60]], [1, [128, 0, 38]]];
const OVER = 'rgb(84, 39, 143)';
function colour(bytes) {
  if (bytes === 0) return 'rgb(255, 255, 255)';
  const level = bytes / data.capacity;
  if (level > 1) return OVER;
  for (let i = 1; i < STOPS.length; ++i) {
    const [from, low] = STOPS[i - 1];
    const [to, high] = STOPS[i];
    if (level <= to) {
      const t = (level - from) / (to - from);
      return `rgb(${low.map((v, k) => Math.round(v + t * (high[k] - v))).join(', ')})`;
    }
  }
  return OVER;
}

function cellAt(row, column) {
  const index = row * grid.columns + column;
  const firstTile = row * grid.tiles_per_cell;
  const firstPhase = column * grid.phases_per_cell;
  return {
    bytes: grid.bytes[index],
    tiles: [firstTile, Math.min(firstTile + grid.tiles_per_cell, data.tile_count) - 1],
    phases: [firstPhase, Math.min(firstPhase + grid.phases_per_cell, data.phase_count) - 1],
    tile: firstTile + Math.floor(grid.at[index] / grid.phases_per_cell),
    phase: firstPhase + grid.at[index] % grid.phases_per_cell,
  };
}

const span = (name, [first, last]) => first === last ? `${name} ${first}` : `${name}s ${first}-${last}`;

function describeCell(c) {
  const used = `${number(c.bytes)} bytes in use (${share(c.bytes)} of the data memory)`;
  if (!aggregated) return `tile ${c.tile}, phase ${c.phase}: ${used}`;
  if (c.bytes === 0) return `${span('tile', c.tiles)}, ${span('phase', c.phases)}: nothing in use`;
  return `${span('tile', c.tiles)}, ${span('phase', c.phases)}: at most ${used}, on tile ${c.tile} at phase ${c.phase}`;
}

// Labels every `step` units, the least of 1, 2, 5, 10, 20, ... that leaves `gap` pixels between.
function labelStep(pixelsPerUnit, gap) {
  for (let scale = 1; ; scale *= 10) {
    for (const m of [1, 2, 5]) if (m * scale * pixelsPerUnit >= gap) return m * scale;
  }
}

function drawAxes(context, width, height) {
  context.fillStyle = '#222';
  context.strokeStyle = '#888';
  context.font = '11px sans-serif';
  context.textBaseline = 'middle';
  context.textAlign = 'right';
  const tileStep = labelStep(cell.h / grid.tiles_per_cell, 14);
  for (let tile = 0; tile < data.tile_count; tile += tileStep) {
    const y = margin.top + tile / grid.tiles_per_cell * cell.h;
    context.fillText(String(tile), margin.left - 6, y + Math.min(cell.h, 12) / 2);
    context.beginPath(); context.moveTo(margin.left - 4, y + 0.5); context.lineTo(margin.left, y + 0.5); context.stroke();
  }
  context.textAlign = 'left';
  context.textBaseline = 'bottom';
  const phaseStep = labelStep(cell.w / grid.phases_per_cell, 40);
  for (let phase = 0; phase < data.phase_count; phase += phaseStep) {
    const x = margin.left + phase / grid.phases_per_cell * cell.w;
    context.fillText(String(phase), x + 1, margin.top - 4);
    context.beginPath(); context.moveTo(x + 0.5, margin.top - 4); context.lineTo(x + 0.5, margin.top); context.stroke();
  }
  context.textAlign = 'left';
  context.fillText('tile \u2193  phase \u2192', 2, 12);
  context.strokeRect(margin.left - 0.5, margin.top - 0.5, width + 1, height + 1);
}

function drawHeatMap() {
  const canvas = document.getElementById('heat');
  const width = grid.columns * cell.w;
  const height = grid.rows * cell.h;
  canvas.width = margin.left + width + margin.right;
  canvas.height = margin.top + height + margin.bottom;
  const context = canvas.getContext('2d');
  context.fillStyle = '#fff';
  context.fillRect(0, 0, canvas.width, canvas.height);
  for (let row = 0; row < grid.rows; ++row) {
    for (let column = 0; column < grid.columns; ++column) {
      const bytes = grid.bytes[row * grid.columns + column];
      if (bytes === 0) continue;
      context.fillStyle = colour(bytes);
      context.fillRect(margin.left + column * cell.w, margin.top + row * cell.h, cell.w, cell.h);
    }
  }
  drawAxes(context, width, height);
  const readout = document.getElementById('readout');
  const idle = 'Point at a cell to read it; click it for the map of its tile at its phase.';
  readout.textContent = idle;
  const cellUnder = (event) => {
    const column = Math.floor((event.offsetX - margin.left) / cell.w);
    const row = Math.floor((event.offsetY - margin.top) / cell.h);
    return row >= 0 && row < grid.rows && column >= 0 && column < grid.columns ? cellAt(row, column) : null;
  };
  canvas.addEventListener('mousemove', (event) => {
    const c = cellUnder(event);
    readout.textContent = c ? describeCell(c) : idle;
  });
  canvas.addEventListener('mouseleave', () => { readout.textContent = idle; });
  canvas.addEventListener('click', (event) => {
    const c = cellUnder(event);
    if (c) location.hash = `tile=${c.tile}&phase=${c.phase}`;
  });
}

function drawLegend() {
  const legend = document.getElementById('legend');
  const scale = document.createElement('div');
  scale.className = 'scale';
  const stops = [];
  for (let i = 1; i <= 20; ++i) stops.push(colour(data.capacity * i / 20));
  scale.style.background = `linear-gradient(to right, ${stops.join(', ')})`;
  const ticks = document.createElement('div');
  ticks.className = 'ticks';
  for (const fraction of [0, 0.25, 0.5, 0.75, 1]) {
    const tick = document.createElement('span');
    tick.style.left = `${100 * fraction}%`;
    tick.textContent = `${100 * fraction}%`;
    ticks.append(tick);
  }
  const column = document.createElement('div');
  column.append(scale, ticks);
  const swatch = (fill) => {
    const box = document.createElement('span');
    box.className = 'swatch';
    box.style.background = fill;
    return box;
  };
  legend.append('Bytes in use, as a share of the tile\u2019s data memory:', column,
                `100% = ${number(data.capacity)} bytes`, swatch(OVER), 'more than that',
                swatch(colour(0)), 'nothing');
}

function tensorName(id) {
  const entry = data.tensor_names.tensors[String(id)];
  if (entry === undefined) {
    return `t${id}`;
  }
  let next = 1;
  const name = data.tensor_names.templates[entry[0]].replace(
      /#/g, hash => next < entry.length ? String(entry[next++]) : hash);
  return `t${id} ${name}`;
}

// The bytes [address, address + size) of the rows, each byte once.
function unionBytes(rows) {
  let total = 0;
  let end = 0;
  for (const [address, size] of rows) {
    const start = Math.max(address, end);
    if (address + size > start) total += address + size - start;
    end = Math.max(end, address + size);
  }
  return total;
}

// A tile's allocations as rows [address, size, live_from, live_until or -1 for the end,
// tensor, staging phase or -1, read in the phase ending the lifetime (1) or not (0)].
function allocationsOf(tile) {
  const flat = data.allocations[String(tile)] || [];
  const rows = [];
  for (let i = 0; i + 7 <= flat.length; i += 7) {
    const [address, size, from, length, tensor, staging, readAtEnd] = flat.slice(i, i + 7);
    rows.push([address, size, from, length === -1 ? -1 : from + length, tensor, staging, readAtEnd]);
  }
  return rows;
}

function inUse(row, phase) {
  const [, , from, until, , , readAtEnd] = row;
  return from <= phase && (until === -1 || phase < until + readAtEnd);
}

function drawBar(rows) {
  const top = data.capacity;
  const bar = document.createElement('div');
  bar.className = 'bar';
  for (const region of data.regions) {
    if (region.base >= top) continue;
    const mark = document.createElement('div');
    mark.className = 'region';
    mark.style.left = `${100 * region.base / top}%`;
    mark.textContent = region.name;
    bar.append(mark);
  }
  for (const [address, size, , , tensor, staging] of rows) {
    const block = document.createElement('div');
    block.className = staging === -1 ? 'home' : 'staging';
    block.style.left = `${100 * address / top}%`;
    block.style.width = `${Math.max(0.1, 100 * size / top)}%`;
    block.title = `${tensorName(tensor)} ${hex(address)} +${size}`;
    bar.append(block);
  }
  return bar;
}

function drawTable(rows) {
  const table = document.createElement('table');
  const header = table.insertRow();
  for (const title of ['address', 'end', 'bytes', 'tensor', 'kind', 'lifetime']) {
    const heading = document.createElement('th');
    heading.textContent = title;
    header.append(heading);
  }
  for (const [address, size, from, until, tensor, staging, readAtEnd] of rows) {
    const row = table.insertRow();
    const kind = staging === -1 ? 'home' : `staging (exchange ${staging})`;
    const lifetime = `[${from}, ${until === -1 ? 'end' : until})` + (readAtEnd ? `, read in ${until}` : '');
    for (const text of [hex(address), hex(address + size), size, tensorName(tensor), kind, lifetime]) {
      row.insertCell().textContent = String(text);
    }
  }
  return table;
}

function showTile(tile, phase) {
  const detail = document.getElementById('detail');
  detail.replaceChildren();
  if (!(tile >= 0 && tile < data.tile_count && phase >= 0 && phase < data.phase_count)) {
    detail.append(`no tile ${tile} or phase ${phase} in this schedule`);
    return;
  }
  const c = cellAt(Math.floor(tile / grid.tiles_per_cell), Math.floor(phase / grid.phases_per_cell));
  if (c.bytes > 0 && (c.tile !== tile || c.phase !== phase)) {
    const note = document.createElement('p');
    note.className = 'note';
    note.textContent = `This page is aggregated and holds the exact map of each cell's busiest ` +
      `tile and phase only. Tile ${tile} at phase ${phase} lies in the cell of ` +
      `${span('tile', c.tiles)}, ${span('phase', c.phases)}, whose busiest is shown.`;
    detail.append(note);
    tile = c.tile;
    phase = c.phase;
  }
  const heading = document.createElement('h2');
  heading.textContent = `tile ${tile} at phase ${phase}`;
  detail.append(heading);
  const rows = allocationsOf(tile)
    .filter((row) => inUse(row, phase))
    .sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const bytes = unionBytes(rows);
  if (bytes !== c.bytes && !(c.bytes === 0 && bytes === 0)) {
    throw new Error(`tile ${tile} at phase ${phase} maps ${bytes} bytes, its cell ${c.bytes}`);
  }
  detail.append(drawBar(rows), drawTable(rows));
  const summary = document.createElement('p');
  summary.id = 'detail-summary';
  summary.textContent = `${rows.length} allocations in use, ${number(bytes)} bytes counting each ` +
    `byte once (${share(bytes)} of the data memory)`;
  detail.append(summary);
}

function showFromHash() {
  const match = /tile=(\d+)&phase=(\d+)/.exec(location.hash);
  if (match) showTile(Number(match[1]), Number(match[2]));
}

drawHeatMap();
drawLegend();
window.addEventListener('hashchange', showFromHash);
showFromHash();
statusText.textContent = 'rendered';
)";

}  // namespace

// Builds the report and grid once. The page text and the page data use the same grid, so the prose
// and the drawing agree on aggregation.
void write_memory_map_html(std::ostream& out, const Schedule& schedule,
                           const MemoryMapOptions& options) {
    // Escaped once and written twice, in <title> and <h1>.
    const std::string title = escape_html(options.title);
    const MemoryReport report = memory_report(schedule);
    const HeatGrid grid = heat_grid(report, schedule.tile_count, options.max_cells);
    // The ids written here are the ones the script looks up, so renaming one on either side breaks
    // the page. The data sits in a non-executed application/json script element that the script
    // reads through its textContent. The script comes last, so every element it looks up already
    // exists when it runs.
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << title
        << "</title>\n<style>" << PAGE_STYLE << "</style>\n</head>\n<body>\n<h1>" << title
        << "</h1>\n"
        << page_text(schedule, report, grid)
        << "<p>Status: <span id=\"status\">loading</span></p>\n<div id=\"legend\"></div>\n"
           "<div id=\"heat-box\"><canvas id=\"heat\"></canvas></div>\n<div id=\"readout\"></div>\n"
           "<div id=\"detail\"></div>\n<script type=\"application/json\" id=\"data\">"
        << script_safe(page_data(schedule, report, grid, options)) << "</script>\n<script>"
        << PAGE_SCRIPT << "</script>\n</body>\n</html>\n";
}

}  // namespace vexa::tools
