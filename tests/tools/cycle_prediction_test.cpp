#include "vexa/tools/cycle_prediction.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "device/device_testing.hpp"
#include "fixtures.hpp"
#include "vexa/compiler.hpp"
#include "vexa/device/plan_tensors.hpp"
#include "vexa/device/run.hpp"

namespace vexa::tools {
namespace {

using testing::lines_of;

struct Planned {
    Schedule schedule;
    device::PlanTensors host;
    std::vector<PhaseSection> layers;
};

Planned small_f16_gemm() {
    BlockedGemmConfig config = blocked_gemm_config(40, 64, 128, GemmDataType::F16{});
    config.tile_count = 6;
    config.retain_profile_metadata = true;
    auto plan = plan_blocked_gemm_tuned(config);
    EXPECT_TRUE(plan) << plan.error();
    device::PlanTensors host = device::blocked_gemm_tensors(*plan, config);
    return {std::move(plan->schedule), std::move(host), {}};
}

Planned two_layer_encoder() {
    model::TransformerEncoderConfig config;
    config.layers = 2;
    config.hidden = 128;
    config.heads = 2;
    config.feed_forward = 256;
    config.sequence = 32;
    config.tile_count = 64;
    auto plan = model::plan_transformer_encoder(config);
    EXPECT_TRUE(plan) << plan.error();
    device::PlanTensors host = device::transformer_encoder_tensors(*plan, config);
    std::vector<PhaseSection> layers;
    for (const model::EncoderLayerTensors& layer : plan->layers) {
        layers.push_back({"layer", layer.first_phase, layer.end_phase});
    }
    return {std::move(plan->schedule), std::move(host), std::move(layers)};
}

// What the device counts when it runs the programs, from their words and kernels.
device::RunReport run_report(const Planned& planned,
                             const std::vector<LoweredTileProgram>& programs) {
    device::DeviceMemory memory(planned.schedule.tile_count);
    std::uint64_t seed = 1;
    for (const device::HostTensor& tensor : planned.host.tensors) {
        if (tensor.role == device::TensorRole::Output) {
            continue;
        }
        const auto values =
            device::testing::random_matrix(tensor.rows, tensor.columns, seed++, 0.5f);
        EXPECT_TRUE(device::write_tensor(memory, tensor, values).has_value()) << tensor.name;
    }
    auto report = device::run(memory, programs, exchange::Topology::m420());
    EXPECT_TRUE(report) << report.error();
    return report.value_or(device::RunReport{});
}

// The prediction is made from the schedule and the lowering's exchange estimates; the device
// counts the programs' words and kernels as it runs them. Both must give every phase the same
// cycles, or the summary's numbers would not be the ones a run reports.
TEST(CyclePrediction, AgreesWithTheDeviceRunPhaseByPhase) {
    for (const auto& [name, make] : std::vector<std::pair<std::string, Planned (*)()>>{
             {"gemm", small_f16_gemm}, {"encoder", two_layer_encoder}}) {
        SCOPED_TRACE(name);
        const Planned planned = make();
        auto lowered = lower_tile_programs_with_costs(planned.schedule, exchange::Topology::m420());
        ASSERT_TRUE(lowered) << lowered.error();
        auto predicted = predict_cycles(planned.schedule, lowered->exchange_costs);
        ASSERT_TRUE(predicted) << to_string(predicted.error());

        const device::RunReport report = run_report(planned, lowered->programs);
        // The device reports only phases that have steps; a phase of 0 cycles is left out of both.
        std::vector<device::PhaseCycles> counted = report.phases;
        std::vector<device::PhaseCycles> expected = predicted->phases;
        std::erase_if(counted, [](const device::PhaseCycles& p) { return p.cycles == 0; });
        std::erase_if(expected, [](const device::PhaseCycles& p) { return p.cycles == 0; });
        EXPECT_EQ(counted, expected);
        EXPECT_EQ(predicted->totals.total_cycles, report.total_cycles);
        EXPECT_EQ(predicted->totals.exchange_cycles, report.exchange_cycles);
        EXPECT_GT(predicted->totals.exchange_cycles, 0u);
        EXPECT_GT(predicted->totals.compute_cycles, 0u);
    }
}

// Every layer's phases are its own: consecutive, and with the input's prelude they add up to the
// whole run.
TEST(CyclePrediction, EncoderLayersPartitionTheRunAfterItsPrelude) {
    const Planned planned = two_layer_encoder();
    ASSERT_EQ(planned.layers.size(), 2u);
    EXPECT_LT(planned.layers[0].first_phase, planned.layers[0].end_phase);
    EXPECT_EQ(planned.layers[0].end_phase, planned.layers[1].first_phase);
    EXPECT_EQ(planned.layers[1].end_phase, planned.schedule.phases.size());

    auto lowered = lower_tile_programs_with_costs(planned.schedule, exchange::Topology::m420());
    ASSERT_TRUE(lowered) << lowered.error();
    auto predicted = predict_cycles(planned.schedule, lowered->exchange_costs);
    ASSERT_TRUE(predicted);
    const CycleTotals prelude = predicted->between(0, planned.layers[0].first_phase);
    const CycleTotals first =
        predicted->between(planned.layers[0].first_phase, planned.layers[0].end_phase);
    const CycleTotals second =
        predicted->between(planned.layers[1].first_phase, planned.layers[1].end_phase);
    EXPECT_EQ(prelude.total_cycles + first.total_cycles + second.total_cycles,
              predicted->totals.total_cycles);
    EXPECT_EQ(first.exchange_cycles + first.compute_cycles, first.total_cycles);
    // Equal layers cost about the same; a layer of zero cycles would mean a wrong range.
    EXPECT_GT(first.total_cycles, predicted->totals.total_cycles / 3);
    EXPECT_GT(second.total_cycles, predicted->totals.total_cycles / 3);

    std::ostringstream out;
    print_cycle_prediction(out, *predicted, planned.layers);
    const auto lines = lines_of(out.str());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].substr(0, 16), "predicted cycles");
    EXPECT_TRUE(lines[0].ends_with(std::to_string(predicted->totals.total_cycles)));
    EXPECT_TRUE(lines[3].starts_with("  layer ")) << lines[3];
    EXPECT_TRUE(lines[3].find(std::to_string(first.total_cycles) + "  exchange ") !=
                std::string::npos)
        << lines[3];
}

// A GEMM planned without its shapes cannot be priced: the first such command is named instead of
// a guess.
TEST(CyclePrediction, NamesTheFirstCommandItCannotPrice) {
    const Schedule schedule = testing::small_gemm();
    auto lowered = lower_tile_programs_with_costs(schedule, exchange::Topology::m420());
    ASSERT_TRUE(lowered) << lowered.error();
    auto predicted = predict_cycles(schedule, lowered->exchange_costs);
    ASSERT_FALSE(predicted);
    EXPECT_EQ(
        predicted.error(),
        (UnpricedCommand{
            .phase = 1, .tile = 0, .operation = "gemm_f32_init_small_rows", .has_shape = false}));
}

}  // namespace
}  // namespace vexa::tools
