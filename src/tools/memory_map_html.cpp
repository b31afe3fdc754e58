#include "vexa/tools/memory_map_html.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#include "vexa/tools/memory_report.hpp"

namespace vexa::tools {
namespace {

using nlohmann::json;

std::string escape_html(std::string_view text) {
    std::string escaped;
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
    std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        safe += text[i];
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            safe += '\\';
        }
    }
    return safe;
}

// Allocations as rows [tile, address, size, live_from, live_until or -1 for the end of the
// program, tensor, staging phase or -1 for home storage], the compact form the script reads.
json allocation_rows(const Schedule& schedule) {
    json rows = json::array();
    for (const Allocation& a : schedule.allocations) {
        if (a.tile >= schedule.tile_count) {
            continue;
        }
        const std::optional<std::uint64_t> staging = a.kind.staging_phase();
        rows.push_back({a.tile, a.address, a.size, a.live_from,
                        a.live_until == END_OF_PROGRAM ? json(-1) : json(a.live_until),
                        a.tensor.value, staging ? json(*staging) : json(-1)});
    }
    return rows;
}

json page_data(const Schedule& schedule, const MemoryReport& report,
               const MemoryMapOptions& options) {
    json tiles = json::object();
    for (const TileMemory& tile : report.tiles) {
        if (tile.tile >= schedule.tile_count) {
            continue;
        }
        json steps = json::array();
        for (const LiveStep& step : tile.steps) {
            steps.push_back({step.phase, step.live_bytes});
        }
        tiles[std::to_string(tile.tile)] = std::move(steps);
    }
    json regions = json::array();
    for (const RegionUsage& region : report.regions) {
        regions.push_back({{"name", region.name}, {"base", region.base}, {"limit", region.limit}});
    }
    json names = json::object();
    for (const auto& [tensor, name] : options.tensor_names) {
        names[std::to_string(tensor.value)] = name;
    }
    return {{"tile_count", schedule.tile_count}, {"phase_count", report.phase_count},
            {"peak_bytes", report.peak_bytes},   {"regions", std::move(regions)},
            {"tiles", std::move(tiles)},         {"allocations", allocation_rows(schedule)},
            {"tensor_names", std::move(names)}};
}

