/*
 * Finds the first place a schedule would have a tile read input elements it does not hold. For
 * each compute phase and each tile of the output's layout, share_of gives the output elements that
 * tile computes, reads maps them to the input elements the operation's kind needs, and holds
 * gathers the tile's own share plus the shares moved to it by the exchange phase just before.
 * first_gap compares the two. Element ranges are kept sorted and merged so the gap and overlap
 * scans can walk them in order. The first gap found is reported with counts of needed and held
 * elements.
 */
#include "vexa/device/graph_operands.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/debug.hpp"
#include "vexa/compile/compile.hpp"

namespace vexa::device {
namespace {

using support::cat;
using Ranges = std::vector<ElementRange>;

// Every element is taken to be this many bytes wide when byte shares are turned into element
// ranges.
constexpr std::uint64_t ELEMENT_BYTES = 4;

// Sorts and joins touching or overlapping ranges; drops empty ones.
Ranges merged(Ranges ranges) {
    std::erase_if(ranges, [](const ElementRange& r) { return r.first >= r.end; });
    std::ranges::sort(ranges, {}, &ElementRange::first);
    Ranges out;
    for (const ElementRange& range : ranges) {
        // Using `<=` joins ranges that only touch, so {0,4},{4,6},{8,9} become {0,6},{8,9}; the
        // max keeps the larger end when one range contains the next.
        if (!out.empty() && range.first <= out.back().end) {
            out.back().end = std::max(out.back().end, range.end);
            continue;
        }
        out.push_back(range);
    }
    return out;
}

std::uint64_t element_count(const Ranges& ranges) {
    std::uint64_t count = 0;
    for (const ElementRange& range : ranges) {
        count += range.end - range.first;
    }
    return count;
}

// The bytes [share x position, share x (position + 1)) a layout's tile holds, as the elements
// wholly inside them (`whole`) or touched by them.
ElementRange share_of(const Tensor& tensor, const Layout& layout, std::size_t position,
                      bool whole) {
    const std::uint64_t total = tensor.elements() * ELEMENT_BYTES;
    const std::uint64_t share = local_bytes(tensor, layout);
    // The min clamps both ends to the tensor, so positions past its end give an empty range at the
    // end of the tensor.
    const std::uint64_t first = std::min(total, share * position);
    const std::uint64_t end = std::min(total, first + share);
    // Example: 10 elements (40 bytes), share 10 bytes, position 1 gives bytes [10, 20); whole
    // rounds inward to elements [3, 5), touched rounds outward to [2, 5).
    if (whole) {
        return {(first + ELEMENT_BYTES - 1) / ELEMENT_BYTES, end / ELEMENT_BYTES};
    }
    return {first / ELEMENT_BYTES, (end + ELEMENT_BYTES - 1) / ELEMENT_BYTES};
}

std::vector<std::uint64_t> coordinates(std::uint64_t index, std::span<const std::uint64_t> shape) {
    std::vector<std::uint64_t> at(shape.size(), 0);
    // Row-major with the last axis fastest: index 5 of shape [2, 3] gives [1, 2]; flat_index below
    // is the inverse.
    for (std::size_t d = shape.size(); d-- > 0;) {
        at[d] = index % shape[d];
        index /= shape[d];
    }
    return at;
}

std::uint64_t flat_index(std::span<const std::uint64_t> at, std::span<const std::uint64_t> shape) {
    std::uint64_t index = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        index = index * shape[d] + at[d];
    }
    return index;
}

// Whole rows of `columns` elements covering `range`.
ElementRange whole_rows(ElementRange range, std::uint64_t columns) {
    // Rounds the start down and the end up to row boundaries: {5,7} with 4 columns gives {4,8}.
    return {range.first / columns * columns, (range.end + columns - 1) / columns * columns};
}

// Every element along `axis` of the input for each output element of `range` (an output of the
// input's shape).
Ranges along_axis(ElementRange range, std::span<const std::uint64_t> shape, std::uint64_t axis) {
    Ranges ranges;
    // Adds one single-element range per position along the axis for each output element, then
    // merges; the work grows with the range size times the axis length.
    for (std::uint64_t index = range.first; index < range.end; ++index) {
        std::vector<std::uint64_t> at = coordinates(index, shape);
        for (at[axis] = 0; at[axis] < shape[axis]; ++at[axis]) {
            const std::uint64_t element = flat_index(at, shape);
            ranges.push_back({element, element + 1});
        }
    }
    return merged(std::move(ranges));
}

// Whether `permutation` holds each of 0 .. rank - 1 once.
bool is_permutation_of(std::span<const std::uint64_t> permutation, std::size_t rank) {
    std::vector<bool> seen(rank, false);
    for (const std::uint64_t axis : permutation) {
        // Rejects an axis out of range or seen twice; the size check after the loop rejects a list
        // too short to name every axis.
        if (axis >= rank || seen[axis]) {
            return false;
        }
        seen[axis] = true;
    }
    return permutation.size() == rank;
}

// The input elements a transpose reads for output elements `range`.
Ranges transposed(ElementRange range, const OpKind::Transpose& transpose,
                  std::span<const std::uint64_t> output_shape,
                  std::span<const std::uint64_t> input_shape) {
    Ranges ranges;
    std::vector<std::uint64_t> from(input_shape.size(), 0);
    for (std::uint64_t index = range.first; index < range.end; ++index) {
        const std::vector<std::uint64_t> at = coordinates(index, output_shape);
        for (std::size_t d = 0; d < at.size(); ++d) {
            // Output axis d comes from input axis permutation[d]: with permutation {1,0}, output
            // element (2,1) of a [3,2] output reads input element (1,2) of a [2,3] input.
            from[transpose.permutation[d]] = at[d];
        }
        const std::uint64_t element = flat_index(from, input_shape);
        ranges.push_back({element, element + 1});
    }
    return merged(std::move(ranges));
}

// The elements of input `input` that computing output elements `range` of `op` reads.
Ranges reads(const Graph& graph, const Op& op, std::size_t input, ElementRange range) {
    const Tensor& in = graph.tensors[op.inputs[input].value];
    const Tensor& out = graph.tensors[op.output.value];
    // Length of the innermost axis, or 1 for a tensor with no axes.
    const std::uint64_t last = in.shape.empty() ? 1 : in.shape.back();
    // An operation assembled with shapes its kind does not describe (the builders refuse them,
    // `Graph::op` does not) is taken to read its whole input.
    const Ranges whole{{0, in.elements()}};
    return std::visit(
        [&](const auto& kind) -> Ranges {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, OpKind::MatMul>) {
                if (in.shape.size() != 2 || out.shape.size() != 2) {
                    return whole;
                }
                // [M, K] x [K, N]: rows of the left input, columns of the right one.
                const std::uint64_t columns = out.shape[1];
                // For the right input, whose shape is [K, N], this is K; it is used only on that
                // path.
                const std::uint64_t inner = in.shape[0];
                const std::uint64_t first_row = range.first / columns;
                const std::uint64_t end_row = (range.end + columns - 1) / columns;
                if (input == 0) {
                    // The left input is read as whole rows of K elements: with N = 4, range {5,7}
                    // lies in output row 1 and reads left elements [K, 2K).
                    return {{first_row * in.shape[1], end_row * in.shape[1]}};
                }
                // A range spanning more than one output row needs every column of the right input,
                // so the whole [K, N] matrix is taken.
                if (end_row - first_row > 1) {
                    return {{0, inner * columns}};
                }
                Ranges ranges;
                const std::uint64_t first_column = range.first % columns;
                // Within one output row the columns are [first_column, end_column): range {5,7}
                // with N = 4 gives columns [1, 3), so k-th row pieces {4k+1, 4k+3}. An empty range
                // yields empty pieces that merged drops.
                const std::uint64_t end_column = range.end - first_row * columns;
                for (std::uint64_t k = 0; k < inner; ++k) {
                    ranges.push_back({k * columns + first_column, k * columns + end_column});
                }
                return merged(std::move(ranges));
            } else if constexpr (std::is_same_v<Kind, OpKind::LayerNorm>) {
                // Normalisation runs along the last axis, so each output element needs its whole
                // row.
                return {whole_rows(range, last)};
            } else if constexpr (std::is_same_v<Kind, OpKind::Softmax>) {
                // Softmax along the last axis reads whole rows; along another axis it reads that
                // axis through each element, and an axis out of range or a changed shape falls
                // back to the whole input.
                if (kind.axis + 1 == in.shape.size()) {
                    return {whole_rows(range, last)};
                }
                if (kind.axis >= in.shape.size() || in.shape != out.shape) {
                    return whole;
                }
                return along_axis(range, in.shape, kind.axis);
            } else if constexpr (std::is_same_v<Kind, OpKind::Transpose>) {
                if (!is_permutation_of(kind.permutation, in.shape.size()) ||
                    out.shape.size() != in.shape.size()) {
                    return whole;
                }
                return transposed(range, kind, out.shape, in.shape);
            } else {
                // Add, Mul, GeLU and Reshape read the elements they write.
                return {range};
            }
        },
        op.kind.value);
}

