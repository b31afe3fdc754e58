// The encoder stack planned end to end: configuration errors, the resident fit, determinism, and
// the soundness of the composed schedule (it lowers on the board, and no two tensors that are live
// at the same time share a byte of a tile).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa::model {
namespace {

TransformerEncoderConfig small_stack() {
    return TransformerEncoderConfig{.layers = 2,
                                    .hidden = 64,
                                    .heads = 2,
                                    .feed_forward = 256,
                                    .sequence = 32,
                                    .batch = 1,
                                    .tile_count = 16,
                                    .shard_rows = 16};
}

// Tensors no command writes and the caller does not provide are views: names for part of another
// tensor's storage (GEMM input blocks inside a row shard, head slices). They may overlap what
// they view, so the overlap check leaves them out.
std::set<TensorId> written_or_external(const TransformerEncoderPlan& plan) {
    std::set<TensorId> tensors;
    for (const Phase& phase : plan.schedule.phases) {
        if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) {
            for (const KernelCommand& command : compute->commands) {
                tensors.insert(command.output);
            }
        }
    }
    auto add_shards = [&](const std::vector<RowShardPlacement>& shards) {
        for (const RowShardPlacement& shard : shards) {
            tensors.insert(shard.tensor);
        }
    };
    auto add_blocks = [&](const std::vector<BlockPlacement>& blocks) {
        for (const BlockPlacement& block : blocks) {
            tensors.insert(block.tensor);
        }
    };
    for (const EncoderLayerTensors& layer : plan.layers) {
        add_shards(layer.input);
        add_shards(layer.attention_norm);
        add_shards(layer.output_norm);
        for (const EncoderProjection* projection :
             {&layer.qkv, &layer.attention_output, &layer.feed_forward_up,
              &layer.feed_forward_down}) {
            add_blocks(projection->weights);
            add_blocks(projection->bias);
        }
    }
    return tensors;
}

// True when `inner` lies wholly inside `outer` in bytes and in lifetime: a part of the outer
// tensor under a name of its own, such as a GEMM accumulator part stored into its output block.
bool part_of(const Allocation& inner, const Allocation& outer) {
    return outer.address <= inner.address &&
           std::uint64_t{inner.address} + inner.size <= std::uint64_t{outer.address} + outer.size &&
           outer.live_from <= inner.live_from && inner.live_until <= outer.live_until;
}

// No two allocations of written or external tensors on one tile share a byte while both live,
// unless one is a part of the other.
void expect_no_overlapping_live_storage(const TransformerEncoderPlan& plan) {
    const std::set<TensorId> real = written_or_external(plan);
    std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
    for (const Allocation& allocation : plan.schedule.allocations) {
        ASSERT_LT(allocation.tile, plan.schedule.tile_count) << allocation;
        const bool view = allocation.kind.is_home() && !real.contains(allocation.tensor);
        if (!view && allocation.live_from < allocation.live_until) {
            by_tile[allocation.tile].push_back(&allocation);
        }
    }
    std::size_t conflicts = 0;
    for (auto& [tile, allocations] : by_tile) {
        std::ranges::sort(allocations, {}, &Allocation::address);
        for (std::size_t i = 0; i < allocations.size(); ++i) {
            const Allocation& a = *allocations[i];
            for (std::size_t j = i + 1; j < allocations.size() &&
                                        allocations[j]->address < std::uint64_t{a.address} + a.size;
                 ++j) {
                const Allocation& b = *allocations[j];
                if (lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
                    !part_of(a, b) && !part_of(b, a) && conflicts++ < 5) {
                    ADD_FAILURE() << a << " and " << b;
                }
            }
        }
    }
    EXPECT_EQ(conflicts, 0u);
}

TEST(TransformerEncoder, SmallStackLowersWithoutOverlappingLiveStorage) {
    auto plan = plan_transformer_encoder(small_stack());
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->layers.size(), 2u);
    EXPECT_EQ(plan->layers[1].input, plan->layers[0].output);
    expect_no_overlapping_live_storage(*plan);
    auto programs = plan->schedule.lower_tile_programs(exchange::Topology::m420());
    ASSERT_TRUE(programs) << programs.error();
    EXPECT_EQ(programs->size(), 16u);
}

}  // namespace
}  // namespace vexa::model
