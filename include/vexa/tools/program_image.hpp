// The program image: a schedule and the tile programs lowered from it, in one file a loader reads.
//
// The image holds a header (format version, architecture and board, tile count, the producing
// vexa version), the schedule's records and what the lowering added to them: the exchange rows of
// every tile and the resolved address of every command operand. The host tensors keep their
// aliases and constants (a parameter's values in its element type, once per tensor). Whatever
// repeats is stored once: tensor ids, strings, kernel variants with their arguments, metadata
// maps, command operands (tensor and address), the sends of multicast transfers, allocation
// placements and shapes, and exchange rows (by content). The steps themselves are not stored, since every program walks the
// schedule's phases in lockstep; the writer checks that the programs do. The image ends in a
// CRC-32C of all its other bytes. The same schedule and programs always give the same bytes.
//
//   auto programs = lower_tile_programs(schedule, exchange::Topology::m420());
//   auto bytes = tools::write_program_image(schedule, *programs);
//   auto image = tools::read_program_image(*bytes);   // image->programs == *programs
//
// Reading checks the whole buffer before using it (the header first, then the checksum, then the
// structure, then every index and enumeration), so truncated, corrupted or foreign bytes give an
// error, never a crash, and a damaged image is refused before anything past its header is
// decoded. The records read back compare equal to those written; exchange rows with equal words
// come back as one shared array.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/device/plan_tensors.hpp"
#include "vexa/lowering/tile_programs.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::tools {

// The version this library writes, the newest it reads.
inline constexpr std::uint32_t PROGRAM_IMAGE_FORMAT_VERSION = 5;
// The oldest version it reads: version 4 images carry no constants and no aliases.
inline constexpr std::uint32_t PROGRAM_IMAGE_OLDEST_FORMAT_VERSION = 4;
// The four bytes at offset 4 of every image.
inline constexpr std::string_view PROGRAM_IMAGE_MAGIC = "VXPI";
inline constexpr std::string_view PROGRAM_IMAGE_ARCHITECTURE = "vexa21";
inline constexpr std::string_view PROGRAM_IMAGE_BOARD = "m420";

// Why an image could not be written, read or loaded.
struct ImageError {
    std::string message;

    bool operator==(const ImageError&) const = default;
};
// "program image: {message}".
std::string to_string(const ImageError& error);
std::ostream& operator<<(std::ostream& os, const ImageError& error);

template <typename T>
using ImageResult = std::expected<T, ImageError>;

struct ProgramImageHeader {
    std::uint32_t format_version = PROGRAM_IMAGE_FORMAT_VERSION;
    std::string architecture;
    std::string board;
    std::uint16_t tile_count = 0;
    std::string producer_version;

    bool operator==(const ProgramImageHeader&) const = default;
};

struct ProgramImage {
    ProgramImageHeader header;
    Schedule schedule;
    // One per tile 0 .. tile_count - 1.
    std::vector<LoweredTileProgram> programs;
    // Empty, with an unknown operator, when the writer was given none.
    device::PlanTensors host;

    bool operator==(const ProgramImage&) const = default;
};

// The image of `schedule` and the programs lowered from it. Fails when the programs are not one
// per tile in order; when a program does not walk the schedule's phases as the lowering does (one
// step per epoch of an exchange phase, as many as tile 0 takes; in a compute phase, the tile's
// commands in order, or one idle step with the phase's op), as programs lowered from another
// schedule do not; when a command has more than 65535 inputs; when a host tensor's piece lies
// on a tile beyond the schedule's; or when the image would pass the format's 2 GiB limit.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> write_program_image(
    const Schedule& schedule, std::span<const LoweredTileProgram> programs,
    const device::PlanTensors& host = {});

// The schedule and programs of an image. Fails, with a message naming what is wrong, on bytes
// that are not a program image, a format version outside PROGRAM_IMAGE_OLDEST_FORMAT_VERSION to
// PROGRAM_IMAGE_FORMAT_VERSION, a host tensor constant of another size than its tensor, another
// architecture or board, with "image checksum mismatch" on any other byte changed or cut off,
// and on any structure or index the buffer check finds broken.
[[nodiscard]] ImageResult<ProgramImage> read_program_image(std::span<const std::uint8_t> bytes);

// The header alone, checked as read_program_image checks it, and the image's checksum, without
// decoding the schedule or the programs: a quick look at an image of any size. Fails as
// read_program_image does on everything but the structure and indices past the header.
[[nodiscard]] ImageResult<ProgramImageHeader> read_program_image_header(
    std::span<const std::uint8_t> bytes);

// The same through a file; file errors name the path.
[[nodiscard]] ImageResult<void> write_program_image_file(
    const std::filesystem::path& path, const Schedule& schedule,
    std::span<const LoweredTileProgram> programs, const device::PlanTensors& host = {});
[[nodiscard]] ImageResult<ProgramImage> read_program_image_file(const std::filesystem::path& path);
[[nodiscard]] ImageResult<ProgramImageHeader> read_program_image_header_file(
    const std::filesystem::path& path);

}  // namespace vexa::tools