// What a tile holds of `tensor` in compute phase `phase`: its own share, and the shares moved to
// it by the exchange phase just before.
Ranges holds(const Graph& graph, const Schedule& schedule, const Layout& layout,
             std::uint64_t phase, std::uint16_t tile) {
    const Tensor& tensor = graph.tensors[layout.tensor.value];
    Ranges held;
    const auto share = [&](std::uint16_t holder) {
        // A holder that is not in the layout's tile list adds nothing.
        const auto at = std::ranges::find(layout.tiles, holder);
        if (at != layout.tiles.end()) {
            const auto position = static_cast<std::size_t>(at - layout.tiles.begin());
            // With whole set, only elements lying entirely inside a holder's bytes count, so an
            // element split between two tiles' shares is held by neither on its own.
            held.push_back(share_of(tensor, layout, position, true));
        }
    };
    share(tile);
    // Phase 0 has no exchange before it; when the previous phase gives no exchange, only the
    // tile's own share counts.
    const Phase::Exchange* exchange = phase > 0 ? schedule.phases[phase - 1].exchange() : nullptr;
    if (exchange != nullptr) {
        for (const Transfer& transfer : exchange->transfers) {
            // Each transfer of this tensor into this tile adds the source tile's entire share.
            if (transfer.destination_tile == tile && transfer.tensor == layout.tensor) {
                share(transfer.source_tile);
            }
        }
    }
    return merged(std::move(held));
}

