/*
 * Checks the row-blocking helpers against exact expected values. balanced_partition splits a row
 * count into contiguous parts. key_value_block_bytes sizes a block with its rows rounded up to
 * whole 16-row panels. select_key_block_rows picks a key block size no larger than a given
 * maximum. Every call returns an expected-like result, and its error path is checked as well as
 * its value.
 */
#include "vexa/attention/blocking.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "vexa/compiler.hpp"

namespace vexa::attention {
namespace {

// Worked case: 256 rows over 11 parts is 23 rows with a remainder of 3, so parts 0-2 take 24 rows
// and part 3 starts at 72. Part 10 starts at 3*24 + 7*23 = 233. Likewise 729 over 57 leaves 45
// parts of 13 rows, and part 45 starts at 45*13 = 585.
TEST(BalancedPartition, FirstPartsTakeTheRemainder) {
    struct Case {
        std::uint16_t total, parts, index;
        RowRange expected;
    };
    // With fewer rows than parts, the trailing parts are empty ranges placed at the end, so part 6
    // of 7 over 5 rows is {5, 0}. Zero rows give empty parts, and the 65535 cases reach the 16-bit
    // limits of every argument.
    const Case cases[] = {
        {256, 11, 0, {0, 24}},
        {256, 11, 2, {48, 24}},
        {256, 11, 3, {72, 23}},
        {256, 11, 10, {233, 23}},
        {729, 57, 0, {0, 13}},
        {729, 57, 44, {572, 13}},
        {729, 57, 45, {585, 12}},
        {729, 57, 56, {717, 12}},
        {17, 3, 2, {12, 5}},
        {5, 7, 6, {5, 0}},
        {0, 3, 1, {0, 0}},
        {65535, 1, 0, {0, 65535}},
        {65535, 65535, 65534, {65534, 1}},
        {65535, 2, 1, {32768, 32767}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.total << " rows, part " << c.index << " of " << c.parts);
        auto part = balanced_partition(c.total, c.parts, c.index);
        ASSERT_TRUE(part) << part.error();
        EXPECT_EQ(*part, c.expected);
    }
}

// Sums the parts in a 32-bit counter so the check that they cover every row cannot wrap at 16
// bits.
TEST(BalancedPartition, PartsTileTheRowsWithoutGaps) {
    for (std::uint16_t total : {1, 6, 128, 729, 1024}) {
        for (std::uint16_t parts : {1, 2, 7, 11, 57}) {
            std::uint32_t next = 0;
            for (std::uint16_t index = 0; index < parts; ++index) {
                auto part = balanced_partition(total, parts, index);
                ASSERT_TRUE(part);
                EXPECT_EQ(part->start, next) << total << " / " << parts << " part " << index;
                next += part->rows;
            }
            EXPECT_EQ(next, total);
        }
    }
}

// Zero parts and an index equal to the part count are both errors, including at the 16-bit
// maximum.
TEST(BalancedPartition, RejectsMissingParts) {
    auto no_parts = balanced_partition(10, 0, 0);
    ASSERT_FALSE(no_parts);
    EXPECT_EQ(to_string(no_parts.error()), "invalid graph: cannot split 10 rows into 0 parts");
    auto past_the_end = balanced_partition(10, 3, 3);
    ASSERT_FALSE(past_the_end);
    EXPECT_EQ(to_string(past_the_end.error()),
              "invalid graph: part 3 is out of range for 3 balanced parts");
    EXPECT_FALSE(balanced_partition(65535, 65535, 65535));
}

// Rows round up to a multiple of 16 at two bytes per element. 81 rows of 80 columns store 96*80*2
// = 15360 bytes, and 13 rows store 16*80*2 = 2560. A single row of 512 columns still takes a full
// panel of 16384 bytes. matrix_storage_bytes does not round the rows.
TEST(KeyValueBlockBytes, StoresWholePanelsOfSixteenRows) {
    EXPECT_EQ(matrix_storage_bytes(96, 80), 15360u);
    EXPECT_EQ(key_value_block_bytes(96, 80), 15360u);
    EXPECT_EQ(key_value_block_bytes(81, 80), 15360u);
    EXPECT_EQ(key_value_block_bytes(80, 80), 12800u);
    EXPECT_EQ(key_value_block_bytes(13, 80), 2560u);
    EXPECT_EQ(key_value_block_bytes(1, 512), 16384u);
    EXPECT_EQ(key_value_block_bytes(1, 528), 16896u);
    EXPECT_EQ(key_value_block_bytes(0, 64), 0u);
    // The largest 16-bit inputs neither wrap the rounded row count nor the 32-bit byte count.
    EXPECT_EQ(key_value_block_bytes(65535, 16), 65536u * 32);
    // Both results exceed 32 bits, and 65535 rows round up to 65536, so the expected values are
    // computed in 64-bit arithmetic.
    EXPECT_EQ(matrix_storage_bytes(65535, 65535), 65535ull * 65535 * 2);
    EXPECT_EQ(key_value_block_bytes(65535, 65535), 65536ull * 65535 * 2);
}

// Each result stays within the maximum. Here a zero-length sequence returns the maximum itself.
// When several sizes give the same cost, the largest one is chosen.
TEST(SelectKeyBlockRows, MinimisesPaddedStoragePlusPerBlockOverhead) {
    struct Case {
        std::uint16_t sequence_length, maximum_rows, expected;
    };
    const Case cases[] = {
        {256, 128, 128},  // two full blocks
        {1024, 96, 96},   // 11 blocks; every r from 86 to 96 stores 96 rows, the largest wins
        {1024, 128, 128}, {729, 96, 96},  // 8 blocks
        {130, 128, 48},                   // 3 blocks of 48 pad less than 2 of 80 at the same cost
        {20, 8, 8},                       // 3 blocks of one panel each
        {17, 20, 20},                     // one block of two panels; the larger r breaks the tie
        {100, 1, 1},      {0, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.sequence_length << " rows, at most " << c.maximum_rows);
        auto rows = select_key_block_rows(c.sequence_length, c.maximum_rows);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(*rows, c.expected);
    }
}

// A zero maximum is reported as a graph error instead of being replaced.
TEST(SelectKeyBlockRows, RejectsZeroMaximum) {
    auto rows = select_key_block_rows(10, 0);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), CompileError{CompileError::Graph{"maximum key rows is non-zero"}});
}

}  // namespace
}  // namespace vexa::attention
