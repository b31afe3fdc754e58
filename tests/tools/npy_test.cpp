// NumPy .npy files: float32 matrices written and read back, and every other file refused.
#include "vexa/tools/npy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::tools {
namespace {

// A version 1.0 file with `header` as its dictionary and `floats` elements of data.
std::vector<std::uint8_t> npy_file(const std::string& header, std::size_t floats,
                                   std::uint8_t major = 1) {
    // Writes the magic, the given major version and minor 0; in the .npy layout the header length
    // follows as a little-endian field of two bytes for version 1 and four bytes for later
    // versions, hence the two extra zero bytes when major is above 1.
    std::vector<std::uint8_t> bytes = {0x93, 'N', 'U', 'M', 'P', 'Y', major, 0};
    const std::string text = header + "\n";
    // Only the low byte of the length is set, so the dictionary plus its newline must stay under
    // 256 bytes; no padding to a 64-byte boundary is added, so these files also show the reader
    // accepts unpadded headers.
    bytes.push_back(static_cast<std::uint8_t>(text.size()));
    bytes.push_back(0);
    if (major > 1) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    bytes.insert(bytes.end(), text.begin(), text.end());
    for (std::size_t i = 0; i < floats; ++i) {
        // Element i holds i + 0.5, so three elements read back as 0.5, 1.5 and 2.5; each float's
        // bytes are copied as they lie in memory.
        const float value = static_cast<float>(i) + 0.5f;
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
        bytes.insert(bytes.end(), raw, raw + sizeof value);
    }
    return bytes;
}

TEST(Npy, WrittenMatricesReadBackWithTheirShape) {
    const device::HostMatrix matrix{
        .rows = 2, .columns = 3, .values = {1.0f, -2.5f, 3.25f, 0.0f, 1e-8f, 65504.0f}};
    const std::vector<std::uint8_t> bytes = write_npy(matrix);
    // NumPy's own layout: the data starts on a 64-byte boundary.
    const std::size_t header = bytes.size() - 6 * sizeof(float);
    // Subtracting the 24 bytes of the six floats leaves the data's offset, which must be a
    // multiple of 64 and directly follow the newline that ends the padded header.
    EXPECT_EQ(header % 64, 0u);
    EXPECT_EQ(bytes[header - 1], '\n');
    auto array = read_npy(bytes);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->shape, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(array->matrix, matrix);
}

TEST(Npy, ReadsOneDimensionalArraysAndLaterVersions) {
    // A 1-D shape (3,) comes back as one row of three columns, while the shape keeps its single
    // dimension.
    auto one_d = read_npy(npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }", 3));
    ASSERT_TRUE(one_d) << one_d.error();
    EXPECT_EQ(one_d->shape, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(one_d->matrix,
              (device::HostMatrix{.rows = 1, .columns = 3, .values = {0.5f, 1.5f, 2.5f}}));
    auto version_2 = read_npy(
        npy_file("{\"shape\": (1, 2), \"fortran_order\": False, \"descr\": \"<f4\"}", 2, 2));
    ASSERT_TRUE(version_2) << version_2.error();
    EXPECT_EQ(version_2->matrix.columns, 2u);
    // A batch of sequences: its rows one after another.
    auto three_d =
        read_npy(npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 1, 2), }", 4));
    // Shape (2, 1, 2) folds its leading dimensions into rows: 2 × 1 = 2 rows of 2 columns, the
    // data kept in file order.
    ASSERT_TRUE(three_d) << three_d.error();
    EXPECT_EQ(three_d->shape, (std::vector<std::uint64_t>{2, 1, 2}));
    EXPECT_EQ(three_d->matrix,
              (device::HostMatrix{.rows = 2, .columns = 2, .values = {0.5f, 1.5f, 2.5f, 3.5f}}));
}

TEST(Npy, RefusesEverythingElseSayingWhy) {
    const std::string good_shape = "'fortran_order': False, 'shape': (2, 2)";
    std::vector<std::uint8_t> long_header = npy_file("{}", 0);
    // Bytes 8 and 9 hold the version 1 header length; 0xffff claims a 65535-byte header, more than
    // the file holds.
    long_header[8] = 0xff;
    long_header[9] = 0xff;
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    // Each case must be refused with a message containing its text. 'short data' holds 3 floats,
    // 12 bytes, against the 16 a (2, 2) shape needs; in both overflow cases 2^32 × 2^32 = 2^64
    // wraps to 0 in 64 bits, equal to the 0 data bytes, yet the file must still be refused. A
    // negative dimension fails as soon as the shape is parsed.
    const std::vector<Case> cases{
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "not a NumPy .npy file"},
        {"version 4", npy_file("{}", 0, 4), "version 4.0 is not 1.0, 2.0 or 3.0"},
        {"header past the end", long_header, "does not fit the file's"},
        {"float64", npy_file("{'descr': '<f8', " + good_shape + "}", 2), "holds '<f8'"},
        {"big-endian", npy_file("{'descr': '>f4', " + good_shape + "}", 4), "holds '>f4'"},
        {"Fortran order", npy_file("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 2)}", 4),
         "Fortran order"},
        {"four dimensions",
         npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (1, 1, 2, 2)}", 4),
         "shape (1, 1, 2, 2) is not 1-D, 2-D or 3-D"},
        {"short data", npy_file("{'descr': '<f4', " + good_shape + "}", 3),
         "shape (2, 2) does not match its 12 bytes"},
        {"shape that overflows",
         npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296)}", 0),
         "does not match its 0 bytes"},
        {"3-D shape that overflows",
         npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296, 2)}",
                  0),
         "does not match its 0 bytes"},
        {"missing key", npy_file("{'descr': '<f4', 'shape': (1,)}", 1), "lacks one of"},
        {"repeated key", npy_file("{'descr': '<f4', 'descr': '<f4', " + good_shape + "}", 4),
         "unknown or repeated key 'descr'"},
        {"unterminated string", npy_file("{'descr: '<f4'}", 0), "not 'key': value"},
        {"negative dimension",
         npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (-1, 2)}", 0),
         "'shape' is not a tuple"},
        {"trailing text", npy_file("{'descr': '<f4', " + good_shape + "} x", 4),
         "goes on after its closing"},
    };
    for (const Case& c : cases) {
        auto array = read_npy(c.bytes);
        ASSERT_FALSE(array) << c.name;
        EXPECT_NE(array.error().find(c.message), std::string::npos)
            << c.name << ": " << array.error();
    }
}

TEST(Npy, FileErrorsNameThePath) {
    // Both paths lie under a directory not expected to exist, so opening fails for reading and for
    // writing, and each error must quote the path it was given.
    auto missing = read_npy_file("/nonexistent/input.npy");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/nonexistent/input.npy"), std::string::npos);
    auto unwritable = write_npy_file("/nonexistent/output.npy", device::HostMatrix{});
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().find("/nonexistent/output.npy"), std::string::npos);
}

}  // namespace
}  // namespace vexa::tools
