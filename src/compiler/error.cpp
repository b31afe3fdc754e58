/*
 * Formats compile errors for users and for debugging, and merges context into an error as it
 * passes outward through its callers. `to_string` gives one message per error kind, and
 * `debug_string` gives a tuple-style form of the same kinds. `describe` adds the rendered context
 * in parentheses, but only when some context field is set. `with_context` fills only the fields
 * the inner error left unset, so the innermost details win and activities chain outward.
 */
#include "vexa/error.hpp"

#include <sstream>

#include "support/debug.hpp"
#include "support/overloaded.hpp"

namespace vexa {

std::string to_string(const CompileError& error) {
    return std::visit(
        support::Overloaded{
            [](const CompileError::Graph& e) { return "invalid graph: " + e.message; },
            [](const CompileError::Memory& e) { return "SRAM allocation failed: " + e.message; },
            [](const CompileError::Exchange& e) {
                return "exchange lowering failed: " + exchange::to_string(e.error);
            },
        },
        error.value);
}

std::string debug_string(const CompileError& error) {
    std::ostringstream os;
    std::visit(
        support::Overloaded{
            [&](const CompileError::Graph& e) { support::debug_tuple(os, "Graph", e.message); },
            [&](const CompileError::Memory& e) { support::debug_tuple(os, "Memory", e.message); },
            [&](const CompileError::Exchange& e) {
                os << "Exchange(" << exchange::debug_string(e.error) << ')';
            },
        },
        error.value);
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const CompileError& error) {
    return os << to_string(error);
}

bool ErrorContext::empty() const {
    return activity.empty() && !phase && !tile && !tensor && !source_tile &&
           destination_tiles.empty();
}

// Activities chain from inner to outer: an inner "placing block" with an outer "appending GEMM"
// gives "placing block, while appending GEMM".
CompileError CompileError::with_context(const ErrorContext& outer) && {
    ErrorContext& inner = context;
    if (inner.activity.empty()) {
        inner.activity = outer.activity;
    } else if (!outer.activity.empty()) {
        inner.activity += ", while " + outer.activity;
    }
    if (!inner.phase) {
        inner.phase = outer.phase;
    }
    if (!inner.tile) {
        inner.tile = outer.tile;
    }
    if (!inner.tensor) {
        inner.tensor = outer.tensor;
    }
    // The group's tiles belong together: take them all from one side.
    if (!inner.source_tile && inner.destination_tiles.empty()) {
        inner.source_tile = outer.source_tile;
        inner.destination_tiles = outer.destination_tiles;
    }
    return std::move(*this);
}

// Works on a copy so the caller's error is left unchanged, then reuses the rvalue merge.
CompileError CompileError::with_context(const ErrorContext& outer) const& {
    return CompileError(*this).with_context(outer);
}

std::string to_string(const ErrorContext& context) {
    std::ostringstream os;
    if (!context.activity.empty()) {
        os << "while " << context.activity;
    }
    // The first part after an activity follows "; ", and later parts follow ", ". Without an
    // activity the first part has no prefix, so activity "x" with phase 2 and tile 5 gives "while
    // x; phase 2, tile 5".
    const char* separator = context.activity.empty() ? "" : "; ";
    auto part = [&]() -> std::ostream& {
        os << separator;
        separator = ", ";
        return os;
    };
    if (context.phase) {
        part() << "phase " << *context.phase;
    }
    if (context.tile) {
        part() << "tile " << *context.tile;
    }
    if (context.tensor) {
        part() << "tensor " << *context.tensor;
    }
    if (context.source_tile || !context.destination_tiles.empty()) {
        part() << "group ";
        if (context.source_tile) {
            os << *context.source_tile;
        } else {
            // A group with destinations but no source shows '?' as its source, as in "group ? ->
            // [3, 4]".
            os << '?';
        }
        os << " -> [";
        for (std::size_t i = 0; i < context.destination_tiles.size(); ++i) {
            os << (i == 0 ? "" : ", ") << context.destination_tiles[i];
        }
        os << ']';
    }
    return os.str();
}

std::string describe(const CompileError& error) {
    // With no context set, this avoids a trailing " ()".
    if (error.context.empty()) {
        return to_string(error);
    }
    return to_string(error) + " (" + to_string(error.context) + ')';
}

}  // namespace vexa
