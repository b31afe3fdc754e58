// Runs lowered tile programs on the device, all tiles in lockstep, bit by bit.
//
//   DeviceMemory memory(schedule.tile_count);
//   write_tensor(memory, input, values);                          // host_tensors.hpp
//   Result<RunReport> report = run(memory, programs, exchange::Topology::m420());
//   report->total_cycles;
//
// Compute steps call the catalogue's kernel (vexa/target/kernel_catalogue.hpp) at the addresses
// the lowering resolved. Exchange steps decode every tile's instruction words and replay them on
// the fabric's timing: a send word starting at cycle s on physical tile P reaches the
// multiplexer of tile R at s + time_to_mux(P, R), where a receive selecting P at that cycle takes
// it, so bytes move only as the words say. The first fault stops the run (the memory keeps what
// the run wrote until then). Tiles of one phase run on every core; the memory and the report are
// the same on any thread count.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "vexa/device/fault.hpp"
#include "vexa/device/memory.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/lowering/tile_programs.hpp"

namespace vexa::device {

struct RunOptions {
    // Threads to run tiles on (0: one per core).
    unsigned threads = 0;

    bool operator==(const RunOptions&) const = default;
};

// The predicted cycles of one phase: for an exchange phase the sum over its epochs of the longest
// tile program (the words' advances); for a compute phase the busiest tile's kernels (the
// catalogue's cost).
struct PhaseCycles {
    std::uint64_t phase = 0;
    bool exchange = false;
    std::uint64_t cycles = 0;

    bool operator==(const PhaseCycles&) const = default;
};
std::ostream& operator<<(std::ostream& os, const PhaseCycles& phase);

struct RunReport {
    // In phase order, one per phase that has steps.
    std::vector<PhaseCycles> phases;
    std::uint64_t exchange_cycles = 0;
    std::uint64_t compute_cycles = 0;
    std::uint64_t total_cycles = 0;
    // Bytes the fabric moved and kernels the tiles ran.
    std::uint64_t exchanged_bytes = 0;
    std::uint64_t kernels = 0;

    bool operator==(const RunReport&) const = default;
};

// Runs `programs` (one per tile of `memory`, in tile order) on `memory`.
[[nodiscard]] Result<RunReport> run(DeviceMemory& memory,
                                    std::span<const LoweredTileProgram> programs,
                                    const exchange::Topology& topology,
                                    const RunOptions& options = {});

}  // namespace vexa::device
