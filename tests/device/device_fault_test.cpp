// A lowered blocked GEMM, corrupted one way at a time: the device stops with the fault that names
// what went wrong, whether or not the structural verifier notices the corruption.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_testing.hpp"

namespace vexa::device {
namespace {

using namespace testing;

// These four constants are used only as mask and value pairs for has_word, to pick out the rows of
// sending and receiving steps.
constexpr std::uint32_t SEND_MASK = 0xF8000000;
constexpr std::uint32_t SEND_WORD = 0x78000000;
constexpr std::uint32_t XPIC_MASK = 0xFC000000;
constexpr std::uint32_t XPIC_WORD = 0x64000000;

// Keeps the plan and its lowered programs together: corruptions edit copies of programs, while
// plan.schedule stays intact for verify_programs.
struct Gemm {
    BlockedGemmPlan plan;
    std::vector<LoweredTileProgram> programs;
};

// A 26 x 64 x 64 FP16 GEMM on 4 tiles: 2 inner blocks, blocks moved between tiles.
Gemm small_gemm() {
    // 26 rows in row blocks of 13 give 2 row blocks. An inner dimension of 64 in blocks of 32
    // gives 2 inner blocks.
    auto plan = plan_blocked_gemm({.rows = 26,
                                   .inner_dimension = 64,
                                   .columns = 64,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 32,
                                   .row_block_dimension = 13,
                                   .tile_count = 4,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .data_type = GemmDataType::F16{},
                                   .retain_profile_metadata = true});
    EXPECT_TRUE(plan.has_value()) << plan.error();
    Gemm gemm{.plan = *plan, .programs = lower(plan->schedule)};
    return gemm;
}

// A device holding the GEMM's inputs.
DeviceMemory loaded(const Gemm& gemm) {
    // Memory is sized to the schedule's tile count, so it matches the lowered programs.
    DeviceMemory memory(gemm.plan.schedule.tile_count);
    // Left is written in the A16 arrangement with seed 1, and right row-major with seed 2. Each
    // call gives memory loaded the same way.
    const auto left = write_tensor(memory,
                                   block_tensor("left", TensorRole::Input, 26, 64, ElementType::F16,
                                                gemm.plan.left, Arrangement::A16),
                                   random_matrix(26, 64, 1, 1.0f));
    const auto right =
        write_tensor(memory,
                     block_tensor("right", TensorRole::Parameter, 64, 64, ElementType::F16,
                                  gemm.plan.right, Arrangement::RowMajor),
                     random_matrix(64, 64, 2, 1.0f));
    // A failed write is recorded as a test failure, but the memory is still returned.
    EXPECT_TRUE(left.has_value() && right.has_value());
    return memory;
}

// True when any word, masked by mask, equals value.
bool has_word(const std::vector<std::uint32_t>& row, std::uint32_t mask, std::uint32_t value) {
    return std::ranges::any_of(row, [&](std::uint32_t word) { return (word & mask) == value; });
}

// The first exchange step (in tile order) whose words satisfy `wanted`, replaced by the
// inactive row; returns its tile.
std::uint16_t silence_first(std::vector<LoweredTileProgram>& programs,
                            const std::function<bool(const std::vector<std::uint32_t>&)>& wanted) {
    // Searches in tile order, then step order. The replacement keeps the step's phase and epoch,
    // so tiles stay in step and only the words change.
    for (LoweredTileProgram& program : programs) {
        for (LoweredTileStep& step : program.steps) {
            const auto* exchange = step.exchange();
            if (exchange != nullptr && wanted(*exchange->row)) {
                step = LoweredTileStep::Exchange{exchange->phase, exchange->epoch,
                                                 std::make_shared<const std::vector<std::uint32_t>>(
                                                     INACTIVE_ROW.begin(), INACTIVE_ROW.end())};
                return program.tile;
            }
        }
    }
    // The 0 returned here is ignored by both callers, since their corruptions return nullopt.
    ADD_FAILURE() << "no exchange step to silence";
    return 0;
}

// The first GEMM command of the programs, rewritten by `edit`; returns its tile.
std::uint16_t edit_first_gemm(std::vector<LoweredTileProgram>& programs,
                              const std::function<void(LoweredComputeCommand&)>& edit) {
    // Only commands whose operation starts with "gemm_f16_init" are edited, so the first write of
    // an accumulator is the one changed.
    for (LoweredTileProgram& program : programs) {
        for (LoweredTileStep& step : program.steps) {
            const auto* compute = step.compute();
            if (compute != nullptr &&
                compute->command->specialization.operation.starts_with("gemm_f16_init")) {
                // The vector copy in the test shares the command objects with gemm.programs.
                // Editing a fresh copy keeps the original programs untouched for later
                // corruptions.
                auto copy = std::make_shared<LoweredComputeCommand>(*compute->command);
                edit(*copy);
                step = LoweredTileStep::Compute{std::move(copy)};
                return program.tile;
            }
        }
    }
    ADD_FAILURE() << "no GEMM command to edit";
    return 0;
}

// One corruption case: the fault kind it must cause, whether that fault arises in an exchange
// phase, and whether the verifier catches it first.
struct Corruption {
    std::string name;
    // Corrupts the programs; returns the tile the fault must name, when the corruption fixes it.
    std::function<std::optional<std::uint16_t>(std::vector<LoweredTileProgram>&)> apply;
    FaultKind fault;
    bool exchange_phase;
    // Whether verify_programs reports the corruption.
    bool verifier_rejects;
};

// The uncorrupted programs must run cleanly first, so each fault below can be traced to its
// corruption.
TEST(DeviceFaults, EveryCorruptionStopsTheRunWithItsNamedFault) {
    const std::vector<Corruption> corruptions{
        {"a sender's words dropped",
         [](auto& programs) -> std::optional<std::uint16_t> {
             // The fault names the tile whose receive waited for the send.
             silence_first(programs,
                           [](const auto& row) { return has_word(row, SEND_MASK, SEND_WORD); });
             return std::nullopt;
         },
         FaultKind::ReceiveWithoutSend, true, true},
        {"a receiver's words dropped",
         [](auto& programs) -> std::optional<std::uint16_t> {
             // The fault names the tile whose send no longer meets a receive.
             silence_first(programs, [](const auto& row) {
                 // A receiving row has the XPIC word but no send word. Silencing one leaves its
                 // matching send without a receiver.
                 return has_word(row, XPIC_MASK, XPIC_WORD) && !has_word(row, SEND_MASK, SEND_WORD);
             });
             return std::nullopt;
         },
         FaultKind::SendNotReceived, true, true},
        {"a kernel's output pointed past the SRAM",
         [](auto& programs) -> std::optional<std::uint16_t> {
             // Sets the output to 32 below 0xe8000, the plan's data_limit, so the kernel's output
             // runs past it.
             return edit_first_gemm(
                 programs, [](LoweredComputeCommand& c) { c.output_address = 0xe8000 - 32; });
         },
         FaultKind::AddressOutOfRange, false, true},
        {"a kernel the catalogue does not know",
         [](auto& programs) -> std::optional<std::uint16_t> {
             // The verifier accepts this unknown operation name. Only the device refuses it, with
             // UnknownKernel.
             return edit_first_gemm(programs, [](LoweredComputeCommand& c) {
                 c.specialization.operation = "gemm_f16_transpose_rows";
             });
         },
         FaultKind::UnknownKernel, false, false},
        {"an accumulate kernel where the accumulator is first written",
         [](auto& programs) -> std::optional<std::uint16_t> {
             // An accumulate kernel reads the accumulator before any init has written it. The
             // device reports UnwrittenRead, though the verifier passes the programs.
             return edit_first_gemm(programs, [](LoweredComputeCommand& c) {
                 c.specialization.operation = "gemm_f16_accumulate_small_rows";
             });
         },
         FaultKind::UnwrittenRead, false, false},
        {"a kernel input pointed at SRAM never written",
         [](auto& programs) -> std::optional<std::uint16_t> {
             // 0x10000 lies below the plan's data_base of 0xa0000, where no tensor was written,
             // and the verifier also rejects it.
             return edit_first_gemm(
                 programs, [](LoweredComputeCommand& c) { c.input_addresses.at(1) = 0x10000; });
         },
         FaultKind::UnwrittenRead, false, true},
    };
    const Gemm gemm = small_gemm();
    {
        DeviceMemory memory = loaded(gemm);
        ASSERT_TRUE(run(memory, gemm.programs, exchange::Topology::m420()).has_value());
    }
    for (const Corruption& corruption : corruptions) {
        SCOPED_TRACE(corruption.name);
        // Each case corrupts its own copy of the programs and runs on freshly loaded memory, so no
        // corruption leaks into the next case.
        std::vector<LoweredTileProgram> programs = gemm.programs;
        const std::optional<std::uint16_t> tile = corruption.apply(programs);
        const VerifyReport verdict =
            verify_programs(gemm.plan.schedule, programs, exchange::Topology::m420());
        EXPECT_EQ(!verdict.ok(), corruption.verifier_rejects) << verdict;
        DeviceMemory memory = loaded(gemm);
        const auto report = run(memory, programs, exchange::Topology::m420());
        ASSERT_FALSE(report.has_value());
        const DeviceFault& fault = report.error();
        EXPECT_EQ(fault.kind, corruption.fault) << fault;
        EXPECT_EQ(fault.exchange_phase, corruption.exchange_phase) << fault;
        // Every fault must name a phase and a tile. An exchange fault must also give a cycle, and
        // a compute fault an address.
        ASSERT_TRUE(fault.phase.has_value() && fault.tile.has_value()) << fault;
        if (tile) {
            EXPECT_EQ(*fault.tile, *tile) << fault;
        }
        if (fault.exchange_phase) {
            EXPECT_TRUE(fault.cycle.has_value()) << fault;
        } else {
            EXPECT_TRUE(fault.address.has_value()) << fault;
        }
        // The fault's text must include the name of its kind.
        EXPECT_NE(to_string(fault).find(std::string(to_string(corruption.fault))),
                  std::string::npos);
    }
}

TEST(DeviceFaults, ProgramsThatDoNotMatchTheDeviceAreRefused) {
    const Gemm gemm = small_gemm();
    // Programs for 4 tiles run on a 5-tile device are refused with LockstepMismatch.
    DeviceMemory bigger(5);
    const auto report = run(bigger, gemm.programs, exchange::Topology::m420());
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().kind, FaultKind::LockstepMismatch);

    // A tile that skips an exchange epoch falls out of step with the others.
    std::vector<LoweredTileProgram> programs = gemm.programs;
    // Tile 2 loses its first exchange step, so its exchange epochs no longer line up with the
    // other tiles'. The fault must name tile 2.
    auto& steps = programs[2].steps;
    const auto first_exchange = std::ranges::find_if(
        steps, [](const LoweredTileStep& step) { return step.exchange() != nullptr; });
    ASSERT_NE(first_exchange, steps.end());
    steps.erase(first_exchange);
    DeviceMemory memory = loaded(gemm);
    const auto skipped = run(memory, programs, exchange::Topology::m420());
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error().kind, FaultKind::LockstepMismatch) << skipped.error();
    EXPECT_EQ(skipped.error().tile, std::uint16_t{2}) << skipped.error();
}

}  // namespace
}  // namespace vexa::device
