/*
 * Reads and writes NumPy .npy files that hold little-endian float32 arrays in C order, converting
 * them to and from a row-major host matrix. read_npy checks the magic, the version and the header
 * length, parses the header's dictionary with HeaderParser, then folds every dimension but the
 * last into rows and copies the raw data bytes. read_npy_file checks a file's size and loads all
 * of it before handing it to read_npy. write_npy always emits a version 1.0 file with a 2-D shape,
 * and write_npy_file stores those bytes. Each refusal is returned as a std::expected error
 * message, and the file functions prefix it with the path.
 */
#include "vexa/tools/npy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

namespace vexa::tools {
namespace {

// The float data is copied bytewise with no byte swapping, so the build stops on any host that is
// not little-endian.
static_assert(std::endian::native == std::endian::little,
              "the .npy reader and writer copy little-endian floats as they lie in memory");

// The bytes every .npy file begins with: read_npy compares them and write_npy emits them.
constexpr std::string_view MAGIC = "\x93NUMPY";
// NumPy's own headers are a few hundred bytes; this bounds the work on a hostile one.
constexpr std::uint32_t LARGEST_HEADER = 1 << 16;
// The largest data a run takes from one file.
constexpr std::uint64_t LARGEST_DATA = std::uint64_t{1} << 32;
// The only dtype descriptor accepted: read_npy refuses any other descr, and write_npy always
// writes this one.
constexpr std::string_view FLOAT32 = "<f4";

// Wraps a message as the error side of any std::expected with a std::string error, so each
// function can return it directly.
std::unexpected<std::string> refused(std::string message) {
    return std::unexpected(std::move(message));
}

// The dictionary NumPy writes: {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }.
class HeaderParser {
  public:
    // The parser keeps only a view, so the header bytes must outlive it. at_ walks forward through
    // them and never moves back.
    explicit HeaderParser(std::string_view text) : text_(text) {}

    struct Header {
        std::string descr;
        bool fortran_order = false;
        std::vector<std::uint64_t> shape;
    };

    // Reads entries until '}', accepting each of the three keys once and in any order; an unknown
    // or repeated key fails. A ',' before the closing '}' is accepted. After the '}' only spaces
    // and newlines may follow, which covers padding and a final '\n'.
    std::expected<Header, std::string> parse() {
        Header header;
        // These flags refuse a key that comes twice and, at the end, show whether any key is
        // missing.
        bool descr = false, order = false, shape = false;
        if (!take('{')) {
            return fail("does not start with '{'");
        }
        while (!take('}')) {
            auto key = quoted();
            if (!key || !take(':')) {
                return fail("holds an entry that is not 'key': value");
            }
            if (*key == "descr" && !descr) {
                auto value = quoted();
                if (!value) {
                    return fail("'descr' is not a string");
                }
                header.descr = *value;
                descr = true;
            } else if (*key == "fortran_order" && !order) {
                auto value = boolean();
                if (!value) {
                    return fail("'fortran_order' is not True or False");
                }
                header.fortran_order = *value;
                order = true;
            } else if (*key == "shape" && !shape) {
                auto value = tuple();
                if (!value) {
                    return fail("'shape' is not a tuple of whole numbers");
                }
                header.shape = std::move(*value);
                shape = true;
            } else {
                return fail(fmt::format("has an unknown or repeated key '{}'", *key));
            }
            // Each entry must be followed by ',' or by the '}' that the loop condition then takes;
            // this is what allows the trailing comma.
            if (!take(',') && !peek('}')) {
                return fail("misses a ',' between entries");
            }
        }
        skip_space();
        if (at_ != text_.size()) {
            return fail("goes on after its closing '}'");
        }
        if (!descr || !order || !shape) {
            return fail("lacks one of 'descr', 'fortran_order' and 'shape'");
        }
        return header;
    }

  private:
    // Prefixes every parser message with "the header ", so read_npy can return it unchanged.
    static std::unexpected<std::string> fail(std::string_view what) {
        return refused(fmt::format("the header {}", what));
    }

    // Only ' ' and '\n' count as space, so a tab or carriage return makes the next token check
    // fail.
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n')) {
            ++at_;
        }
    }

    // Because peek skips space first, every token check in the parser also consumes the whitespace
    // before it.
    bool peek(char c) {
        skip_space();
        return at_ < text_.size() && text_[at_] == c;
    }

    bool take(char c) {
        if (!peek(c)) {
            return false;
        }
        ++at_;
        return true;
    }

