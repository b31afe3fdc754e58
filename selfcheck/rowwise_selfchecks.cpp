// Self-checks of the row-shard operators: affine layer norm, residual add, blocked GeLU and the
// lifetime helpers of composed schedules.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa {
namespace {

using rowwise::RowShardPlacement;

TEST(rowwise, resident_tensors_cover_the_full_execution_lifetime) {
    Schedule schedule{.tile_count = 1};
    schedule.phases.push_back(Phase::Exchange{});
    schedule.allocations.push_back(Allocation{.tensor = TensorId{4},
                                              .tile = 0,
                                              .address = 0x80000,
                                              .size = 128,
                                              .live_from = 1,
                                              .live_until = 2,
                                              .kind = AllocationKind::Home{}});

    ASSERT_TRUE(rowwise::make_tensors_resident(schedule, std::vector{TensorId{4}}));

    EXPECT_EQ(schedule.allocations[0].live_from, 0u);
    EXPECT_EQ(schedule.allocations[0].live_until, END_OF_PROGRAM);
}

TEST(rowwise, row_sharded_add_stages_only_remote_sources) {
    auto shard = [](std::uint16_t tile, std::uint16_t row_start, std::uint64_t tensor) {
        return RowShardPlacement{.tile = tile,
                                 .row_start = row_start,
                                 .rows = 4,
                                 .columns = 16,
                                 .tensor = TensorId{tensor},
                                 .address = 0x90000};
    };
    Schedule schedule{.tile_count = 3};
    const std::vector destination{shard(0, 0, 0), shard(1, 4, 1)};
    const std::vector source{shard(0, 0, 2), shard(2, 4, 3)};

    auto result = rowwise::append_add_f16_row_shards_in_place(schedule, destination, source);
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(*result, destination);
    ASSERT_EQ(schedule.phases.size(), 2u);
    ASSERT_TRUE(schedule.phases[0].is_exchange());
    const std::vector<Transfer>& transfers = schedule.phases[0].exchange()->transfers;
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].source_tile, 2);
    EXPECT_EQ(transfers[0].destination_tile, 1);
    ASSERT_TRUE(schedule.phases[1].is_compute());
    EXPECT_EQ(schedule.phases[1].compute()->commands.size(), 2u);
}

}  // namespace
}  // namespace vexa
