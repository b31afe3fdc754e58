// The memory policy's occupancy cache under threads: copies of one policy share the cache, and
// several threads append planned GEMMs to their own schedules through them at once. Every
// schedule must come out exactly as it does on one thread with a policy of its own. Built as its
// own small executable so that the thread sanitizer build compiles nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

constexpr int THREADS = 4;
constexpr int APPENDS = 3;

BlockedGemmConfig gemm(int thread, int append) {
    return BlockedGemmConfig{.rows = static_cast<std::uint16_t>(24 + 12 * thread),
                             .inner_dimension = 64,
                             .columns = static_cast<std::uint16_t>(64 * (1 + append % 2)),
                             .block_dimension = 64,
                             .inner_block_dimension = 32,
                             .row_block_dimension = 12,
                             .tile_count = 8,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F32{}};
}

MemoryPolicy vexa21_policy() {
    const std::array regions{Vexa21MemoryRegion::OrdinaryHigh, Vexa21MemoryRegion::OrdinaryLow};
    return *MemoryPolicy::vexa21(0x68000, 0xe8000, regions, regions);
}

// Appends the thread's GEMMs to a fresh 8-tile schedule; an error is returned as it stands.
Result<Schedule> appended_gemms(const MemoryPolicy& policy, int thread) {
    Schedule schedule{.tile_count = 8};
    for (int append = 0; append < APPENDS; ++append) {
        if (Result<AppendedBlockedGemm> appended =
                append_blocked_gemm(schedule, gemm(thread, append), policy);
            !appended) {
            return std::unexpected(appended.error());
        }
    }
    return schedule;
}

TEST(MemoryPolicyThreads, CopiesOfOnePolicyAppendGemmsAtOnce) {
    std::vector<Result<Schedule>> alone;
    for (int thread = 0; thread < THREADS; ++thread) {
        alone.push_back(appended_gemms(vexa21_policy(), thread));
        ASSERT_TRUE(alone.back().has_value()) << alone.back().error();
    }

    const MemoryPolicy shared = vexa21_policy();
    std::vector<Result<Schedule>> together(
        THREADS, std::unexpected(CompileError{CompileError::Graph{"not run"}}));
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; ++thread) {
        threads.emplace_back([&, thread, policy = shared] {
            ASSERT_TRUE(policy.allocation_occupancy.shares_entry_with(shared.allocation_occupancy));
            together[thread] = appended_gemms(policy, thread);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int thread = 0; thread < THREADS; ++thread) {
        ASSERT_TRUE(together[thread].has_value()) << together[thread].error();
        EXPECT_EQ(*together[thread], *alone[thread]) << "thread " << thread;
        expect_verified(*together[thread]);
    }
}

TEST(MemoryPolicyThreads, SharedCacheAnswersEveryThreadAsAFreshComputation) {
    Result<Schedule> schedule = appended_gemms(vexa21_policy(), 0);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    const Result<OccupiedByTile> expected = occupied_intervals_by_tile(
        schedule->allocations, schedule->tile_count, 0, END_OF_PROGRAM, 0x58000, 0xe8000);
    ASSERT_TRUE(expected.has_value());

    // Two windows, so the threads keep replacing each other's cache entry.
    const MemoryPolicy shared = vexa21_policy();
    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; ++thread) {
        threads.emplace_back([&, thread, policy = shared] {
            for (int round = 0; round < 50; ++round) {
                const bool whole = (round + thread) % 2 == 0;
                const auto occupied =
                    policy.occupied_all(*schedule, whole ? 0x58000 : 0x88000, 0xe8000);
                const auto fresh =
                    occupied_intervals_by_tile(schedule->allocations, schedule->tile_count, 0,
                                               END_OF_PROGRAM, whole ? 0x58000 : 0x88000, 0xe8000);
                mismatches[thread] += occupied != fresh;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(THREADS, 0));
}

}  // namespace
}  // namespace vexa
