// The verifier: re-derives from a schedule, and from its lowered tile programs, what must hold,
// and lists every place where it does not.
//
//   VerifyReport report = verify_schedule(schedule);
//   if (!report.ok()) { std::cerr << report; }          // one violation a line
//   report = verify_programs(schedule, programs, exchange::Topology::m420());
//
// Neither function fails or stops at the first problem: any schedule and any words give a report,
// whose violations each carry a kind, the phase, tile, tensor and address involved (where there is
// one) and a one-line text. The program check decodes the exchange words and replays them on the
// fabric's timing model; it shares no code with the lowering that produced them.
//
// Rules on shared bytes. Two allocations on one tile whose bytes intersect must not be in use
// at the same time. "In use" is the recorded lifetime [live_from, live_until), narrowed and widened
// only where the records say more than the lifetime does:
//   1. A staging buffer holds nothing before its exchange phase fills it, so it is in use from
//      max(live_from, phase). A kernel of the compute phase at a region's `live_until` may still
//      read it: a staging buffer filled in exchange phase x lives [x, x + 1) and serves compute
//      phase x + 1, and the MLP's transition kernels read accumulators whose lifetime ends at
//      their phase. Such a read counts as resident, and the region stays in use through it.
//   2. A home region that is not resident (live_until is not END_OF_PROGRAM) and whose first use
//      on its tile is a kernel writing it holds nothing before that write: it is in use from the
//      write. This accepts the recorded start 0 that the MLP keeps for later layers' per-layer
//      buffers, which share fixed addresses with earlier layers' buffers.
//   3. A home region lying wholly inside another home region of the same tile is an alias of part
//      of it (an attention head slice inside its row shard), not a second owner of those bytes, and
//      does not conflict with its container. A home region with an empty lifetime is a view: it
//      must lie inside regions of its tile that hold data in the phase it names (live home
//      regions, or staging buffers filled in an earlier phase and still live, as when a block
//      arrives in parts), and it then counts as resident for that one phase.
// Every other overlap is a violation; each allocation that overlaps is reported at least once.
// Nested home regions are views of one another only while at most one of the two tensors is
// written by a kernel on the tile; two written tensors are two owners of the same bytes.
//
// Data flow. The phases are replayed in order, keeping for every byte of every tile the tensor
// whose data was last written there: a kernel's output region, a transfer's bytes at the start of
// the receiving staging buffer, and the inputs and parameters present from the start (homes
// living from phase 0 that no kernel on the tile writes before they are read). Every kernel
// operand (the whole staging buffer or home the lowering resolves) and every transfer's source
// bytes must find their own tensor's data there, or that of a tensor they are a view of (the
// other side of an accepted nested alias, or a view with an empty lifetime); bytes never written
// and bytes holding other data are violations, and so are two kernels of one phase writing
// intersecting bytes of one tile, an operand off the alignment its command names, and an operand
// region smaller than what the kernel touches (where the kernel's footprint follows from its
// shape and arguments). A kernel so sized reads and writes just its footprint.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/graph/ids.hpp"
#include "vexa/lowering/tile_programs.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::exchange {
class Topology;
}

