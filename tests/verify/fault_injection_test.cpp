// Single faults injected into verified outputs of several producers: each harmful fault must be
// reported with its violation kind, and harmless changes must stay accepted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

using Programs = std::vector<LoweredTileProgram>;
using D = exchange::DecodedInstruction;

// A named producer output: its verified schedule and the tile programs lowered from it for the
// m420 topology. Each fault works on copies of both.
struct Workload {
    std::string name;
    Schedule schedule;
    Programs programs;
};

// A failed compile or lowering is reported as a test failure tagged with the workload's name.
Workload lowered(std::string name, Result<Schedule> schedule) {
    EXPECT_TRUE(schedule.has_value()) << name << ": " << schedule.error();
    auto programs = lower_tile_programs(*schedule, exchange::Topology::m420());
    EXPECT_TRUE(programs.has_value()) << name << ": " << programs.error();
    return {std::move(name), std::move(*schedule), std::move(*programs)};
}

// Passes a planner's error through unchanged, or moves out the schedule the plan carries.
template <typename Plan>
Result<Schedule> schedule_of(Result<Plan> plan) {
    if (!plan) {
        return std::unexpected(plan.error());
    }
    return std::move(plan->schedule);
}

const std::vector<Workload>& workloads() {
    // Built once on first use and shared by every test. Tests copy a workload before changing it,
    // so every fault starts from the verified original.
    static const std::vector<Workload> all = [] {
        // The first four workloads use 64 tiles. The encoder stack is planned for 16 tiles.
        constexpr std::uint16_t TILES = 64;
        std::vector<Workload> built;
        built.push_back(
            lowered("compiled encoder layer",
                    compile(encoder_graph(EncoderConfig{}).value(), CompilerOptions{})));
        built.push_back(lowered(
            "FP16 GEMM",
            schedule_of(plan_blocked_gemm(
                {.rows = 256,
                 .inner_dimension = 256,
                 .columns = 256,
                 .block_dimension = 64,
                 .inner_block_dimension = 32,
                 .row_block_dimension = choose_gemm_row_block(256, 32, 256, 64, TILES).value(),
                 .tile_count = TILES,
                 .data_base = 0xa0000,
                 .data_limit = VEXA21_DATA_LIMIT,
                 .data_type = GemmDataType::F16{}}))));
        built.push_back(lowered("attention", schedule_of(attention::plan_flash_attention(
                                                 {.batch_size = 1,
                                                  .sequence_length = 128,
                                                  .hidden_size = 128,
                                                  .attention_heads = 2,
                                                  .tile_count = TILES,
                                                  .data_base = 0xa0000,
                                                  .data_limit = VEXA21_DATA_LIMIT}))));
        built.push_back(lowered(
            "MLP",
            schedule_of(mlp::plan_blocked_mlp(
                {.batch = 64,
                 .width = 128,
                 .layers = 2,
                 .block_dimension = 64,
                 .inner_block_dimension = 64,
                 .row_block_dimension = choose_gemm_row_block(64, 64, 128, 64, TILES).value(),
                 .tile_count = TILES,
                 .data_base = 0xa0000,
                 .data_limit = VEXA21_DATA_LIMIT,
                 .data_type = GemmDataType::F32{}}))));
        built.push_back(lowered("two-layer encoder stack",
                                schedule_of(model::plan_transformer_encoder({.layers = 2,
                                                                             .hidden = 64,
                                                                             .heads = 2,
                                                                             .feed_forward = 256,
                                                                             .sequence = 32,
                                                                             .batch = 1,
                                                                             .tile_count = 16,
                                                                             .shard_rows = 16}))));
        return built;
    }();
    return all;
}

