// Reads the float32 .npy arrays the model generator writes beside the models, for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vexa/onnx/import.hpp"

namespace vexa::onnx::testing {

// The committed models and their arrays (tests/onnx/models).
inline std::filesystem::path model_directory() {
    // Returns whatever path the VEXA_ONNX_MODELS macro expands to.
    return VEXA_ONNX_MODELS;
}

// A little-endian float32 array in C order (version 1 or 2 header), or nothing when the file is
// not one.
inline std::optional<FloatArray> read_npy(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // Reads the whole file; an unreadable file yields an empty string, which the size check then
    // refuses.
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    const std::string magic = "\x93NUMPY";
    // Twelve bytes is enough for the magic, the version and the wider four-byte header length. A
    // version-1 file needs only ten bytes, but real files are far longer.
    if (bytes.size() < 12 || bytes.compare(0, magic.size(), magic) != 0) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // Byte 6 is the major version. From 2 on, the header length is four little-endian bytes at 8
    // to 11 and the header starts at 12; before that it is two bytes at 8 and 9, with the header
    // at 10.
    const bool wide = byte(6) >= 2;
    const std::size_t header_start = wide ? 12 : 10;
    const std::size_t header_length =
        wide ? byte(8) | byte(9) << 8 | byte(10) << 16 | static_cast<std::size_t>(byte(11)) << 24
             : byte(8) | byte(9) << 8;
    if (bytes.size() < header_start + header_length) {
        return std::nullopt;
    }
    const std::string header = bytes.substr(header_start, header_length);
    // Plain substring tests on the header's dictionary text: only little-endian float32 in C order
    // passes.
    if (header.find("'descr': '<f4'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos) {
        return std::nullopt;
    }
    FloatArray array;
    // Splits the text between the parentheses on commas and skips pieces with no digit. So "(2,
    // 32, 64)" gives shape {2, 32, 64} with count 4096, "(64,)" gives {64}, and "()" gives an
    // empty shape with count 1.
    const std::size_t open = header.find('(', header.find("'shape'"));
    const std::size_t close = header.find(')', open);
    std::size_t count = 1;
    for (std::size_t at = open + 1; at < close;) {
        const std::size_t end = std::min(header.find(',', at), close);
        const std::string number = header.substr(at, end - at);
        if (number.find_first_of("0123456789") != std::string::npos) {
            array.shape.push_back(std::stoull(number));
            count *= array.shape.back();
        }
        at = end + 1;
    }
    const std::size_t data_start = header_start + header_length;
    // The data must be exactly count floats with nothing after them, for example 4096 floats in
    // 16384 bytes.
    if (bytes.size() - data_start != count * sizeof(float)) {
        return std::nullopt;
    }
    array.values.resize(count);
    // Copies the bytes as they stand, with no byte swapping.
    std::memcpy(array.values.data(), bytes.data() + data_start, count * sizeof(float));
    return array;
}

}  // namespace vexa::onnx::testing