namespace vexa {

enum class ViolationKind : std::uint8_t {
    // Allocations.
    AllocationTileOutOfRange,
    EmptyAllocation,
    AllocationOutsideSram,
    StagingOutsideExchangeWindow,
    StagingPhaseNotExchange,
    EmptyLifetime,
    OverlappingAllocations,
    // Layouts.
    LayoutTileOutOfRange,
    // Exchange phases.
    TransferTileOutOfRange,
    SelfTransfer,
    TransferNotWholeWords,
    TransferTooLarge,
    MissingSource,
    MissingStaging,
    StagingTooSmall,
    DestinationWrittenTwice,
    // Storage a transfer may read from, or the staging buffer it writes to, does not start on a
    // word boundary: an exchange instruction addresses whole words.
    UnalignedTransferStorage,
    // Compute phases.
    CommandTileOutOfRange,
    OutputNotResident,
    InputNotResident,
    // Data flow: a kernel operand or a transfer source reads bytes that no write filled, or
    // bytes last written with another tensor's data; two kernels of one phase write the same
    // bytes.
    ReadOfUnwrittenBytes,
    ReadOfOtherData,
    OverlappingWrites,
    // A kernel operand that does not start on the boundary its command names.
    MisalignedOperand,
    // A kernel operand whose region holds fewer bytes than the kernel touches.
    OperandTooSmall,
    // Programs.
    ProgramListMismatch,
    LockstepMismatch,
    MalformedExchangeProgram,
    HorizonMismatch,
    ReceiveWithoutSender,
    AmbiguousSender,
    UnreceivedSend,
    TransferNotLowered,
    UnexpectedReceive,
    CountMismatch,
    SendAddressMismatch,
    ReceiveAddressMismatch,
    RelayBeforeArrival,
    // A send or its continuation does not head towards a tile it reaches.
    DirectionMismatch,
    ComputeStepMismatch,
    ComputeAddressMismatch,
};
std::string_view to_string(ViolationKind kind);
std::ostream& operator<<(std::ostream& os, ViolationKind kind);

struct Violation {
    ViolationKind kind = ViolationKind::AllocationTileOutOfRange;
    std::optional<std::uint64_t> phase;
    std::optional<std::uint16_t> tile;
    std::optional<TensorId> tensor;
    // The byte address involved: an allocation's start, a staging buffer or a decoded address.
    std::optional<std::uint32_t> address;
    // One line naming what is wrong, with the numbers that show it.
    std::string text;

    bool operator==(const Violation&) const = default;
};
// "OverlappingAllocations phase 3 tile 7 tensor TensorId(2) address 0x50000: ..." (absent fields
// are left out).
std::ostream& operator<<(std::ostream& os, const Violation& violation);

struct VerifyReport {
    // In the order found: allocations, layouts, phases in order, then the data flow in phase
    // order.
    std::vector<Violation> violations;

    bool ok() const { return violations.empty(); }
    bool empty() const { return violations.empty(); }
    // How many violations have `kind`.
    std::size_t count(ViolationKind kind) const;

    bool operator==(const VerifyReport&) const = default;
};
// One violation a line; "no violations" for an empty report.
std::ostream& operator<<(std::ostream& os, const VerifyReport& report);
std::string to_string(const VerifyReport& report);

struct VerifyOptions {
    // Accept allocations of 0 bytes (they reserve nothing).
    bool allow_empty_allocations = false;
    // Accept a home region inside another live home region of its tile (rule 3 above). The
    // schedule does not record which tensor aliases which, so with this on, two home regions with
    // exactly the same bytes and overlapping lifetimes pass as well.
    bool allow_nested_home_aliases = true;
    // The addresses a tile's data may use.
    std::uint32_t sram_base = 0;
    std::uint32_t sram_limit = VEXA21_DATA_LIMIT;
    // Where every staging buffer must lie.
    std::uint32_t exchange_window_base = VEXA21_EXCHANGE_WINDOW_BASE;
    std::uint32_t exchange_window_limit = VEXA21_EXCHANGE_WINDOW_LIMIT;
    // The threads the checks run on; 0 is one per core. The report is the same whatever the
    // count: the work is split by tile, phase or program, and what each part finds is merged in
    // the order one thread finds it.
    unsigned threads = 0;

    bool operator==(const VerifyOptions&) const = default;
};

// Every violation of the schedule's own rules: allocations, layouts, exchange and compute phases.
// Runs in time linear in the schedule's records (times a logarithm for sorting).
VerifyReport verify_schedule(const Schedule& schedule, const VerifyOptions& options = {});

// Every violation of the lowered programs against the schedule: one program per tile in lockstep;
// exchange words that decode (every field: unused ones 0, a receive's words adjacent in its
// layout), last one common horizon, whose sends and receives meet on the fabric's timing model
// and head towards their receivers, carry each transfer's bytes exactly once between the schedule's source
// storage and destination staging buffer; and compute steps whose resolved addresses are the
// allocations of their operands. The schedule itself is not checked (see verify_schedule). Of
// `options`, only `threads` applies: the rules on the schedule's own records belong to
// verify_schedule.
VerifyReport verify_programs(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                             const exchange::Topology& topology, const VerifyOptions& options = {});

}  // namespace vexa
