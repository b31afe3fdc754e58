// What every successful result must satisfy, shared by the harnesses that produce schedules, and
// small helpers for decoding fuzz bytes.
//
//   Result<Schedule> schedule = compile(graph, options);
//   if (schedule) require_sound_schedule(*schedule, "compile");
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa::fuzz {

// A schedule some producer returned: the verifier accepts it, it lowers on the m420 board when its
// tiles fit there, and its programs pass `require_sound_programs`.
void require_sound_schedule(const Schedule& schedule, std::string_view producer);

// Programs lowered from `schedule`: one per tile, accepted by the verifier, and equal to a second
// lowering of the same schedule.
void require_sound_programs(const Schedule& schedule,
                            const std::vector<LoweredTileProgram>& programs,
                            std::string_view producer);

// One of `choices`.
template <typename T>
T pick(FuzzedDataProvider& input, std::initializer_list<T> choices) {
    const auto index = input.ConsumeIntegralInRange<std::size_t>(0, choices.size() - 1);
    return *(choices.begin() + index);
}

// A 32-bit value that is usually small and word-aligned and now and then arbitrary, so that both
// ordinary sizes and the edges of every range get tried.
std::uint32_t size_like(FuzzedDataProvider& input, std::uint32_t usual_max);

// A lifetime bound: small phase numbers, 0, or END_OF_PROGRAM.
std::uint64_t phase_like(FuzzedDataProvider& input, std::uint64_t usual_max);

}  // namespace vexa::fuzz
