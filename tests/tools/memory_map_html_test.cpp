/*
 * Tests the HTML memory map by reading back the JSON the page embeds. page_of writes the page for
 * a schedule and parses its data block. mapped_bytes recounts, from the page's flat allocation
 * rows, what a click on a cell would list. One test checks every heat-map cell at three cell caps
 * against the memory report; the other rebuilds tensor names from the page's templates and
 * numbers.
 */
#include "vexa/tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/fixtures.hpp"
#include "vexa/compiler.hpp"

namespace vexa::tools {
namespace {

using nlohmann::json;

// A written page: its full HTML text and the JSON parsed from its data script.
struct Page {
    std::string html;
    json data;
};

Page page_of(const Schedule& schedule, const MemoryMapOptions& options) {
    std::ostringstream out;
    write_memory_map_html(out, schedule, options);
    Page page{out.str(), {}};
    const std::string open = "<script type=\"application/json\" id=\"data\">";
    // The JSON lies between the data script's opening tag and the next closing tag after it.
    const std::size_t start = page.html.find(open) + open.size();
    std::string text = page.html.substr(start, page.html.find("</script>", start) - start);
    // Undoes the escaping that keeps a closing tag out of the embedded JSON by erasing the
    // backslash of each "<\/". The search resumes at the same place, which no longer matches.
    for (std::size_t at = text.find("<\\/"); at != std::string::npos; at = text.find("<\\/", at)) {
        text.erase(at + 1, 1);
    }
    page.data = json::parse(text);
    return page;
}

// The bytes the page's rows of `tile` hold at `phase`, each byte once: what a click shows.
std::uint64_t mapped_bytes(const json& data, std::uint64_t tile, std::uint64_t phase) {
    const std::string key = std::to_string(tile);
    if (!data["allocations"].contains(key)) {
        return 0;
    }
    const json& flat = data["allocations"][key];
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // Each allocation is seven numbers in a row: address, size, first phase, then length, which is
    // negative when open ended. Offset 6 holds a count added to the end for a read at its end. A
    // trailing partial row is skipped.
    for (std::size_t row = 0; row + 7 <= flat.size(); row += 7) {
        const auto from = flat[row + 2].get<std::uint64_t>();
        const auto length = flat[row + 3].get<std::int64_t>();
        const auto read_at_end = flat[row + 6].get<std::uint64_t>();
        // A row holds at `phase` when it began by then and, unless open ended, the phase falls
        // before from + length + read_at_end. For example, from 2, length 3 and read_at_end 1
        // cover phases 2 to 5.
        if (from <= phase &&
            (length < 0 || phase < from + static_cast<std::uint64_t>(length) + read_at_end)) {
            const auto address = flat[row].get<std::uint64_t>();
            ranges.emplace_back(address, address + flat[row + 1].get<std::uint64_t>());
        }
    }
    return testing::union_bytes(std::move(ranges));
}

// However the heat map is aggregated, each cell shows the most bytes in use on one tile at one
// phase of it, names that tile and phase, and the page holds exactly the allocations a click on
// the cell lists there.
TEST(MemoryMap, CellsShowTheirBusiestTileAndPhaseAndHoldItsExactMap) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph);
    auto schedule = compile(*graph, CompilerOptions{});
    ASSERT_TRUE(schedule) << schedule.error();
    const MemoryReport report = memory_report(*schedule);
    // A tile with no entry in the report holds nothing, so it counts as 0.
    const auto live = [&](std::uint64_t tile, std::uint64_t phase) -> std::uint64_t {
        for (const TileMemory& memory : report.tiles) {
            if (memory.tile == tile) {
                return memory.live_bytes_at(phase);
            }
        }
        return 0;
    };
    // Three caps on the cell count: a very large one, 64 and 7. Cells must cover several tiles or
    // phases exactly when the cap is below tiles times phases.
    for (const std::size_t max_cells : {std::size_t{1} << 20, std::size_t{64}, std::size_t{7}}) {
        const Page page = page_of(*schedule, {.max_cells = max_cells});
        const json& grid = page.data["grid"];
        const auto tiles_per_cell = grid["tiles_per_cell"].get<std::uint64_t>();
        const auto phases_per_cell = grid["phases_per_cell"].get<std::uint64_t>();
        const auto columns = grid["columns"].get<std::uint64_t>();
        ASSERT_LE(grid["bytes"].size(), max_cells);
        ASSERT_EQ(grid["bytes"].size(), grid["rows"].get<std::uint64_t>() * columns);
        EXPECT_EQ(tiles_per_cell * phases_per_cell > 1,
                  max_cells < schedule->tile_count * report.phase_count);
        const std::string notice = "each cell covers " + std::to_string(tiles_per_cell) +
                                   " tiles &times; " + std::to_string(phases_per_cell) + " phases";
        EXPECT_EQ(page.html.find(notice) != std::string::npos,
                  tiles_per_cell * phases_per_cell > 1);
        for (std::size_t cell = 0; cell < grid["bytes"].size(); ++cell) {
            // Rows step through tiles and columns through phases. With 10 columns and 2 tiles and
            // 3 phases per cell, cell 23 is row 2, column 3, so it covers tiles 4 and 5 and phases
            // 9 to 11.
            const std::uint64_t first_tile = cell / columns * tiles_per_cell;
            const std::uint64_t first_phase = cell % columns * phases_per_cell;
            std::uint64_t most = 0;
            // The last row and column may cover fewer tiles or phases, so both bounds are clipped
            // to the schedule.
            for (std::uint64_t tile = first_tile;
                 tile < std::min<std::uint64_t>(first_tile + tiles_per_cell, schedule->tile_count);
                 ++tile) {
                for (std::uint64_t phase = first_phase;
                     phase < std::min(first_phase + phases_per_cell, report.phase_count); ++phase) {
                    most = std::max(most, live(tile, phase));
                }
            }
            const auto bytes = grid["bytes"][cell].get<std::uint64_t>();
            const auto at = grid["at"][cell].get<std::uint64_t>();
            // `at` places the busiest tile and phase within the cell, with phases varying fastest.
            // With 3 phases per cell, at = 4 is the second tile and the second phase.
            const std::uint64_t tile = first_tile + at / phases_per_cell;
            const std::uint64_t phase = first_phase + at % phases_per_cell;
            EXPECT_EQ(bytes, most) << max_cells << " cells, cell " << cell;
            EXPECT_EQ(live(tile, phase), bytes) << max_cells << " cells, cell " << cell;
            // The flat rows the page carries for that tile and phase must add up to the same
            // bytes.
            EXPECT_EQ(mapped_bytes(page.data, tile, phase), bytes)
                << max_cells << " cells, tile " << tile << ", phase " << phase;
        }
    }
}

