// The planner runs in three stages, each a function below:
//
//   1. checks and geometry: the configuration is validated and every size derived once;
//   2. resident placement: left, right and output blocks, each bump-allocated on its home tile;
//   3. waves: per wave the accumulators, per inner block an exchange phase (plus a widening
//      phase with FP8 weights) and a multiply phase, then the output exchange and store phases.
//
// Tensor numbers, with L left blocks, R right blocks and T tasks (K inner blocks, C column blocks):
//
//   left (i, k)          K i + k              accumulator of t     L + R + T + t
//   right (k, j)         L + C k + j          widened weights of t L + R + 2T + t
//   output of task t     L + R + t            part c of t          L + R + 3T + 2t + c
//
// Every block is found by index (`left[K i + k]`, `right[C k + j]`, `output[t]`), so the waves
// cost one step per task and inner block, with no searching. Tile numbers are always below
// `tile_count` and accumulator parts carry at most 129 rows, so no tile number, part row count or
// copy size can overflow its type.
#include "vexa/gemm/blocked_gemm.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "memory/tile_cursors.hpp"
#include "schedule/tensor_ids.hpp"
#include "support/arithmetic.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/exchange/m420.hpp"
#include "vexa/gemm/row_block_tuning.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/target/machine.hpp"

namespace vexa {
namespace {

using namespace literals;
using support::cat;
using support::DebugStruct;
using support::hex;

// Received left blocks land at the bottom of the exchange window, right blocks just above the
// largest left block; accumulator parts land at their offset inside the accumulator.
constexpr std::uint32_t STAGING_ADDRESS = VEXA21_EXCHANGE_WINDOW_BASE;
constexpr std::uint32_t ACCUMULATOR_ADDRESS = VEXA21_INTERLEAVED_MEMORY_BASE;
constexpr std::uint32_t ACCUMULATOR_LIMIT = VEXA21_INTERLEAVED_MEMORY_LIMIT;
// The store kernel copies whole 8-byte units.
constexpr std::uint32_t COPY_UNIT_BYTES = 8;

using support::ceil_div;

// Inner blocks must be whole multiples of this many elements.
std::uint32_t inner_block_granule(const GemmDataType& type) {
    return std::holds_alternative<GemmDataType::F32>(type.value) ? 8 : 16;
}

bool supported_block_dimension(const BlockedGemmConfig& config) {
    if (std::holds_alternative<GemmDataType::F32>(config.data_type.value)) {
        return config.block_dimension == 64;
    }
    return config.block_dimension == 64 || config.block_dimension == 128;
}

Result<void> validate_shape(const BlockedGemmConfig& c) {
    const std::uint32_t granule = inner_block_granule(c.data_type);
    const bool valid =
        c.rows != 0 && c.inner_dimension != 0 && c.columns != 0 && supported_block_dimension(c) &&
        c.inner_block_dimension != 0 && c.inner_block_dimension % granule == 0 &&
        c.columns % c.block_dimension == 0 && c.inner_dimension % c.inner_block_dimension == 0 &&
        c.data_base < c.data_limit;
    if (!valid) {
        return graph_error(
            cat("blocked GEMM requires a supported column block and inner blocks divisible by ",
                granule));
    }
    // Outside what the plan can express: no row-block count follows from a zero dimension, and with
    // one tile every output block would have to move from its worker to that same tile.
    if (c.row_block_dimension == 0) {
        return graph_error("blocked GEMM requires a non-zero row block dimension");
    }
    if (c.tile_count < 2) {
        return graph_error(cat("blocked GEMM requires at least 2 tiles, got ", c.tile_count));
    }
    return {};
}

// Everything the placement and the waves need, derived once from the configuration.
struct Geometry {
    std::uint32_t element_bytes = 0;
    std::uint64_t inner_block_dimension = 0;
    std::uint64_t block_dimension = 0;
    std::uint64_t column_blocks = 0;
    std::uint64_t inner_blocks = 0;
    std::uint64_t row_blocks = 0;
    std::uint64_t base_rows = 0;
    std::uint64_t remainder = 0;
    std::uint64_t tasks = 0;
    std::uint64_t phases_per_inner_block = 2;
    bool expands_weights = false;
    std::uint32_t right_block_bytes = 0;
    std::uint32_t widened_right_block_bytes = 0;
    // Of the longest row block.
    std::uint32_t left_block_bytes = 0;
    std::uint32_t output_block_bytes = 0;
    // Where the widened weight block goes: after the largest accumulator, 32-byte aligned.
    std::uint32_t scratch_address = 0;
    // The most rows one accumulator part may carry in one transfer.
    std::uint64_t part_rows = 0;

