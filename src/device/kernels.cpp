/*
 * Runs each kernel family of the catalogue on raw operand bytes: inputs are widened from FP16 or
 * FP32 into float vectors, computed in FP32 and written back to the output span, with `run_kernel`
 * choosing the routine by `entry.family`. Matrices fed to `gemm` and `layer_norm` sit in panel
 * form (16 columns per panel for FP16, 8 for FP32), which `to_panels` and `copy_c16_to_a16`
 * produce from row-major data. Attention is a chain of kernels: `pack` cuts a head out of a
 * panelled slice, `attention_qk`, `attention_softmax` and `attention_pv` handle one key block,
 * `attention_merge` folds blocks into an FP32 accumulator with its per-row state,
 * `attention_f32_to_f16` normalizes, and `attention_unpack_head` scatters the head back. Bulk FP16
 * conversions and the GEMM inner loops use vector-extension code, with AVX2 copies picked at run
 * time on x86-64.
 */
#include "kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "number_formats.hpp"
#include "support/errors.hpp"

namespace vexa::device {
namespace {

// Padding unit for attention buffers: head widths and key counts are rounded up to it, so padded
// rows and score strides are multiples of 16.
constexpr std::size_t PANEL = 16;
constexpr std::size_t A16_COLUMNS = 16;
constexpr std::size_t A8_COLUMNS = 8;
// Offset of the row state (maximum, sum) after an attention matrix, per row.
constexpr std::size_t ROW_STATE_FLOATS = 2;

// Example: round_up(70, 16) = (70 + 15) / 16 * 16 = 85 / 16 * 16 = 5 * 16 = 80; a value already on
// a multiple, or zero, is returned unchanged.
std::size_t round_up(std::size_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Element index of (r, c) in a panel form of `rows` rows and `panel` columns per panel.
std::size_t paneled(std::size_t rows, std::size_t panel, std::size_t r, std::size_t c) {
    // Panels are stored one after another, each a rows x panel row-major block; a last partial
    // panel still reserves `panel` slots per row. Example: rows = 3, panel = 16, (r = 2, c = 17)
    // gives 1 * 3 * 16 + 2 * 16 + 1 = 81.
    return (c / panel) * rows * panel + r * panel + c % panel;
}

// `element` counts 2-byte values, not bytes; memcpy reads the bits without alignment or aliasing
// assumptions, and the span must reach element * 2 + 2 bytes.
float load_f16(std::span<const std::byte> bytes, std::size_t element) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes.data() + element * 2, 2);
    return f16_to_float(bits);
}

void store_f16(std::span<std::byte> bytes, std::size_t element, float value) {
    const std::uint16_t bits = float_to_f16(value);
    std::memcpy(bytes.data() + element * 2, &bits, 2);
}

float load_f32(std::span<const std::byte> bytes, std::size_t element) {
    float value = 0;
    std::memcpy(&value, bytes.data() + element * 4, 4);
    return value;
}

void store_f32(std::span<std::byte> bytes, std::size_t element, float value) {
    std::memcpy(bytes.data() + element * 4, &value, 4);
}

// float_to_f16's constants.
constexpr std::uint32_t F32_SIGN = 0x80000000U;
// Exponent field all ones with an empty mantissa; a sign-cleared word above this is a NaN.
constexpr std::uint32_t F32_INFINITY = 255U << 23;
// The smallest float that rounds to FP16 infinity's exponent.
constexpr std::uint32_t F16_OVERFLOW = (127U + 16U) << 23;
// The float 2^(113 - 127) = 2^-14, the smallest normal FP16 magnitude; anything smaller takes the
// subnormal path.
constexpr std::uint32_t F16_SUBNORMAL_LIMIT = 113U << 23;
// (127 - 15) + (23 - 10) + 1 = 126, so this is the float 0.5, whose mantissa step is 2^-24, the
// FP16 subnormal step. Adding a magnitude below 2^-14 to it makes the FPU round to that step
// (nearest, ties to even), and subtracting its bits leaves the FP16 subnormal mantissa, which may
// carry into 0x400, the smallest normal.
constexpr std::uint32_t F16_DENORMAL_MAGIC = ((127U - 15U) + (23U - 10U) + 1U) << 23;

// float_to_f16's arithmetic without branches: every candidate is computed and the right one
// selected. The same bits for every float.
[[gnu::always_inline]] inline std::uint16_t f16_bits(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = bits & F32_SIGN;
    // Sign cleared so every comparison below works on the magnitude; the sign is put back only at
    // the end.
    const std::uint32_t magnitude = bits ^ sign;
    // 0x7E00 is the FP16 quiet NaN and 0x7C00 infinity; this candidate is used only once the
    // magnitude reaches F16_OVERFLOW.
    const std::uint32_t special = magnitude > F32_INFINITY ? 0x7E00U : 0x7C00U;
    const std::uint32_t subnormal =
        std::bit_cast<std::uint32_t>(std::bit_cast<float>(magnitude) +
                                     std::bit_cast<float>(F16_DENORMAL_MAGIC)) -
        F16_DENORMAL_MAGIC;
    // Rebiases the exponent (unsigned wraparound makes the subtraction work), then adds 0xFFF plus
    // the lowest kept mantissa bit before dropping 13 bits, which rounds to nearest even. Example:
    // 1.0f = 0x3F800000 becomes 0x07800FFF, and >> 13 gives 0x3C00. A carry can step the exponent,
    // so values just below 2^16 round to 0x7C00 here.
    const std::uint32_t normal =
        (magnitude + ((15U - 127U) << 23) + 0xFFFU + ((magnitude >> 13) & 1U)) >> 13;
    // Magnitudes from 2^16 upward, infinity and NaN included, take `special`; below 2^-14,
    // `subnormal`; the rest, `normal`.
    const std::uint32_t half = magnitude >= F16_OVERFLOW         ? special
                               : magnitude < F16_SUBNORMAL_LIMIT ? subnormal
                                                                 : normal;
    // The float sign bit 31 moves to FP16 bit 15.
    return static_cast<std::uint16_t>(half | (sign >> 16));
}

// Eight lanes of 32-bit words, floats and FP16 bits, for the conversion loops.
using Words8 = std::uint32_t __attribute__((vector_size(32)));
using Floats8 = float __attribute__((vector_size(32)));
using Halves8 = std::uint16_t __attribute__((vector_size(16)));

// `count` FP16 values into floats, eight at a time by the bits (what the table holds, signalling
// NaNs quietened), the rest by the table.
[[gnu::always_inline]] inline void widen_f16(const std::byte* from, float* to, std::size_t count,
                                             const float* table) {
    // The FP16 exponent field (0x7C00) once moved up by 13 bits to the float exponent's position.
    constexpr std::uint32_t F16_EXPONENT = 0x0F800000U;
    std::size_t index = 0;
    for (; index + 8 <= count; index += 8) {
        Halves8 halves;
        std::memcpy(&halves, from + index * 2, sizeof halves);
        const Words8 h = __builtin_convertvector(halves, Words8);
        const Words8 magnitude = (h & 0x7FFFU) << 13;
        const Words8 exponent = magnitude & F16_EXPONENT;
        const Words8 normal = magnitude + ((127U - 15U) << 23);
        // A lane comparison yields all ones where true, so masking leaves the float quiet bit
        // 0x400000 only in lanes whose mantissa is nonzero, i.e. NaNs.
        const Words8 quiet = reinterpret_cast<Words8>((magnitude & 0x7FFFFFU) != 0) & 0x400000U;
        // For exponent 31, `normal` holds 31 + 112 = 143; another 112 makes 255, so infinity stays
        // infinity and a NaN keeps its payload with the quiet bit set.
        const Words8 special = (normal + ((128U - 16U) << 23)) | quiet;
        Floats8 shifted;
        // For an exponent field of zero, `normal` has float exponent 112, and adding one more
        // gives 113: the value 2^-14 * (1 + m / 1024). Subtracting 2^-14 leaves exactly m * 2^-24,
        // the subnormal's value, and zero stays zero.
        const Words8 subnormal_bits = normal + (1U << 23);
        std::memcpy(&shifted, &subnormal_bits, sizeof shifted);
        shifted -= std::bit_cast<float>(F16_SUBNORMAL_LIMIT);
        Words8 subnormal;
        std::memcpy(&subnormal, &shifted, sizeof subnormal);
        // Per-lane selection on the exponent field, then the FP16 sign (bit 15) is moved to float
        // bit 31.
        const Words8 words = (exponent == F16_EXPONENT ? special
                              : exponent == 0          ? subnormal
                                                       : normal) |
                             ((h & 0x8000U) << 16);
        std::memcpy(to + index, &words, sizeof words);
    }
    // Fewer than eight values remain; the table is indexed by the raw 16-bit pattern.
    for (; index < count; ++index) {
        std::uint16_t bits = 0;
        std::memcpy(&bits, from + index * 2, 2);
        to[index] = table[bits];
    }
}

// `count` floats rounded to FP16, eight at a time by `f16_bits`'s arithmetic.
[[gnu::always_inline]] inline void narrow_to_f16(const float* from, std::byte* to,
                                                 std::size_t count) {
    std::size_t index = 0;
    for (; index + 8 <= count; index += 8) {
        Words8 bits;
        std::memcpy(&bits, from + index, sizeof bits);
        const Words8 sign = bits & F32_SIGN;
        const Words8 magnitude = bits ^ sign;
        // With vector operands the conditional selects lane by lane, so each lane gets its own NaN
        // or infinity pattern.
        const Words8 special = magnitude > F32_INFINITY ? Words8{} + 0x7E00U : Words8{} + 0x7C00U;
        Floats8 shifted;
        std::memcpy(&shifted, &magnitude, sizeof shifted);
        shifted += std::bit_cast<float>(F16_DENORMAL_MAGIC);
        Words8 subnormal;
        std::memcpy(&subnormal, &shifted, sizeof subnormal);
        subnormal -= F16_DENORMAL_MAGIC;
        const Words8 normal =
            (magnitude + (((15U - 127U) << 23) + 0xFFFU) + ((magnitude >> 13) & 1U)) >> 13;
        const Words8 half = (magnitude >= F16_OVERFLOW         ? special
                             : magnitude < F16_SUBNORMAL_LIMIT ? subnormal
                                                               : normal) |
                            (sign >> 16);
        // Each 32-bit lane holds at most 0xFFFF, so narrowing to 16 bits loses nothing.
        const Halves8 packed = __builtin_convertvector(half, Halves8);
        std::memcpy(to + index * 2, &packed, sizeof packed);
    }
    for (; index < count; ++index) {
        // The scalar tail uses `f16_bits`, the same arithmetic, so a value's bits do not depend on
        // its position in the batch.
        const std::uint16_t bits = f16_bits(from[index]);
        std::memcpy(to + index * 2, &bits, 2);
    }
}

// Plain-target copy; because the loop bodies are always inlined, this and the AVX2 wrapper each
// compile their own code for their target.
void widen_f16_baseline(const std::byte* from, float* to, std::size_t count, const float* table) {
    widen_f16(from, to, count, table);
}

void narrow_to_f16_baseline(const float* from, std::byte* to, std::size_t count) {
    narrow_to_f16(from, to, count);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The function-local static runs the CPU query once; later calls read the cached flag.
bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
}

// The same loops compiled for AVX2, chosen at run time on machines that have it.
[[gnu::target("avx2")]] void widen_f16_avx2(const std::byte* from, float* to, std::size_t count,
                                            const float* table) {
    widen_f16(from, to, count, table);
}

[[gnu::target("avx2")]] void narrow_to_f16_avx2(const float* from, std::byte* to,
                                                std::size_t count) {
    narrow_to_f16(from, to, count);
}
#endif

// `count` FP16 values from `from` into floats.
void f16_to_floats(const std::byte* from, float* to, std::size_t count) {
    // The table is fetched once per call and only serves the tail of fewer than eight values.
    const float* table = f16_table().data();
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2()) {
        return widen_f16_avx2(from, to, count, table);
    }
#endif
    widen_f16_baseline(from, to, count, table);
}

