// One compute step: a lowered command run on its tile's memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vexa/device/fault.hpp"
#include "vexa/device/memory.hpp"
#include "vexa/lowering/tile_programs.hpp"

namespace vexa::device {

// Buffers one thread reuses from command to command.
struct KernelScratch {
    std::array<std::vector<std::byte>, 2> inputs;
    std::vector<std::byte> output;
    std::vector<std::uint8_t> written;
};

// Runs the catalogue's kernel of `command` at its addresses on `sram` (tile `tile`) and returns
// its predicted cycles. Before anything is written, every operand is checked: inside the SRAM,
// aligned as the kernel requires, and, when read, written before; the command must name a kernel
// of the catalogue the device runs and the numbers that size it.
[[nodiscard]] Result<std::uint64_t> execute_command(TileMemory& sram, std::uint16_t tile,
                                                    const LoweredComputeCommand& command,
                                                    KernelScratch& scratch);

}  // namespace vexa::device
