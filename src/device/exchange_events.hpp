// One tile's exchange program for one epoch, as the sends and receives the fabric runs
// (vexa/exchange/events.hpp decodes them, for the verifier and the device alike).
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/exchange/events.hpp"

namespace vexa::device {

using exchange::ReceiveEvent;
using exchange::SendEvent;

struct TileExchange {
    std::vector<SendEvent> sends;
    std::vector<ReceiveEvent> receives;
    // The cycles the program lasts: the sum of its words' advances.
    std::uint64_t horizon = 0;
};

}  // namespace vexa::device
