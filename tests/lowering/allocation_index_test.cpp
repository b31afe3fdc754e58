/*
 * Checks AllocationIndex, which links allocations that share a tensor and tile into chains kept in
 * list order. at(tensor, tile) yields candidates that report their list position, next() exposes
 * each position's successor, and home_address, holds_home and compute_input_address choose among a
 * chain's home and staging entries. The helpers build 64-byte allocations whose addresses make
 * each one recognisable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

// A home allocation, leaving the lifetime and kind fields at their defaults.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address) {
    return Allocation{.tensor = TensorId{tensor}, .tile = tile, .address = address, .size = 64};
}

// A staging allocation tied to one exchange phase, live from live_from to live_until.
Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint64_t phase, std::uint64_t live_from, std::uint64_t live_until) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = 64,
                      .live_from = live_from,
                      .live_until = live_until,
                      .kind = AllocationKind::ExchangeStaging{phase}};
}

// Collects the list positions a candidate range visits, in the order it visits them.
std::vector<std::uint64_t> positions(const AllocationCandidates& candidates) {
    std::vector<std::uint64_t> result;
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        result.push_back(it.index());
    }
    return result;
}

TEST(AllocationIndex, ChainsEachLocationInAllocationOrder) {
    const std::vector<Allocation> allocations{
        home(0, 1, 0x1000),
        home(1, 1, 0x2000),
        staging(0, 1, 0x50000, 0, 0, 1),
        home(0, 2, 0x3000),
        staging(0, 1, 0x50100, 3, 3, 4),
    };
    const AllocationIndex index(allocations);

    // Tensor 0 on tile 1 sits at positions 0, 2 and 4, mixing home and staging entries. next()
    // therefore holds 2 at position 0 and 4 at position 2, and NO_ALLOCATION ends each chain.
    // Pairs with no allocation give an empty range.
    EXPECT_EQ(positions(index.at(TensorId{0}, 1)), (std::vector<std::uint64_t>{0, 2, 4}));
    EXPECT_EQ(positions(index.at(TensorId{1}, 1)), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(positions(index.at(TensorId{0}, 2)), (std::vector<std::uint64_t>{3}));
    EXPECT_TRUE(index.at(TensorId{1}, 2).empty());
    EXPECT_TRUE(index.at(TensorId{7}, 1).empty());
    EXPECT_EQ(std::vector<std::uint64_t>(index.next().begin(), index.next().end()),
              (std::vector<std::uint64_t>{2, NO_ALLOCATION, 4, NO_ALLOCATION, NO_ALLOCATION}));
}

TEST(AllocationIndex, ChainsMatchAPlainGroupingOfManyAllocations) {
    // Ids handed out in order, and ids spread far apart over the 64-bit range.
    const std::vector<std::pair<const char*, std::uint64_t>> id_spacings{
        {"dense", 1}, {"sparse", 0x0400'0000'0000'0000ULL}};
    for (const auto& [name, spacing] : id_spacings) {
        SCOPED_TRACE(name);
        // With spacing 1 an id equals the tensor number. With spacing 2^58, tensor t becomes t *
        // 2^58 + 2^58 - 1, so the 40 ids spread across the 64-bit range without wrapping.
        auto id = [spacing](std::uint64_t tensor) { return tensor * spacing + (spacing - 1); };
        // The fixed seed makes the same 5000 allocations on every run.
        std::mt19937_64 random(11);
        std::vector<Allocation> allocations;
        std::map<std::pair<std::uint64_t, std::uint16_t>, std::vector<std::uint64_t>> expected;
        for (std::uint64_t i = 0; i < 5000; ++i) {
            // Few tensors and tiles: long chains and many colliding neighbours.
            const std::uint64_t tensor = id(random() % 40);
            const auto tile = static_cast<std::uint16_t>(random() % 60);
            allocations.push_back(home(tensor, tile, static_cast<std::uint32_t>(i)));
            // Positions are recorded per pair in insertion order, which is the chain order the
            // index must reproduce.
            expected[{tensor, tile}].push_back(i);
        }
        const AllocationIndex index(allocations);
        // t reaches 40 and tile reaches 60, one past the drawn ranges, and id(t) - 1 probes the
        // gap below each id, which wraps to the largest id for dense spacing at t = 0. Every such
        // absent pair must give an empty range.
        for (std::uint64_t t = 0; t < 41; ++t) {
            // Ids between the allocated ones have no allocations.
            for (const std::uint64_t tensor : {id(t), id(t) - 1}) {
                for (std::uint16_t tile = 0; tile < 61; ++tile) {
                    const auto found = expected.find({tensor, tile});
                    ASSERT_EQ(
                        positions(index.at(TensorId{tensor}, tile)),
                        found == expected.end() ? std::vector<std::uint64_t>{} : found->second)
                        << "tensor " << tensor << ", tile " << tile;
                }
            }
        }
    }
}

TEST(AllocationIndex, CandidatesCopiedMidwayContinueFromTheSamePosition) {
    const std::vector<Allocation> allocations{home(0, 1, 0x1000), home(0, 1, 0x2000),
                                              home(0, 1, 0x3000)};
    const AllocationIndex index(allocations);
    auto it = index.at(TensorId{0}, 1).begin();
    ++it;
    // Advancing the copy must leave the original iterator at 0x2000.
    auto copy = it;
    EXPECT_EQ(copy->address, 0x2000u);
    ++copy;
    EXPECT_EQ(copy->address, 0x3000u);
    EXPECT_EQ(it->address, 0x2000u);
}

TEST(AllocationIndex, HomeAddressIsTheFirstHomeWhateverItsLifetime) {
    Allocation dead_home = home(4, 3, 0x7000);
    dead_home.live_from = 5;
    dead_home.live_until = 6;
    // The staging entry listed first is skipped. Of the two homes, the first listed wins even
    // though its live range is 5 to 6.
    const std::vector<Allocation> allocations{staging(4, 3, 0x50000, 0, 0, 1), dead_home,
                                              home(4, 3, 0x8000)};
    const AllocationIndex index(allocations);

    EXPECT_EQ(index.home_address(TensorId{4}, 3), 0x7000u);
    EXPECT_TRUE(index.holds_home(TensorId{4}, 3));
    EXPECT_FALSE(index.holds_home(TensorId{4}, 2));
    // A tile with no home for the tensor yields a memory error naming both the tensor and the
    // tile.
    EXPECT_EQ(index.home_address(TensorId{4}, 2),
              memory_error("missing home allocation for tensor 4 on tile 2"));
}

TEST(AllocationIndex, ComputeInputReadsTheStagingBufferFilledJustBefore) {
    // Listed before the live one: a buffer filled for phase 9 must not serve phase 8.
    const std::vector<Allocation> allocations{
        staging(2, 5, 0x51000, 8, 8, 9),
        staging(2, 5, 0x52000, 7, 7, 8),
        home(2, 5, 0x9000),
    };
    const AllocationIndex index(allocations);
    // Phase 8 cannot use the buffer live from 8, so it reads the one live from 7 even though that
    // buffer is listed second. Phase 9 takes the buffer live from 8.
    EXPECT_EQ(index.compute_input_address(TensorId{2}, 5, 8), 0x52000u);
    EXPECT_EQ(index.compute_input_address(TensorId{2}, 5, 9), 0x51000u);

    // Neither buffer serves phase 7 (live_from must be below the phase): the home does.
    EXPECT_EQ(index.compute_input_address(TensorId{2}, 5, 7), 0x9000u);
    // Tile 4 holds nothing for tensor 2, so there is no home to fall back to either.
    EXPECT_EQ(index.compute_input_address(TensorId{2}, 4, 8),
              memory_error("missing home allocation for tensor 2 on tile 4"));
}

}  // namespace
}  // namespace vexa
