// The steps the blocked MLP planner builds its schedule from: measuring and renumbering a layer's
// GEMM plan, labelling its commands, fusing its output boundary, appending its phases, and the GeLU
// transition between layers.
//
// A layer is planned on its own (phases and tensors from 0), renumbered above the previous
// layers' tensors, and then appended to the MLP's phase and allocation lists:
//
//   remap_tensors(plan, next_tensor);
//   annotate_layer(plan.schedule, layer);
//   Result<std::vector<BlockPlacement>> accumulators = defer_single_wave_output(plan);
//   Result<void> joined = append_activation_transition(phases, allocations, previous, plan.left,
//                                                      layer - 1, data_type);
//   Result<void> appended = append_schedule(phases, allocations, std::move(plan.schedule));
//
// A failing step leaves the MLP's lists and the plan it was given as they were; a schedule handed
// to `append_schedule` is consumed either way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/gemm/blocked_gemm.hpp"
#include "vexa/gemm/gemm_types.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::mlp {

// The end of everything the plan placed: the largest address + rows x columns x `element_bytes`
// over its left, right and output blocks. Weight blocks are measured with the same element size,
// so FP8 weights are over-counted rather than under-counted. Fails with `CompileError::Graph`
// when the plan has no blocks and with `CompileError::Memory` when an end passes 32 bits.
[[nodiscard]] Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan,
                                                 std::uint32_t element_bytes);

// Adds `base` to every tensor id in the plan: blocks, allocations, transfers, and the outputs and
// inputs of commands. Ids wrap modulo 2^64; the planner's ids stay far below that.
void remap_tensors(BlockedGemmPlan& plan, std::uint64_t base);

// The largest tensor id among the plan's allocations; 0 when it has none.
std::uint64_t maximum_tensor(const BlockedGemmPlan& plan);

// Gives every compute command the metadata "layer" = `layer` and turns an existing "label" into
// "MLP layer {layer}: {label}".
void annotate_layer(Schedule& schedule, std::uint64_t layer);

// Moves the phases and allocations of `layer` to the end of `phases` and `allocations`, shifting
// every phase number in them by the current length of `phases`: compute `op`s, staging phases,
// and lifetimes, except a `live_from` of 0 and a `live_until` of END_OF_PROGRAM, which keep
// meaning the start and the end of the program. Fails with `CompileError::Graph` when a shifted
// number overflows.
[[nodiscard]] Result<void> append_schedule(std::vector<Phase>& phases,
                                           std::vector<Allocation>& allocations, Schedule&& layer);

// Strips a single-wave GEMM plan of its output exchange and store phases and of every record of
// the output blocks, and returns the accumulators in their place: one block per output block, in
// order, on the computing tile at the accumulator's address, with the output block's coordinates.
// The accumulators stay reserved until the end of the removed output exchange. Fails with
// `CompileError::Graph` when the plan has more output blocks than tiles or too few phases, when
// its last multiply phase does not have one command per output block, or when a command's output
// has no `Home` allocation on its tile.
[[nodiscard]] Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan);

// Appends the GeLU of `layer`'s result: an exchange phase moving every `source` block that is not
// already on the tile of its `destination` block into the exchange window at 0x50000, then a
// compute phase with one GeLU command per pair, on the destination tile, writing the destination
// block. A block larger than one transfer moves in row parts, each a new tensor numbered above
// every tensor of `allocations`, `source` and `destination`, received side by side; the whole
// received block is then recorded as a zero-length home in the window that gives the GeLU its
// input address. Fails with
// `CompileError::Graph` when the lists differ in length, when a pair covers different rows or
// columns, or when two moved blocks would land on one tile (they would share the staging address);
// with `CompileError::Memory` when a block's bytes pass 32 bits or a moved block does not fit the
// exchange window.
[[nodiscard]] Result<void> append_activation_transition(std::vector<Phase>& phases,
                                                        std::vector<Allocation>& allocations,
                                                        std::span<const BlockPlacement> source,
                                                        std::span<const BlockPlacement> destination,
                                                        std::uint64_t layer,
                                                        GemmDataType data_type);

}  // namespace vexa::mlp
