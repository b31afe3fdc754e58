/*
 * Checks that StructuralHasher hashes exactly the bytes written to its stream with FNV-1a. It also
 * checks that streaming a Schedule into it gives equal hashes for equal copies and a different
 * hash once a single allocation field changes.
 */
#include "vexa/tools/structural_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "vexa/schedule/schedule.hpp"

namespace vexa::tools {
namespace {

std::uint64_t hash_of(const Schedule& schedule) {
    StructuralHasher hasher;
    hasher.stream() << schedule;
    return hasher.hash();
}

TEST(StructuralHasher, IsFnv1aOverTheBytesWritten) {
    StructuralHasher empty;
    // With nothing written, the hash is the FNV-1a starting value; after one byte it must be that
    // byte folded in, so the stream passes raw bytes straight through.
    EXPECT_EQ(empty.hash(), 0xcbf29ce484222325u);
    StructuralHasher hasher;
    hasher.stream() << 'a';
    EXPECT_EQ(hasher.hash(), 0xaf63dc4c8601ec8cu);
}

TEST(StructuralHasher, EqualRecordsHashEqualAndAChangedFieldChangesTheHash) {
    Schedule schedule{.tile_count = 2};
    schedule.allocations.push_back(home_allocation(TensorId{1}, 0, 0x40000, 64, 0, 2));
    Schedule copy = schedule;
    EXPECT_EQ(hash_of(schedule), hash_of(copy));
    // Only live_until now differs, so the streamed form of a Schedule must include that field.
    copy.allocations[0].live_until = 3;
    EXPECT_NE(hash_of(schedule), hash_of(copy));
}

}  // namespace
}  // namespace vexa::tools