// `count` floats rounded to FP16 into `to`.
void floats_to_f16(const float* from, std::byte* to, std::size_t count) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2()) {
        return narrow_to_f16_avx2(from, to, count);
    }
#endif
    narrow_to_f16_baseline(from, to, count);
}

// Loads `count` elements of `element` type into `values`, which keeps its storage from call to
// call.
void load_into(std::vector<float>& values, std::span<const std::byte> bytes, ElementType element,
               std::size_t count) {
    // resize keeps existing capacity, so the thread_local buffers in `gemm` reallocate only when a
    // larger kernel comes along; `bytes` must hold count elements.
    values.resize(count);
    if (element == ElementType::F32) {
        std::memcpy(values.data(), bytes.data(), count * 4);
        return;
    }
    f16_to_floats(bytes.data(), values.data(), count);
}

// Loads `count` elements of `element` type from `offset` (in elements) into floats.
std::vector<float> load(std::span<const std::byte> bytes, ElementType element, std::size_t count,
                        std::size_t offset = 0) {
    // `offset` is scaled by the element size: 4 bytes for FP32, 2 for FP16.
    std::vector<float> values(count);
    if (element == ElementType::F32) {
        std::memcpy(values.data(), bytes.data() + offset * 4, count * 4);
        return values;
    }
    f16_to_floats(bytes.data() + offset * 2, values.data(), count);
    return values;
}