    std::uint64_t left_count() const { return row_blocks * inner_blocks; }
    std::uint64_t right_count() const { return inner_blocks * column_blocks; }
    std::uint64_t rows_of(std::uint64_t row_block) const {
        return base_rows + (row_block < remainder ? 1 : 0);
    }
    std::uint64_t first_row_of(std::uint64_t row_block) const {
        return base_rows * row_block + std::min(row_block, remainder);
    }
    std::uint64_t phases_per_wave() const { return phases_per_inner_block * inner_blocks + 2; }

    // Bytes of a left block, or of output rows, of `rows` rows; both fit 32 bits once the
    // longest row block's sizes have been checked.
    std::uint32_t left_bytes(std::uint64_t rows) const {
        return static_cast<std::uint32_t>(rows * inner_block_dimension * element_bytes);
    }
    std::uint32_t output_bytes(std::uint64_t rows) const {
        return static_cast<std::uint32_t>(rows * block_dimension * element_bytes);
    }
    // Positions in the plan's block arrays of a task's operands for inner block k.
    std::uint64_t left_index(std::uint64_t task, std::uint64_t k) const {
        return inner_blocks * (task / column_blocks) + k;
    }
    std::uint64_t right_index(std::uint64_t task, std::uint64_t k) const {
        return column_blocks * k + task % column_blocks;
    }