// Where each tensor is first written and read on each tile, and which tensors kernels read.
struct Uses {
    // Every map is keyed by (tensor id, tile) and holds a phase index: the earliest write by a
    // kernel, the earliest read by a kernel or a transfer's source, the latest read, and the
    // latest use of any kind.
    std::map<std::pair<std::uint64_t, std::uint16_t>, std::uint64_t> first_write;
    std::map<std::pair<std::uint64_t, std::uint16_t>, std::uint64_t> first_read;
    std::map<std::pair<std::uint64_t, std::uint16_t>, std::uint64_t> last_use;
    std::map<std::pair<std::uint64_t, std::uint16_t>, std::uint64_t> last_read;
    // Tensor and tile pairs whose allocation has live_from equal to live_until.
    std::set<std::pair<std::uint64_t, std::uint16_t>> views;
};

Uses uses_of(const Schedule& schedule) {
    Uses uses;
    // The first note for a key stores the phase. Later notes keep the minimum for first-use maps
    // and the maximum for last-use maps.
    auto note = [](auto& map, std::pair<std::uint64_t, std::uint16_t> key, std::uint64_t phase,
                   bool first) {
        auto [it, fresh] = map.emplace(key, phase);
        if (!fresh) {
            it->second = first ? std::min(it->second, phase) : std::max(it->second, phase);
        }
    };
    for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
        // A transfer counts as a read of its tensor on the source tile only. Nothing is noted for
        // the destination tile. A phase that is not an exchange is treated as compute.
        if (const auto* exchange = schedule.phases[phase].exchange()) {
            for (const Transfer& transfer : exchange->transfers) {
                note(uses.first_read, {transfer.tensor.value, transfer.source_tile}, phase, true);
                note(uses.last_read, {transfer.tensor.value, transfer.source_tile}, phase, false);
                note(uses.last_use, {transfer.tensor.value, transfer.source_tile}, phase, false);
            }
            continue;
        }
        for (const KernelCommand& command : schedule.phases[phase].compute()->commands) {
            note(uses.first_write, {command.output.value, command.tile}, phase, true);
            note(uses.last_use, {command.output.value, command.tile}, phase, false);
            for (TensorId input : command.inputs) {
                note(uses.first_read, {input.value, command.tile}, phase, true);
                note(uses.last_read, {input.value, command.tile}, phase, false);
                note(uses.last_use, {input.value, command.tile}, phase, false);
            }
        }
    }
    // An allocation whose life begins and ends at the same phase is recorded as a view.
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.live_from == allocation.live_until) {
            uses.views.insert({allocation.tensor.value, allocation.tile});
        }
    }
    return uses;
}

// Returns nullopt when the tensor was never noted on that tile.
std::optional<std::uint64_t> lookup(const auto& map, std::uint64_t tensor, std::uint16_t tile) {
    auto it = map.find({tensor, tile});
    return it == map.end() ? std::nullopt : std::optional(it->second);
}

// A transfer whose staging buffer a kernel of the next phase reads: (phase, index).
std::optional<std::pair<std::uint64_t, std::size_t>> consumed_transfer(const Schedule& schedule) {
    // Only phases with a successor are scanned. The search returns the first exchange phase
    // followed by a compute phase that matches, and the first matching transfer within it.
    for (std::uint64_t phase = 0; phase + 1 < schedule.phases.size(); ++phase) {
        const auto* exchange = schedule.phases[phase].exchange();
        const auto* next = schedule.phases[phase + 1].compute();
        if (!exchange || !next) {
            continue;
        }
        for (std::size_t index = 0; index < exchange->transfers.size(); ++index) {
            const Transfer& transfer = exchange->transfers[index];
            for (const KernelCommand& command : next->commands) {
                // The reader must run on the transfer's destination tile and list the transferred
                // tensor among its inputs.
                if (command.tile == transfer.destination_tile &&
                    std::ranges::find(command.inputs, transfer.tensor) != command.inputs.end()) {
                    return std::pair(phase, index);
                }
            }
        }
    }
    return std::nullopt;
}

// Dropping the transfer leaves the next phase's kernel reading a staging buffer that nothing
// wrote.
bool remove_consumed_transfer(Schedule& schedule, Programs&) {
    auto found = consumed_transfer(schedule);
    if (!found) {
        return false;
    }
    auto& transfers = schedule.phases[found->first].exchange()->transfers;
    transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(found->second));
    return true;
}