void store(std::span<std::byte> bytes, ElementType element, std::size_t index, float value) {
    if (element == ElementType::F32) {
        store_f32(bytes, index, value);
    } else {
        store_f16(bytes, index, value);
    }
}

// Exact GELU through the error function.
float gelu(float x) {
    return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f)));
}

// Tanh approximation of GELU, a distinct family from the erf form above.
float gelu_tanh(float x) {
    const float sqrt_2_over_pi = std::sqrt(2.0f / std::numbers::pi_v<float>);
    return 0.5f * x * (1.0f + std::tanh(sqrt_2_over_pi * (x + 0.044715f * x * x * x)));
}

// Four or eight FP32 lanes; a lane-wise multiply and add round exactly as the scalar ones do (the
// device is built without fused multiply-add, and the AVX2 form does not enable it, so nothing
// contracts them).
using Lanes4 = float __attribute__((vector_size(16)));
using Lanes8 = float __attribute__((vector_size(32)));

// sums[g][c] += left[g][i] x right[i][c] for i = 0, 1, ... in order, for G rows. Each tile of two
// vectors' columns of the G rows stays in registers over the whole inner loop, sharing every
// loaded weight.
template <typename Lanes, std::size_t G>
[[gnu::always_inline]] inline void gemm_rows(float* const* sums, const float* const* left,
                                             const float* right, std::size_t inner,
                                             std::size_t columns) {
    // Four lanes in the baseline form, eight in the AVX2 form, so a tile spans 8 or 16 columns.
    constexpr std::size_t LANES = sizeof(Lanes) / sizeof(float);
    std::size_t c0 = 0;
    for (; c0 + 2 * LANES <= columns; c0 += 2 * LANES) {
        Lanes low[G], high[G];
        for (std::size_t g = 0; g < G; ++g) {
            std::memcpy(&low[g], sums[g] + c0, sizeof(Lanes));
            std::memcpy(&high[g], sums[g] + c0 + LANES, sizeof(Lanes));
        }
        // Every tile adds its products for i = 0, 1, ... in order, the same order as the scalar
        // tail, so Lanes4 and Lanes8 give the same sums bit for bit.
        for (std::size_t i = 0; i < inner; ++i) {
            Lanes w_low, w_high;
            std::memcpy(&w_low, right + i * columns + c0, sizeof(Lanes));
            std::memcpy(&w_high, right + i * columns + c0 + LANES, sizeof(Lanes));
            for (std::size_t g = 0; g < G; ++g) {
                // The scalar `a` is applied to every lane of each weight vector, so one row value
                // scales a whole tile.
                const float a = left[g][i];
                low[g] += a * w_low;
                high[g] += a * w_high;
            }
        }
        for (std::size_t g = 0; g < G; ++g) {
            std::memcpy(sums[g] + c0, &low[g], sizeof(Lanes));
            std::memcpy(sums[g] + c0 + LANES, &high[g], sizeof(Lanes));
        }
    }
    // Columns left over after whole tiles. Example: columns = 20 with Lanes8 covers 0–15 in one
    // tile and 16–19 here; with Lanes4, tiles 0–7 and 8–15, then 16–19 here.
    for (; c0 < columns; ++c0) {
        for (std::size_t g = 0; g < G; ++g) {
            float sum = sums[g][c0];
            for (std::size_t i = 0; i < inner; ++i) {
                sum += left[g][i] * right[i * columns + c0];
            }
            sums[g][c0] = sum;
        }
    }
}

