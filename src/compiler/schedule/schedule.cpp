/*
 * Prints the schedule's types for debugging, turns a tensor id into a readable name through the
 * schedule's name grids, and checks the transfers of one exchange phase. The printers nest: a
 * Schedule prints its layouts, phases and allocations, and their fields in turn use the printers
 * here for sharding, kernel commands, specialization keys and allocation kinds. validate_transfers
 * rejects a transfer that sends to its own tile or carries no bytes, and any two transfers that
 * deliver one tensor to one tile.
 */
#include "vexa/schedule/schedule.hpp"

#include <algorithm>
#include <span>
#include <tuple>
#include <vector>

#include "support/debug.hpp"
#include "support/overloaded.hpp"

namespace vexa {

using support::DebugStruct;

std::ostream& operator<<(std::ostream& os, Sharding sharding) {
    switch (sharding) {
        case Sharding::Replicated:
            return os << "Replicated";
        case Sharding::Rows:
            return os << "Rows";
        case Sharding::Columns:
            return os << "Columns";
        case Sharding::Heads:
            return os << "Heads";
    }
    // Reached only for a value outside the four named enumerators, which prints as its number,
    // such as "Sharding(7)".
    return os << "Sharding(" << static_cast<int>(sharding) << ')';
}

std::ostream& operator<<(std::ostream& os, const Layout& l) {
    return DebugStruct(os, "Layout")
        .field("tensor", l.tensor)
        .field("tiles", l.tiles)
        .field("sharding", l.sharding)
        .field("alignment", l.alignment)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const Transfer& t) {
    return DebugStruct(os, "Transfer")
        .field("source_tile", t.source_tile)
        .field("destination_tile", t.destination_tile)
        .field("tensor", t.tensor)
        .field("bytes", t.bytes)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const SpecializationKey& k) {
    return DebugStruct(os, "SpecializationKey")
        .field("operation", k.operation)
        .field("shape", k.shape)
        .field("worker_count", k.worker_count)
        .field("role", k.role)
        .field("alignment", k.alignment)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const KernelCommand& c) {
    return DebugStruct(os, "KernelCommand")
        .field("tile", c.tile)
        .field("output", c.output)
        .field("inputs", c.inputs)
        .field("arguments", c.arguments)
        .field("specialization", c.specialization)
        .field("metadata", c.metadata)
        .finish();
}

// Prints only the alternative the phase holds: a compute phase with its operation and commands, or
// an exchange with its transfers.
std::ostream& operator<<(std::ostream& os, const Phase& phase) {
    std::visit(
        support::Overloaded{
            [&](const Phase::Compute& p) {
                DebugStruct(os, "Compute").field("op", p.op).field("commands", p.commands).finish();
            },
            [&](const Phase::Exchange& p) {
                DebugStruct(os, "Exchange").field("transfers", p.transfers).finish();
            },
        },
        phase.value);
    return os;
}

std::ostream& operator<<(std::ostream& os, const AllocationKind& kind) {
    // An allocation kind with a staging phase prints as ExchangeStaging with that phase; any other
    // kind prints as Home.
    if (auto phase = kind.staging_phase()) {
        return DebugStruct(os, "ExchangeStaging").field("phase", *phase).finish();
    }
    return os << "Home";
}

std::ostream& operator<<(std::ostream& os, const Allocation& a) {
    return DebugStruct(os, "Allocation")
        .field("tensor", a.tensor)
        .field("tile", a.tile)
        .field("address", a.address)
        .field("size", a.size)
        .field("live_from", a.live_from)
        .field("live_until", a.live_until)
        .field("kind", a.kind)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const TensorNameGrid& grid) {
    return DebugStruct(os, "TensorNameGrid")
        .field("first", grid.first)
        .field("rows", grid.rows)
        .field("columns", grid.columns)
        .field("name", grid.name)
        .finish();
}

std::optional<std::string> tensor_name(const TensorNameGrid& grid, TensorId tensor) {
    // Ids below the grid's first id, or at least count() past it, belong to another grid and get
    // no name. The subtraction runs only after the first test passes, so the unsigned difference
    // cannot wrap.
    if (tensor.value < grid.first.value || tensor.value - grid.first.value >= grid.count()) {
        return std::nullopt;
    }
    const std::uint64_t index = tensor.value - grid.first.value;
    // A single-tensor grid uses its name unchanged.
    if (grid.count() == 1) {
        return grid.name;
    }
    // A one-row grid appends the offset, so with name "W" the tensor at index 3 is "W 3".
    if (grid.rows == 1) {
        return support::cat(grid.name, ' ', index);
    }
    // Otherwise the offset is split row by row: with 3 columns, index 4 is row 4 / 3 = 1 and
    // column 4 % 3 = 1, giving "W (1, 1)".
    return support::cat(grid.name, " (", index / grid.columns, ", ", index % grid.columns, ')');
}

std::ostream& operator<<(std::ostream& os, const Schedule& s) {
    return DebugStruct(os, "Schedule")
        .field("layouts", s.layouts)
        .field("phases", s.phases)
        .field("allocations", s.allocations)
        .field("tile_count", s.tile_count)
        .field("peak_sram", s.peak_sram)
        .field("tensor_names", s.tensor_names)
        .finish();
}

namespace {

// The position of the first transfer that delivers a tensor to a tile an earlier transfer already
// delivers it to, or the number of transfers when none does.
std::size_t first_repeated_delivery(std::span<const Transfer> transfers) {
    std::vector<std::tuple<std::uint16_t, TensorId, std::size_t>> deliveries;
    deliveries.reserve(transfers.size());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        deliveries.emplace_back(transfers[i].destination_tile, transfers[i].tensor, i);
    }
    // Sorting groups every delivery to the same tile and tensor, ordered by position, so each
    // entry that matches its predecessor is a later delivery. For tensor 5 sent to tile 2 at
    // positions 0 and 3, and tensor 7 sent to tile 1 at positions 1 and 2, the repeats sit at 2
    // and 3, and the result is 2.
    std::ranges::sort(deliveries);
    std::size_t first = transfers.size();
    for (std::size_t k = 1; k < deliveries.size(); ++k) {
        const auto& [tile, tensor, position] = deliveries[k];
        if (tile == std::get<0>(deliveries[k - 1]) && tensor == std::get<1>(deliveries[k - 1])) {
            first = std::min(first, position);
        }
    }
    return first;
}

}  // namespace

Result<void> validate_transfers(std::span<const Transfer> transfers) {
    // A transfer is invalid when it sends to its own tile or moves zero bytes.
    const auto invalid = std::ranges::find_if(transfers, [](const Transfer& transfer) {
        return transfer.source_tile == transfer.destination_tile || transfer.bytes == 0;
    });
    const auto checked = static_cast<std::size_t>(invalid - transfers.begin());
    // Repeats are searched only among the transfers before the first invalid one, so whichever
    // problem comes first in the list is reported. A repeat that lies after an invalid transfer is
    // reported as the invalid transfer.
    if (first_repeated_delivery(transfers.first(checked)) < checked) {
        return graph_error("multiple sends target one tensor region in an epoch");
    }
    if (invalid != transfers.end()) {
        return graph_error("invalid exchange transfer");
    }
    return {};
}

}  // namespace vexa
