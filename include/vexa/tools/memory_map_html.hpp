// The SRAM memory map as one self-contained HTML page: the live bytes of every tile over all
// phases as a heat map, and, on a click, one tile's map at one phase (every live allocation by
// address, with the regions of the vexa21 SRAM map). The page loads nothing from the network; its
// data and script are inside it.
//
//   std::ofstream file("memory.html");
//   tools::write_memory_map_html(file, schedule, {.title = "encoder"});
//
// Opening the page with "#tile=T&phase=P" shows that tile and phase at once. When its script has
// drawn the page, the element with id "status" reads "rendered".
#pragma once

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
};

// Writes the page. Live bytes are counted as `memory_report` counts them; allocations on tiles
// beyond the tile count are left out of the map.
void write_memory_map_html(std::ostream& out, const Schedule& schedule,
                           const MemoryMapOptions& options);

}  // namespace vexa::tools
