// Every planner's schedule, lowered and run on the device, against a plain float32 CPU reference.
//
// Inputs are rounded to the element type the device stores (FP16, FP32, or FP8 weights) before
// the reference sees them, so the tolerances measure the kernels' arithmetic: FP32 programs
// agree to 1e-5 of the output's magnitude, FP16 programs (FP8 weights included: they widen to
// FP16 exactly) to 1e-2, from FP16 rounding of every stored intermediate. Before each run, every
// kernel's output is checked to lie inside storage the schedule gives its tensor.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "device_testing.hpp"

namespace vexa::device {
namespace {

using namespace testing;

// Planners get DATA_BASE and DATA_LIMIT as the bounds of the data they may place. The hand-built
// workloads below put their resident blocks and shards at DATA_BASE or at a fixed offset above it.
constexpr std::uint32_t DATA_BASE = 0xa0000;
constexpr std::uint32_t DATA_LIMIT = 0xe8000;
// Both tolerances are relative, with a floor of 1 on the scale. The check allows tolerance ×
// max(1, largest expected magnitude), so an FP16 result peaking at 8 may be off by 0.08, and one
// peaking at 0.3 by 0.01.
constexpr float F32_TOLERANCE = 1e-5f;
constexpr float F16_TOLERANCE = 1e-2f;

// A workload ready to run: its schedule, what goes in, what comes out and what it should hold.
struct Workload {
    // Lowered and run as it stands. The tensors below must name storage that this schedule
    // allocates.
    Schedule schedule;
    // Each tensor is paired with the values written through it before the run. The matrix holds
    // the numbers the device will store, so the reference starts from them.
    std::vector<std::pair<HostTensor, HostMatrix>> inputs;
    // Read back after the run. For the in-place residual add it describes the same shards as one
    // of the inputs.
    HostTensor output;
    // The float32 reference result that the output is compared with.
    HostMatrix expected;
};

// The weight tensor of a GEMM held in `blocks`, and its values as the device holds them: FP8
// weights are rounded to FP8 first, so that the reference multiplies by the same numbers.
std::pair<HostTensor, HostMatrix> weight_blocks(std::string name, GemmDataType type,
                                                std::span<const BlockPlacement> blocks,
                                                HostMatrix values) {
    // Only the FP32 type stores FP32. The FP16 and FP8-weight types both build the tensor as FP16
    // first.
    const bool f32 = type == GemmDataType{GemmDataType::F32{}};
    HostTensor tensor =
        block_tensor(std::move(name), TensorRole::Parameter, values.rows, values.columns,
                     f32 ? ElementType::F32 : ElementType::F16, blocks, Arrangement::RowMajor);
    // Without FP8 expansion the weights are stored as given. The callers already rounded them to
    // FP16 whenever the type is not FP32.
    if (!type.expands_weights()) {
        return {tensor, values};
    }
    // The FP8 tensor keeps the pieces block_tensor laid out but changes the element type, the
    // scale and each piece's arrangement, so the same blocks hold FP8 data.
    tensor.element = ElementType::F8E4M3;
    tensor.fp8_scale = type.weight_scale();
    for (TensorPiece& piece : tensor.pieces) {
        piece.arrangement = Arrangement::Fp8Block;
    }
    // The scratch device needs every tile a block lives on: blocks on tiles 0 and 3 give 4 tiles.
    std::uint16_t tiles = 0;
    for (const BlockPlacement& block : blocks) {
        tiles = std::max<std::uint16_t>(tiles, block.tile + 1);
    }
    // A write followed by a read through the FP8 layout returns exactly the quantised weights the
    // device will multiply by. This helper returns a value, which is why it uses EXPECT rather
    // than ASSERT.
    DeviceMemory scratch(tiles);
    EXPECT_TRUE(write_tensor(scratch, tensor, values).has_value());
    return {tensor, read_tensor(scratch, tensor).value()};
}

Workload blocked_gemm(GemmDataType type) {
    const bool f32 = type == GemmDataType{GemmDataType::F32{}};
    // A 40×64 left operand times 64×128 weights on 6 tiles, with inner blocks of 32 and output
    // blocks of 64.
    const std::uint16_t rows = 40, inner = 64, columns = 128, tiles = 6;
    // The row block depends on the data type. If none is found the failure is recorded, and 13
    // lets the plan call still run and report its own error.
    const auto row_block = choose_gemm_row_block_for(rows, 32, columns, 64, tiles, type);
    EXPECT_TRUE(row_block.has_value());
    auto plan = plan_blocked_gemm({.rows = rows,
                                   .inner_dimension = inner,
                                   .columns = columns,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 32,
                                   .row_block_dimension = row_block.value_or(13),
                                   .tile_count = tiles,
                                   .data_base = DATA_BASE,
                                   .data_limit = DATA_LIMIT,
                                   .data_type = type,
                                   .retain_profile_metadata = true});
    EXPECT_TRUE(plan.has_value()) << plan.error();
    const ElementType element = f32 ? ElementType::F32 : ElementType::F16;
    // Seeds 1 and 2 keep the operands unrelated, and the weights are drawn half as large. Both are
    // FP16-rounded unless the type is FP32.
    const HostMatrix left = random_matrix(rows, inner, 1, 1.0f, !f32);
    auto [weights, right] =
        weight_blocks("weights", type, plan->right, random_matrix(inner, columns, 2, 0.5f, !f32));
    // The reference multiplies by `right`, the weights as the device holds them (FP8-rounded for
    // the FP8 type), not by the matrix first drawn.
    return Workload{.schedule = plan->schedule,
                    .inputs = {{block_tensor("left", TensorRole::Input, rows, inner, element,
                                             plan->left, f32 ? Arrangement::A8 : Arrangement::A16),
                                left},
                               {weights, right}},
                    .output = block_tensor("output", TensorRole::Output, rows, columns, element,
                                           plan->output, Arrangement::RowMajor),
                    .expected = multiply(left, right)};
}

Workload blocked_mlp(GemmDataType type) {
    const bool f32 = type == GemmDataType{GemmDataType::F32{}};
    // A batch of 32 rows through two 64-wide layers on 8 tiles. Blocks of 64 span the whole width
    // and the whole inner dimension.
    const std::uint16_t batch = 32, width = 64, tiles = 8;
    auto plan = mlp::plan_blocked_mlp(
        {.batch = batch,
         .width = width,
         .layers = 2,
         .block_dimension = 64,
         .inner_block_dimension = 64,
         .row_block_dimension =
             choose_gemm_row_block_for(batch, 64, width, 64, tiles, type).value_or(16),
         .tile_count = tiles,
         .data_base = DATA_BASE,
         .data_limit = DATA_LIMIT,
         .data_type = type});
    EXPECT_TRUE(plan.has_value()) << plan.error();
    const ElementType element = f32 ? ElementType::F32 : ElementType::F16;
    // The output is read with the same arrangement the input is written with.
    const Arrangement activations = f32 ? Arrangement::A8 : Arrangement::A16;
    // `expected` starts as the input matrix and is advanced layer by layer below, so by the end it
    // holds the reference output.
    Workload w{.schedule = plan->schedule,
               .inputs = {},
               .output = block_tensor("output", TensorRole::Output, batch, width, element,
                                      plan->output, activations),
               .expected = random_matrix(batch, width, 3, 1.0f, !f32)};
    // The input must be recorded from `expected` here, before the loop overwrites it with layer
    // results.
    w.inputs.emplace_back(
        block_tensor("input", TensorRole::Input, batch, width, element, plan->input, activations),
        w.expected);
    // One weight tensor per planned layer, with seeds 10, 11, ... and scale 0.25. Each is turned
    // into its device-held values before the reference uses it.
    for (std::size_t layer = 0; layer < plan->weights.size(); ++layer) {
        auto [tensor, weights] =
            weight_blocks("weights " + std::to_string(layer), type, plan->weights[layer],
                          random_matrix(width, width, 10 + layer, 0.25f, !f32));
        w.inputs.emplace_back(tensor, weights);
        // One layer of the reference: erf-form GeLU of the previous activations times this layer's
        // weights, all in float32. The device's FP16 rounding of the stored intermediate
        // activations is what F16_TOLERANCE absorbs.
        w.expected = apply_gelu(multiply(w.expected, weights));
    }
    return w;
}

Workload layer_norm_workload() {
    // Epsilon reaches the planner as its float32 bit pattern and the reference as the same float,
    // so both add the same number.
    const float epsilon = 1e-5f;
    auto plan = rowwise::plan_affine_layer_norm_f16(
        {.rows = 40,
         .columns = 64,
         .row_block_dimension = 12,
         .tile_count = 8,
         .data_base = DATA_BASE,
         .data_limit = DATA_LIMIT,
         .epsilon_bits = std::bit_cast<std::uint32_t>(epsilon)});
    EXPECT_TRUE(plan.has_value()) << plan.error();
    // Inputs lie in [-2, 2] and are FP16-rounded. Row 0 of `affine` is the scale and row 1 the
    // shift, both in [-0.5, 0.5].
    const HostMatrix x = random_matrix(40, 64, 4, 2.0f);
    HostMatrix affine = random_matrix(2, 64, 5, 0.5f);
    // The affine parameter is written through plan->affine as a two-row RowMajor shard tensor, the
    // form that layer_norm reads it in.
    return Workload{.schedule = plan->schedule,
                    .inputs = {{shard_tensor("input", TensorRole::Input, 40, plan->input), x},
                               {shard_tensor("affine", TensorRole::Parameter, 2, plan->affine,
                                             Arrangement::RowMajor),
                                affine}},
                    .output = shard_tensor("output", TensorRole::Output, 40, plan->output),
                    .expected = layer_norm(x, affine, epsilon)};
}

// Resident row shards of `rows` rows, 64 columns, `shard_rows` per shard on tiles
// first_tile, first_tile + 1, ... (mod 4), tensors from `first_tensor`, at `address`.
std::vector<rowwise::RowShardPlacement> resident_shards(Schedule& schedule, std::uint16_t rows,
                                                        std::uint16_t shard_rows,
                                                        std::uint16_t first_tile,
                                                        std::uint64_t first_tensor,
                                                        std::uint32_t address) {
    std::vector<rowwise::RowShardPlacement> shards;
    // Shards step by `shard_rows` and the last one takes what remains: 40 rows in shards of 12
    // give 12, 12, 12 and 4 rows, at indices 0 to 3.
    for (std::uint16_t start = 0, index = 0; start < rows; start += shard_rows, ++index) {
        // Every shard sits at the same `address` on its own tile. The tile number wraps modulo the
        // schedule's tile count, and tensor ids run upwards from `first_tensor`, one per shard.
        const rowwise::RowShardPlacement shard{
            .tile = static_cast<std::uint16_t>((first_tile + index) % schedule.tile_count),
            .row_start = start,
            .rows = std::min<std::uint16_t>(shard_rows, rows - start),
            .columns = 64,
            .tensor = TensorId{first_tensor + index},
            .address = address};
        // Each shard gets a home allocation of exactly its own bytes, spanning 0 to
        // END_OF_PROGRAM.
        schedule.allocations.push_back(home_allocation(shard.tensor, shard.tile, shard.address,
                                                       static_cast<std::uint32_t>(shard.bytes()), 0,
                                                       END_OF_PROGRAM));
        shards.push_back(shard);
    }
    return shards;
}

Workload residual_add() {
    // With four tiles, destination shards land on tiles 0, 1, 2, 3 and source shards on tiles 1,
    // 2, 3, 0.
    Schedule schedule{.tile_count = 4};
    // Destination ids 0 to 3 and source ids 10 to 13 keep the two tensors' ids apart.
    const auto destination = resident_shards(schedule, 40, 12, 0, 0, DATA_BASE);
    // The source's shards sit one tile further on, so every pair meets through the fabric.
    const auto source = resident_shards(schedule, 40, 12, 1, 10, DATA_BASE + 0x4000);
    auto result = rowwise::append_add_f16_row_shards_in_place(schedule, destination, source);
    EXPECT_TRUE(result.has_value()) << result.error();
    // x and y are FP16-rounded. Their float32 sum is rounded once more on the device, which the
    // FP16 tolerance covers.
    const HostMatrix x = random_matrix(40, 64, 6, 1.0f);
    const HostMatrix y = random_matrix(40, 64, 7, 1.0f);
    // The sum is read from the destination shards, which the add overwrites in place.
    return Workload{.schedule = schedule,
                    .inputs = {{shard_tensor("destination", TensorRole::Input, 40, destination), x},
                               {shard_tensor("source", TensorRole::Input, 40, source), y}},
                    .output = shard_tensor("sum", TensorRole::Output, 40, destination),
                    .expected = add(x, y)};
}

Workload blocked_gelu(rowwise::GeluForm form = rowwise::GeluForm::Erf) {
    Schedule schedule{.tile_count = 4};
    std::vector<BlockPlacement> blocks;
    // Four 13×64 FP16 blocks on tiles 0 to 3 tile a 26×128 matrix. index / 2 picks the block row
    // and index % 2 the block column, so index 3 covers rows 13 to 25 and columns 64 to 127.
    for (std::uint16_t index = 0; index < 4; ++index) {
        const BlockPlacement block{.tensor = TensorId{index},
                                   .tile = index,
                                   .address = DATA_BASE,
                                   .block_row = static_cast<std::uint16_t>(index / 2),
                                   .block_column = static_cast<std::uint16_t>(index % 2),
                                   .row_start = static_cast<std::uint16_t>(index / 2 * 13),
                                   .rows = 13,
                                   .column_start = static_cast<std::uint16_t>(index % 2 * 64),
                                   .columns = 64};
        // 13 × 64 × 2 bytes is one FP16 block, resident for the whole program.
        schedule.allocations.push_back(home_allocation(block.tensor, block.tile, block.address,
                                                       13 * 64 * 2, 0, END_OF_PROGRAM));
        blocks.push_back(block);
    }
    // The GeLU output blocks are planned between DATA_BASE + 0x4000 and DATA_LIMIT. The input is
    // written RowMajor, while the output is read as A16.
    auto result = rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, blocks, DATA_BASE + 0x4000,
                                                             DATA_LIMIT, form);
    EXPECT_TRUE(result.has_value()) << result.error();
    // Inputs lie in [-3, 3] and are FP16-rounded.
    const HostMatrix x = random_matrix(26, 128, 8, 3.0f);
    return Workload{.schedule = schedule,
                    .inputs = {{block_tensor("input", TensorRole::Input, 26, 128, ElementType::F16,
                                             blocks, Arrangement::RowMajor),
                                x}},
                    .output = block_tensor("output", TensorRole::Output, 26, 128, ElementType::F16,
                                           result.value_or(blocks), Arrangement::A16),
                    .expected = apply_gelu(x, form)};
}

// One sequence in A16 row shards of the given rows on tiles 0, 1, ..., used as query, key and
// value alike; the heads' outputs gathered back into row shards.
Workload composed_attention(std::uint16_t hidden, std::uint16_t heads,
                            const std::vector<std::uint16_t>& shard_rows = {6, 6, 5}) {
    // One input shard per tile, starting at tile 0. The sequence length is the sum of the shard
    // rows: 17 for {6, 6, 5} and 33 for {17, 16}.
    Schedule schedule{.tile_count = 32};
    std::vector<rowwise::RowShardPlacement> shards;
    std::uint16_t sequence = 0;
    for (std::uint16_t rows : shard_rows) {
        const rowwise::RowShardPlacement shard{.tile = static_cast<std::uint16_t>(shards.size()),
                                               .row_start = sequence,
                                               .rows = rows,
                                               .columns = hidden,
                                               .tensor = TensorId{shards.size()},
                                               .address = 0x90000};
        // Whole 16-column panels of every row.
        const auto bytes = static_cast<std::uint32_t>(rows * ((hidden + 15) / 16 * 16) * 2);
        // For hidden 88 and 6 rows, 88 rounds up to 96 columns, so 6 × 96 × 2 = 1152 bytes are
        // allocated.
        schedule.allocations.push_back(
            home_allocation(shard.tensor, shard.tile, shard.address, bytes, 0, END_OF_PROGRAM));
        shards.push_back(shard);
        // The next shard starts where this one ends, so `sequence` ends as the total row count.
        sequence = static_cast<std::uint16_t>(sequence + rows);
    }
    // The same shards serve as query, key and value in one batch. Heads are hidden / heads columns
    // wide: 16 for 64 and 4, 22 for 88 and 4.
    auto plan = attention::append_flash_attention_from_a16_qkv(schedule, shards, shards, shards,
                                                               {.batch_size = 1,
                                                                .sequence_length = sequence,
                                                                .hidden_size = hidden,
                                                                .attention_heads = heads,
                                                                .tile_count = 32,
                                                                .data_base = DATA_BASE,
                                                                .data_limit = DATA_LIMIT});
    EXPECT_TRUE(plan.has_value()) << plan.error();
    // The heads' outputs are gathered into row shards placed from 0xc0000, and the output tensor
    // reads those shards.
    auto gathered =
        attention::append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, DATA_LIMIT);
    EXPECT_TRUE(gathered.has_value()) << gathered.error();
    // One FP16-rounded matrix in [-1, 1] is written once and is also used by the reference for
    // query, key and value alike.
    const HostMatrix x = random_matrix(sequence, hidden, 9, 1.0f);
    return Workload{
        .schedule = schedule,
        .inputs = {{shard_tensor("qkv", TensorRole::Input, sequence, shards), x}},
        .output = shard_tensor("attended", TensorRole::Output, sequence, gathered.value_or(shards)),
        .expected = attention(x, x, x, heads, hidden)};
}