// G is the number of rows sharing each loaded weight, 1 to 4 as chosen in `gemm`.
template <std::size_t G>
void gemm_rows_baseline(float* const* sums, const float* const* left, const float* right,
                        std::size_t inner, std::size_t columns) {
    gemm_rows<Lanes4, G>(sums, left, right, inner, columns);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same sums eight lanes at a time, on machines with AVX2 (chosen at run time).
template <std::size_t G>
[[gnu::target("avx2")]] void gemm_rows_avx2(float* const* sums, const float* const* left,
                                            const float* right, std::size_t inner,
                                            std::size_t columns) {
    gemm_rows<Lanes8, G>(sums, left, right, inner, columns);
}
#endif

// Picks the AVX2 or baseline instantiation for this G; both give identical sums.
template <std::size_t G>
void gemm_row_group(float* const* sums, const float* const* left, const float* right,
                    std::size_t inner, std::size_t columns) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2()) {
        return gemm_rows_avx2<G>(sums, left, right, inner, columns);
    }
#endif
    gemm_rows_baseline<G>(sums, left, right, inner, columns);
}

// A16 or A8 panels (`panel` columns each) of a rows x inner block into row-major order.
void unpanel(const std::vector<float>& panels, std::size_t rows, std::size_t inner,
             std::size_t panel, std::vector<float>& left) {
    // Panel k starts at k * panel * rows = first * rows elements. The last panel may be narrower
    // than `panel` but still strides `panel` per row. Example: inner = 20, panel = 16 gives a
    // second panel at 16 * rows copying 4 values per row.
    left.resize(rows * inner);
    for (std::size_t first = 0; first < inner; first += panel) {
        const std::size_t width = std::min(panel, inner - first);
        const float* from = panels.data() + first * rows;
        for (std::size_t r = 0; r < rows; ++r) {
            std::copy_n(from + r * panel, width, left.data() + r * inner + first);
        }
    }
}

