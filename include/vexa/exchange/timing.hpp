// The exchange fabric's timing model between physical tiles.
//
// Arguments are physical tile numbers widened to 32 bits (see m420.hpp for their bit fields).
// `time_to_mux` is the delay in cycles from a sender to a receiver's multiplexer, relative to the
// fixed reference points that the plans build on; it may be negative.
//
//   time_to_mux(0, 2) == -28;  direction(0, 2) == 1;
#pragma once

#include <cstdint>

namespace vexa::exchange {

// The signed route displacement from `source` to `destination` (its sign picks the direction).
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// The send direction code: 1 when route_displacement(source, destination) > 0, else 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// The fabric delay in cycles from `source` to the multiplexer of `destination`.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace vexa::exchange
