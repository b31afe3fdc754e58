/*
 * Turns device faults into readable text: a fixed phrase for each fault kind, and a sentence built
 * from whichever of phase, tile, cycle and address a fault carries, followed by the kind's phrase
 * and any detail. The stream operator writes the same text.
 */
#include "vexa/device/fault.hpp"

#include <sstream>

namespace vexa::device {

std::string_view to_string(FaultKind kind) {
    switch (kind) {
        case FaultKind::LockstepMismatch:
            return "programs out of lockstep";
        case FaultKind::MalformedExchange:
            return "malformed exchange program";
        case FaultKind::ReceiveWithoutSend:
            return "receive with nothing arriving";
        case FaultKind::SendNotReceived:
            return "send nobody receives";
        case FaultKind::CountMismatch:
            return "receive and send counts differ";
        case FaultKind::MisdirectedSend:
            return "send heads away from its receiver";
        case FaultKind::UnwrittenRead:
            return "read of SRAM never written";
        case FaultKind::AddressOutOfRange:
            return "address outside SRAM";
        case FaultKind::UnknownKernel:
            return "unknown kernel";
        case FaultKind::InvalidKernelCommand:
            return "invalid kernel command";
        case FaultKind::UnsupportedKernel:
            return "kernel the device cannot run";
        case FaultKind::HostTensorMismatch:
            return "host tensor mismatch";
    }
    // Reached only for a value outside the listed enumerators, since the switch has no default.
    return "unknown fault";
}

std::string to_string(const DeviceFault& fault) {
    std::ostringstream text;
    text << "device fault";
    // Each optional part appears only when it is set, so a fault with no phase, tile, cycle or
    // address prints just "device fault: " and its kind.
    if (fault.phase) {
        text << " in " << (fault.exchange_phase ? "exchange" : "compute") << " phase "
             << *fault.phase;
    }
    if (fault.tile) {
        text << " on tile " << *fault.tile;
    }
    if (fault.cycle) {
        text << " at cycle " << *fault.cycle;
    }
    if (fault.address) {
        // The address joins with ", " after a cycle and with " at " otherwise, as in "on tile 3 at
        // cycle 10, address 0x40"; it is printed in hex and the stream is switched back to decimal
        // afterwards.
        text << (fault.cycle ? ", " : " at ") << "address 0x" << std::hex << *fault.address
             << std::dec;
    }
    text << ": " << to_string(fault.kind);
    if (!fault.detail.empty()) {
        text << ": " << fault.detail;
    }
    return text.str();
}

std::ostream& operator<<(std::ostream& os, const DeviceFault& fault) {
    return os << to_string(fault);
}

}  // namespace vexa::device