// The first run of `needed` that `held` lacks, if any.
std::optional<ElementRange> first_gap(const Ranges& needed, const Ranges& held) {
    // Needs both lists sorted and merged. Example: needed {0,10}, held {0,3},{5,12}: next moves to
    // 3, then held starts at 5 after it, so the gap is {3,5}.
    for (const ElementRange& need : needed) {
        std::uint64_t next = need.first;
        for (const ElementRange& have : held) {
            if (have.end <= next || have.first >= need.end) {
                continue;
            }
            if (have.first > next) {
                return ElementRange{next, have.first};
            }
            next = have.end;
        }
        if (next < need.end) {
            return ElementRange{next, need.end};
        }
    }
    return std::nullopt;
}

// Sums pairwise intersections; elements are counted once because neither merged list overlaps
// itself.
std::uint64_t overlap(const Ranges& needed, const Ranges& held) {
    std::uint64_t count = 0;
    for (const ElementRange& need : needed) {
        for (const ElementRange& have : held) {
            const std::uint64_t first = std::max(need.first, have.first);
            const std::uint64_t end = std::min(need.end, have.end);
            count += end > first ? end - first : 0;
        }
    }
    return count;
}

std::string shape_text(std::span<const std::uint64_t> shape) {
    std::string text = "[";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        text += cat(d == 0 ? "" : ", ", shape[d]);
    }
    return text + "]";
}

// Whether every tensor `op` names is one of the graph's (a graph that is not the schedule's may
// name others).
bool names_its_tensors(const Graph& graph, const Op& op) {
    // An id is known when it indexes the graph's tensor list.
    const auto known = [&](TensorId id) { return id.value < graph.tensors.size(); };
    return known(op.output) && std::ranges::all_of(op.inputs, known);
}

}  // namespace

std::string to_string(const MissingOperand& missing) {
    return cat("op ", missing.op, " (", missing.operation, ") in phase ", missing.phase,
               " on tile ", missing.tile, " computes elements [", missing.computes.first, ", ",
               missing.computes.end, ") of ", missing.output, " and reads ",
               missing.needed_elements, " elements of ", missing.input, ' ',
               shape_text(missing.input_shape), ", of which it holds ", missing.held_elements,
               ": elements [", missing.missing.first, ", ", missing.missing.end,
               ") are on other tiles");
}

std::optional<MissingOperand> first_missing_operand(const Graph& graph, const Schedule& schedule) {
    std::unordered_map<std::uint64_t, const Layout*> layouts;
    for (const Layout& layout : schedule.layouts) {
        // emplace keeps the first layout listed for a tensor and ignores any later one.
        layouts.emplace(layout.tensor.value, &layout);
    }
    for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
        const Phase::Compute* compute = schedule.phases[phase].compute();
        // Phases that are not compute phases, or that name an operation outside the graph, are
        // skipped rather than reported.
        if (compute == nullptr || compute->op.value >= graph.ops.size()) {
            continue;
        }
        const Op& op = graph.ops[compute->op.value];
        const auto output = layouts.find(op.output.value);
        // An output with no layout, or an operation naming tensors outside the graph, is skipped
        // as well.
        if (output == layouts.end() || !names_its_tensors(graph, op)) {
            continue;
        }
        const Tensor& out = graph.tensors[op.output.value];
        for (std::size_t position = 0; position < output->second->tiles.size(); ++position) {
            const std::uint16_t tile = output->second->tiles[position];
            // Unlike holds, this rounds outward, so a tile computes every element its share
            // touches, including ones split with a neighbour.
            const ElementRange computes = share_of(out, *output->second, position, false);
            for (std::size_t input = 0; input < op.inputs.size(); ++input) {
                const auto layout = layouts.find(op.inputs[input].value);
                // An input with no layout cannot be checked and is passed over.
                if (layout == layouts.end()) {
                    continue;
                }
                const Ranges needed = reads(graph, op, input, computes);
                const Ranges held = holds(graph, schedule, *layout->second, phase, tile);
                const auto gap = first_gap(needed, held);
                if (!gap) {
                    continue;
                }
                const Tensor& in = graph.tensors[op.inputs[input].value];
                // Returns at the first gap, searching phases in order, then the output's tiles in
                // layout order, then inputs in order.
                return MissingOperand{.phase = phase,
                                      .op = op.name,
                                      .operation = std::string(operation_name(op.kind)),
                                      .tile = tile,
                                      .output = out.name,
                                      .computes = computes,
                                      .input = in.name,
                                      .input_shape = in.shape,
                                      .missing = *gap,
                                      .needed_elements = element_count(needed),
                                      .held_elements = overlap(needed, held)};
            }
        }
    }
    return std::nullopt;
}

}  // namespace vexa::device
