// The steps of the generic compile path: the layout of every tensor, the bytes and workers it
// gets on each tile, and the placement of every shard and staging buffer in tile SRAM.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexa/compile/compile.hpp"
#include "vexa/error.hpp"
#include "vexa/graph/graph.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa {

// A layout spreads a tensor over one tile per started LAYOUT_BYTES_PER_TILE bytes.
inline constexpr std::uint64_t LAYOUT_BYTES_PER_TILE = 1024;
// Alignment of every layout `compile` makes and of every staging buffer.
inline constexpr std::uint32_t LAYOUT_ALIGNMENT = 16;
inline constexpr std::uint32_t STAGING_ALIGNMENT = 16;

// The layout of `tensor` over the first ceil(bytes / 1024) tiles, clamped to [1, tile_count]
// (no tiles when tile_count is 0): `Columns` for a two-dimensional weight, otherwise `Heads` for
// three or more dimensions, `Rows` for two and `Replicated` for fewer; alignment 16.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// 6 workers for a tensor of at least 96 elements, otherwise 1.
std::uint8_t worker_count(const Tensor& tensor);

// Places every tensor shard (home storage, from the data arenas) and every incoming transfer
// (staging, from the exchange window) with `allocate_region`, giving each the lifetime derived
// from `phases`. `layouts` holds one layout per tensor, by tensor id. Returns the home regions
// (tensor by tensor, tile by tile) followed by the staging regions (phase by phase, transfer by
// transfer).
[[nodiscard]] Result<std::vector<Allocation>> plan_memory(const Graph& graph,
                                                          std::span<const Layout> layouts,
                                                          std::span<const Phase> phases,
                                                          const CompilerOptions& options);

}  // namespace vexa