// Every kernel writes inside storage the schedule gives its output tensor on that tile: a kernel
// that writes past it corrupts whatever the allocator put there, which the run alone does not show
// when nothing was put there. (Inputs may span neighbouring tensors by design, such as the layer
// norm's two parameter rows read through the first.)
void expect_outputs_inside_their_storage(const Schedule& schedule,
                                         std::span<const LoweredTileProgram> programs) {
    // Keyed by (tensor id, tile). A tensor may have several allocations on one tile, and a write
    // counts as inside if any one of them holds it.
    std::map<std::pair<std::uint64_t, std::uint16_t>, std::vector<const Allocation*>> storage;
    for (const Allocation& allocation : schedule.allocations) {
        storage[{allocation.tensor.value, allocation.tile}].push_back(&allocation);
    }
    for (const LoweredTileProgram& program : programs) {
        for (const LoweredTileStep& step : program.steps) {
            const auto* compute = step.compute();
            // Only compute steps are checked.
            if (compute == nullptr) {
                continue;
            }
            const LoweredComputeCommand& command = *compute->command;
            // The kernel's spec, found by its operation name, decodes the command's parameters and
            // gives each operand's byte extent. Extent 0 is taken as the output's.
            const KernelSpec* entry = find_kernel(command.specialization.operation.view());
            // A fatal failure here returns from this helper only, and the case goes on to run.
            ASSERT_NE(entry, nullptr);
            const auto parameters = kernel_parameters(*entry, command);
            ASSERT_TRUE(parameters.has_value()) << parameters.error();
            const auto extents = kernel_operand_bytes(*entry, *parameters);
            ASSERT_TRUE(extents.has_value());
            // Computed in 64 bits so that address plus extent cannot wrap around.
            const std::uint64_t end = std::uint64_t{command.output_address} + (*extents)[0];
            const auto found = storage.find({command.output.value, program.tile});
            // Inside means [output_address, end) lies within [address, address + size). An
            // allocation at 0xa0000 of 0x800 bytes holds a 0x400-byte write at 0xa0400, but not a
            // 0x401-byte one.
            const auto holds = [&](const Allocation* a) {
                return a->address <= command.output_address &&
                       end <= std::uint64_t{a->address} + a->size;
            };
            EXPECT_TRUE(found != storage.end() && std::ranges::any_of(found->second, holds))
                << command << " writes " << (*extents)[0] << " bytes on tile " << program.tile;
        }
    }
}

