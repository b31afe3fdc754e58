/*
 * Replays one exchange phase across the device in two passes. match pairs every receive with the
 * one send that must have left the source tile at the receive's select cycle minus the fabric's
 * travel time, checks direction and word count, and requires every send to reach at least one
 * receive. move_data then copies each send's bytes from the source tile's SRAM into each matched
 * receive's window, taking sends in start-cycle order. Any mismatch becomes an exchange fault;
 * otherwise the total bytes delivered are returned.
 */
#include "exchange_replay.hpp"

#include <algorithm>
#include <ranges>

#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/m420.hpp"
#include "vexa/exchange/timing.hpp"

namespace vexa::device {
namespace {

using support::cat;

constexpr std::uint32_t BYTES_PER_EXCHANGE_WORD = 4;
// Receives must end within the exchange window, not merely within the SRAM.
constexpr std::uint64_t RECEIVE_WINDOW_LIMIT =
    exchange::RECEIVE_WINDOW_BASE +
    std::uint64_t{exchange::RECEIVE_WINDOW_WORDS} * BYTES_PER_EXCHANGE_WORD;
constexpr std::uint32_t BOTH_DIRECTIONS = exchange::DIRECTION_BOTH;

// For every send, the receives it reaches, in tile order.
Result<std::vector<std::vector<std::size_t>>> match(std::uint64_t phase,
                                                    const std::vector<SendEvent>& sends,
                                                    const std::vector<ReceiveEvent>& receives) {
    // Sends keyed by physical tile and start cycle; the index leads back into sends, and the
    // default ordering sorts by tile, then cycle, then index.
    struct Start {
        std::uint32_t physical = 0;
        std::uint64_t cycle = 0;
        std::size_t index = 0;
        auto operator<=>(const Start&) const = default;
    };
    std::vector<Start> starts;
    starts.reserve(sends.size());
    for (std::size_t index = 0; index < sends.size(); ++index) {
        starts.push_back({sends[index].physical, sends[index].cycle, index});
    }
    std::ranges::sort(starts);
    std::vector<std::vector<std::size_t>> receivers(sends.size());
    for (std::size_t index = 0; index < receives.size(); ++index) {
        const ReceiveEvent& receive = receives[index];
        // The cycle the matching send must start: with select cycle 40 and a mux time of 12 from
        // source to receiver, a send from the source tile at cycle 28.
        const std::int64_t send_cycle =
            static_cast<std::int64_t>(receive.select_cycle) -
            exchange::time_to_mux(receive.source_physical, receive.physical);
        const auto what = [&] {
            return cat("the receive selecting physical tile ", receive.source_physical,
                       " at cycle ", receive.select_cycle);
        };
        // A negative start cycle can match no send, so it yields an empty range instead of being
        // cast to a huge unsigned cycle.
        const auto found =
            send_cycle < 0
                ? std::ranges::subrange(starts.end(), starts.end())
                : std::ranges::equal_range(
                      starts,
                      std::pair(receive.source_physical, static_cast<std::uint64_t>(send_cycle)),
                      {},
                      [](const Start& start) { return std::pair(start.physical, start.cycle); });
        if (found.empty()) {
            return std::unexpected(exchange_fault(
                FaultKind::ReceiveWithoutSend, phase, receive.tile, receive.select_cycle,
                static_cast<std::uint32_t>(receive.address),
                cat(what(), " meets no send: data would have to leave at cycle ", send_cycle)));
        }
        // Two sends of one tile starting in the same cycle are both found here, and the receive is
        // refused rather than taking one of them.
        if (found.size() > 1) {
            return std::unexpected(exchange_fault(FaultKind::MalformedExchange, phase, receive.tile,
                                                  receive.select_cycle, std::nullopt,
                                                  what() + " meets several sends"));
        }
        const SendEvent& send = sends[found.front().index];
        const std::uint32_t towards = exchange::direction(send.physical, receive.physical);
        auto heads_there = [towards](std::uint32_t code) {
            return code == towards || code == BOTH_DIRECTIONS;
        };
        // A send extended by SendOff must head towards the receiver in both its parts; a missing
        // continuation direction falls back to the send's own, and DIRECTION_BOTH passes either
        // check.
        if (!heads_there(send.direction) ||
            !heads_there(send.continuation_direction.value_or(send.direction))) {
            return std::unexpected(exchange_fault(
                FaultKind::MisdirectedSend, phase, send.tile, send.cycle, send.address,
                cat("the send towards direction ", send.direction, " does not reach tile ",
                    receive.tile, ", which lies in direction ", towards)));
        }
        // Word counts are compared after SendOff extensions have been added to the send.
        if (send.words != receive.words) {
            return std::unexpected(exchange_fault(
                FaultKind::CountMismatch, phase, receive.tile, receive.select_cycle,
                static_cast<std::uint32_t>(receive.address),
                cat(what(), " takes ", receive.words, " words, the send carries ", send.words)));
        }
        // A send may feed several receives, each appended in receive-index order.
        receivers[found.front().index].push_back(index);
    }
    // Checked only after every receive has matched, so a receive's fault is reported before any
    // unreceived send.
    for (std::size_t index = 0; index < sends.size(); ++index) {
        if (receivers[index].empty()) {
            const SendEvent& send = sends[index];
            return std::unexpected(exchange_fault(
                FaultKind::SendNotReceived, phase, send.tile, send.cycle, send.address,
                cat("the send of ", send.words, " words reaches no receiver")));
        }
    }
    return receivers;
}

// Copies every send's words into its receivers, in the order the sends start (a tile may
// forward in a later slot of the epoch what it received in an earlier one).
Result<std::uint64_t> move_data(DeviceMemory& memory, std::uint64_t phase,
                                const std::vector<SendEvent>& sends,
                                const std::vector<ReceiveEvent>& receives,
                                const std::vector<std::vector<std::size_t>>& receivers) {
    std::uint64_t delivered = 0;
    std::vector<std::size_t> order(sends.size());
    for (std::size_t index = 0; index < order.size(); ++index) {
        order[index] = index;
    }
    // Stable, so sends starting in the same cycle are copied in their given order.
    std::ranges::stable_sort(order, {}, [&](std::size_t index) { return sends[index].cycle; });
    std::vector<std::byte> payload;
    for (std::size_t index : order) {
        const SendEvent& send = sends[index];
        const std::uint64_t bytes = std::uint64_t{send.words} * BYTES_PER_EXCHANGE_WORD;
        const TileMemory& source = memory.tile(send.tile);
        if (!source.contains(send.address, bytes)) {
            return std::unexpected(exchange_fault(
                FaultKind::AddressOutOfRange, phase, send.tile, send.cycle, send.address,
                cat("the send of ", bytes, " bytes reads beyond the SRAM")));
        }
        // The whole payload must already be written, by a kernel or by an earlier receive in this
        // loop; the fault names the first unwritten byte.
        if (const auto unwritten = source.first_unwritten(send.address, bytes)) {
            return std::unexpected(
                exchange_fault(FaultKind::UnwrittenRead, phase, send.tile, send.cycle, *unwritten,
                               cat("the send of ", bytes, " bytes from 0x",
                                   support::hex(send.address), " reads bytes never written")));
        }
        // One payload buffer is reused across sends; each send is read once and written to every
        // one of its receivers.
        payload.resize(bytes);
        source.read(send.address, payload);
        for (std::size_t receiver : receivers[index]) {
            const ReceiveEvent& receive = receives[receiver];
            TileMemory& destination = memory.tile(receive.tile);
            // Checked per receiver after the source read, so a send can fault on its second
            // receiver after its first has been written.
            if (receive.address + bytes > RECEIVE_WINDOW_LIMIT ||
                !destination.contains(receive.address, bytes)) {
                return std::unexpected(exchange_fault(
                    FaultKind::AddressOutOfRange, phase, receive.tile, receive.select_cycle,
                    static_cast<std::uint32_t>(receive.address),
                    cat("the receive of ", bytes, " bytes runs past the exchange window")));
            }
            destination.write(static_cast<std::uint32_t>(receive.address), payload);
            // Bytes are counted once per receiver, so a 4-word send reaching two tiles adds 32.
            delivered += bytes;
        }
    }
    return delivered;
}

}  // namespace

Result<std::uint64_t> replay_exchange(DeviceMemory& memory, std::uint64_t phase,
                                      const std::vector<SendEvent>& sends,
                                      const std::vector<ReceiveEvent>& receives) {
    VEXA_TRY_ASSIGN(const auto receivers, match(phase, sends, receives));
    return move_data(memory, phase, sends, receives, receivers);
}

}  // namespace vexa::device
