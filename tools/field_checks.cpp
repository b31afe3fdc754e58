/*
 * Collects command-line field checks in a chain of calls that each return the same object. Only
 * the first requirement that fails is kept, and later ones are ignored. `result()` then turns that
 * message into a usage failure. The bounds come from the board's tile count, a tile's data memory
 * end and the kernel's epsilon range.
 */
#include "field_checks.hpp"

#include <bit>

#include "values.hpp"
#include "vexa/exchange/m420.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::cli {
namespace {

// Lowercase hex without padding; the do-while makes 0 print "0x0". Example: 255 gives "0xff".
std::string hex(std::uint64_t value) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), DIGITS[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + text;
}

}  // namespace

FieldChecks& FieldChecks::require(bool holds, std::string_view flag, std::string_view value,
                                  std::string_view limit) {
    // Only the first failure is recorded, so the message names the first requirement broken in
    // call order.
    if (!holds && !failure_) {
        failure_ =
            std::string(flag) + " is " + std::string(value) + "; it must be " + std::string(limit);
    }
    return *this;
}

FieldChecks& FieldChecks::at_least(std::string_view flag, std::uint64_t value,
                                   std::uint64_t minimum) {
    return require(value >= minimum, flag, std::to_string(value),
                   "at least " + std::to_string(minimum));
}

FieldChecks& FieldChecks::multiple_of(std::string_view flag, std::uint64_t value,
                                      std::uint64_t divisor, std::string_view divisor_flag) {
    std::string limit = "a multiple of " + std::to_string(divisor);
    if (!divisor_flag.empty()) {
        limit += " (" + std::string(divisor_flag) + ")";
    }
    // A zero divisor fails the check without dividing, thanks to the short circuit.
    return require(divisor != 0 && value % divisor == 0, flag, std::to_string(value), limit);
}

FieldChecks& FieldChecks::tile_count(std::uint64_t value, std::uint64_t minimum) {
    // A value below the minimum keeps the at_least message, because only the first failure is
    // recorded.
    at_least("--tile-count", value, minimum);
    return require(value <= exchange::M420_TILE_COUNT, "--tile-count", std::to_string(value),
                   "at most " + std::to_string(exchange::M420_TILE_COUNT) + ", the board's tiles");
}

FieldChecks& FieldChecks::data_range(std::uint32_t base, std::uint32_t limit,
                                     std::uint32_t alignment) {
    require(base < limit, "--data-base", hex(base), "below --data-limit (" + hex(limit) + ")");
    require(base % alignment == 0, "--data-base", hex(base),
            "a multiple of " + std::to_string(alignment));
    return require(limit <= VEXA21_DATA_LIMIT, "--data-limit", hex(limit),
                   "at most " + hex(VEXA21_DATA_LIMIT) + ", the end of a tile's data memory");
}

FieldChecks& FieldChecks::epsilon(std::uint32_t bits) {
    // The argument holds the float's bit pattern, which is reinterpreted as a float here.
    const float value = std::bit_cast<float>(bits);
    // The kernel's epsilon is round(value x 2^30), which must be from 1 to below 2^20.
    const double units = static_cast<double>(value) * 0x1p30;
    // Units in [0.5, 2^20 - 0.5) round to 1 through 2^20 - 1. Example: 2^-20 gives 1024 units.
    // Negative values and NaN fail, because their comparisons are false.
    return require(units >= 0.5 && units < 0x1p20 - 0.5, "--epsilon", decimal_text(value),
                   "at least 2^-31 (4.657e-10) and below 2^-10 - 2^-31 (0.00097656)");
}

// Success if no requirement failed; otherwise EXIT_USAGE with the first message.
Outcome<void> FieldChecks::result() const {
    if (failure_) {
        return bad_usage(*failure_);
    }
    return {};
}

}  // namespace vexa::cli
