// The numbers a command gives its kernel, read where the kernel catalogue says they are (its shape,
// its arguments or its metadata):
//
//   const KernelSpec* entry = find_kernel(command.specialization.operation);
//   auto parameters = kernel_parameters(*entry, command.specialization, command.arguments,
//                                       command.metadata);   // rows, inner, columns of a GEMM
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vexa/schedule/kernel_metadata.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/target/kernel_catalogue.hpp"

namespace vexa {

// The command's parameters in the order of `entry`, or the text of the first one it lacks (such as
// `has no shape[2] (columns)`): a shape entry or argument beyond the command's, or metadata that
// is missing or not a decimal number.
[[nodiscard]] std::expected<KernelParameters, std::string> kernel_parameters(
    const KernelSpec& entry, const SpecializationKey& specialization,
    std::span<const std::uint32_t> arguments, const KernelMetadata& metadata);

}  // namespace vexa
