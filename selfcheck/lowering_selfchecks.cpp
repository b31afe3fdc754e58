// Self-checks of schedule lowering: exchange group scheduling, exchange encoding on one timeline,
// and per-tile programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

using exchange::ROW_ENTRY_WORD;
using exchange::ROW_RETURN_WORD;
using exchange::Topology;

// Builds small exchange schedules, lowers them with lower_exchanges against Topology::m420, and
// checks the resulting groups, per-tile row programs and costs. The helpers make transfers with
// their home and staging allocations. single_exchange wraps transfers in one exchange phase, and
// only_epoch unwraps the single phase and epoch that most tests expect.
// expect_well_formed_programs then checks each tile's program shape and that the longest program's
// cycle count equals the epoch's estimated cycles. The tests cover full-chip matchings, fan-out
// coalescing, relays within a phase, staging reused across phases, role conflicts, point-to-point
// encoding, and seeded random graphs that must lower identically twice.
constexpr std::uint32_t HOME_ADDRESS = 0x62000;
constexpr std::uint32_t STAGING_ADDRESS = 0x52000;

// Parameters come as (tensor, bytes, source, destination), but Transfer is built in source,
// destination, tensor, bytes order, so call sites can read tensor first.
Transfer transfer(std::uint64_t tensor, std::uint32_t bytes, std::uint16_t source,
                  std::uint16_t destination) {
    return Transfer{source, destination, TensorId{tensor}, bytes};
}

// A home is live from phase 0 until live_until. The default of 1 covers only the first phase, so
// tests with a later phase pass 2.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_until = 1) {
    return Allocation{.tensor = tensor,
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = 0,
                      .live_until = live_until};
}

// A staging allocation is tagged with the exchange phase that fills it. live_from and live_until
// are passed separately so that a buffer filled in phase 0 can stay live as a later phase's
// source.
Allocation staging(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::uint64_t phase, std::uint64_t live_from, std::uint64_t live_until) {
    return Allocation{.tensor = tensor,
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = live_from,
                      .live_until = live_until,
                      .kind = AllocationKind::ExchangeStaging{phase}};
}

// One exchange phase moving `transfers`: the tensor's home on each source tile and a phase-0
// staging buffer on each destination tile, each made once per (tensor, tile).
Schedule single_exchange(std::vector<Transfer> transfers, std::uint16_t tile_count = 16) {
    Schedule schedule{.tile_count = tile_count};
    // The sets key on (tensor id, tile). A tensor fanned out from one source therefore gets one
    // home, and a repeated destination gets one staging buffer.
    std::set<std::pair<std::uint64_t, std::uint16_t>> homes;
    std::set<std::pair<std::uint64_t, std::uint16_t>> stagings;
    for (const Transfer& t : transfers) {
        if (homes.emplace(t.tensor.value, t.source_tile).second) {
            schedule.allocations.push_back(home(t.tensor, t.source_tile, HOME_ADDRESS, t.bytes));
        }
        if (stagings.emplace(t.tensor.value, t.destination_tile).second) {
            schedule.allocations.push_back(
                staging(t.tensor, t.destination_tile, STAGING_ADDRESS, t.bytes, 0, 0, 1));
        }
    }
    // transfers is moved only after the loop, which still reads it.
    schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
    return schedule;
}

// Lowers a schedule expected to have exactly one exchange phase with one epoch.
LoweredExchangeEpoch only_epoch(const Schedule& schedule) {
    // EXPECT and ADD_FAILURE are used instead of ASSERT because ASSERT can only return from void
    // functions. On failure a default epoch is returned, so the caller's later checks fail rather
    // than crash.
    auto phases = lower_exchanges(schedule, Topology::m420());
    EXPECT_TRUE(phases) << phases.error();
    if (!phases || phases->size() != 1 || phases->front().epochs.size() != 1) {
        ADD_FAILURE() << "expected one lowered phase with one epoch";
        return {};
    }
    // With a single epoch, the phase's cost must equal that epoch's cost.
    EXPECT_EQ(phases->front().cost, phases->front().epochs.front().cost);
    return phases->front().epochs.front();
}

// Sums destinations over all groups. Tests compare this sum with the transfer count, so the groups
// must account for as many destinations as there were transfers.
std::size_t destination_count(const LoweredExchangeEpoch& epoch) {
    std::size_t count = 0;
    for (const LoweredExchangeGroup& group : epoch.groups) {
        count += group.destination_tiles.size();
    }
    return count;
}

