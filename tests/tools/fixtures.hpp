// Schedules the tools tests print: the default encoder layer and the smallest FP32 GEMM.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa::tools::testing {

// How many bytes the half-open [start, end) ranges cover, each byte once.
inline std::uint64_t union_bytes(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    // Sorting by start lets one pass count each byte once. counted_until is the end of everything
    // already counted, and each range adds only what lies past it. For [0,10), [4,8), [6,14) this
    // adds 10, then 0 since 8 is below 10, then 14 - 10 = 4, so 14 bytes.
    std::ranges::sort(ranges);
    std::uint64_t bytes = 0;
    std::uint64_t counted_until = 0;
    for (const auto& [start, end] : ranges) {
        // An empty range, or one wholly inside what is already counted, adds 0. The test before
        // subtracting keeps the unsigned difference from wrapping.
        bytes += end > std::max(start, counted_until) ? end - std::max(start, counted_until) : 0;
        counted_until = std::max(counted_until, end);
    }
    return bytes;
}

struct CompiledEncoder {
    Graph graph;
    Schedule schedule;
};

inline CompiledEncoder compiled_encoder() {
    auto graph = encoder_graph(EncoderConfig{});
    // These are EXPECT rather than ASSERT because gtest's ASSERT macros return, so they work only
    // in void functions. A failure is recorded and the function goes on.
    EXPECT_TRUE(graph);
    auto schedule = compile(*graph, CompilerOptions{});
    EXPECT_TRUE(schedule) << schedule.error();
    return {std::move(*graph), std::move(*schedule)};
}

// One 64 x 64 x 64 FP32 block on four tiles: an exchange, the GEMM kernel, an exchange, the store.
inline Schedule small_gemm() {
    // Every block dimension equals its matrix dimension, so the plan is a single block. Its data
    // goes between data_base and data_limit.
    const BlockedGemmConfig config{.rows = 64,
                                   .inner_dimension = 64,
                                   .columns = 64,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 64,
                                   .row_block_dimension = 64,
                                   .tile_count = 4,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .data_type = GemmDataType::F32{},
                                   .retain_profile_metadata = false};
    auto plan = plan_blocked_gemm(config);
    EXPECT_TRUE(plan) << plan.error();
    return std::move(plan->schedule);
}

inline std::vector<LoweredTileProgram> lowered(const Schedule& schedule) {
    auto programs = lower_tile_programs(schedule, exchange::Topology::m420());
    EXPECT_TRUE(programs) << programs.error();
    return std::move(*programs);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline, so a text ending in one gives no empty last line.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

}  // namespace vexa::tools::testing
