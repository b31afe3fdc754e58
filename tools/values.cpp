/*
 * Parses and prints the tool's numeric values. Whole numbers all go through one text parser. Flags
 * (through the CLI11 validator) and JSON fields (through whole_number_from_json) therefore accept
 * the same decimal and 0x forms with the same upper bound. Decimal fractions come from JSON
 * numbers or strings and must be finite.
 */
#include "values.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace vexa::cli {

std::expected<std::uint64_t, std::string> whole_number(std::string_view text, std::uint64_t max) {
    const std::string range = "a whole number from 0 to " + std::to_string(max);
    // Only a 0x or 0X prefix selects base 16; "010" stays decimal ten.
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number, hex ? 16 : 10);
    // std::from_chars into an unsigned type takes no sign, so "-1" is refused here as malformed,
    // as are "", a bare "0x" and trailing text such as "12a".
    if (first == last || end != last || error == std::errc::invalid_argument) {
        return std::unexpected("\"" + std::string(text) + "\" is not " + range);
    }
    // This branch handles text that is well formed but too large, such as "300" with max 255; its
    // message does not quote the text.
    if (error == std::errc::result_out_of_range || number > max) {
        return std::unexpected(std::string(text) + " is not " + range);
    }
    return number;
}

std::expected<std::uint64_t, std::string> whole_number_from_json(const nlohmann::json& value,
                                                                 std::uint64_t max) {
    if (value.is_number_unsigned()) {
        // Unsigned numbers are turned back into text so the max check stays in one place. Negative
        // or fractional JSON numbers fall through to the error below.
        return whole_number(std::to_string(value.get<std::uint64_t>()), max);
    }
    if (value.is_string()) {
        return whole_number(value.get_ref<const std::string&>(), max);
    }
    return std::unexpected(value.dump() + " is not a whole number from 0 to " +
                           std::to_string(max));
}

std::expected<double, std::string> decimal_number(const nlohmann::json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    const std::string not_decimal = value.dump() + " is not a decimal number such as 1e-5";
    if (!value.is_string()) {
        return std::unexpected(not_decimal);
    }
    const std::string& text = value.get_ref<const std::string&>();
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars reads "inf" and "nan", which isfinite then refuses. "1e999" fails with
    // result_out_of_range, and a leading space or '+' is refused.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(number)) {
        return std::unexpected(not_decimal);
    }
    return number;
}

std::string decimal_text(float value) {
    std::array<char, 32> buffer{};
    // With no format given, to_chars writes the shortest text that reads back to the same float,
    // so 0.1f gives "0.1". 32 characters is more than any float needs.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

namespace detail {

// Rewrites the flag's text as plain decimal, which CLI11's own conversion reads exactly.
CLI::Validator whole_number_validator(std::uint64_t max) {
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            auto number = whole_number(text, max);
            if (!number) {
                return number.error();
            }
            text = std::to_string(*number);
            return {};
        },
        "");
}

}  // namespace detail
}  // namespace vexa::cli
