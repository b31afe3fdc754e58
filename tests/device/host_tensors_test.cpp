// Host tensors: float32 arrays into device bytes in the catalogue's arrangements, and back.
#include "vexa/device/host_tensors.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vexa::device {
namespace {

// Builds a tensor held whole by one piece on tile 1, starting at the given address (0x1000 unless
// one is passed), so each test knows exactly where its device bytes sit and can read them back
// raw.
HostTensor one_piece(std::uint32_t rows, std::uint32_t columns, ElementType element,
                     Arrangement arrangement, std::uint32_t address = 0x1000) {
    return HostTensor{.name = "t",
                      .role = TensorRole::Input,
                      .rows = rows,
                      .columns = columns,
                      .element = element,
                      .pieces = {{.tile = 1,
                                  .address = address,
                                  .row_start = 0,
                                  .rows = rows,
                                  .column_start = 0,
                                  .columns = columns,
                                  .arrangement = arrangement}}};
}

// Wraps the values as a matrix of one row whose column count is the number of values.
HostMatrix row(std::vector<float> values) {
    return HostMatrix{.rows = 1,
                      .columns = static_cast<std::uint32_t>(values.size()),
                      .values = std::move(values)};
}

// Twenty F16 columns need two 16-column panels: the first holds columns 0 to 15 of all three rows,
// and the second holds columns 16 to 19 followed by twelve padding columns.
TEST(DeviceHostTensors, A16PanelsHoldSixteenColumnsOfEveryRow) {
    DeviceMemory memory(2);
    HostMatrix values{.rows = 3, .columns = 20, .values = {}};
    for (std::uint32_t index = 0; index < 60; ++index) {
        values.values.push_back(static_cast<float>(index));
    }
    const HostTensor tensor = one_piece(3, 20, ElementType::F16, Arrangement::A16);
    ASSERT_TRUE(write_tensor(memory, tensor, values).has_value());
    // Element (2, 17) sits in the second panel, after the first panel's 3 x 16 values.
    _Float16 element = 0;
    std::vector<std::byte> raw(2);
    memory.tile(1).read(0x1000 + (3 * 16 + 2 * 16 + 1) * 2, raw);
    std::memcpy(&element, raw.data(), 2);
    EXPECT_EQ(static_cast<float>(element), values.at(2, 17));
    // The second panel's unused columns are stored as zeros.
    EXPECT_EQ(memory.tile(1).first_unwritten(0x1000, 3 * 32 * 2), std::nullopt);
    // Reading back drops the padding columns and gives the original 3 x 20 values.
    EXPECT_EQ(read_tensor(memory, tensor).value(), values);
}

// Five columns are stored as 16, and three rows as stored_rows, so the piece fills 16 × 16 × 2 =
// 512 bytes.
TEST(DeviceHostTensors, HeadRowsPadColumnsAndStoredRowsWithZeros) {
    DeviceMemory memory(2);
    HostMatrix values{.rows = 3, .columns = 5, .values = {}};
    for (std::uint32_t index = 0; index < 15; ++index) {
        values.values.push_back(static_cast<float>(index + 1));
    }
    HostTensor tensor = one_piece(3, 5, ElementType::F16, Arrangement::HeadRows);
    // This makes the piece occupy 16 rows although the tensor has 3, so rows 3 to 15 are written
    // as zeros.
    tensor.pieces[0].stored_rows = 16;
    ASSERT_TRUE(write_tensor(memory, tensor, values).has_value());
    // Row 2 starts after two rows of 16 columns; every byte of the 16 x 16 block is written.
    std::vector<std::byte> raw(16 * 16 * 2);
    memory.tile(1).read(0x1000, raw);
    _Float16 element = 0;
    // Element (2, 4) is at (2 × 16 + 4) × 2 = 72 bytes and holds 15; the next slot is padding.
    std::memcpy(&element, raw.data() + (2 * 16 + 4) * 2, 2);
    EXPECT_EQ(static_cast<float>(element), values.at(2, 4));
    std::memcpy(&element, raw.data() + (2 * 16 + 5) * 2, 2);
    EXPECT_EQ(static_cast<float>(element), 0.0f);
    EXPECT_EQ(memory.tile(1).first_unwritten(0x1000, raw.size()), std::nullopt);
    // The writer stops exactly at the end of the 16 x 16 block: the first byte after it is still
    // unwritten.
    EXPECT_EQ(memory.tile(1).first_unwritten(0x1000 + raw.size(), 1), 0x1000 + raw.size());
    EXPECT_EQ(read_tensor(memory, tensor).value(), values);
}

// With a step of 0.125 just above 1, 1.0625 lies midway between 1.0 and 1.125 and goes to 1.0,
// while 1.1875 goes to 1.25. 1000 saturates to 448, and 2^-9 survives as a subnormal.
TEST(DeviceHostTensors, Fp8RoundsToNearestEvenSaturatesAndScales) {
    DeviceMemory memory(2);
    HostTensor tensor = one_piece(1, 6, ElementType::F8E4M3, Arrangement::Fp8Block);
    // Exact values, two ties (to the even code), one value beyond the largest, and a subnormal.
    const HostMatrix values = row({1.0f, -0.875f, 1.0625f, 1.1875f, 1000.0f, 0.001953125f});
    ASSERT_TRUE(write_tensor(memory, tensor, values).has_value());
    EXPECT_EQ(read_tensor(memory, tensor).value(),
              row({1.0f, -0.875f, 1.0f, 1.25f, 448.0f, 0.001953125f}));
    // With scale -3 the bytes hold value x 8 (50 x 8 = 400 ties between 384 and 416: 384).
    tensor.fp8_scale = -3;
    ASSERT_TRUE(write_tensor(memory, tensor, row({0.125f, 0.25f, 50.0f, 0, 0, 0})).has_value());
    std::vector<std::byte> raw(1);
    memory.tile(1).read(0x1000, raw);
    EXPECT_EQ(std::to_integer<int>(raw[0]), 0x38);  // 1.0
    EXPECT_EQ(read_tensor(memory, tensor).value(), row({0.125f, 0.25f, 48.0f, 0, 0, 0}));
}

TEST(DeviceHostTensors, MisfitsAreFaultsThatNameTheTensor) {
    DeviceMemory memory(2);
    const HostTensor tensor = one_piece(2, 16, ElementType::F16, Arrangement::RowMajor);
    // A 1 x 32 row has the tensor's 32 elements but not its 2 x 16 shape, so the write is refused
    // and the fault names "t".
    const auto wrong_shape = write_tensor(memory, tensor, row(std::vector<float>(32)));
    ASSERT_FALSE(wrong_shape.has_value());
    EXPECT_EQ(wrong_shape.error().kind, FaultKind::HostTensorMismatch);
    EXPECT_NE(wrong_shape.error().detail.find("\"t\""), std::string::npos);

    const HostMatrix zeros{.rows = 2, .columns = 16, .values = std::vector<float>(32)};
    // Only 8 bytes remain before 0xe8000, but 2 × 16 F16 values need 64, so the write fails as out
    // of range.
    HostTensor beyond = one_piece(2, 16, ElementType::F16, Arrangement::RowMajor, 0xe8000 - 8);
    EXPECT_EQ(write_tensor(memory, beyond, zeros).error().kind, FaultKind::AddressOutOfRange);
    HostTensor far_tile = tensor;
    // Memory of two tiles has tiles 0 and 1, so a piece on tile 2 is a mismatch rather than a
    // range fault.
    far_tile.pieces[0].tile = 2;
    EXPECT_EQ(write_tensor(memory, far_tile, zeros).error().kind, FaultKind::HostTensorMismatch);
    // The A8 arrangement is refused for F16 elements here.
    HostTensor wrong_form = one_piece(2, 16, ElementType::F16, Arrangement::A8);
    EXPECT_EQ(write_tensor(memory, wrong_form, zeros).error().kind, FaultKind::HostTensorMismatch);
    HostTensor padded_panels = one_piece(2, 16, ElementType::F16, Arrangement::A16);
    // Padding stored rows is accepted for HeadRows but refused for A16 panels.
    padded_panels.pieces[0].stored_rows = 16;
    EXPECT_EQ(write_tensor(memory, padded_panels, zeros).error().kind,
              FaultKind::HostTensorMismatch);

    // No failed write above left a byte at 0x1000, so reading the valid tensor faults at its first
    // address.
    const auto unwritten = read_tensor(memory, tensor);
    ASSERT_FALSE(unwritten.has_value());
    EXPECT_EQ(unwritten.error().kind, FaultKind::UnwrittenRead);
    EXPECT_EQ(unwritten.error().address, 0x1000u);
}

}  // namespace
}  // namespace vexa::device