// Output (r, c) = accumulator + sum over i of left (r, i) x right (i, c), the sum in FP32 in
// order of i, rounded once to the accumulator's type. Rows go in groups of four that share each
// loaded weight row; every sum still adds its products in order of i.
void gemm(const KernelSpec& entry, const KernelParameters& p, KernelOperands& o) {
    constexpr std::size_t GROUP = 4;
    // Inputs[0] is the panelled rows x inner left matrix, inputs[1] the row-major inner x columns
    // right matrix, and the output is row-major rows x columns.
    const std::size_t rows = p.values[0], inner = p.values[1], columns = p.values[2];
    const ElementType element = entry.operands[0].element;
    // FP32 operands use 8-column panels, FP16 ones 16-column panels.
    const std::size_t panel = element == ElementType::F32 ? A8_COLUMNS : A16_COLUMNS;
    // A write-only output starts the sums at zero; otherwise the output's current values are the
    // accumulator.
    const bool initialize = entry.operands[0].access == Access::Write;
    // Buffers each thread keeps from kernel to kernel.
    thread_local std::vector<float> right, panels, left, sums;
    load_into(right, o.inputs[1], element, inner * columns);
    load_into(panels, o.inputs[0], element, rows * inner);
    unpanel(panels, rows, inner, panel, left);
    if (initialize) {
        sums.assign(rows * columns, 0.0f);
    } else {
        load_into(sums, o.output, element, rows * columns);
    }
    // Example: rows = 10 gives groups of 4, 4 and 2, the last dispatched to case 2.
    for (std::size_t first = 0; first < rows; first += GROUP) {
        const std::size_t count = std::min(GROUP, rows - first);
        // Unused slots stay null, and each instantiation reads only its first G entries.
        float* row_sums[GROUP] = {};
        const float* row_left[GROUP] = {};
        for (std::size_t g = 0; g < count; ++g) {
            row_sums[g] = sums.data() + (first + g) * columns;
            row_left[g] = left.data() + (first + g) * inner;
        }
        switch (count) {
            case 1:
                gemm_row_group<1>(row_sums, row_left, right.data(), inner, columns);
                break;
            case 2:
                gemm_row_group<2>(row_sums, row_left, right.data(), inner, columns);
                break;
            case 3:
                gemm_row_group<3>(row_sums, row_left, right.data(), inner, columns);
                break;
            default:
                gemm_row_group<GROUP>(row_sums, row_left, right.data(), inner, columns);
                break;
        }
    }
    // FP32 results are copied as is; FP16 ones are rounded only here, once per output.
    if (element == ElementType::F32) {
        std::memcpy(o.output.data(), sums.data(), rows * columns * sizeof(float));
        return;
    }
    floats_to_f16(sums.data(), o.output.data(), rows * columns);
}

void expand_f8(const KernelParameters& p, KernelOperands& o) {
    // The low byte of values[1] is a signed power-of-two exponent: 0xFE gives -2, so each decoded
    // FP8 value is multiplied by 2^-2 before rounding to FP16.
    const auto scale = static_cast<std::int8_t>(static_cast<std::uint8_t>(p.values[1] & 0xFF));
    for (std::size_t index = 0; index < p.values[0]; ++index) {
        const auto bits = std::to_integer<std::uint8_t>(o.inputs[0][index]);
        store_f16(o.output, index, std::ldexp(f8e4m3_to_float(bits), scale));
    }
}

// In place on a row-major output: inputs[1] holds one bias per column, added to every row, each
// sum rounded to FP16.
void add_bias(const KernelParameters& p, KernelOperands& o) {
    const std::size_t rows = p.values[0], columns = p.values[1];
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const std::size_t at = r * columns + c;
            store_f16(o.output, at, load_f16(o.output, at) + load_f16(o.inputs[1], c));
        }
    }
}

