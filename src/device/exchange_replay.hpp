// One exchange epoch replayed on the fabric's timing: every receive paired with the one send
// that reaches its multiplexer when it selects the sender, then the bytes of every send copied
// into its receivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange_events.hpp"
#include "vexa/device/fault.hpp"
#include "vexa/device/memory.hpp"

namespace vexa::device {

// A fault of exchange phase `phase`.
inline DeviceFault exchange_fault(FaultKind kind, std::uint64_t phase, std::uint16_t tile,
                                  std::optional<std::uint64_t> cycle,
                                  std::optional<std::uint32_t> address, std::string detail) {
    return DeviceFault{.kind = kind,
                       .phase = phase,
                       .exchange_phase = true,
                       .tile = tile,
                       .cycle = cycle,
                       .address = address,
                       .detail = std::move(detail)};
}

// Pairs the epoch's events (collected in tile order) and moves the data, in the order the sends
// start, since a tile may forward later in the epoch what it received earlier. Returns the bytes
// delivered. Fails with the first receive that meets no send (or several, or one heading away or
// carrying another count), then the first send nobody receives, then the first send reading
// unwritten or out-of-range SRAM or landing past the exchange window.
[[nodiscard]] Result<std::uint64_t> replay_exchange(DeviceMemory& memory, std::uint64_t phase,
                                                    const std::vector<SendEvent>& sends,
                                                    const std::vector<ReceiveEvent>& receives);

}  // namespace vexa::device
