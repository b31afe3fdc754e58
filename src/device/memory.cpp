/*
 * Models each tile's memory as a sparse array of fixed-size pages that exist only once some byte
 * in them is written, each page pairing its bytes with a bitmap of which bytes have been written.
 * Writes allocate pages and set bits, and reads return zeros for pages never allocated.
 * first_unwritten scans the bitmaps for the earliest byte in a range that no write has covered.
 * Copies are deep, equality treats an absent page like a value-initialized one, and DeviceMemory
 * holds one such memory per tile, all of one size. Every address range is asserted to lie inside
 * the memory, so callers check it first.
 */
#include "vexa/device/memory.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>

#include "support/errors.hpp"

namespace vexa::device {
namespace {

// Bits [first, first + count) of a 64-bit word, count in 1..64.
std::uint64_t bit_range(std::uint32_t first, std::uint32_t count) {
    // The count of 64 is split off because shifting a 64-bit value by 64 is undefined; otherwise,
    // for first 3 and count 5, ones is 0x1F and the result 0xF8, which is bits 3 through 7.
    const std::uint64_t ones = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    return ones << first;
}

// The first byte of [first, stop) within a page whose bit is clear in `written`: the partial
// word at each end by its mask, the whole words between, the bulk of any operand, at once.
std::optional<std::uint32_t> first_unwritten_in_page(std::span<const std::uint64_t> written,
                                                     std::uint32_t first, std::uint32_t stop) {
    // Gives the byte index within the page of the lowest bit that is set in wanted but clear in
    // the word holding position, or nothing when every wanted bit is written.
    const auto first_missing = [&](std::uint32_t position,
                                   std::uint64_t wanted) -> std::optional<std::uint32_t> {
        const std::uint64_t missing = wanted & ~written[position / 64];
        if (missing == 0) {
            return std::nullopt;
        }
        return position / 64 * 64 + static_cast<std::uint32_t>(std::countr_zero(missing));
    };
    std::uint32_t position = first;
    // A start inside a word is handled alone. For first 70 and stop 200 this checks bits 6..63 of
    // word 1 (bytes 70..127), then all of word 2 (128..191), then bits 0..7 of word 3 (192..199).
    if (position % 64 != 0) {
        const std::uint32_t bit = position % 64;
        const std::uint32_t count = std::min(64 - bit, stop - position);
        if (const auto missing = first_missing(position, bit_range(bit, count))) {
            return missing;
        }
        position += count;
    }
    for (; position + 64 <= stop; position += 64) {
        // Any word that is not all ones has a clear bit, so first_missing here always yields a
        // byte and the scan stops.
        if (written[position / 64] != ~std::uint64_t{0}) {
            return first_missing(position, ~std::uint64_t{0});
        }
    }
    if (position < stop) {
        return first_missing(position, bit_range(0, stop - position));
    }
    return std::nullopt;
}

// Marks bytes [first, stop) of a page written: whole words at once, partial words at the ends.
void mark_written(std::span<std::uint64_t> written, std::uint32_t first, std::uint32_t stop) {
    std::uint32_t position = first;
    // Runs at most once: afterwards position is either word-aligned or equal to stop.
    while (position < stop && position % 64 != 0) {
        const std::uint32_t bit = position % 64;
        const std::uint32_t count = std::min(64 - bit, stop - position);
        written[position / 64] |= bit_range(bit, count);
        position += count;
    }
    for (; position + 64 <= stop; position += 64) {
        written[position / 64] = ~std::uint64_t{0};
    }
    if (position < stop) {
        written[position / 64] |= bit_range(0, stop - position);
    }
}

}  // namespace

// The page count rounds up, and does so in 64 bits so that a size near the 32-bit limit does not
// wrap when PAGE_BYTES - 1 is added; no page is allocated yet.
TileMemory::TileMemory(std::uint32_t size)
    : size_(size), pages_((std::uint64_t{size} + PAGE_BYTES - 1) / PAGE_BYTES) {}

// Allocates copies only of the pages the other memory holds, so absent pages stay absent.
TileMemory::TileMemory(const TileMemory& other) : size_(other.size_), pages_(other.pages_.size()) {
    for (std::size_t index = 0; index < pages_.size(); ++index) {
        if (other.pages_[index]) {
            pages_[index] = std::make_unique<Page>(*other.pages_[index]);
        }
    }
}

TileMemory& TileMemory::operator=(const TileMemory& other) {
    if (this != &other) {
        // The whole copy is built before *this is touched, so if an allocation throws, this memory
        // keeps its old pages.
        TileMemory copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TileMemory::~TileMemory() = default;

// Pages are created on first write only and value-initialized, so reads and scans of untouched
// pages cost no memory.
TileMemory::Page& TileMemory::page_for_write(std::uint32_t index) {
    std::unique_ptr<Page>& page = pages_[index];
    if (!page) {
        page = std::make_unique<Page>();
    }
    return *page;
}

// Returns the absolute address of the first byte in [address, address + bytes) never written, or
// nothing when every byte has been written; an empty range gives nothing.
std::optional<std::uint32_t> TileMemory::first_unwritten(std::uint32_t address,
                                                         std::uint64_t bytes) const {
    VEXA_ASSERT(contains(address, bytes), "the caller checks the range");
    // at and end are 64-bit so that a range ending exactly at 2^32 does not wrap.
    std::uint64_t at = address;
    const std::uint64_t end = at + bytes;
    while (at < end) {
        const auto page_index = static_cast<std::uint32_t>(at / PAGE_BYTES);
        const auto offset = static_cast<std::uint32_t>(at % PAGE_BYTES);
        const auto in_page =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(end - at, PAGE_BYTES - offset));
        const Page* page = pages_[page_index].get();
        if (page == nullptr) {
            // A page never allocated has no written byte, so the first byte of the range within it
            // is the answer.
            return static_cast<std::uint32_t>(at);
        }
        if (const auto missing = first_unwritten_in_page(page->written, offset, offset + in_page)) {
            return static_cast<std::uint32_t>(std::uint64_t{page_index} * PAGE_BYTES + *missing);
        }
        at += in_page;
    }
    return std::nullopt;
}

// Splits the range at page boundaries; bytes of pages never written read as zeros without
// allocating anything.
void TileMemory::read(std::uint32_t address, std::span<std::byte> into) const {
    VEXA_ASSERT(contains(address, into.size()), "the caller checks the range");
    std::size_t done = 0;
    while (done < into.size()) {
        const std::uint64_t at = std::uint64_t{address} + done;
        const auto page_index = static_cast<std::uint32_t>(at / PAGE_BYTES);
        const auto offset = static_cast<std::uint32_t>(at % PAGE_BYTES);
        const std::size_t in_page = std::min<std::size_t>(into.size() - done, PAGE_BYTES - offset);
        if (const Page* page = pages_[page_index].get()) {
            std::memcpy(into.data() + done, page->bytes.data() + offset, in_page);
        } else {
            std::memset(into.data() + done, 0, in_page);
        }
        done += in_page;
    }
}

// A write crossing a page boundary is split. Each part allocates its page if needed, copies its
// bytes and marks exactly those bytes written.
void TileMemory::write(std::uint32_t address, std::span<const std::byte> bytes) {
    VEXA_ASSERT(contains(address, bytes.size()), "the caller checks the range");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t at = std::uint64_t{address} + done;
        const auto page_index = static_cast<std::uint32_t>(at / PAGE_BYTES);
        const auto offset = static_cast<std::uint32_t>(at % PAGE_BYTES);
        const auto in_page = static_cast<std::uint32_t>(
            std::min<std::size_t>(bytes.size() - done, PAGE_BYTES - offset));
        Page& page = page_for_write(page_index);
        std::memcpy(page.bytes.data() + offset, bytes.data() + done, in_page);
        mark_written(page.written, offset, offset + in_page);
        done += in_page;
    }
}

// Counts whole pages, so a last page cut short by the memory's size still counts as PAGE_BYTES.
std::uint64_t TileMemory::resident_bytes() const {
    const auto pages =
        std::ranges::count_if(pages_, [](const auto& page) { return page != nullptr; });
    return static_cast<std::uint64_t>(pages) * PAGE_BYTES;
}

// An absent page gives an empty span, so callers can skip it. A resident last page is cut to the
// bytes below size_: with size_ of one and a half pages, index 1 gives half a page.
std::span<const std::byte> TileMemory::page_bytes(std::uint32_t index) const {
    VEXA_ASSERT(index < pages_.size(), "the caller checks the page index");
    const Page* page = pages_[index].get();
    if (page == nullptr) {
        return {};
    }
    const std::uint64_t start = std::uint64_t{index} * PAGE_BYTES;
    const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(PAGE_BYTES, size_ - start));
    return std::span<const std::byte>(page->bytes).first(bytes);
}