// The run's cycles and moved bytes against the schedule and the lowering's own estimates: every
// exchange phase that moves data lasts its estimated horizon, every byte of every transfer
// arrives once, and every compute phase costs something.
void expect_cycles_and_bytes_match(const Schedule& schedule,
                                   const LoweredProgramsWithCosts& lowered,
                                   const RunReport& report) {
    std::uint64_t transfer_bytes = 0;
    std::vector<PhaseCycles> expected_exchanges;
    for (const ExchangePhaseCost& cost : lowered.exchange_costs) {
        // Only exchange phases with at least one launch are expected in the report, each lasting
        // the lowering's estimated cycles.
        if (cost.cost.launches > 0) {
            expected_exchanges.push_back(
                {.phase = cost.phase, .exchange = true, .cycles = cost.cost.estimated_cycles});
        }
    }
    std::size_t compute_phases = 0;
    // Transfer bytes are summed over every exchange phase of the schedule, and every other phase
    // counts as a compute phase.
    for (const Phase& phase : schedule.phases) {
        if (const auto* exchange = phase.exchange()) {
            for (const Transfer& transfer : exchange->transfers) {
                transfer_bytes += transfer.bytes;
            }
        } else {
            ++compute_phases;
        }
    }
    std::vector<PhaseCycles> exchanges;
    std::uint64_t sum = 0;
    // The report interleaves compute and exchange phases. Exchange entries are collected in report
    // order, and every compute entry must cost at least one cycle.
    for (const PhaseCycles& phase : report.phases) {
        sum += phase.cycles;
        if (phase.exchange) {
            exchanges.push_back(phase);
        } else {
            EXPECT_GT(phase.cycles, 0u) << phase;
        }
    }
    // The entries are compared in order, so the run must report the launched exchanges in the
    // order the lowering costed them.
    EXPECT_EQ(exchanges, expected_exchanges);
    // Exchange phases with no launches are absent from the report, so the count is the compute
    // phases plus the launched exchanges.
    EXPECT_EQ(report.phases.size(), compute_phases + expected_exchanges.size());
    EXPECT_EQ(report.exchanged_bytes, transfer_bytes);
    // The total must equal both the sum of the phase cycles and the compute plus exchange split.
    EXPECT_EQ(report.total_cycles, sum);
    EXPECT_EQ(report.total_cycles, report.compute_cycles + report.exchange_cycles);
}

