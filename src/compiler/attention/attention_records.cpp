/*
 * Builds the small records the attention pack phases share: range checks on tiles, fresh tensor
 * IDs from a counter the caller owns, kernel commands that carry the attention's fixed worker
 * count and alignment, and staging allocations that last one exchange phase. A failing check
 * returns a graph error and leaves the caller's state unchanged.
 */
#include "attention_records.hpp"

#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/attention/flash_attention.hpp"

namespace vexa::attention {

using support::cat;

Result<void> check_tile(std::uint16_t tile, std::uint16_t tile_count) {
    if (tile >= tile_count) {
        return graph_error(
            cat("attention tile ", tile, " is outside the schedule's ", tile_count, " tiles"));
    }
    return {};
}

// Hands out the current value and then increments, so a counter at 7 yields tensor 7 and becomes
// 8; at TENSOR_LIMIT it fails without moving, so it never wraps to zero.
Result<TensorId> take_tensor(std::uint64_t& next) {
    if (next == TENSOR_LIMIT) {
        return graph_error("attention tensor ID overflow");
    }
    return TensorId{next++};
}

KernelCommand attention_command(std::uint16_t tile, TensorId output, TensorId input,
                                std::vector<std::uint32_t> arguments, SharedText operation,
                                std::vector<std::uint64_t> shape, SharedText role,
                                KernelMetadata metadata) {
    // The kernels take the same operand twice: their second operand slot is unused.
    return KernelCommand{.tile = tile,
                         .output = output,
                         .inputs = {input, input},
                         .arguments = std::move(arguments),
                         .specialization = SpecializationKey{.operation = std::move(operation),
                                                             .shape = std::move(shape),
                                                             .worker_count = ATTENTION_WORKER_COUNT,
                                                             .role = std::move(role),
                                                             .alignment = ATTENTION_ALIGNMENT},
                         .metadata = std::move(metadata)};
}

Allocation exchange_staging(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                            std::uint32_t size, std::uint64_t exchange_phase) {
    // The reservation ends one phase after it starts, so a slice staged in exchange phase 4 is
    // held until phase 5, the compute phase the pack builds right after it.
    return staging_allocation(tensor, tile, address, size, exchange_phase, exchange_phase + 1);
}

}  // namespace vexa::attention