    // Accepts either quote character and ends the string at the next occurrence of the same
    // character; no escapes are recognised. Returns none at the end of the text or when the string
    // is never closed.
    std::optional<std::string> quoted() {
        skip_space();
        if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) {
            return std::nullopt;
        }
        const char quote = text_[at_++];
        const std::size_t end = text_.find(quote, at_);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        std::string value(text_.substr(at_, end - at_));
        at_ = end + 1;
        return value;
    }

    // Matches True or False as a prefix of the remaining text and consumes just that word.
    std::optional<bool> boolean() {
        skip_space();
        for (const auto& [word, value] : {std::pair{std::string_view("True"), true},
                                          std::pair{std::string_view("False"), false}}) {
            if (text_.substr(at_).starts_with(word)) {
                at_ += word.size();
                return value;
            }
        }
        return std::nullopt;
    }

    // Parses a parenthesised list of unsigned decimal numbers with an optional trailing comma,
    // such as (3, 4) or (5,). An empty () gives an empty list, which read_npy later refuses.
    // from_chars fails on a sign, on a non-digit or on a value beyond 64 bits, and the size check
    // keeps the list to at most nine entries.
    std::optional<std::vector<std::uint64_t>> tuple() {
        if (!take('(')) {
            return std::nullopt;
        }
        std::vector<std::uint64_t> values;
        while (!take(')')) {
            skip_space();
            std::uint64_t value = 0;
            const char* first = text_.data() + at_;
            const char* last = text_.data() + text_.size();
            const auto [end, error] = std::from_chars(first, last, value);
            if (error != std::errc{} || end == first || values.size() > 8) {
                return std::nullopt;
            }
            at_ += static_cast<std::size_t>(end - first);
            values.push_back(value);
            if (!take(',') && !peek(')')) {
                return std::nullopt;
            }
        }
        return values;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Builds a value from least-significant-first bytes by walking them from last to first; for
// example {0x76, 0x00} gives 0x0076, which is 118.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    return value;
}

}  // namespace

// Formats a shape as a Python tuple, with the comma that a one-element tuple needs: a shape of 5
// becomes "(5,)", 3 by 4 becomes "(3, 4)" and an empty shape becomes "()".
std::string shape_text(std::span<const std::uint64_t> shape) {
    if (shape.size() == 1) {
        return fmt::format("({},)", shape[0]);
    }
    return fmt::format("({})", fmt::join(shape, ", "));
}

std::expected<NpyArray, std::string> read_npy(std::span<const std::uint8_t> bytes) {
    // Ten bytes cover the magic, the two version bytes and the 2-byte length field; the longer
    // length field is checked below.
    if (bytes.size() < 10 || std::memcmp(bytes.data(), MAGIC.data(), MAGIC.size()) != 0) {
        return refused("not a NumPy .npy file (it does not start with \"\\x93NUMPY\")");
    }
    const std::uint8_t major = bytes[6];
    if (major < 1 || major > 3) {
        return refused(
            fmt::format(".npy format version {}.{} is not 1.0, 2.0 or 3.0", major, bytes[7]));
    }
    // Version 1 gives the header's length in two bytes, later versions in four.
    const std::size_t length_bytes = major == 1 ? 2 : 4;
    if (bytes.size() < 8 + length_bytes) {
        return refused("the .npy file ends inside its header");
    }
    const std::uint32_t header_length = little_endian(bytes.subspan(8, length_bytes));
    // The data starts right after the header, which itself starts after 10 bytes in version 1 and
    // after 12 in versions 2 and 3. For example, a version 1 header of 118 bytes puts the data at
    // byte 128.
    const std::size_t data_start = 8 + length_bytes + std::size_t{header_length};
    // The cap bounds the parser's work, and a data_start beyond the file means the header itself
    // is cut off.
    if (header_length > LARGEST_HEADER || data_start > bytes.size()) {
        return refused(fmt::format("the .npy header of {} bytes does not fit the file's {} bytes",
                                   header_length, bytes.size()));
    }
    const auto* text = reinterpret_cast<const char*>(bytes.data() + 8 + length_bytes);
    // The parser sees exactly header_length bytes, so padding and the final '\n' are part of its
    // text.
    auto header = HeaderParser({text, header_length}).parse();
    if (!header) {
        return std::unexpected(header.error());
    }
    if (header->descr != FLOAT32) {
        return refused(fmt::format("the array holds '{}', not float32 ('<f4')", header->descr));
    }
    if (header->fortran_order) {
        return refused("the array is in Fortran order, not C order");
    }
    const std::vector<std::uint64_t>& shape = header->shape;
    if (shape.empty() || shape.size() > 3) {
        return refused(
            fmt::format("the array's shape {} is not 1-D, 2-D or 3-D", shape_text(shape)));
    }
    // A 3-D array (batch, sequence, width) is a matrix of all its sequences' rows.
    std::uint64_t rows = 1;
    // rows is the product of every dimension before the last. An overflowing product saturates to
    // the uint64 maximum so that the limit check below refuses it. For example, shape (2, 3, 4)
    // gives rows 6 and columns 4.
    for (std::size_t d = 0; d + 1 < shape.size(); ++d) {
        if (__builtin_mul_overflow(rows, shape[d], &rows)) {
            rows = std::numeric_limits<std::uint64_t>::max();
        }
    }
    const std::uint64_t columns = shape.back();
    const std::uint64_t data = bytes.size() - data_start;
    const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max();
    // Each dimension must fit the matrix's 32-bit fields, and rows*columns*4 must stay within
    // LARGEST_DATA; that bound also keeps the product in the last test from overflowing. The data
    // must then hold exactly rows*columns floats, so (2, 3, 4) needs 96 bytes. A zero column count
    // skips the division and requires an empty data section.
    if (rows > limit || columns > limit || (columns != 0 && rows > LARGEST_DATA / 4 / columns) ||
        rows * columns * 4 != data) {
        return refused(fmt::format("the array's shape {} does not match its {} bytes of data",
                                   shape_text(shape), data));
    }
    NpyArray array{.shape = shape,
                   .matrix = {.rows = static_cast<std::uint32_t>(rows),
                              .columns = static_cast<std::uint32_t>(columns),
                              .values = std::vector<float>(rows * columns)}};
    // The check above makes data equal to the vector's size in bytes, so this copies the whole
    // data section as it lies in the file.
    std::memcpy(array.matrix.values.data(), bytes.data() + data_start, data);
    return array;
}

