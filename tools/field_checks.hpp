// Checks of a command's configuration against the limits of what it feeds, made before any work so
// that a refusal names the flag, its value and the limit:
//
//   FieldChecks checks;
//   checks.at_least("--rows", config.rows, 12).tile_count(config.tile_count, 2);
//   if (auto checked = checks.result(); !checked) { ... }   // "--rows is 0; it must be at least 12"
//
// The first broken limit is the one reported; the library's own checks stay behind these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace vexa::cli {

class FieldChecks {
  public:
    // Unless an earlier check failed, keeps "FLAG is VALUE; it must be LIMIT" when `holds` is false.
    FieldChecks& require(bool holds, std::string_view flag, std::string_view value,
                         std::string_view limit);

    FieldChecks& at_least(std::string_view flag, std::uint64_t value, std::uint64_t minimum);
    // `divisor_flag` names the field the divisor comes from, if any.
    FieldChecks& multiple_of(std::string_view flag, std::uint64_t value, std::uint64_t divisor,
                             std::string_view divisor_flag = {});
    // From `minimum` to the board's tiles.
    FieldChecks& tile_count(std::uint64_t value, std::uint64_t minimum);
    // A per-tile SRAM range [base, limit): not empty, on `alignment`, within the tile's data memory.
    FieldChecks& data_range(std::uint32_t base, std::uint32_t limit, std::uint32_t alignment);
    // The single-precision bit pattern of a layer norm's epsilon, which the kernel takes as a
    // whole number of 2^-30 units below 2^20.
    FieldChecks& epsilon(std::uint32_t bits);

    // The first failure as a command-line error.
    Outcome<void> result() const;

  private:
    std::optional<std::string> failure_;
};

}  // namespace vexa::cli
