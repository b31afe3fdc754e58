/*
 * Runs one lowered compute command on a tile's SRAM in three stages. resolve finds the kernel in
 * the catalogue and derives its sizing parameters and each operand's byte extent.
 * operand_addresses pairs each touched operand with its address and checks it. run_at copies the
 * inputs into the caller's scratch, runs the kernel and writes the output back. Every fault comes
 * from the first two stages, so a command that fails leaves the SRAM as it was; on success the
 * kernel's predicted cycle count is returned.
 */
#include "command_execution.hpp"

#include "kernels.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/device/kernel_parameters.hpp"
#include "vexa/target/kernel_catalogue.hpp"

namespace vexa::device {
namespace {

using support::cat;

// Every kernel fault is a compute-phase fault of the command's phase, and its detail starts with
// the kernel's operation name, so the text reads "kernel <operation> <detail>".
DeviceFault kernel_fault(FaultKind kind, const LoweredComputeCommand& command, std::uint16_t tile,
                         std::optional<std::uint32_t> address, std::string detail) {
    return DeviceFault{
        .kind = kind,
        .phase = command.phase,
        .exchange_phase = false,
        .tile = tile,
        .address = address,
        .detail = cat("kernel ", command.specialization.operation.view(), " ", detail)};
}

Result<void> check_operand(const TileMemory& sram, std::uint16_t tile,
                           const LoweredComputeCommand& command, const KernelSpec& entry,
                           const OperandSpec& what, std::uint32_t address, std::uint64_t bytes) {
    // Alignment is checked first, then range, then whether the bytes were written: with alignment
    // 8, address 0x1004 leaves 0x1004 % 8 = 4 and fails here before any byte is looked at.
    if (address % entry.alignment != 0) {
        return std::unexpected(kernel_fault(
            FaultKind::InvalidKernelCommand, command, tile, address,
            cat("takes its ", what.role, " at an address not aligned to ", entry.alignment)));
    }
    if (!sram.contains(address, bytes)) {
        return std::unexpected(
            kernel_fault(FaultKind::AddressOutOfRange, command, tile, address,
                         cat("touches ", bytes, " bytes of its ", what.role,
                             " beyond the SRAM's 0x", support::hex(sram.size()), " bytes")));
    }
    // Only operands the kernel reads must already hold written bytes, since a pure output may land
    // on never-written SRAM; the fault points at the first unwritten byte rather than at the
    // operand's start.
    if (what.access == Access::Read || what.access == Access::ReadWrite) {
        if (const auto unwritten = sram.first_unwritten(address, bytes)) {
            return std::unexpected(
                kernel_fault(FaultKind::UnwrittenRead, command, tile, *unwritten,
                             cat("reads its ", what.role, " (", bytes, " bytes from 0x",
                                 support::hex(address), "), which holds bytes never written")));
        }
    }
    return {};
}

// Writes the runs of `bytes` whose flags are set.
void write_marked(TileMemory& sram, std::uint32_t address, std::span<const std::byte> bytes,
                  std::span<const std::uint8_t> flags) {
    // Flags and bytes are indexed alike, and each maximal run of nonzero flags becomes one write:
    // flags 0,1,1,0,1 write bytes 1 and 2 at address+1 and byte 4 at address+4, leaving bytes 0
    // and 3 of the SRAM untouched.
    std::size_t position = 0;
    while (position < flags.size()) {
        if (flags[position] == 0) {
            ++position;
            continue;
        }
        std::size_t end = position;
        while (end < flags.size() && flags[end] != 0) {
            ++end;
        }
        sram.write(static_cast<std::uint32_t>(address + position),
                   bytes.subspan(position, end - position));
        position = end;
    }
}

// A command's kernel, the numbers that size it and the bytes of each operand.
struct KernelCall {
    const KernelSpec* entry = nullptr;
    KernelParameters parameters;
    // Bytes per operand, in the order output, input 0, input 1; a zero extent marks an operand
    // these parameters do not touch.
    std::array<std::uint64_t, KERNEL_OPERANDS> extents{};
};

Result<KernelCall> resolve(const LoweredComputeCommand& command, std::uint16_t tile) {
    const KernelSpec* entry = find_kernel(command.specialization.operation.view());
    if (entry == nullptr) {
        return std::unexpected(kernel_fault(FaultKind::UnknownKernel, command, tile,
                                            command.output_address,
                                            "is not in the kernel catalogue"));
    }
    // Graph-operation entries are refused here, so kernel_parameters and kernel_operand_bytes only
    // ever see the other families.
    if (entry->family == KernelFamily::GraphOperation) {
        return std::unexpected(kernel_fault(
            FaultKind::UnsupportedKernel, command, tile, command.output_address,
            cat("is a graph operation: its command names neither its operands' shapes nor "
                "the part of output tensor ",
                command.output.value, " this tile computes")));
    }
    const auto parameters = kernel_parameters(*entry, command);
    if (!parameters) {
        return std::unexpected(kernel_fault(FaultKind::InvalidKernelCommand, command, tile,
                                            std::nullopt, parameters.error() + " to size it by"));
    }
    const auto extents = kernel_operand_bytes(*entry, *parameters);
    if (!extents) {
        return std::unexpected(kernel_fault(FaultKind::InvalidKernelCommand, command, tile,
                                            std::nullopt,
                                            "has parameters outside the kernel's range"));
    }
    return KernelCall{entry, *parameters, *extents};
}

// The address of every operand the kernel touches (output, input 0, input 1), each checked.
Result<std::array<std::uint32_t, KERNEL_OPERANDS>> operand_addresses(
    const TileMemory& sram, std::uint16_t tile, const LoweredComputeCommand& command,
    const KernelCall& call) {
    std::array<std::uint32_t, KERNEL_OPERANDS> addresses{};
    for (std::size_t operand = 0; operand < KERNEL_OPERANDS; ++operand) {
        const OperandSpec& what = call.entry->operands[operand];
        // Skipped operands are not checked and keep address 0 in the returned array.
        if (what.access == Access::None || call.extents[operand] == 0) {
            continue;
        }
        // Operand k ≥ 1 takes input_addresses[k - 1], so it needs at least k entries; the output,
        // operand 0, always uses output_address.
        if (operand > 0 && command.input_addresses.size() < operand) {
            return std::unexpected(kernel_fault(FaultKind::InvalidKernelCommand, command, tile,
                                                std::nullopt,
                                                cat("has no address for its ", what.role)));
        }
        addresses[operand] =
            operand == 0 ? command.output_address : command.input_addresses[operand - 1];
        VEXA_TRY(check_operand(sram, tile, command, *call.entry, what, addresses[operand],
                               call.extents[operand]));
    }
    return addresses;
}

// Reads the operands, runs the kernel and writes its output back: every input is read before
// the output is written, so operands may overlap.
void run_at(TileMemory& sram, const KernelCall& call,
            const std::array<std::uint32_t, KERNEL_OPERANDS>& addresses, KernelScratch& scratch) {
    const KernelSpec& entry = *call.entry;
    KernelOperands operands;
    for (std::size_t input = 0; input < 2; ++input) {
        std::vector<std::byte>& buffer = scratch.inputs[input];
        // An input the kernel does not read gets an empty buffer, so the read copies nothing and
        // the kernel sees an empty span.
        const bool read = entry.operands[input + 1].access != Access::None;
        buffer.resize(read ? call.extents[input + 1] : 0);
        sram.read(addresses[input + 1], buffer);
        operands.inputs[input] = buffer;
    }
    const Access output_access = entry.operands[0].access;
    // The output starts zeroed at its full extent, and only a ReadWrite output is first loaded
    // with the SRAM's current bytes, so the kernel can update it in place.
    scratch.output.assign(call.extents[0], std::byte{0});
    if (output_access == Access::ReadWrite) {
        sram.read(addresses[0], scratch.output);
    }
    operands.output = scratch.output;
    // A scattered output gets one zeroed flag per byte; write_marked stores only the bytes whose
    // flags the kernel leaves nonzero, so the rest of the region keeps its contents and its
    // unwritten state.
    if (output_access == Access::WriteScattered) {
        scratch.written.assign(call.extents[0], 0);
        operands.written = scratch.written;
    }
    run_kernel(entry, call.parameters, operands);
    if (output_access == Access::WriteScattered) {
        write_marked(sram, addresses[0], scratch.output, scratch.written);
    } else {
        sram.write(addresses[0], scratch.output);
    }
}

}  // namespace

Result<std::uint64_t> execute_command(TileMemory& sram, std::uint16_t tile,
                                      const LoweredComputeCommand& command,
                                      KernelScratch& scratch) {
    VEXA_TRY_ASSIGN(const KernelCall call, resolve(command, tile));
    VEXA_TRY_ASSIGN(const auto addresses, operand_addresses(sram, tile, command, call));
    run_at(sram, call, addresses, scratch);
    // The cycle estimate depends only on the kernel, its sizing parameters and the command's
    // worker count, not on the data computed.
    return kernel_cycles(*call.entry, call.parameters, command.specialization.worker_count);
}

}  // namespace vexa::device