bool shorten_consumed_transfer(Schedule& schedule, Programs&) {
    auto found = consumed_transfer(schedule);
    if (!found) {
        return false;
    }
    Transfer& transfer = schedule.phases[found->first].exchange()->transfers[found->second];
    // Four words: a compiled schedule's staging buffers may be rounded up to 16 bytes.
    constexpr std::uint32_t SHORT_BY = 4 * BYTES_PER_WORD;
    // A transfer of four words or fewer cannot be shortened by four words without reaching zero or
    // wrapping the unsigned count, so the fault reports no place.
    if (transfer.bytes <= SHORT_BY) {
        return false;
    }
    transfer.bytes -= SHORT_BY;
    return true;
}

// Every transfer of that phase four words short: reads of bytes never written on every tile the
// phase delivers to.
bool shorten_every_transfer_of_a_consumed_phase(Schedule& schedule, Programs&) {
    auto found = consumed_transfer(schedule);
    if (!found) {
        return false;
    }
    constexpr std::uint32_t SHORT_BY = 4 * BYTES_PER_WORD;
    bool shortened = false;
    // Only transfers longer than four words are shortened. The result is false if none was long
    // enough.
    for (Transfer& transfer : schedule.phases[found->first].exchange()->transfers) {
        if (transfer.bytes > SHORT_BY) {
            transfer.bytes -= SHORT_BY;
            shortened = true;
        }
    }
    return shortened;
}

// Homes of two tensors that each own their bytes (written before they are read) on one tile,
// the first written while the second's data is still to be read: the first is moved onto the
// second.
bool move_output_onto_live_neighbour(Schedule& schedule, Programs&) {
    // A tensor owns its bytes when its allocation is a home with a non-empty life and it is
    // written on the tile before its first read there. The holder is written earlier than the
    // moved tensor, and the moved tensor is written before the holder's last read, so the write
    // lands on data still waiting to be read. Requiring holder.size >= moved.size keeps the moved
    // tensor inside the holder's bytes.
    const Uses uses = uses_of(schedule);
    auto written = [&](const Allocation& a) {
        return lookup(uses.first_write, a.tensor.value, a.tile);
    };
    auto owns = [&](const Allocation& a) {
        auto read = lookup(uses.first_read, a.tensor.value, a.tile);
        return a.kind.is_home() && a.live_from < a.live_until && written(a) && read &&
               *written(a) < *read;
    };
    for (Allocation& moved : schedule.allocations) {
        if (!owns(moved)) {
            continue;
        }
        for (const Allocation& holder : schedule.allocations) {
            if (&holder != &moved && holder.tile == moved.tile && holder.tensor != moved.tensor &&
                owns(holder) && holder.size >= moved.size && *written(holder) < *written(moved) &&
                *written(moved) < *lookup(uses.last_read, holder.tensor.value, holder.tile)) {
                moved.address = holder.address;
                return true;
            }
        }
    }
    return false;
}

bool run_a_command_twice(Schedule& schedule, Programs&) {
    // Appends a copy of the first command whose output is not a view to the same compute phase, so
    // that output is written twice within one phase. The loop returns at once after the push_back.
    const Uses uses = uses_of(schedule);
    for (Phase& phase : schedule.phases) {
        if (auto* compute = phase.compute()) {
            for (const KernelCommand& command : compute->commands) {
                if (!uses.views.contains({command.output.value, command.tile})) {
                    compute->commands.push_back(KernelCommand(command));
                    return true;
                }
            }
        }
    }
    return false;
}

// An input no kernel writes, whose life is made to start after its first reader.
bool start_input_after_its_reader(Schedule& schedule, Programs&) {
    // Candidates are homes that no kernel writes on their tile, that are read there, whose life
    // starts no later than that first read, and whose life is not empty.
    const Uses uses = uses_of(schedule);
    for (Allocation& allocation : schedule.allocations) {
        auto read = lookup(uses.first_read, allocation.tensor.value, allocation.tile);
        if (!allocation.kind.is_home() ||
            lookup(uses.first_write, allocation.tensor.value, allocation.tile) || !read ||
            allocation.live_from > *read || allocation.live_from == allocation.live_until) {
            continue;
        }
        // Worked example: first read at phase 3 with a life from 0 to 2 becomes live_from 4 and
        // live_until max(2, 5) = 5, so the life stays non-empty but starts after the reader.
        allocation.live_from = *read + 1;
        allocation.live_until = std::max(allocation.live_until, allocation.live_from + 1);
        return true;
    }
    return false;
}

