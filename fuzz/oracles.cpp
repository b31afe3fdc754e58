/*
 * Implements the shared oracles and byte helpers. require_sound_schedule runs the schedule
 * verifier, then lowers schedules that fit M420_TILE_COUNT on the m420 topology and passes the
 * programs to require_sound_programs. That checks one program per tile, runs the program verifier
 * and lowers a second time to demand an identical result. size_like and phase_like turn a few
 * bytes into values that are usually small but sometimes an edge value or fully arbitrary.
 */
#include "oracles.hpp"

#include "harness.hpp"

namespace vexa::fuzz {

void require_sound_schedule(const Schedule& schedule, std::string_view producer) {
    const VerifyReport report = verify_schedule(schedule);
    require(report.ok(), producer, " returned a schedule the verifier rejects:\n", report);
    // Wider schedules skip lowering, so only the verifier judges them.
    if (schedule.tile_count > exchange::M420_TILE_COUNT) {
        return;
    }
    const Result<std::vector<LoweredTileProgram>> programs =
        lower_tile_programs(schedule, exchange::Topology::m420());
    if (!programs) {
        report_finding(producer,
                       " returned a schedule that does not lower on m420: ", programs.error());
    }
    require_sound_programs(schedule, *programs, producer);
}

void require_sound_programs(const Schedule& schedule,
                            const std::vector<LoweredTileProgram>& programs,
                            std::string_view producer) {
    const exchange::Topology board = exchange::Topology::m420();
    require(programs.size() == schedule.tile_count, producer, ": ", programs.size(),
            " programs for ", schedule.tile_count, " tiles");
    const VerifyReport report = verify_programs(schedule, programs, board);
    require(report.ok(), producer, ": the verifier rejects the lowered programs:\n", report);
    const Result<std::vector<LoweredTileProgram>> again = lower_tile_programs(schedule, board);
    require(again.has_value() && *again == programs, producer,
            ": lowering the same schedule twice gave different programs");
}

std::uint32_t size_like(FuzzedDataProvider& input, std::uint32_t usual_max) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            // Rounds down to a multiple of 4: usual_max 300 yields 0, 4, ..., 300.
            return input.ConsumeIntegralInRange<std::uint32_t>(0, usual_max / 4) * 4;
        case 1:
            return input.ConsumeIntegralInRange<std::uint32_t>(0, usual_max);
        case 2:
            return pick<std::uint32_t>(
                input, {0, 1, 4, 16, 64, 0x8000, 0x10000, 0xffffffff, 0xfffffffc, 0x80000000});
        default:
            return input.ConsumeIntegral<std::uint32_t>();
    }
}

std::uint64_t phase_like(FuzzedDataProvider& input, std::uint64_t usual_max) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
        // Two of the four branches give a small phase.
        case 1:
            return input.ConsumeIntegralInRange<std::uint64_t>(0, usual_max);
        case 2:
            return END_OF_PROGRAM;
        default:
            return input.ConsumeIntegral<std::uint64_t>();
    }
}

}  // namespace vexa::fuzz
