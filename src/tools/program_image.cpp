#include "vexa/tools/program_image.hpp"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <type_traits>
#include <utility>

#include "checksum.hpp"
#include "image_format.hpp"

namespace vexa::tools {

std::string to_string(const ImageError& error) {
    return "program image: " + error.message;
}

std::ostream& operator<<(std::ostream& os, const ImageError& error) {
    return os << to_string(error);
}

namespace {

std::string printable_magic(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes.subspan(4, 4)) {
        text += (byte >= 0x20 && byte < 0x7f) ? fmt::format("{}", static_cast<char>(byte))
                                              : fmt::format("\\x{:02x}", byte);
    }
    return text;
}

// The buffer check verifies the alignment of scalars and of 4-byte vector elements only, so a
// corrupted offset could still place a vector of 8-byte elements off its alignment. (Empty vectors
// are written without padding and are never read.)
template <typename T>
bool aligned(const fb::Vector<T>* vector) {
    using Element = std::remove_cvref_t<std::remove_pointer_t<T>>;
    return vector == nullptr || vector->size() == 0 ||
           reinterpret_cast<std::uintptr_t>(vector->Data()) % alignof(Element) == 0;
}

bool elements_aligned(const image::Image& root) {
    if (!aligned(root.tensors()) || !aligned(root.phases()) || !aligned(root.allocation_shapes())) {
        return false;
    }
    if (root.kernels() != nullptr) {
        for (const image::Kernel* kernel : *root.kernels()) {
            if (!aligned(kernel->shape())) {
                return false;
            }
        }
    }
    return true;
}

// The header, read before the rest of the buffer is checked against this version's layout: the
// header keeps its place in every version, so an image of another version gets its own message.
// Its architecture and board are checked after the checksum, so that a damaged name reads as
// damage rather than as an image for another machine.
ImageResult<ProgramImageHeader> read_header(std::span<const std::uint8_t> bytes,
                                            const fb::Verifier::Options& options) {
    fb::Verifier verifier(bytes.data(), bytes.size(), options);
    if (!verifier.VerifyBuffer<image::Versioned>(PROGRAM_IMAGE_MAGIC.data())) {
        return image_error("corrupted or truncated: its structure does not check out");
    }
    const image::Header* header = fb::GetRoot<image::Versioned>(bytes.data())->header();
    if (header == nullptr || header->architecture() == nullptr || header->board() == nullptr ||
        header->producer_version() == nullptr) {
        return image_error("the header is missing or incomplete");
    }
    ProgramImageHeader result{.format_version = header->format_version(),
                              .architecture = header->architecture()->str(),
                              .board = header->board()->str(),
                              .tile_count = header->tile_count(),
                              .producer_version = header->producer_version()->str()};
    if (result.format_version > PROGRAM_IMAGE_FORMAT_VERSION) {
        return image_error(
            fmt::format("format version {} is newer than version {}, the newest this reader knows",
                        result.format_version, PROGRAM_IMAGE_FORMAT_VERSION));
    }
    if (result.format_version < PROGRAM_IMAGE_OLDEST_FORMAT_VERSION) {
        return image_error(fmt::format(
            "format version {} is older than version {}, the oldest this reader knows; write "
            "the image again",
            result.format_version, PROGRAM_IMAGE_OLDEST_FORMAT_VERSION));
    }
    return result;
}

// FlatBuffers reads scalars in place, so the buffer must be aligned for its widest one.
constexpr std::size_t IMAGE_ALIGNMENT = alignof(std::uint64_t);

fb::Verifier::Options verifier_options() {
    fb::Verifier::Options options;
    // Large images hold many tables; the buffer size bounds the work anyway.
    options.max_tables = std::numeric_limits<fb::uoffset_t>::max();
    return options;
}

// An image whose header and checksum have been checked, and its FlatBuffers buffer: the bytes
// before the checksum, copied into `aligned_copy` when they do not start at an aligned address.
struct CheckedImage {
    ProgramImageHeader header;
    std::span<const std::uint8_t> buffer;
};

ImageResult<CheckedImage> check_image(std::span<const std::uint8_t> bytes,
                                      std::vector<std::uint64_t>& aligned_copy) {
    if (bytes.size() < 8) {
        return image_error(fmt::format("{} bytes are too few for a program image", bytes.size()));
    }
    if (!fb::BufferHasIdentifier(bytes.data(), PROGRAM_IMAGE_MAGIC.data())) {
        return image_error(fmt::format("not a program image (magic \"{}\", expected \"{}\")",
                                       printable_magic(bytes), PROGRAM_IMAGE_MAGIC));
    }
    if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        return image_error("larger than the format's 2 GiB limit");
    }
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % IMAGE_ALIGNMENT != 0) {
        aligned_copy.resize((bytes.size() + IMAGE_ALIGNMENT - 1) / IMAGE_ALIGNMENT);
        std::memcpy(aligned_copy.data(), bytes.data(), bytes.size());
        bytes = {reinterpret_cast<const std::uint8_t*>(aligned_copy.data()), bytes.size()};
    }
    // The header comes first, read from all the bytes, since what follows it depends on the
    // version: an older image has no checksum.
    auto header = read_header(bytes, verifier_options());
    if (!header) {
        return std::unexpected(header.error());
    }
    if (!image_checksum_matches(bytes)) {
        return image_error("image checksum mismatch");
    }
    if (header->architecture != PROGRAM_IMAGE_ARCHITECTURE ||
        header->board != PROGRAM_IMAGE_BOARD) {
        return image_error(fmt::format("made for {} on {}, not {} on {}", header->architecture,
                                       header->board, PROGRAM_IMAGE_ARCHITECTURE,
                                       PROGRAM_IMAGE_BOARD));
    }
    return CheckedImage{.header = std::move(*header),
                        .buffer = bytes.first(bytes.size() - IMAGE_CHECKSUM_BYTES)};
}

ImageResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return image_error(fmt::format("cannot open {}", path.string()));
    }
    std::vector<std::uint8_t> bytes;
    for (char buffer[1 << 16]; in.read(buffer, sizeof buffer) || in.gcount() > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
            return image_error(
                fmt::format("{} is larger than the format's 2 GiB limit", path.string()));
        }
    }
    if (in.bad()) {
        return image_error(fmt::format("cannot read {}", path.string()));
    }
    return bytes;
}

// What `read` makes of the bytes of the file at `path`, with the path in its error.
template <typename T>
ImageResult<T> read_from_file(const std::filesystem::path& path,
                              ImageResult<T> (*read)(std::span<const std::uint8_t>)) {
    auto bytes = read_file(path);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto result = read(*bytes);
    if (!result) {
        return image_error(fmt::format("{}: {}", path.string(), result.error().message));
    }
    return result;
}

}  // namespace

ImageResult<std::vector<std::uint8_t>> write_program_image(
    const Schedule& schedule, std::span<const LoweredTileProgram> programs,
    const device::PlanTensors& host) {
    return encode_program_image(schedule, programs, host);
}

ImageResult<ProgramImage> read_program_image(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint64_t> aligned_copy;
    auto image = check_image(bytes, aligned_copy);
    if (!image) {
        return std::unexpected(image.error());
    }
    fb::Verifier verifier(image->buffer.data(), image->buffer.size(), verifier_options());
    if (!image::VerifyImageBuffer(verifier)) {
        return image_error("corrupted or truncated: its structure does not check out");
    }
    const image::Image& root = *image::GetImage(image->buffer.data());
    if (!elements_aligned(root)) {
        return image_error("corrupted: a vector of 8-byte values is misaligned");
    }
    return decode_program_image(root, std::move(image->header));
}

ImageResult<ProgramImageHeader> read_program_image_header(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint64_t> aligned_copy;
    auto image = check_image(bytes, aligned_copy);
    if (!image) {
        return std::unexpected(image.error());
    }
    return std::move(image->header);
}

ImageResult<void> write_program_image_file(const std::filesystem::path& path,
                                           const Schedule& schedule,
                                           std::span<const LoweredTileProgram> programs,
                                           const device::PlanTensors& host) {
    auto bytes = write_program_image(schedule, programs, host);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) {
        return image_error(fmt::format("cannot write {}", path.string()));
    }
    return {};
}

ImageResult<ProgramImage> read_program_image_file(const std::filesystem::path& path) {
    return read_from_file(path, read_program_image);
}

ImageResult<ProgramImageHeader> read_program_image_header_file(const std::filesystem::path& path) {
    return read_from_file(path, read_program_image_header);
}

}  // namespace vexa::tools
