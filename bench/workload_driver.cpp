// Runs one workload once and prints what it produced; used to measure a workload's peak memory
// in a process of its own (see peak_memory.sh).
//
//   vexa-workload --list
//   vexa-workload --workload gemm_4096 [--lower]
#include <cstdio>
#include <cstring>
#include <string>

#include "workloads.hpp"

int main(int argc, char** argv) {
    using namespace vexa::bench;
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Workload& workload : workloads()) {
            std::printf("%s%s\n", workload.name.c_str(), workload.lowers ? " lowers" : "");
        }
        return 0;
    }
    const bool lower_too = argc == 4 && std::strcmp(argv[3], "--lower") == 0;
    if (argc < 3 || std::strcmp(argv[1], "--workload") != 0 || (argc == 4 && !lower_too) ||
        argc > 4) {
        std::fprintf(stderr, "usage: vexa-workload --list | --workload NAME [--lower]\n");
        return 2;
    }
    const Workload* workload = find_workload(argv[2]);
    if (workload == nullptr) {
        std::fprintf(stderr, "unknown workload %s (see --list)\n", argv[2]);
        return 2;
    }
    const vexa::Schedule schedule = workload->plan();
    const ScheduleCounts planned = count(schedule);
    std::printf("%s: %zu phases, %zu allocations, %zu transfers, %zu commands\n",
                workload->name.c_str(), planned.phases, planned.allocations, planned.transfers,
                planned.commands);
    if (lower_too) {
        const ProgramCounts lowered = count(lower(schedule));
        std::printf("lowered: %zu steps, %zu words, %zu commands, %zu bytes\n", lowered.steps,
                    lowered.words, lowered.commands, lowered.bytes);
    }
    return 0;
}
