// The compiler's one error type and its `Result` alias.
//
//   Result<TensorId> id = graph.matmul("scores", q, k);
//   if (!id) std::cerr << id.error();   // "invalid graph: scores: incompatible matmul [2, 3] x [4,
//   5]"
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "vexa/exchange/error.hpp"

namespace vexa {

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

    bool operator==(const CompileError&) const = default;
};

template <typename T>
using Result = std::expected<T, CompileError>;

inline std::unexpected<CompileError> graph_error(std::string message) {
    return std::unexpected(CompileError{CompileError::Graph{std::move(message)}});
}
inline std::unexpected<CompileError> memory_error(std::string message) {
    return std::unexpected(CompileError{CompileError::Memory{std::move(message)}});
}

// "invalid graph: {}", "SRAM allocation failed: {}" or "exchange lowering failed: {}".
std::string to_string(const CompileError& error);
// The variant name and payload, e.g. `Graph("graph has no outputs")`.
std::string debug_string(const CompileError& error);
std::ostream& operator<<(std::ostream& os, const CompileError& error);

}  // namespace vexa
