/*
 * Checks the memory report, the SRAM map and the out-of-memory report, with their printers,
 * against recount, a brute-force count of the bytes in use on one tile at one phase. Random
 * schedules, hand-built cases, a small two-tile fixture and planned or compiled encoders supply
 * the inputs. Other tests require the report not to depend on its thread count and to list bad
 * input as problems.
 */
#include "vexa/tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <sstream>

#include "tools/fixtures.hpp"
#include "vexa/compiler.hpp"

namespace vexa::tools {
namespace {

// Whether a kernel of compute phase `phase` on the allocation's tile reads its tensor.
bool read_in(const Schedule& schedule, const Allocation& allocation, std::uint64_t phase) {
    // A phase past the end of the schedule, or one whose compute() gives null, reads nothing.
    const Phase::Compute* compute =
        phase < schedule.phases.size() ? schedule.phases[phase].compute() : nullptr;
    if (!compute) {
        return false;
    }
    for (const KernelCommand& command : compute->commands) {
        // Only a kernel on the allocation's own tile that takes the tensor as an input counts. The
        // same read on another tile does not.
        if (command.tile == allocation.tile &&
            std::ranges::find(command.inputs, allocation.tensor) != command.inputs.end()) {
            return true;
        }
    }
    return false;
}

// Bytes in use on one tile at one phase, recounted from the rules: an allocation with a lifetime
// is in use within it and in the compute phase ending it when that phase reads it; each byte once.
std::uint64_t recount(const Schedule& schedule, std::uint16_t tile, std::uint64_t phase,
                      std::uint64_t from = 0, std::uint64_t until = END_OF_PROGRAM) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const Allocation& allocation : schedule.allocations) {
        // The lifetime is half open: [live_from, live_until).
        const bool lives = allocation.live_from <= phase && phase < allocation.live_until;
        // A nonempty lifetime extends into the phase that ends it if that phase reads the tensor,
        // so [1, 2) read at phase 2 counts at phases 1 and 2. An empty lifetime such as [2, 2)
        // never counts, read or not.
        const bool read_at_end = allocation.live_from < allocation.live_until &&
                                 allocation.live_until == phase &&
                                 read_in(schedule, allocation, phase);
        if (allocation.tile == tile && (lives || read_at_end)) {
            // Clipping to [from, until) gives the bytes inside one region; the defaults take the
            // whole space. The address is widened before the size is added, so 0xfffffff0 + 0x100
            // does not wrap in 32 bits.
            const std::uint64_t start = std::max<std::uint64_t>(allocation.address, from);
            const std::uint64_t end =
                std::min(std::uint64_t{allocation.address} + allocation.size, until);
            if (start < end) {
                ranges.emplace_back(start, end);
            }
        }
    }
    return testing::union_bytes(std::move(ranges));
}

