/*
 * Compiles the default encoder layer, lowers it to tile programs for the m420 topology, and writes
 * to text files under /tmp its schedule, its programs, two summaries, its memory report and the
 * SRAM map of tile 0 at phase 3. Nothing is asserted.
 */
#include "vexa/tools.hpp"
#include <gtest/gtest.h>
#include <fstream>
#include "vexa/compiler.hpp"
namespace vexa::tools {
TEST(Scratch, Dump) {
    auto graph = encoder_graph(EncoderConfig{});
    auto schedule = compile(*graph, CompilerOptions{});
    auto programs = schedule->lower_tile_programs(exchange::Topology::m420());
    PrintOptions options{.tensor_names = tensor_names(*graph)};
    std::ofstream a("/tmp/insp_enc_schedule.txt");
    print_schedule(a, *schedule, options);
    std::ofstream b("/tmp/insp_enc_programs.txt");
    print_programs(b, *programs, options);
    std::ofstream c("/tmp/insp_enc_summary.txt");
    print_summary(c, summarize(*schedule));
    print_summary(c, summarize(*programs));
    std::ofstream d("/tmp/insp_enc_memory.txt");
    print_memory_report(d, memory_report(*schedule), options.tensor_names);
    print_sram_map(d, sram_map(*schedule, 0, 3), options.tensor_names);
}
}