// Every program is one entry word, its rows' bodies and one return word, lasting the horizon.
void expect_well_formed_programs(const LoweredExchangeEpoch& epoch) {
    // Tracks the longest per-tile program so the epoch's estimated cycles can be checked as the
    // exact maximum, not just an upper bound.
    std::uint64_t longest = 0;
    for (const auto& [tile, program] : epoch.tile_rows) {
        SCOPED_TRACE(testing::Message() << "tile " << tile);
        // Counting each marker and also checking the front and back ensures that no entry or
        // return word appears inside a row body.
        EXPECT_EQ(std::ranges::count(program, ROW_ENTRY_WORD), 1);
        EXPECT_EQ(std::ranges::count(program, ROW_RETURN_WORD), 1);
        EXPECT_EQ(program.front(), ROW_ENTRY_WORD);
        EXPECT_EQ(program.back(), ROW_RETURN_WORD);
        // plan_event_cycles can fail on a malformed program; the ASSERT stops only this helper.
        const auto cycles = exchange::plan_event_cycles(program);
        ASSERT_TRUE(cycles);
        EXPECT_LE(*cycles, epoch.cost.estimated_cycles);
        longest = std::max<std::uint64_t>(longest, *cycles);
    }
    EXPECT_EQ(longest, epoch.cost.estimated_cycles);
}

// Collects each group's source tile in group order. Tests use it to check the order in which the
// scheduler placed groups on the timeline.
std::vector<std::uint16_t> group_sources(const LoweredExchangeEpoch& epoch) {
    std::vector<std::uint16_t> sources;
    for (const LoweredExchangeGroup& group : epoch.groups) {
        sources.push_back(group.source_tile);
    }
    return sources;
}

TEST(lowering, lowering_encodes_an_all_tile_matching_in_one_epoch) {
    std::vector<Transfer> transfers;
    // Pairs tile 2p with tile 2p+1 for p from 0 to 735, so the 736 transfers touch all 1472 tiles
    // once each and share no tile. Each 4-byte transfer is one word, hence 736 payload words in a
    // single launch.
    for (std::uint16_t p = 0; p < 736; ++p) {
        transfers.push_back(transfer(p, 4, static_cast<std::uint16_t>(2 * p),
                                     static_cast<std::uint16_t>(2 * p + 1)));
    }
    const LoweredExchangeEpoch epoch = only_epoch(single_exchange(transfers, 1472));
    EXPECT_EQ(epoch.groups.size(), 736u);
    EXPECT_EQ(epoch.tile_rows.size(), 1472u);
    EXPECT_EQ(epoch.cost,
              (ExchangeCost{.launches = 1, .estimated_cycles = 215, .payload_words = 736}));
    expect_well_formed_programs(epoch);
}