struct Case {
    std::string name;
    // Called inside the loop after SCOPED_TRACE, so failures raised while building carry the case
    // name.
    std::function<Workload()> build;
    // A relative tolerance, multiplied in the check by max(1, largest expected magnitude).
    float tolerance;
};

TEST(DeviceNumerics, EveryPlannerMatchesTheFloat32Reference) {
    const std::vector<Case> cases{
        {"blocked GEMM FP32", [] { return blocked_gemm(GemmDataType::F32{}); }, F32_TOLERANCE},
        {"blocked GEMM FP16", [] { return blocked_gemm(GemmDataType::F16{}); }, F16_TOLERANCE},
        {"blocked GEMM FP8 weights",
         [] { return blocked_gemm(GemmDataType::F16F8Weights{.scale = -3}); }, F16_TOLERANCE},
        {"blocked MLP FP32", [] { return blocked_mlp(GemmDataType::F32{}); }, F32_TOLERANCE},
        {"blocked MLP FP16", [] { return blocked_mlp(GemmDataType::F16{}); }, F16_TOLERANCE},
        {"blocked MLP FP8 weights",
         [] { return blocked_mlp(GemmDataType::F16F8Weights{.scale = -4}); }, F16_TOLERANCE},
        {"affine layer norm", layer_norm_workload, F16_TOLERANCE},
        {"residual add", residual_add, F16_TOLERANCE},
        {"blocked GeLU", [] { return blocked_gelu(); }, F16_TOLERANCE},
        {"blocked GeLU, tanh form", [] { return blocked_gelu(rowwise::GeluForm::Tanh); },
         F16_TOLERANCE},
        {"composed attention, 4 heads of 16", [] { return composed_attention(64, 4); },
         F16_TOLERANCE},
        {"composed attention, 4 heads of 22", [] { return composed_attention(88, 4); },
         F16_TOLERANCE},
        // Key blocks of 17 and 16 rows: the second is a panel shorter than the first.
        {"composed attention, key blocks of 17 and 16 rows",
         [] {
             return composed_attention(64, 4, {17, 16});
         },
         F16_TOLERANCE},
        {"composed attention, 4 heads of 22, key blocks of 17 and 16 rows",
         [] {
             return composed_attention(88, 4, {17, 16});
         },
         F16_TOLERANCE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Workload w = c.build();
        // Lowering with costs yields both the programs and the per-exchange estimates that
        // expect_cycles_and_bytes_match compares with the run.
        auto lowered = lower_tile_programs_with_costs(w.schedule, exchange::Topology::m420());
        ASSERT_TRUE(lowered.has_value()) << lowered.error();
        // Checked on the lowered commands before any data is written, so an out-of-bounds write is
        // caught even where the results would still look right.
        expect_outputs_inside_their_storage(w.schedule, lowered->programs);
        // A fresh device per case, so no case sees another case's data.
        DeviceMemory memory(w.schedule.tile_count);
        for (const auto& [tensor, values] : w.inputs) {
            ASSERT_TRUE(write_tensor(memory, tensor, values).has_value()) << tensor.name;
        }
        const auto report = run(memory, lowered->programs, exchange::Topology::m420());
        ASSERT_TRUE(report.has_value()) << report.error();
        expect_cycles_and_bytes_match(w.schedule, *lowered, *report);
        const auto actual = read_tensor(memory, w.output);
        ASSERT_TRUE(actual.has_value()) << actual.error();
        // difference ignores NaN when taking the worst difference, which is why finiteness is
        // checked separately.
        const Difference d = difference(*actual, w.expected);
        EXPECT_TRUE(d.finite);
        // For example, an FP16 case whose largest expected magnitude is 4 passes when the worst
        // difference is at most 0.04.
        EXPECT_LE(d.worst, c.tolerance * std::max(1.0f, d.scale))
            << "largest magnitude " << d.scale;
        std::ostringstream worst;
        worst << std::scientific << d.worst << " of " << d.scale;
        // Records the worst difference in scientific notation against the scale as a gtest
        // property, so it appears in the test report.
        RecordProperty("worst difference, " + c.name, worst.str());
    }
}

// With one inner block the device's FP16 GEMM adds the FP32 products in the reference's order and
// rounds once, so every output is the reference rounded to FP16, bit for bit: also where rows
// overflow to infinity, come from FP16 subnormal inputs and land on FP16 subnormals, or carry a
// NaN. 13 rows leave a group of one row after groups of four.
TEST(DeviceNumerics, Fp16GemmRoundsTheFloat32SumOnceBitForBit) {
    const std::uint16_t rows = 13, inner = 32, columns = 64;
    // The configuration comes from blocked_gemm_config, with the tile count forced to 4 and
    // profile metadata kept.
    BlockedGemmConfig config = blocked_gemm_config(rows, inner, columns, GemmDataType::F16{});
    config.tile_count = 4;
    config.retain_profile_metadata = true;
    auto plan = plan_blocked_gemm_tuned(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // Rows 0 to 2 and one entry of row 3 are overwritten below; the remaining rows stay random.
    HostMatrix left = random_matrix(rows, inner, 21, 1.0f);
    const HostMatrix right = random_matrix(inner, columns, 22, 1.0f);
    // Rows of 30000 and -30000 drive sums of large magnitude past the FP16 range. Row 2 cycles
    // through FP16-rounded 2e-6, 4e-6 and 6e-6, which lie below the normal FP16 range.
    for (std::uint32_t i = 0; i < inner; ++i) {
        left.at(0, i) = 30000.0f;
        left.at(1, i) = -30000.0f;
        left.at(2, i) = round_f16(2e-6f * static_cast<float>(i % 3 + 1));
    }
    // A NaN in column 7 of row 3 reaches every output of that row through the sum.
    left.at(3, 7) = std::numeric_limits<float>::quiet_NaN();
    const HostTensor input = block_tensor("left", TensorRole::Input, rows, inner, ElementType::F16,
                                          plan->left, Arrangement::A16);
    const HostTensor weights = block_tensor("right", TensorRole::Parameter, inner, columns,
                                            ElementType::F16, plan->right, Arrangement::RowMajor);
    const HostTensor output = block_tensor("output", TensorRole::Output, rows, columns,
                                           ElementType::F16, plan->output, Arrangement::RowMajor);
    DeviceMemory memory(config.tile_count);
    ASSERT_TRUE(write_tensor(memory, input, left).has_value());
    ASSERT_TRUE(write_tensor(memory, weights, right).has_value());
    const auto report = run(memory, lower(plan->schedule), exchange::Topology::m420());
    ASSERT_TRUE(report.has_value()) << report.error();
    const auto actual = read_tensor(memory, output);
    ASSERT_TRUE(actual.has_value()) << actual.error();

    // The float32 reference adds its products in increasing inner index, the device's order with
    // one inner block. Each result is rounded once to FP16 below.
    const HostMatrix expected = multiply(left, right);
    std::size_t infinite = 0, subnormal = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            const float want = round_f16(expected.at(r, c));
            const float got = actual->at(r, c);
            infinite += std::isinf(want) ? 1 : 0;
            // 6.1035156e-5 is 2^-14, the smallest normal FP16 magnitude, so nonzero results below
            // it are FP16 subnormals.
            subnormal += want != 0.0f && std::abs(want) < 6.1035156e-5f ? 1 : 0;
            // NaN payloads need not match, so a NaN only has to be a NaN.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << r << ", " << c;
            } else {
                // Comparing bits also tells +0 from -0 and checks each infinity's sign.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
                    << r << ", " << c << ": " << got << " for " << want;
            }
        }
    }
    // The cases the rows are built for do occur.
    EXPECT_GT(infinite, 0u);
    EXPECT_GT(subnormal, 0u);
    // Row 3's first output is NaN, which shows that the NaN row reached the reference.
    EXPECT_TRUE(std::isnan(round_f16(expected.at(3, 0))));
}

