// The generic compile path: any valid graph to a complete schedule.
//
// Every tensor gets one even layout over the lowest-numbered tiles (one tile per started 1024
// bytes); every operation becomes one compute phase with one kernel command per output tile,
// preceded by an exchange phase when an input's layout differs from the output's; then every
// tensor shard and every incoming transfer is placed in tile SRAM for the phases it lives, and the
// per-tile peak is recorded. The operator planners make better schedules for single operators;
// this is the baseline that works for any graph.
//
//   Result<Graph> graph = encoder_graph(EncoderConfig{});
//   Result<Schedule> schedule = compile(*graph, CompilerOptions{});
//
// `compile` emits the trace events "compiling graph" (info), "planned tile SRAM" (debug) and
// "graph compilation completed" (info) under the target `vexa_compiler`.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/graph/graph.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/target/machine.hpp"

namespace vexa {

struct CompilerOptions {
    // Tiles 0 to tile_count - 1 are used.
    std::uint16_t tile_count = 64;
    // The window [exchange_base, exchange_limit) of every tile where incoming transfers are staged;
    // it must lie inside the architecture's exchange window.
    std::uint32_t exchange_base = VEXA21_EXCHANGE_WINDOW_BASE;
    std::uint32_t exchange_limit = VEXA21_EXCHANGE_WINDOW_LIMIT;
    // The parts of every tile's SRAM that hold tensor storage, in ascending address order, all at
    // or above the exchange window and ending at or below VEXA21_DATA_LIMIT. The interleaved region
    // between the two defaults stays unused.
    std::vector<MemoryArena> data_arenas = {
        {.base = VEXA21_EXCHANGE_WINDOW_LIMIT, .limit = VEXA21_INTERLEAVED_MEMORY_BASE},
        {.base = VEXA21_INTERLEAVED_MEMORY_LIMIT, .limit = VEXA21_COMPILE_DATA_LIMIT}};

    bool operator==(const CompilerOptions&) const = default;
};
std::ostream& operator<<(std::ostream& os, const CompilerOptions& options);

// Bytes of `tensor` held by each tile of `layout`: an equal share, rounded up, whatever the
// sharding. A layout without tiles counts as one holder; a byte count beyond a machine word
// saturates at its largest value.
std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout);

// Compiles `graph` into a schedule for `options.tile_count` tiles.
// Fails, checking in this order, with the graph's validation error, "invalid compiler options",
// "unknown output {id}" for an output id the graph never issued, a transfer error of
// `validate_transfers` or a memory error of `allocate_region` placing a shard or a staging
// buffer. Options name at most the board's 1472
// tiles and arenas within the tile's SRAM. Transfers carry whole 4-byte words: a shard's byte
// count rounded up.
[[nodiscard]] Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

}  // namespace vexa
