// Runs a large workload on the reference device once and prints how long each stage took, so
// that the device's speed (and, under /usr/bin/time -v, its peak memory) can be measured in a
// process of its own.
//
//   vexa-device-run --workload gemm_4096 [--threads N]
//   vexa-device-run --workload bert_base_384 [--threads N]
//
// gemm_4096 is a 4096 x 4096 x 4096 FP16 GEMM on all 1472 tiles; bert_base_384 the 12-layer
// encoder of hidden 768, 12 heads, feed-forward 3072 and sequence 384. Every input and parameter
// is written with deterministic pseudo-random values (norm scales near 1) before the run; the
// output's checksum is printed so that two builds can be compared bit for bit.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef VEXA_BENCH_OPENBLAS
#include <cblas.h>
#endif

#include "vexa/compiler.hpp"
#include "vexa/device.hpp"

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The value of `result`, or the process ends with the error.
template <typename Expected>
auto expect(Expected result, const char* what) {
    if (!result) {
        std::ostringstream text;
        text << result.error();
        std::fprintf(stderr, "%s failed: %s\n", what, text.str().c_str());
        std::exit(1);
    }
    if constexpr (!std::is_void_v<typename Expected::value_type>) {
        return std::move(*result);
    }
}

// A deterministic value in [-scale, scale).
float pseudo_random(std::uint64_t seed, float scale) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    seed ^= seed >> 33;
    seed *= 0xff51afd7ed558ccdULL;
    seed ^= seed >> 33;
    return (static_cast<float>(seed % 20001) / 10000.0F - 1.0F) * scale;
}

// Values for one host tensor: norm scales near 1, other parameters small, inputs of order 1.
device::HostMatrix values_for(const device::HostTensor& tensor, std::uint64_t seed) {
    const bool parameter = tensor.role == device::TensorRole::Parameter;
    const bool norm_scale = tensor.name.ends_with("norm.weight");
    const float scale = !parameter ? 1.0F : norm_scale ? 0.1F : 0.03F;
    device::HostMatrix m{.rows = tensor.rows, .columns = tensor.columns, .values = {}};
    m.values.resize(std::size_t{tensor.rows} * tensor.columns);
    for (std::size_t index = 0; index < m.values.size(); ++index) {
        m.values[index] = (norm_scale ? 1.0F : 0.0F) + pseudo_random(seed * 1000003 + index, scale);
    }
    return m;
}

struct Planned {
    Schedule schedule;
    device::PlanTensors tensors;
};

Planned plan_gemm_4096() {
    BlockedGemmConfig config = blocked_gemm_config(4096, 4096, 4096, GemmDataType::F16{});
    // The device sizes the GEMM kernels by their commands' shapes.
    config.retain_profile_metadata = true;
    BlockedGemmPlan plan = expect(plan_blocked_gemm_tuned(config), "GEMM planning");
    device::PlanTensors tensors = device::blocked_gemm_tensors(plan, config);
    return {std::move(plan.schedule), std::move(tensors)};
}

Planned plan_bert_base() {
    const model::TransformerEncoderConfig config{.layers = 12,
                                                 .hidden = 768,
                                                 .heads = 12,
                                                 .feed_forward = 3072,
                                                 .sequence = 384,
                                                 .batch = 1};
    model::TransformerEncoderPlan plan =
        expect(model::plan_transformer_encoder(config), "encoder planning");
    device::PlanTensors tensors = device::transformer_encoder_tensors(plan, config);
    return {std::move(plan.schedule), std::move(tensors)};
}

// FNV-1a over the output's float bits.
std::uint64_t checksum(const device::HostMatrix& m) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (float value : m.values) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        hash = (hash ^ bits) * 1099511628211ULL;
    }
    return hash;
}

int usage() {
    std::fprintf(stderr,
                 "usage: vexa-device-run --workload gemm_4096|bert_base_384 [--threads N]\n");
    return 2;
}

}  // namespace

// The device's multiply-add rate over the whole 4096^3 run, against the machine's tuned
// single-precision GEMM when the benchmark is built with OpenBLAS.
void compare_with_blas(double run_seconds) {
    constexpr int n = 4096;
    const double operations = 2.0 * n * n * n;
    const double device_rate = operations / run_seconds / 1e9;
    std::printf("device GEMM rate: %.1f GFLOP/s over the whole run\n", device_rate);
#ifdef VEXA_BENCH_OPENBLAS
    std::vector<float> a(std::size_t{n} * n, 0.5f), b(std::size_t{n} * n, 0.25f),
        c(std::size_t{n} * n);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                0.0f, c.data(), n);
    const auto start = Clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                0.0f, c.data(), n);
    const double blas_rate = operations / seconds_since(start) / 1e9;
    std::printf("OpenBLAS sgemm rate: %.1f GFLOP/s (%d threads); device / BLAS: %.3f\n", blas_rate,
                openblas_get_num_threads(), device_rate / blas_rate);
#endif
}

int main(int argc, char** argv) {
    std::string_view workload;
    unsigned threads = 0;
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string_view flag = argv[index];
        if (flag == "--workload") {
            workload = argv[index + 1];
        } else if (flag == "--threads") {
            threads = static_cast<unsigned>(std::strtoul(argv[index + 1], nullptr, 10));
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || (workload != "gemm_4096" && workload != "bert_base_384")) {
        return usage();
    }

    auto start = Clock::now();
    const Planned planned = workload == "gemm_4096" ? plan_gemm_4096() : plan_bert_base();
    std::printf("plan: %.2f s\n", seconds_since(start));

    start = Clock::now();
    const std::vector<LoweredTileProgram> programs =
        expect(lower_tile_programs(planned.schedule, exchange::Topology::m420()), "lowering");
    std::printf("lower: %.2f s\n", seconds_since(start));

    start = Clock::now();
    device::DeviceMemory memory(planned.schedule.tile_count);
    std::uint64_t seed = 1;
    for (const device::HostTensor& tensor : planned.tensors.tensors) {
        if (tensor.role == device::TensorRole::Output) {
            continue;
        }
        expect(device::write_tensor(memory, tensor, values_for(tensor, seed++)),
               tensor.name.c_str());
    }
    std::printf("write inputs: %.2f s\n", seconds_since(start));

    start = Clock::now();
    const device::RunReport report =
        expect(device::run(memory, programs, exchange::Topology::m420(), {.threads = threads}),
               "device run");
    const double run_seconds = seconds_since(start);
    std::printf("run: %.2f s (%llu kernels, %llu bytes exchanged, %llu cycles)\n", run_seconds,
                static_cast<unsigned long long>(report.kernels),
                static_cast<unsigned long long>(report.exchanged_bytes),
                static_cast<unsigned long long>(report.total_cycles));

    const device::HostTensor* output = planned.tensors.find("output");
    if (output == nullptr) {
        std::fprintf(stderr, "the plan names no output\n");
        return 1;
    }
    const device::HostMatrix result =
        expect(device::read_tensor(memory, *output), "reading output");
    std::printf("output checksum: %016llx, resident SRAM: %llu bytes\n",
                static_cast<unsigned long long>(checksum(result)),
                static_cast<unsigned long long>(memory.resident_bytes()));
    if (workload == "gemm_4096") {
        compare_with_blas(run_seconds);
    }
    return 0;
}
