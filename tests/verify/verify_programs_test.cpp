/*
 * Checks verify_programs, which compares lowered per-tile programs against the schedule they came
 * from, using a four-tile relay schedule as a fixture. The relay is lowered once for the m420
 * topology. Each table row then takes fresh copies of the schedule and programs, breaks one thing,
 * and expects a violation of a given kind placed at a given phase and tile. Lowered programs share
 * their exchange rows and compute commands through shared_ptr, so the editing helpers install new
 * arrays instead of writing through them; otherwise one case's damage would leak into the shared
 * original. A last test feeds malformed words, dangling steps and an oversized tile count and
 * expects a failing report rather than a crash.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

// Addresses are per tile, so several tiles can use the same HOME and STAGING values without
// sharing bytes.
constexpr std::uint32_t HOME = 0xa0000;
constexpr std::uint32_t STAGING = 0x52000;

// Tile 0 sends tensor 0 (64 bytes) to tile 1 in phase 0, and tile 1 relays it to tile 2 in the
// same phase; tile 1 reads it in phase 1 and writes tensor 1.
Schedule relay_schedule() {
    // Tile 3 has no transfers or commands, so its program is idle. The "idle compute step missing"
    // and "two programs sending as one tile" cases rely on that.
    Schedule schedule{.tile_count = 4};
    // Both transfers sit in one exchange phase, so tile 1 must relay bytes that arrive in that
    // same phase.
    schedule.phases.push_back(Phase::Exchange{{{0, 1, TensorId{0}, 64}, {1, 2, TensorId{0}, 64}}});
    schedule.phases.push_back(Phase::Compute{OpId{0},
                                             {{.tile = 1,
                                               .output = TensorId{1},
                                               .inputs = {TensorId{0}},
                                               .specialization = {.operation = "copy_u64"}}}});
    // Tile 2 gets a staging buffer even though no command reads tensor 0 there; each receiving
    // tile needs one.
    schedule.allocations = {
        home_allocation(TensorId{0}, 0, HOME, 64, 0, END_OF_PROGRAM),
        staging_allocation(TensorId{0}, 1, STAGING, 64, 0, 1),
        staging_allocation(TensorId{0}, 2, STAGING, 64, 0, 1),
        home_allocation(TensorId{1}, 1, HOME, 64, 0, END_OF_PROGRAM),
    };
    return schedule;
}

using Programs = std::vector<LoweredTileProgram>;

// Returns a copy of the row of step 0, with no checks. It assumes step 0 of that tile is an
// exchange step with a non-null row, which holds for unbroken lowered relay programs.
std::vector<std::uint32_t> exchange_words(const Programs& programs, std::uint16_t tile) {
    return *programs[tile].steps[0].exchange()->row;
}

// Replaces the shared pointer instead of editing the pointed-to vector. Copies of the lowered
// programs share that vector, so editing in place would corrupt the original reused by later
// cases. std::get throws if step 0 is not an exchange step.
void set_exchange_words(Programs& programs, std::uint16_t tile, std::vector<std::uint32_t> words) {
    auto& step = std::get<LoweredTileStep::Exchange>(programs[tile].steps[0].value);
    step.row = std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
}

// Rewrites the first word of `tile`'s exchange program that `matches` with `change`.
void rewrite_word(Programs& programs, std::uint16_t tile,
                  const std::function<bool(std::uint32_t)>& matches,
                  const std::function<std::uint32_t(std::uint32_t)>& change) {
    // If no word matches, the row is reinstalled unchanged and the case would not break anything.
    std::vector<std::uint32_t> words = exchange_words(programs, tile);
    for (std::uint32_t& word : words) {
        if (matches(word)) {
            word = change(word);
            break;
        }
    }
    set_exchange_words(programs, tile, std::move(words));
}

bool is_kind(std::uint32_t word, exchange::WordKind kind) {
    return exchange::word_kind(word) == kind;
}

// Copy-on-write for step 1's command: the copy is installed in place of the shared one, and the
// caller edits the copy through the returned reference. std::get throws unless step 1 is a compute
// step.
LoweredComputeCommand& compute_command(Programs& programs, std::uint16_t tile) {
    auto& step = std::get<LoweredTileStep::Compute>(programs[tile].steps[1].value);
    auto copy = std::make_shared<LoweredComputeCommand>(*step.command);
    step.command = copy;
    return *copy;
}

TEST(VerifyPrograms, TheLoweredRelayIsClean) {
    const Schedule schedule = relay_schedule();
    expect_lowers_verified(schedule);
}

// Each row breaks the lowered programs (or the schedule they are checked against) in one way; the
// report holds a violation of the expected kind naming the phase and tile.
TEST(VerifyPrograms, EachBrokenRuleIsReportedWithItsPhaseAndTile) {
    using K = ViolationKind;
    using exchange::WordKind;
    // phase and tile are optional so that whole-list mismatches, such as a missing program, can
    // expect nullopt.
    struct Case {
        const char* name;
        std::function<void(Schedule&, Programs&)> breaks;
        ViolationKind kind;
        std::optional<std::uint64_t> phase;
        std::optional<std::uint16_t> tile;
    };
    const std::vector<Case> cases = {
        {"a program missing", [](Schedule&, Programs& p) { p.pop_back(); }, K::ProgramListMismatch,
         std::nullopt, std::nullopt},
        {"a program labelled with another tile", [](Schedule&, Programs& p) { p[3].tile = 0; },
         K::ProgramListMismatch, std::nullopt, 0},
        {"an idle compute step missing", [](Schedule&, Programs& p) { p[3].steps.pop_back(); },
         K::LockstepMismatch, std::nullopt, 3},
        {"an opaque word in a program body",
         [](Schedule&, Programs& p) {
             // Only the first Delay word of tile 2 is replaced, by a value the test treats as not
             // being a valid word.
             rewrite_word(
                 p, 2, [](std::uint32_t w) { return is_kind(w, WordKind::Delay); },
                 [](std::uint32_t) { return 0x12345678u; });
         },
         K::MalformedExchangeProgram, 0, 2},
        {"a program without its return word",
         [](Schedule&, Programs& p) {
             // Dropping the last word removes tile 2's return word, because the helper returns the
             // row in order.
             auto words = exchange_words(p, 2);
             words.pop_back();
             set_exchange_words(p, 2, words);
         },
         K::MalformedExchangeProgram, 0, 2},
        {"a program one cycle longer than the others",
         [](Schedule&, Programs& p) {
             auto words = exchange_words(p, 2);
             // The extra delay(0) goes just before the final return word, so the program stays
             // well formed but runs one cycle longer, as the case name says.
             words.insert(words.end() - 1, exchange::delay(0));
             set_exchange_words(p, 2, words);
         },
         K::HorizonMismatch, 0, 2},
        {"a receive timed one cycle late",
         [](Schedule&, Programs& p) {
             // Adds 1u << 14 to tile 2's first XpicDelay word. By the case name, that makes the
             // receive one cycle late, so no send lines up with it.
             rewrite_word(
                 p, 2, [](std::uint32_t w) { return is_kind(w, WordKind::XpicDelay); },
                 [](std::uint32_t w) { return w + (1u << 14); });
         },
         K::ReceiveWithoutSender, 0, 2},
        {"a receive that takes fewer words than are sent",
         [](Schedule&, Programs& p) {
             rewrite_word(
                 p, 2,
                 [](std::uint32_t w) {
                     // Narrows the match to one particular XpicDelay word of tile 2 before the
                     // same change is applied, so a different receive is altered.
                     return is_kind(w, WordKind::XpicDelay) && (w & 0x1FFF) == 1600;
                 },
                 [](std::uint32_t w) { return w + (1u << 14); });
         },
         K::MalformedExchangeProgram, 0, 2},
        {"two programs sending as one tile", [](Schedule&, Programs& p) { p[3] = p[0]; },
         K::AmbiguousSender, 0, 1},
        {"a receiver left idle",
         [](Schedule&, Programs& p) {
             // These two rows apply the same breakage, silencing tile 2. They check two sides of
             // it: tile 1's relay send is left unreceived, and tile 2's scheduled transfer has no
             // lowered receive.
             set_exchange_words(p, 2, {INACTIVE_ROW.begin(), INACTIVE_ROW.end()});
         },
         K::UnreceivedSend, 0, 1},
        {"a transfer nobody receives",
         [](Schedule&, Programs& p) {
             set_exchange_words(p, 2, {INACTIVE_ROW.begin(), INACTIVE_ROW.end()});
         },
         K::TransferNotLowered, 0, 2},
        {"a receive the schedule does not ask for",
         [](Schedule& s, Programs&) { s.phases[0].exchange()->transfers.pop_back(); },
         K::UnexpectedReceive, 0, 2},
        {"a transfer larger than the words moved",
         [](Schedule& s, Programs&) { s.phases[0].exchange()->transfers[1].bytes = 128; },
         K::CountMismatch, 0, 2},
        {"a send reading the wrong address",
         [](Schedule&, Programs& p) {
             // Alters tile 0's first Send word by adding 0x10u << 3. By the case name, the send
             // now reads from an address that does not match the home allocation.
             rewrite_word(
                 p, 0, [](std::uint32_t w) { return is_kind(w, WordKind::Send); },
                 [](std::uint32_t w) { return w + (0x10u << 3); });
         },
         K::SendAddressMismatch, 0, 0},
        {"a receive landing outside the staging buffer",
         [](Schedule& s, Programs&) { s.allocations[2].address = STAGING + 0x100; },
         K::ReceiveAddressMismatch, 0, 2},
        {"a relay sending a buffer the epoch never filled",
         [](Schedule& s, Programs& p) {
             // Tile 1 receives into a second staging buffer and relays the first.
             s.allocations.push_back(staging_allocation(TensorId{0}, 1, STAGING + 0x100, 64, 0, 1));
             // Adds 0x40 to tile 1's first PicDelay word. By the case comment, this makes the
             // relay send from the buffer that was not received into this epoch.
             rewrite_word(
                 p, 1, [](std::uint32_t w) { return is_kind(w, WordKind::PicDelay); },
                 [](std::uint32_t w) { return w + 0x40; });
         },
         K::RelayBeforeArrival, 0, 1},
        {"a compute step for another output",
         [](Schedule&, Programs& p) { compute_command(p, 1).output = TensorId{5}; },
         K::ComputeStepMismatch, 1, 1},
        {"a compute step reading the wrong address",
         [](Schedule&, Programs& p) { compute_command(p, 1).input_addresses[0] = STAGING + 4; },
         K::ComputeAddressMismatch, 1, 1},
        {"a compute step writing the wrong address",
         [](Schedule&, Programs& p) { compute_command(p, 1).output_address = HOME + 4; },
         K::ComputeAddressMismatch, 1, 1},
    };
    // Lowered once and copied for every case below. Because the copies share arrays, the helpers
    // above replace them instead of editing them.
    const Schedule original = relay_schedule();
    const auto lowered = lower_tile_programs(original, exchange::Topology::m420());
    ASSERT_TRUE(lowered.has_value()) << lowered.error();
    for (const Case& c : cases) {
        Schedule schedule = original;
        Programs programs = *lowered;
        c.breaks(schedule, programs);
        const VerifyReport report = verify_programs(schedule, programs, exchange::Topology::m420());
        // ASSERT ends the whole loop at the first case that finds no violation of its kind; the
        // streamed name identifies that case.
        ASSERT_GT(report.count(c.kind), 0u) << c.name << '\n' << report;
        bool placed = false;
        for (const Violation& v : report.violations) {
            // Kind, phase and tile must all match on one violation. Optional comparison makes
            // nullopt equal only nullopt.
            placed = placed || (v.kind == c.kind && v.phase == c.phase && v.tile == c.tile);
        }
        EXPECT_TRUE(placed) << c.name << '\n' << report;
    }
}

TEST(VerifyPrograms, AnyWordsGiveAReportNotACrash) {
    const Schedule schedule = relay_schedule();
    auto lowered = lower_tile_programs(schedule, exchange::Topology::m420());
    ASSERT_TRUE(lowered.has_value());
    Programs programs = *lowered;
    // Each garbage row in turn replaces tile 2's row and must give a failing report. The rows
    // range from an empty array to words with extreme field values and raw all-ones and zero
    // words.
    const std::vector<std::vector<std::uint32_t>> garbage = {
        {},
        {exchange::ROW_ENTRY_WORD},
        {exchange::ROW_ENTRY_WORD, exchange::send_off(5, 3, 0), exchange::ROW_RETURN_WORD},
        {exchange::ROW_ENTRY_WORD, exchange::delay_pic(1, 0, 0x14000), exchange::ROW_RETURN_WORD},
        {exchange::ROW_ENTRY_WORD, exchange::delay_xpic(4095, 1, 0x1FFF),
         exchange::delay_xpic(4095, 0, 1600), exchange::delay_pic(127, 1, 0x3FFFF),
         exchange::ROW_RETURN_WORD},
        {exchange::ROW_ENTRY_WORD, 0xFFFFFFFF, 0, exchange::ROW_RETURN_WORD},
    };
    for (const auto& words : garbage) {
        // The same programs are reused across rows; each pass overwrites tile 2's row. After the
        // loop, tile 2 keeps the last garbage row.
        set_exchange_words(programs, 2, words);
        EXPECT_FALSE(verify_programs(schedule, programs, exchange::Topology::m420()).ok());
    }
    // Null shared arrays, steps naming phases the schedule lacks, and more tiles than the board.
    programs[1].steps.push_back(LoweredTileStep::Exchange{7, 0, nullptr});
    programs[2].steps.push_back(LoweredTileStep::Compute{nullptr});
    programs[3].steps.push_back(LoweredTileStep::IdleCompute{OpId{0}, 99});
    EXPECT_FALSE(verify_programs(schedule, programs, exchange::Topology::m420()).ok());
    Schedule wide = schedule;
    // Two thousand tiles exceed what the m420 topology has, by the comment above. Each program
    // gets its own copy of tile 0's row, labelled with its own tile.
    wide.tile_count = 2000;
    Programs many(2000);
    for (std::uint16_t tile = 0; tile < 2000; ++tile) {
        many[tile].tile = tile;
        many[tile].steps.push_back(LoweredTileStep::Exchange{
            0, 0, std::make_shared<const std::vector<std::uint32_t>>(exchange_words(*lowered, 0))});
    }
    EXPECT_FALSE(verify_programs(wide, many, exchange::Topology::m420()).ok());
}

}  // namespace
}  // namespace vexa
