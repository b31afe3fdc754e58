// Self-checks of GEMMs appended to a growing schedule: re-placement next to the parent's storage,
// block-distributed FP16 inputs and the per-column-block bias.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

Allocation resident_home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                         std::uint32_t size) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = 0,
                      .live_until = END_OF_PROGRAM,
                      .kind = AllocationKind::Home{}};
}

TEST(gemm, appended_gemm_rotation_avoids_resident_tile_pressure) {
    const Schedule parent{.allocations = {resident_home(0, 0, 0xa0000, 128)}, .tile_count = 4};
    // Two FP16 weight blocks of one row by 32 columns (64 bytes) on tiles 0 and 1.
    const std::vector<BlockPlacement> child{{.tile = 0, .rows = 1, .columns = 32},
                                            {.tile = 1, .rows = 1, .columns = 32}};
    const std::vector<MemoryArena> arenas{{0xa0000, 0xe8000}};

    Result<std::uint16_t> rotation =
        choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 0);
    ASSERT_TRUE(rotation.has_value()) << rotation.error();
    EXPECT_NE(*rotation, 0);
    EXPECT_NE(*rotation, 3);
    EXPECT_EQ(*rotation, 1);

    // Under the chosen rotation the busy tile 0 receives no child block.
    std::vector<std::uint64_t> loads{128, 0, 0, 0};
    for (const BlockPlacement& block : child) {
        loads[(block.tile + *rotation) % 4] += block.rows * block.columns * 2u;
    }
    EXPECT_EQ(loads, (std::vector<std::uint64_t>{128, 64, 64, 0}));
}

}  // namespace
}  // namespace vexa