// A kernel's home operand moved by half its command's alignment.
bool misalign_an_operand(Schedule& schedule, Programs&) {
    for (const Phase& phase : schedule.phases) {
        const auto* compute = phase.compute();
        if (!compute) {
            continue;
        }
        for (const KernelCommand& command : compute->commands) {
            const std::uint32_t alignment = command.specialization.alignment;
            // Alignments under two words are skipped, so half the alignment is always at least one
            // word. For example, alignment 16 moves the address by 8.
            if (alignment < 2 * BYTES_PER_WORD) {
                continue;
            }
            for (Allocation& allocation : schedule.allocations) {
                // The address of the command's output home is moved.
                if (allocation.tensor == command.output && allocation.tile == command.tile &&
                    allocation.kind.is_home()) {
                    allocation.address += alignment / 2;
                    return true;
                }
            }
        }
    }
    return false;
}

// The output of a copy made one unit smaller than the copy writes.
bool shrink_a_copy_output(Schedule& schedule, Programs&) {
    // Only copy_u64 commands whose output is not a view qualify. Their output home is made one
    // COPY_UNIT_BYTES shorter.
    const Uses uses = uses_of(schedule);
    for (const Phase& phase : schedule.phases) {
        if (!phase.is_compute()) {
            continue;
        }
        for (const KernelCommand& command : phase.compute()->commands) {
            if (command.specialization.operation != "copy_u64" ||
                uses.views.contains({command.output.value, command.tile})) {
                continue;
            }
            for (Allocation& allocation : schedule.allocations) {
                if (allocation.tensor == command.output && allocation.tile == command.tile &&
                    allocation.kind.is_home()) {
                    allocation.size -= COPY_UNIT_BYTES;
                    return true;
                }
            }
        }
    }
    return false;
}

bool move_staging_out_of_window(Schedule& schedule, Programs&) {
    // The first allocation that has a staging phase is placed 0x1000 bytes below the exchange
    // window's base.
    for (Allocation& allocation : schedule.allocations) {
        if (allocation.kind.staging_phase()) {
            allocation.address = VEXA21_EXCHANGE_WINDOW_BASE - 0x1000;
            return true;
        }
    }
    return false;
}

// Replaces the first exchange row for which `change` returns new words.
bool rewrite_row(Programs& programs, const std::function<std::optional<std::vector<std::uint32_t>>(
                                         std::vector<std::uint32_t>)>& change) {
    // The change is handed a copy of the row. When it returns new words, the step's shared pointer
    // is replaced rather than the shared vector edited. The copied Programs share their rows with
    // the cached workload, so this leaves the original untouched.
    for (LoweredTileProgram& program : programs) {
        for (LoweredTileStep& step : program.steps) {
            auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value);
            if (!exchange) {
                continue;
            }
            if (auto words = change(*exchange->row)) {
                exchange->row = std::make_shared<const std::vector<std::uint32_t>>(*words);
                return true;
            }
        }
    }
    return false;
}

// Rewrites the first word of any row that `change` rewrites.
bool rewrite_word(Programs& programs,
                  const std::function<std::optional<std::uint32_t>(const D&)>& change) {
    // Decodes the row's words in order and replaces the first word for which change returns a
    // value. Rows with no such word are left unchanged.
    return rewrite_row(
        programs,
        [&](std::vector<std::uint32_t> words) -> std::optional<std::vector<std::uint32_t>> {
            for (std::uint32_t& word : words) {
                if (auto changed = change(exchange::decode(word))) {
                    word = *changed;
                    return words;
                }
            }
            return std::nullopt;
        });
}