constexpr std::string_view PAGE_STYLE = R"(
body { font: 13px sans-serif; margin: 16px; color: #222; }
#heat-box { overflow: auto; max-width: 100%; max-height: 70vh; border: 1px solid #ccc; }
canvas { image-rendering: pixelated; cursor: crosshair; display: block; }
#detail table { border-collapse: collapse; margin-top: 8px; }
#detail td, #detail th { border: 1px solid #ccc; padding: 2px 6px; font-family: monospace; }
.bar { position: relative; height: 28px; border: 1px solid #888; margin: 8px 0; background: #f4f4f4; }
.bar div { position: absolute; top: 0; bottom: 0; }
.region { border-left: 1px dashed #555; font-size: 10px; padding-left: 2px; }
.home { background: #3b7dd8; opacity: 0.8; }
.staging { background: #e0822d; opacity: 0.8; }
)";

// Draws the heat map (tiles down, phases across, colour from free to the peak) and the map of one
// tile at one phase, chosen by a click or by the page's "#tile=T&phase=P".
constexpr std::string_view PAGE_SCRIPT = R"(
'use strict';
const data = JSON.parse(document.getElementById('data').textContent);
const statusText = document.getElementById('status');
window.addEventListener('error', (event) => { statusText.textContent = 'error: ' + event.message; });

const hex = (n) => '0x' + n.toString(16);
const phases = Math.max(1, data.phase_count);
const cell = { w: Math.max(1, Math.floor(1200 / phases)), h: Math.max(1, Math.floor(600 / Math.max(1, data.tile_count))) };

function liveBytes(steps, phase) {
  let live = 0;
  for (const [from, bytes] of steps) { if (from > phase) break; live = bytes; }
  return live;
}

function drawHeatMap() {
  const canvas = document.getElementById('heat');
  canvas.width = phases * cell.w;
  canvas.height = Math.max(1, data.tile_count) * cell.h;
  const context = canvas.getContext('2d');
  context.fillStyle = '#fff';
  context.fillRect(0, 0, canvas.width, canvas.height);
  const peak = Math.max(1, data.peak_bytes);
  for (const [tile, steps] of Object.entries(data.tiles)) {
    for (let s = 0; s < steps.length; ++s) {
      const [from, bytes] = steps[s];
      const until = s + 1 < steps.length ? steps[s + 1][0] : phases;
      if (bytes === 0) continue;
      const level = bytes / peak;
      context.fillStyle = `rgb(${Math.round(255 * level)}, ${Math.round(80 + 100 * (1 - level))}, ${Math.round(255 * (1 - level))})`;
      context.fillRect(from * cell.w, Number(tile) * cell.h, (until - from) * cell.w, cell.h);
    }
  }
  canvas.addEventListener('click', (event) => {
    const box = canvas.getBoundingClientRect();
    const phase = Math.floor((event.clientX - box.left) / cell.w);
    const tile = Math.floor((event.clientY - box.top) / cell.h);
    location.hash = `tile=${tile}&phase=${phase}`;
  });
}

function tensorName(id) {
  const name = data.tensor_names[String(id)];
  return name === undefined ? `t${id}` : `t${id} ${name}`;
}

function showTile(tile, phase) {
  const detail = document.getElementById('detail');
  detail.replaceChildren();
  const heading = document.createElement('h2');
  heading.textContent = `tile ${tile} at phase ${phase}`;
  detail.append(heading);
  if (!(tile >= 0 && tile < data.tile_count && phase >= 0 && phase < phases)) {
    detail.append(`no tile ${tile} or phase ${phase} in this schedule`);
    return;
  }
  const live = data.allocations
    .filter(([t, , , from, until]) => t === tile && from <= phase && (until === -1 || phase < until))
    .sort((a, b) => a[1] - b[1]);
  const top = data.regions.length ? data.regions[data.regions.length - 1].base : 1;
  const bar = document.createElement('div');
  bar.className = 'bar';
  for (const region of data.regions) {
    const mark = document.createElement('div');
    mark.className = 'region';
    mark.style.left = `${100 * region.base / top}%`;
    mark.textContent = region.name;
    bar.append(mark);
  }
  for (const [, address, size, , , tensor, staging] of live) {
    const block = document.createElement('div');
    block.className = staging === -1 ? 'home' : 'staging';
    block.style.left = `${100 * address / top}%`;
    block.style.width = `${Math.max(0.1, 100 * size / top)}%`;
    block.title = `${tensorName(tensor)} ${hex(address)} +${size}`;
    bar.append(block);
  }
  detail.append(bar);
  const table = document.createElement('table');
  const header = table.insertRow();
  for (const title of ['address', 'end', 'bytes', 'tensor', 'kind', 'lifetime']) {
    const cellElement = document.createElement('th');
    cellElement.textContent = title;
    header.append(cellElement);
  }
  let total = 0;
  for (const [, address, size, from, until, tensor, staging] of live) {
    total += size;
    const row = table.insertRow();
    const kind = staging === -1 ? 'home' : `staging (exchange ${staging})`;
    const lifetime = `[${from}, ${until === -1 ? 'end' : until})`;
    for (const text of [hex(address), hex(address + size), size, tensorName(tensor), kind, lifetime]) {
      row.insertCell().textContent = String(text);
    }
  }
  detail.append(table);
  const summary = document.createElement('p');
  summary.textContent = `${live.length} live allocations, ${total} bytes`;
  detail.append(summary);
}

function showFromHash() {
  const match = /tile=(\d+)&phase=(\d+)/.exec(location.hash);
  if (match) showTile(Number(match[1]), Number(match[2]));
}

drawHeatMap();
window.addEventListener('hashchange', showFromHash);
showFromHash();
statusText.textContent = 'rendered';
)";

}  // namespace

void write_memory_map_html(std::ostream& out, const Schedule& schedule,
                           const MemoryMapOptions& options) {
    const std::string title = escape_html(options.title);
    const MemoryReport report = memory_report(schedule);
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << title
        << "</title>\n<style>" << PAGE_STYLE << "</style>\n</head>\n<body>\n<h1>" << title
        << "</h1>\n<p>" << schedule.tile_count << " tiles, " << report.phase_count
        << " phases, peak " << report.peak_bytes
        << " live bytes on one tile. Darker red is fuller; click a cell for that tile's map at "
           "that phase.</p>\n<p>Status: <span id=\"status\">loading</span></p>\n"
           "<div id=\"heat-box\"><canvas id=\"heat\"></canvas></div>\n<div id=\"detail\"></div>\n"
           "<script type=\"application/json\" id=\"data\">"
        << script_safe(page_data(schedule, report, options)) << "</script>\n<script>" << PAGE_SCRIPT
        << "</script>\n</body>\n</html>\n";
}

}  // namespace vexa::tools
