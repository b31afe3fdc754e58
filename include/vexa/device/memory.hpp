// The SRAM of every tile, as the device keeps it: pages of 4 KiB allocated on their first write,
// each with one bit per byte that says whether the byte was ever written, so a run costs memory
// only where its programs and its inputs write, and a read of bytes nothing wrote is caught.
//
//   DeviceMemory memory(64);                        // 64 tiles of VEXA21_DATA_LIMIT bytes
//   memory.tile(3).write(0xa0000, bytes);
//   memory.tile(3).first_unwritten(0xa0000, 16);    // nullopt: all 16 bytes were written
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vexa/target/machine.hpp"

namespace vexa::device {

class TileMemory {
  public:
    static constexpr std::uint32_t PAGE_BYTES = 4096;

    explicit TileMemory(std::uint32_t size = VEXA21_DATA_LIMIT);
    TileMemory(const TileMemory& other);
    TileMemory& operator=(const TileMemory& other);
    TileMemory(TileMemory&&) noexcept = default;
    TileMemory& operator=(TileMemory&&) noexcept = default;
    ~TileMemory();

    std::uint32_t size() const { return size_; }

    // Whether [address, address + bytes) lies inside the SRAM.
    bool contains(std::uint64_t address, std::uint64_t bytes) const {
        return address <= size_ && bytes <= size_ - address;
    }

    // The first byte of [address, address + bytes) never written, if any. The range must lie
    // inside the SRAM.
    std::optional<std::uint32_t> first_unwritten(std::uint32_t address, std::uint64_t bytes) const;

    // Copies bytes out; unwritten bytes read as 0. The range must lie inside the SRAM.
    void read(std::uint32_t address, std::span<std::byte> into) const;
    // Copies bytes in and marks them written. The range must lie inside the SRAM.
    void write(std::uint32_t address, std::span<const std::byte> bytes);

    // The bytes of the pages allocated so far.
    std::uint64_t resident_bytes() const;
    // Pages cover the SRAM from address 0, PAGE_BYTES each (the last one may be shorter).
    std::uint32_t page_count() const { return static_cast<std::uint32_t>(pages_.size()); }
    // The bytes of page `index` in place, or an empty span while nothing was written in it: a
    // view for callers that read the SRAM without copying it. It stays valid while this memory
    // lives and is not assigned to. The index must be below `page_count()`.
    std::span<const std::byte> page_bytes(std::uint32_t index) const;

    // Equal sizes, equal written bytes and equal values in them.
    bool operator==(const TileMemory& other) const;

  private:
    static constexpr std::uint32_t WRITTEN_WORDS = PAGE_BYTES / 64;
    struct Page {
        std::array<std::byte, PAGE_BYTES> bytes{};
        // Bit b of word w: byte 64 w + b was written.
        std::array<std::uint64_t, WRITTEN_WORDS> written{};
    };

    Page& page_for_write(std::uint32_t index);

    std::uint32_t size_ = 0;
    std::vector<std::unique_ptr<Page>> pages_;
};

class DeviceMemory {
  public:
    explicit DeviceMemory(std::uint16_t tile_count, std::uint32_t sram_bytes = VEXA21_DATA_LIMIT);

    std::uint16_t tile_count() const { return static_cast<std::uint16_t>(tiles_.size()); }
    std::uint32_t sram_bytes() const { return sram_bytes_; }

    // The tile must be below `tile_count()`.
    TileMemory& tile(std::uint16_t tile);
    const TileMemory& tile(std::uint16_t tile) const;

    std::uint64_t resident_bytes() const;

    bool operator==(const DeviceMemory&) const = default;

  private:
    std::uint32_t sram_bytes_ = 0;
    std::vector<TileMemory> tiles_;
};

}  // namespace vexa::device