// The low three bits of an exchange word, where these faults read and write the direction.
constexpr std::uint32_t DIRECTION_BITS = 7;

bool turn_a_send_around(Schedule&, Programs& programs) {
    return rewrite_word(programs, [](const D& decoded) -> std::optional<std::uint32_t> {
        const auto* send = std::get_if<D::Send>(&decoded.value);
        // Only sends in direction 1 or 2 are turned around.
        if (!send || (send->direction != 1 && send->direction != 2)) {
            return std::nullopt;
        }
        // 3 - direction swaps 1 and 2. For example, a send with direction 1 has its low three bits
        // cleared and then set to 2.
        return (decoded.word & ~DIRECTION_BITS) | (3 - send->direction);
    });
}

bool point_a_continuation_nowhere(Schedule&, Programs& programs) {
    return rewrite_word(programs, [](const D& decoded) -> std::optional<std::uint32_t> {
        if (!std::holds_alternative<D::SendOff>(decoded.value)) {
            return std::nullopt;
        }
        // The first SendOff word gets all three direction bits cleared.
        return decoded.word & ~DIRECTION_BITS;
    });
}

bool give_a_continuation_an_address(Schedule&, Programs& programs) {
    return rewrite_word(programs, [](const D& decoded) -> std::optional<std::uint32_t> {
        if (!std::holds_alternative<D::SendOff>(decoded.value)) {
            return std::nullopt;
        }
        // Sets bit 3, just above the direction bits, on the first SendOff word.
        return decoded.word | (1U << 3);
    });
}

// A continuation is an XpicDelay whose c field equals CONTINUATION_TILE_CODE.
bool is_continuation(const D& decoded) {
    const auto* xpic = std::get_if<D::XpicDelay>(&decoded.value);
    return xpic && xpic->c == exchange::CONTINUATION_TILE_CODE;
}

bool swap_continuation_with_following_delay(Schedule&, Programs& programs) {
    return rewrite_row(
        programs,
        [](std::vector<std::uint32_t> words) -> std::optional<std::vector<std::uint32_t>> {
            // Starting at index 1 leaves a word before the candidate, and the bound leaves one
            // after it. The pattern PicDelay, continuation, Delay becomes PicDelay, Delay,
            // continuation.
            for (std::size_t index = 1; index + 1 < words.size(); ++index) {
                const D here = exchange::decode(words[index]);
                const D after = exchange::decode(words[index + 1]);
                if (is_continuation(here) && std::holds_alternative<D::Delay>(after.value) &&
                    std::holds_alternative<D::PicDelay>(exchange::decode(words[index - 1]).value)) {
                    std::swap(words[index], words[index + 1]);
                    return words;
                }
            }
            return std::nullopt;
        });
}

bool move_a_kernel_output(Schedule&, Programs& programs) {
    for (LoweredTileProgram& program : programs) {
        for (LoweredTileStep& step : program.steps) {
            if (auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
                // The first compute step found gets a new command with its output address 64 bytes
                // further on. The shared original command is not edited, for the same reason as
                // with rows.
                auto moved = std::make_shared<LoweredComputeCommand>(*compute->command);
                moved->output_address += 64;
                compute->command = std::move(moved);
                return true;
            }
        }
    }
    return false;
}

// Whether no other allocation of the tile ever touches the allocation's bytes (so that no view
// names part of them).
bool stands_alone(const Schedule& schedule, const Allocation& allocation) {
    // Compares byte ranges as half-open intervals on the same tile, ignoring lifetimes. For
    // example, 0x100 to 0x140 and 0x140 to 0x180 do not overlap.
    return std::ranges::none_of(schedule.allocations, [&](const Allocation& other) {
        return &other != &allocation && other.tile == allocation.tile &&
               other.address < allocation.address + allocation.size &&
               allocation.address < other.address + other.size;
    });
}

