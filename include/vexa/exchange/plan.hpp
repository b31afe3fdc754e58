// Plans: the rows of every tile taking part in one copy, as built by `Topology::point_to_point`
// and `Topology::multicast`.
#pragma once

#include <ostream>
#include <vector>

#include "vexa/exchange/row.hpp"

namespace vexa::exchange {

// A copy from one tile to one other tile.
struct Plan {
    Row sender{};
    // Stored form: word 0 is the patch index for `finalize_point_receiver`.
    Row receiver{};

    bool operator==(const Plan&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Plan& plan);

// A copy from one tile to several tiles.
struct MulticastPlan {
    Row sender{};
    // One final row per receiver, in the order of the receiver list.
    std::vector<Row> receivers;

    bool operator==(const MulticastPlan&) const = default;
};
std::ostream& operator<<(std::ostream& os, const MulticastPlan& plan);

}  // namespace vexa::exchange
