/*
 * Turns a compile error into text in two forms. to_string gives a message prefixed by the failing
 * stage, such as "invalid graph: ...". debug_string names the variant alternative with its
 * payload, and hands exchange errors to the exchange module's own functions. Streaming an error
 * uses the message form.
 */
#include "vexa/error.hpp"

#include <sstream>

#include "vexa/support/debug.hpp"
#include "vexa/support/overloaded.hpp"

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

}  // namespace vexa
