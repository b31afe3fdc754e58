// The plain copy kernel that operators use to move bytes between two places on one tile.
#pragma once

#include <cstdint>
#include <utility>

#include "vexa/schedule/schedule.hpp"
#include "vexa/target/kernel_footprint.hpp"
#include "vexa/target/machine.hpp"

namespace vexa {

// A "copy_u64" command on `tile` copying `bytes` (whole 8-byte units) of `input` into `output`,
// the units split over the six workers.
inline KernelCommand copy_u64_command(std::uint16_t tile, TensorId output, TensorId input,
                                      std::uint32_t bytes, SharedText role,
                                      KernelMetadata metadata) {
    using namespace literals;
    const std::uint32_t units = bytes / COPY_UNIT_BYTES;
    return KernelCommand{
        .tile = tile,
        .output = output,
        .inputs = {input, input},
        .arguments = {units, units / TILE_WORKERS, units % TILE_WORKERS},
        .specialization = {.operation = "copy_u64"_static,
                           .shape = {units},
                           .worker_count = TILE_WORKERS,
                           .role = std::move(role),
                           .alignment = KERNEL_ALIGNMENT},
        .metadata = std::move(metadata),
    };
}

}  // namespace vexa