// Memories of different sizes are unequal. Otherwise an absent page is compared as EMPTY, a
// value-initialized page, and both the written bitmap and the bytes of every page must match.
bool TileMemory::operator==(const TileMemory& other) const {
    if (size_ != other.size_) {
        return false;
    }
    static const Page EMPTY{};
    for (std::size_t index = 0; index < pages_.size(); ++index) {
        const Page& mine = pages_[index] ? *pages_[index] : EMPTY;
        const Page& theirs = other.pages_[index] ? *other.pages_[index] : EMPTY;
        if (mine.written != theirs.written || mine.bytes != theirs.bytes) {
            return false;
        }
    }
    return true;
}

// Every tile starts as a copy of one empty memory of sram_bytes, so no tile holds a page yet.
DeviceMemory::DeviceMemory(std::uint16_t tile_count, std::uint32_t sram_bytes)
    : sram_bytes_(sram_bytes), tiles_(tile_count, TileMemory(sram_bytes)) {}

TileMemory& DeviceMemory::tile(std::uint16_t tile) {
    VEXA_ASSERT(tile < tiles_.size(), "the caller checks the tile");
    return tiles_[tile];
}

const TileMemory& DeviceMemory::tile(std::uint16_t tile) const {
    VEXA_ASSERT(tile < tiles_.size(), "the caller checks the tile");
    return tiles_[tile];
}

// Sums only the resident pages over all tiles, not the device's total SRAM.
std::uint64_t DeviceMemory::resident_bytes() const {
    std::uint64_t total = 0;
    for (const TileMemory& tile : tiles_) {
        total += tile.resident_bytes();
    }
    return total;
}

}  // namespace vexa::device
