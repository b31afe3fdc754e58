// The device's kernels: one implementation per kernel family of the catalogue, on operand bytes
// the device has read from tile memory (and writes back afterwards).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vexa/target/kernel_catalogue.hpp"

namespace vexa::device {

struct KernelOperands {
    std::array<std::span<const std::byte>, 2> inputs;
    // The output's extent: its current bytes for a ReadWrite output, zeros otherwise.
    std::span<std::byte> output;
    // For a WriteScattered output, one flag per output byte the kernel sets where it writes.
    std::span<std::uint8_t> written;
};

// Runs a kernel whose entry and parameters the device has checked (`kernel_operand_bytes`
// succeeded and the operand spans have those sizes). GraphOperation is not run here.
void run_kernel(const KernelSpec& entry, const KernelParameters& parameters,
                KernelOperands& operands);

}  // namespace vexa::device
