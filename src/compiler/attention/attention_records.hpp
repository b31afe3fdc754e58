// The records the pack phases and the output gather both build: checked tiles, fresh tensor
// numbers, the kernel commands that move head slices, and staging buffers for one exchange phase.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/kernel_metadata.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/schedule/shared_text.hpp"

namespace vexa::attention {

inline constexpr std::uint64_t TENSOR_LIMIT = std::numeric_limits<std::uint64_t>::max();

// (first row, rows) of a block or a shard: blocks pair with the shards of the same rows.
using RowKey = std::pair<std::uint16_t, std::uint16_t>;

// Fails with "attention tile {tile} is outside the schedule's {tile_count} tiles".
[[nodiscard]] Result<void> check_tile(std::uint16_t tile, std::uint16_t tile_count);

// The tensor numbered by `next`, which moves on by one; the last machine word is never handed
// out, so the counter cannot wrap. Fails with "attention tensor ID overflow".
[[nodiscard]] Result<TensorId> take_tensor(std::uint64_t& next);

// A command of one of the attention's pack and unpack kernels, which read `input` and write
// `output` on `tile`.
[[nodiscard]] KernelCommand attention_command(std::uint16_t tile, TensorId output, TensorId input,
                                              std::vector<std::uint32_t> arguments,
                                              SharedText operation,
                                              std::vector<std::uint64_t> shape, SharedText role,
                                              KernelMetadata metadata);

// The region on `tile` that receives `tensor` in exchange phase `exchange_phase`, reserved during
// that phase.
[[nodiscard]] Allocation exchange_staging(TensorId tensor, std::uint16_t tile,
                                          std::uint32_t address, std::uint32_t size,
                                          std::uint64_t exchange_phase);

}  // namespace vexa::attention
