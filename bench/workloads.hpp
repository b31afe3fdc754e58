// The large, representative requests that the benchmarks time and the peak-memory driver runs.
//
// Each workload is a named pair of steps: `plan` builds a schedule from scratch, and `lower`
// (absent where a workload has no separate lowering step) turns a planned schedule into tile
// programs. Setup failures abort the benchmark process with a message: a workload that cannot be
// built measures nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa::bench {

// What one step produced, for counters.
struct Counts {
    std::size_t phases = 0;
    std::size_t allocations = 0;
    std::size_t transfers = 0;
    std::size_t commands = 0;
};

Counts count(const Schedule& schedule);

struct Workload {
    std::string name;
    std::function<Schedule()> plan;
};

// Every workload, in a fixed order.
const std::vector<Workload>& workloads();
const Workload* find_workload(const std::string& name);

// Unwraps a setup result or aborts with its error.
template <typename T>
T expect(Result<T> result, const char* what);

}  // namespace vexa::bench
