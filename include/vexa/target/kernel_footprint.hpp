// The bytes a kernel touches in each of its operands, for the kernels whose footprint follows
// from their operation, shape and arguments:
//
//   auto footprint = kernel_footprint("copy_u64", shape, arguments);   // arguments {320, 53, 2}
//   // footprint->input(0) == 2560, footprint->output == 2560
//
// A kernel reads each input and writes its output from the operand's resolved address onwards.
// Operands whose extent the command does not say (a GEMM command without its shape, the parameter
// rows a layer norm reads past its first row) are left unsized.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vexa {

// What one worker of "copy_u64" copies at a time.
inline constexpr std::uint32_t COPY_UNIT_BYTES = 8;
// What one worker of "add_f16" adds at a time: two FP16 values.
inline constexpr std::uint32_t ADD_F16_UNIT_BYTES = 4;

struct KernelFootprint {
    // The first inputs, in operand order (the sized kernels take at most two); nullopt where the
    // extent is not known.
    std::array<std::optional<std::uint64_t>, 2> inputs;
    std::optional<std::uint64_t> output;

    // The bytes input `operand` touches, if known.
    std::optional<std::uint64_t> input(std::size_t operand) const {
        return operand < inputs.size() ? inputs[operand] : std::nullopt;
    }

    bool operator==(const KernelFootprint&) const = default;
};

// The footprint of a command of `operation` with `shape` and `arguments`; nullopt for an
// operation this table does not know, or when the shape or arguments it sizes operands from are
// missing, do not match the operation, or overflow 64 bits.
std::optional<KernelFootprint> kernel_footprint(std::string_view operation,
                                                std::span<const std::uint64_t> shape,
                                                std::span<const std::uint32_t> arguments);

}  // namespace vexa
