// The blocked MLP planner: a stack of equal GEMM layers, batch x width times width x width each,
// with a GeLU after every layer, as one static schedule.
//
// Every layer is a stand-alone blocked GEMM whose resident blocks are stacked in SRAM above the
// previous layer's. Layers are joined by activation transitions: an exchange phase and a compute
// phase that apply GeLU to a layer's result and write it into the next layer's left blocks. The
// boundaries are fused: a layer other than the last does not copy its result out, the GeLU reads
// the accumulators on the computing tiles directly, which needs every layer to run in one wave
// (no more output blocks than tiles). The last layer stores its result as usual and a final
// transition moves it, through GeLU, into the plan's output blocks.
//
// The phases run: layer 0's GEMM without its output exchange and store, transition 0, layer 1's
// GEMM, transition 1, ..., the last layer's complete GEMM, the final transition.
//
//   BlockedMlpConfig config{.batch = 512, .width = 2048, .layers = 8,
//                           .block_dimension = 64, .inner_block_dimension = 64,
//                           .row_block_dimension = 13, .tile_count = 1472,
//                           .data_base = 0xa0000, .data_limit = 0xe8000,
//                           .data_type = GemmDataType::F32{}};
//   Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);  // 1280 tasks per layer, one wave
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/gemm/gemm_types.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::mlp {

struct BlockedMlpConfig {
    // Rows of the activations: every layer's GEMM `rows`.
    std::uint16_t batch = 0;
    // Every layer's `inner_dimension` and `columns`.
    std::uint16_t width = 0;
    std::uint16_t layers = 0;
    // Passed to every layer's GEMM; the transitions line up only when `block_dimension` equals
    // `inner_block_dimension`.
    std::uint16_t block_dimension = 0;
    std::uint16_t inner_block_dimension = 0;
    std::uint16_t row_block_dimension = 0;
    std::uint16_t tile_count = 0;
    // The per-tile SRAM range [data_base, data_limit) for every layer's resident blocks and the
    // final outputs.
    std::uint32_t data_base = 0;
    std::uint32_t data_limit = 0;
    GemmDataType data_type;

    bool operator==(const BlockedMlpConfig&) const = default;
};
std::ostream& operator<<(std::ostream& os, const BlockedMlpConfig& config);

struct BlockedMlpPlan {
    // No layouts and no peak SRAM entries; phases and tensors are numbered from 0.
    Schedule schedule;
    // The first layer's left blocks, where the caller puts the MLP's input.
    std::vector<BlockPlacement> input;
    // The right blocks of every layer, in layer order.
    std::vector<std::vector<BlockPlacement>> weights;
    // The final activations, one block per output block of the last layer.
    std::vector<BlockPlacement> output;

    bool operator==(const BlockedMlpPlan&) const = default;
};
std::ostream& operator<<(std::ostream& os, const BlockedMlpPlan& plan);

// Plans the MLP. Equal configurations give equal plans. Fails with `CompileError::Graph` for no
// layers, for block dimensions whose layer outputs do not line up with the next layer's left
// blocks, and for layers with more output blocks than tiles (their accumulators cannot be handed
// on in place); with `CompileError::Memory` for 32-bit address overflow and final outputs that
// pass `data_limit`. Errors of the per-layer GEMM planner pass through unchanged.
[[nodiscard]] Result<BlockedMlpPlan> plan_blocked_mlp(BlockedMlpConfig config);

}  // namespace vexa::mlp