    TensorId output_tensor(std::uint64_t task) const {
        return TensorId{left_count() + right_count() + task};
    }
    TensorId accumulator_tensor(std::uint64_t task) const {
        return TensorId{left_count() + right_count() + tasks + task};
    }
    TensorId widened_tensor(std::uint64_t task) const {
        return TensorId{left_count() + right_count() + 2 * tasks + task};
    }
    TensorId part_tensor(std::uint64_t task, std::uint64_t part) const {
        return TensorId{left_count() + right_count() + 3 * tasks + 2 * task + part};
    }
};

// The product of 16-bit dimensions and an element size, if it fits 32 bits.
std::optional<std::uint32_t> bytes_of(std::uint64_t a, std::uint64_t b, std::uint64_t element) {
    const std::uint64_t bytes = a * b * element;
    if (bytes > U32_LIMIT) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(bytes);
}

Result<void> derive_sizes(const BlockedGemmConfig& c, Geometry& g) {
    const std::uint32_t weight_bytes = c.data_type.weight_element_bytes();
    const auto right = bytes_of(c.inner_block_dimension, c.block_dimension, weight_bytes);
    if (!right) {
        return memory_error("GEMM block size overflow");
    }
    const auto widened = bytes_of(c.inner_block_dimension, c.block_dimension, g.element_bytes);
    if (!widened) {
        return memory_error("expanded GEMM block size overflow");
    }
    if (*right > exchange::MAX_TRANSFER_BYTES) {
        return graph_error(cat(*right, "-byte GEMM blocks exceed one exchange transfer"));
    }
    const std::uint64_t maximum_rows = g.rows_of(0);
    const auto left = bytes_of(maximum_rows, c.inner_block_dimension, g.element_bytes);
    if (!left) {
        return memory_error("GEMM left block size overflow");
    }
    const auto output = bytes_of(maximum_rows, c.block_dimension, g.element_bytes);
    if (!output) {
        return memory_error("GEMM output block size overflow");
    }
    // A left block crosses the exchange to every worker that needs it, in one transfer.
    if (*left > exchange::MAX_TRANSFER_BYTES) {
        return graph_error(cat(*left, "-byte GEMM left blocks of ", maximum_rows,
                               " rows exceed one exchange transfer of ",
                               exchange::MAX_TRANSFER_BYTES, " bytes"));
    }
    g.right_block_bytes = *right;
    g.widened_right_block_bytes = *widened;
    g.left_block_bytes = *left;
    g.output_block_bytes = *output;
    return {};
}

// The accumulator and the widening scratch must fit the interleaved memory, and the resident
// range must stay clear of both.
Result<void> check_memory_elements(const BlockedGemmConfig& c, Geometry& g) {
    std::uint32_t resident_end = 0;
    if (__builtin_add_overflow(c.data_base, g.left_block_bytes, &resident_end) ||
        __builtin_add_overflow(resident_end, g.right_block_bytes, &resident_end)) {
        return memory_error("GEMM per-tile data address overflow");
    }
    std::uint32_t output_end = 0;
    if (__builtin_add_overflow(ACCUMULATOR_ADDRESS, g.output_block_bytes, &output_end)) {
        return memory_error("GEMM output address overflow");
    }
    std::uint32_t scratch_end = output_end;
    g.scratch_address = output_end;
    if (g.expands_weights) {
        Result<std::uint32_t> scratch = align_u32(output_end, GEMM_KERNEL_ALIGNMENT);
        if (!scratch ||
            __builtin_add_overflow(*scratch, g.widened_right_block_bytes, &scratch_end)) {
            return memory_error("expanded GEMM scratch overflow");
        }
        g.scratch_address = *scratch;
    }
    if (c.data_base % GEMM_KERNEL_ALIGNMENT != 0 || resident_end > c.data_limit ||
        scratch_end > ACCUMULATOR_LIMIT ||
        (c.data_base < output_end && resident_end > ACCUMULATOR_ADDRESS)) {
        return memory_error("GEMM operands do not fit their required VEXA21 memory elements");
    }
    // Later resident blocks could otherwise grow into the accumulator or the widening scratch.
    if (c.data_base < scratch_end && c.data_limit > ACCUMULATOR_ADDRESS) {
        return memory_error("GEMM resident range 0x" + hex(c.data_base) + "..0x" +
                            hex(c.data_limit) + " overlaps the accumulator and scratch 0x" +
                            hex(ACCUMULATOR_ADDRESS) + "..0x" + hex(scratch_end));
    }
    return {};
}

// Received left and right blocks sit side by side at the bottom of the exchange window, and so do
// the parts of one accumulator; the resident range must stay clear of them. (With each block
// within one transfer and the accumulator within the interleaved memory, both end inside the
// window.)
Result<void> check_staging(const BlockedGemmConfig& c, const Geometry& g) {
    const std::uint32_t staging_end =
        STAGING_ADDRESS + std::max(g.left_block_bytes + g.right_block_bytes, g.output_block_bytes);
    if (c.data_base < staging_end && c.data_limit > STAGING_ADDRESS) {
        return memory_error("GEMM resident range 0x" + hex(c.data_base) + "..0x" +
                            hex(c.data_limit) + " overlaps the exchange staging 0x" +
                            hex(STAGING_ADDRESS) + "..0x" + hex(staging_end));
    }
    return {};
}

Result<Geometry> derive_geometry(const BlockedGemmConfig& c) {
    Geometry g;
    g.element_bytes = c.data_type.element_bytes();
    g.inner_block_dimension = c.inner_block_dimension;
    g.block_dimension = c.block_dimension;
    g.column_blocks = c.columns / c.block_dimension;
    g.inner_blocks = c.inner_dimension / c.inner_block_dimension;
    g.row_blocks = ceil_div(c.rows, c.row_block_dimension);
    g.base_rows = c.rows / g.row_blocks;
    g.remainder = c.rows % g.row_blocks;
    if (g.base_rows < GEMM_MINIMUM_BLOCK_ROWS) {
        return graph_error(cat("blocked GEMM requires at least ", GEMM_MINIMUM_BLOCK_ROWS,
                               " rows in every balanced row shard"));
    }
    g.tasks = g.row_blocks * g.column_blocks;
    g.expands_weights = c.data_type.expands_weights();
    g.phases_per_inner_block = g.expands_weights ? 3 : 2;
    g.part_rows = exchange::MAX_TRANSFER_BYTES / (g.block_dimension * g.element_bytes);
    VEXA_TRY(derive_sizes(c, g));
    VEXA_TRY(check_memory_elements(c, g));
    VEXA_TRY(check_staging(c, g));
    return g;
}

// Adds `bytes` to every tile for each number in [first, last) dealt to it: number n goes to tile
// n mod the tile count.
void add_dealt_bytes(std::vector<std::uint64_t>& totals, std::uint64_t first, std::uint64_t last,
                     std::uint64_t bytes) {
    const std::uint64_t tiles = totals.size();
    // How many of the numbers 0 .. n - 1 go to `tile`.
    const auto dealt_below = [tiles](std::uint64_t n, std::uint64_t tile) {
        return n / tiles + (tile < n % tiles ? 1 : 0);
    };
    for (std::uint64_t tile = 0; tile < tiles; ++tile) {
        totals[tile] += (dealt_below(last, tile) - dealt_below(first, tile)) * bytes;
    }
}

// Checks, before any block is placed, that every tile's resident blocks fit its data range: the
// blocks of each kind fall into runs of equal size, so each tile's total follows from counting
// without building anything.
Result<void> check_resident_fit(const BlockedGemmConfig& c, const Geometry& g) {
    std::vector<std::uint64_t> ends(c.tile_count, c.data_base);
    const std::uint64_t long_left = g.remainder * g.inner_blocks;
    add_dealt_bytes(ends, 0, long_left, g.left_bytes(g.base_rows + 1));
    add_dealt_bytes(ends, long_left, g.left_count(), g.left_bytes(g.base_rows));
    add_dealt_bytes(ends, g.left_count(), g.left_count() + g.right_count(), g.right_block_bytes);
    // Output block t lives on the tile after task t's worker.
    const std::uint64_t long_tasks = g.remainder * g.column_blocks;
    add_dealt_bytes(ends, 1, long_tasks + 1, g.output_bytes(g.base_rows + 1));
    add_dealt_bytes(ends, long_tasks + 1, g.tasks + 1, g.output_bytes(g.base_rows));
    if (std::ranges::any_of(ends, [](std::uint64_t end) { return end > U32_LIMIT; })) {
        return memory_error("GEMM data address overflow");
    }
    for (std::size_t tile = 0; tile < ends.size(); ++tile) {
        if (ends[tile] > c.data_limit) {
            return memory_error(cat("GEMM resident data exhausts tile ", tile, ": 0x",
                                    hex(static_cast<std::uint32_t>(ends[tile])), " exceeds 0x",
                                    hex(c.data_limit)));
        }
    }
    return {};
}

// An upper bound on the allocations of the plan: resident blocks, accumulators, at most two
// staged blocks per task and inner block, the widened weights, and at most two parts of three
// records per task.
std::uint64_t allocation_capacity(const Geometry& g) {
    const std::uint64_t task_rounds = g.tasks * g.inner_blocks;
    return g.left_count() + g.right_count() + g.tasks + g.tasks + 2 * task_rounds +
           (g.expands_weights ? task_rounds : 0) + 6 * g.tasks;
}

// Everything the stages share while one plan is built.
struct Planner {
    const BlockedGemmConfig& config;
    const Geometry& g;
    BlockedGemmPlan plan;
    // One bump pointer per tile, all starting at `data_base`.
    memory::TileCursors cursors;