// Produces a complete version 1.0 file for the matrix, always with the 2-D shape (rows, columns)
// in C order.
std::vector<std::uint8_t> write_npy(const device::HostMatrix& matrix) {
    std::string header =
        fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({}, {}), }}", FLOAT32,
                    matrix.rows, matrix.columns);
    // Magic, version and length take 10 bytes; the whole header ends in '\n' on a 64-byte
    // boundary.
    const std::size_t unpadded = 10 + header.size() + 1;
    // Example: a 3 by 4 matrix gives a 59-character dictionary, so unpadded is 70 and 58 spaces
    // are added. The header with its '\n' is then 118 bytes, which puts the data at byte 128.
    header.append((64 - unpadded % 64) % 64, ' ');
    header.push_back('\n');
    std::vector<std::uint8_t> bytes(MAGIC.begin(), MAGIC.end());
    bytes.push_back(1);
    bytes.push_back(0);
    // The header length is stored little-endian in the 2-byte field of version 1.0.
    bytes.push_back(static_cast<std::uint8_t>(header.size() & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(header.size() >> 8));
    bytes.insert(bytes.end(), header.begin(), header.end());
    const auto* data = reinterpret_cast<const std::uint8_t*>(matrix.values.data());
    bytes.insert(bytes.end(), data, data + matrix.values.size() * sizeof(float));
    return bytes;
}

std::expected<NpyArray, std::string> read_npy_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        return refused(fmt::format("{}: cannot read it ({})", path.string(), error.message()));
    }
    // Refuses before allocating anything. The largest file taken is the data limit plus the header
    // limit plus 12 preamble bytes: the magic, the version and a 4-byte length.
    if (size > LARGEST_DATA + LARGEST_HEADER + 12) {
        return refused(fmt::format("{}: {} bytes are more than a run takes from one file",
                                   path.string(), size));
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // A failed open and a short read both surface here as the same message.
    if (!in ||
        !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return refused(fmt::format("{}: cannot read it", path.string()));
    }
    auto array = read_npy(bytes);
    if (!array) {
        return refused(fmt::format("{}: {}", path.string(), array.error()));
    }
    return array;
}

std::expected<void, std::string> write_npy_file(const std::filesystem::path& path,
                                                const device::HostMatrix& matrix) {
    const std::vector<std::uint8_t> bytes = write_npy(matrix);
    // Truncating replaces any existing file at the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream, so the state checked afterwards reflects a failed open, write or
    // flush alike.
    out.close();
    if (!out) {
        return refused(fmt::format("{}: cannot write it", path.string()));
    }
    return {};
}

}  // namespace vexa::tools
