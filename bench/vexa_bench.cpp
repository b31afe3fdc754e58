// Compile-time speed of the planners and the lowering on the largest workloads.
//
// Every large benchmark has a floor: deep-copying what it produces (the schedule, or the lowered
// programs). The ratio of the two says how far a step is from the cost of merely writing its
// result.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "vexa/tools.hpp"
#include "workloads.hpp"

namespace vexa::bench {
namespace {

void set_counters(benchmark::State& state, const ScheduleCounts& counts) {
    state.counters["phases"] = static_cast<double>(counts.phases);
    state.counters["allocations"] = static_cast<double>(counts.allocations);
    state.counters["transfers"] = static_cast<double>(counts.transfers);
    state.counters["commands"] = static_cast<double>(counts.commands);
    state.counters["per_record"] = benchmark::Counter(
        static_cast<double>(counts.records()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void set_counters(benchmark::State& state, const ProgramCounts& counts) {
    state.counters["steps"] = static_cast<double>(counts.steps);
    state.counters["words"] = static_cast<double>(counts.words);
    state.counters["commands"] = static_cast<double>(counts.commands);
    state.counters["per_step"] = benchmark::Counter(
        static_cast<double>(counts.steps),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Counting walks the whole result, so the counters come from one extra run outside the timing.
void plan(benchmark::State& state, const Workload* workload) {
    for (auto _ : state) {
        Schedule schedule = workload->plan();
        benchmark::DoNotOptimize(schedule);
    }
    set_counters(state, count(workload->plan()));
}

void copy_plan(benchmark::State& state, const Workload* workload) {
    const Schedule original = workload->plan();
    for (auto _ : state) {
        Schedule copy = original;
        benchmark::DoNotOptimize(copy);
    }
    set_counters(state, count(original));
}

void lower_plan(benchmark::State& state, const Workload* workload) {
    const Schedule schedule = workload->plan();
    for (auto _ : state) {
        std::vector<LoweredTileProgram> programs = lower(schedule);
        benchmark::DoNotOptimize(programs);
    }
    set_counters(state, count(lower(schedule)));
}

// Lowering on `state.range(0)` threads, timed by the wall clock (the work runs on other threads
// too); the ratio of the 1- and 2-thread runs is the lowering's parallel speed-up.
void lower_on_threads(benchmark::State& state, const Workload* workload) {
    const Schedule schedule = workload->plan();
    const LoweringOptions options{.threads = static_cast<unsigned>(state.range(0))};
    for (auto _ : state) {
        auto programs = lower_tile_programs(schedule, exchange::Topology::m420(), options);
        benchmark::DoNotOptimize(programs);
        // Freeing the programs is one thread's work whatever the lowering's count; not timed.
        state.PauseTiming();
        programs = {};
        state.ResumeTiming();
    }
}

// Checking what the lowering produced: the schedule's own rules, then the programs against it.
void verify_lowered(benchmark::State& state, const Workload* workload) {
    const Schedule schedule = workload->plan();
    const std::vector<LoweredTileProgram> programs = lower(schedule);
    for (auto _ : state) {
        VerifyReport schedule_report = verify_schedule(schedule);
        VerifyReport program_report =
            verify_programs(schedule, programs, exchange::Topology::m420());
        benchmark::DoNotOptimize(schedule_report);
        benchmark::DoNotOptimize(program_report);
    }
    state.counters["violations"] = static_cast<double>(
        verify_schedule(schedule).violations.size() +
        verify_programs(schedule, programs, exchange::Topology::m420()).violations.size());
    set_counters(state, count(programs));
}

void copy_lowered(benchmark::State& state, const Workload* workload) {
    const std::vector<LoweredTileProgram> programs = lower(workload->plan());
    for (auto _ : state) {
        std::vector<LoweredTileProgram> copy = deep_copy(programs);
        benchmark::DoNotOptimize(copy);
    }
    set_counters(state, count(programs));
}

// The canonical request end to end: build the encoder graph, compile it, lower it.
void compile_and_lower_encoder(benchmark::State& state) {
    const Workload* workload = find_workload("encoder");
    for (auto _ : state) {
        std::vector<LoweredTileProgram> programs = lower(workload->plan());
        benchmark::DoNotOptimize(programs);
    }
}

// The inspection tools on the lowered FP32 GEMM 4096^3, to compare with lower/gemm_4096: the
// listing of one tile's program (every step and word) and the summary of all programs.
void print_gemm_4096_program(benchmark::State& state) {
    const std::vector<LoweredTileProgram> programs = lower(find_workload("gemm_4096")->plan());
    const std::span<const LoweredTileProgram> tile_0(programs.data(), 1);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream out;
        tools::print_programs(out, tile_0, {});
        bytes = out.view().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["steps"] = static_cast<double>(programs[0].steps.size());
}

void summarize_gemm_4096_programs(benchmark::State& state) {
    const std::vector<LoweredTileProgram> programs = lower(find_workload("gemm_4096")->plan());
    for (auto _ : state) {
        tools::ProgramsSummary summary = tools::summarize(programs);
        benchmark::DoNotOptimize(summary);
    }
}

void summarize_gemm_4096_schedule(benchmark::State& state) {
    const Schedule schedule = find_workload("gemm_4096")->plan();
    for (auto _ : state) {
        tools::ScheduleSummary summary = tools::summarize(schedule);
        benchmark::DoNotOptimize(summary);
    }
    state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
}

void memory_report_gemm_4096(benchmark::State& state) {
    const Schedule schedule = find_workload("gemm_4096")->plan();
    for (auto _ : state) {
        tools::MemoryReport report = tools::memory_report(schedule);
        benchmark::DoNotOptimize(report);
    }
    state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
}

// The program image of the lowered FP32 GEMM 4096^3, to compare with lower/gemm_4096: writing it
// (counters: the image's bytes, the in-memory programs' estimated bytes and the ratio of the two)
// and reading it back.
void write_gemm_4096_image(benchmark::State& state) {
    const Schedule schedule = find_workload("gemm_4096")->plan();
    const std::vector<LoweredTileProgram> programs = lower(schedule);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto image = tools::write_program_image(schedule, programs);
        bytes = image ? image->size() : 0;
        benchmark::DoNotOptimize(image);
    }
    const std::size_t programs_bytes = count(programs).bytes;
    state.counters["image_bytes"] = static_cast<double>(bytes);
    state.counters["programs_bytes"] = static_cast<double>(programs_bytes);
    state.counters["image_per_programs"] =
        static_cast<double>(bytes) / static_cast<double>(programs_bytes);
}

void read_gemm_4096_image(benchmark::State& state) {
    const Schedule schedule = find_workload("gemm_4096")->plan();
    const auto image = tools::write_program_image(schedule, lower(schedule));
    if (!image) {
        state.SkipWithError("the image could not be written");
        return;
    }
    for (auto _ : state) {
        auto read = tools::read_program_image(*image);
        benchmark::DoNotOptimize(read);
    }
    state.counters["image_bytes"] = static_cast<double>(image->size());
}

// A whole model planned and lowered, once per iteration.
void plan_and_lower(benchmark::State& state, const Workload* workload) {
    for (auto _ : state) {
        std::vector<LoweredTileProgram> programs = lower(workload->plan());
        benchmark::DoNotOptimize(programs);
    }
}

void register_all() {
    benchmark::RegisterBenchmark("compile_and_lower/encoder", compile_and_lower_encoder)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("tools/print_program_tile_0/gemm_4096", print_gemm_4096_program)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tools/summarize_programs/gemm_4096", summarize_gemm_4096_programs)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tools/summarize_schedule/gemm_4096", summarize_gemm_4096_schedule)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tools/memory_report/gemm_4096", memory_report_gemm_4096)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tools/write_image/gemm_4096", write_gemm_4096_image)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tools/read_image/gemm_4096", read_gemm_4096_image)
        ->Unit(benchmark::kMillisecond);
    for (const char* name : {"gemm_4096", "bert_base_384"}) {
        benchmark::RegisterBenchmark((std::string("lower_on_threads/") + name).c_str(),
                                     lower_on_threads, find_workload(name))
            ->Arg(1)
            ->Arg(2)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const Workload& workload : workloads()) {
        const std::string& name = workload.name;
        if (workload.whole_model) {
            benchmark::RegisterBenchmark(("plan_and_lower/" + name).c_str(), plan_and_lower,
                                         &workload)
                ->Unit(benchmark::kSecond)
                ->Iterations(1);
            continue;
        }
        benchmark::RegisterBenchmark(("plan/" + name).c_str(), plan, &workload)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("floor_copy_plan/" + name).c_str(), copy_plan, &workload)
            ->Unit(benchmark::kMillisecond);
        if (!workload.lowers) {
            continue;
        }
        benchmark::RegisterBenchmark(("lower/" + name).c_str(), lower_plan, &workload)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("verify/" + name).c_str(), verify_lowered, &workload)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("floor_copy_lowered/" + name).c_str(), copy_lowered,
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
