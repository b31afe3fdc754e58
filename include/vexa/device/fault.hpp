// The device's one error value: why a run, or a host tensor's transfer, stopped.
//
//   Result<RunReport> report = run(memory, programs, topology);
//   if (!report) std::cerr << report.error();
//   // device fault in exchange phase 3 on tile 2 at cycle 171: receive with nothing arriving: ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

namespace vexa::device {

enum class FaultKind : std::uint8_t {
    // The programs do not run together: a tile's next step is not the phase or epoch the others
    // are at, or the program list does not match the device.
    LockstepMismatch,
    // Exchange words the fabric cannot run (no entry or return word, an unknown instruction, a
    // receive in no layout the fabric knows).
    MalformedExchange,
    ReceiveWithoutSend,
    SendNotReceived,
    // A receive takes another word count than the send that reaches it carries.
    CountMismatch,
    // A send that heads away from a receiver it reaches.
    MisdirectedSend,
    // A kernel or a send reads a byte that nothing has written.
    UnwrittenRead,
    AddressOutOfRange,
    UnknownKernel,
    // A command lacks a number its kernel is sized by, or its numbers are out of range, or an
    // operand is misaligned.
    InvalidKernelCommand,
    // A kernel the catalogue lists that the device cannot run from what its command says.
    UnsupportedKernel,
    // A host tensor that does not fit the device or the array given for it.
    HostTensorMismatch,
};

std::string_view to_string(FaultKind kind);

struct DeviceFault {
    FaultKind kind = FaultKind::LockstepMismatch;
    // The phase's index in the schedule (absent for host tensors).
    std::optional<std::uint64_t> phase;
    bool exchange_phase = false;
    std::optional<std::uint16_t> tile;
    // The cycle within the exchange epoch.
    std::optional<std::uint64_t> cycle;
    std::optional<std::uint32_t> address;
    // What happened, in words ("kernel attention_qk_init_small_rows reads ...").
    std::string detail;

    bool operator==(const DeviceFault&) const = default;
};

// "device fault in exchange phase 3 on tile 2 at cycle 171, address 0x50000: <kind>: <detail>".
std::string to_string(const DeviceFault& fault);
std::ostream& operator<<(std::ostream& os, const DeviceFault& fault);

template <typename T>
using Result = std::expected<T, DeviceFault>;

}  // namespace vexa::device
