// What the program image writer and reader share: the generated FlatBuffers records and the
// two halves of the format, below the checks and file handling of program_image.cpp.
#pragma once

#include <program_image_generated.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vexa/tools/program_image.hpp"

namespace vexa::tools {

namespace fb = flatbuffers;

inline std::unexpected<ImageError> image_error(std::string message) {
    return std::unexpected(ImageError{std::move(message)});
}

// The bytes of a host tensor's constant: every element in its element type.
inline std::uint64_t constant_bytes(const device::HostTensor& tensor) {
    return std::uint64_t{tensor.rows} * tensor.columns * element_bytes(tensor.element);
}

// The bytes of the image of `schedule` and `programs` (see write_program_image).
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_program_image(
    const Schedule& schedule, std::span<const LoweredTileProgram> programs,
    const device::PlanTensors& host);

// The records of an image whose buffer has passed the FlatBuffers verifier and whose header has
// been checked; every index is checked here.
[[nodiscard]] ImageResult<ProgramImage> decode_program_image(const image::Image& root,
                                                             ProgramImageHeader header);

}  // namespace vexa::tools