// Allocations crowd a few addresses around the region boundaries so that they nest, overlap and
// straddle regions; kernels read some of their tensors.
Schedule random_schedule(std::mt19937_64& random) {
    // Addresses fall up to 0x1ff above one of these bases, and sizes are below 0x400, zero
    // included.
    constexpr std::array<std::uint32_t, 4> BASES = {0x4ff00, 0x57f00, 0x87f00, 0xe7f00};
    Schedule schedule;
    // Each schedule has 1 to 8 tiles, 1 to 12 phases and 0 to 59 allocations.
    schedule.tile_count = static_cast<std::uint16_t>(1 + random() % 8);
    const std::uint64_t phases = 1 + random() % 12;
    const std::size_t count = random() % 60;
    for (std::uint64_t p = 0; p < phases; ++p) {
        // About a third of the phases are exchanges. The rest are compute phases of 0 to 3
        // kernels.
        if (random() % 3 == 0) {
            schedule.phases.push_back(Phase::Exchange{});
            continue;
        }
        Phase::Compute compute{OpId{p}, {}};
        for (std::uint64_t c = random() % 4; c > 0; --c) {
            // Each kernel reads two ids from 0 to count. The id count itself names no allocation,
            // so some reads match nothing.
            compute.commands.push_back(
                {.tile = static_cast<std::uint16_t>(random() % schedule.tile_count),
                 .inputs = {TensorId{random() % (count + 1)}, TensorId{random() % (count + 1)}}});
        }
        schedule.phases.push_back(std::move(compute));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto tile = static_cast<std::uint16_t>(random() % schedule.tile_count);
        // A start of up to phases + 1 can lie after the last phase.
        const std::uint64_t from = random() % (phases + 2);
        // Lifetimes that end early, late, at the end of the program, or are empty.
        const std::uint64_t until =
            random() % 4 == 0 ? END_OF_PROGRAM : from + random() % (phases + 1);
        const auto address =
            static_cast<std::uint32_t>(BASES[random() % BASES.size()] + random() % 0x200);
        const auto size = static_cast<std::uint32_t>(random() % 0x400);
        // Home and staging allocations come at equal odds, and recount applies the same rules to
        // both.
        schedule.allocations.push_back(
            random() % 2 == 0 ? home_allocation(TensorId{i}, tile, address, size, from, until)
                              : staging_allocation(TensorId{i}, tile, address, size, from, until));
    }
    return schedule;
}

TEST(MemoryReport, PeakEqualsABruteForceRecountOnRandomSchedules) {
    // A fixed seed makes every round reproducible.
    std::mt19937_64 random(0x5eed);
    for (int round = 0; round < 300; ++round) {
        const Schedule schedule = random_schedule(random);
        const MemoryReport report = memory_report(schedule);
        std::uint64_t peak = 0;
        std::uint16_t peak_tile = 0;
        std::uint64_t peak_phase = 0;
        for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
            // A tile with no entry in the report must show 0 at every phase.
            const TileMemory* memory = nullptr;
            for (const TileMemory& entry : report.tiles) {
                memory = entry.tile == tile ? &entry : memory;
            }
            for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
                const std::uint64_t live = recount(schedule, tile, phase);
                EXPECT_EQ(memory ? memory->live_bytes_at(phase) : 0, live)
                    << "round " << round << " tile " << tile << " phase " << phase;
                EXPECT_EQ(sram_map(schedule, tile, phase).live_bytes, live)
                    << "round " << round << " tile " << tile << " phase " << phase;
                // Strictly greater keeps the first of equal peaks, scanning tiles and then phases.
                // On a tie, the report must therefore pick the lowest tile and then the lowest
                // phase.
                if (live > peak) {
                    peak = live;
                    peak_tile = tile;
                    peak_phase = phase;
                }
            }
        }
        ASSERT_EQ(report.peak_bytes, peak) << "round " << round;
        // With nothing live there is no peak tile to compare.
        if (peak > 0) {
            EXPECT_EQ(*report.peak_tile, peak_tile) << "round " << round;
            EXPECT_EQ(report.peak_phase, peak_phase) << "round " << round;
        }
        for (const RegionUsage& region : report.regions) {
            std::uint64_t region_peak = 0;
            for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
                for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
                    // A region's peak is its clipped recount, the highest over all tiles and
                    // phases.
                    region_peak = std::max(
                        region_peak, recount(schedule, tile, phase, region.base, region.limit));
                }
            }
            EXPECT_EQ(region.peak_bytes, region_peak) << "round " << round << " " << region.name;
        }
    }
}

