// Helpers shared by the row-shard operator tests.
#pragma once

#include <optional>

#include "vexa/error.hpp"

namespace vexa::rowwise::testing {

// The error of a result, or nothing on success; prints readably in test failures.
template <typename T>
std::optional<CompileError> error_of(const Result<T>& result) {
    if (result) {
        return std::nullopt;
    }
    return result.error();
}

}  // namespace vexa::rowwise::testing
