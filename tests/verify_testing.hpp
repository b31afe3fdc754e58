// GoogleTest helpers that run the verifier on what a test built and list every violation.
//
//   expect_verified(schedule);                     // the schedule's own rules
//   expect_programs_verified(schedule, programs);  // lowered programs against the schedule
//   expect_lowers_verified(schedule);              // both, lowering on the m420 topology
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {

inline ::testing::AssertionResult verified(const VerifyReport& report) {
    if (report.ok()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << report.violations.size() << " violations:\n" << report;
}

inline void expect_verified(const Schedule& schedule) {
    EXPECT_TRUE(verified(verify_schedule(schedule)));
}

inline void expect_programs_verified(const Schedule& schedule,
                                     std::span<const LoweredTileProgram> programs) {
    EXPECT_TRUE(verified(verify_programs(schedule, programs, exchange::Topology::m420())));
}

// Verifies the schedule, lowers it on the m420 topology and verifies the programs.
inline void expect_lowers_verified(const Schedule& schedule) {
    expect_verified(schedule);
    const auto programs = lower_tile_programs(schedule, exchange::Topology::m420());
    ASSERT_TRUE(programs.has_value()) << programs.error();
    expect_programs_verified(schedule, *programs);
}

}  // namespace vexa
