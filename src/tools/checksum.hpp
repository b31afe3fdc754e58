// The program image's checksum: a CRC-32C over every byte of the image before its last four,
// which hold it. A CRC is certain to catch every change confined to 32 consecutive bits, so any
// one damaged byte, where a hash only makes such a miss unlikely; other damage slips through once
// in 2^32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::tools {

// The CRC-32C (polynomial 0x1EDC6F41, bit-reflected, inverted before and after) of `bytes`. Pass
// the CRC of the bytes before them as `crc` to extend it: crc32c(b, crc32c(a)) is the CRC of a
// followed by b.
[[nodiscard]] std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// Every image ends in the CRC-32C of all the bytes before it, little-endian.
inline constexpr std::size_t IMAGE_CHECKSUM_BYTES = 4;

// Writes the checksum of the rest of `image` into its last IMAGE_CHECKSUM_BYTES.
void seal_image(std::span<std::uint8_t> image);

// Whether `image` ends in the checksum of the bytes before it; false when it is too short to
// hold one.
[[nodiscard]] bool image_checksum_matches(std::span<const std::uint8_t> image);

}  // namespace vexa::tools