    std::vector<Phase>& phases() { return plan.schedule.phases; }
    std::vector<Allocation>& allocations() { return plan.schedule.allocations; }
};

// Places one block at the bump pointer of `tile` and records its resident allocation; the totals
// were checked to fit the data range, so no cursor passes 32 bits.
void place_block(Planner& p, std::vector<BlockPlacement>& blocks, BlockPlacement block,
                 std::uint64_t tile, std::uint32_t bytes) {
    block.tile = static_cast<std::uint16_t>(tile);
    const auto address = p.cursors.take(block.tile, bytes);
    VEXA_ASSERT(address.has_value(), "the blocks of every tile were checked to fit the data range");
    block.address = *address;
    blocks.push_back(block);
    p.allocations().push_back(
        home_allocation(block.tensor, block.tile, block.address, bytes, 0, END_OF_PROGRAM));
}

// Left and right blocks are dealt round-robin by tensor number; the output block of task t goes
// to the tile after its worker, so every finished accumulator crosses the exchange.
void place_resident_blocks(Planner& p) {
    const Geometry& g = p.g;
    const std::uint64_t tiles = p.config.tile_count;
    for (std::uint64_t i = 0; i < g.row_blocks; ++i) {
        for (std::uint64_t k = 0; k < g.inner_blocks; ++k) {
            const BlockPlacement block{
                .tensor = TensorId{g.inner_blocks * i + k},
                .block_row = static_cast<std::uint16_t>(i),
                .block_column = static_cast<std::uint16_t>(k),
                .row_start = static_cast<std::uint16_t>(g.first_row_of(i)),
                .rows = static_cast<std::uint16_t>(g.rows_of(i)),
                .column_start = static_cast<std::uint16_t>(k * g.inner_block_dimension),
                .columns = static_cast<std::uint16_t>(g.inner_block_dimension),
            };
            place_block(p, p.plan.left, block, block.tensor.value % tiles,
                        g.left_bytes(block.rows));
        }
    }
    for (std::uint64_t k = 0; k < g.inner_blocks; ++k) {
        for (std::uint64_t j = 0; j < g.column_blocks; ++j) {
            const BlockPlacement block{
                .tensor = TensorId{g.left_count() + g.column_blocks * k + j},
                .block_row = static_cast<std::uint16_t>(k),
                .block_column = static_cast<std::uint16_t>(j),
                .row_start = static_cast<std::uint16_t>(k * g.inner_block_dimension),
                .rows = static_cast<std::uint16_t>(g.inner_block_dimension),
                .column_start = static_cast<std::uint16_t>(j * g.block_dimension),
                .columns = static_cast<std::uint16_t>(g.block_dimension),
            };
            place_block(p, p.plan.right, block, block.tensor.value % tiles, g.right_block_bytes);
        }
    }
    for (std::uint64_t t = 0; t < g.tasks; ++t) {
        const std::uint64_t i = t / g.column_blocks;
        const std::uint64_t j = t % g.column_blocks;
        const BlockPlacement block{
            .tensor = g.output_tensor(t),
            .block_row = static_cast<std::uint16_t>(i),
            .block_column = static_cast<std::uint16_t>(j),
            .row_start = static_cast<std::uint16_t>(g.first_row_of(i)),
            .rows = static_cast<std::uint16_t>(g.rows_of(i)),
            .column_start = static_cast<std::uint16_t>(j * g.block_dimension),
            .columns = static_cast<std::uint16_t>(g.block_dimension),
        };
        place_block(p, p.plan.output, block, (t + 1) % tiles, g.output_bytes(block.rows));
    }
}

// Names every tensor after the table at the top of the file, with task t as output block
// (t / C, t % C).
void name_blocks(Planner& p) {
    const Geometry& g = p.g;
    Schedule& schedule = p.plan.schedule;
    const std::uint64_t first_task = g.left_count() + g.right_count();
    name_tensors(schedule, TensorId{0}, g.row_blocks, g.inner_blocks, "left block");
    name_tensors(schedule, TensorId{g.left_count()}, g.inner_blocks, g.column_blocks,
                 "right block");
    name_tensors(schedule, TensorId{first_task}, g.row_blocks, g.column_blocks, "output block");
    name_tensors(schedule, g.accumulator_tensor(0), g.row_blocks, g.column_blocks,
                 "accumulator of output block");
    if (g.expands_weights) {
        name_tensors(schedule, g.widened_tensor(0), g.row_blocks, g.column_blocks,
                     "widened right block of output block");
    }
    name_tensors(schedule, g.part_tensor(0, 0), g.tasks, 2, "accumulator part");
}

// One wave: tasks first_task .. first_task + task_count - 1, the task at position s on tile s.
struct Wave {
    std::uint64_t number = 0;
    std::uint64_t first_task = 0;
    std::uint64_t task_count = 0;
};

// An accumulator part on its way to the output block's tile, kept for the store phase.
struct Part {
    TensorId tensor;
    std::uint64_t task = 0;
    std::uint64_t row_offset = 0;
    std::uint64_t rows = 0;
    std::uint32_t bytes = 0;
};

void add_compute_phase(Planner& p, std::vector<KernelCommand> commands) {
    const OpId op{p.phases().size()};
    p.phases().push_back(Phase::Compute{op, std::move(commands)});
}

// Brings every task's left and right block of inner block k to its worker, unless already there.
void add_operand_exchange(Planner& p, const Wave& wave, std::uint64_t k) {
    const Geometry& g = p.g;
    const std::uint64_t phase = p.phases().size();
    // With FP8 weights the widening phase sits between the exchange and the multiply.
    const std::uint64_t left_until = phase + (g.expands_weights ? 2 : 1);
    const std::uint32_t right_staging = STAGING_ADDRESS + g.left_block_bytes;
    Phase::Exchange exchange;
    exchange.transfers.reserve(2 * wave.task_count);
    for (std::uint64_t s = 0; s < wave.task_count; ++s) {
        const auto worker = static_cast<std::uint16_t>(s);
        const std::uint64_t task = wave.first_task + s;
        const BlockPlacement& left = p.plan.left[g.left_index(task, k)];
        if (left.tile != worker) {
            const std::uint32_t bytes = g.left_bytes(left.rows);
            exchange.transfers.push_back({left.tile, worker, left.tensor, bytes});
            p.allocations().push_back(
                staging_allocation(left.tensor, worker, STAGING_ADDRESS, bytes, phase, left_until));
        }
        const BlockPlacement& right = p.plan.right[g.right_index(task, k)];
        if (right.tile != worker) {
            exchange.transfers.push_back({right.tile, worker, right.tensor, g.right_block_bytes});
            p.allocations().push_back(staging_allocation(right.tensor, worker, right_staging,
                                                         g.right_block_bytes, phase, phase + 1));
        }
    }
    p.phases().push_back(std::move(exchange));
}

// Widens every task's FP8 weight block of inner block k into the scratch after the accumulator.
void add_widen_phase(Planner& p, const Wave& wave, std::uint64_t k) {
    const Geometry& g = p.g;
    const bool retain = p.config.retain_profile_metadata;
    const std::uint64_t phase = p.phases().size();
    const auto elements = static_cast<std::uint32_t>(g.inner_block_dimension * g.block_dimension);
    // The kernel takes the scale's bit pattern.
    const auto scale = static_cast<std::uint8_t>(p.config.data_type.weight_scale());
    std::vector<KernelCommand> commands;
    commands.reserve(wave.task_count);
    // Every tile of the wave widens the same block shape, so they share one annotation.
    const KernelMetadata metadata = retain ? KernelMetadataBuilder()
                                                 .add("bytes", g.widened_right_block_bytes)
                                                 .add("inner_block", k)
                                                 .add("label", "expand FP8 weights to FP16")
                                                 .add("wave", wave.number)
                                                 .build()
                                           : KernelMetadata();
    for (std::uint64_t s = 0; s < wave.task_count; ++s) {
        const auto worker = static_cast<std::uint16_t>(s);
        const std::uint64_t task = wave.first_task + s;
        const TensorId right = p.plan.right[g.right_index(task, k)].tensor;
        const TensorId widened = g.widened_tensor(task);
        p.allocations().push_back(home_allocation(widened, worker, g.scratch_address,
                                                  g.widened_right_block_bytes, phase, phase + 1));
        KernelCommand command{
            .tile = worker,
            .output = widened,
            .inputs = {right, right},
            .arguments = {elements, scale},
            .specialization = {.operation = "expand_f8_f143_to_f16"_static,
                               .worker_count = TILE_WORKERS,
                               .role = "weight-expansion"_static,
                               .alignment = WORD_KERNEL_ALIGNMENT},
        };
        if (retain) {
            command.specialization.shape = {g.inner_block_dimension, g.block_dimension};
            command.metadata = metadata;
        }
        commands.push_back(std::move(command));
    }
    add_compute_phase(p, std::move(commands));
}

// Multiplies every task's left block by its (widened) right block into the accumulator.
void add_multiply_phase(Planner& p, const Wave& wave, std::uint64_t k) {
    const Geometry& g = p.g;
    const bool retain = p.config.retain_profile_metadata;
    std::vector<KernelCommand> commands;
    commands.reserve(wave.task_count);
    // One copy of each kernel name per phase, shared by its commands.
    const SharedText full_rows_kernel = p.config.data_type.kernel_operation(k == 0, false);
    const SharedText small_rows_kernel = p.config.data_type.kernel_operation(k == 0, true);
    for (std::uint64_t s = 0; s < wave.task_count; ++s) {
        const std::uint64_t task = wave.first_task + s;
        const BlockPlacement& output = p.plan.output[task];
        const TensorId right = g.expands_weights ? g.widened_tensor(task)
                                                 : p.plan.right[g.right_index(task, k)].tensor;
        KernelCommand command{
            .tile = static_cast<std::uint16_t>(s),
            .output = g.accumulator_tensor(task),
            .inputs = {p.plan.left[g.left_index(task, k)].tensor, right},
            .specialization = {.operation = output.rows == g.base_rows ? small_rows_kernel
                                                                       : full_rows_kernel,
                               .worker_count = TILE_WORKERS,
                               .role = "blocked-gemm"_static,
                               .alignment = GEMM_KERNEL_ALIGNMENT},
        };
        if (retain) {
            command.specialization.shape = {output.rows, g.inner_block_dimension,
                                            g.block_dimension};
            command.metadata = KernelMetadataBuilder()
                                   .add("block_dimension", g.block_dimension)
                                   .add("inner_block", k)
                                   .add("inner_block_dimension", g.inner_block_dimension)
                                   .add("label", cat("GEMM block (", output.block_row, ", ",
                                                     output.block_column, ") inner block ", k))
                                   .add("output_block_column", output.block_column)
                                   .add("output_block_row", output.block_row)
                                   .add("output_bytes", g.output_bytes(output.rows))
                                   .add("row_start", output.row_start)
                                   .add("rows", output.rows)
                                   .add("wave", wave.number)
                                   .build();
        }
        commands.push_back(std::move(command));
    }
    add_compute_phase(p, std::move(commands));
}

// Moves every finished accumulator, in parts that each fit one transfer, to its output block's
// tile; returns the parts in the order they were made.
std::vector<Part> add_output_exchange(Planner& p, const Wave& wave) {
    const Geometry& g = p.g;
    const std::uint64_t phase = p.phases().size();
    std::vector<Part> parts;
    parts.reserve(2 * wave.task_count);
    Phase::Exchange exchange;
    exchange.transfers.reserve(2 * wave.task_count);
    for (std::uint64_t s = 0; s < wave.task_count; ++s) {
        const auto worker = static_cast<std::uint16_t>(s);
        const std::uint64_t task = wave.first_task + s;
        const BlockPlacement& output = p.plan.output[task];
        std::uint64_t part = 0;
        for (std::uint64_t offset = 0; offset < output.rows; offset += g.part_rows, ++part) {
            const std::uint64_t rows = std::min<std::uint64_t>(g.part_rows, output.rows - offset);
            const std::uint32_t byte_offset = g.output_bytes(offset);
            const std::uint32_t bytes = g.output_bytes(rows);
            const TensorId tensor = g.part_tensor(task, part);
            // The zero-length record only gives the transfer its source inside the accumulator.
            p.allocations().push_back(home_allocation(
                tensor, worker, ACCUMULATOR_ADDRESS + byte_offset, bytes, phase, phase));
            p.allocations().push_back(staging_allocation(
                tensor, output.tile, STAGING_ADDRESS + byte_offset, bytes, phase, phase + 1));
            p.allocations().push_back(home_allocation(tensor, output.tile,
                                                      output.address + byte_offset, bytes,
                                                      phase + 1, END_OF_PROGRAM));
            exchange.transfers.push_back({worker, output.tile, tensor, bytes});
            parts.push_back({tensor, task, offset, rows, bytes});
        }
    }
    p.phases().push_back(std::move(exchange));
    return parts;
}

// Copies every received part from the exchange window into its output block.
void add_store_phase(Planner& p, const Wave& wave, const std::vector<Part>& parts) {
    const bool retain = p.config.retain_profile_metadata;
    std::vector<KernelCommand> commands;
    commands.reserve(parts.size());
    for (const Part& part : parts) {
        const BlockPlacement& output = p.plan.output[part.task];
        const std::uint32_t units = part.bytes / COPY_UNIT_BYTES;
        const std::string rows = cat(part.row_offset, "..", part.row_offset + part.rows);
        KernelCommand command{
            .tile = output.tile,
            .output = part.tensor,
            .inputs = {part.tensor, part.tensor},
            .arguments = {units, units / TILE_WORKERS, units % TILE_WORKERS},
            .specialization = {.operation = "copy_u64"_static,
                               .worker_count = TILE_WORKERS,
                               .role = retain ? SharedText(cat("output-wave-", wave.number,
                                                               "-rows-", rows))
                                              : "gemm-output"_static,
                               .alignment = KERNEL_ALIGNMENT},
        };
        if (retain) {
            command.specialization.shape = {units};
            command.metadata = KernelMetadataBuilder()
                                   .add("bytes", part.bytes)
                                   .add("label", cat("store GEMM block (", output.block_row, ", ",
                                                     output.block_column, ") rows ", rows))
                                   .add("output_block_column", output.block_column)
                                   .add("output_block_row", output.block_row)
                                   .add("row_start", output.row_start + part.row_offset)
                                   .add("rows", part.rows)
                                   .add("wave", wave.number)
                                   .build();
        }
        commands.push_back(std::move(command));
    }
    add_compute_phase(p, std::move(commands));
}

void add_wave(Planner& p, const Wave& wave) {
    const Geometry& g = p.g;
    const std::uint64_t first_phase = p.phases().size();
    const std::uint64_t store_phase = first_phase + g.phases_per_wave() - 1;
    for (std::uint64_t s = 0; s < wave.task_count; ++s) {
        const std::uint64_t task = wave.first_task + s;
        p.allocations().push_back(home_allocation(
            g.accumulator_tensor(task), static_cast<std::uint16_t>(s), ACCUMULATOR_ADDRESS,
            g.output_bytes(p.plan.output[task].rows), first_phase, store_phase));
    }
    for (std::uint64_t k = 0; k < g.inner_blocks; ++k) {
        add_operand_exchange(p, wave, k);
        if (g.expands_weights) {
            add_widen_phase(p, wave, k);
        }
        add_multiply_phase(p, wave, k);
    }
    const std::vector<Part> parts = add_output_exchange(p, wave);
    add_store_phase(p, wave, parts);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const BlockedGemmPlan& plan) {
    return DebugStruct(os, "BlockedGemmPlan")
        .field("schedule", plan.schedule)
        .field("left", plan.left)
        .field("right", plan.right)
        .field("output", plan.output)
        .finish();
}

Result<BlockedGemmPlan> plan_blocked_gemm(BlockedGemmConfig config) {
    VEXA_TRY(validate_shape(config));
    VEXA_TRY_ASSIGN(const Geometry g, derive_geometry(config));
    // Checked before anything is reserved: the record counts grow with the block counts.
    VEXA_TRY(check_resident_fit(config, g));
    Planner p{.config = config,
              .g = g,
              .plan = {},
              .cursors = memory::TileCursors(config.tile_count, config.data_base)};
    const std::uint64_t waves = ceil_div(g.tasks, config.tile_count);
    p.plan.schedule.tile_count = config.tile_count;
    p.plan.left.reserve(g.left_count());
    p.plan.right.reserve(g.right_count());
    p.plan.output.reserve(g.tasks);
    p.allocations().reserve(allocation_capacity(g));
    p.phases().reserve(waves * g.phases_per_wave());

    place_resident_blocks(p);
    name_blocks(p);
    for (std::uint64_t wave = 0; wave < waves; ++wave) {
        const std::uint64_t first_task = wave * config.tile_count;
        add_wave(p, Wave{.number = wave,
                         .first_task = first_task,
                         .task_count =
                             std::min<std::uint64_t>(config.tile_count, g.tasks - first_task)});
    }
    return std::move(p.plan);
}

BlockedGemmConfig blocked_gemm_config(std::uint16_t rows, std::uint16_t inner_dimension,
                                      std::uint16_t columns, GemmDataType data_type) {
    return BlockedGemmConfig{.rows = rows,
                             .inner_dimension = inner_dimension,
                             .columns = columns,
                             .block_dimension = 64,
                             .inner_block_dimension = 32,
                             .row_block_dimension = 0,
                             .tile_count = exchange::M420_TILE_COUNT,
                             .data_base = DEFAULT_GEMM_DATA_BASE,
                             .data_limit = VEXA21_DATA_LIMIT,
                             .data_type = data_type};
}

Result<BlockedGemmPlan> plan_blocked_gemm_tuned(BlockedGemmConfig config) {
    if (config.row_block_dimension == 0) {
        const auto tuned =
            choose_gemm_row_block_for(config.rows, config.inner_block_dimension, config.columns,
                                      config.block_dimension, config.tile_count, config.data_type);
        if (!tuned) {
            return graph_error(cat("no feasible row block for a ", config.rows, " x ",
                                   config.inner_dimension, " x ", config.columns, " GEMM on ",
                                   config.tile_count, " tiles"));
        }
        config.row_block_dimension = *tuned;
    }
    return plan_blocked_gemm(config);
}

}  // namespace vexa
