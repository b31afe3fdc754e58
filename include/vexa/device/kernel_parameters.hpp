// The numbers a lowered command gives its kernel, read where the kernel catalogue says they are:
//
//   const KernelSpec* entry = find_kernel(command.specialization.operation);
//   auto parameters = kernel_parameters(*entry, command);   // rows, inner, columns of a GEMM
#pragma once

#include <expected>
#include <string>

#include "vexa/lowering/tile_programs.hpp"
#include "vexa/schedule/kernel_parameters.hpp"
#include "vexa/target/kernel_catalogue.hpp"

namespace vexa::device {

// The command's parameters in the order of `entry`, or the text of the first one it lacks (see
// vexa/schedule/kernel_parameters.hpp, which reads them for the verifier too).
[[nodiscard]] inline std::expected<KernelParameters, std::string> kernel_parameters(
    const KernelSpec& entry, const LoweredComputeCommand& command) {
    return vexa::kernel_parameters(entry, command.specialization, command.arguments,
                                   command.metadata);
}

}  // namespace vexa::device
