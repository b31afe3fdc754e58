// CRC-32C eight bytes at a time ("slicing by 8"): table k gives the CRC contribution of a byte
// followed by k zero bytes, so the eight lookups of one 64-bit word are independent and run at
// over a gigabyte a second, tens of milliseconds for the largest images. The tables are built at
// compile time.
#include "checksum.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace vexa::tools {
namespace {

// 0x1EDC6F41 with its bits reversed, for the least-significant-bit-first form.
constexpr std::uint32_t REFLECTED_POLYNOMIAL = 0x82F63B78;

using Table = std::array<std::uint32_t, 256>;

constexpr std::array<Table, 8> make_tables() {
    std::array<Table, 8> tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (REFLECTED_POLYNOMIAL & (0u - (crc & 1u)));
        }
        tables[0][byte] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t byte = 0; byte < 256; ++byte) {
            const std::uint32_t previous = tables[k - 1][byte];
            tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xffu];
        }
    }
    return tables;
}

constexpr std::array<Table, 8> TABLES = make_tables();

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // Plain pointers keep unoptimized builds, where every test checksums many images, fast too.
    const std::uint32_t* t0 = TABLES[0].data();
    const std::uint32_t* t1 = TABLES[1].data();
    const std::uint32_t* t2 = TABLES[2].data();
    const std::uint32_t* t3 = TABLES[3].data();
    const std::uint32_t* t4 = TABLES[4].data();
    const std::uint32_t* t5 = TABLES[5].data();
    const std::uint32_t* t6 = TABLES[6].data();
    const std::uint32_t* t7 = TABLES[7].data();
    crc = ~crc;
    const std::uint8_t* next = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 8; left -= 8, next += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, next, sizeof word);
        if constexpr (std::endian::native == std::endian::big) {
            word = std::byteswap(word);
        }
        word ^= crc;
        crc = t7[word & 0xffu] ^ t6[(word >> 8) & 0xffu] ^ t5[(word >> 16) & 0xffu] ^
              t4[(word >> 24) & 0xffu] ^ t3[(word >> 32) & 0xffu] ^ t2[(word >> 40) & 0xffu] ^
              t1[(word >> 48) & 0xffu] ^ t0[word >> 56];
    }
    for (; left > 0; --left, ++next) {
        crc = (crc >> 8) ^ t0[(crc ^ *next) & 0xffu];
    }
    return ~crc;
}

void seal_image(std::span<std::uint8_t> image) {
    if (image.size() < IMAGE_CHECKSUM_BYTES) {
        return;
    }
    const std::size_t end = image.size() - IMAGE_CHECKSUM_BYTES;
    const std::uint32_t crc = crc32c(image.first(end));
    for (std::size_t i = 0; i < IMAGE_CHECKSUM_BYTES; ++i) {
        image[end + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
}

bool image_checksum_matches(std::span<const std::uint8_t> image) {
    if (image.size() < IMAGE_CHECKSUM_BYTES) {
        return false;
    }
    const std::size_t end = image.size() - IMAGE_CHECKSUM_BYTES;
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < IMAGE_CHECKSUM_BYTES; ++i) {
        stored |= std::uint32_t{image[end + i]} << (8 * i);
    }
    return stored == crc32c(image.first(end));
}

}  // namespace vexa::tools
