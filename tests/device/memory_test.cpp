// Tile memory: pages appear where bytes are written, and every byte remembers whether it was.
#include "vexa/device/memory.hpp"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace vexa::device {
namespace {

std::vector<std::byte> bytes(std::size_t count, std::uint8_t first) {
    std::vector<std::byte> out(count);
    for (std::size_t index = 0; index < count; ++index) {
        out[index] = std::byte(static_cast<std::uint8_t>(first + index));
    }
    return out;
}

TEST(DeviceMemory, PagesAreAllocatedOnlyWhereBytesAreWritten) {
    DeviceMemory memory(1472);
    EXPECT_EQ(memory.resident_bytes(), 0u);
    // Three bytes on each side of a page boundary touch two pages of one tile.
    memory.tile(1471).write(2 * TileMemory::PAGE_BYTES - 3, bytes(6, 1));
    EXPECT_EQ(memory.resident_bytes(), 2 * TileMemory::PAGE_BYTES);
    EXPECT_EQ(memory.tile(0).resident_bytes(), 0u);
}

TEST(DeviceMemory, ReadsGiveWhatWasWrittenAndFindTheFirstUnwrittenByte) {
    TileMemory sram(0x10000);
    const std::uint32_t at = TileMemory::PAGE_BYTES - 60;
    const std::vector<std::byte> written = bytes(100, 7);
    sram.write(at, written);
    std::vector<std::byte> read(100);
    sram.read(at, read);
    EXPECT_EQ(read, written);
    EXPECT_EQ(sram.first_unwritten(at, 100), std::nullopt);
    // One byte before, one byte after, and a page never touched.
    EXPECT_EQ(sram.first_unwritten(at - 1, 10), at - 1);
    EXPECT_EQ(sram.first_unwritten(at + 50, 51), at + 100);
    EXPECT_EQ(sram.first_unwritten(0x8000, 4), 0x8000u);
    // A hole inside a written range.
    sram.write(at + 200, bytes(8, 0));
    EXPECT_EQ(sram.first_unwritten(at, 208), at + 100);
}

TEST(DeviceMemory, PageBytesViewWrittenPagesInPlace) {
    // An SRAM whose last page is short.
    TileMemory sram(TileMemory::PAGE_BYTES + 100);
    ASSERT_EQ(sram.page_count(), 2u);
    EXPECT_TRUE(sram.page_bytes(0).empty());
    sram.write(TileMemory::PAGE_BYTES + 10, bytes(4, 5));
    EXPECT_TRUE(sram.page_bytes(0).empty());
    const std::span<const std::byte> last = sram.page_bytes(1);
    ASSERT_EQ(last.size(), 100u);
    EXPECT_EQ(last[10], std::byte{5});
    EXPECT_EQ(last[13], std::byte{8});
    // Later writes show through the same view.
    sram.write(TileMemory::PAGE_BYTES + 99, bytes(1, 42));
    EXPECT_EQ(last[99], std::byte{42});
    EXPECT_EQ(sram.page_bytes(1).data(), last.data());
}

TEST(DeviceMemory, RangesAreCheckedAgainstTheSramSize) {
    const TileMemory sram(0xe8000);
    EXPECT_TRUE(sram.contains(0xe8000 - 8, 8));
    EXPECT_FALSE(sram.contains(0xe8000 - 8, 9));
    EXPECT_FALSE(sram.contains(0xe8001, 0));
    EXPECT_FALSE(sram.contains(8, UINT64_MAX));
}

TEST(DeviceMemory, EqualityComparesWrittenBytesAndTheirValues) {
    DeviceMemory a(2), b(2);
    a.tile(1).write(0x100, bytes(4, 1));
    EXPECT_FALSE(a == b);
    b.tile(1).write(0x100, bytes(4, 1));
    EXPECT_TRUE(a == b);
    b.tile(1).write(0x102, bytes(1, 9));
    EXPECT_FALSE(a == b);
    // Writing zeros still counts as writing.
    DeviceMemory c(2);
    c.tile(0).write(0x200, std::vector<std::byte>(4));
    EXPECT_FALSE(c == DeviceMemory(2));
    const DeviceMemory copy = a;
    EXPECT_TRUE(copy == a);
}

}  // namespace
}  // namespace vexa::device