// A home whose life ends right after its last use instead of later.
bool end_a_life_after_its_last_use(Schedule& schedule, Programs&) {
    const Uses uses = uses_of(schedule);
    for (Allocation& allocation : schedule.allocations) {
        auto last = lookup(uses.last_use, allocation.tensor.value, allocation.tile);
        // A home qualifies when it has a noted use, does not live to END_OF_PROGRAM, shares no
        // bytes on its tile, and its life covers the last use with at least one phase to spare.
        // For example, last use 5 and live_until 9 become live_until 6.
        if (allocation.kind.is_home() && last && allocation.live_until != END_OF_PROGRAM &&
            stands_alone(schedule, allocation) && allocation.live_from <= *last &&
            *last + 1 < allocation.live_until) {
            allocation.live_until = *last + 1;
            return true;
        }
    }
    return false;
}

// A home moved to bytes of its tile that nothing else uses during the whole program.
bool move_a_home_into_free_bytes(Schedule& schedule, Programs&) {
    // For each tile, the highest end address among allocations at or above
    // VEXA21_INTERLEAVED_MEMORY_LIMIT. Tiles with none read as 0.
    std::map<std::uint16_t, std::uint64_t> highest_end;
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.address >= VEXA21_INTERLEAVED_MEMORY_LIMIT) {
            auto& end = highest_end[allocation.tile];
            end = std::max(end, std::uint64_t{allocation.address} + allocation.size);
        }
    }
    for (Allocation& allocation : schedule.allocations) {
        if (!allocation.kind.is_home() || allocation.live_from == allocation.live_until ||
            !stands_alone(schedule, allocation)) {
            continue;
        }
        // Rounds up to a multiple of 64 and never goes below the interleaved limit. For example, a
        // highest end of 0x10a04 gives 0x10a40.
        const std::uint64_t free = (std::max<std::uint64_t>(highest_end[allocation.tile],
                                                            VEXA21_INTERLEAVED_MEMORY_LIMIT) +
                                    63) /
                                   64 * 64;
        // The move happens only when the whole allocation still fits under VEXA21_DATA_LIMIT.
        if (free + allocation.size <= VEXA21_DATA_LIMIT) {
            allocation.address = static_cast<std::uint32_t>(free);
            return true;
        }
    }
    return false;
}

struct Fault {
    const char* name;
    // Changes the workload's schedule or programs; false when the workload has no place for it.
    std::function<bool(Schedule&, Programs&)> apply;
    // The violations the schedule's or the programs' check may report it as (at least one of
    // them); none for a harmless change, after which the schedule verifies, lowers, and its
    // programs verify.
    std::vector<ViolationKind> expected;
    // True when the fault changes lowered programs, so verify_programs checks it. False means
    // verify_schedule checks the schedule instead.
    bool in_programs = false;
};

std::vector<Fault> faults() {
    using K = ViolationKind;
    // The last two entries have no expected kinds: they are the harmless changes, which must still
    // verify and lower.
    return {
        {"a consumed transfer removed", remove_consumed_transfer, {K::ReadOfUnwrittenBytes}},
        {"a consumed transfer four words short",
         shorten_consumed_transfer,
         {K::ReadOfUnwrittenBytes}},
        {"every transfer of a consumed phase four words short",
         shorten_every_transfer_of_a_consumed_phase,
         {K::ReadOfUnwrittenBytes}},
        {"an output moved onto a live neighbour",
         move_output_onto_live_neighbour,
         {K::OverlappingAllocations, K::ReadOfOtherData}},
        {"a command run twice", run_a_command_twice, {K::OverlappingWrites}},
        {"an input's life starting after its first reader",
         start_input_after_its_reader,
         {K::ReadOfUnwrittenBytes, K::ReadOfOtherData}},
        {"a kernel operand off its alignment", misalign_an_operand, {K::MisalignedOperand}},
        {"a copy's output smaller than it writes", shrink_a_copy_output, {K::OperandTooSmall}},
        {"a staging buffer outside the exchange window",
         move_staging_out_of_window,
         {K::StagingOutsideExchangeWindow}},
        {"a send turned away from its receiver", turn_a_send_around, {K::DirectionMismatch}, true},
        {"a continuation heading nowhere",
         point_a_continuation_nowhere,
         {K::DirectionMismatch},
         true},
        {"a continuation given a source address",
         give_a_continuation_an_address,
         {K::MalformedExchangeProgram},
         true},
        {"a receive's continuation swapped with the delay after it",
         swap_continuation_with_following_delay,
         {K::MalformedExchangeProgram},
         true},
        {"a kernel's output address moved",
         move_a_kernel_output,
         {K::ComputeAddressMismatch},
         true},
        {"a life ended right after its last use", end_a_life_after_its_last_use, {}},
        {"a home moved into free bytes", move_a_home_into_free_bytes, {}},
    };
}

