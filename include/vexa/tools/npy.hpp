// NumPy .npy files of float32 matrices: what `vexa run` reads as a tensor's values and writes
// as its outputs.
//
//   auto array = tools::read_npy_file("input.npy");    // '<f4', C order, 1-D to 3-D
//   tools::write_npy_file("output.npy", matrix);       // '<f4', C order, 2-D
//
// Reading trusts nothing in the file: the magic and version, the header's length and every
// entry of its dictionary are checked, and the data must hold exactly the shape's elements.
// Anything else (another element type, Fortran order, more dimensions, a header that is not the
// plain dictionary NumPy writes) is refused with a message saying what was found and expected.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vexa/device/host_tensors.hpp"

namespace vexa::tools {

struct NpyArray {
    // One to three dimensions, as the file gives them.
    std::vector<std::uint64_t> shape;
    // The elements in C order, as a rows x columns matrix (1 x n for a 1-D array, (b s) x n for a
    // 3-D one of b x s x n).
    device::HostMatrix matrix;
};

// "(3, 4)" or "(5,)", as NumPy prints a shape.
std::string shape_text(std::span<const std::uint64_t> shape);

[[nodiscard]] std::expected<NpyArray, std::string> read_npy(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::vector<std::uint8_t> write_npy(const device::HostMatrix& matrix);

// The same through a file; errors name the path.
[[nodiscard]] std::expected<NpyArray, std::string> read_npy_file(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::string> write_npy_file(const std::filesystem::path& path,
                                                              const device::HostMatrix& matrix);

}  // namespace vexa::tools
