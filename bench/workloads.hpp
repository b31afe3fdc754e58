// The large, representative requests that the benchmarks time and the peak-memory driver runs.
//
// Each workload is named and builds a schedule from scratch (`plan`); a workload marked `lowers`
// is also lowered to tile programs on the m420 topology by the lowering benchmarks. Setup failures
// abort the process with a message: a workload that cannot be built measures nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa::bench {

// What a schedule holds, for counters.
struct ScheduleCounts {
    std::size_t phases = 0;
    std::size_t allocations = 0;
    std::size_t transfers = 0;
    std::size_t commands = 0;

    std::size_t records() const { return phases + allocations + transfers + commands; }
};
ScheduleCounts count(const Schedule& schedule);

// What lowered programs hold, for counters. Words and commands are counted once per shared array
// or record; `bytes` estimates the memory the programs occupy.
struct ProgramCounts {
    std::size_t steps = 0;
    std::size_t words = 0;
    std::size_t commands = 0;
    std::size_t bytes = 0;
};
ProgramCounts count(const std::vector<LoweredTileProgram>& programs);

// A copy of `programs` that shares nothing with them but keeps their sharing structure: each
// shared row and command is copied once. Lowering is measured against the cost of this copy.
std::vector<LoweredTileProgram> deep_copy(const std::vector<LoweredTileProgram>& programs);

struct Workload {
    std::string name;
    std::function<Schedule()> plan;
    bool lowers = true;
    // A whole model: too slow for the per-workload sweep, so it is timed once, plan and lowering
    // together, by its own benchmark.
    bool whole_model = false;
};

// Every workload, in a fixed order.
const std::vector<Workload>& workloads();
const Workload* find_workload(const std::string& name);

// Lowers a schedule on the m420 topology, aborting on failure.
std::vector<LoweredTileProgram> lower(const Schedule& schedule);

}  // namespace vexa::bench
