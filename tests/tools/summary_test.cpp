/*
 * Tests the summary tools: summarize reduces a schedule, or a set of lowered tile programs, to
 * counts, and print_summary writes them as label and value lines of one fixed width. The encoder
 * fixture pins the per-operation command counts and byte totals. The small GEMM fixture pins the
 * full printed text of both kinds of summary. Malformed input is checked to be counted and
 * reported on a line starting with "!", instead of being rejected.
 */
#include "vexa/tools/summary.hpp"

#include <gtest/gtest.h>

#include "tools/fixtures.hpp"

namespace vexa::tools {
namespace {

using testing::has_line;
using testing::lines_of;

TEST(Summary, EncoderScheduleCounts) {
    const auto encoder = testing::compiled_encoder();
    const ScheduleSummary summary = summarize(encoder.schedule);
    EXPECT_EQ(summary.compute_phases, 15u);
    EXPECT_EQ(summary.exchange_phases, 2u);
    EXPECT_EQ(summary.commands_by_operation,
              (std::map<std::string, std::uint64_t>{{"add", 16},
                                                    {"gelu", 32},
                                                    {"layer_norm", 16},
                                                    {"matmul", 84},
                                                    {"softmax", 4},
                                                    {"transpose", 8}}));
    EXPECT_EQ(summary.transfers, 28u);
    // 28 transfers of 1024 bytes each give 28672, the figure the printed "bytes moved" line must
    // show. In this schedule the staging allocations match the transfers in both count and bytes.
    EXPECT_EQ(summary.bytes_moved, 28u * 1024);
    EXPECT_EQ(summary.staging_allocations, 28u);
    EXPECT_EQ(summary.staging_bytes, 28u * 1024);
    EXPECT_EQ(summary.allocations, encoder.schedule.allocations.size());
    EXPECT_EQ(summary.tiles_used, 64u);

    std::ostringstream out;
    print_summary(out, summary);
    const auto lines = lines_of(out.str());
    // Each expected line must equal a whole output line after splitting, padding included, so any
    // change to the label or column widths breaks these checks.
    for (const char* line : {
             "tile count                                   64",
             "exchange phases                               2",
             "  matmul                                     84",
             "bytes moved                               28672",
             "staging bytes                             28672",
         }) {
        EXPECT_TRUE(has_line(lines, line)) << line << "\n" << out.str();
    }
}

TEST(Summary, LongOperationNamesKeepTheCountsAligned) {
    ScheduleSummary summary;
    // The first name is longer than the usual label column, and the second is short, so this case
    // exercises both extremes of name length.
    summary.commands_by_operation = {{"attention_merge_large_query_initial_block_f16", 7},
                                     {"copy_u64", 3}};
    std::ostringstream out;
    print_summary(out, summary);
    const auto lines = lines_of(out.str());
    ASSERT_FALSE(lines.empty());
    // Every line, the header lines and the per-operation lines alike, must match the first line's
    // width, so one overlong name cannot push its own count out of line.
    for (const auto& line : lines) {
        EXPECT_EQ(line.size(), lines.front().size()) << out.str();
    }
}

TEST(Summary, GemmProgramsTable) {
    const Schedule gemm = testing::small_gemm();
    const ProgramsSummary summary = summarize(testing::lowered(gemm));
    // Tiles 0 and 1 run two six-word programs each; tiles 2 and 3 share the nine-word inactive
    // row: five distinct word arrays.
    EXPECT_EQ(summary.words, 60u);
    // 12 + 12 + 18 + 18 = 60 words. The per-tile distinct counts 2, 2, 1 and 1 would sum to 6, but
    // the total is 5 because tiles 2 and 3 share one row.
    EXPECT_EQ(summary.distinct_rows, 5u);
    std::ostringstream out;
    print_summary(out, summary);
    EXPECT_EQ(out.str(),
              "programs                                      4\n"
              "steps                                        16\n"
              "exchange words                               60\n"
              "distinct rows                                 5\n"
              "  tile      steps   exchange    compute       idle        words   distinct\n"
              "     0          4          2          1          1           12          2\n"
              "     1          4          2          1          1           12          2\n"
              "     2          4          2          0          2           18          1\n"
              "     3          4          2          0          2           18          1\n");

    // The same GEMM summarized before lowering: only two of the four tiles carry commands. The two
    // staging allocations together hold the 32768 bytes moved, and the six home allocations hold
    // 16384 bytes each.
    std::ostringstream schedule_out;
    print_summary(schedule_out, summarize(gemm));
    EXPECT_EQ(schedule_out.str(),
              "tile count                                    4\n"
              "tiles used                                    2\n"
              "phases                                        4\n"
              "compute phases                                2\n"
              "exchange phases                               2\n"
              "commands                                      2\n"
              "  copy_u64                                    1\n"
              "  gemm_f32_init_small_rows                    1\n"
              "transfers                                     2\n"
              "bytes moved                               32768\n"
              "allocations                                   8\n"
              "home allocations                              6\n"
              "home bytes                                98304\n"
              "staging allocations                           2\n"
              "staging bytes                             32768\n");
}

TEST(Summary, BadInputIsCountedAndNamed) {
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.phases = {Phase::Exchange{{Transfer{0, 60000, TensorId{0}, 64}}}};
    // The transfer's destination 60000 and the allocation's tile 7 both lie beyond tile count 2.
    // That gives two bad records, and tiles_used 3 counts tile 0 plus both out-of-range tiles.
    schedule.allocations = {home_allocation(TensorId{0}, 7, 0, 16, 0, 1)};
    const ScheduleSummary summary = summarize(schedule);
    EXPECT_EQ(summary.records_beyond_tile_count, 2u);
    EXPECT_EQ(summary.tiles_used, 3u);
    std::ostringstream out;
    print_summary(out, summary);
    EXPECT_TRUE(has_line(lines_of(out.str()), "! 2 records name a tile beyond the tile count 2"));

    std::vector<LoweredTileProgram> programs(1);
    // An exchange step with a null row is counted in broken_steps, not read. An empty span of
    // programs still prints, with a "! no programs" line.
    programs[0].steps.push_back(LoweredTileStep::Exchange{.phase = 0, .epoch = 0, .row = nullptr});
    EXPECT_EQ(summarize(programs).broken_steps, 1u);
    std::ostringstream empty;
    print_summary(empty, summarize(std::span<const LoweredTileProgram>{}));
    EXPECT_TRUE(has_line(lines_of(empty.str()), "! no programs"));
}

}  // namespace
}  // namespace vexa::tools
