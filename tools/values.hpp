// The values the `vexa` tool reads from flags and configuration files, one rule per kind: whole
// numbers in decimal or 0x hexadecimal within their field's type, and decimal fractions.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexa::cli {

// `text` as a whole number from 0 to `max`, in decimal or 0x hexadecimal; otherwise the reason
// ("\"-1\" is not a whole number from 0 to 65535").
std::expected<std::uint64_t, std::string> whole_number(std::string_view text, std::uint64_t max);
// The same from a JSON number or string.
std::expected<std::uint64_t, std::string> whole_number_from_json(const nlohmann::json& value,
                                                                 std::uint64_t max);

// A finite decimal number such as "1e-5" or "0.00001", from text or a JSON number.
std::expected<double, std::string> decimal_number(const nlohmann::json& value);

// The shortest decimal text that reads back as `value`.
std::string decimal_text(float value);

namespace detail {
template <typename T>
struct Unwrapped {
    using type = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};
CLI::Validator whole_number_validator(std::uint64_t max);
}  // namespace detail

// A flag holding a whole number of `target`'s type. CLI11 alone would wrap "-1" around in an
// unsigned field and read "010" as octal; this refuses anything outside the type's range, naming
// the flag, and reads the number as the configuration files do.
template <typename T>
CLI::Option* add_number_option(CLI::App& command, std::string names, T& target, std::string help) {
    using Number = typename detail::Unwrapped<T>::type;
    static_assert(std::is_unsigned_v<Number>);
    return command.add_option(std::move(names), target, std::move(help))
        ->transform(detail::whole_number_validator(std::numeric_limits<Number>::max()));
}

}  // namespace vexa::cli
