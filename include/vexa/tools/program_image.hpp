// The program image: a schedule and the tile programs lowered from it, in one file a loader reads.
//
// The image holds a header (format version, architecture and board, tile count, the producing
// vexa version), the schedule's records and every tile's steps. What the programs share is stored
// once: exchange rows by content, the schedule's kernel commands (each compute step points at its
// command and adds the resolved addresses) and every string. The same schedule and programs always
// give the same bytes.
//
//   auto programs = schedule.lower_tile_programs(exchange::Topology::m420());
//   auto bytes = tools::write_program_image(schedule, *programs);
//   auto image = tools::read_program_image(*bytes);   // image->programs == *programs
//
// Reading checks the whole buffer before using it (structure, then every index and enumeration),
// so truncated, corrupted or foreign bytes give an error, never a crash. The records read back
// compare equal to those written; exchange rows with equal words come back as one shared array.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/lowering/tile_programs.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::tools {

// The version this library writes; it reads this one and older ones.
inline constexpr std::uint32_t PROGRAM_IMAGE_FORMAT_VERSION = 1;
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

    bool operator==(const ProgramImage&) const = default;
};

// The image of `schedule` and the programs lowered from it. Fails when the programs are not one
// per tile in order, or when a compute step does not match the next command of its tile in the
// schedule (programs lowered from another schedule), or when the image would pass the format's
// 2 GiB limit.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> write_program_image(
    const Schedule& schedule, std::span<const LoweredTileProgram> programs);

// The schedule and programs of an image. Fails, with a message naming what is wrong, on bytes
// that are not a program image, a format version newer than PROGRAM_IMAGE_FORMAT_VERSION, another
// architecture or board, and on any structure or index the buffer check finds broken.
[[nodiscard]] ImageResult<ProgramImage> read_program_image(std::span<const std::uint8_t> bytes);

// The same through a file; file errors name the path.
[[nodiscard]] ImageResult<void> write_program_image_file(
    const std::filesystem::path& path, const Schedule& schedule,
    std::span<const LoweredTileProgram> programs);
[[nodiscard]] ImageResult<ProgramImage> read_program_image_file(const std::filesystem::path& path);

}  // namespace vexa::tools
