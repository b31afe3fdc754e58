// The numbers a lowered command gives its kernel, read where the kernel catalogue says they are:
//
//   const KernelSpec* spec = find_kernel(command.specialization.operation);
//   auto parameters = kernel_parameters(*spec, command);   // rows, inner, columns of a GEMM
#pragma once

#include <expected>
#include <string>

#include "vexa/lowering/tile_programs.hpp"
#include "vexa/target/kernel_catalogue.hpp"

namespace vexa::device {

// The command's parameters in the order of `spec`, or the text of the first one it lacks (such as
// `has no shape[2] (columns)`): a shape entry or argument beyond the command's, or metadata that
// is missing or not a decimal number.
[[nodiscard]] std::expected<KernelParameters, std::string> kernel_parameters(
    const KernelSpec& spec, const LoweredComputeCommand& command);

}  // namespace vexa::device