TEST(lowering, lowering_coalesces_fanout_and_packs_disjoint_groups) {
    const LoweredExchangeEpoch epoch = only_epoch(
        single_exchange({transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)}));
    // The two tensor-0 transfers coalesce into one group with destinations {1, 2}. The payload
    // counts that group once: 64/4 + 128/4 = 16 + 32 = 48 words, not the 64 a per-destination
    // count would give.
    ASSERT_EQ(epoch.groups.size(), 2u);
    EXPECT_EQ(epoch.groups[0].source_tile, 0);
    EXPECT_EQ(epoch.groups[0].destination_tiles, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(epoch.groups[0].addressing, ExchangeAddressing::Absolute);
    EXPECT_EQ(epoch.groups[1].source_tile, 3);
    EXPECT_EQ(epoch.groups[1].destination_tiles, (std::vector<std::uint16_t>{4}));
    EXPECT_EQ(epoch.cost,
              (ExchangeCost{.launches = 1, .estimated_cycles = 206, .payload_words = 48}));

    // tile_rows is iterated in ascending tile order and holds only the five tiles that take part.
    std::vector<std::uint16_t> tiles;
    for (const auto& [tile, program] : epoch.tile_rows) {
        tiles.push_back(tile);
    }
    EXPECT_EQ(tiles, (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
    // Tile 15 takes no part and has no entry in tile_rows, so row_for builds its program. For a
    // participating tile, row_for returns the stored row, as the check on tile 1 shows.
    const std::vector<std::uint32_t> idle = epoch.row_for(15);
    ASSERT_EQ(idle.size(), 9u);
    EXPECT_EQ(idle[0], 0x40C00000u);
    EXPECT_EQ(idle[1], 0x41800001u);
    EXPECT_EQ(idle[2], ROW_RETURN_WORD);
    EXPECT_EQ(epoch.row_for(1), epoch.tile_rows.at(1));
    expect_well_formed_programs(epoch);
}

TEST(lowering, lowering_places_dependent_relay_rows_on_one_timeline) {
    const TensorId tensor{0};
    // Tile 3 sends tensor 0 to tile 1, which forwards it back to tile 3. Tile 1's staging buffer
    // at 0x50400 is both the first transfer's destination and the second's source.
    Schedule schedule{.phases = {Phase::Exchange{{transfer(0, 256, 3, 1), transfer(0, 256, 1, 3)}}},
                      .allocations = {home(tensor, 3, HOME_ADDRESS, 256),
                                      staging(tensor, 1, 0x50400, 256, 0, 0, 1),
                                      staging(tensor, 3, STAGING_ADDRESS, 256, 0, 0, 1)},
                      .tile_count = 16};
    const LoweredExchangeEpoch epoch = only_epoch(schedule);
    EXPECT_EQ(epoch.cost.launches, 1u);
    // The relay from tile 1 waits for the slot that fills it.
    EXPECT_EQ(group_sources(epoch), (std::vector<std::uint16_t>{3, 1}));

    // Tile 1 both receives and sends, yet its program still has one entry word and one return
    // word.
    const std::vector<std::uint32_t>& relay = epoch.tile_rows.at(1);
    EXPECT_EQ(std::ranges::count(relay, ROW_ENTRY_WORD), 1);
    EXPECT_EQ(std::ranges::count(relay, ROW_RETURN_WORD), 1);
    const auto cycles = exchange::plan_event_cycles(relay);
    ASSERT_TRUE(cycles);
    EXPECT_LE(*cycles, epoch.cost.estimated_cycles);
    expect_well_formed_programs(epoch);
}

TEST(lowering, lowering_selects_live_staging_as_a_later_phase_source) {
    const TensorId tensor{0};
    // Phase 0 moves tensor 0 from tile 0 to tile 1, and phase 1 forwards it from tile 1 to tile 2.
    // Tile 1's staging is filled in phase 0 but lives 0..2, so it is still live as phase 1's
    // source. Tile 2's staging is tagged with phase 1 and lives 1..2.
    Schedule schedule{.phases = {Phase::Exchange{{transfer(0, 64, 0, 1)}},
                                 Phase::Exchange{{transfer(0, 64, 1, 2)}}},
                      .allocations = {home(tensor, 0, HOME_ADDRESS, 64, 2),
                                      staging(tensor, 1, STAGING_ADDRESS, 64, 0, 0, 2),
                                      staging(tensor, 2, 0x53000, 64, 1, 1, 2)},
                      .tile_count = 16};
    const auto phases = lower_exchanges(schedule, Topology::m420());
    ASSERT_TRUE(phases) << phases.error();
    ASSERT_EQ(phases->size(), 2u);
    for (const LoweredExchangePhase& phase : *phases) {
        ASSERT_EQ(phase.epochs.size(), 1u);
    }
    // Each lowered phase records its index in the schedule.
    EXPECT_EQ((*phases)[0].phase, 0u);
    EXPECT_EQ((*phases)[1].phase, 1u);
    EXPECT_EQ((*phases)[0].cost.estimated_cycles, 186u);
    EXPECT_EQ((*phases)[1].cost.estimated_cycles, 188u);

    // Tile 1 sends from the buffer phase 0 filled.
    const LoweredExchangeEpoch& later = (*phases)[1].epochs[0];
    EXPECT_TRUE(later.tile_rows.contains(1));
    ASSERT_EQ(later.groups.size(), 1u);
    // The expected sender is the plain point-to-point row from tile 1 to tile 2, patched to read
    // from STAGING_ADDRESS. That address is tile 1's phase-0 buffer, not a home.
    exchange::Row expected_sender = exchange::Topology::m420().point_to_point(1, 2, 16)->sender;
    ASSERT_TRUE(exchange::patch_sender_address(expected_sender, STAGING_ADDRESS));
    EXPECT_EQ(later.groups[0].sender, expected_sender);
}

TEST(lowering, lowering_assigns_distinct_times_to_tile_role_conflicts) {
    // G0 is 0 -> 1, G1 is 2 -> 3 and G2 is 1 -> 2. G2 shares tile 1 with G0 and tile 2 with G1,
    // while G0 and G1 are disjoint.
    const LoweredExchangeEpoch epoch = only_epoch(
        single_exchange({transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)}));
    EXPECT_EQ(epoch.cost.launches, 1u);
    // G2 (1 -> 2) has two neighbours and runs first; G0 and G1 share the second slot.
    EXPECT_EQ(group_sources(epoch), (std::vector<std::uint16_t>{1, 0, 2}));

    // Tile 1 is a receiver in G0 and a sender in G2, at distinct times, yet its program has one
    // entry word and one return word.
    const std::vector<std::uint32_t>& both_roles = epoch.tile_rows.at(1);
    EXPECT_EQ(std::ranges::count(both_roles, ROW_ENTRY_WORD), 1);
    EXPECT_EQ(std::ranges::count(both_roles, ROW_RETURN_WORD), 1);
    const auto cycles = exchange::plan_event_cycles(both_roles);
    ASSERT_TRUE(cycles);
    EXPECT_LE(*cycles, epoch.cost.estimated_cycles);
    expect_well_formed_programs(epoch);
}

TEST(lowering, lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch) {
    std::vector<Transfer> ring;
    // Each tile t sends to (t + 1) % 16, so every tile sends once and receives once, and tile 15
    // wraps to tile 0.
    for (std::uint16_t t = 0; t < 16; ++t) {
        ring.push_back(transfer(t, 4, t, static_cast<std::uint16_t>((t + 1) % 16)));
    }
    const LoweredExchangeEpoch ring_epoch = only_epoch(single_exchange(ring));
    EXPECT_EQ(ring_epoch.cost.launches, 1u);
    EXPECT_EQ(ring_epoch.groups.size(), 16u);
    EXPECT_EQ(destination_count(ring_epoch), ring.size());
    expect_well_formed_programs(ring_epoch);

    std::vector<Transfer> all_to_all;
    // Each of tiles 0..7 sends its own tensor to the seven others. The 56 transfers coalesce into
    // 8 groups of 7 destinations, and each 4-byte tensor counts one payload word, hence 8.
    for (std::uint16_t s = 0; s < 8; ++s) {
        for (std::uint16_t d = 0; d < 8; ++d) {
            if (s != d) {
                all_to_all.push_back(transfer(s, 4, s, d));
            }
        }
    }
    const LoweredExchangeEpoch fan_epoch = only_epoch(single_exchange(all_to_all));
    EXPECT_EQ(fan_epoch.cost.launches, 1u);
    EXPECT_EQ(fan_epoch.cost.payload_words, 8u);
    ASSERT_EQ(fan_epoch.groups.size(), 8u);
    for (const LoweredExchangeGroup& group : fan_epoch.groups) {
        EXPECT_EQ(group.destination_tiles.size(), 7u);
    }
    expect_well_formed_programs(fan_epoch);
}

TEST(lowering, lowering_uses_point_schedule_for_an_independent_single_destination) {
    const LoweredExchangeEpoch epoch = only_epoch(single_exchange({transfer(0, 64, 0, 1)}));
    ASSERT_EQ(epoch.groups.size(), 1u);

    // Rebuilds the expected rows by hand from the point-to-point plan from tile 0 to tile 1. The
    // sender is patched with the home address. The receiver is finalized against physical tile 0
    // and patched with the staging address, matching what single_exchange allocated.
    const Topology board = Topology::m420();
    const auto plan = board.point_to_point(0, 1, 16);
    ASSERT_TRUE(plan);
    exchange::Row sender = plan->sender;
    ASSERT_TRUE(exchange::patch_sender_address(sender, HOME_ADDRESS));
    auto receiver = exchange::finalize_point_receiver(plan->receiver, *board.physical(0));
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(exchange::patch_receiver_address(*receiver, STAGING_ADDRESS));

    EXPECT_EQ(epoch.groups[0].sender, sender);
    EXPECT_EQ(epoch.groups[0].receivers, std::vector<exchange::Row>{*receiver});
    EXPECT_EQ(epoch.cost.estimated_cycles, 186u);
    expect_well_formed_programs(epoch);
}

TEST(lowering, scheduler_is_deterministic_for_varied_transfer_graphs) {
    // The fixed seed makes the 64 graphs the same on every run, so a failing graph can be
    // replayed.
    std::mt19937_64 random(305419896);
    auto uniform = [&](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    for (int graph = 0; graph < 64; ++graph) {
        SCOPED_TRACE(testing::Message() << "graph " << graph);
        std::vector<Transfer> transfers;
        for (std::uint64_t i = 0; i < 12; ++i) {
            const auto source = static_cast<std::uint16_t>(uniform(0, 15));
            auto destination = static_cast<std::uint16_t>(uniform(0, 15));
            // A self-transfer is avoided by shifting to the next tile, wrapping tile 15 to tile 0.
            if (destination == source) {
                destination = (destination + 1) % 16;
            }
            // Sizes run from 4 to 256 bytes in 4-byte steps, so every payload is whole words.
            const auto bytes = static_cast<std::uint32_t>(4 * uniform(1, 64));
            // Each transfer carries its own tensor, so none share a tensor the way the fan-out
            // test's transfers do.
            transfers.push_back(transfer(i, bytes, source, destination));
        }
        const Schedule schedule = single_exchange(transfers);
        const auto first = lower_exchanges(schedule, Topology::m420());
        const auto second = lower_exchanges(schedule, Topology::m420());
        ASSERT_TRUE(first) << first.error();
        // Lowering the same schedule twice must give equal results, including groups and rows.
        EXPECT_EQ(first, second);
        std::size_t destinations = 0;
        // More than one epoch is allowed here, so destinations are summed over every epoch of the
        // single phase.
        for (const LoweredExchangeEpoch& epoch : first->front().epochs) {
            destinations += destination_count(epoch);
        }
        EXPECT_EQ(destinations, transfers.size());
    }
}

TEST(lowering, randomized_exchange_encoding_preserves_static_invariants) {
    // Payload sizes in words, multiplied by 4 below to get bytes.
    constexpr std::uint32_t WORD_CHOICES[] = {1, 2, 15, 16, 17, 63, 64, 65, 127, 256};
    std::mt19937_64 random(0xD1B54A32D192ED03);
    auto uniform = [&](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    for (int graph = 0; graph < 64; ++graph) {
        SCOPED_TRACE(testing::Message() << "graph " << graph);
        std::vector<Transfer> transfers;
        for (std::uint64_t tensor = 0; tensor < 24; ++tensor) {
            // Sources and destinations are drawn from tiles 0..95. The loop redraws until fan_out
            // distinct tiles other than the source are collected, which always ends because 95
            // candidates remain for at most 4 slots.
            const auto source = static_cast<std::uint16_t>(uniform(0, 95));
            const auto bytes = 4 * WORD_CHOICES[uniform(0, std::size(WORD_CHOICES) - 1)];
            std::set<std::uint16_t> destinations;
            const std::uint64_t fan_out = uniform(1, 4);
            while (destinations.size() < fan_out) {
                const auto destination = static_cast<std::uint16_t>(uniform(0, 95));
                if (destination != source) {
                    destinations.insert(destination);
                }
            }
            // A tensor with several destinations becomes several transfers that share tensor and
            // source, which lowering may coalesce into one group.
            for (std::uint16_t destination : destinations) {
                transfers.push_back(transfer(tensor, bytes, source, destination));
            }
        }
        const Schedule schedule = single_exchange(transfers);
        const auto first = lower_exchanges(schedule, Topology::m420());
        const auto second = lower_exchanges(schedule, Topology::m420());
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first, second);
        // Unlike the previous test, every random graph here must fit in one epoch with one launch.
        ASSERT_EQ(first->size(), 1u);
        const LoweredExchangePhase& phase = first->front();
        ASSERT_EQ(phase.epochs.size(), 1u);
        EXPECT_EQ(phase.cost.launches, 1u);
        EXPECT_EQ(destination_count(phase.epochs[0]), transfers.size());
        expect_well_formed_programs(phase.epochs[0]);
    }
}

}  // namespace
}  // namespace vexa
