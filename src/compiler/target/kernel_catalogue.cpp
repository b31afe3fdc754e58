/*
 * Describes every kernel the compiler can call: its parameters, operand access and layout,
 * rounding, alignment and cost, gathered in one constexpr table built by small constructor
 * helpers. On first use the table is copied into a vector sorted by operation name; find_kernel
 * searches it by binary search and kernel_catalogue exposes it. From an entry and its resolved
 * parameters, kernel_operand_bytes derives each operand's extent in bytes, using per-family shape
 * checks and saturating arithmetic. kernel_cycles estimates run time as fixed cycles plus the
 * family's work divided among workers.
 */
#include "vexa/target/kernel_catalogue.hpp"

#include <algorithm>
#include <vector>

#include "vexa/target/machine.hpp"

namespace vexa {
namespace {

using A = Access;
using E = ElementType;
using L = Arrangement;

// Rows of the attention's key and value blocks and columns of its score blocks come in panels of
// 16.
constexpr std::uint64_t PANEL = A16_PANEL_COLUMNS;
// The attention's row state: two FP32 values per row.
constexpr std::uint64_t ROW_STATE_BYTES = std::uint64_t{2} * F32_BYTES;

// Read from the specialization's shape at `index`; kernel_parameters reports "has no shape[index]"
// when the shape is shorter.
constexpr KernelParameter shape(std::string_view name, std::uint8_t index) {
    return {name, ParameterSource::Shape, index, {}};
}
// Read from the command's arguments at `index`, with the same error when there are too few
// arguments.
constexpr KernelParameter argument(std::string_view name, std::uint8_t index) {
    return {name, ParameterSource::Argument, index, {}};
}
// Metadata parameters ignore the index and are looked up by `key`, whose value must be decimal
// text.
constexpr KernelParameter metadata(std::string_view name, std::string_view key) {
    return {name, ParameterSource::Metadata, 0, key};
}
constexpr OperandSpec operand(std::string_view role, Access access, ElementType element,
                              Arrangement arrangement) {
    return {role, access, element, arrangement};
}
// Fills an operand slot the kernel neither reads nor writes, since every entry has exactly
// KERNEL_OPERANDS slots; the role still names what the slot stands for.
constexpr OperandSpec unused(std::string_view role) {
    return {role, A::None, E::Bytes, L::Bytes};
}

// What a planner kernel's row of the table gives; every planner kernel runs on the tile's workers.
struct PlannerKernel {
    std::string_view operation;
    KernelFamily family;
    std::array<KernelParameter, MAX_KERNEL_PARAMETERS> parameters;
    // How many leading entries of `parameters` are set; kernel_operand_bytes range-checks only
    // these.
    std::uint8_t parameter_count;
    std::array<OperandSpec, KERNEL_OPERANDS> operands;
    Rounding rounding;
    std::uint32_t alignment;
    KernelCost cost;
};

// Adds the worker count, the one field the planner rows of the table do not give.
constexpr KernelSpec planner_kernel(const PlannerKernel& e) {
    return KernelSpec{.operation = e.operation,
                      .family = e.family,
                      .parameters = e.parameters,
                      .parameter_count = e.parameter_count,
                      .operands = e.operands,
                      .rounding = e.rounding,
                      .alignment = e.alignment,
                      .workers = TILE_WORKERS,
                      .cost = e.cost};
}

// The blocked GEMM kernels: init writes the accumulator, accumulate adds into it. Small and large
// rows differ only in the row counts they are tuned for.
constexpr KernelSpec gemm(std::string_view operation, bool f32, bool initialize) {
    // FP32 GEMMs take the left block in the A8 arrangement and FP16 ones in A16. The element type
    // also sets the byte size of every operand in operand_bytes and halves the work per cycle for
    // FP32.
    const E element = f32 ? E::F32 : E::F16;
    return planner_kernel(
        {operation,
         KernelFamily::Gemm,
         {shape("rows", 0), shape("inner", 1), shape("columns", 2)},
         3,
         {operand("accumulator", initialize ? A::Write : A::ReadWrite, element, L::RowMajor),
          operand("left block", A::Read, element, f32 ? L::A8 : L::A16),
          operand("weight block", A::Read, element, L::RowMajor)},
         Rounding::OnStore,
         GEMM_KERNEL_ALIGNMENT,
         // Multiply-adds per worker and cycle.
         {.fixed_cycles = 60, .work_per_cycle = f32 ? 2U : 4U}});
}

// The row count, source column count and source offset come from the command's arguments, and the
// head dimension comes from shape[1]. operand_bytes reads them as values[0] to values[3] in that
// order.
constexpr KernelSpec pack(std::string_view operation, std::string_view role) {
    return planner_kernel({operation,
                           KernelFamily::AttentionPack,
                           {argument("rows", 0), argument("source_columns", 1),
                            argument("source_offset", 2), shape("head_dimension", 1)},
                           4,
                           {operand(role, A::Write, E::F16, L::HeadRows),
                            operand("head slice of a row shard", A::Read, E::F16, L::A16),
                            unused("head slice (repeated)")},
                           Rounding::Exact,
                           KERNEL_ALIGNMENT,
                           {.fixed_cycles = 30, .work_per_cycle = 2}});
}

// key_rows comes from metadata, so the key count may be smaller than the key block's column count.
// operand_bytes requires it to round up to at most that count.
constexpr KernelSpec qk(std::string_view operation) {
    return planner_kernel({operation,
                           KernelFamily::AttentionQk,
                           {shape("rows", 0), shape("padded_head_dimension", 1),
                            shape("key_block_columns", 2), metadata("key_rows", "key_rows")},
                           4,
                           {operand("scores", A::Write, E::F16, L::ScoreRows),
                            operand("query block", A::Read, E::F16, L::HeadRows),
                            operand("key block", A::Read, E::F16, L::HeadRows)},
                           Rounding::OnStore,
                           KERNEL_ALIGNMENT,
                           {.fixed_cycles = 60, .work_per_cycle = 4}});
}

// The head dimension comes from metadata and only has to be nonzero; the extents depend on rows
// and key rows alone.
constexpr KernelSpec softmax(std::string_view operation) {
    return planner_kernel(
        {operation,
         KernelFamily::AttentionSoftmax,
         {shape("rows", 0), shape("key_rows", 1), metadata("head_dimension", "head_dimension")},
         3,
         {operand("weights", A::Write, E::F16, L::WeightsWithRowState),
          operand("scores", A::Read, E::F16, L::ScoreRows), unused("scores (repeated)")},
         Rounding::IntermediateF16,
         KERNEL_ALIGNMENT,
         // One exponential per worker and cycle.
         {.fixed_cycles = 60, .work_per_cycle = 1}});
}

// The parameter order differs from qk: key block columns come second and the padded head dimension
// third.
constexpr KernelSpec pv(std::string_view operation) {
    return planner_kernel({operation,
                           KernelFamily::AttentionPv,
                           {shape("rows", 0), shape("key_block_columns", 1),
                            shape("padded_head_dimension", 2), metadata("key_rows", "key_rows")},
                           4,
                           {operand("block output", A::Write, E::F16, L::HeadRows),
                            operand("weights", A::Read, E::F16, L::WeightsWithRowState),
                            operand("value block", A::Read, E::F16, L::HeadRows)},
                           Rounding::OnStore,
                           KERNEL_ALIGNMENT,
                           {.fixed_cycles = 60, .work_per_cycle = 4}});
}

// The first key block's merge (initial, single) writes the accumulator; later ones fold into it.
constexpr KernelSpec merge(std::string_view operation, bool first) {
    // `first` is true for the single and initial merges in the table below, which makes the
    // accumulator write-only; middle and final merges read and update it.
    return planner_kernel(
        {operation,
         KernelFamily::AttentionMerge,
         {shape("rows", 0), shape("head_dimension", 1), metadata("key_rows", "key_rows")},
         3,
         {operand("accumulator", first ? A::Write : A::ReadWrite, E::F32,
                  L::AccumulatorWithRowState),
          operand("block output", A::Read, E::F16, L::HeadRows),
          operand("weights", A::Read, E::F16, L::WeightsWithRowState)},
         Rounding::OnStore,
         KERNEL_ALIGNMENT,
         {.fixed_cycles = 40, .work_per_cycle = 1}});
}

// Graph operations have no parameters and no extent formula. operand_bytes gives empty for them
// and their work is zero, so kernel_cycles gives only their 100 fixed cycles.
constexpr KernelSpec graph_operation(std::string_view operation) {
    return KernelSpec{.operation = operation,
                      .family = KernelFamily::GraphOperation,
                      .parameters = {},
                      .parameter_count = 0,
                      .operands = {operand("output shard", A::Write, E::F32, L::RowMajor),
                                   operand("input shard", A::Read, E::F32, L::RowMajor),
                                   operand("input shard", A::Read, E::F32, L::RowMajor)},
                      .rounding = Rounding::OnStore,
                      .alignment = 16,
                      .workers = TILE_WORKERS,
                      .cost = {.fixed_cycles = 100, .work_per_cycle = 1}};
}

// The table is in no particular order; sorted_catalogue sorts a copy, so the order of rows here
// does not affect lookup.
constexpr std::array CATALOGUE{
    planner_kernel({"copy_u64",
                    KernelFamily::CopyU64,
                    {argument("units", 0)},
                    1,
                    {operand("destination", A::Write, E::Bytes, L::Bytes),
                     operand("source", A::Read, E::Bytes, L::Bytes), unused("source (repeated)")},
                    Rounding::Exact,
                    KERNEL_ALIGNMENT,
                    {.fixed_cycles = 20, .work_per_cycle = 1}}),
    gemm("gemm_f16_init_small_rows", false, true),
    gemm("gemm_f16_init_large_rows", false, true),
    gemm("gemm_f16_accumulate_small_rows", false, false),
    gemm("gemm_f16_accumulate_large_rows", false, false),
    gemm("gemm_f32_init_small_rows", true, true),
    gemm("gemm_f32_init_large_rows", true, true),
    gemm("gemm_f32_accumulate_small_rows", true, false),
    gemm("gemm_f32_accumulate_large_rows", true, false),
    // value = FP8 value x 2^scale, the scale a signed 8-bit bit pattern.
    planner_kernel({"expand_f8_f143_to_f16",
                    KernelFamily::ExpandF8,
                    {argument("elements", 0), argument("scale", 1)},
                    2,
                    {operand("widened weight block", A::Write, E::F16, L::RowMajor),
                     operand("FP8 weight block", A::Read, E::F8E4M3, L::Fp8Block),
                     unused("FP8 weight block (repeated)")},
                    Rounding::OnStore,
                    WORD_KERNEL_ALIGNMENT,
                    {.fixed_cycles = 20, .work_per_cycle = 4}}),
    // The output block is also input 0; the bias row is added to every row.
    planner_kernel(
        {"add_bias_f16_c16",
         KernelFamily::AddBiasC16,
         {shape("rows", 0), shape("columns", 1)},
         2,
         {operand("output block", A::ReadWrite, E::F16, L::RowMajor),
          unused("output block (same tensor)"), operand("bias row", A::Read, E::F16, L::RowMajor)},
         Rounding::OnStore,
         KERNEL_ALIGNMENT,
         {.fixed_cycles = 20, .work_per_cycle = 4}}),
    planner_kernel(
        {"copy_f16_c16_to_a16",
         KernelFamily::CopyC16ToA16,
         {shape("rows", 0), shape("columns", 1)},
         2,
         {operand("A16 block", A::Write, E::F16, L::A16),
          operand("C16 block", A::Read, E::F16, L::RowMajor), unused("C16 block (repeated)")},
         Rounding::Exact,
         KERNEL_ALIGNMENT,
         {.fixed_cycles = 20, .work_per_cycle = 4}}),
    // GeLU with the error function, computed in FP32.
    planner_kernel(
        {"gelu_f16_c16_to_a16",
         KernelFamily::GeluC16ToA16,
         {shape("rows", 0), shape("columns", 1)},
         2,
         {operand("A16 block", A::Write, E::F16, L::A16),
          operand("C16 block", A::Read, E::F16, L::RowMajor), unused("C16 block (repeated)")},
         Rounding::OnStore,
         KERNEL_ALIGNMENT,
         {.fixed_cycles = 20, .work_per_cycle = 1}}),
    // GeLU with the tanh approximation, 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))), computed
    // in FP32.
    planner_kernel(
        {"gelu_tanh_f16_c16_to_a16",
         KernelFamily::GeluTanhC16ToA16,
         {shape("rows", 0), shape("columns", 1)},
         2,
         {operand("A16 block", A::Write, E::F16, L::A16),
          operand("C16 block", A::Read, E::F16, L::RowMajor), unused("C16 block (repeated)")},
         Rounding::OnStore,
         KERNEL_ALIGNMENT,
         {.fixed_cycles = 20, .work_per_cycle = 1}}),
    planner_kernel({"gelu_c16_to_a8",
                    KernelFamily::GeluC16ToA8,
                    {shape("rows", 0), shape("columns", 1)},
                    2,
                    {operand("A8 block", A::Write, E::F32, L::A8),
                     operand("FP32 output block", A::Read, E::F32, L::RowMajor),
                     unused("FP32 output block (repeated)")},
                    Rounding::OnStore,
                    KERNEL_ALIGNMENT,
                    {.fixed_cycles = 20, .work_per_cycle = 1}}),
    // Mean and variance in FP32 over the row; epsilon = epsilon_q30 / 2^30.
    planner_kernel({"layer_norm_affine_f16",
                    KernelFamily::LayerNormAffine,
                    {argument("rows", 0), argument("columns", 1), argument("epsilon_q30", 2)},
                    3,
                    {operand("normalized shard", A::Write, E::F16, L::A16),
                     operand("row shard", A::Read, E::F16, L::A16),
                     operand("affine rows", A::Read, E::F16, L::AffineRows)},
                    Rounding::OnStore,
                    KERNEL_ALIGNMENT,
                    {.fixed_cycles = 40, .work_per_cycle = 2}}),
    // In place: the destination is also input 0; units of two FP16 values.
    planner_kernel(
        {"add_f16",
         KernelFamily::AddF16,
         {argument("units", 0)},
         1,
         {operand("destination", A::ReadWrite, E::F16, L::Elementwise),
          unused("destination (same tensor)"), operand("source", A::Read, E::F16, L::Elementwise)},
         Rounding::OnStore,
         WORD_KERNEL_ALIGNMENT,
         {.fixed_cycles = 20, .work_per_cycle = 4}}),
    pack("attention_pack_query_f16", "query block"),
    pack("attention_pack_key_f16", "key block"),
    pack("attention_pack_value_f16", "value block"),
    qk("attention_qk_init_large_rows"),
    qk("attention_qk_init_small_rows"),
    softmax("attention_softmax_large_query_large_key_f16"),
    softmax("attention_softmax_large_query_small_key_f16"),
    softmax("attention_softmax_small_query_large_key_f16"),
    softmax("attention_softmax_small_query_small_key_f16"),
    pv("attention_pv_init_large_rows"),
    pv("attention_pv_init_small_rows"),
    merge("attention_merge_large_query_single_block_f16", true),
    merge("attention_merge_large_query_initial_block_f16", true),
    merge("attention_merge_large_query_middle_block_f16", false),
    merge("attention_merge_large_query_final_block_f16", false),
    merge("attention_merge_small_query_single_block_f16", true),
    merge("attention_merge_small_query_initial_block_f16", true),
    merge("attention_merge_small_query_middle_block_f16", false),
    merge("attention_merge_small_query_final_block_f16", false),
    // The accumulator divided by its running sum; input 1 (the query) only names the task.
    planner_kernel({"attention_f32_to_f16",
                    KernelFamily::AttentionF32ToF16,
                    {shape("rows", 0), shape("head_dimension", 1)},
                    2,
                    {operand("head output", A::Write, E::F16, L::RowMajor),
                     operand("accumulator", A::Read, E::F32, L::AccumulatorWithRowState),
                     unused("query block")},
                    Rounding::OnStore,
                    KERNEL_ALIGNMENT,
                    {.fixed_cycles = 20, .work_per_cycle = 2}}),
    // Writes the head's columns of the row shard, from `first_column` on.
    planner_kernel(
        {"attention_unpack_head_f16",
         KernelFamily::AttentionUnpackHead,
         {argument("rows", 0), argument("first_column", 1), shape("head_dimension", 1)},
         3,
         {operand("row shard", A::WriteScattered, E::F16, L::A16),
          operand("head output", A::Read, E::F16, L::RowMajor), unused("head output (repeated)")},
         Rounding::Exact,
         KERNEL_ALIGNMENT,
         {.fixed_cycles = 20, .work_per_cycle = 2}}),
    graph_operation("matmul"),
    graph_operation("add"),
    graph_operation("mul"),
    graph_operation("reshape"),
    graph_operation("transpose"),
    graph_operation("layer_norm"),
    graph_operation("softmax"),
    graph_operation("gelu"),
};

// The sorted copy is built once on the first call and never changed afterwards, so the span from
// kernel_catalogue and the pointers from find_kernel stay valid for the rest of the program.
const std::vector<KernelSpec>& sorted_catalogue() {
    static const std::vector<KernelSpec> sorted = [] {
        std::vector<KernelSpec> entries(CATALOGUE.begin(), CATALOGUE.end());
        // Sorting by operation name is what lets find_kernel use lower_bound.
        std::ranges::sort(entries, {}, &KernelSpec::operation);
        return entries;
    }();
    return sorted;
}

// A byte count that saturates at 2^64 - 1 instead of wrapping, so that an extent formed from
// out-of-range parameters stays out of range.
struct Saturating {
    std::uint64_t value = 0;
};
// A product that overflows 64 bits becomes 2^64 - 1, which kernel_operand_bytes then rejects as
// above U32_LIMIT; a wrapped product could land back in range.
Saturating operator*(Saturating a, std::uint64_t b) {
    std::uint64_t product = 0;
    return {__builtin_mul_overflow(a.value, b, &product) ? UINT64_MAX : product};
}
Saturating operator*(Saturating a, Saturating b) {
    return a * b.value;
}

// Rounds up to a multiple: round_up(20, 16) is 32 and round_up(32, 16) stays 32. `multiple` must
// be nonzero.
std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Rows the pack kernels write: key and value blocks carry zero rows up to a panel.
std::uint64_t packed_rows(const KernelSpec& entry, std::uint64_t rows) {
    // Matches by operation name, so any pack entry other than the query one pads its rows.
    return entry.operation == "attention_pack_query_f16" ? rows : round_up(rows, PANEL);
}

std::optional<std::array<std::uint64_t, KERNEL_OPERANDS>> operand_bytes(
    const KernelSpec& entry, const std::array<std::uint64_t, MAX_KERNEL_PARAMETERS>& values) {
    using Bytes = std::array<std::uint64_t, KERNEL_OPERANDS>;
    // Arguments follow the operand order, output first and then the two inputs; `none` gives an
    // unused slot zero bytes.
    auto bytes = [](Saturating output, Saturating left, Saturating right) {
        return Bytes{output.value, left.value, right.value};
    };
    const std::array<Saturating, MAX_KERNEL_PARAMETERS> p{
        Saturating{values[0]}, Saturating{values[1]}, Saturating{values[2]}, Saturating{values[3]}};
    const Saturating none{0};
    switch (entry.family) {
        case KernelFamily::CopyU64:
            // Each unit is 8 bytes, so 10 units give an 80-byte destination and an 80-byte source.
            return bytes(p[0] * 8, p[0] * 8, none);
        case KernelFamily::Gemm: {
            // The left block's panels: whole panels of the inner block.
            const std::uint64_t e = element_bytes(entry.operands[0].element);
            // The inner count must fill whole panel rows of A16_PANEL_ROW_BYTES / e elements each;
            // otherwise no extents are given.
            if (values[1] % (A16_PANEL_ROW_BYTES / e) != 0) {
                return std::nullopt;
            }
            // Accumulator is rows x columns, left block rows x inner, weight block inner x
            // columns, all in the entry's element size. For example, rows 4, inner 64 and columns
            // 32 give 128, 256 and 2048 elements.
            return bytes(p[0] * p[2] * e, p[0] * p[1] * e, p[1] * p[2] * e);
        }
        case KernelFamily::ExpandF8:
            // One byte is read per FP8 element, and each is widened to F16_BYTES in the output.
            return bytes(p[0] * F16_BYTES, p[0], none);
        case KernelFamily::AddBiasC16:
            // Input 0 is the output tensor itself, so it has no bytes of its own; the bias is one
            // row of `columns` values.
            return bytes(p[0] * p[1] * F16_BYTES, none, p[1] * F16_BYTES);
        case KernelFamily::CopyC16ToA16:
        case KernelFamily::GeluC16ToA16:
        case KernelFamily::GeluTanhC16ToA16:
            // The column count must be whole panels for the A16 output; the row count is
            // unconstrained.
            if (values[1] % PANEL != 0) {
                return std::nullopt;
            }
            return bytes(p[0] * p[1] * F16_BYTES, p[0] * p[1] * F16_BYTES, none);
        case KernelFamily::GeluC16ToA8:
            // For the A8 output, the columns must fill whole panel rows of FP32 values.
            if (values[1] % (A16_PANEL_ROW_BYTES / F32_BYTES) != 0) {
                return std::nullopt;
            }
            return bytes(p[0] * p[1] * F32_BYTES, p[0] * p[1] * F32_BYTES, none);
        case KernelFamily::LayerNormAffine:
            // Zero columns are rejected as well as partial panels; the affine rows hold two FP16
            // values per column.
            if (values[1] == 0 || values[1] % PANEL != 0) {
                return std::nullopt;
            }
            return bytes(p[0] * p[1] * F16_BYTES, p[0] * p[1] * F16_BYTES,
                         p[1] * (std::uint64_t{2} * F16_BYTES));
        case KernelFamily::AddF16:
            // Each unit is four bytes, two FP16 values; the destination also serves as input 0.
            return bytes(p[0] * 4, none, p[0] * 4);
        case KernelFamily::AttentionPack: {
            // rows, source columns, offset, head dimension: the head must lie in the slice, a
            // whole number of panels.
            if (values[3] == 0 || values[2] + values[3] > values[1] || values[1] % PANEL != 0) {
                return std::nullopt;
            }
            // The packed block pads the head dimension to whole panels, and key and value blocks
            // pad their rows too; the source block is read at its full width.
            const std::uint64_t padded = round_up(values[3], PANEL);
            return bytes(Saturating{packed_rows(entry, values[0])} * padded * F16_BYTES,
                         p[0] * p[1] * F16_BYTES, none);
        }
        case KernelFamily::AttentionQk: {
            // rows, padded head dimension, key block columns, key rows.
            const std::uint64_t keys = round_up(values[3], PANEL);
            if (keys > values[2] || values[1] % PANEL != 0) {
                return std::nullopt;
            }
            return bytes(p[0] * keys * F16_BYTES, p[0] * p[1] * F16_BYTES, p[3] * p[1] * F16_BYTES);
        }
        case KernelFamily::AttentionSoftmax: {
            // rows, key rows, head dimension.
            const std::uint64_t keys = round_up(values[1], PANEL);
            if (values[2] == 0) {
                return std::nullopt;
            }
            return bytes(p[0] * (keys * F16_BYTES + ROW_STATE_BYTES), p[0] * keys * F16_BYTES,
                         none);
        }
        case KernelFamily::AttentionPv: {
            // rows, key block columns, padded head dimension, key rows.
            const std::uint64_t keys = round_up(values[3], PANEL);
            if (keys > values[1] || values[2] % PANEL != 0) {
                return std::nullopt;
            }
            return bytes(p[0] * p[2] * F16_BYTES, p[0] * keys * F16_BYTES, p[3] * p[2] * F16_BYTES);
        }
        case KernelFamily::AttentionMerge: {
            // rows, head dimension, key rows.
            const std::uint64_t keys = round_up(values[2], PANEL);
            const std::uint64_t padded = round_up(values[1], PANEL);
            return bytes(p[0] * (values[1] * F32_BYTES + ROW_STATE_BYTES),
                         p[0] * padded * F16_BYTES, p[0] * (keys * F16_BYTES + ROW_STATE_BYTES));
        }
        case KernelFamily::AttentionF32ToF16:
            // Reads the accumulator in the per-row form merge writes: FP32 head values plus row
            // state.
            return bytes(p[0] * p[1] * F16_BYTES, p[0] * (values[1] * F32_BYTES + ROW_STATE_BYTES),
                         none);
        case KernelFamily::AttentionUnpackHead:
            // rows, first column, head dimension: the panels up to the head's last column.
            return bytes(p[0] * round_up(values[1] + values[2], PANEL) * F16_BYTES,
                         p[0] * p[2] * F16_BYTES, none);
        // Empty here makes kernel_operand_bytes empty, so graph operations have no byte extents.
        case KernelFamily::GraphOperation:
            return std::nullopt;
    }
    // Reached only for a family value outside the enumerators.
    return std::nullopt;
}

}  // namespace

// FP8 and raw bytes take one byte per element, and any value outside the enumerators also counts
// as one.
std::uint32_t element_bytes(ElementType type) {
    switch (type) {
        case ElementType::Bytes:
        case ElementType::F8E4M3:
            return 1;
        case ElementType::F16:
            return F16_BYTES;
        case ElementType::F32:
            return F32_BYTES;
    }
    return 1;
}

// A value outside the enumerators gives "unknown" here and in the arrangement names below.
std::string_view to_string(ElementType type) {
    switch (type) {
        case ElementType::Bytes:
            return "bytes";
        case ElementType::F8E4M3:
            return "f8e4m3";
        case ElementType::F16:
            return "f16";
        case ElementType::F32:
            return "f32";
    }
    return "unknown";
}

std::string_view to_string(Arrangement arrangement) {
    switch (arrangement) {
        case Arrangement::Bytes:
            return "bytes";
        case Arrangement::Elementwise:
            return "element-wise";
        case Arrangement::A16:
            return "A16";
        case Arrangement::A8:
            return "A8";
        case Arrangement::RowMajor:
            return "row-major";
        case Arrangement::AffineRows:
            return "affine rows";
        case Arrangement::HeadRows:
            return "head rows";
        case Arrangement::ScoreRows:
            return "score rows";
        case Arrangement::WeightsWithRowState:
            return "weights with row state";
        case Arrangement::AccumulatorWithRowState:
            return "accumulator with row state";
        case Arrangement::Fp8Block:
            return "FP8 block";
    }
    return "unknown";
}

std::span<const KernelSpec> kernel_catalogue() {
    return sorted_catalogue();
}

const KernelSpec* find_kernel(std::string_view operation) {
    const std::vector<KernelSpec>& entries = sorted_catalogue();
    // lower_bound finds the first entry not less than the name; only an entry with an equal name
    // counts as found.
    const auto found = std::ranges::lower_bound(entries, operation, {}, &KernelSpec::operation);
    if (found == entries.end() || found->operation != operation) {
        return nullptr;
    }
    return &*found;
}

std::optional<std::array<std::uint64_t, KERNEL_OPERANDS>> kernel_operand_bytes(
    const KernelSpec& entry, const KernelParameters& parameters) {
    // Parameters come from 16- and 32-bit fields of a command; above 2^32 they are no kernel's,
    // and below it no extent formula passes 64 bits before it is compared with 32.
    for (std::size_t index = 0; index < entry.parameter_count; ++index) {
        if (parameters.values[index] > U32_LIMIT) {
            return std::nullopt;
        }
    }
    // Empty when the family has no extent formula or when its shape checks fail.
    auto bytes = operand_bytes(entry, parameters.values);
    if (!bytes) {
        return std::nullopt;
    }
    // Every extent, including a saturated one, must also fit under U32_LIMIT, so the result is all
    // or nothing.
    for (std::uint64_t extent : *bytes) {
        if (extent > U32_LIMIT) {
            return std::nullopt;
        }
    }
    return bytes;
}

// Work is counted in the units that cost.work_per_cycle divides, multiply-adds for GEMM: rows 4,
// inner 64 and columns 32 give 8192.
std::uint64_t kernel_work(const KernelSpec& entry, const KernelParameters& parameters) {
    const std::array<std::uint64_t, MAX_KERNEL_PARAMETERS>& p = parameters.values;
    switch (entry.family) {
        case KernelFamily::CopyU64:
        case KernelFamily::ExpandF8:
            return p[0];
        case KernelFamily::Gemm:
            return p[0] * p[1] * p[2];
        case KernelFamily::AddBiasC16:
        case KernelFamily::CopyC16ToA16:
        case KernelFamily::GeluC16ToA16:
        case KernelFamily::GeluC16ToA8:
        case KernelFamily::GeluTanhC16ToA16:
        case KernelFamily::AttentionF32ToF16:
            return p[0] * p[1];
        case KernelFamily::LayerNormAffine:
            // Three passes over the row: mean, variance, normalize.
            return 3 * p[0] * p[1];
        case KernelFamily::AddF16:
            return 2 * p[0];
        case KernelFamily::AttentionPack:
            // Pack work counts output elements, so padded rows and padded head columns are
            // included.
            return packed_rows(entry, p[0]) * round_up(p[3], PANEL);
        case KernelFamily::AttentionQk:
            // qk and pv count key rows panel-padded, unlike the unrounded key block in their
            // extents.
            return p[0] * round_up(p[3], PANEL) * p[1];
        case KernelFamily::AttentionSoftmax:
            return p[0] * round_up(p[1], PANEL);
        case KernelFamily::AttentionPv:
            return p[0] * round_up(p[3], PANEL) * p[2];
        case KernelFamily::AttentionMerge:
            return p[0] * p[1];
        case KernelFamily::AttentionUnpackHead:
            return p[0] * p[2];
        case KernelFamily::GraphOperation:
            return 0;
    }
    return 0;
}

std::uint64_t kernel_cycles(const KernelSpec& entry, const KernelParameters& parameters,
                            std::uint32_t workers) {
    // Zero workers count as one, so the rate is zero only if work_per_cycle is; 6 workers at 4 per
    // cycle give a rate of 24.
    const std::uint64_t rate =
        std::uint64_t{std::max<std::uint32_t>(workers, 1)} * entry.cost.work_per_cycle;
    const std::uint64_t work = kernel_work(entry, parameters);
    // Ceiling division: work 100 at rate 24 takes 5 cycles, and 60 fixed cycles bring the total to
    // 65. Zero work gives only the fixed cycles.
    return entry.cost.fixed_cycles + (work + rate - 1) / rate;
}

}  // namespace vexa
