// Records the self-checks build their input schedules from.
#pragma once

#include <cstdint>

#include "vexa/schedule/schedule.hpp"

namespace vexa {

// Storage `tensor` holds on `tile` for the whole program.
inline Allocation resident_home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                                std::uint32_t size) {
    return home_allocation(TensorId{tensor}, tile, address, size, 0, END_OF_PROGRAM);
}

}  // namespace vexa
