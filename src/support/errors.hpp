// The two tiers of failure inside the libraries.
//
// What a caller can get wrong comes back as a value: `VEXA_TRY` and `VEXA_TRY_ASSIGN` pass a
// failed `std::expected` (a `Result`) up to the caller unchanged.
//
//   VEXA_TRY(check_fields(config));                              // a Result<void>
//   VEXA_TRY_ASSIGN(const TensorId q, graph.matmul("q", x, w));   // a Result<TensorId>
//   VEXA_TRY_ASSIGN(auto plan, plan_blocked_gemm(config));        // a Result<BlockedGemmPlan>
//
// What our own code guarantees is checked with `VEXA_ASSERT`, in every build: a breach is a bug
// in the library, not a user error, so it stops the program with the condition and its reason
// instead of reaching undefined behaviour or posing as a message about the input.
//
// Plain macros without statement expressions, so that every compiler we build with accepts them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <utility>

// Returns the error of the expression (a `std::expected`) from the enclosing function when it
// holds one. The expression is the macro's whole argument, commas and all.
#define VEXA_TRY(...)                                                   \
    do {                                                                \
        if (auto vexa_try_result = (__VA_ARGS__); !vexa_try_result) {   \
            return std::unexpected(std::move(vexa_try_result).error()); \
        }                                                               \
    } while (false)

// Declares (`auto plan`) or assigns (`result.header`) `target` with the value of the expression
// after it (a `std::expected`), or returns its error from the enclosing function. At most one per
// line.
#define VEXA_TRY_ASSIGN(target, ...) \
    VEXA_TRY_ASSIGN_NAMED(VEXA_TRY_JOIN(vexa_try_result_, __LINE__), target, __VA_ARGS__)

#define VEXA_TRY_ASSIGN_NAMED(result, target, ...)         \
    auto result = (__VA_ARGS__);                           \
    if (!result) {                                         \
        return std::unexpected(std::move(result).error()); \
    }                                                      \
    target = *std::move(result)

#define VEXA_TRY_JOIN(a, b) VEXA_TRY_JOIN_EXPANDED(a, b)
#define VEXA_TRY_JOIN_EXPANDED(a, b) a##b

// Stops the program when `condition`, an invariant of the library's own making, does not hold.
// `reason` is a string literal saying why it must hold.
#define VEXA_ASSERT(condition, reason)                                                 \
    do {                                                                               \
        if (!(condition)) [[unlikely]] {                                               \
            ::vexa::support::invariant_broken(#condition, reason, __FILE__, __LINE__); \
        }                                                                              \
    } while (false)

namespace vexa::support {

[[noreturn]] inline void invariant_broken(const char* condition, const char* reason,
                                          const char* file, int line) {
    std::fprintf(stderr, "%s:%d: vexa invariant broken: %s (%s)\n", file, line, condition, reason);
    std::abort();
}

}  // namespace vexa::support
