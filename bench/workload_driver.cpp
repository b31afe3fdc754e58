// Runs one workload once and prints what it produced; used to measure a workload's peak memory
// in a process of its own (see peak_memory.sh).
//
//   vexa-workload --list
//   vexa-workload --workload gemm_4096 [--lower] [--hash] [--verify] [--fingerprint]
//                 [--threads N]
//
// `--hash` also prints a 64-bit FNV-1a hash of the schedule's structural dump (its `operator<<`
// form), to check that a change to the planners' speed left what they plan unchanged.
// `--verify` checks the schedule and, with `--lower`, the programs with the verifier, prints the
// first violations, and exits with 1 when there is any. `--fingerprint` lowers and prints the
// fingerprint of the allocations, exchange words and resolved addresses (fingerprint.hpp), which
// bench/fingerprints.sh compares with the stored ones. `--threads` lowers and verifies on N threads
// (default: one per core).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "fingerprint.hpp"
#include "vexa/tools/structural_hash.hpp"
#include "vexa/verify/verify.hpp"
#include "workloads.hpp"

namespace {

std::uint64_t schedule_hash(const vexa::Schedule& schedule) {
    vexa::tools::StructuralHasher hasher;
    hasher.stream() << schedule;
    return hasher.hash();
}

// Prints the report's size, the time the check took and its first few violations; true when it
// has none.
bool report_clean(const char* what, const vexa::VerifyReport& report, double seconds) {
    std::printf("%s: %zu violations (verified in %.2f s)\n", what, report.violations.size(),
                seconds);
    constexpr std::size_t SHOWN = 5;
    for (std::size_t index = 0; index < report.violations.size() && index < SHOWN; ++index) {
        std::ostringstream line;
        line << report.violations[index];
        std::printf("  %s\n", line.str().c_str());
    }
    return report.ok();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vexa::bench;
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Workload& workload : workloads()) {
            std::printf("%s%s\n", workload.name.c_str(), workload.lowers ? " lowers" : "");
        }
        return 0;
    }
    bool lower_too = false;
    bool hash = false;
    bool verify = false;
    bool fingerprint_too = false;
    unsigned threads = 0;
    bool usage = argc < 3 || std::strcmp(argv[1], "--workload") != 0;
    for (int index = 3; index < argc && !usage; ++index) {
        if (std::strcmp(argv[index], "--lower") == 0) {
            lower_too = true;
        } else if (std::strcmp(argv[index], "--hash") == 0) {
            hash = true;
        } else if (std::strcmp(argv[index], "--verify") == 0) {
            verify = true;
        } else if (std::strcmp(argv[index], "--threads") == 0 && index + 1 < argc) {
            threads = static_cast<unsigned>(std::strtoul(argv[++index], nullptr, 10));
        } else if (std::strcmp(argv[index], "--fingerprint") == 0) {
            fingerprint_too = true;
            lower_too = true;
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr,
                     "usage: vexa-workload --list | --workload NAME [--lower] [--hash] [--verify] "
                     "[--fingerprint] [--threads N]\n");
        return 2;
    }
    const Workload* workload = find_workload(argv[2]);
    if (workload == nullptr) {
        std::fprintf(stderr, "unknown workload %s (see --list)\n", argv[2]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const auto seconds_since = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const Clock::time_point plan_start = Clock::now();
    const vexa::Schedule schedule = workload->plan();
    const double plan_seconds = seconds_since(plan_start);
    const ScheduleCounts planned = count(schedule);
    std::printf(
        "%s: %zu phases, %zu allocations, %zu transfers, %zu commands (planned in %.2f s)\n",
        workload->name.c_str(), planned.phases, planned.allocations, planned.transfers,
        planned.commands, plan_seconds);
    if (hash) {
        std::printf("schedule hash %016llx\n",
                    static_cast<unsigned long long>(schedule_hash(schedule)));
    }
    bool clean = true;
    if (verify) {
        const Clock::time_point verify_start = Clock::now();
        const vexa::VerifyReport report = vexa::verify_schedule(schedule, {.threads = threads});
        clean = report_clean("schedule", report, seconds_since(verify_start));
    }
    if (lower_too) {
        const Clock::time_point lower_start = Clock::now();
        auto lowered_programs = vexa::lower_tile_programs(
            schedule, vexa::exchange::Topology::m420(), {.threads = threads});
        if (!lowered_programs) {
            std::fprintf(stderr, "lowering failed: %s\n",
                         vexa::to_string(lowered_programs.error()).c_str());
            return 1;
        }
        const std::vector<vexa::LoweredTileProgram> programs = std::move(*lowered_programs);
        const double lower_seconds = seconds_since(lower_start);
        const ProgramCounts lowered = count(programs);
        std::printf("lowered: %zu steps, %zu words, %zu commands, %zu bytes (lowered in %.2f s)\n",
                    lowered.steps, lowered.words, lowered.commands, lowered.bytes, lower_seconds);
        if (verify) {
            const Clock::time_point verify_start = Clock::now();
            const vexa::VerifyReport report = vexa::verify_programs(
                schedule, programs, vexa::exchange::Topology::m420(), {.threads = threads});
            clean = report_clean("programs", report, seconds_since(verify_start)) && clean;
        }
        if (fingerprint_too) {
            std::printf("fingerprint %s\n", to_string(fingerprint(schedule, programs)).c_str());
        }
    }
    return clean ? 0 : 1;
}