// Tile 0 over phases compute, exchange, compute, compute: which regions are in use, and how many
// bytes they hold, as the rules of the header count them.
// Tiles are swept on several threads, each range of tiles with its own region peaks: the report
// must not depend on how many, including where tiles and regions tie.
TEST(MemoryReport, IsTheSameOnAnyThreadCount) {
    std::mt19937_64 random(0x7ead);
    for (int round = 0; round < 100; ++round) {
        const Schedule schedule = random_schedule(random);
        const MemoryReport one = memory_report(schedule, {.threads = 1});
        // Each thread count splits the tiles differently, and 7 exceeds many of the drawn tile
        // counts of 1 to 8.
        for (unsigned threads : {2u, 3u, 7u}) {
            const MemoryReport many = memory_report(schedule, {.threads = threads});
            EXPECT_EQ(many.tiles, one.tiles);
            EXPECT_EQ(many.regions, one.regions);
            EXPECT_EQ(many.peak_tile, one.peak_tile);
            EXPECT_EQ(many.peak_phase, one.peak_phase);
            EXPECT_EQ(many.peak_bytes, one.peak_bytes);
            EXPECT_EQ(many.largest_at_peak, one.largest_at_peak);
            EXPECT_EQ(many.problems, one.problems);
        }
    }
}