// Row-major FP16 (or FP32) in, panels out, through `f`.
template <typename F>
void to_panels(const KernelParameters& p, KernelOperands& o, ElementType element, std::size_t panel,
               F f) {
    // `element` sets both the read width of the row-major input and the type written into panels,
    // and `f` is applied to every value on the way.
    const std::size_t rows = p.values[0], columns = p.values[1];
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const std::size_t from = r * columns + c;
            const float x = element == ElementType::F32 ? load_f32(o.inputs[0], from)
                                                        : load_f16(o.inputs[0], from);
            store(o.output, element, paneled(rows, panel, r, c), f(x));
        }
    }
}

// Copies FP16 bits unchanged (no conversion through float, so NaN payloads survive).
void copy_c16_to_a16(const KernelParameters& p, KernelOperands& o) {
    // Each value moves from row-major position r * columns + c to its A16 panel slot, two bytes at
    // a time.
    const std::size_t rows = p.values[0], columns = p.values[1];
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            std::memcpy(o.output.data() + paneled(rows, A16_COLUMNS, r, c) * 2,
                        o.inputs[0].data() + (r * columns + c) * 2, 2);
        }
    }
}

void layer_norm(const KernelParameters& p, KernelOperands& o) {
    const std::size_t rows = p.values[0], columns = p.values[1];
    // Epsilon is fixed point with 30 fraction bits: values[2] = 1074 gives 1074 / 2^30, about
    // 1.0e-6.
    const float epsilon = static_cast<float>(p.values[2]) / static_cast<float>(1U << 30);
    // The first `columns` values scale the normalized row and the next `columns` values are added
    // to it.
    const std::vector<float> affine = load(o.inputs[1], ElementType::F16, 2 * columns);
    std::vector<float> x(columns);
    for (std::size_t r = 0; r < rows; ++r) {
        float mean = 0.0f;
        for (std::size_t c = 0; c < columns; ++c) {
            x[c] = load_f16(o.inputs[0], paneled(rows, A16_COLUMNS, r, c));
            mean += x[c];
        }
        // Mean and variance come from two passes over the row, the variance dividing by `columns`
        // (population form).
        mean /= static_cast<float>(columns);
        float variance = 0.0f;
        for (std::size_t c = 0; c < columns; ++c) {
            variance += (x[c] - mean) * (x[c] - mean);
        }
        variance /= static_cast<float>(columns);
        const float deviation = std::sqrt(variance + epsilon);
        for (std::size_t c = 0; c < columns; ++c) {
            store_f16(o.output, paneled(rows, A16_COLUMNS, r, c),
                      (x[c] - mean) / deviation * affine[c] + affine[columns + c]);
        }
    }
}

void add_f16(const KernelParameters& p, KernelOperands& o) {
    // Adds inputs[1] into the output element by element over 2 * values[0] FP16 values, each sum
    // rounded to FP16.
    for (std::size_t index = 0; index < 2 * p.values[0]; ++index) {
        store_f16(o.output, index, load_f16(o.output, index) + load_f16(o.inputs[1], index));
    }
}

// The head's columns of an A16 slice into head rows: zero columns up to the padded width, and
// for key and value blocks zero rows up to a panel.
void pack(const KernelParameters& p, KernelOperands& o) {
    // values[2] is the head's first column in the slice and values[3] its width. Example: head =
    // 40 gives padded = 48, with columns 40–47 written as zero. The row count comes from the
    // output's size, so rows past `rows` are zeros.
    const std::size_t rows = p.values[0], offset = p.values[2], head = p.values[3];
    const std::size_t padded = round_up(head, PANEL);
    const std::size_t out_rows = o.output.size() / (padded * 2);
    for (std::size_t r = 0; r < out_rows; ++r) {
        for (std::size_t c = 0; c < padded; ++c) {
            const float x = r < rows && c < head
                                ? load_f16(o.inputs[0], paneled(rows, A16_COLUMNS, r, offset + c))
                                : 0.0f;
            store_f16(o.output, r * padded + c, x);
        }
    }
}

