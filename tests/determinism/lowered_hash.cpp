// Prints a hash of the lowered programs of one reference workload, for the determinism check in
// scripts/determinism.sh: equal inputs must give equal programs in every process and every build.
//
//   vexa-lowered-hash encoder|gemm512|attention   ->   "gemm512 1472 programs 9f3c...".
//
// The hash is 64-bit FNV-1a over the programs' structural dump (their `operator<<` form), streamed
// so that no dump is held in memory.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <string_view>
#include <vector>

#include "vexa/compiler.hpp"
#include "vexa/tools/structural_hash.hpp"

namespace {

// Builds the schedule for one named workload. Any name other than "encoder" or "gemm512" falls
// through to attention, so main must check the name first.
vexa::Result<vexa::Schedule> workload(std::string_view name) {
    using namespace vexa;
    if (name == "encoder") {
        Result<Graph> graph = encoder_graph(EncoderConfig{});
        if (!graph) {
            return std::unexpected(graph.error());
        }
        return compile(*graph, CompilerOptions{});
    }
    if (name == "gemm512") {
        // When no row block is chosen, 0 is passed, and plan_blocked_gemm's own result then
        // decides whether the plan succeeds.
        const std::optional<std::uint16_t> rows = choose_gemm_row_block(512, 32, 512, 64, 1472);
        Result<BlockedGemmPlan> plan = plan_blocked_gemm({.rows = 512,
                                                          .inner_dimension = 512,
                                                          .columns = 512,
                                                          .block_dimension = 64,
                                                          .inner_block_dimension = 32,
                                                          .row_block_dimension = rows.value_or(0),
                                                          .tile_count = 1472,
                                                          .data_base = 0xa0000,
                                                          .data_limit = 0xe8000,
                                                          .data_type = GemmDataType::F32{}});
        if (!plan) {
            return std::unexpected(plan.error());
        }
        return std::move(plan->schedule);
    }
    Result<attention::FlashAttentionPlan> plan =
        attention::plan_flash_attention({.batch_size = 1,
                                         .sequence_length = 128,
                                         .hidden_size = 256,
                                         .attention_heads = 4,
                                         .tile_count = 1472,
                                         .data_base = 0xa0000,
                                         .data_limit = 0xe8000});
    if (!plan) {
        return std::unexpected(plan.error());
    }
    return std::move(plan->schedule);
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument is accepted. Otherwise the name is empty, fails the check, and the
    // program exits with code 2. Build or lowering errors exit with 1.
    const std::string_view name = argc == 2 ? argv[1] : "";
    if (name != "encoder" && name != "gemm512" && name != "attention") {
        std::cerr << "usage: vexa-lowered-hash encoder|gemm512|attention\n";
        return 2;
    }
    const vexa::Result<vexa::Schedule> schedule = workload(name);
    if (!schedule) {
        std::cerr << name << ": " << schedule.error() << '\n';
        return 1;
    }
    const auto programs = lower_tile_programs(*schedule, vexa::exchange::Topology::m420());
    if (!programs) {
        std::cerr << name << ": " << programs.error() << '\n';
        return 1;
    }
    vexa::tools::StructuralHasher hasher;
    // Programs are streamed in their returned order, each followed by a newline, so both their
    // order and their dump text enter the hash.
    for (const vexa::LoweredTileProgram& program : *programs) {
        hasher.stream() << program << '\n';
    }
    // The hash is printed as 16 zero-padded hex digits after the workload name and program count.
    std::printf("%s %zu programs %016llx\n", std::string(name).c_str(), programs->size(),
                static_cast<unsigned long long>(hasher.hash()));
    return 0;
}