// Every workload must verify before any faults are added, so that each reported violation comes
// from the injected fault.
TEST(FaultInjection, EveryWorkloadStartsVerified) {
    for (const Workload& workload : workloads()) {
        SCOPED_TRACE(workload.name);
        expect_verified(workload.schedule);
        expect_programs_verified(workload.schedule, workload.programs);
    }
}

TEST(FaultInjection, EachHarmfulFaultIsReportedWithItsKindAndHarmlessChangesPass) {
    for (const Fault& fault : faults()) {
        SCOPED_TRACE(fault.name);
        std::size_t applied = 0;
        for (const Workload& workload : workloads()) {
            SCOPED_TRACE(workload.name);
            // Fresh copies for each workload keep faults from accumulating across iterations.
            Schedule schedule = workload.schedule;
            Programs programs = workload.programs;
            if (!fault.apply(schedule, programs)) {
                continue;
            }
            ++applied;
            if (fault.expected.empty()) {
                // A harmless change must verify, lower and verify again as programs.
                expect_lowers_verified(schedule);
                continue;
            }
            const VerifyReport report =
                fault.in_programs ? verify_programs(schedule, programs, exchange::Topology::m420())
                                  : verify_schedule(schedule);
            // Any one of the listed kinds is enough. The full report is printed on failure.
            EXPECT_TRUE(std::ranges::any_of(fault.expected, [&](ViolationKind kind) {
                return report.count(kind) > 0;
            })) << report;
        }
        // Each fault must find a place in at least one workload, so none goes untested.
        EXPECT_GT(applied, 0u) << "no workload has a place for the fault";
    }
}

// Every harmful fault at once leaves violations on several tiles and phases; the verifier splits
// its work by tile, phase and program, and must list them exactly as one thread does.
TEST(FaultInjection, ReportsAreTheSameWhateverTheThreadCount) {
    const VerifyOptions one_thread{.threads = 1};
    const VerifyOptions four_threads{.threads = 4};
    const exchange::Topology& topology = exchange::Topology::m420();
    for (const Workload& workload : workloads()) {
        SCOPED_TRACE(workload.name);
        // The unchanged workloads verify with four threads as well as with one.
        EXPECT_TRUE(verified(verify_schedule(workload.schedule, four_threads)));
        EXPECT_TRUE(verified(
            verify_programs(workload.schedule, workload.programs, topology, four_threads)));
        Schedule schedule = workload.schedule;
        Programs programs = workload.programs;
        // Harmful faults are stacked on one copy, each applied to whatever the previous ones left.
        // A fault with no place is silently skipped.
        for (const Fault& fault : faults()) {
            if (!fault.expected.empty()) {
                fault.apply(schedule, programs);
            }
        }
        for (const bool in_programs : {false, true}) {
            auto report = [&](const VerifyOptions& options) {
                return in_programs ? verify_programs(schedule, programs, topology, options)
                                   : verify_schedule(schedule, options);
            };
            const VerifyReport single = report(one_thread);
            std::set<std::uint16_t> tiles;
            for (const Violation& violation : single.violations) {
                if (violation.tile) {
                    tiles.insert(*violation.tile);
                }
            }
            // At least two distinct tiles must carry violations, so the threaded split has more
            // than one tile's work to divide.
            EXPECT_GE(tiles.size(), 2u) << single;
            // The four-thread report must equal the single-thread one exactly, including the order
            // of its violations.
            EXPECT_EQ(report(four_threads), single);
        }
    }
}

}  // namespace
}  // namespace vexa
