/*
 * Turns verifier findings into readable text. Each ViolationKind maps to its enumerator's
 * spelling. A single Violation prints its kind, then whichever optional context fields are set,
 * then its message. A VerifyReport prints one violation per line. The string form of a report is
 * built by streaming into a buffer, so it always matches the stream output, and count tallies the
 * violations of one kind.
 */
#include <sstream>

#include "vexa/verify/verify.hpp"

namespace vexa {

// Each listed enumerator returns its own name as a static literal, so the view never dangles. A
// value matched by no case, such as one cast from an arbitrary integer, leaves the switch and
// reaches the fallback below.
std::string_view to_string(ViolationKind kind) {
    switch (kind) {
        case ViolationKind::AllocationTileOutOfRange:
            return "AllocationTileOutOfRange";
        case ViolationKind::EmptyAllocation:
            return "EmptyAllocation";
        case ViolationKind::AllocationOutsideSram:
            return "AllocationOutsideSram";
        case ViolationKind::StagingOutsideExchangeWindow:
            return "StagingOutsideExchangeWindow";
        case ViolationKind::StagingPhaseNotExchange:
            return "StagingPhaseNotExchange";
        case ViolationKind::EmptyLifetime:
            return "EmptyLifetime";
        case ViolationKind::OverlappingAllocations:
            return "OverlappingAllocations";
        case ViolationKind::LayoutTileOutOfRange:
            return "LayoutTileOutOfRange";
        case ViolationKind::TransferTileOutOfRange:
            return "TransferTileOutOfRange";
        case ViolationKind::SelfTransfer:
            return "SelfTransfer";
        case ViolationKind::TransferNotWholeWords:
            return "TransferNotWholeWords";
        case ViolationKind::TransferTooLarge:
            return "TransferTooLarge";
        case ViolationKind::MissingSource:
            return "MissingSource";
        case ViolationKind::MissingStaging:
            return "MissingStaging";
        case ViolationKind::StagingTooSmall:
            return "StagingTooSmall";
        case ViolationKind::DestinationWrittenTwice:
            return "DestinationWrittenTwice";
        case ViolationKind::UnalignedTransferStorage:
            return "UnalignedTransferStorage";
        case ViolationKind::CommandTileOutOfRange:
            return "CommandTileOutOfRange";
        case ViolationKind::OutputNotResident:
            return "OutputNotResident";
        case ViolationKind::InputNotResident:
            return "InputNotResident";
        case ViolationKind::ReadOfUnwrittenBytes:
            return "ReadOfUnwrittenBytes";
        case ViolationKind::ReadOfOtherData:
            return "ReadOfOtherData";
        case ViolationKind::OverlappingWrites:
            return "OverlappingWrites";
        case ViolationKind::MisalignedOperand:
            return "MisalignedOperand";
        case ViolationKind::OperandTooSmall:
            return "OperandTooSmall";
        case ViolationKind::ProgramListMismatch:
            return "ProgramListMismatch";
        case ViolationKind::LockstepMismatch:
            return "LockstepMismatch";
        case ViolationKind::MalformedExchangeProgram:
            return "MalformedExchangeProgram";
        case ViolationKind::HorizonMismatch:
            return "HorizonMismatch";
        case ViolationKind::ReceiveWithoutSender:
            return "ReceiveWithoutSender";
        case ViolationKind::AmbiguousSender:
            return "AmbiguousSender";
        case ViolationKind::UnreceivedSend:
            return "UnreceivedSend";
        case ViolationKind::TransferNotLowered:
            return "TransferNotLowered";
        case ViolationKind::UnexpectedReceive:
            return "UnexpectedReceive";
        case ViolationKind::CountMismatch:
            return "CountMismatch";
        case ViolationKind::SendAddressMismatch:
            return "SendAddressMismatch";
        case ViolationKind::ReceiveAddressMismatch:
            return "ReceiveAddressMismatch";
        case ViolationKind::RelayBeforeArrival:
            return "RelayBeforeArrival";
        case ViolationKind::DirectionMismatch:
            return "DirectionMismatch";
        case ViolationKind::ComputeStepMismatch:
            return "ComputeStepMismatch";
        case ViolationKind::ComputeAddressMismatch:
            return "ComputeAddressMismatch";
    }
    // Reached only for values outside the listed enumerators; callers get a fixed name instead of
    // undefined behaviour from running off the end.
    return "UnknownViolation";
}

std::ostream& operator<<(std::ostream& os, ViolationKind kind) {
    return os << to_string(kind);
}

// Fields print in a fixed order: phase, tile, tensor, address. Each appears only when its optional
// is engaged, and ": text" always comes last. For example, OverlappingWrites with tile 3 and
// address 256 prints "OverlappingWrites tile 3 address 0x100: " followed by the text.
std::ostream& operator<<(std::ostream& os, const Violation& violation) {
    os << violation.kind;
    if (violation.phase) {
        os << " phase " << *violation.phase;
    }
    if (violation.tile) {
        os << " tile " << *violation.tile;
    }
    if (violation.tensor) {
        os << " tensor " << *violation.tensor;
    }
    if (violation.address) {
        // The stream is switched back to decimal right after the address. Without that, later
        // integers on the same stream, such as the next violation's phase or tile, would print in
        // hex.
        os << " address 0x" << std::hex << *violation.address << std::dec;
    }
    return os << ": " << violation.text;
}

// Linear scan over all violations, counting those whose kind matches. An empty report, or a kind
// that never occurs, yields 0.
std::size_t VerifyReport::count(ViolationKind kind) const {
    std::size_t matching = 0;
    for (const Violation& violation : violations) {
        matching += violation.kind == kind ? 1 : 0;
    }
    return matching;
}

std::ostream& operator<<(std::ostream& os, const VerifyReport& report) {
    // An empty report still produces a line, so callers can tell a clean result from missing
    // output.
    if (report.violations.empty()) {
        return os << "no violations\n";
    }
    // Each violation ends with a newline, and nothing is added before or after the list.
    for (const Violation& violation : report.violations) {
        os << violation << '\n';
    }
    return os;
}

// Reuses the stream operator, so the string is exactly what printing the report would produce,
// including the trailing newline.
std::string to_string(const VerifyReport& report) {
    std::ostringstream os;
    os << report;
    return os.str();
}

}  // namespace vexa
