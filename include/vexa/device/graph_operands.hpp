// Whether a compiled graph's tiles hold what their operations read.
//
// The generic compile path gives every tile of a tensor's layout an equal share of its bytes (tile
// i of the layout: bytes [i x share, (i + 1) x share) of the row-major tensor), runs each operation
// on the tiles of its output's layout, and before it moves, to each of those tiles, the share of
// one other tile of each input whose layout differs. Whether that is enough depends on the
// operation: an element-wise one reads the same elements it writes, a layer norm whole rows, a
// matrix product whole rows of its left input and whole columns of its right one. This finds the
// first operation, in phase order, whose tile lacks bytes it reads, so that running such a
// schedule is refused with what is missing instead of computing from bytes that are not there.
//
//   if (auto missing = device::first_missing_operand(graph, schedule)) {
//       std::cerr << device::to_string(*missing);   // op q (matmul) on tile 0 computes ...
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vexa/graph/graph.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::device {

// Elements [first, end) of a tensor in row-major order.
struct ElementRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;

    bool operator==(const ElementRange&) const = default;
};

struct MissingOperand {
    std::uint64_t phase = 0;
    std::string op;
    std::string operation;
    std::uint16_t tile = 0;
    std::string output;
    // The output elements the tile computes.
    ElementRange computes;
    std::string input;
    std::vector<std::uint64_t> input_shape;
    // The first run of input elements the tile reads and does not hold.
    ElementRange missing;
    // How many input elements the tile reads, and how many of those it holds.
    std::uint64_t needed_elements = 0;
    std::uint64_t held_elements = 0;

    bool operator==(const MissingOperand&) const = default;
};

// "op q (matmul) in phase 0 on tile 0 computes elements [0, 256) of q and reads 4096 elements of
// wq [64, 64], of which it holds 256: elements [256, 4096) are on other tiles"
std::string to_string(const MissingOperand& missing);

// The first operation's tile, in phase and then tile order, that reads input elements it does not
// hold; nothing when every tile holds what it reads. `schedule` is `compile(graph, ...)`'s.
[[nodiscard]] std::optional<MissingOperand> first_missing_operand(const Graph& graph,
                                                                  const Schedule& schedule);

}  // namespace vexa::device
