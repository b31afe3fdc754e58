/*
 * Maps logical tile numbers to physical ones. m420 fills the fixed table from
 * m420_logical_to_physical, while create accepts a caller's table after checking that every entry
 * is a distinct number below M420_TILE_COUNT. physical looks up one tile with a range check, and
 * the stream operator prints the table.
 */
#include "vexa/exchange/topology.hpp"

#include <bitset>

#include "support/debug.hpp"
#include "vexa/exchange/m420.hpp"

namespace vexa::exchange {

std::uint16_t m420_logical_to_physical(std::uint16_t logical) {
    // Logical tiles come in pairs: the pair picks row and block, and the low bit picks lane, which
    // adds 2 to the physical number. For example, logical 5 is pair 2, lane 1. With M420_ROWS
    // above 2 that is block 0, row 2, column 0, giving physical 2 * PHYSICAL_TILES_PER_ROW + 2.
    const std::uint16_t pair = logical >> 1;
    const std::uint16_t lane = logical & 1;
    const std::uint16_t block = pair / M420_ROWS;
    std::uint16_t row = pair % M420_ROWS;
    if ((block & 1) != 0) {
        // Odd blocks run the rows in reverse.
        row = M420_ROWS - 1 - row;
    }
    // Fewer than 32 blocks, so the column fits.
    const auto column = static_cast<std::uint16_t>((block / 2) * 4 + (block & 1));
    return static_cast<std::uint16_t>(row * PHYSICAL_TILES_PER_ROW + column + lane * 2);
}

Topology Topology::m420() {
    std::vector<std::uint16_t> table(M420_TILE_COUNT);
    for (std::uint16_t logical = 0; logical < M420_TILE_COUNT; ++logical) {
        table[logical] = m420_logical_to_physical(logical);
    }
    return Topology(std::move(table));
}

Result<Topology> Topology::create(std::vector<std::uint16_t> logical_to_physical) {
    // An empty table is refused, reported as tile 0.
    if (logical_to_physical.empty()) {
        return fail(ExchangeError::Tile{0});
    }
    // Every entry is below M420_TILE_COUNT and distinct, so the table is at most that long and its
    // indices fit 16 bits.
    std::bitset<M420_TILE_COUNT> seen;
    for (std::size_t logical = 0; logical < logical_to_physical.size(); ++logical) {
        const std::uint16_t physical = logical_to_physical[logical];
        if (physical >= M420_TILE_COUNT) {
            // The error names the offending logical index, not the physical value.
            return fail(ExchangeError::Tile{static_cast<std::uint16_t>(logical)});
        }
        if (seen.test(physical)) {
            return fail(ExchangeError::DuplicateTile{});
        }
        seen.set(physical);
    }
    return Topology(std::move(logical_to_physical));
}

Result<std::uint16_t> Topology::physical(std::uint16_t logical) const {
    // A logical number past the table's end fails with that number.
    if (logical >= logical_to_physical_.size()) {
        return fail(ExchangeError::Tile{logical});
    }
    return logical_to_physical_[logical];
}

std::ostream& operator<<(std::ostream& os, const Topology& topology) {
    // Copies the table into a vector, the form the debug printer receives here.
    std::vector<std::uint16_t> table(topology.logical_to_physical().begin(),
                                     topology.logical_to_physical().end());
    return support::DebugStruct(os, "Topology").field("logical_to_physical", table).finish();
}

}  // namespace vexa::exchange
