// The kernel catalogue against what the compiler emits: every command of every planner and of the
// generic compile path names a kernel of the catalogue, with its alignment and at most its
// workers, and every planner kernel's parameters and operand extents follow from the command
// (where the footprint table sizes an operand too, both agree).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "device_testing.hpp"

namespace vexa::device {
namespace {

using namespace testing;

// Pairs a label for SCOPED_TRACE with the schedule that one planner or the compiler produced.
struct Workload {
    std::string name;
    Schedule schedule;
};

// Collects a schedule from each planner and from the generic compile path. A planner that fails is
// reported through EXPECT and left out, so the remaining workloads are still checked.
std::vector<Workload> workloads() {
    std::vector<Workload> all;
    // Both the F32 form and the F16-with-F8-weights form (scale 2) are planned, so the walk meets
    // the f32 and f16 GEMM kernels as well as the F8 expansion kernel.
    for (GemmDataType type : {GemmDataType{GemmDataType::F32{}},
                              GemmDataType{GemmDataType::F16F8Weights{.scale = 2}}}) {
        // The inner dimension of 64 is split into inner blocks of 32, giving both the init and
        // accumulate GEMM kernels.
        auto gemm = plan_blocked_gemm({.rows = 40,
                                       .inner_dimension = 64,
                                       .columns = 128,
                                       .block_dimension = 64,
                                       .inner_block_dimension = 32,
                                       // Row blocks of 14, 13 and 13 rows: large and small.
                                       .row_block_dimension = 14,
                                       .tile_count = 6,
                                       .data_base = 0xa0000,
                                       .data_limit = 0xe8000,
                                       .data_type = type,
                                       .retain_profile_metadata = true});
        EXPECT_TRUE(gemm.has_value()) << gemm.error();
        if (gemm) {
            all.push_back({"blocked GEMM", gemm->schedule});
        }
    }
    // Two layers of width 64 on 8 tiles exercise the MLP planner's GeLU, bias and copy kernels.
    auto mlp = mlp::plan_blocked_mlp({.batch = 32,
                                      .width = 64,
                                      .layers = 2,
                                      .block_dimension = 64,
                                      .inner_block_dimension = 64,
                                      .row_block_dimension = 16,
                                      .tile_count = 8,
                                      .data_base = 0xa0000,
                                      .data_limit = 0xe8000,
                                      .data_type = GemmDataType::F32{}});
    EXPECT_TRUE(mlp.has_value()) << mlp.error();
    if (mlp) {
        all.push_back({"blocked MLP", mlp->schedule});
    }
    // Uneven row and key blocks (40 rows in shards of 14, 13 and 13) give the attention kernels'
    // large and small forms.
    auto encoder = model::plan_transformer_encoder({.layers = 2,
                                                    .hidden = 64,
                                                    .heads = 2,
                                                    .feed_forward = 256,
                                                    .sequence = 40,
                                                    .batch = 1,
                                                    .tile_count = 16,
                                                    .shard_rows = 14});
    EXPECT_TRUE(encoder.has_value()) << encoder.error();
    if (encoder) {
        all.push_back({"transformer encoder", encoder->schedule});
    }
    // A second encoder with the tanh GeLU form is the only workload that emits
    // gelu_tanh_f16_c16_to_a16, which is checked at the end.
    auto tanh_encoder = model::plan_transformer_encoder({.layers = 1,
                                                         .hidden = 64,
                                                         .heads = 2,
                                                         .feed_forward = 128,
                                                         .sequence = 32,
                                                         .tile_count = 16,
                                                         .gelu = rowwise::GeluForm::Tanh});
    EXPECT_TRUE(tanh_encoder.has_value()) << tanh_encoder.error();
    if (tanh_encoder) {
        all.push_back({"transformer encoder, tanh GeLU", tanh_encoder->schedule});
    }
    auto graph = encoder_graph(EncoderConfig{});
    EXPECT_TRUE(graph.has_value());
    // When the graph failed to build, its error is carried into a Result so that the EXPECT below
    // reports it.
    auto compiled = graph ? compile(*graph, CompilerOptions{})
                          : vexa::Result<Schedule>(std::unexpected(graph.error()));
    EXPECT_TRUE(compiled.has_value()) << compiled.error();
    if (compiled) {
        all.push_back({"compiled encoder graph", *compiled});
    }
    return all;
}

// Lowers each workload and checks every compute step against the catalogue entry its operation
// names: same alignment and 1 to entry->workers workers. Graph-operation kernels stop there. For
// the others, parameters are derived from the command, operand extents from the parameters, and
// both are compared with the footprint table wherever that table sizes an operand.
TEST(KernelCatalogue, EveryEmittedCommandMatchesItsEntry) {
    // The transparent comparator lets contains() take a string_view without building a string.
    std::set<std::string, std::less<>> seen;
    for (const Workload& workload : workloads()) {
        SCOPED_TRACE(workload.name);
        for (const LoweredTileProgram& program : lower(workload.schedule)) {
            for (const LoweredTileStep& step : program.steps) {
                const auto* compute = step.compute();
                if (compute == nullptr) {
                    continue;
                }
                const LoweredComputeCommand& command = *compute->command;
                const SpecializationKey& key = command.specialization;
                const KernelSpec* entry = find_kernel(key.operation.view());
                ASSERT_NE(entry, nullptr) << key.operation.view();
                seen.emplace(key.operation.view());
                EXPECT_EQ(key.alignment, entry->alignment) << key.operation.view();
                EXPECT_GE(key.worker_count, 1);
                EXPECT_LE(key.worker_count, entry->workers);
                // Graph-operation entries are checked only by name, alignment and workers; kernel
                // parameters are not derived for them.
                if (entry->family == KernelFamily::GraphOperation) {
                    continue;
                }
                const auto parameters = kernel_parameters(*entry, command);
                ASSERT_TRUE(parameters.has_value())
                    << key.operation.view() << " " << parameters.error();
                const auto extents = kernel_operand_bytes(*entry, *parameters);
                ASSERT_TRUE(extents.has_value()) << key.operation.view();
                EXPECT_GT((*extents)[0], 0u) << key.operation.view();
                // The footprint table covers only some kernels. An empty result means only the
                // catalogue's own extents were checked for this command.
                const auto footprint =
                    kernel_footprint(key.operation.view(), key.shape, command.arguments);
                if (!footprint) {
                    continue;
                }
                if (footprint->output) {
                    EXPECT_EQ(*footprint->output, (*extents)[0]) << key.operation.view();
                }
                // Operand 0 is the output, and operands 1 and 2 are the two inputs. Each input is
                // compared only where the entry accesses it and the footprint gives its size.
                for (std::size_t input = 0; input < 2; ++input) {
                    if (entry->operands[input + 1].access != Access::None &&
                        footprint->input(input)) {
                        EXPECT_EQ(*footprint->input(input), (*extents)[input + 1])
                            << key.operation.view() << " input " << input;
                    }
                }
            }
        }
    }
    // The walk met every family the planners emit.
    for (std::string_view operation :
         {"gemm_f32_init_small_rows", "gemm_f16_accumulate_small_rows", "expand_f8_f143_to_f16",
          "copy_u64", "gelu_c16_to_a8", "gelu_f16_c16_to_a16", "add_bias_f16_c16",
          "copy_f16_c16_to_a16", "layer_norm_affine_f16", "add_f16", "attention_pack_key_f16",
          "attention_qk_init_small_rows", "attention_softmax_large_query_small_key_f16",
          "attention_pv_init_large_rows", "attention_merge_small_query_final_block_f16",
          "attention_f32_to_f16", "attention_unpack_head_f16", "matmul", "softmax"}) {
        EXPECT_TRUE(seen.contains(operation)) << operation;
    }
    EXPECT_TRUE(seen.contains("gelu_tanh_f16_c16_to_a16"));
}

// A strictly ascending order of names also proves there are no duplicates. find_kernel must return
// the very entry, not a copy, and operand 0 must be written, never absent or read-only.
TEST(KernelCatalogue, EntriesAreUniqueAndComplete) {
    const std::span<const KernelSpec> catalogue = kernel_catalogue();
    ASSERT_FALSE(catalogue.empty());
    for (std::size_t index = 0; index < catalogue.size(); ++index) {
        const KernelSpec& entry = catalogue[index];
        SCOPED_TRACE(std::string(entry.operation));
        if (index > 0) {
            EXPECT_LT(catalogue[index - 1].operation, entry.operation);
        }
        EXPECT_EQ(find_kernel(entry.operation), &entry);
        EXPECT_NE(entry.operands[0].access, Access::None);
        EXPECT_NE(entry.operands[0].access, Access::Read);
        for (const OperandSpec& operand : entry.operands) {
            EXPECT_FALSE(operand.role.empty());
        }
        EXPECT_GT(entry.cost.work_per_cycle, 0u);
    }
    // A name absent from the catalogue yields nullptr.
    EXPECT_EQ(find_kernel("gemm_f16_transpose_rows"), nullptr);
}

TEST(KernelCatalogue, CyclesFollowTheWorkAndTheWorkers) {
    const KernelSpec* gemm = find_kernel("gemm_f16_init_small_rows");
    ASSERT_NE(gemm, nullptr);
    // The two parameter sets differ only in the first value (13 against 26), so the work must
    // exactly double.
    const KernelParameters small{.values = {13, 32, 64, 0}};
    const KernelParameters large{.values = {26, 32, 64, 0}};
    EXPECT_EQ(kernel_work(*gemm, large), 2 * kernel_work(*gemm, small));
    EXPECT_GT(kernel_cycles(*gemm, large, 6), kernel_cycles(*gemm, small, 6));
    // Spreading the same work over 6 workers must take fewer cycles than 1 worker.
    EXPECT_LT(kernel_cycles(*gemm, large, 6), kernel_cycles(*gemm, large, 1));
    // A fixed part no matter the size.
    EXPECT_GE(kernel_cycles(*gemm, KernelParameters{}, 6), gemm->cost.fixed_cycles);
    // Operands the kernel cannot walk size nothing: an inner block of part of a panel, a head
    // of no columns, parameters out of range.
    EXPECT_FALSE(kernel_operand_bytes(*gemm, {.values = {13, 40, 64, 0}}).has_value());
    EXPECT_FALSE(
        kernel_operand_bytes(*find_kernel("attention_pack_key_f16"), {.values = {6, 32, 0, 0}})
            .has_value());
    // A first value of 2^33 is out of range, so no extents are returned.
    EXPECT_FALSE(kernel_operand_bytes(*gemm, {.values = {1ULL << 33, 1, 1, 0}}).has_value());
    // Both values at the 32-bit maximum are likewise refused rather than sized.
    EXPECT_FALSE(
        kernel_operand_bytes(*gemm, {.values = {0xFFFFFFFF, 0xFFFFFFFF, 8, 0}}).has_value());
}

}  // namespace
}  // namespace vexa::device