// Each GeLU kernel computes its own form in FP32 and rounds once to FP16: bit for bit the
// rounded formula, which the other form misses on some of these inputs.
TEST(DeviceNumerics, GeluKernelsComputeTheirFormBitForBit) {
    for (const rowwise::GeluForm form : {rowwise::GeluForm::Erf, rowwise::GeluForm::Tanh}) {
        SCOPED_TRACE(::testing::PrintToString(form));
        const Workload w = blocked_gelu(form);
        DeviceMemory memory(w.schedule.tile_count);
        for (const auto& [tensor, values] : w.inputs) {
            ASSERT_TRUE(write_tensor(memory, tensor, values).has_value()) << tensor.name;
        }
        const auto report = run(memory, lower(w.schedule), exchange::Topology::m420());
        ASSERT_TRUE(report.has_value()) << report.error();
        const auto actual = read_tensor(memory, w.output);
        ASSERT_TRUE(actual.has_value()) << actual.error();
        const rowwise::GeluForm other =
            form == rowwise::GeluForm::Tanh ? rowwise::GeluForm::Erf : rowwise::GeluForm::Tanh;
        // The other form applied to the same FP16 inputs.
        const HostMatrix other_form = apply_gelu(w.inputs.front().second, other);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < w.expected.values.size(); ++i) {
            const float want = round_f16(w.expected.values[i]);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(actual->values[i]),
                      std::bit_cast<std::uint32_t>(want))
                << "element " << i << ": " << actual->values[i] << " for " << want;
            // Counts the elements where the two forms round to different FP16 values.
            differing += round_f16(other_form.values[i]) != want ? 1 : 0;
        }
        // At least one differing element shows that the bit comparison would catch a kernel
        // computing the other form.
        EXPECT_GT(differing, 0u);
    }
}

