// The kernel catalogue: every kernel operation the compiler names, as one table of data.
//
// Each entry says how a command of that operation is read: which numbers of the command (shape,
// arguments, metadata) size it, what each operand is (what it holds, how its elements are laid
// out, whether the kernel reads or writes it), how the kernel computes, its operand alignment and
// workers, and its cost in cycles. The reference device dispatches on it; the planners' operation
// names and alignments must match it (a test walks every planner's commands against it).
//
//   const KernelSpec* gemm = find_kernel("gemm_f16_accumulate_small_rows");
//   KernelParameters p{.values = {13, 64, 64}};                       // rows, inner, columns
//   kernel_operand_bytes(*gemm, p);  // {output 1664, left 1664, right 8192}
//   kernel_cycles(*gemm, p, 6);
//
// Element arrangements (an operand's bytes from its resolved address onwards):
//   A16          FP16 rows x columns as panels of 16 columns, one after another, each panel holding
//                every row: element (r, c) at ((c / 16) * rows * 16 + r * 16 + c % 16) * 2.
//   A8           the same for FP32 with panels of 8 columns (32 bytes per panel row).
//   RowMajor     rows x columns, row after row: the C16 block form (an output block of the
//                GEMMs), weight blocks (inner x columns), bias rows.
//   AffineRows   two FP16 rows of `columns`: the scale row, then the shift row.
//   HeadRows     attention query, key and value blocks: row-major, `padded` (head dimension
//                rounded up to 16) columns, the columns past the head zero; key and value blocks
//                carry zero rows up to a multiple of 16 rows.
//   ScoreRows    row-major, ceil16(key_rows) columns, zero past key_rows.
//   WeightsWithRowState  ScoreRows in FP16, then per row its block maximum and block sum (FP32).
//   AccumulatorWithRowState  FP32 rows x head_dimension row-major, then per row its running
//                maximum and running sum (FP32).
//   Fp8Block     FP8 values (1 sign, 4 exponent bits of bias 7, 3 mantissa bits; no infinities,
//                S.1111.111 is NaN) in the order of the FP16 block they widen into.
//   Elementwise  any arrangement, the same for every operand (the kernel works value by value).
//   Bytes        opaque bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vexa {

enum class ElementType : std::uint8_t { Bytes, F8E4M3, F16, F32 };

// Bytes of one element of `type`.
std::uint32_t element_bytes(ElementType type);
// "bytes", "f8e4m3", "f16" or "f32".
std::string_view to_string(ElementType type);

enum class Arrangement : std::uint8_t {
    Bytes,
    Elementwise,
    A16,
    A8,
    RowMajor,
    AffineRows,
    HeadRows,
    ScoreRows,
    WeightsWithRowState,
    AccumulatorWithRowState,
    Fp8Block,
};

std::string_view to_string(Arrangement arrangement);

enum class Access : std::uint8_t {
    // Not touched (a repeated operand that only names its tensor).
    None,
    Read,
    // Written whole, not read.
    Write,
    // Read, then written whole (accumulators, in-place updates).
    ReadWrite,
    // Written in part: the kernel writes some of the bytes of its extent and leaves the rest.
    WriteScattered,
};

// What a kernel family computes; the device has one implementation per family.
enum class KernelFamily : std::uint8_t {
    CopyU64,
    Gemm,
    ExpandF8,
    AddBiasC16,
    CopyC16ToA16,
    GeluC16ToA16,
    GeluC16ToA8,
    GeluTanhC16ToA16,
    LayerNormAffine,
    AddF16,
    AttentionPack,
    AttentionQk,
    AttentionSoftmax,
    AttentionPv,
    AttentionMerge,
    AttentionF32ToF16,
    AttentionUnpackHead,
    // The generic compile path's graph operations: their commands carry the output's full shape
    // but neither operand shapes nor the shard a tile computes.
    GraphOperation,
};

// Where a command keeps one of the numbers that size a kernel.
enum class ParameterSource : std::uint8_t { Shape, Argument, Metadata };

struct KernelParameter {
    std::string_view name;
    ParameterSource source = ParameterSource::Shape;
    // The position in the shape or the arguments.
    std::uint8_t index = 0;
    // The metadata key, for `Metadata`.
    std::string_view key;
};

struct OperandSpec {
    // What the operand holds ("left block", "accumulator").
    std::string_view role;
    Access access = Access::None;
    ElementType element = ElementType::Bytes;
    Arrangement arrangement = Arrangement::Bytes;
};

// Where a kernel rounds.
enum class Rounding : std::uint8_t {
    // Moves bits; no arithmetic.
    Exact,
    // Every value computed in FP32 from its operands (sums accumulate in FP32 in operand order),
    // then rounded to the output's element type once, when stored.
    OnStore,
    // As OnStore, and an intermediate the kernel keeps (softmax weights) is rounded to FP16 before
    // it is summed.
    IntermediateF16,
};

// cycles = fixed_cycles + ceil(work / (workers x work_per_cycle)), where `work` counts the
// kernel's units (multiply-adds of a GEMM, values of an element-wise kernel; see
// `kernel_work`) and `workers` is the command's worker count.
struct KernelCost {
    std::uint32_t fixed_cycles = 0;
    std::uint32_t work_per_cycle = 1;
};

inline constexpr std::size_t MAX_KERNEL_PARAMETERS = 4;
inline constexpr std::size_t KERNEL_OPERANDS = 3;

struct KernelSpec {
    std::string_view operation;
    KernelFamily family = KernelFamily::CopyU64;
    // The numbers that size the kernel, in the order `KernelParameters::values` holds them.
    std::array<KernelParameter, MAX_KERNEL_PARAMETERS> parameters{};
    std::uint8_t parameter_count = 0;
    // The output, then inputs 0 and 1 (commands name two inputs; a kernel reading one names its
    // input twice).
    std::array<OperandSpec, KERNEL_OPERANDS> operands{};
    Rounding rounding = Rounding::Exact;
    // The byte alignment of every SRAM operand.
    std::uint32_t alignment = 8;
    // The workers a planner gives the kernel (the generic path's kernels take 1 or 6).
    std::uint8_t workers = 6;
    KernelCost cost;

    std::span<const KernelParameter> parameter_list() const {
        return std::span(parameters).first(parameter_count);
    }
};

// The resolved parameters of one command, in the order of its kernel's catalogue entry.
struct KernelParameters {
    std::array<std::uint64_t, MAX_KERNEL_PARAMETERS> values{};
};

// Every kernel of the catalogue, ordered by operation name.
std::span<const KernelSpec> kernel_catalogue();

// The entry of `operation`, or nullptr when the catalogue does not know it.
const KernelSpec* find_kernel(std::string_view operation);

// The bytes each operand touches from its address (output, input 0, input 1), or nullopt when a
// parameter is out of the kernel's range or the product passes 32 bits.
std::optional<std::array<std::uint64_t, KERNEL_OPERANDS>> kernel_operand_bytes(
    const KernelSpec& entry, const KernelParameters& parameters);

// The units the kernel works through (see `KernelCost`).
std::uint64_t kernel_work(const KernelSpec& entry, const KernelParameters& parameters);

// Predicted cycles of one command with `workers` workers (at least 1).
std::uint64_t kernel_cycles(const KernelSpec& entry, const KernelParameters& parameters,
                            std::uint32_t workers);

}  // namespace vexa
