#include "vexa/compile/compile.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "compile_steps.hpp"
#include "support/arithmetic.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/m420.hpp"
#include "vexa/target/machine.hpp"
#include "vexa/trace.hpp"

namespace vexa {
namespace {

using namespace literals;
using support::cat;

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t MANY_WORKERS_MIN_ELEMENTS = 96;
constexpr std::uint8_t MANY_WORKERS = TILE_WORKERS;

// Sorted, disjoint (touching allowed) arenas at or above a non-empty exchange window that lies
// inside the architecture's window and ending within the tile's SRAM, for at least one tile and
// no more than the board has.
bool options_are_valid(const CompilerOptions& options) {
    if (options.tile_count == 0 || options.tile_count > exchange::M420_TILE_COUNT ||
        options.exchange_base < VEXA21_EXCHANGE_WINDOW_BASE ||
        options.exchange_limit > VEXA21_EXCHANGE_WINDOW_LIMIT ||
        options.exchange_base >= options.exchange_limit || options.data_arenas.empty()) {
        return false;
    }
    const auto& arenas = options.data_arenas;
    for (std::size_t i = 0; i < arenas.size(); ++i) {
        if (arenas[i].base >= arenas[i].limit || arenas[i].base < options.exchange_limit ||
            arenas[i].limit > VEXA21_DATA_LIMIT) {
            return false;
        }
        if (i > 0 &&
            (arenas[i - 1].base >= arenas[i].base || arenas[i - 1].limit > arenas[i].base)) {
            return false;
        }
    }
    return true;
}

Result<void> check_options(const CompilerOptions& options) {
    if (!options_are_valid(options)) {
        return graph_error("invalid compiler options");
    }
    return {};
}

// `Graph::validate` leaves the output ids unchecked; every later step indexes tensors by them.
Result<void> check_outputs(const Graph& graph) {
    for (TensorId output : graph.outputs) {
        if (output.value >= graph.tensors.size()) {
            return graph_error(cat("unknown output ", output));
        }
    }
    return {};
}

// What both entry points check first, in this order: the graph, the options, the graph's output
// ids.
Result<void> check_graph_and_options(const Graph& graph, const CompilerOptions& options) {
    VEXA_TRY(graph.validate());
    VEXA_TRY(check_options(options));
    return check_outputs(graph);
}

// elements x 4, saturating at the largest machine word.
std::uint64_t tensor_bytes(const Tensor& tensor) {
    const std::optional<std::uint64_t> elements = tensor.checked_elements();
    std::uint64_t bytes = 0;
    if (!elements || __builtin_mul_overflow(*elements, tensor.dtype.size(), &bytes)) {
        return SATURATED;
    }
    return bytes;
}

using support::ceil_div;

// `bytes` rounded up to `alignment`, when the result is a 32-bit size.
Result<std::uint32_t> storage_size(const Tensor& tensor, std::uint64_t bytes,
                                   std::uint32_t alignment) {
    const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t rounded = support::round_up(bytes, alignment);
    if (bytes > limit || rounded > limit) {
        return memory_error(
            cat("tensor ", tensor.name, " needs ", bytes, " bytes per tile, beyond 32-bit sizes"));
    }
    return static_cast<std::uint32_t>(rounded);
}

// The transfers that bring `input`'s shards to the tiles of `out`: shard i mod |in| goes to tile
// i of `out`, unless it is already there. Nothing moves when the layouts agree. The exchange moves
// whole 4-byte words, so a shard of, say, 686 bytes travels as 688; its home region and the
// staging buffer are rounded up to 16 bytes and hold them.
Result<void> add_input_transfers(const Tensor& input, const Layout& in, const Layout& out,
                                 std::vector<Transfer>& transfers) {
    if (in.tiles == out.tiles && in.sharding == out.sharding) {
        return {};
    }
    VEXA_TRY_ASSIGN(auto bytes, storage_size(input, local_bytes(input, in), BYTES_PER_WORD));
    for (std::size_t i = 0; i < out.tiles.size(); ++i) {
        const std::uint16_t destination = out.tiles[i];
        const std::uint16_t source = in.tiles[i % in.tiles.size()];
        if (source == destination) {
            continue;
        }
        transfers.push_back(Transfer{.source_tile = source,
                                     .destination_tile = destination,
                                     .tensor = input.id,
                                     .bytes = bytes});
    }
    return {};
}

// One command per output tile; the last tile's command is the "tail", the others the "body".
Phase::Compute compute_phase(const Graph& graph, const Op& op, const Layout& out) {
    const Tensor& output = graph.tensors[op.output.value];
    Phase::Compute phase{.op = op.id};
    phase.commands.reserve(out.tiles.size());
    for (std::size_t i = 0; i < out.tiles.size(); ++i) {
        const bool last = i + 1 == out.tiles.size();
        phase.commands.push_back(KernelCommand{
            .tile = out.tiles[i],
            .output = op.output,
            .inputs = op.inputs,
            .specialization =
                SpecializationKey{
                    .operation = operation_name(op.kind),
                    .shape = output.shape,
                    .worker_count = worker_count(output),
                    .role = last ? "tail"_static : "body"_static,
                    .alignment = out.alignment,
                },
        });
    }
    return phase;
}

// Appends, for every operation in order, its exchange phase (when an input has to move) and its
// compute phase.
Result<std::vector<Phase>> build_phases(const Graph& graph, std::span<const Layout> layouts) {
    std::vector<Phase> phases;
    phases.reserve(2 * graph.ops.size());
    for (const Op& op : graph.ops) {
        const Layout& out = layouts[op.output.value];
        std::vector<Transfer> transfers;
        for (TensorId input : op.inputs) {
            VEXA_TRY(add_input_transfers(graph.tensors[input.value], layouts[input.value], out,
                                         transfers));
        }
        if (!transfers.empty()) {
            VEXA_TRY(validate_transfers(transfers));
            phases.emplace_back(Phase::Exchange{std::move(transfers)});
        }
        phases.emplace_back(compute_phase(graph, op, out));
    }
    return phases;
}

// The half-open phase range [first, end) during which a tensor's home storage is reserved.
struct Lifetime {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// A tensor lives from the phase that produces it (phase 0 for inputs and weights) until just after
// the last phase that reads or sends it; graph outputs live through the last phase. A tensor that
// nothing reads still keeps its storage during the phase that produces it (phase 0 for an unread
// input or weight): an empty lifetime would let another live tensor share its bytes while it is
// written.
std::vector<Lifetime> tensor_lifetimes(const Graph& graph, std::span<const Phase> phases) {
    std::vector<Lifetime> lifetimes(graph.tensors.size());
    for (std::uint64_t p = 0; p < phases.size(); ++p) {
        if (const auto* exchange = phases[p].exchange()) {
            for (const Transfer& transfer : exchange->transfers) {
                auto& end = lifetimes[transfer.tensor.value].end;
                end = std::max(end, p + 1);
            }
            continue;
        }
        const Op& op = graph.ops[phases[p].compute()->op.value];
        lifetimes[op.output.value].first = p;
        for (TensorId input : op.inputs) {
            auto& end = lifetimes[input.value].end;
            end = std::max(end, p + 1);
        }
    }
    for (TensorId output : graph.outputs) {
        lifetimes[output.value].end = phases.size();
    }
    for (Lifetime& lifetime : lifetimes) {
        lifetime.end = std::max(lifetime.end, lifetime.first + 1);
    }
    return lifetimes;
}

// `plan_memory` is public, so the layouts and phases it is handed are checked before use.
Result<void> check_memory_inputs(const Graph& graph, std::span<const Layout> layouts,
                                 std::span<const Phase> phases, const CompilerOptions& options) {
    if (layouts.size() != graph.tensors.size()) {
        return graph_error(
            cat("expected ", graph.tensors.size(), " layouts, got ", layouts.size()));
    }
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        const Layout& layout = layouts[i];
        const bool tiles_known = std::ranges::all_of(
            layout.tiles, [&](std::uint16_t tile) { return tile < options.tile_count; });
        if (layout.tensor.value != i || layout.tiles.empty() || !tiles_known ||
            layout.alignment == 0) {
            return graph_error(cat("invalid layout for tensor ", graph.tensors[i].name));
        }
    }
    for (std::size_t p = 0; p < phases.size(); ++p) {
        if (const auto* compute = phases[p].compute()) {
            if (compute->op.value >= graph.ops.size()) {
                return graph_error(cat("phase ", p, " runs unknown op ", compute->op));
            }
            continue;
        }
        for (const Transfer& transfer : phases[p].exchange()->transfers) {
            if (transfer.tensor.value >= graph.tensors.size() ||
                transfer.source_tile >= options.tile_count ||
                transfer.destination_tile >= options.tile_count) {
                return graph_error(cat("phase ", p, " has an invalid transfer ", transfer));
            }
        }
    }
    return {};
}

// Per-tile high-water mark, measured from the lower of the first data arena and the exchange
// window.
std::map<std::uint16_t, std::uint32_t> peak_sram(std::span<const Allocation> allocations,
                                                 const CompilerOptions& options) {
    const std::uint32_t first_base =
        options.data_arenas.empty() ? options.exchange_base : options.data_arenas.front().base;
    const std::uint32_t base = std::min(first_base, options.exchange_base);
    std::map<std::uint16_t, std::uint32_t> peaks;
    for (const Allocation& allocation : allocations) {
        const std::uint32_t top = allocation.address + allocation.size - base;
        auto [entry, inserted] = peaks.try_emplace(allocation.tile, top);
        if (!inserted) {
            entry->second = std::max(entry->second, top);
        }
    }
    return peaks;
}

std::uint32_t largest_peak(const std::map<std::uint16_t, std::uint32_t>& peaks) {
    std::uint32_t largest = 0;
    for (const auto& [tile, peak] : peaks) {
        largest = std::max(largest, peak);
    }
    return largest;
}

// Home storage from the data arenas: tensor by tensor, tile by tile, for the tensor's lifetime.
Result<void> place_home_regions(const Graph& graph, std::span<const Layout> layouts,
                                std::span<const Lifetime> lifetimes, const CompilerOptions& options,
                                std::vector<Allocation>& allocations,
                                TileAllocationIndex& by_tile) {
    for (const Tensor& tensor : graph.tensors) {
        const Layout& layout = layouts[tensor.id.value];
        const Lifetime lifetime = lifetimes[tensor.id.value];
        const ErrorContext context{.activity = "placing home regions", .tensor = tensor.id.value};
        auto size = storage_size(tensor, local_bytes(tensor, layout), layout.alignment);
        if (!size) {
            return unexpected_with_context(std::move(size.error()), context);
        }
        for (std::uint16_t tile : layout.tiles) {
            auto placed = allocate_region(allocations, by_tile,
                                          {.tensor = tensor.id,
                                           .tile = tile,
                                           .size = *size,
                                           .live_from = lifetime.first,
                                           .live_until = lifetime.end,
                                           .alignment = layout.alignment,
                                           .kind = AllocationKind::Home{},
                                           .arenas = options.data_arenas,
                                           .label = tensor.name});
            if (!placed) {
                ErrorContext at_tile = context;
                at_tile.tile = tile;
                return unexpected_with_context(std::move(placed.error()), at_tile);
            }
        }
    }
    return {};
}

// Staging from the exchange window: one buffer per destination tile and tensor of each exchange
// phase (however many transfers deliver it), living for that phase only.
Result<void> place_staging_regions(const Graph& graph, std::span<const Phase> phases,
                                   const CompilerOptions& options,
                                   std::vector<Allocation>& allocations,
                                   TileAllocationIndex& by_tile) {
    const MemoryArena window{.base = options.exchange_base, .limit = options.exchange_limit};
    for (std::uint64_t p = 0; p < phases.size(); ++p) {
        const auto* exchange = phases[p].exchange();
        if (exchange == nullptr) {
            continue;
        }
        std::set<std::pair<std::uint16_t, TensorId>> staged;
        for (const Transfer& transfer : exchange->transfers) {
            if (!staged.emplace(transfer.destination_tile, transfer.tensor).second) {
                continue;
            }
            const Tensor& tensor = graph.tensors[transfer.tensor.value];
            const ErrorContext context{.activity = "placing exchange staging buffers",
                                       .phase = p,
                                       .tile = transfer.destination_tile,
                                       .tensor = transfer.tensor.value};
            auto size = storage_size(tensor, transfer.bytes, STAGING_ALIGNMENT);
            if (!size) {
                return unexpected_with_context(std::move(size.error()), context);
            }
            const std::string label = cat("tensor ", transfer.tensor.value, " exchange staging");
            auto placed = allocate_region(allocations, by_tile,
                                          {.tensor = transfer.tensor,
                                           .tile = transfer.destination_tile,
                                           .size = *size,
                                           .live_from = p,
                                           .live_until = p + 1,
                                           .alignment = STAGING_ALIGNMENT,
                                           .kind = AllocationKind::ExchangeStaging{p},
                                           .arenas = std::span(&window, 1),
                                           .label = label});
            if (!placed) {
                return unexpected_with_context(std::move(placed.error()), context);
            }
        }
    }
    return {};
}

// `plan_memory` on checked arguments: a valid graph with known outputs, valid options, one valid
// layout per tensor and phases naming known ops, tensors and tiles.
Result<std::vector<Allocation>> place_regions(const Graph& graph, std::span<const Layout> layouts,
                                              std::span<const Phase> phases,
                                              const CompilerOptions& options) {
    std::size_t regions = 0;
    for (const Layout& layout : layouts) {
        regions += layout.tiles.size();
    }
    for (const Phase& phase : phases) {
        regions += phase.is_exchange() ? phase.exchange()->transfers.size() : 0;
    }
    std::vector<Allocation> allocations;
    allocations.reserve(regions);
    TileAllocationIndex by_tile;
    const std::vector<Lifetime> lifetimes = tensor_lifetimes(graph, phases);
    VEXA_TRY(place_home_regions(graph, layouts, lifetimes, options, allocations, by_tile));
    VEXA_TRY(place_staging_regions(graph, phases, options, allocations, by_tile));
    return allocations;
}

// The position of the first transfer delivering its tensor to a tile an earlier transfer already
// delivers it to, or the transfer count. Sorting copies of the keys allocates once, where a set
// of deliveries would allocate per transfer.
}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
    const std::uint64_t wanted =
        std::max<std::uint64_t>(1, ceil_div(tensor_bytes(tensor), LAYOUT_BYTES_PER_TILE));
    const auto count = static_cast<std::uint16_t>(std::min<std::uint64_t>(wanted, tile_count));
    Layout layout{.tensor = tensor.id, .alignment = LAYOUT_ALIGNMENT};
    layout.tiles.reserve(count);
    for (std::uint16_t tile = 0; tile < count; ++tile) {
        layout.tiles.push_back(tile);
    }
    const std::size_t rank = tensor.shape.size();
    if (tensor.kind == TensorKind::Weight && rank == 2) {
        layout.sharding = Sharding::Columns;
    } else if (rank >= 3) {
        layout.sharding = Sharding::Heads;
    } else if (rank == 2) {
        layout.sharding = Sharding::Rows;
    } else {
        layout.sharding = Sharding::Replicated;
    }
    return layout;
}