// The page carries each listed tensor's name as a template and its numbers, which fill the
// template's "#"s in order; names without numbers, or holding "#" themselves, come back whole.
TEST(MemoryMap, NamesComeBackFromTheirTemplates) {
    Schedule schedule{.tile_count = 1};
    for (std::uint64_t tensor = 0; tensor < 4; ++tensor) {
        // Four tensors of 0x100 bytes on tile 0, 0x1000 apart, each live to the end of the
        // program.
        schedule.allocations.push_back(home_allocation(TensorId{tensor}, 0,
                                                       static_cast<std::uint32_t>(0x1000 * tensor),
                                                       0x100, 0, END_OF_PROGRAM));
    }
    schedule.tensor_names = {
        {.first = TensorId{0}, .name = "layer 12 head 3 slice rows 0+64"},
        {.first = TensorId{1}, .name = "layer 7 head 11 slice rows 64+32"},
        {.first = TensorId{2}, .name = "bias"},
        {.first = TensorId{3}, .name = "block #2 of 5"},
    };
    const std::map<TensorId, std::string> names = tensor_names(schedule);
    const Page page = page_of(schedule, {.title = "names", .tensor_names = names});
    const json& data = page.data["tensor_names"];
    EXPECT_EQ(data["templates"].size(), 3U) << "the first two names share one template";
    for (const auto& [tensor, name] : names) {
        const json& entry = data["tensors"][std::to_string(tensor.value)];
        // entry[0] picks the template and the rest of the entry are numbers. Each number replaces
        // the first '#' left, since the digits already put in hold none. A name stored whole has
        // an entry of one, so its template must equal the name itself.
        std::string text = data["templates"][entry[0].get<std::size_t>()];
        for (std::size_t number = 1; number < entry.size(); ++number) {
            text.replace(text.find('#'), 1, std::to_string(entry[number].get<std::uint64_t>()));
        }
        EXPECT_EQ(text, name);
    }
}

}  // namespace
}  // namespace vexa::tools
