// Compile-time speed of the planners and the lowering on the largest workloads.
//
// Every planning benchmark has a floor: deep-copying the schedule it produces. The ratio of the
// two says how far the planner is from the cost of merely writing its result.
#include <benchmark/benchmark.h>

#include "workloads.hpp"

namespace vexa::bench {
namespace {

void set_counters(benchmark::State& state, const Counts& counts) {
    state.counters["phases"] = static_cast<double>(counts.phases);
    state.counters["allocations"] = static_cast<double>(counts.allocations);
    state.counters["transfers"] = static_cast<double>(counts.transfers);
    state.counters["commands"] = static_cast<double>(counts.commands);
    const double records = static_cast<double>(counts.phases + counts.allocations +
                                               counts.transfers + counts.commands);
    state.counters["per_record"] = benchmark::Counter(
        records, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void plan(benchmark::State& state, const Workload* workload) {
    Counts counts;
    for (auto _ : state) {
        Schedule schedule = workload->plan();
        counts = count(schedule);
        benchmark::DoNotOptimize(schedule);
    }
    set_counters(state, counts);
}

void copy_plan(benchmark::State& state, const Workload* workload) {
    const Schedule original = workload->plan();
    for (auto _ : state) {
        Schedule copy = original;
        benchmark::DoNotOptimize(copy);
    }
    set_counters(state, count(original));
}

void register_all() {
    for (const Workload& workload : workloads()) {
        benchmark::RegisterBenchmark(("plan/" + workload.name).c_str(), plan, &workload)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("floor_copy_plan/" + workload.name).c_str(), copy_plan,
                                     &workload)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace
}  // namespace vexa::bench

int main(int argc, char** argv) {
    vexa::bench::register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
