// How a command of the `vexa` tool ends when it does not succeed: the exit status and the one-line
// message for standard error.
#pragma once

#include <expected>
#include <string>

namespace vexa::cli {

// A compile, plan, lowering, verification or file failure.
inline constexpr int EXIT_FAILED = 1;
// A command line or configuration the tool cannot take.
inline constexpr int EXIT_USAGE = 2;

struct Failure {
    int status = EXIT_FAILED;
    std::string message;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failed(std::string message) {
    return std::unexpected(Failure{EXIT_FAILED, std::move(message)});
}
inline std::unexpected<Failure> bad_usage(std::string message) {
    return std::unexpected(Failure{EXIT_USAGE, std::move(message)});
}

}  // namespace vexa::cli