TEST(DeviceNumerics, OneAndTwoThreadsGiveTheSameBytesAndCycles) {
    for (const auto& build :
         std::vector<std::function<Workload()>>{[] { return blocked_gemm(GemmDataType::F16{}); },
                                                [] { return composed_attention(64, 4); }}) {
        const Workload w = build();
        // Lowered once, so both runs execute the same programs.
        const std::vector<LoweredTileProgram> programs = lower(w.schedule);
        std::vector<DeviceMemory> memories;
        std::vector<RunReport> reports;
        for (unsigned threads : {1U, 2U}) {
            // Each thread count gets its own memory, loaded with the same inputs.
            DeviceMemory& memory = memories.emplace_back(w.schedule.tile_count);
            for (const auto& [tensor, values] : w.inputs) {
                ASSERT_TRUE(write_tensor(memory, tensor, values).has_value());
            }
            auto report = run(memory, programs, exchange::Topology::m420(), {.threads = threads});
            ASSERT_TRUE(report.has_value()) << report.error();
            reports.push_back(*report);
        }
        // Both the run reports and the whole device memory must be identical across thread counts.
        EXPECT_EQ(reports[0], reports[1]);
        EXPECT_TRUE(memories[0] == memories[1]);
        // A nonzero resident size rules out two empty memories comparing equal.
        EXPECT_GT(memories[0].resident_bytes(), 0u);
    }
}

}  // namespace
}  // namespace vexa::device
