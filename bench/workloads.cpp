#include "workloads.hpp"

#include <cstdio>
#include <cstdlib>

namespace vexa::bench {

template <typename T>
T expect(Result<T> result, const char* what) {
    if (!result) {
        std::fprintf(stderr, "%s failed: %s\n", what, to_string(result.error()).c_str());
        std::abort();
    }
    return std::move(*result);
}

Counts count(const Schedule& schedule) {
    Counts counts{.phases = schedule.phases.size(), .allocations = schedule.allocations.size()};
    for (const Phase& phase : schedule.phases) {
        if (const auto* exchange = phase.exchange()) {
            counts.transfers += exchange->transfers.size();
        } else if (const auto* compute = phase.compute()) {
            counts.commands += compute->commands.size();
        }
    }
    return counts;
}

namespace {

Schedule encoder_schedule() {
    Graph graph = expect(encoder_graph(EncoderConfig{}), "encoder graph");
    return expect(compile(graph, CompilerOptions{}), "encoder compile");
}

attention::FlashAttentionConfig attention_config(std::uint16_t batch, std::uint16_t sequence,
                                                 std::uint16_t hidden, std::uint16_t heads) {
    return {.batch_size = batch,
            .sequence_length = sequence,
            .hidden_size = hidden,
            .attention_heads = heads,
            .tile_count = 1472,
            .data_base = 0xa0000,
            .data_limit = 0xe8000};
}

Schedule attention_schedule(const attention::FlashAttentionConfig& config) {
    return expect(attention::plan_flash_attention(config), "attention plan").schedule;
}

}  // namespace

const std::vector<Workload>& workloads() {
    static const std::vector<Workload> all = {
        {"encoder", encoder_schedule},
        {"attention_8x256", [] { return attention_schedule(attention_config(8, 256, 1024, 16)); }},
        {"attention_1024", [] { return attention_schedule(attention_config(1, 1024, 1152, 16)); }},
    };
    return all;
}

const Workload* find_workload(const std::string& name) {
    for (const Workload& workload : workloads()) {
        if (workload.name == name) {
            return &workload;
        }
    }
    return nullptr;
}

template Graph expect(Result<Graph>, const char*);
template Schedule expect(Result<Schedule>, const char*);

}  // namespace vexa::bench
