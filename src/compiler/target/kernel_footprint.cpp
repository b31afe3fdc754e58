#include "vexa/target/kernel_footprint.hpp"

#include "vexa/target/machine.hpp"

namespace vexa {
namespace {

// `a` x `b`, or nullopt when the product passes 64 bits.
std::optional<std::uint64_t> times(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return std::nullopt;
    }
    return product;
}

// Both inputs and the output touch `bytes`.
KernelFootprint uniform(std::uint64_t bytes) {
    return {{bytes, bytes}, bytes};
}

// Bytes of a (rows x columns) FP16 block, from a shape [rows, columns].
std::optional<std::uint64_t> f16_block_bytes(std::span<const std::uint64_t> shape) {
    if (shape.size() != 2) {
        return std::nullopt;
    }
    const auto elements = times(shape[0], shape[1]);
    return elements ? times(*elements, F16_BYTES) : std::nullopt;
}

}  // namespace

std::optional<KernelFootprint> kernel_footprint(std::string_view operation,
                                                std::span<const std::uint64_t> shape,
                                                std::span<const std::uint32_t> arguments) {
    // Arguments [units, units / workers, units mod workers]: 8-byte units copied.
    if (operation == "copy_u64") {
        if (arguments.empty()) {
            return std::nullopt;
        }
        return uniform(std::uint64_t{arguments[0]} * COPY_UNIT_BYTES);
    }
    // Arguments [units, ...]: units of two FP16 values added in place.
    if (operation == "add_f16") {
        if (arguments.empty()) {
            return std::nullopt;
        }
        return uniform(std::uint64_t{arguments[0]} * ADD_F16_UNIT_BYTES);
    }
    // A C16 block of [rows, columns] plus one FP16 bias row of its columns.
    if (operation == "add_bias_f16_c16") {
        const auto block = f16_block_bytes(shape);
        if (!block) {
            return std::nullopt;
        }
        return KernelFootprint{{block, shape[1] * F16_BYTES}, block};
    }
    // A C16 block of [rows, columns] in, the same block in the A16 form out.
    if (operation == "gelu_f16_c16_to_a16" || operation == "gelu_tanh_f16_c16_to_a16") {
        const auto block = f16_block_bytes(shape);
        return block ? std::optional(uniform(*block)) : std::nullopt;
    }
    // Arguments [elements, scale]: FP8 weights in, FP16 weights out.
    if (operation == "expand_f8_f143_to_f16") {
        if (arguments.empty()) {
            return std::nullopt;
        }
        const std::uint64_t elements = arguments[0];
        KernelFootprint footprint = uniform(elements);
        footprint.output = elements * F16_BYTES;
        return footprint;
    }
    // A row shard of [rows, columns]; the parameter rows (operand 1) continue past the first
    // row's tensor, so they stay unsized.
    if (operation == "layer_norm_affine_f16") {
        const auto shard = f16_block_bytes(shape);
        if (!shard) {
            return std::nullopt;
        }
        return KernelFootprint{{shard, std::nullopt}, shard};
    }
    // The blocked GEMM's kernels, shape [rows, inner block, columns]: a left block of rows x
    // inner, a right block of inner x columns and an output block of rows x columns, in FP32 or
    // FP16 elements as the kernel's name says.
    if (operation.starts_with("gemm_f32_") || operation.starts_with("gemm_f16_")) {
        if (shape.size() != 3) {
            return std::nullopt;
        }
        const std::uint64_t element = operation.starts_with("gemm_f32_") ? 4 : F16_BYTES;
        const auto left = times(shape[0], shape[1]);
        const auto right = times(shape[1], shape[2]);
        const auto out = times(shape[0], shape[2]);
        if (!left || !right || !out || !times(*left, element) || !times(*right, element) ||
            !times(*out, element)) {
            return std::nullopt;
        }
        return KernelFootprint{{*left * element, *right * element}, *out * element};
    }
    return std::nullopt;
}

}  // namespace vexa
