// Schedules straight into the lowering: arbitrary phases, transfers, commands and allocations,
// usually with the home and staging storage a well-formed schedule has (so the lowering gets past
// its lookups), then perturbed. Whatever lowers must give one program per tile, the same programs
// twice and with its costs, and, when the verifier accepts the schedule, programs the verifier
// accepts too. A schedule the verifier accepts must lower.
#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "harness.hpp"
#include "oracles.hpp"

namespace vexa::fuzz {
namespace {

// Bounds the fuzzed indices: `tiles` is the schedule's tile count, and `tensors` is the highest
// tensor id, so ids 0 to `tensors` are in use.
struct Shape {
    std::uint16_t tiles = 0;
    std::uint64_t tensors = 0;
};

// The range is inclusive, so a tile equal to `shape.tiles`, one past the last tile, can also be
// drawn.
std::uint16_t fuzzed_tile(FuzzedDataProvider& input, const Shape& shape) {
    return input.ConsumeIntegralInRange<std::uint16_t>(0, shape.tiles);
}

// Inclusive like the tile range, matching the ids 0 to `shape.tensors` that `add_storage` gives
// home storage.
TensorId fuzzed_tensor(FuzzedDataProvider& input, const Shape& shape) {
    return TensorId{input.ConsumeIntegralInRange<std::uint64_t>(0, shape.tensors)};
}

Phase fuzzed_exchange(FuzzedDataProvider& input, const Shape& shape) {
    Phase::Exchange exchange;
    // Between 0 and 6 transfers; an exchange with none is kept as an empty phase.
    exchange.transfers.resize(input.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (Transfer& transfer : exchange.transfers) {
        // The braced candidate list is evaluated left to right before `pick` chooses, so the two
        // random sizes and the trailing raw integer consume input whichever candidate is returned.
        // The candidates mix word multiples from 4 to 280 with 0, a non-word 3, the transfer
        // maximum and a size just past it.
        transfer = Transfer{
            .source_tile = fuzzed_tile(input, shape),
            .destination_tile = fuzzed_tile(input, shape),
            .tensor = fuzzed_tensor(input, shape),
            .bytes = pick<std::uint32_t>(
                input, {4 * input.ConsumeIntegralInRange<std::uint32_t>(1, 70),
                        4 * input.ConsumeIntegralInRange<std::uint32_t>(1, 70), 0, 3, 208, 212,
                        exchange::MAX_TRANSFER_BYTES, exchange::MAX_TRANSFER_BYTES + 4,
                        input.ConsumeIntegral<std::uint32_t>()})};
    }
    return exchange;
}

Phase fuzzed_compute(FuzzedDataProvider& input, const Shape& shape, std::uint64_t index) {
    // The op id is the phase index, so every compute phase names a different op.
    Phase::Compute compute{.op = OpId{index}, .commands = {}};
    compute.commands.resize(input.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (KernelCommand& command : compute.commands) {
        command.tile = fuzzed_tile(input, shape);
        command.output = fuzzed_tensor(input, shape);
        // Up to two inputs and two raw 32-bit arguments per command, each input drawn from the
        // same id range as the output.
        command.inputs.resize(input.ConsumeIntegralInRange<std::size_t>(0, 2));
        for (TensorId& tensor : command.inputs) {
            tensor = fuzzed_tensor(input, shape);
        }
        command.arguments.resize(input.ConsumeIntegralInRange<std::size_t>(0, 2));
        for (std::uint32_t& argument : command.arguments) {
            argument = input.ConsumeIntegral<std::uint32_t>();
        }
        // Every command shares one kernel name and a single worker.
        command.specialization.operation = "fuzzed_kernel";
        command.specialization.worker_count = 1;
    }
    return compute;
}

// Home storage for every tensor on every tile, resident, and a staging buffer for every transfer,
// packed per tile and phase in the exchange window and read in the next phase.
void add_storage(const Schedule& schedule, const Shape& shape,
                 std::vector<Allocation>& allocations) {
    // Largest transfer size seen per tensor, capped at 0x8000, so one oversized transfer does not
    // push home storage beyond the data region.
    std::map<std::uint64_t, std::uint32_t> tensor_bytes;
    for (const Phase& phase : schedule.phases) {
        if (const Phase::Exchange* exchange = phase.exchange()) {
            for (const Transfer& transfer : exchange->transfers) {
                std::uint32_t& bytes = tensor_bytes[transfer.tensor.value];
                bytes = std::max(bytes, std::min<std::uint32_t>(transfer.bytes, 0x8000));
            }
        }
    }
    // Home storage is packed per tile from 0x58000, each tensor taking its size rounded up to 16.
    // For example, a 212-byte tensor moves the cursor by 224.
    for (std::uint16_t tile = 0; tile < shape.tiles; ++tile) {
        std::uint32_t cursor = 0x58000;
        for (std::uint64_t tensor = 0; tensor <= shape.tensors; ++tensor) {
            // A tensor that is never transferred reads 0 from the map, so it gets the 64-byte
            // minimum.
            const std::uint32_t bytes = std::max<std::uint32_t>(tensor_bytes[tensor], 64);
            allocations.push_back(
                home_allocation(TensorId{tensor}, tile, cursor, bytes, 0, END_OF_PROGRAM));
            cursor += (bytes + 15) / 16 * 16;
        }
    }
    for (std::uint64_t index = 0; index < schedule.phases.size(); ++index) {
        const Phase::Exchange* exchange = schedule.phases[index].exchange();
        if (exchange == nullptr) {
            continue;
        }
        // Staging cursors restart at 0x50000 for each exchange phase and each destination tile.
        // Staging from different phases may share addresses because each buffer lives only from
        // its phase to the next.
        std::map<std::uint16_t, std::uint32_t> cursors;
        for (const Transfer& transfer : exchange->transfers) {
            std::uint32_t& cursor =
                cursors.try_emplace(transfer.destination_tile, 0x50000).first->second;
            // Rounds up to whole words before the 16-byte packing step: 3 bytes becomes 4 here and
            // then advances the cursor by 16.
            const std::uint32_t bytes = (transfer.bytes + 3) / 4 * 4;
            allocations.push_back(staging_allocation(transfer.tensor, transfer.destination_tile,
                                                     cursor, bytes, index, index + 1));
            cursor += (bytes + 15) / 16 * 16;
        }
    }
}

Allocation fuzzed_allocation(FuzzedDataProvider& input, const Shape& shape) {
    const std::uint64_t from = phase_like(input, 6);
    Allocation allocation = home_allocation(fuzzed_tensor(input, shape), fuzzed_tile(input, shape),
                                            size_like(input, 0xe8000), size_like(input, 0x400),
                                            from, phase_like(input, 8));
    // Optionally retypes the allocation as exchange staging tied to its own start phase `from`.
    if (input.ConsumeBool()) {
        allocation.kind = AllocationKind::ExchangeStaging{from};
    }
    return allocation;
}

Schedule fuzzed_schedule(FuzzedDataProvider& input) {
    // Tile counts are either small (1 to 8, drawn twice to weight them) or the edge values 0 and
    // 40. Tensor ids go up to 4.
    const Shape shape{.tiles = pick<std::uint16_t>(
                          input, {input.ConsumeIntegralInRange<std::uint16_t>(1, 8),
                                  input.ConsumeIntegralInRange<std::uint16_t>(1, 8), 0, 40}),
                      .tensors = input.ConsumeIntegralInRange<std::uint64_t>(0, 4)};
    Schedule schedule{.tile_count = shape.tiles};
    schedule.phases.resize(input.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (std::uint64_t index = 0; index < schedule.phases.size(); ++index) {
        schedule.phases[index] = input.ConsumeBool() ? fuzzed_exchange(input, shape)
                                                     : fuzzed_compute(input, shape, index);
    }
    // Well-formed storage is added in three draws out of four (1 to 3 of 0 to 3). Otherwise the
    // schedule keeps only the edited allocations below.
    if (input.ConsumeIntegralInRange<int>(0, 3) != 0) {
        add_storage(schedule, shape, schedule.allocations);
    }
    const auto edits = input.ConsumeIntegralInRange<int>(0, 4);
    // Stops once the input is exhausted, because the provider would then return default values and
    // only append the same allocation.
    for (int edit = 0; edit < edits && input.remaining_bytes() > 0; ++edit) {
        // An empty list always takes the append branch.
        if (!schedule.allocations.empty() && input.ConsumeBool()) {
            schedule.allocations.erase(
                schedule.allocations.begin() +
                input.ConsumeIntegralInRange<std::ptrdiff_t>(
                    0, static_cast<std::ptrdiff_t>(schedule.allocations.size()) - 1));
        } else {
            schedule.allocations.push_back(fuzzed_allocation(input, shape));
        }
    }
    return schedule;
}

}  // namespace

void fuzz_schedule(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const Schedule schedule = fuzzed_schedule(input);
    const exchange::Topology board = exchange::Topology::m420();
    const Result<std::vector<LoweredTileProgram>> programs = lower_tile_programs(schedule, board);
    const Result<LoweredProgramsWithCosts> with_costs =
        lower_tile_programs_with_costs(schedule, board);
    // Both lowering entry points must succeed or fail together, and give equal programs when they
    // succeed.
    require(programs.has_value() == with_costs.has_value() &&
                (!programs || programs == with_costs->programs),
            "lower_tile_programs_with_costs disagrees with lower_tile_programs");
    const bool verified = verify_schedule(schedule).ok();
    if (!programs) {
        // A failed lowering is allowed only when the verifier rejected the schedule, or when the
        // schedule has more tiles than the board.
        require(!verified || schedule.tile_count > exchange::M420_TILE_COUNT,
                "a schedule the verifier accepts does not lower: ", programs.error(), "\n",
                schedule);
        return;
    }
    // A schedule whose tile programs lower must also lower its exchanges on their own.
    require(lower_exchanges(schedule, board).has_value(),
            "the tile programs lowered but the exchanges alone do not");
    // Verified schedules are checked by `require_sound_programs` and return here. The count and
    // repeat checks below apply to unverified schedules that happened to lower.
    if (verified) {
        require_sound_programs(schedule, *programs, "a verified schedule");
        return;
    }
    require(programs->size() == schedule.tile_count, "lowered ", programs->size(), " programs for ",
            schedule.tile_count, " tiles");
    // A second lowering of the same schedule must give identical programs.
    require(lower_tile_programs(schedule, board) == programs, "lowering twice differs");
}

}  // namespace vexa::fuzz
