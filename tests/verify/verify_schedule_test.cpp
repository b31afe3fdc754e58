/*
 * Checks verify_schedule against a small four-tile schedule in which tile 0 sends tensor 0 to tile
 * 1, which then computes tensor 1 from it. broken_rules lists single breakages of that schedule,
 * each with the violation kind and the phase, tile and tensor the first violation must name. Two
 * tests use the list: one checks each report on its own, and the other checks that reports are
 * unchanged when every tensor id is remapped by spread. Further tests show that all violations are
 * listed and show their one-line text format. Others show which byte sharing is accepted: sharing
 * at different times, nested aliases, views over staged parts, buffers first written late, and
 * relays within one phase. A fuzz test ends the file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "verify_testing.hpp"
#include "vexa/compiler.hpp"

namespace vexa {
namespace {

constexpr std::uint32_t HOME = 0xa0000;
constexpr std::uint32_t STAGING = 0x52000;

// Tile 0 sends tensor 0 (64 bytes) to tile 1 in phase 0; tile 1 reads it in phase 1 and writes
// tensor 1.
Schedule small_schedule() {
    Schedule schedule{.tile_count = 4};
    // A layout entry for tensor 0 on tile 0. The case "layout on a tile beyond the tile count"
    // appends to its tile list.
    schedule.layouts.push_back({TensorId{0}, {0}, Sharding::Replicated, 16});
    schedule.phases.push_back(Phase::Exchange{{{0, 1, TensorId{0}, 64}}});
    schedule.phases.push_back(Phase::Compute{OpId{0},
                                             {{.tile = 1,
                                               .output = TensorId{1},
                                               .inputs = {TensorId{0}},
                                               .specialization = {.operation = "copy_u64"}}}});
    // Tile 1's staging buffer is recorded live [0, 1), yet phase 1's command may read it. The
    // "ended before its phase" case shows that a phase 2 read is refused.
    schedule.allocations = {
        home_allocation(TensorId{0}, 0, HOME, 64, 0, END_OF_PROGRAM),
        staging_allocation(TensorId{0}, 1, STAGING, 64, 0, 1),
        home_allocation(TensorId{1}, 1, HOME, 64, 0, END_OF_PROGRAM),
    };
    return schedule;
}

// Both helpers assume phase 0 is the exchange and phase 1 the compute phase, and dereference
// without checks. A breakage that reorders phases must not call them afterwards.
Phase::Exchange& exchange_of(Schedule& schedule) {
    return *schedule.phases[0].exchange();
}

KernelCommand& command_of(Schedule& schedule) {
    return schedule.phases[1].compute()->commands[0];
}

// A clean report prints exactly one line, "no violations".
TEST(VerifySchedule, TheSmallScheduleIsClean) {
    EXPECT_TRUE(verified(verify_schedule(small_schedule())));
    EXPECT_EQ(to_string(verify_schedule(small_schedule())), "no violations\n");
}

// One way to break exactly one rule of the small schedule, and the violation that shows it.
struct BrokenRule {
    const char* name;
    std::function<void(Schedule&)> breaks;
    ViolationKind kind;
    std::optional<std::uint64_t> phase;
    std::uint16_t tile;
    std::uint64_t tensor;
};

std::vector<BrokenRule> broken_rules() {
    using K = ViolationKind;
    return {
        {"allocation tile beyond the tile count",
         [](Schedule& s) {
             // With tile_count 4, the valid tiles are 0 to 3, so tile 4 is the first one out of
             // range.
             s.allocations.push_back(home_allocation(TensorId{2}, 4, HOME, 64, 0, 1));
         },
         K::AllocationTileOutOfRange, std::nullopt, 4, 2},
        {"zero-byte allocation",
         [](Schedule& s) {
             s.allocations.push_back(home_allocation(TensorId{2}, 2, HOME, 0, 0, 1));
         },
         K::EmptyAllocation, std::nullopt, 2, 2},
        {"allocation past the data limit",
         [](Schedule& s) {
             // The region ends at 0xe7ff0 + 0x20 = 0xe8010, past the data limit, per the case
             // name.
             s.allocations.push_back(home_allocation(TensorId{2}, 2, 0xe7ff0, 0x20, 0, 1));
         },
         K::AllocationOutsideSram, std::nullopt, 2, 2},
        {"allocation whose end overflows 32 bits",
         [](Schedule& s) {
             // 0xfffffff0 + 0x20 is 0x1_0000_0010. Truncated to 32 bits, that is 0x10, which looks
             // small, so the check must catch the wrap rather than compare a wrapped end.
             s.allocations.push_back(home_allocation(TensorId{2}, 2, 0xfffffff0, 0x20, 0, 1));
         },
         K::AllocationOutsideSram, std::nullopt, 2, 2},
        {"staging buffer past the exchange window",
         [](Schedule& s) { s.allocations[1].address = 0x57fe0; }, K::StagingOutsideExchangeWindow,
         std::nullopt, 1, 0},
        {"staging buffer of a compute phase",
         [](Schedule& s) {
             // The staging buffer starts at phase 1, a compute phase, so the report names phase 1.
             s.allocations.push_back(staging_allocation(TensorId{2}, 2, 0x50000, 64, 1, 2));
         },
         K::StagingPhaseNotExchange, 1, 2, 2},
        {"empty lifetime",
         [](Schedule& s) {
             // A lifetime of [3, 3) and the reversed [5, 3) in the next row are both reported as
             // EmptyLifetime.
             s.allocations.push_back(home_allocation(TensorId{2}, 2, HOME, 64, 3, 3));
         },
         K::EmptyLifetime, std::nullopt, 2, 2},
        {"reversed lifetime",
         [](Schedule& s) {
             s.allocations.push_back(home_allocation(TensorId{2}, 2, HOME, 64, 5, 3));
         },
         K::EmptyLifetime, std::nullopt, 2, 2},
        {"two live regions sharing bytes",
         [](Schedule& s) {
             // [HOME + 32, HOME + 96) overlaps tensor 1's [HOME, HOME + 64) on tile 1 by 32 bytes.
             // It is not nested inside it, and the report names phase 0, the first phase both
             // regions are live.
             s.allocations.push_back(
                 home_allocation(TensorId{2}, 1, HOME + 32, 64, 0, END_OF_PROGRAM));
         },
         K::OverlappingAllocations, 0, 1, 2},
        {"a region taking the bytes of a staging buffer its phase still reads",
         [](Schedule& s) {
             // This home starts in phase 1, while phase 1's command still reads tile 1's staging
             // bytes at the same address.
             s.allocations.push_back(home_allocation(TensorId{2}, 1, STAGING, 64, 1, 2));
         },
         K::OverlappingAllocations, 1, 1, 2},
        {"layout on a tile beyond the tile count",
         [](Schedule& s) { s.layouts[0].tiles.push_back(9); }, K::LayoutTileOutOfRange,
         std::nullopt, 9, 0},
        {"transfer to a tile beyond the tile count",
         [](Schedule& s) {
             exchange_of(s).transfers.push_back({0, 7, TensorId{0}, 64});
         },
         K::TransferTileOutOfRange, 0, 7, 0},
        {"transfer to its own tile",
         [](Schedule& s) {
             exchange_of(s).transfers.push_back({0, 0, TensorId{0}, 64});
         },
         K::SelfTransfer, 0, 0, 0},
        {"transfer of part of a word", [](Schedule& s) { exchange_of(s).transfers[0].bytes = 62; },
         K::TransferNotWholeWords, 0, 1, 0},
        {"transfer of no bytes", [](Schedule& s) { exchange_of(s).transfers[0].bytes = 0; },
         K::TransferNotWholeWords, 0, 1, 0},
        {"transfer above one transfer's limit",
         [](Schedule& s) {
             exchange_of(s).transfers[0].bytes = exchange::MAX_TRANSFER_BYTES + 4;
             // The staging buffer is grown with the transfer so that StagingTooSmall does not
             // fire. The test allows only the expected kind and reads of wrong data.
             s.allocations[1].size = exchange::MAX_TRANSFER_BYTES + 4;
         },
         K::TransferTooLarge, 0, 1, 0},
        {"transfer from a tile without the tensor",
         [](Schedule& s) {
             exchange_of(s).transfers.push_back({2, 3, TensorId{0}, 64});
             // Tile 3 gets a staging buffer so that the only fault left is the source, tile 2,
             // which has no allocation of tensor 0.
             s.allocations.push_back(staging_allocation(TensorId{0}, 3, STAGING, 64, 0, 1));
         },
         K::MissingSource, 0, 2, 0},
        {"transfer from a home that ended before the phase",
         [](Schedule& s) {
             // Inserting a compute phase moves the exchange to phase 1. The allocations are
             // rewritten to match, leaving tile 0's home live only for [0, 1), so it has ended by
             // phase 1.
             s.phases.insert(s.phases.begin(), Phase::Compute{OpId{0}, {}});
             s.allocations = {home_allocation(TensorId{0}, 0, HOME, 64, 0, 1),
                              staging_allocation(TensorId{0}, 1, STAGING, 64, 1, 2),
                              home_allocation(TensorId{1}, 1, HOME, 64, 0, END_OF_PROGRAM)};
         },
         K::MissingSource, 1, 0, 0},
        {"a ring of relays that no holder feeds",
         [](Schedule& s) {
             // Tiles 2 and 3 each hold tensor 0 only in a staging buffer that the other fills.
             // Neither transfer is fed, and the first listed sender, tile 2, is named.
             exchange_of(s).transfers.push_back({2, 3, TensorId{0}, 64});
             exchange_of(s).transfers.push_back({3, 2, TensorId{0}, 64});
             s.allocations.push_back(staging_allocation(TensorId{0}, 2, STAGING, 64, 0, 1));
             s.allocations.push_back(staging_allocation(TensorId{0}, 3, STAGING, 64, 0, 1));
         },
         K::MissingSource, 0, 2, 0},
        {"transfer without a staging buffer",
         [](Schedule& s) {
             exchange_of(s).transfers.push_back({0, 2, TensorId{0}, 64});
         },
         K::MissingStaging, 0, 2, 0},
        {"staging buffer smaller than the transfer",
         [](Schedule& s) { s.allocations[1].size = 32; }, K::StagingTooSmall, 0, 1, 0},
        {"one destination region written twice",
         [](Schedule& s) {
             // Tile 2 gets its own home of tensor 0 and sends it to tile 1, which already receives
             // from tile 0 into the same staging buffer.
             s.allocations.push_back(home_allocation(TensorId{0}, 2, HOME, 64, 0, END_OF_PROGRAM));
             exchange_of(s).transfers.push_back({2, 1, TensorId{0}, 64});
         },
         K::DestinationWrittenTwice, 0, 1, 0},
        {"transfer from a home off a word boundary",
         [](Schedule& s) { s.allocations[0].address = HOME + 2; }, K::UnalignedTransferStorage, 0,
         0, 0},
        {"transfer into a staging buffer off a word boundary",
         [](Schedule& s) { s.allocations[1].address = STAGING + 6; }, K::UnalignedTransferStorage,
         0, 1, 0},
        {"command on a tile beyond the tile count", [](Schedule& s) { command_of(s).tile = 5; },
         K::CommandTileOutOfRange, 1, 5, 1},
        {"command writing a tensor without a home",
         [](Schedule& s) { command_of(s).output = TensorId{3}; }, K::OutputNotResident, 1, 1, 3},
        {"command writing a tensor its tile holds only in a staging buffer",
         [](Schedule& s) { command_of(s).output = TensorId{0}; }, K::OutputNotResident, 1, 1, 0},
        {"command writing a tensor whose first home is not live, though a later one is",
         [](Schedule& s) {
             // Inserted at the front, so it is the first home of tensor 1 listed for tile 1. The
             // expected violation shows the check goes by that first home, and the later live one
             // does not satisfy it.
             s.allocations.insert(s.allocations.begin(),
                                  home_allocation(TensorId{1}, 1, HOME + 0x100, 64, 2, 3));
         },
         K::OutputNotResident, 1, 1, 1},
        {"command reading a tensor its tile does not hold",
         [](Schedule& s) { command_of(s).inputs.push_back(TensorId{3}); }, K::InputNotResident, 1,
         1, 3},
        {"command reading a staging buffer that ended before its phase",
         [](Schedule& s) {
             // A copy of phase 1's command becomes phase 2, by which point tile 1's staging buffer
             // for tensor 0 is no longer live.
             s.phases.push_back(Phase::Compute{OpId{2}, {command_of(s)}});
         },
         K::InputNotResident, 2, 1, 0},
    };
}

// Each row breaks exactly one rule of the small schedule; the report holds only violations of
// that kind and the reads of wrong data that the broken rule causes, and the first names the
// phase, tile and tensor involved.
TEST(VerifySchedule, EachBrokenRuleIsReportedWithItsPhaseTileAndTensor) {
    for (const BrokenRule& c : broken_rules()) {
        Schedule schedule = small_schedule();
        c.breaks(schedule);
        const VerifyReport report = verify_schedule(schedule);
        // A failing report is required before front() is taken below.
        ASSERT_FALSE(report.ok()) << c.name;
        const std::size_t reads_of_wrong_data = report.count(ViolationKind::ReadOfUnwrittenBytes) +
                                                report.count(ViolationKind::ReadOfOtherData);
        // Reads of unwritten or other data may follow from the broken rule. Every other violation
        // must be of the expected kind.
        EXPECT_EQ(report.count(c.kind) + reads_of_wrong_data, report.violations.size())
            << c.name << '\n'
            << report;
        const Violation& first = report.violations.front();
        EXPECT_EQ(first.phase, c.phase) << c.name << '\n' << report;
        EXPECT_EQ(first.tile, c.tile) << c.name << '\n' << report;
        EXPECT_EQ(first.tensor, TensorId{c.tensor}) << c.name << '\n' << report;
    }
}

// An odd multiplier maps ids one to one and spreads them over the whole 64-bit range.
TensorId spread(TensorId tensor) {
    // The arithmetic wraps modulo 2^64, and the added constant moves even id 0.
    return TensorId{tensor.value * 0x9E3779B97F4A7C15u + 0x1234567};
}

// Every tensor id is rewritten: layouts, allocations, transfers, and compute outputs and inputs.
// The loop dereferences compute() for every non-exchange phase.
Schedule with_spread_ids(Schedule schedule) {
    for (Layout& layout : schedule.layouts) {
        layout.tensor = spread(layout.tensor);
    }
    for (Allocation& allocation : schedule.allocations) {
        allocation.tensor = spread(allocation.tensor);
    }
    for (Phase& phase : schedule.phases) {
        if (auto* exchange = phase.exchange()) {
            for (Transfer& transfer : exchange->transfers) {
                transfer.tensor = spread(transfer.tensor);
            }
            continue;
        }
        for (KernelCommand& command : phase.compute()->commands) {
            command.output = spread(command.output);
            for (TensorId& input : command.inputs) {
                input = spread(input);
            }
        }
    }
    return schedule;
}

// Tensor ids far apart, as a caller may number them, are looked up as well as ids handed out in
// order: every broken rule gives the same violations with the renumbered tensors.
TEST(VerifySchedule, ReportsTheSameWhateverNumbersTheTensorsCarry) {
    EXPECT_TRUE(verified(verify_schedule(with_spread_ids(small_schedule()))));
    for (const BrokenRule& c : broken_rules()) {
        Schedule schedule = small_schedule();
        c.breaks(schedule);
        const VerifyReport in_order = verify_schedule(schedule);
        const VerifyReport spread_out = verify_schedule(with_spread_ids(schedule));
        // Violations are compared pairwise in order, so renumbering must not reorder the report,
        // and tensors must map through spread.
        ASSERT_EQ(spread_out.violations.size(), in_order.violations.size()) << c.name << '\n'
                                                                            << spread_out;
        for (std::size_t i = 0; i < in_order.violations.size(); ++i) {
            const Violation& expected = in_order.violations[i];
            const Violation& found = spread_out.violations[i];
            EXPECT_EQ(found.kind, expected.kind) << c.name;
            EXPECT_EQ(found.phase, expected.phase) << c.name;
            EXPECT_EQ(found.tile, expected.tile) << c.name;
            EXPECT_EQ(found.address, expected.address) << c.name;
            EXPECT_EQ(found.tensor, expected.tensor.transform(spread)) << c.name;
        }
    }
}

TEST(VerifySchedule, ListsEveryViolationNotJustTheFirst) {
    Schedule schedule = small_schedule();
    // One allocation carries three faults (tile 9, zero size, lifetime [4, 2)) and each is counted
    // once. The 6-byte transfer to tile 2 has no staging buffer there, yet the total of five shows
    // it is reported only as not whole words.
    schedule.allocations.push_back(home_allocation(TensorId{2}, 9, HOME, 0, 4, 2));
    exchange_of(schedule).transfers.push_back({0, 2, TensorId{0}, 6});
    command_of(schedule).inputs.push_back(TensorId{7});
    const VerifyReport report = verify_schedule(schedule);
    EXPECT_EQ(report.count(ViolationKind::AllocationTileOutOfRange), 1u) << report;
    EXPECT_EQ(report.count(ViolationKind::EmptyAllocation), 1u) << report;
    EXPECT_EQ(report.count(ViolationKind::EmptyLifetime), 1u) << report;
    EXPECT_EQ(report.count(ViolationKind::TransferNotWholeWords), 1u) << report;
    EXPECT_EQ(report.count(ViolationKind::InputNotResident), 1u) << report;
    EXPECT_EQ(report.violations.size(), 5u) << report;
}

TEST(VerifySchedule, ViolationsPrintOnOneLineWithTheirPlace) {
    Schedule schedule = small_schedule();
    schedule.allocations.push_back(
        home_allocation(TensorId{2}, 1, HOME + 32, 64, 0, END_OF_PROGRAM));
    EXPECT_EQ(to_string(verify_schedule(schedule)),
              "OverlappingAllocations phase 0 tile 1 tensor TensorId(2) address 0xa0020: "
              "TensorId(2) [0xa0020, 0xa0060) live [0, end) shares bytes with TensorId(1) "
              "[0xa0000, 0xa0040) live [0, end) while both are in use\n");
}

// Tile 0's home now ends at 1, so tensor 2's record from 1 shares its bytes only at another time.
TEST(VerifySchedule, AcceptsRegionsThatShareBytesAtDifferentTimes) {
    Schedule schedule = small_schedule();
    // The same bytes for phases [2, 3), after tensor 0's home on tile 0 has ended.
    schedule.allocations[0].live_until = 1;
    schedule.allocations.push_back(home_allocation(TensorId{2}, 0, HOME, 64, 1, 3));
    // The staging bytes again once phase 1 has read them.
    schedule.allocations.push_back(home_allocation(TensorId{3}, 1, STAGING, 64, 2, 3));
    EXPECT_TRUE(verified(verify_schedule(schedule)));
}

TEST(VerifySchedule, AcceptsHomeAliasesNestedInTheirContainer) {
    Schedule schedule = small_schedule();
    // A resident slice inside tensor 1's home, and a one-phase view of the whole of it.
    schedule.allocations.push_back(
        home_allocation(TensorId{2}, 1, HOME + 16, 32, 0, END_OF_PROGRAM));
    // A zero-width record [1, 1) nested in a region live at phase 1 is accepted as a view for that
    // phase, and phase 1's command writes through it.
    schedule.allocations.push_back(home_allocation(TensorId{3}, 1, HOME, 64, 1, 1));
    command_of(schedule).output = TensorId{3};
    EXPECT_TRUE(verified(verify_schedule(schedule)));
    // Callers that know their schedule has no aliases can refuse them.
    EXPECT_EQ(verify_schedule(schedule, {.allow_nested_home_aliases = false})
                  .count(ViolationKind::OverlappingAllocations),
              1u);

    // A view of staging bytes whose lifetime has ended holds nothing: an empty lifetime.
    schedule.allocations.push_back(home_allocation(TensorId{4}, 1, STAGING, 64, 1, 1));
    // The same zero-width record over tile 1's staging bytes is refused, because that buffer's
    // record has ended by phase 1.
    const VerifyReport report = verify_schedule(schedule);
    EXPECT_EQ(report.count(ViolationKind::EmptyLifetime), 1u) << report;
    EXPECT_EQ(report.violations.size(), 1u) << report;
}

// A block that arrives in two parts is read whole through a one-phase view over both staging
// buffers; the view holds only while every part it covers is still live.
TEST(VerifySchedule, AcceptsAViewOverStagedPartsOnlyWhileEveryPartIsLive) {
    Schedule schedule = small_schedule();
    exchange_of(schedule).transfers = {{0, 1, TensorId{5}, 32}, {0, 1, TensorId{6}, 32}};
    // Tensors 5 and 6 are zero-width views [0, 0) over the two halves of tile 0's home, so phase
    // 0's transfers have sources. Tile 1's view of tensor 0 at STAGING covers both staged parts,
    // which are live [0, 2).
    schedule.allocations = {
        home_allocation(TensorId{0}, 0, HOME, 64, 0, END_OF_PROGRAM),
        home_allocation(TensorId{5}, 0, HOME, 32, 0, 0),
        home_allocation(TensorId{6}, 0, HOME + 32, 32, 0, 0),
        staging_allocation(TensorId{5}, 1, STAGING, 32, 0, 2),
        staging_allocation(TensorId{6}, 1, STAGING + 32, 32, 0, 2),
        home_allocation(TensorId{0}, 1, STAGING, 64, 1, 1),
        home_allocation(TensorId{1}, 1, HOME, 64, 0, END_OF_PROGRAM),
    };
    EXPECT_TRUE(verified(verify_schedule(schedule)));

    // Part 6 now ends at 1, so the phase 1 view no longer covers live bytes.
    schedule.allocations[4].live_until = 1;
    const VerifyReport report = verify_schedule(schedule);
    EXPECT_EQ(report.count(ViolationKind::EmptyLifetime), 1u) << report;
}

// A buffer reused at fixed addresses, recorded from phase 0 but first written by a kernel, is in
// use only from that write: later layers of a chain may record it so.
TEST(VerifySchedule, AcceptsABufferRecordedFromPhaseZeroThatAKernelFirstWritesLater) {
    Schedule schedule = small_schedule();
    // Tensors 3 and 2 share bytes during [0, 3) by record, but are first written in phases 2
    // and 3.
    schedule.allocations.push_back(home_allocation(TensorId{3}, 2, HOME, 64, 0, 3));
    // On tile 2, [HOME + 32, HOME + 64) belongs to both records. Each init command has no inputs,
    // so each tensor is in use only from its own write, in phase 2 and phase 3.
    schedule.allocations.push_back(home_allocation(TensorId{2}, 2, HOME + 32, 64, 0, 5));
    schedule.phases.push_back(Phase::Compute{
        OpId{2}, {{.tile = 2, .output = TensorId{3}, .specialization = {.operation = "init"}}}});
    schedule.phases.push_back(Phase::Compute{
        OpId{3}, {{.tile = 2, .output = TensorId{2}, .specialization = {.operation = "init"}}}});
    EXPECT_TRUE(verified(verify_schedule(schedule)));

    // Read before it is written, its contents matter from the recorded start: a conflict.
    schedule.phases[2].compute()->commands[0].inputs.push_back(TensorId{2});
    const VerifyReport report = verify_schedule(schedule);
    EXPECT_EQ(report.count(ViolationKind::OverlappingAllocations), 1u) << report;
}

TEST(VerifySchedule, AcceptsARelayThroughAStagingBufferOfTheSamePhase) {
    // Tile 0 -> 1 -> 2 -> 3, the relays listed before the transfer that feeds them.
    Schedule schedule = small_schedule();
    auto& transfers = exchange_of(schedule).transfers;
    // The relays are inserted ahead of the 0 to 1 transfer, so the check must not depend on
    // listing order within the phase.
    transfers.insert(transfers.begin(), {{2, 3, TensorId{0}, 64}, {1, 2, TensorId{0}, 64}});
    for (std::uint16_t tile : {2, 3}) {
        schedule.allocations.push_back(staging_allocation(TensorId{0}, tile, STAGING, 64, 0, 1));
    }
    EXPECT_TRUE(verified(verify_schedule(schedule)));
    expect_lowers_verified(schedule);
}

TEST(VerifySchedule, AnySchedulesGiveAReportNotACrash) {
    // tile_count 0 puts every tile out of range. The rest of the schedule uses maximal ids,
    // addresses and sizes, and lifetimes running from END_OF_PROGRAM to 0.
    Schedule schedule{.tile_count = 0};
    schedule.phases.push_back(Phase::Exchange{{{65535, 65535, TensorId{~0ull}, 0xffffffff}}});
    schedule.phases.push_back(Phase::Compute{
        OpId{0}, {{.tile = 65535, .output = TensorId{~0ull}, .inputs = {TensorId{5}}}}});
    schedule.allocations.push_back({TensorId{~0ull}, 65535, 0xffffffff, 0xffffffff, END_OF_PROGRAM,
                                    0, AllocationKind::ExchangeStaging{END_OF_PROGRAM}});
    schedule.allocations.push_back({TensorId{~0ull}, 65535, 0xffffffff, 0xffffffff, 0,
                                    END_OF_PROGRAM,
                                    AllocationKind::ExchangeStaging{END_OF_PROGRAM}});
    const VerifyReport report = verify_schedule(schedule);
    EXPECT_FALSE(report.ok());
    // A default-constructed schedule, with nothing in it, reports no violations.
    EXPECT_EQ(verify_schedule(Schedule{}).violations.size(), 0u);
}

}  // namespace
}  // namespace vexa
