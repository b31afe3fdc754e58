/*
 * Moves host matrices of floats into and out of tile SRAM. A tensor is split into pieces, each a
 * rectangle of the matrix stored at an address on one tile in one arrangement, either row-major
 * with optional padding or as column panels stored one after another. Every piece is validated and
 * sized by check_piece, and element_index places each (row, column) within its storage, while
 * encode and decode convert between floats and the element type. Writing encodes the whole matrix,
 * then builds and writes each piece's zero-filled image; reading reads each image back and refuses
 * any element whose bytes were never written.
 */
#include "vexa/device/host_tensors.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "number_formats.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"

namespace vexa::device {
namespace {

using support::cat;

DeviceFault mismatch(const HostTensor& tensor, std::string detail) {
    return DeviceFault{.kind = FaultKind::HostTensorMismatch,
                       .detail = cat("tensor \"", tensor.name, "\": ", detail)};
}

// Columns per panel of a panel arrangement, 0 for the row-major ones.
std::uint32_t panel_columns(Arrangement arrangement) {
    switch (arrangement) {
        case Arrangement::A16:
            return A16_PANEL_COLUMNS;
        case Arrangement::A8:
            // A8 panels have the byte width of an A16 panel row, counted in F32 elements.
            return A16_PANEL_ROW_BYTES / F32_BYTES;
        default:
            return 0;
    }
}

bool writable(Arrangement arrangement, ElementType element) {
    // Each arrangement accepts only the element types listed; any arrangement not listed accepts
    // none.
    switch (arrangement) {
        case Arrangement::A16:
            return element == ElementType::F16;
        case Arrangement::A8:
            return element == ElementType::F32;
        case Arrangement::Fp8Block:
            return element == ElementType::F8E4M3;
        case Arrangement::HeadRows:
            return element == ElementType::F16;
        case Arrangement::RowMajor:
        case Arrangement::AffineRows:
        case Arrangement::Elementwise:
            return element == ElementType::F16 || element == ElementType::F32;
        default:
            return false;
    }
}

// Columns the piece's storage holds: a panel form fills its last panel with zeros, head rows
// are padded to a multiple of 16 columns.
std::uint64_t stored_columns(const TensorPiece& piece) {
    if (piece.arrangement == Arrangement::HeadRows) {
        // Head rows round up to 16 columns: 20 columns are stored as 32.
        return (std::uint64_t{piece.columns} + 15) / 16 * 16;
    }
    const std::uint64_t panel = panel_columns(piece.arrangement);
    // Panel forms round up to whole panels: with 8-column panels, 20 columns are stored as 24, the
    // last panel zero-filled.
    return panel == 0 ? piece.columns : (piece.columns + panel - 1) / panel * panel;
}

std::uint64_t stored_rows(const TensorPiece& piece) {
    // Extra stored rows beyond the piece's rows are allowed only for row-major forms, which
    // check_piece enforces.
    return std::max(piece.rows, piece.stored_rows);
}

// Element index of (r, c) within the piece.
std::size_t element_index(const TensorPiece& piece, std::uint32_t r, std::uint32_t c) {
    const std::size_t panel = panel_columns(piece.arrangement);
    if (panel == 0) {
        return std::size_t{r} * stored_columns(piece) + c;
    }
    // Panels follow one another, each rows x panel elements, row-major inside: with 8-column
    // panels and 3 rows, (2, 10) is 1 x 24 + 2 x 8 + 2 = 42. It uses rows rather than stored rows,
    // which is why panel pieces may not store extra rows.
    return (c / panel) * piece.rows * panel + std::size_t{r} * panel + c % panel;
}

// The checks `write_tensor` and `read_tensor` share; the piece's bytes on success.
Result<std::uint64_t> check_piece(const DeviceMemory& memory, const HostTensor& tensor,
                                  const TensorPiece& piece) {
    // The checks run in this order and the first that fails is the one reported.
    if (!writable(piece.arrangement, tensor.element)) {
        return std::unexpected(mismatch(tensor, cat("a piece in the ", to_string(piece.arrangement),
                                                    " arrangement cannot hold this element type")));
    }
    // The sums are taken in 64 bits so a start plus a count cannot wrap around 32 bits.
    if (std::uint64_t{piece.row_start} + piece.rows > tensor.rows ||
        std::uint64_t{piece.column_start} + piece.columns > tensor.columns) {
        return std::unexpected(mismatch(tensor, "a piece lies outside the tensor"));
    }
    if (piece.tile >= memory.tile_count()) {
        return std::unexpected(mismatch(tensor, cat("a piece lies on tile ", piece.tile, " of a ",
                                                    memory.tile_count(), "-tile device")));
    }
    if (panel_columns(piece.arrangement) != 0 && piece.stored_rows > piece.rows) {
        return std::unexpected(mismatch(tensor, "a panel form piece cannot store extra rows"));
    }
    // Example: 3 rows, 20 columns in 8-column panels (24 stored) and 2-byte elements give 144
    // bytes.
    const std::uint64_t bytes =
        stored_rows(piece) * stored_columns(piece) * element_bytes(tensor.element);
    if (!memory.tile(piece.tile).contains(piece.address, bytes)) {
        return std::unexpected(DeviceFault{
            .kind = FaultKind::AddressOutOfRange,
            .tile = piece.tile,
            .address = piece.address,
            .detail =
                cat("tensor \"", tensor.name, "\": a piece of ", bytes, " bytes leaves the SRAM")});
    }
    return bytes;
}

void encode(const HostTensor& tensor, float value, std::byte* into) {
    switch (tensor.element) {
        case ElementType::F16: {
            const std::uint16_t bits = float_to_f16(value);
            std::memcpy(into, &bits, sizeof bits);
            return;
        }
        case ElementType::F32:
            std::memcpy(into, &value, sizeof value);
            return;
        case ElementType::F8E4M3:
            *into = std::byte{float_to_f8e4m3(std::ldexp(value, -tensor.fp8_scale))};
            return;
        // A Bytes tensor encodes nothing, leaving the destination bytes as they were, and decodes
        // as 0.
        case ElementType::Bytes:
            return;
    }
}

float decode(const HostTensor& tensor, const std::byte* from) {
    switch (tensor.element) {
        case ElementType::F16: {
            std::uint16_t bits = 0;
            std::memcpy(&bits, from, sizeof bits);
            return f16_to_float(bits);
        }
        case ElementType::F32: {
            float value = 0;
            std::memcpy(&value, from, sizeof value);
            return value;
        }
        case ElementType::F8E4M3:
            return std::ldexp(f8e4m3_to_float(std::to_integer<std::uint8_t>(*from)),
                              tensor.fp8_scale);
        case ElementType::Bytes:
            return 0.0f;
    }
    // Reached only for a value outside the listed enumerators.
    return 0.0f;
}

}  // namespace

std::string_view to_string(TensorRole role) {
    switch (role) {
        case TensorRole::Input:
            return "input";
        case TensorRole::Parameter:
            return "parameter";
        case TensorRole::Output:
            return "output";
    }
    // Reached only for a value outside the listed enumerators.
    return "tensor";
}

std::vector<TensorPiece> block_pieces(std::span<const BlockPlacement> blocks,
                                      Arrangement arrangement) {
    std::vector<TensorPiece> pieces;
    // One piece for each placement, in the same order, all in the one arrangement given.
    pieces.reserve(blocks.size());
    for (const BlockPlacement& block : blocks) {
        pieces.push_back({.tile = block.tile,
                          .address = block.address,
                          .row_start = block.row_start,
                          .rows = block.rows,
                          .column_start = block.column_start,
                          .columns = block.columns,
                          .arrangement = arrangement});
    }
    return pieces;
}

std::vector<TensorPiece> row_shard_pieces(std::span<const rowwise::RowShardPlacement> shards,
                                          Arrangement arrangement) {
    std::vector<TensorPiece> pieces;
    pieces.reserve(shards.size());
    for (const rowwise::RowShardPlacement& shard : shards) {
        // Row shards always begin at column 0 of the tensor.
        pieces.push_back({.tile = shard.tile,
                          .address = shard.address,
                          .row_start = shard.row_start,
                          .rows = shard.rows,
                          .column_start = 0,
                          .columns = shard.columns,
                          .arrangement = arrangement});
    }
    return pieces;
}

HostTensor block_tensor(std::string name, TensorRole role, std::uint32_t rows,
                        std::uint32_t columns, ElementType element,
                        std::span<const BlockPlacement> blocks, Arrangement arrangement) {
    return HostTensor{.name = std::move(name),
                      .role = role,
                      .rows = rows,
                      .columns = columns,
                      .element = element,
                      .pieces = block_pieces(blocks, arrangement)};
}

HostTensor shard_tensor(std::string name, TensorRole role, std::uint32_t rows,
                        std::span<const rowwise::RowShardPlacement> shards,
                        Arrangement arrangement) {
    return HostTensor{.name = std::move(name),
                      .role = role,
                      .rows = rows,
                      .columns = shards.empty() ? 0u : shards.front().columns,
                      .element = ElementType::F16,
                      .pieces = row_shard_pieces(shards, arrangement)};
}

Result<std::vector<std::uint8_t>> encode_tensor(const HostTensor& tensor,
                                                const HostMatrix& values) {
    // The array must match the tensor's shape and hold exactly rows x columns values, so the loop
    // below stays in bounds.
    if (values.rows != tensor.rows || values.columns != tensor.columns ||
        values.values.size() != std::size_t{values.rows} * values.columns) {
        return std::unexpected(mismatch(
            tensor,
            cat("expects ", tensor.rows, " x ", tensor.columns, " values, the array has ",
                values.rows, " x ", values.columns, " (", values.values.size(), " values)")));
    }
    const std::uint32_t size = element_bytes(tensor.element);
    // The encoding is row-major like the values, one element-size slot for each value.
    std::vector<std::uint8_t> encoded(values.values.size() * size);
    for (std::size_t index = 0; index < values.values.size(); ++index) {
        encode(tensor, values.values[index],
               reinterpret_cast<std::byte*>(encoded.data() + index * size));
    }
    return encoded;
}

Result<void> write_tensor(DeviceMemory& memory, const HostTensor& tensor,
                          const HostMatrix& values) {
    VEXA_TRY_ASSIGN(const std::vector<std::uint8_t> encoded, encode_tensor(tensor, values));
    return write_tensor_bytes(memory, tensor, encoded);
}

Result<void> write_tensor_bytes(DeviceMemory& memory, const HostTensor& tensor,
                                std::span<const std::uint8_t> encoded) {
    const std::uint32_t size = element_bytes(tensor.element);
    // The product is formed in 64 bits so large tensors cannot wrap the comparison.
    if (encoded.size() != std::uint64_t{tensor.rows} * tensor.columns * size) {
        return std::unexpected(
            mismatch(tensor, cat("expects ", tensor.rows, " x ", tensor.columns, " elements of ",
                                 size, " bytes, given ", encoded.size(), " bytes")));
    }
    std::vector<std::byte> bytes;
    for (const TensorPiece& piece : tensor.pieces) {
        VEXA_TRY_ASSIGN(const std::uint64_t extent, check_piece(memory, tensor, piece));
        // Zero-filling makes padding columns and extra stored rows part of the written image, so
        // they read back as written zeros.
        bytes.assign(extent, std::byte{0});
        for (std::uint32_t r = 0; r < piece.rows; ++r) {
            const std::size_t row = std::size_t{piece.row_start} + r;
            for (std::uint32_t c = 0; c < piece.columns; ++c) {
                // Offset of the element in the row-major encoded matrix, which has the tensor's
                // full width.
                const std::size_t from = (row * tensor.columns + piece.column_start + c) * size;
                std::memcpy(bytes.data() + element_index(piece, r, c) * size, encoded.data() + from,
                            size);
            }
        }
        // Each piece's whole image, padding included, goes to its tile in one write.
        memory.tile(piece.tile).write(piece.address, bytes);
    }
    return {};
}

Result<HostMatrix> read_tensor(const DeviceMemory& memory, const HostTensor& tensor) {
    // Values start at zero, so elements no piece covers read as 0, and where pieces overlap the
    // later piece's value is kept.
    HostMatrix values{.rows = tensor.rows,
                      .columns = tensor.columns,
                      .values = std::vector<float>(std::size_t{tensor.rows} * tensor.columns)};
    const std::uint32_t size = element_bytes(tensor.element);
    std::vector<std::byte> bytes;
    for (const TensorPiece& piece : tensor.pieces) {
        VEXA_TRY_ASSIGN(const std::uint64_t extent, check_piece(memory, tensor, piece));
        const TileMemory& sram = memory.tile(piece.tile);
        bytes.resize(extent);
        // The whole image is read at once; written status is then checked only for each element's
        // own bytes, not the padding around them.
        sram.read(piece.address, bytes);
        for (std::uint32_t r = 0; r < piece.rows; ++r) {
            for (std::uint32_t c = 0; c < piece.columns; ++c) {
                const std::size_t offset = element_index(piece, r, c) * size;
                // The element's own bytes: a panel form's padding columns need not be written.
                const auto address = static_cast<std::uint32_t>(piece.address + offset);
                if (const auto unwritten = sram.first_unwritten(address, size)) {
                    return std::unexpected(DeviceFault{
                        .kind = FaultKind::UnwrittenRead,
                        .tile = piece.tile,
                        .address = *unwritten,
                        .detail =
                            cat("tensor \"", tensor.name, "\": element (", piece.row_start + r,
                                ", ", piece.column_start + c, ") was never written")});
                }
                // The element lands at its place in the whole tensor, offset by the piece's start
                // row and column.
                values.at(piece.row_start + r, piece.column_start + c) =
                    decode(tensor, bytes.data() + offset);
            }
        }
    }
    return values;
}

}  // namespace vexa::device
