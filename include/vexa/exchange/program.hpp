// One tile's exchange program, concatenated from the rows the tile takes part in.
//
// Rows carry absolute times (cycle 0 is the start of the exchange step). The builder keeps them so:
// when a row is appended after earlier ones, the row's first timed word is shortened by the cycles
// already used, so every later word still starts at its planned cycle. `finish` pads the program to
// a horizon common to all tiles, so that every tile's program lasts exactly that many cycles.
//
//   PlanProgramBuilder builder;
//   if (auto ok = builder.append_scheduled_row(row); !ok) return std::unexpected(ok.error());
//   Result<std::vector<std::uint32_t>> program = std::move(builder).finish(horizon);
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/exchange/error.hpp"
#include "vexa/exchange/row.hpp"
#include "vexa/exchange/words.hpp"

namespace vexa::exchange {

class PlanProgramBuilder {
  public:
    // An empty program: the entry word alone, no cycles used.
    PlanProgramBuilder() = default;

    // Appends the body of `row` (its words between entry and return), which must start after the
    // cycles already used; fails with "exchange row entry", "exchange row return", "exchange row
    // has no timed event", "overlapping tile exchange roles", an advance rewrite error or "plan
    // event horizon overflow", and then leaves the builder unchanged.
    [[nodiscard]] Result<void> append_scheduled_row(const Row& row);

    // The cycles the words so far occupy.
    std::uint32_t event_cycles() const { return event_cycles_; }
    // The words so far (without the closing return word).
    const std::vector<std::uint32_t>& words() const { return words_; }

    // The program padded to `horizon` cycles and closed by the return word; fails with "plan
    // horizon precedes tile events" when horizon < event_cycles(), or "delay advance overflow"
    // when the padding does not fit one delay word.
    [[nodiscard]] Result<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

    bool operator==(const PlanProgramBuilder&) const = default;

  private:
    std::vector<std::uint32_t> words_{ROW_ENTRY_WORD};
    // Invariant: the sum of the advances of `words_`.
    std::uint32_t event_cycles_ = 0;
};

}  // namespace vexa::exchange