// scores (q, j) = sum over c of query (q, c) x key (j, c), zero past the block's keys.
void attention_qk(const KernelParameters& p, KernelOperands& o) {
    // Scores are stored row-major with a stride of keys rounded up to 16; stride columns past
    // `keys` are written as zero. Padded head columns are zero in both operands, so they add
    // nothing to a sum.
    const std::size_t rows = p.values[0], padded = p.values[1], keys = p.values[3];
    const std::size_t stride = round_up(keys, PANEL);
    const std::vector<float> query = load(o.inputs[0], ElementType::F16, rows * padded);
    const std::vector<float> key = load(o.inputs[1], ElementType::F16, keys * padded);
    for (std::size_t q = 0; q < rows; ++q) {
        for (std::size_t j = 0; j < stride; ++j) {
            float sum = 0.0f;
            if (j < keys) {
                for (std::size_t c = 0; c < padded; ++c) {
                    sum += query[q * padded + c] * key[j * padded + c];
                }
            }
            store_f16(o.output, q * stride + j, sum);
        }
    }
}

// weights (q, j) = exp(scores (q, j) / sqrt(d) - block maximum), rounded to FP16; the row state
// keeps the block maximum and the sum of the rounded weights.
void attention_softmax(const KernelParameters& p, KernelOperands& o) {
    const std::size_t rows = p.values[0], keys = p.values[1];
    const std::size_t stride = round_up(keys, PANEL);
    // values[2] is the d in 1 / sqrt(d).
    const float scale = 1.0f / std::sqrt(static_cast<float>(p.values[2]));
    // The row state follows the FP16 weight matrix: two FP32 values per query row. Example: keys =
    // 20 gives stride 32, so row q's state is at floats 2q and 2q + 1 after rows * 32 * 2 bytes.
    const std::span<std::byte> state = o.output.subspan(rows * stride * 2);
    for (std::size_t q = 0; q < rows; ++q) {
        float maximum = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < keys; ++j) {
            // The maximum is taken only over real keys, so padded zero scores cannot raise it.
            maximum = std::max(maximum, load_f16(o.inputs[0], q * stride + j) * scale);
        }
        float sum = 0.0f;
        for (std::size_t j = 0; j < stride; ++j) {
            const float weight =
                j < keys ? std::exp(load_f16(o.inputs[0], q * stride + j) * scale - maximum) : 0.0f;
            store_f16(o.output, q * stride + j, weight);
            // The sum adds each weight as rounded to FP16, the same values that are stored and
            // later read by `attention_pv`.
            sum += round_to_f16(weight);
        }
        store_f32(state, q * ROW_STATE_FLOATS, maximum);
        store_f32(state, q * ROW_STATE_FLOATS + 1, sum);
    }
}

// block output (q, c) = sum over the block's keys j of weights (q, j) x value (j, c).
void attention_pv(const KernelParameters& p, KernelOperands& o) {
    // Weights stay unnormalized here; division by the running sum happens in
    // `attention_f32_to_f16`.
    const std::size_t rows = p.values[0], padded = p.values[2], keys = p.values[3];
    const std::size_t stride = round_up(keys, PANEL);
    const std::vector<float> value = load(o.inputs[1], ElementType::F16, keys * padded);
    std::vector<float> sums(padded);
    for (std::size_t q = 0; q < rows; ++q) {
        std::ranges::fill(sums, 0.0f);
        for (std::size_t j = 0; j < keys; ++j) {
            const float weight = load_f16(o.inputs[0], q * stride + j);
            for (std::size_t c = 0; c < padded; ++c) {
                sums[c] += weight * value[j * padded + c];
            }
        }
        for (std::size_t c = 0; c < padded; ++c) {
            store_f16(o.output, q * padded + c, sums[c]);
        }
    }
}

// Folds a block into the FP32 accumulator with the online softmax: both sides rescaled to the
// new running maximum.
void attention_merge(const KernelSpec& entry, const KernelParameters& p, KernelOperands& o) {
    const std::size_t rows = p.values[0], head = p.values[1];
    // Inputs[0] is a block output with rows of `padded` FP16 values; only the first `head` columns
    // are folded in.
    const std::size_t padded = round_up(head, PANEL);
    const std::size_t stride = round_up(p.values[2], PANEL);
    const bool first = entry.operands[0].access == Access::Write;
    // The block's maximum and sum follow its softmax weight matrix in inputs[1], at rows * stride
    // * 2 bytes.
    const std::span<const std::byte> block_state = o.inputs[1].subspan(rows * stride * 2);
    // The accumulator is rows x head FP32 values, followed by its own per-row maximum and sum.
    const std::span<std::byte> state = o.output.subspan(rows * head * 4);
    for (std::size_t q = 0; q < rows; ++q) {
        const float block_maximum = load_f32(block_state, q * ROW_STATE_FLOATS);
        const float block_sum = load_f32(block_state, q * ROW_STATE_FLOATS + 1);
        const float old_maximum = first ? block_maximum : load_f32(state, q * ROW_STATE_FLOATS);
        const float maximum = std::max(old_maximum, block_maximum);
        // For the first block (write-only output), the old side is ignored: keep = 0 and the
        // maximum is the block's own. Example: old maximum 2 and block maximum 3 give keep = e^-1,
        // about 0.368, and add = 1.
        const float keep = first ? 0.0f : std::exp(old_maximum - maximum);
        const float add = std::exp(block_maximum - maximum);
        for (std::size_t c = 0; c < head; ++c) {
            const float old = first ? 0.0f : load_f32(o.output, q * head + c);
            store_f32(o.output, q * head + c,
                      old * keep + load_f16(o.inputs[0], q * padded + c) * add);
        }
        const float old_sum = first ? 0.0f : load_f32(state, q * ROW_STATE_FLOATS + 1);
        store_f32(state, q * ROW_STATE_FLOATS, maximum);
        // The running sum is rescaled with the same factors as the output row, so their ratio
        // stays the softmax average.
        store_f32(state, q * ROW_STATE_FLOATS + 1, old_sum * keep + block_sum * add);
    }
}

