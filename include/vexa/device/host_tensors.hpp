// Host tensors: float32 matrices on the host, and the pieces of device SRAM that hold them.
//
// A tensor of `rows` x `columns` is held by pieces, each a rectangle of it on one tile at one
// address, laid out in the arrangement and element type the kernels that read or write it use
// (vexa/target/kernel_catalogue.hpp). `write_tensor` rounds the host values to the element type
// and stores them; `read_tensor` converts them back:
//
//   HostTensor weights{.name = "weights", .role = TensorRole::Parameter, .rows = 64,
//                      .columns = 64, .element = ElementType::F16,
//                      .pieces = block_pieces(plan.right, Arrangement::RowMajor)};
//   write_tensor(memory, weights, values);       // values: 64 x 64 floats, row-major
//   HostMatrix out = *read_tensor(memory, output);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/device/fault.hpp"
#include "vexa/device/memory.hpp"
#include "vexa/schedule/placement.hpp"
#include "vexa/target/kernel_catalogue.hpp"

namespace vexa::device {

enum class TensorRole : std::uint8_t { Input, Parameter, Output };
// "input", "parameter" or "output".
std::string_view to_string(TensorRole role);

// One rectangle of a tensor on one tile.
struct TensorPiece {
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    std::uint32_t row_start = 0;
    std::uint32_t rows = 0;
    std::uint32_t column_start = 0;
    std::uint32_t columns = 0;
    // A16 or A8 (a partial last panel is stored whole, its extra columns 0), RowMajor,
    // AffineRows (two rows, row-major), Fp8Block (row-major) or HeadRows (row-major, the columns
    // stored up to a multiple of 16, the extra ones 0).
    Arrangement arrangement = Arrangement::RowMajor;
    // Rows the storage holds, the rows past `rows` 0 (a HeadRows key or value block holds a
    // multiple of 16); 0 means `rows`.
    std::uint32_t stored_rows = 0;

    bool operator==(const TensorPiece&) const = default;
};

struct HostTensor {
    std::string name;
    TensorRole role = TensorRole::Input;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    ElementType element = ElementType::F16;
    // FP8 values hold value / 2^fp8_scale (the widening kernel multiplies by 2^scale).
    std::int8_t fp8_scale = 0;
    std::vector<TensorPiece> pieces;
    // Another name the tensor answers to (the model's own name for it), or empty.
    std::string alias;
    // The values a program carries for the tensor, when it does: rows x columns elements in the
    // element type's encoding, row-major, written to every piece by `write_tensor_bytes`.
    std::vector<std::uint8_t> constant;

    bool operator==(const HostTensor&) const = default;
};

// A row-major float32 matrix.
struct HostMatrix {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    std::vector<float> values;

    float at(std::uint32_t row, std::uint32_t column) const {
        return values[std::size_t{row} * columns + column];
    }
    float& at(std::uint32_t row, std::uint32_t column) {
        return values[std::size_t{row} * columns + column];
    }

    bool operator==(const HostMatrix&) const = default;
};

// Pieces for the blocks of a plan, all in one arrangement.
std::vector<TensorPiece> block_pieces(std::span<const BlockPlacement> blocks,
                                      Arrangement arrangement);
// Pieces for row shards (whole rows, A16 unless said otherwise).
std::vector<TensorPiece> row_shard_pieces(std::span<const rowwise::RowShardPlacement> shards,
                                          Arrangement arrangement = Arrangement::A16);

// A tensor held by a plan's blocks, one piece per block.
HostTensor block_tensor(std::string name, TensorRole role, std::uint32_t rows,
                        std::uint32_t columns, ElementType element,
                        std::span<const BlockPlacement> blocks, Arrangement arrangement);
// An FP16 tensor of `rows` rows held by row shards, as wide as its shards.
HostTensor shard_tensor(std::string name, TensorRole role, std::uint32_t rows,
                        std::span<const rowwise::RowShardPlacement> shards,
                        Arrangement arrangement = Arrangement::A16);

// `values` (rows x columns of the tensor) in the tensor's element type, row-major: what
// `write_tensor_bytes` writes, and what a program keeps as the tensor's constant. Fails with
// `HostTensorMismatch` when the sizes differ.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_tensor(const HostTensor& tensor,
                                                              const HostMatrix& values);

// Writes every piece of `tensor` from `values` (rows x columns of the tensor), as
// `write_tensor_bytes` writes their encoding. Fails with `HostTensorMismatch` when the sizes
// differ, a piece leaves the tensor or has an arrangement this does not write, and with
// `AddressOutOfRange` when it leaves the tile's SRAM.
[[nodiscard]] Result<void> write_tensor(DeviceMemory& memory, const HostTensor& tensor,
                                        const HostMatrix& values);

// Writes every piece of `tensor` from `encoded`, the tensor's elements as `encode_tensor` gives
// them, bit for bit. Fails as `write_tensor` does, and with `HostTensorMismatch` when `encoded`
// is not rows x columns elements.
[[nodiscard]] Result<void> write_tensor_bytes(DeviceMemory& memory, const HostTensor& tensor,
                                              std::span<const std::uint8_t> encoded);

// Reads the tensor back from its pieces; elements no piece covers read as 0. Fails as
// `write_tensor` does, and with `UnwrittenRead` when a piece holds bytes nothing wrote.
[[nodiscard]] Result<HostMatrix> read_tensor(const DeviceMemory& memory, const HostTensor& tensor);

}  // namespace vexa::device