std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) {
    const std::uint64_t holders = std::max<std::uint64_t>(1, layout.tiles.size());
    return ceil_div(tensor_bytes(tensor), holders);
}

std::uint8_t worker_count(const Tensor& tensor) {
    const std::uint64_t elements = tensor.checked_elements().value_or(SATURATED);
    return elements >= MANY_WORKERS_MIN_ELEMENTS ? MANY_WORKERS : 1;
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options) {
    VEXA_TRY(check_graph_and_options(graph, options));
    VEXA_TRY(check_memory_inputs(graph, layouts, phases, options));
    return place_regions(graph, layouts, phases, options);
}

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
    trace::emit(trace::Level::Info, trace::COMPILER_TARGET, "compiling graph", [&] {
        return std::vector<trace::Field>{trace::field("operations", graph.ops.size()),
                                         trace::field("tensors", graph.tensors.size()),
                                         trace::field("tiles", options.tile_count)};
    });
    VEXA_TRY(check_graph_and_options(graph, options));

    std::vector<Layout> layouts;
    layouts.reserve(graph.tensors.size());
    for (const Tensor& tensor : graph.tensors) {
        layouts.push_back(choose_layout(tensor, options.tile_count));
    }
    VEXA_TRY_ASSIGN(auto phases, build_phases(graph, layouts));
    VEXA_TRY_ASSIGN(auto allocations, place_regions(graph, layouts, phases, options));

    std::map<std::uint16_t, std::uint32_t> peaks = peak_sram(allocations, options);
    const std::uint32_t peak_bytes = largest_peak(peaks);
    trace::emit(trace::Level::Debug, trace::COMPILER_TARGET, "planned tile SRAM",
                [&] { return std::vector<trace::Field>{trace::field("peak_bytes", peak_bytes)}; });
    trace::emit(trace::Level::Info, trace::COMPILER_TARGET, "graph compilation completed", [&] {
        return std::vector<trace::Field>{trace::field("phases", phases.size()),
                                         trace::field("allocations", allocations.size()),
                                         trace::field("peak_bytes", peak_bytes)};
    });
    std::vector<TensorNameGrid> names;
    names.reserve(graph.tensors.size());
    for (const Tensor& tensor : graph.tensors) {
        names.push_back({.first = tensor.id, .name = tensor.name});
    }
    return Schedule{
        .layouts = std::move(layouts),
        .phases = std::move(phases),
        .allocations = std::move(allocations),
        .tile_count = options.tile_count,
        .peak_sram = std::move(peaks),
        .tensor_names = std::move(names),
    };
}

std::ostream& operator<<(std::ostream& os, const CompilerOptions& options) {
    return support::DebugStruct(os, "CompilerOptions")
        .field("tile_count", options.tile_count)
        .field("exchange_base", options.exchange_base)
        .field("exchange_limit", options.exchange_limit)
        .field("data_arenas", options.data_arenas)
        .finish();
}

}  // namespace vexa
