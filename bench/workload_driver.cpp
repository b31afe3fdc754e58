// Runs one workload once and prints what it produced; used to measure a workload's peak memory
// in a process of its own (see peak_memory.sh).
//
//   vexa-workload --list
//   vexa-workload --workload attention_1024
#include <cstdio>
#include <string>

#include "workloads.hpp"

int main(int argc, char** argv) {
    using namespace vexa::bench;
    const std::string flag = argc > 1 ? argv[1] : "";
    if (flag == "--list") {
        for (const Workload& workload : workloads()) {
            std::printf("%s\n", workload.name.c_str());
        }
        return 0;
    }
    if (flag != "--workload" || argc != 3) {
        std::fprintf(stderr, "usage: vexa-workload --list | --workload NAME\n");
        return 2;
    }
    const Workload* workload = find_workload(argv[2]);
    if (workload == nullptr) {
        std::fprintf(stderr, "unknown workload %s (see --list)\n", argv[2]);
        return 2;
    }
    const vexa::Schedule schedule = workload->plan();
    const Counts counts = count(schedule);
    std::printf("%s: %zu phases, %zu allocations, %zu transfers, %zu commands\n",
                workload->name.c_str(), counts.phases, counts.allocations, counts.transfers,
                counts.commands);
    return 0;
}