void attention_f32_to_f16(const KernelParameters& p, KernelOperands& o) {
    const std::size_t rows = p.values[0], head = p.values[1];
    // The row state follows the FP32 matrix; only its sum is used, dividing each accumulated value
    // before rounding to FP16.
    const std::span<const std::byte> state = o.inputs[0].subspan(rows * head * 4);
    for (std::size_t q = 0; q < rows; ++q) {
        const float sum = load_f32(state, q * ROW_STATE_FLOATS + 1);
        for (std::size_t c = 0; c < head; ++c) {
            store_f16(o.output, q * head + c, load_f32(o.inputs[0], q * head + c) / sum);
        }
    }
}

void attention_unpack_head(const KernelParameters& p, KernelOperands& o) {
    const std::size_t rows = p.values[0], first = p.values[1], head = p.values[2];
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < head; ++c) {
            // Each head column c goes to panel column first + c of a rows-high A16 matrix.
            const std::size_t at = paneled(rows, A16_COLUMNS, r, first + c) * 2;
            std::memcpy(o.output.data() + at, o.inputs[0].data() + (r * head + c) * 2, 2);
            // Both bytes of every written value are flagged, since the output is scattered and
            // only these bytes belong to this kernel.
            o.written[at] = 1;
            o.written[at + 1] = 1;
        }
    }
}

}  // namespace

void run_kernel(const KernelSpec& entry, const KernelParameters& parameters,
                KernelOperands& operands) {
    switch (entry.family) {
        case KernelFamily::CopyU64:
            // A byte copy of the output's full size; inputs[0] must be at least as long.
            std::memcpy(operands.output.data(), operands.inputs[0].data(), operands.output.size());
            return;
        case KernelFamily::Gemm:
            return gemm(entry, parameters, operands);
        case KernelFamily::ExpandF8:
            return expand_f8(parameters, operands);
        case KernelFamily::AddBiasC16:
            return add_bias(parameters, operands);
        case KernelFamily::CopyC16ToA16:
            return copy_c16_to_a16(parameters, operands);
        case KernelFamily::GeluC16ToA16:
            return to_panels(parameters, operands, ElementType::F16, A16_COLUMNS, gelu);
        case KernelFamily::GeluC16ToA8:
            return to_panels(parameters, operands, ElementType::F32, A8_COLUMNS, gelu);
        case KernelFamily::GeluTanhC16ToA16:
            return to_panels(parameters, operands, ElementType::F16, A16_COLUMNS, gelu_tanh);
        case KernelFamily::LayerNormAffine:
            return layer_norm(parameters, operands);
        case KernelFamily::AddF16:
            return add_f16(parameters, operands);
        case KernelFamily::AttentionPack:
            return pack(parameters, operands);
        case KernelFamily::AttentionQk:
            return attention_qk(parameters, operands);
        case KernelFamily::AttentionSoftmax:
            return attention_softmax(parameters, operands);
        case KernelFamily::AttentionPv:
            return attention_pv(parameters, operands);
        case KernelFamily::AttentionMerge:
            return attention_merge(entry, parameters, operands);
        case KernelFamily::AttentionF32ToF16:
            return attention_f32_to_f16(parameters, operands);
        case KernelFamily::AttentionUnpackHead:
            return attention_unpack_head(parameters, operands);
        case KernelFamily::GraphOperation:
            break;
    }
    // Reached only by GraphOperation, which falls out of the switch.
    VEXA_ASSERT(false, "the device refuses graph operations before running a kernel");
}

}  // namespace vexa::device
