// The compiler's one error type and its `Result` alias.
//
//   Result<TensorId> id = graph.matmul("scores", q, k);
//   if (!id) std::cerr << id.error();
//   // invalid graph: scores: incompatible matmul [2, 3] x [4, 5]
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vexa/exchange/error.hpp"

namespace vexa {

// Where a failure happened, for the longer error form (`describe`). Every field is optional; an
// empty context adds nothing.
//
//   CompileError{...}.with_context({.activity = "encoding an exchange group", .phase = 3,
//                                   .tensor = 7, .source_tile = 0, .destination_tiles = {1, 2}})
struct ErrorContext {
    // What the compiler was doing, completing "while ...", e.g. "encoding an exchange group".
    std::string activity;
    // Index of the phase in `Schedule.phases`.
    std::optional<std::uint64_t> phase;
    // The tile the failure concerns (a command's tile, the tile missing an allocation).
    std::optional<std::uint16_t> tile;
    // The tensor id's value.
    std::optional<std::uint64_t> tensor;
    // The exchange group being lowered: its source tile and destinations.
    std::optional<std::uint16_t> source_tile;
    std::vector<std::uint16_t> destination_tiles;

    [[nodiscard]] bool empty() const;
    bool operator==(const ErrorContext&) const = default;
};

class CompileError {
  public:
    // The graph, options, a transfer list, a planner configuration or a composition is invalid.
    struct Graph {
        std::string message;
        bool operator==(const Graph&) const = default;
    };
    // Tile memory planning failed, or a 32-bit address or size overflowed.
    struct Memory {
        std::string message;
        bool operator==(const Memory&) const = default;
    };
    // The exchange encoder failed while lowering.
    struct Exchange {
        exchange::ExchangeError error;
        bool operator==(const Exchange&) const = default;
    };

    CompileError(Graph error) : value(std::move(error)) {}
    CompileError(Memory error) : value(std::move(error)) {}
    CompileError(Exchange error) : value(std::move(error)) {}
    // Encoder failures propagate through the compiler's error path unchanged.
    CompileError(exchange::ExchangeError error) : value(Exchange{error}) {}

    std::variant<Graph, Memory, Exchange> value;
    // Where the failure happened. Only `describe` shows it; it takes no part in equality, so an
    // error compares equal to the same error raised without context.
    ErrorContext context;

    // This error with `outer` filled into the context fields that are still unset: the context
    // attached closest to the failure wins. Activities nest as "inner, while outer".
    [[nodiscard]] CompileError with_context(const ErrorContext& outer) &&;
    [[nodiscard]] CompileError with_context(const ErrorContext& outer) const&;

    bool operator==(const CompileError& other) const { return value == other.value; }
};

template <typename T>
using Result = std::expected<T, CompileError>;

inline std::unexpected<CompileError> graph_error(std::string message) {
    return std::unexpected(CompileError{CompileError::Graph{std::move(message)}});
}
inline std::unexpected<CompileError> memory_error(std::string message) {
    return std::unexpected(CompileError{CompileError::Memory{std::move(message)}});
}
// Passes a failure on with `context` added:
//
//   return unexpected_with_context(r.error(), {.activity = "placing home regions"});
inline std::unexpected<CompileError> unexpected_with_context(CompileError error,
                                                             const ErrorContext& context) {
    return std::unexpected(std::move(error).with_context(context));
}

// "invalid graph: {}", "SRAM allocation failed: {}" or "exchange lowering failed: {}".
std::string to_string(const CompileError& error);
// The variant name and payload, e.g. `Graph("graph has no outputs")`.
std::string debug_string(const CompileError& error);
std::ostream& operator<<(std::ostream& os, const CompileError& error);
// The display text followed by the context, when there is one, e.g.
// "SRAM allocation failed: missing staging allocation for tensor 7 on tile 2 (while encoding an
// exchange group; phase 3, tensor 7, group 0 -> [1, 2])".
std::string describe(const CompileError& error);
// The context alone, e.g. "while encoding an exchange group; phase 3, tile 2"; empty for none.
std::string to_string(const ErrorContext& context);

}  // namespace vexa
