// The SRAM memory map as one self-contained HTML page: a heat map of the bytes in use on every tile
// at every phase (tiles down, phases across, coloured against the tile's data memory of
// VEXA21_DATA_LIMIT bytes, with axes, a legend and a read-out under the pointer), and, on a click,
// one tile's map at one phase (every allocation in use by address, with the regions of the vexa21
// SRAM map). Bytes in use are counted as `memory_report` counts them. The page loads nothing from
// the network; its data and script are inside it.
//
// A large schedule is aggregated to keep the page small: each cell then covers a square of
// consecutive tiles and phases and shows the most bytes in use on one tile at one phase of it,
// and the page holds the exact map of that busiest tile and phase of each cell, which a click on
// the cell shows.
//
//   std::ofstream file("memory.html");
//   tools::write_memory_map_html(file, schedule, {.title = "encoder"});
//
// Opening the page with "#tile=T&phase=P" shows that tile and phase at once (on an aggregated page,
// the busiest tile and phase of the cell holding it). When its script has drawn the page, the
// element with id "status" reads "rendered".
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <string>

#include "vexa/graph/ids.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::tools {

struct MemoryMapOptions {
    std::string title = "vexa memory map";
    // Names shown beside tensor ids, as in `PrintOptions::tensor_names`.
    std::map<TensorId, std::string> tensor_names;
    // The most heat-map cells the page holds; a schedule with more tiles x phases is aggregated.
    std::size_t max_cells = 32768;
};

// Writes the page. Allocations on tiles beyond the tile count are left out of the map.
void write_memory_map_html(std::ostream& out, const Schedule& schedule,
                           const MemoryMapOptions& options);

}  // namespace vexa::tools