TEST(MemoryReport, CountsEachByteOnceAndTheBuffersAPhaseReads) {
    // A kernel on `tile` in compute phase `phase` that reads `tensor`.
    struct Read {
        std::uint64_t phase = 0;
        std::uint16_t tile = 0;
        TensorId tensor;
    };
    struct Case {
        std::string_view name;
        std::vector<Allocation> allocations;
        std::vector<Read> reads;
        // The expected bytes in use on tile 0 at each of the four phases.
        std::array<std::uint64_t, 4> bytes;
    };
    // The shared allocations, all on tile 0: a row shard live over [0, 4), a staging buffer over
    // [1, 2) and a home over [0, 2).
    const Allocation shard = home_allocation(TensorId{0}, 0, 0x88000, 0x1000, 0, 4);
    const Allocation staged = staging_allocation(TensorId{2}, 0, 0x50000, 0x800, 1, 2);
    const Allocation home = home_allocation(TensorId{3}, 0, 0x90000, 0x100, 0, 2);
    // In the overlap case, tensor 1 starts at 0x88800 with 0x1000 bytes from phase 2, so it ends
    // at 0x89800 while the shard ends at 0x89000. Phases 2 and 3 therefore hold 0x89800 - 0x88000
    // = 0x1800 bytes.
    const std::vector<Case> cases = {
        {"a head slice inside its row shard counts once",
         {shard, home_allocation(TensorId{1}, 0, 0x88400, 0x400, 0, 4)},
         {},
         {0x1000, 0x1000, 0x1000, 0x1000}},
        {"overlapping regions count their union",
         {shard, home_allocation(TensorId{1}, 0, 0x88800, 0x1000, 2, 4)},
         {},
         {0x1000, 0x1000, 0x1800, 0x1800}},
        {"a staging buffer is in use through the phase whose kernel reads it as its life ends",
         {staged},
         {{2, 0, TensorId{2}}},
         {0, 0x800, 0x800, 0}},
        {"a read on another tile does not keep it",
         {staged},
         {{2, 1, TensorId{2}}},
         {0, 0x800, 0, 0}},
        {"a home read in the phase that ends it",
         {home},
         {{2, 0, TensorId{3}}},
         {0x100, 0x100, 0x100, 0}},
        {"a read in a later phase does not keep it",
         {home},
         {{3, 0, TensorId{3}}},
         {0x100, 0x100, 0, 0}},
        {"a home with an empty lifetime is a view and owns nothing, even when read",
         {home_allocation(TensorId{4}, 0, 0x90000, 0x100, 2, 2)},
         {{2, 0, TensorId{4}}},
         {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Schedule schedule;
        schedule.tile_count = 2;
        // Phase 1 is an exchange, so each read below targets compute phase 2 or 3.
        schedule.phases = {Phase::Compute{OpId{0}, {}}, Phase::Exchange{},
                           Phase::Compute{OpId{2}, {}}, Phase::Compute{OpId{3}, {}}};
        for (const Read& read : c.reads) {
            schedule.phases[read.phase].compute()->commands.push_back(
                {.tile = read.tile, .inputs = {read.tensor}});
        }
        schedule.allocations = c.allocations;
        const MemoryReport report = memory_report(schedule);
        for (std::uint64_t phase = 0; phase < 4; ++phase) {
            // Every allocation here is on tile 0, so the front entry is taken as tile 0's. A
            // report with no tiles counts as 0.
            const std::uint64_t reported =
                report.tiles.empty() ? 0 : report.tiles.front().live_bytes_at(phase);
            EXPECT_EQ(reported, c.bytes[phase]) << c.name << ", phase " << phase;
            const SramMap map = sram_map(schedule, 0, phase);
            EXPECT_EQ(map.live_bytes, c.bytes[phase]) << c.name << ", phase " << phase;
            // The map lists a buffer kept past its lifetime, and says why.
            for (const SramMapEntry& entry : map.entries) {
                if (entry.allocation) {
                    // An entry is marked read_at_end exactly at the phase where its lifetime ends.
                    EXPECT_EQ(entry.read_at_end, phase == entry.allocation->live_until)
                        << c.name << ", phase " << phase;
                }
            }
        }
    }
}

// A planned encoder layer holds head slices inside their row shards and reads staging buffers in
// the phases that end them; the report counts what the rules say, where adding up the sizes of
// the live allocations would count the nested bytes twice.
TEST(MemoryReport, PlannedEncoderLayerMatchesTheRecount) {
    // A one-layer encoder with 64 hidden units and 2 heads on 16 tiles.
    auto plan = model::plan_transformer_encoder({.layers = 1,
                                                 .hidden = 64,
                                                 .heads = 2,
                                                 .feed_forward = 256,
                                                 .sequence = 32,
                                                 .tile_count = 16,
                                                 .shard_rows = 16});
    ASSERT_TRUE(plan) << plan.error();
    const Schedule& schedule = plan->schedule;
    const MemoryReport report = memory_report(schedule);
    // Counts the tile and phase pairs where summing the live allocation sizes exceeds the union.
    // The naive sum ignores reads at the end, so only an excess shows nesting.
    std::size_t counted_twice = 0;
    for (const TileMemory& memory : report.tiles) {
        for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
            const std::uint64_t live = recount(schedule, memory.tile, phase);
            EXPECT_EQ(memory.live_bytes_at(phase), live) << memory.tile << ", " << phase;
            std::uint64_t sizes = 0;
            for (const Allocation& allocation : schedule.allocations) {
                const bool lives = allocation.live_from <= phase && phase < allocation.live_until;
                sizes += allocation.tile == memory.tile && lives ? allocation.size : 0;
            }
            counted_twice += sizes > live ? 1 : 0;
        }
    }
    // At least one pair must hold nested bytes, or the naive sum and the recount would never
    // differ here.
    EXPECT_GT(counted_twice, 0u);
    // Some buffer must also be kept through the phase that reads it as its life ends.
    EXPECT_TRUE(std::ranges::any_of(in_use_phases(schedule),
                                    [](const InUsePhases& span) { return span.read_at_end; }));
}

// Two tiles, three phases: a resident weight, a staging buffer and an accumulator.
Schedule small_fixture() {
    // Tile 1 holds tensor 1 throughout (0x2000 bytes), tensor 0's staging copy over [0, 2)
    // (0x1000) and tensor 2 over [1, 3) (0x8000). Its totals are 0x3000, 0xb000 and 0xa000 at
    // phases 0, 1 and 2. Tile 0 holds tensor 0's 0x1000 bytes throughout.
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.phases = {Phase::Exchange{{Transfer{0, 1, TensorId{0}, 0x1000}}},
                       Phase::Compute{OpId{1}, {}}, Phase::Compute{OpId{2}, {}}};
    schedule.allocations = {
        home_allocation(TensorId{0}, 0, 0xa0000, 0x1000, 0, END_OF_PROGRAM),
        home_allocation(TensorId{1}, 1, 0xa0000, 0x2000, 0, END_OF_PROGRAM),
        staging_allocation(TensorId{0}, 1, 0x50000, 0x1000, 0, 2),
        home_allocation(TensorId{2}, 1, 0x80000, 0x8000, 1, 3),
    };
    return schedule;
}

TEST(MemoryReport, FindsThePeakItsBuffersAndRegionHeadroom) {
    const MemoryReport report = memory_report(small_fixture());
    ASSERT_TRUE(report.peak_tile);
    EXPECT_EQ(*report.peak_tile, 1);
    // So the peak is tile 1 at phase 1, with 0xb000 = 45056 bytes.
    EXPECT_EQ(report.peak_phase, 1u);
    EXPECT_EQ(report.peak_bytes, 0xb000u);
    // The buffers live at the peak, largest first: tensor 2 (0x8000), tensor 1 (0x2000), then the
    // staging copy.
    ASSERT_EQ(report.largest_at_peak.size(), 3u);
    EXPECT_EQ(report.largest_at_peak[0].tensor, TensorId{2});
    EXPECT_EQ(report.largest_at_peak[1].tensor, TensorId{1});
    ASSERT_EQ(report.tiles.size(), 2u);
    // These are tile 1's totals per phase, as traced for the fixture.
    EXPECT_EQ(report.tiles[1].steps,
              (std::vector<LiveStep>{{0, 0x3000}, {1, 0xb000}, {2, 0xa000}}));

    ASSERT_EQ(report.regions.size(), 6u);
    EXPECT_EQ(report.regions[1].name, "exchange_window");
    // Only the staging copy at 0x50000 lands in the exchange window.
    EXPECT_EQ(report.regions[1].peak_bytes, 0x1000u);
    EXPECT_EQ(report.regions[3].name, "interleaved");
    EXPECT_EQ(report.regions[3].headroom(), 0);
    EXPECT_EQ(report.regions[4].peak_bytes, 0x2000u);
    // Region 4's busiest moment is tensor 1's 0x2000 bytes on tile 1, and its headroom is expected
    // to be 0x60000 less that.
    EXPECT_EQ(report.regions[4].headroom(), 0x60000 - 0x2000);
    EXPECT_TRUE(report.problems.empty());

    std::ostringstream text;
    print_memory_report(text, report);
    EXPECT_NE(text.str().find("peak  tile 1  phase 1  45056 bytes\n"), std::string::npos)
        << text.str();
    // Each live buffer prints as address range, size, kind, lifetime and name; with no names
    // given, the name is t2.
    EXPECT_NE(text.str().find("  0x080000..0x088000     32768 bytes  home         [1, 3)           "
                              "t2\n"),
              std::string::npos)
        << text.str();
}

TEST(MemoryReport, SramMapShowsTensorsGapsAndWhereARequestDoesNotFit) {
    const SramMap map = sram_map(small_fixture(), 1, 1);
    EXPECT_EQ(map.live_bytes, 0xb000u);
    std::vector<std::pair<std::uint32_t, bool>> starts;
    // Gaps come out as entries with no allocation, in address order. The free space after the
    // staging buffer is listed in two pieces, at 0x51000 and 0x58000.
    for (const SramMapEntry& entry : map.entries) {
        starts.emplace_back(entry.start, entry.allocation.has_value());
    }
    EXPECT_EQ(starts, (std::vector<std::pair<std::uint32_t, bool>>{{0x0, false},
                                                                   {0x50000, true},
                                                                   {0x51000, false},
                                                                   {0x58000, false},
                                                                   {0x80000, true},
                                                                   {0x88000, false},
                                                                   {0xa0000, true},
                                                                   {0xa2000, false}}));
    EXPECT_EQ(map.regions[3].free_bytes, 0u);
    // Region 4's largest gap runs from the end of tensor 1 at 0xa2000 up to 0xe8000.
    EXPECT_EQ(map.regions[4].largest_gap, 0xe8000u - 0xa2000u);
    EXPECT_EQ(map.regions[4].largest_gap_start, 0xa2000u);

    // A request larger than every gap: the report says how much was missing.
    const OutOfMemoryReport report = out_of_memory_report(small_fixture(), 1, 1, 0x60000);
    EXPECT_TRUE(report.regions_that_fit.empty());
    std::ostringstream text;
    print_out_of_memory_report(text, report, {{TensorId{2}, "accumulator"}});
    EXPECT_NE(text.str().find("out of memory  tile 1  phase 1\nrequested 393216 bytes\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("  interleaved          0x080000..0x088000     32768 bytes  home"
                              "         [1, 3)           t2:accumulator\n"),
              std::string::npos)
        << text.str();
    // The request is 0x60000 = 393216 bytes. The largest gap is the 0x50000 = 327680 bytes below
    // the staging buffer, so it is 0x10000 = 65536 short.
    EXPECT_NE(text.str().find("no region has a gap of 393216 bytes; the largest gap is 327680 "
                              "bytes, 65536 short\n"),
              std::string::npos)
        << text.str();
    // A 0x4000 byte request fits in four regions; interleaved, with no free bytes, is not one of
    // them.
    EXPECT_EQ(out_of_memory_report(small_fixture(), 1, 1, 0x4000).regions_that_fit,
              (std::vector<std::string_view>{"ordinary_low", "exchange_window",
                                             "ordinary_low_upper", "ordinary_high"}));
}

TEST(MemoryReport, BadInputIsReportedNotTrusted) {
    Schedule schedule = small_fixture();
    // Tile 7 is past the tile count of 2.
    schedule.allocations.push_back(home_allocation(TensorId{9}, 7, 0xa0000, 16, 0, 1));
    // The lifetime [5, 9) starts after the last phase, 2, and is left out of the counts.
    schedule.allocations.push_back(home_allocation(TensorId{9}, 0, 0xa0000, 16, 5, 9));
    // This buffer reaches past the data limit; the report puts 0x10 of its bytes in a last region,
    // beyond_data_limit.
    schedule.allocations.push_back(home_allocation(TensorId{9}, 0, 0xfffffff0, 0x100, 0, 1));
    const MemoryReport report = memory_report(schedule);
    EXPECT_EQ(report.problems,
              (std::vector<std::string>{"1 allocations name a tile beyond the tile count 2",
                                        "1 allocations start after the last phase 2 (not "
                                        "counted)"}));
    EXPECT_EQ(report.regions.back().name, "beyond_data_limit");
    EXPECT_EQ(report.regions.back().peak_bytes, 0x10u);

    // A tile and a phase out of range come back as problems rather than as a failure.
    const SramMap map = sram_map(schedule, 40, 99);
    EXPECT_EQ(map.problems, (std::vector<std::string>{"tile 40 is beyond the tile count 2",
                                                      "phase 99 is beyond the schedule's 3 "
                                                      "phases"}));
    std::ostringstream text;
    // An empty schedule still prints a header and says nothing is live.
    print_memory_report(text, memory_report(Schedule{}));
    EXPECT_EQ(text.str(), "memory  phases=1 tiles_with_storage=0\nno live storage\n");
}

TEST(MemoryReport, EncoderPeakStaysBelowTheDocumentedBound) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph);
    auto schedule = compile(*graph, CompilerOptions{});
    ASSERT_TRUE(schedule) << schedule.error();
    const MemoryReport report = memory_report(*schedule);
    ASSERT_TRUE(report.peak_tile);
    EXPECT_GT(report.peak_bytes, 0u);
    // The reported peak must agree with recount at its own tile and phase.
    EXPECT_EQ(report.peak_bytes, recount(*schedule, *report.peak_tile, report.peak_phase));
    EXPECT_TRUE(report.problems.empty());
    // No region of the compiled encoder may hold more than it has room for.
    for (const RegionUsage& region : report.regions) {
        EXPECT_GE(region.headroom(), 0) << region.name;
    }
}

}  // namespace
}  // namespace vexa::tools
