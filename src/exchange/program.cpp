#include "vexa/exchange/program.hpp"

#include <algorithm>

#include "support/errors.hpp"

namespace vexa::exchange {

Result<void> PlanProgramBuilder::append_scheduled_row(const Row& row) {
    if (row[0] != ROW_ENTRY_WORD) {
        return fail(ExchangeError::Schedule{"exchange row entry"});
    }
    const auto* end = std::ranges::find(row, ROW_RETURN_WORD);
    if (end == row.end()) {
        return fail(ExchangeError::Schedule{"exchange row return"});
    }
    // The body between entry and return, at most ROW_WORDS - 2 words, kept on the stack until
    // every check has passed.
    Row body{};
    const auto body_size = static_cast<std::size_t>(end - (row.begin() + 1));
    std::copy(row.begin() + 1, end, body.begin());
    const std::span<std::uint32_t> body_words(body.data(), body_size);

    if (event_cycles_ != 0) {
        // The row's times are absolute: its first timed word would end at `first_advance`, but
        // the tile has already spent `event_cycles_`, so that word waits only the difference.
        const auto first_timed = std::ranges::find_if(
            body_words, [](std::uint32_t word) { return instruction_advance(word) != 0; });
        if (first_timed == body_words.end()) {
            return fail(ExchangeError::Schedule{"exchange row has no timed event"});
        }
        const std::uint32_t first_advance = instruction_advance(*first_timed);
        if (event_cycles_ >= first_advance) {
            return fail(ExchangeError::Schedule{"overlapping tile exchange roles"});
        }
        VEXA_TRY(set_instruction_advance(*first_timed, first_advance - event_cycles_));
    }

    // `event_cycles_` is the sum of the advances of `words_`, so adding the body's sum gives the
    // sum over the whole program without walking it again.
    const auto body_cycles = plan_event_cycles(body_words);
    std::uint32_t total = 0;
    if (!body_cycles || __builtin_add_overflow(event_cycles_, *body_cycles, &total)) {
        return fail(ExchangeError::Schedule{"plan event horizon overflow"});
    }
    words_.insert(words_.end(), body_words.begin(), body_words.end());
    event_cycles_ = total;
    return {};
}

Result<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
    if (horizon < event_cycles_) {
        return fail(ExchangeError::Schedule{"plan horizon precedes tile events"});
    }
    const std::uint32_t padding = horizon - event_cycles_;
    if (padding != 0) {
        // A single delay word covers the padding; one that does not fit is refused rather than
        // truncated, which would end the program before the horizon.
        std::uint32_t wait = delay(0);
        VEXA_TRY(set_instruction_advance(wait, padding));
        words_.push_back(wait);
    }
    words_.push_back(ROW_RETURN_WORD);
    return std::move(words_);
}

}  // namespace vexa::exchange
