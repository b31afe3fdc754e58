// The schedule: the complete static plan for one program on the tiled accelerator.
//
// Layouts say where every tensor's shards live, phases say which kernels run and which bytes move
// in which order, and allocations reserve a byte range of one tile's SRAM for a span of phases.
// `compile` produces a schedule from a graph, the planners produce or extend one directly, and the
// lowering turns one into a program per tile. Every record is a plain value compared field by
// field.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/kernel_metadata.hpp"
#include "vexa/schedule/shared_text.hpp"

namespace vexa {

// `live_until` of an allocation that lives until the end of the program.
inline constexpr std::uint64_t END_OF_PROGRAM = std::numeric_limits<std::uint64_t>::max();

enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };
std::ostream& operator<<(std::ostream& os, Sharding sharding);

struct Layout {
    TensorId tensor;
    // Entry i holds shard i of the tensor.
    std::vector<std::uint16_t> tiles;
    Sharding sharding = Sharding::Replicated;
    // Byte alignment of the tensor's storage on each tile.
    std::uint32_t alignment = 0;

    bool operator==(const Layout&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Layout& layout);

struct Transfer {
    std::uint16_t source_tile = 0;
    std::uint16_t destination_tile = 0;
    TensorId tensor;
    std::uint32_t bytes = 0;

    bool operator==(const Transfer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Transfer& transfer);

// Selects the kernel variant a command runs.
struct SpecializationKey {
    SharedText operation;
    std::vector<std::uint64_t> shape;
    std::uint8_t worker_count = 0;
    // The command's role among the commands of its phase ("body", "tail", ...).
    SharedText role;
    std::uint32_t alignment = 0;

    bool operator==(const SpecializationKey&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SpecializationKey& key);

// One kernel invocation on one tile in a compute phase.
struct KernelCommand {
    std::uint16_t tile = 0;
    TensorId output;
    std::vector<TensorId> inputs;
    std::vector<std::uint32_t> arguments;
    SpecializationKey specialization;
    // Free-form annotations carried into the lowered program, iterated in key order.
    KernelMetadata metadata;

    bool operator==(const KernelCommand&) const = default;
};
std::ostream& operator<<(std::ostream& os, const KernelCommand& command);

struct Phase {
    struct Compute {
        OpId op;
        std::vector<KernelCommand> commands;
        bool operator==(const Compute&) const = default;
    };
    struct Exchange {
        std::vector<Transfer> transfers;
        bool operator==(const Exchange&) const = default;
    };
    using Variant = std::variant<Compute, Exchange>;

    Phase() = default;
    Phase(Compute compute) : value(std::move(compute)) {}
    Phase(Exchange exchange) : value(std::move(exchange)) {}

    Variant value;

    bool is_exchange() const { return std::holds_alternative<Exchange>(value); }
    bool is_compute() const { return std::holds_alternative<Compute>(value); }
    const Compute* compute() const { return std::get_if<Compute>(&value); }
    Compute* compute() { return std::get_if<Compute>(&value); }
    const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
    Exchange* exchange() { return std::get_if<Exchange>(&value); }

    bool operator==(const Phase&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Phase& phase);

struct AllocationKind {
    // The tensor's own storage on that tile.
    struct Home {
        bool operator==(const Home&) const = default;
    };
    // Receives the incoming transfer of exchange phase `phase` on the destination tile.
    struct ExchangeStaging {
        std::uint64_t phase = 0;
        bool operator==(const ExchangeStaging&) const = default;
    };
    using Variant = std::variant<Home, ExchangeStaging>;

    AllocationKind() = default;
    AllocationKind(Home home) : value(home) {}
    AllocationKind(ExchangeStaging staging) : value(staging) {}

    Variant value;

    bool is_home() const { return std::holds_alternative<Home>(value); }
    // The exchange phase a staging region receives, or nullopt for home storage.
    std::optional<std::uint64_t> staging_phase() const {
        if (const auto* staging = std::get_if<ExchangeStaging>(&value)) {
            return staging->phase;
        }
        return std::nullopt;
    }

    bool operator==(const AllocationKind&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AllocationKind& kind);

// One region [address, address + size) of one tile's SRAM, reserved during the phases
// [live_from, live_until); `live_until` END_OF_PROGRAM means until the end of the program.
struct Allocation {
    TensorId tensor;
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint64_t live_from = 0;
    std::uint64_t live_until = END_OF_PROGRAM;
    AllocationKind kind;

    bool operator==(const Allocation&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Allocation& allocation);

// A tensor's own storage on `tile`, reserved during [live_from, live_until).
inline Allocation home_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                                  std::uint32_t size, std::uint64_t live_from,
                                  std::uint64_t live_until) {
    return Allocation{.tensor = tensor,
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = live_from,
                      .live_until = live_until,
                      .kind = AllocationKind::Home{}};
}

// The region on a destination tile that receives `tensor` in exchange phase `phase`, reserved
// during [phase, live_until).
inline Allocation staging_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                                     std::uint32_t size, std::uint64_t phase,
                                     std::uint64_t live_until) {
    return Allocation{.tensor = tensor,
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = phase,
                      .live_until = live_until,
                      .kind = AllocationKind::ExchangeStaging{phase}};
}

// True when two half-open lifetimes share a phase.
constexpr bool lifetimes_overlap(std::uint64_t a_from, std::uint64_t a_until, std::uint64_t b_from,
                                 std::uint64_t b_until) {
    return a_from < b_until && b_from < a_until;
}

// Checks one exchange phase: every transfer moves at least one byte between two different tiles
// ("invalid exchange transfer") and no two transfers deliver one tensor to one tile ("multiple
// sends target one tensor region in an epoch"). The first failing transfer decides the error.
[[nodiscard]] Result<void> validate_transfers(std::span<const Transfer> transfers);

// The name of a grid of tensors a planner numbered consecutively, row by row: tensor
// `first + r * columns + c` is "name (r, c)"; a grid of one row leaves the row out ("name c"), a
// single tensor the index ("name").
struct TensorNameGrid {
    TensorId first;
    std::uint32_t rows = 1;
    std::uint32_t columns = 1;
    std::string name;

    std::uint64_t count() const { return std::uint64_t{rows} * columns; }
    bool operator==(const TensorNameGrid&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TensorNameGrid& grid);

// The name `grid` gives `tensor`, or nullopt when the tensor is not in the grid.
std::optional<std::string> tensor_name(const TensorNameGrid& grid, TensorId tensor);

struct Schedule {
    std::vector<Layout> layouts;
    std::vector<Phase> phases;
    std::vector<Allocation> allocations;
    std::uint16_t tile_count = 0;
    // Per-tile high-water mark of planned storage, measured from the producer's memory base.
    std::map<std::uint16_t, std::uint32_t> peak_sram;
    // The names planners gave their tensors, for listings and images, in the order given; a
    // tensor without one is shown by number.
    std::vector<TensorNameGrid> tensor_names;

    bool operator==(const Schedule&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Schedule& schedule);

}  // namespace vexa
