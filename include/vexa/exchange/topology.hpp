// The board's tile map, and planning of timed copies between its tiles.
//
// The compiler numbers tiles logically (0 .. tile_count - 1); the hardware numbers them physically.
// A `Topology` holds the map from one to the other and plans copies between logical tiles:
//
//   const Topology board = Topology::m420();
//   Result<Plan> plan = board.point_to_point(0, 1, 16);           // 16 words from tile 0 to 1
//   Result<MulticastPlan> fan = board.multicast(0, receivers, 16, 0);
//
// Every topology maps its logical tiles to distinct physical tiles of the m420 board.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "vexa/exchange/error.hpp"
#include "vexa/exchange/plan.hpp"

namespace vexa::exchange {

// The physical number of a logical m420 tile (pairs of tiles fill the rows column group by
// column group, odd blocks running the rows in reverse). Meaningful for logical tiles 0..1471.
std::uint16_t m420_logical_to_physical(std::uint16_t logical);

class Topology {
  public:
    // The m420 board: 1472 tiles, logical tile i at m420_logical_to_physical(i).
    static Topology m420();
    // A topology from its logical-to-physical table; fails with `Tile{0}` for an empty table,
    // `Tile{i}` when entry i is not a physical m420 tile (above 1471), and `DuplicateTile` when
    // an entry repeats an earlier physical tile.
    [[nodiscard]] static Result<Topology> create(std::vector<std::uint16_t> logical_to_physical);

    // The physical number of `logical`, or `Tile{logical}` when it is not below tile_count().
    [[nodiscard]] Result<std::uint16_t> physical(std::uint16_t logical) const;
    // The number of logical tiles.
    std::uint64_t tile_count() const { return logical_to_physical_.size(); }
    // The table, indexed by logical tile.
    std::span<const std::uint16_t> logical_to_physical() const { return logical_to_physical_; }

    // Plans a copy of `count` words from one tile to another, the data reaching the receiver's
    // multiplexer at cycle 112. Fails with `Count`, `DuplicateTile`, `Tile` or "sender delay".
    [[nodiscard]] Result<Plan> point_to_point(std::uint16_t sender_logical,
                                              std::uint16_t receiver_logical,
                                              std::uint32_t count) const;
    // Plans a copy of `count` words from one tile to every tile of `receiver_logical` (in that
    // order), starting `schedule_offset` cycles after the earliest start the fabric allows.
    // Fails with `Count`, `Tile`, `ReceiverSet`, "multicast start cycle" or "multicast receive
    // cycle".
    [[nodiscard]] Result<MulticastPlan> multicast(std::uint16_t sender_logical,
                                                  std::span<const std::uint16_t> receiver_logical,
                                                  std::uint32_t count,
                                                  std::uint32_t schedule_offset) const;

    bool operator==(const Topology&) const = default;

  private:
    explicit Topology(std::vector<std::uint16_t> logical_to_physical)
        : logical_to_physical_(std::move(logical_to_physical)) {}

    // Never longer than M420_TILE_COUNT, entries distinct and below it.
    std::vector<std::uint16_t> logical_to_physical_;
};
std::ostream& operator<<(std::ostream& os, const Topology& topology);

}  // namespace vexa::exchange
