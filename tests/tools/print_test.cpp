/*
 * Checks the text printers for schedules and lowered tile programs line by line, on the compiled
 * encoder and small GEMM fixtures and on hand-built broken input. Two helpers print into a string
 * stream and check the count of problems each printer returns, zero unless a test gives another.
 * The tests cover the layout and column alignment of each record, identical bytes for identical
 * input, the tile and phase filters, the per-word listing of exchange rows, and malformed input,
 * where printing goes on and a '!' line follows each record found wrong, one per problem counted.
 */
#include "vexa/tools/print.hpp"

#include <gtest/gtest.h>

#include "tools/fixtures.hpp"

namespace vexa::tools {
namespace {

using testing::has_line;
using testing::lines_of;

// Returns what print_schedule writes; the printer returns how many problems it reported, which
// must equal expected_problems, zero by default.
std::string schedule_text(const Schedule& schedule, const PrintOptions& options,
                          std::size_t expected_problems = 0) {
    std::ostringstream out;
    EXPECT_EQ(print_schedule(out, schedule, options), expected_problems);
    return out.str();
}

// Same as schedule_text for print_programs; taking a span lets a vector or an empty braced list be
// passed.
std::string programs_text(std::span<const LoweredTileProgram> programs, const PrintOptions& options,
                          std::size_t expected_problems = 0) {
    std::ostringstream out;
    EXPECT_EQ(print_programs(out, programs, options), expected_problems);
    return out.str();
}

TEST(PrintSchedule, EncoderLinesCarryNamesHexAddressesAndAlignedColumns) {
    const auto encoder = testing::compiled_encoder();
    const auto lines =
        lines_of(schedule_text(encoder.schedule, {.tensor_names = tensor_names(encoder.graph)}));
    ASSERT_FALSE(lines.empty());
    // The first line gives the schedule's totals and each phase line its kind, op and command
    // count; tensor names from the encoder's graph print as t<id>:<name>.
    EXPECT_EQ(lines[0], "schedule  tiles=64 phases=17 layouts=22 allocations=388");
    EXPECT_EQ(lines[1], "phase 0      compute   op=0 commands=8");
    EXPECT_EQ(lines[2],
              "  command   tile     0  layer_norm                       out t7:norm1            "
              "     in [t0:input] shape=[32, 64] workers=6 role=body align=16 args=[]");
    // These lines may sit anywhere in the listing; their exact text, padding included, is what is
    // checked.
    for (const char* line : {
             "phase 7      exchange  transfers=4",
             "  transfer      3 -> 7      t13:attention_softmax          1024 bytes",
             "  command   tile     7  matmul                           out t8:q                "
             "     in [t7:norm1, t1:wq] shape=[32, 64] workers=6 role=tail align=16 args=[]",
             "allocations",
             "  alloc     tile     0  0x058000..0x058400      1024 bytes  home         [0, 11)  "
             "        t0:input",
         }) {
        EXPECT_TRUE(has_line(lines, line)) << line;
    }
    // One line per phase header, command, transfer and allocation, plus the two headers.
    std::size_t records = 0;
    // Each phase prints one header line plus one line per transfer or command; with the schedule
    // and allocations headers and one line per allocation this accounts for every line, so nothing
    // else may be printed.
    for (const Phase& phase : encoder.schedule.phases) {
        records += 1 + (phase.is_exchange() ? phase.exchange()->transfers.size()
                                            : phase.compute()->commands.size());
    }
    EXPECT_EQ(lines.size(), 2 + records + encoder.schedule.allocations.size());
}

TEST(PrintSchedule, SameInputPrintsTheSameBytes) {
    // Two encoders compiled separately and printed with the same names must give equal text for
    // the schedule and for its lowered programs alike.
    const auto first = testing::compiled_encoder();
    const auto second = testing::compiled_encoder();
    const PrintOptions options{.tensor_names = tensor_names(first.graph)};
    EXPECT_EQ(schedule_text(first.schedule, options), schedule_text(second.schedule, options));
    const auto programs = testing::lowered(first.schedule);
    EXPECT_EQ(programs_text(programs, options),
              programs_text(testing::lowered(second.schedule), options));
}

TEST(PrintSchedule, TileAndPhaseFiltersKeepOnlyTheirRecords) {
    const Schedule gemm = testing::small_gemm();
    // tile_end and phase_end are exclusive, so only tile 1 and phases 2 and 3 remain; the first
    // line still gives the whole schedule's totals, and only tile 1's four allocations print, an
    // allocation live to the program's end shown as [x, end) and a staging buffer with its
    // exchange phase.
    EXPECT_EQ(
        schedule_text(gemm, {.first_tile = 1, .tile_end = 2, .first_phase = 2, .phase_end = 4}),
        "schedule  tiles=4 phases=4 layouts=0 allocations=8\n"
        "phase 2      exchange  transfers=1\n"
        "  transfer      0 -> 1      t5                            16384 bytes\n"
        "phase 3      compute   op=3 commands=1\n"
        "  command   tile     1  copy_u64                         out t5                 "
        "      in [t5, t5] shape=[] workers=6 role=gemm-output align=8 args=[2048, 341, 2]\n"
        "allocations\n"
        "  alloc     tile     1  0x0a0000..0x0a4000     16384 bytes  home         [0, end) "
        "        t1\n"
        "  alloc     tile     1  0x0a4000..0x0a8000     16384 bytes  home         [0, end) "
        "        t2\n"
        "  alloc     tile     1  0x050000..0x054000     16384 bytes  staging@2    [2, 3)   "
        "        t5\n"
        "  alloc     tile     1  0x0a4000..0x0a8000     16384 bytes  home         [3, end) "
        "        t5\n");
}

TEST(PrintPrograms, GemmListingShowsEveryStepAndWord) {
    const auto programs = testing::lowered(testing::small_gemm());
    // Only tile 0 is listed: each exchange step gives its word count and then one line per word
    // with its index, hex value and decoded form, compute steps give operand addresses, idle steps
    // only their phase and op. In the second call, show_words off leaves only step lines, and
    // first_phase = 2 drops steps 0 and 1 while the program line still counts all four.
    EXPECT_EQ(programs_text(programs, {.first_tile = 0, .tile_end = 1}),
              "program tile 0  steps=4\n"
              "  step 0      exchange  phase 0      epoch 0   words=6\n"
              "         0  0x41800003  entry\n"
              "         1  0x641c0002  xpic_delay 112 b=0 c=2 (113 cycles)\n"
              "         2  0x61995000  pic_delay 51 b=0 c=0x15000 [0x54000] (52 cycles)\n"
              "         3  0x67f2c640  xpic_delay 4043 b=0 c=1600 (4044 cycles)\n"
              "         4  0x40a00038  delay 56 (57 cycles)\n"
              "         5  0x43a00000  return\n"
              "  step 1      compute   phase 1      op 1      gemm_f32_init_small_rows         "
              "out t3 @0x080000  in [t0 @0x0a0000, t1 @0x054000] args=[]\n"
              "  step 2      exchange  phase 2      epoch 0   words=6\n"
              "         0  0x41800003  entry\n"
              "         1  0x40a0008b  delay 139 (140 cycles)\n"
              "         2  0x7ff00001  send 64 words from 0x80000 dir 1\n"
              "         3  0x77ef8001  send_off 4032 words from 0x0 dir 1\n"
              "         4  0x40a0001d  delay 29 (30 cycles)\n"
              "         5  0x43a00000  return\n"
              "  step 3      idle      phase 3      op 3\n");
    // Without words, and for the phases of the second exchange on.
    EXPECT_EQ(
        programs_text(programs,
                      {.first_tile = 2, .tile_end = 3, .first_phase = 2, .show_words = false}),
        "program tile 2  steps=4\n"
        "  step 2      exchange  phase 2      epoch 0   words=9\n"
        "  step 3      idle      phase 3      op 3\n");
}

TEST(PrintSchedule, BadInputPrintsWhatItCanAndSaysWhatIsWrong) {
    Schedule schedule;
    schedule.tile_count = 2;
    // Two tiles, yet the transfer goes to tile 9, the command runs on tile 5 with an output t7
    // that has no name, and the staging allocation on tile 9 names phase 1, a compute phase.
    schedule.phases = {Phase::Exchange{{Transfer{0, 9, TensorId{0}, 64}}},
                       Phase::Compute{OpId{1}, {KernelCommand{.tile = 5, .output = TensorId{7}}}}};
    schedule.allocations = {staging_allocation(TensorId{0}, 9, 0x50000, 64, 1, 2)};
    // Five problems, each printed as a '!' line under its record; the unnamed tensor prints as
    // t7:?, and the bare command's operation and role print empty.
    EXPECT_EQ(schedule_text(schedule, {.tensor_names = {{TensorId{0}, "x"}}}, 5),
              "schedule  tiles=2 phases=2 layouts=0 allocations=1\n"
              "phase 0      exchange  transfers=1\n"
              "  transfer      0 -> 9      t0:x                             64 bytes\n"
              "! transfer destination tile 9 is beyond the tile count 2\n"
              "phase 1      compute   op=1 commands=1\n"
              "  command   tile     5                                   out t7:?                 "
              "    in [] shape=[] workers=0 role= align=0 args=[]\n"
              "! unknown tensor t7\n"
              "! command tile 5 is beyond the tile count 2\n"
              "allocations\n"
              "  alloc     tile     9  0x050000..0x050040        64 bytes  staging@1    [1, 2)   "
              "        t0:x\n"
              "! allocation tile 9 is beyond the tile count 2\n"
              "! staging phase 1 is not an exchange phase\n");
}

TEST(PrintPrograms, BadInputPrintsWhatItCanAndSaysWhatIsWrong) {
    // An empty list is itself one problem and prints nothing else.
    EXPECT_EQ(programs_text({}, {}, 1), "! no programs\n");

    // Program 0 keeps its default tile 0 and no steps; program 1 gets an exchange step with no
    // row, a compute step with no command, and a command with one input but no input address: four
    // problems. Each step line still prints, with zero for the bare command's phase, op, output
    // and address.
    std::vector<LoweredTileProgram> programs(2);
    programs[1].tile = 1;
    programs[1].steps.push_back(LoweredTileStep::Exchange{.phase = 0, .epoch = 0, .row = nullptr});
    programs[1].steps.push_back(LoweredTileStep::Compute{nullptr});
    auto command = std::make_shared<LoweredComputeCommand>();
    command->inputs = {TensorId{3}};
    programs[1].steps.push_back(LoweredTileStep::Compute{command});
    EXPECT_EQ(programs_text(programs, {}, 4),
              "program tile 0  steps=0\n"
              "! tile 0 has no steps\n"
              "program tile 1  steps=3\n"
              "  step 0      exchange  phase 0      epoch 0\n"
              "! step 0 has no exchange words\n"
              "  step 1      compute\n"
              "! step 1 has no command\n"
              "  step 2      compute   phase 0      op 0                                       out "
              "t0 @0x000000  in [t3] args=[]\n"
              "! step 2 has 1 inputs but 0 input addresses\n");
}

}  // namespace
}  // namespace vexa::tools
