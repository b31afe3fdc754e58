/*
 * Tests writing a schedule and its lowered programs, with optional host tensors, into a program
 * image and reading them back. Fixtures plan GEMMs, attention blocks, an encoder and a hand-made
 * schedule; each round trip must return equal records that still verify, and planning again must
 * give the same bytes. Other tests check that repeated rows and records are stored once, that the
 * writer refuses programs that do not follow their schedule, and that the readers refuse foreign,
 * truncated, older, newer or altered images with a message saying why. Images end with
 * IMAGE_CHECKSUM_BYTES of CRC-32C; tests that alter bytes reseal with seal_image when the checks
 * behind the checksum must see the change.
 */
#include "vexa/tools/program_image.hpp"

#include <gtest/gtest.h>
#include <program_image_generated.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tools/checksum.hpp"
#include "tools/fixtures.hpp"
#include "verify_testing.hpp"
#include "vexa/compiler.hpp"
#include "vexa/version.hpp"

namespace vexa::tools {
namespace {

using testing::lowered;

Schedule gemm_1024_f16() {
    // Asks for a row block that fits this 1024-cube F16 GEMM on 1472 tiles; if none is found the
    // failure is recorded here and 0 is passed on to the plan.
    const auto row_block = choose_gemm_row_block_for(1024, 32, 1024, 64, 1472, GemmDataType::F16{});
    EXPECT_TRUE(row_block.has_value());
    auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 1024,
                                                    .inner_dimension = 1024,
                                                    .columns = 1024,
                                                    .block_dimension = 64,
                                                    .inner_block_dimension = 32,
                                                    .row_block_dimension = row_block.value_or(0),
                                                    .tile_count = 1472,
                                                    .data_base = 0xa0000,
                                                    .data_limit = 0xe8000,
                                                    .data_type = GemmDataType::F16{},
                                                    .retain_profile_metadata = true});
    EXPECT_TRUE(plan) << plan.error();
    return std::move(plan.value().schedule);
}

Schedule attention_block() {
    auto plan =
        attention::plan_flash_attention(attention::FlashAttentionConfig{.batch_size = 2,
                                                                        .sequence_length = 64,
                                                                        .hidden_size = 128,
                                                                        .attention_heads = 2,
                                                                        .tile_count = 64,
                                                                        .data_base = 0xa0000,
                                                                        .data_limit = 0xe8000});
    EXPECT_TRUE(plan) << plan.error();
    return std::move(plan.value().schedule);
}

// Two heads over twelve rows on four tiles: small enough to corrupt every byte of its image.
Schedule small_attention() {
    auto plan =
        attention::plan_flash_attention(attention::FlashAttentionConfig{.batch_size = 1,
                                                                        .sequence_length = 12,
                                                                        .hidden_size = 32,
                                                                        .attention_heads = 2,
                                                                        .query_block_rows = 6,
                                                                        .key_block_rows = 6,
                                                                        .tile_count = 4,
                                                                        .data_base = 0xa0000,
                                                                        .data_limit = 0xe8000});
    EXPECT_TRUE(plan) << plan.error();
    return std::move(plan.value().schedule);
}

KernelCommand command(std::uint16_t tile, std::uint64_t output, std::uint64_t input,
                      std::vector<std::uint32_t> arguments, std::string label) {
    return KernelCommand{.tile = tile,
                         .output = TensorId{output},
                         .inputs = {TensorId{input}},
                         .arguments = std::move(arguments),
                         .specialization = {.operation = "copy_u64",
                                            .shape = {8, 8},
                                            .worker_count = 6,
                                            .role = "body",
                                            .alignment = 8},
                         .metadata = {{"label", std::move(label)}, {"rows", "8"}}};
}

// Every kind of record the image holds, on four tiles: tile 0 multicasts tensor 0 to tiles 1 and
// 2, which receive it at one address; tile 1 runs two commands in the compute phase and tile 2
// one, while tiles 0 and 3 idle; the last exchange phase moves nothing.
Schedule hand_made() {
    // Each home allocation is 64 bytes, live from phase 0 to END_OF_PROGRAM.
    const auto home = [](std::uint64_t tensor, std::uint16_t tile, std::uint32_t address) {
        return home_allocation(TensorId{tensor}, tile, address, 64, 0, END_OF_PROGRAM);
    };
    // Peak SRAM per tile is its highest allocation end: tile 0 has 0x62000 + 0x40 = 0x62040, tile
    // 1 0x66040 from tensor 2, tile 2 0x64040; tile 3 holds nothing and has no entry. The staging
    // buffers of tensor 0 live from phase 0 to 2, through the compute phase that reads them.
    return Schedule{
        .layouts = {Layout{.tensor = TensorId{0}, .tiles = {0}, .alignment = 8},
                    Layout{.tensor = TensorId{1},
                           .tiles = {1, 2},
                           .sharding = Sharding::Rows,
                           .alignment = 8}},
        .phases = {Phase::Exchange{
                       {Transfer{0, 1, TensorId{0}, 64}, Transfer{0, 2, TensorId{0}, 64}}},
                   Phase::Compute{
                       OpId{4},
                       {command(1, 1, 0, {1, 2}, "first"), command(2, 1, 0, {1, 2}, "first"),
                        command(1, 2, 0, {}, "second")}},
                   Phase::Exchange{}},
        .allocations = {home(0, 0, 0x62000), staging_allocation(TensorId{0}, 1, 0x52000, 64, 0, 2),
                        staging_allocation(TensorId{0}, 2, 0x52000, 64, 0, 2), home(1, 1, 0x64000),
                        home(1, 2, 0x64000), home(2, 1, 0x66000)},
        .tile_count = 4,
        .peak_sram = {{0, 0x62040}, {1, 0x66040}, {2, 0x64040}}};
}

std::vector<std::uint8_t> image_of(const Schedule& schedule) {
    // Writes the schedule with its own lowered programs; on failure the error is recorded and an
    // empty vector returned.
    auto bytes = write_program_image(schedule, lowered(schedule));
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// `bytes` followed by their checksum, as the writer ends every image.
std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> bytes) {
    // The zero bytes added make room at the end for seal_image to write the checksum.
    bytes.resize(bytes.size() + IMAGE_CHECKSUM_BYTES);
    seal_image(bytes);
    return bytes;
}

// A small FP8-weight GEMM and its host tensors.
std::pair<Schedule, device::PlanTensors> fp8_gemm_with_host_tensors() {
    const BlockedGemmConfig config{.rows = 40,
                                   .inner_dimension = 64,
                                   .columns = 128,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 32,
                                   .row_block_dimension = 20,
                                   .tile_count = 6,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .data_type = GemmDataType::F16F8Weights{.scale = -3}};
    auto plan = plan_blocked_gemm(config);
    EXPECT_TRUE(plan) << plan.error();
    // The schedule is copied, not moved, because *plan is passed whole to blocked_gemm_tensors in
    // the same braced list.
    return {plan.value().schedule, device::blocked_gemm_tensors(*plan, config)};
}

// The FP8 GEMM with the weights' values carried as a constant, and the input answering to
// another name too.
std::pair<Schedule, device::PlanTensors> fp8_gemm_with_constant_weights() {
    auto [schedule, host] = fp8_gemm_with_host_tensors();
    // Tensor 1 is the weights; their values follow i % 37 / 8 - 2, from -2 at i = 0 up to 36 / 8 -
    // 2 = 2.5, before being encoded into the constant bytes the image must carry.
    device::HostTensor& weights = host.tensors[1];
    device::HostMatrix values{.rows = weights.rows, .columns = weights.columns, .values = {}};
    for (std::uint32_t i = 0; i < weights.rows * weights.columns; ++i) {
        values.values.push_back(static_cast<float>(i % 37) / 8.0f - 2.0f);
    }
    auto encoded = device::encode_tensor(weights, values);
    EXPECT_TRUE(encoded) << encoded.error();
    weights.constant = encoded.value_or(std::vector<std::uint8_t>{});
    // Tensor 0, the input, also answers to x.
    host.tensors[0].alias = "x";
    return {std::move(schedule), std::move(host)};
}

// Key and value blocks store extra rows; queries are fewer than keys.
std::pair<Schedule, device::PlanTensors> attention_with_host_tensors() {
    const attention::FlashAttentionConfig config{.batch_size = 1,
                                                 .query_sequence_length = 12,
                                                 .sequence_length = 20,
                                                 .hidden_size = 32,
                                                 .attention_heads = 2,
                                                 .tile_count = 4,
                                                 .data_base = 0xa0000,
                                                 .data_limit = 0xe8000};
    auto plan = attention::plan_flash_attention(config);
    EXPECT_TRUE(plan) << plan.error();
    return {plan.value().schedule, device::flash_attention_tensors(*plan, config)};
}

std::pair<Schedule, device::PlanTensors> encoder_with_host_tensors() {
    const model::TransformerEncoderConfig config{.layers = 2,
                                                 .hidden = 64,
                                                 .heads = 2,
                                                 .feed_forward = 128,
                                                 .sequence = 32,
                                                 .tile_count = 16,
                                                 .gelu = rowwise::GeluForm::Tanh};
    auto plan = model::plan_transformer_encoder(config);
    EXPECT_TRUE(plan) << plan.error();
    return {plan.value().schedule, device::transformer_encoder_tensors(*plan, config)};
}

// A named factory rather than a value, so each use plans afresh and the test can compare two
// separate plannings.
struct RoundTripCase {
    std::string name;
    std::function<Schedule()> schedule;
    // The host tensors written with it, if any.
    std::function<device::PlanTensors()> host = [] { return device::PlanTensors{}; };
};

RoundTripCase with_host(std::string name,
                        std::function<std::pair<Schedule, device::PlanTensors>()> make) {
    // Both functions call make, so the schedule and the host tensors come from separate plannings
    // that must agree.
    return {std::move(name), [make] { return make().first; }, [make] { return make().second; }};
}

class ProgramImageRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ProgramImageRoundTrip, ReadsBackEqualRecordsThatVerify) {
    const Schedule schedule = GetParam().schedule();
    const std::vector<LoweredTileProgram> programs = lowered(schedule);
    const device::PlanTensors host = GetParam().host();

    auto bytes = write_program_image(schedule, programs, host);
    ASSERT_TRUE(bytes) << bytes.error();
    auto image = read_program_image(*bytes);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->host, host);

    // The header carries the format version, the architecture and board names, the schedule's tile
    // count and the producer's version string.
    EXPECT_EQ(image->header, (ProgramImageHeader{.format_version = PROGRAM_IMAGE_FORMAT_VERSION,
                                                 .architecture = "vexa21",
                                                 .board = "m420",
                                                 .tile_count = schedule.tile_count,
                                                 .producer_version = std::string(VERSION_STRING)}));
    EXPECT_TRUE(image->schedule == schedule);
    EXPECT_TRUE(image->programs == programs);
    // Reading back must give records the verifier still accepts, not only records equal to what
    // was written.
    expect_verified(image->schedule);
    expect_programs_verified(image->schedule, image->programs);

    // The same schedule, planned and lowered again, gives the same bytes.
    const Schedule again = GetParam().schedule();
    // A second planning, lowering and host-tensor build must reproduce the image byte for byte.
    auto again_bytes = write_program_image(again, lowered(again), GetParam().host());
    EXPECT_TRUE(again_bytes == bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, ProgramImageRoundTrip,
    ::testing::Values(RoundTripCase{"hand_made", hand_made},
                      RoundTripCase{"encoder", [] { return testing::compiled_encoder().schedule; }},
                      RoundTripCase{"gemm_1024_f16", gemm_1024_f16},
                      RoundTripCase{"attention", attention_block},
                      with_host("gemm_fp8_host_tensors", fp8_gemm_with_host_tensors),
                      with_host("gemm_fp8_constant_weights", fp8_gemm_with_constant_weights),
                      with_host("attention_host_tensors", attention_with_host_tensors),
                      with_host("encoder_host_tensors", encoder_with_host_tensors)),
    [](const auto& test) { return test.param.name; });

TEST(ProgramImage, StoresEachDistinctRowOnce) {
    // Every idle tile of every epoch shares one inactive row; 1472 tiles make the saving plain.
    const Schedule schedule = gemm_1024_f16();
    const std::vector<LoweredTileProgram> programs = lowered(schedule);
    // words counts every exchange row once per step; distinct holds each row's words once, which
    // is what the image must store: one end in row_ends per distinct row and their words
    // concatenated in row_words.
    std::uint64_t words = 0;
    std::set<std::vector<std::uint32_t>> distinct;
    for (const LoweredTileProgram& program : programs) {
        for (const LoweredTileStep& step : program.steps) {
            if (const auto* exchange = step.exchange()) {
                words += exchange->row->size();
                distinct.insert(*exchange->row);
            }
        }
    }
    auto bytes = write_program_image(schedule, programs);
    ASSERT_TRUE(bytes) << bytes.error();
    const image::Image& root = *image::GetImage(bytes->data());
    EXPECT_EQ(root.row_ends()->size(), distinct.size());
    std::uint64_t distinct_words = 0;
    for (const auto& row : distinct) {
        distinct_words += row.size();
    }
    EXPECT_EQ(root.row_words()->size(), distinct_words);
    EXPECT_LT(distinct_words, words);

    // Steps whose rows had equal words come back sharing one array.
    auto image = read_program_image(*bytes);
    ASSERT_TRUE(image) << image.error();
    // Collected by address, so steps count as sharing only when the reader gave them the same
    // array; one array per distinct row means no equal row was read twice.
    std::set<const std::vector<std::uint32_t>*> arrays;
    for (const LoweredTileProgram& program : image->programs) {
        for (const LoweredTileStep& step : program.steps) {
            if (const auto* exchange = step.exchange()) {
                arrays.insert(exchange->row.get());
            }
        }
    }
    EXPECT_EQ(arrays.size(), distinct.size());
}

TEST(ProgramImage, StoresEachRepeatedRecordOnce) {
    // GEMM 1024 multicasts its blocks, so transfers share sends and staging buffers share their
    // placement across tiles, and commands share kernels and operands.
    const Schedule schedule = gemm_1024_f16();
    const std::vector<LoweredTileProgram> programs = lowered(schedule);
    // A send is keyed by tensor, byte count and source tile but not destination, so the transfers
    // of one multicast share one send.
    std::set<std::tuple<std::uint64_t, std::uint32_t, std::uint16_t>> sends;
    std::size_t transfers = 0;
    // The set orders its keys with a lambda that compares the specialization's fields and then the
    // arguments lexicographically.
    std::set<std::pair<SpecializationKey, std::vector<std::uint32_t>>,
             decltype([](const auto& a, const auto& b) {
                 return std::tie(a.first.operation, a.first.shape, a.first.worker_count,
                                 a.first.role, a.first.alignment, a.second) <
                        std::tie(b.first.operation, b.first.shape, b.first.worker_count,
                                 b.first.role, b.first.alignment, b.second);
             })>
        kernels;
    std::set<KernelMetadata::Entries> metadata;
    std::size_t commands = 0;
    for (const Phase& phase : schedule.phases) {
        if (const Phase::Exchange* exchange = phase.exchange()) {
            for (const Transfer& t : exchange->transfers) {
                sends.insert({t.tensor.value, t.bytes, t.source_tile});
                ++transfers;
            }
            continue;
        }
        for (const KernelCommand& command : phase.compute()->commands) {
            kernels.insert({command.specialization, command.arguments});
            metadata.emplace(command.metadata.begin(), command.metadata.end());
            ++commands;
        }
    }
    // An operand pairs a tensor with its address, so one input read at one address by many
    // commands is one operand.
    std::set<std::pair<std::uint64_t, std::uint32_t>> operands;
    std::size_t operand_count = 0;
    for (const LoweredTileProgram& program : programs) {
        for (const LoweredTileStep& step : program.steps) {
            if (const auto* compute = step.compute()) {
                const LoweredComputeCommand& command = *compute->command;
                operands.insert({command.output.value, command.output_address});
                for (std::size_t i = 0; i < command.inputs.size(); ++i) {
                    operands.insert({command.inputs[i].value, command.input_addresses[i]});
                }
                operand_count += 1 + command.inputs.size();
            }
        }
    }
    // Placements leave out the tile, so staging buffers at one address on several tiles share one;
    // tensors count each tensor once across all its allocations.
    std::set<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t,
                        std::optional<std::uint64_t>>>
        placements;
    std::set<std::uint64_t> tensors;
    for (const Allocation& a : schedule.allocations) {
        placements.insert(
            {a.tensor.value, a.address, a.size, a.live_from, a.live_until, a.kind.staging_phase()});
        tensors.insert(a.tensor.value);
    }

    auto bytes = write_program_image(schedule, programs);
    ASSERT_TRUE(bytes) << bytes.error();
    const image::Image& root = *image::GetImage(bytes->data());
    struct Case {
        std::string name;
        std::size_t stored;
        std::size_t distinct;
        std::size_t records;
    };
    const std::vector<Case> cases = {
        {"sends", root.sends()->size(), sends.size(), transfers},
        {"kernels", root.kernels()->size(), kernels.size(), commands},
        {"operands", root.operands()->size(), operands.size(), operand_count},
        {"placements", root.placements()->size(), placements.size(), schedule.allocations.size()},
        {"tensors", root.tensors()->size(), tensors.size(), schedule.allocations.size()},
    };
    // Each table must hold exactly the distinct keys and be strictly smaller than the records it
    // serves, so sharing really took place in this schedule.
    for (const Case& c : cases) {
        EXPECT_EQ(c.stored, c.distinct) << c.name;
        EXPECT_LT(c.stored, c.records) << c.name;
    }
    // Every command has a label of its own, so metadata maps are not shared here.
    EXPECT_EQ(root.metadata_ends()->size(), metadata.size());
    // The per-record index tables keep one entry per transfer and per allocation.
    EXPECT_EQ(root.transfer_sends()->size(), transfers);
    EXPECT_EQ(root.allocation_placements()->size(), schedule.allocations.size());
}

TEST(ProgramImage, WriteRejectsProgramsOfAnotherSchedule) {
    const Schedule gemm = testing::small_gemm();
    const std::vector<LoweredTileProgram> programs = lowered(gemm);
    Schedule other_arguments = gemm;
    // Only the first compute command gets an extra argument, so programs lowered from the
    // unchanged schedule no longer match it.
    for (Phase& phase : other_arguments.phases) {
        if (Phase::Compute* compute = phase.compute()) {
            compute->commands.front().arguments.push_back(7);
            break;
        }
    }
    Schedule fewer_tiles = gemm;
    // Four programs against a schedule of three tiles.
    fewer_tiles.tile_count = 3;
    std::vector<LoweredTileProgram> swapped = programs;
    std::swap(swapped[0], swapped[1]);
    std::vector<LoweredTileProgram> without_command = programs;
    // Every step with a command is dropped, so the schedule's commands are never run.
    for (LoweredTileProgram& program : without_command) {
        std::erase_if(program.steps, [](const LoweredTileStep& step) { return step.compute(); });
    }
    // The same programs with one step changed, added or taken away.
    const auto changed = [&](std::uint16_t tile, auto change) {
        std::vector<LoweredTileProgram> copy = programs;
        change(copy[tile].steps);
        return copy;
    };
    const auto exchange_at = [](std::vector<LoweredTileStep>& steps) {
        return std::ranges::find_if(steps, [](const auto& step) { return step.exchange(); });
    };
    const std::vector<LoweredTileProgram> other_epoch =
        changed(2, [&](std::vector<LoweredTileStep>& steps) {
            // The first exchange step of tile 2 is copied, edited and written back over itself:
            // here with the next epoch, below with no row of words.
            LoweredTileStep::Exchange exchange = *exchange_at(steps)->exchange();
            exchange.epoch += 1;
            *exchange_at(steps) = exchange;
        });
    const std::vector<LoweredTileProgram> without_words =
        changed(2, [&](std::vector<LoweredTileStep>& steps) {
            LoweredTileStep::Exchange exchange = *exchange_at(steps)->exchange();
            exchange.row = nullptr;
            *exchange_at(steps) = exchange;
        });
    // Tile 3 repeats its last step once, past the schedule's last phase.
    const std::vector<LoweredTileProgram> extra_step =
        changed(3, [](std::vector<LoweredTileStep>& steps) { steps.push_back(steps.back()); });
    std::vector<LoweredTileProgram> other_idle_op = programs;
    // Only the first program with an idle step gets that step's op raised by one; the break leaves
    // the rest unchanged.
    for (LoweredTileProgram& program : other_idle_op) {
        const auto idle = std::ranges::find_if(
            program.steps, [](const LoweredTileStep& step) { return step.idle_compute(); });
        if (idle != program.steps.end()) {
            LoweredTileStep::IdleCompute step = *idle->idle_compute();
            step.op.value += 1;
            *idle = step;
            break;
        }
    }
    const std::vector<LoweredTileProgram> cut_short =
        changed(1, [](std::vector<LoweredTileStep>& steps) { steps.pop_back(); });
    // A host tensor whose only piece sits on tile 9 of the four-tile GEMM.
    const device::PlanTensors off_the_tiles{
        .tensors = {{.name = "input", .rows = 1, .columns = 1, .pieces = {{.tile = 9}}}}};

    struct Case {
        std::string name;
        // References into the schedules and programs built above; host defaults to none.
        const Schedule& schedule;
        const std::vector<LoweredTileProgram>& programs;
        std::string message;
        device::PlanTensors host = {};
    };
    const std::vector<Case> cases = {
        {"changed arguments", other_arguments, programs, "is not the next command of the tile"},
        {"fewer tiles", fewer_tiles, programs, "4 programs for a schedule of 3 tiles"},
        {"swapped programs", gemm, swapped, "program 0 is of tile 1"},
        {"commands not run", gemm, without_command,
         "is not the next command of the tile in the schedule"},
        {"other epoch", gemm, other_epoch, "tile 2 step 0 is not epoch 0 of exchange phase 0"},
        {"exchange without words", gemm, without_words, "tile 2 step 0 has no exchange words"},
        {"step after the last phase", gemm, extra_step,
         "tile 3 goes on for 1 steps after the schedule's last phase"},
        {"idle step of another op", gemm, other_idle_op, "is not the idle step of compute phase"},
        {"program cut short", gemm, cut_short, "tile 1 ends after"},
        {"host tensor off the tiles", gemm, programs,
         "host tensor \"input\" has a piece on tile 9 of a 4-tile schedule", off_the_tiles},
    };
    // Each case must be refused by the writer with a message containing its text.
    for (const Case& c : cases) {
        auto bytes = write_program_image(c.schedule, c.programs, c.host);
        ASSERT_FALSE(bytes) << c.name;
        EXPECT_NE(bytes.error().message.find(c.message), std::string::npos)
            << c.name << ": " << bytes.error();
    }
}

// An image built by hand, to give the reader headers this library never writes.
std::vector<std::uint8_t> image_with_header(std::uint32_t format_version, const char* board) {
    // Holds only a header, with tile count 0 and producer version 9.9.9, under the VXPI identifier
    // and no records; it has a checksum only when passed through sealed.
    flatbuffers::FlatBufferBuilder builder;
    const auto header =
        image::CreateHeaderDirect(builder, format_version, "vexa21", board, 0, "9.9.9");
    image::ImageBuilder root(builder);
    root.add_header(header);
    builder.Finish(root.Finish(), "VXPI");
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// The header reader refuses all of these as the whole reader does: none needs the records.
TEST(ProgramImage, ReadRejectsForeignAndBrokenBytes) {
    const std::vector<std::uint8_t> good = image_of(testing::small_gemm());
    std::vector<std::uint8_t> wrong_magic = good;
    // Byte 4 is the first of the file identifier, which follows the four-byte root offset, so the
    // magic reads ZXPI.
    wrong_magic[4] = 'Z';
    const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<std::uint8_t> bad_root = good;
    // Setting the low two bytes of the root offset to 0xffff points it outside the image; this and
    // the magic are checked before the checksum, since both unsealed images get their own
    // messages.
    bad_root[0] = 0xff;
    bad_root[1] = 0xff;

    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    // The text case shows its bytes 4 to 7, 'o', a newline, 0 and 1, escaped in the message; only
    // 'other board' is sealed, so its checksum holds and the board check is reached.
    const std::vector<Case> cases = {
        {"empty", {}, "0 bytes are too few for a program image"},
        {"wrong magic", wrong_magic, "not a program image (magic \"ZXPI\", expected \"VXPI\")"},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n', 0, 1}, "magic \"o\\x0a\\x00\\x01\""},
        {"truncated", truncated, "image checksum mismatch"},
        {"root offset out of range", bad_root, "corrupted or truncated"},
        // Versions are told apart before the checksum, which older images lack.
        {"newer version", image_with_header(PROGRAM_IMAGE_FORMAT_VERSION + 1, "m420"),
         "format version 6 is newer than version 5, the newest this reader knows"},
        {"older version", image_with_header(PROGRAM_IMAGE_OLDEST_FORMAT_VERSION - 1, "m420"),
         "format version 3 is older than version 4, the oldest this reader knows; write the "
         "image again"},
        {"other board", sealed(image_with_header(PROGRAM_IMAGE_FORMAT_VERSION, "m840")),
         "made for vexa21 on m840, not vexa21 on m420"},
    };
    for (const Case& c : cases) {
        auto image = read_program_image(c.bytes);
        ASSERT_FALSE(image) << c.name;
        EXPECT_NE(image.error().message.find(c.message), std::string::npos)
            << c.name << ": " << image.error();
        // The header reader must fail with exactly the same error.
        auto header = read_program_image_header(c.bytes);
        ASSERT_FALSE(header) << c.name;
        EXPECT_EQ(header.error(), image.error()) << c.name;
    }
}

TEST(ProgramImage, ReadRejectsHostTensorsNoRunCouldHold) {
    const Schedule gemm = testing::small_gemm();
    const std::vector<LoweredTileProgram> programs = lowered(gemm);
    // The writer accepts each of these tensors; only the reader checks them against what a run
    // could hold.
    const device::TensorPiece one{.tile = 1, .address = 0xa0000, .rows = 1, .columns = 1};
    const auto tensor = [](std::uint32_t rows, std::uint32_t columns, device::TensorPiece piece) {
        return device::PlanTensors{.tensors = {{.name = "input",
                                                .rows = rows,
                                                .columns = columns,
                                                .element = ElementType::F32,
                                                .pieces = {piece}}}};
    };
    device::TensorPiece whole_sram = one;
    // 1024 × 1024 f32 elements make 4 MiB in one piece at 0xa0000, more than a tile's SRAM.
    whole_sram.rows = 1024;
    whole_sram.columns = 1024;
    device::TensorPiece past_the_end = one;
    // Starting at column 1 of a one-column tensor puts the piece outside it.
    past_the_end.column_start = 1;
    struct Case {
        std::string name;
        device::PlanTensors host;
        std::string message;
    };
    // 4294967295 × 4294967295 elements cannot fit one 1 × 1 piece.
    std::vector<Case> cases{
        {"larger than its pieces", tensor(0xffffffff, 0xffffffff, one),
         "host tensor \"input\" of 4294967295 x 4294967295 elements is larger than its pieces"},
        {"piece beyond the SRAM", tensor(1024, 1024, whole_sram), "a tile's SRAM"},
        {"piece outside the tensor", tensor(1, 1, past_the_end), "a piece outside the tensor"},
    };
    device::PlanTensors unknown_gelu = tensor(1, 1, one);
    // The cast passes a value that names no GeLU form past the enum type.
    unknown_gelu.gelu = static_cast<rowwise::GeluForm>(7);
    cases.push_back({"unknown GeLU form", unknown_gelu, "unknown GeLU form 7"});
    for (const Case& c : cases) {
        auto bytes = write_program_image(gemm, programs, c.host);
        ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
        auto image = read_program_image(*bytes);
        ASSERT_FALSE(image) << c.name;
        EXPECT_NE(image.error().message.find(c.message), std::string::npos)
            << c.name << ": " << image.error();
    }
}

// A constant that does not hold its tensor's elements, or an alias that names another tensor, is
// refused by the writer, and by the reader when the bytes were changed under a matching checksum.
TEST(ProgramImage, RefusesConstantsOfAnotherSizeAndAliasesTakenTwice) {
    const auto [gemm, host] = fp8_gemm_with_constant_weights();
    const std::vector<LoweredTileProgram> programs = lowered(gemm);
    device::PlanTensors short_constant = host;
    // One byte short of the 64 × 128 = 8192 one-byte elements, which the writer counts and
    // refuses.
    short_constant.tensors[1].constant.pop_back();
    auto refused = write_program_image(gemm, programs, short_constant);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "host tensor \"weights\" has a constant of 8191 bytes, not the 8192 its elements "
              "take");

    auto written = write_program_image(gemm, programs, host);
    ASSERT_TRUE(written) << written.error();
    const std::vector<std::uint8_t>& good = *written;
    // The weights as stored in the written image, to find where their constant lies.
    const image::HostTensor& stored = *image::GetImage(good.data())->host()->tensors()->Get(1);
    ASSERT_TRUE(stored.constant() != nullptr);
    // The vector's length is the word before its first element.
    const std::size_t length =
        static_cast<std::size_t>(stored.constant()->data() - good.data()) - sizeof(std::uint32_t);
    // Writes a new constant length into the image without its checksum and seals it again, so the
    // reader passes the checksum and meets the bad length.
    const auto with_length = [&](std::uint32_t value) {
        std::vector<std::uint8_t> bytes(good.begin(), good.end() - IMAGE_CHECKSUM_BYTES);
        std::memcpy(bytes.data() + length, &value, sizeof value);
        return sealed(std::move(bytes));
    };
    device::PlanTensors taken_alias = host;
    // The input's alias becomes output, another tensor's name; the writer accepts this, the reader
    // refuses it.
    taken_alias.tensors[0].alias = "output";
    auto aliased = write_program_image(gemm, programs, taken_alias);
    ASSERT_TRUE(aliased) << aliased.error();

    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    // 8000 bytes lie inside the buffer but are too few; 0x7fffffff runs past its end and is caught
    // as corruption.
    const std::vector<Case> cases{
        {"constant cut short", with_length(8000),
         "host tensor \"weights\" has a constant of 8000 bytes, not the 8192 its 64 x 128 "
         "elements take"},
        {"constant past the buffer", with_length(0x7fffffff), "corrupted or truncated"},
        {"alias of another tensor", *aliased, "host tensor \"output\" is named twice"},
    };
    for (const Case& c : cases) {
        auto image = read_program_image(c.bytes);
        ASSERT_FALSE(image) << c.name;
        // The message must begin with the expected text, not merely contain it.
        EXPECT_EQ(image.error().message.find(c.message), 0u) << c.name << ": " << image.error();
    }
}

// Images of format 4, which carry no constants or aliases, still read.
TEST(ProgramImage, ReadsTheOldestFormat) {
    const auto [gemm, host] = fp8_gemm_with_host_tensors();
    const std::vector<LoweredTileProgram> programs = lowered(gemm);
    auto written = write_program_image(gemm, programs, host);
    ASSERT_TRUE(written) << written.error();
    // The checksum is dropped so the image can be edited and sealed again.
    std::vector<std::uint8_t> bytes(written->begin(), written->end() - IMAGE_CHECKSUM_BYTES);
    // The version's place: the header table's vtable gives the field's offset in the table.
    const auto* table =
        reinterpret_cast<const std::uint8_t*>(image::GetImage(bytes.data())->header());
    // A flatbuffers table begins with a signed offset back to its vtable; the vtable's entry for
    // the format version gives that field's offset within the table, and the table's place in the
    // image is added to it.
    const std::uint8_t* vtable = table - flatbuffers::ReadScalar<flatbuffers::soffset_t>(table);
    const std::size_t field =
        static_cast<std::size_t>(table - bytes.data()) +
        flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable + image::Header::VT_FORMAT_VERSION);
    const std::uint32_t oldest = PROGRAM_IMAGE_OLDEST_FORMAT_VERSION;
    // Only the version changes, to the oldest this reader knows, and the image is sealed again so
    // the checksum passes.
    std::memcpy(bytes.data() + field, &oldest, sizeof oldest);
    auto image = read_program_image(sealed(std::move(bytes)));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->header.format_version, oldest);
    EXPECT_TRUE(image->schedule == gemm);
    EXPECT_EQ(image->host, host);
}

TEST(ProgramImage, ReadsTheHeaderAlone) {
    const std::vector<std::uint8_t> good = image_of(testing::small_gemm());
    auto image = read_program_image(good);
    ASSERT_TRUE(image) << image.error();
    auto header = read_program_image_header(good);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(*header, image->header);
    // The small GEMM fixture runs on four tiles.
    EXPECT_EQ(header->tile_count, 4);

    // Records cut off under a checksum written to match: the header reader never looks at them.
    const std::vector<std::uint8_t> records_cut =
        sealed({good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)});
    auto cut = read_program_image(records_cut);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().message.find("corrupted or truncated"), std::string::npos) << cut.error();
    auto cut_header = read_program_image_header(records_cut);
    ASSERT_TRUE(cut_header) << cut_header.error();
    EXPECT_EQ(*cut_header, image->header);
}

TEST(ProgramImage, ChecksumIsTheCrc32c) {
    std::vector<std::uint8_t> ascending(32);
    // ascending holds the bytes 0 to 31.
    std::iota(ascending.begin(), ascending.end(), std::uint8_t{0});
    const std::string digits = "123456789";
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t crc;
    };
    // The published check values of the CRC-32C.
    const std::vector<Case> cases = {
        {"no bytes", {}, 0},
        {"the digits 1 to 9", {digits.begin(), digits.end()}, 0xe3069283},
        {"32 zero bytes", std::vector<std::uint8_t>(32, 0x00), 0x8a9136aa},
        {"32 bytes of 0xff", std::vector<std::uint8_t>(32, 0xff), 0x62a8ab43},
        {"bytes 0 to 31", ascending, 0x46dd794e},
        {"bytes 31 down to 0", {ascending.rbegin(), ascending.rend()}, 0x113fdb5c},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc32c(c.bytes), c.crc) << c.name;
    }

    // Extending the CRC of a first part gives the whole's, for every split: the eight bytes at a
    // time start at every alignment and leave every length of tail.
    std::vector<std::uint8_t> bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each byte is the low byte of i × 167 + 13; since 167 is odd, the 200 bytes all differ.
        bytes[i] = static_cast<std::uint8_t>(i * 167 + 13);
    }
    const std::span<const std::uint8_t> all(bytes);
    for (std::size_t split = 0; split <= all.size(); ++split) {
        // The CRC of the tail, seeded with the CRC of the first split bytes, must equal the CRC of
        // all 200, for each split from 0 to 200.
        EXPECT_EQ(crc32c(all.subspan(split), crc32c(all.first(split))), crc32c(all)) << split;
    }
}

// One byte changed anywhere but in the header's structure and format version is refused before
// anything is decoded, even where the records would still read: a kernel renamed, the board
// misnamed, an instruction word changed.
TEST(ProgramImage, RefusesAnImageWithAnyByteChanged) {
    const std::vector<std::uint8_t> good = image_of(testing::small_gemm());
    ASSERT_FALSE(good.empty());
    const image::Image& root = *image::GetImage(good.data());
    ASSERT_TRUE(root.kernels() != nullptr && root.kernels()->size() > 0);
    const auto offset = [&](const void* at) {
        return static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - good.data());
    };
    // The kernel's operation is an index into the strings table; flipping the middle letter of
    // that name changes a kernel while the flatbuffer structure stays whole.
    const flatbuffers::String* operation = root.strings()->Get(root.kernels()->Get(0)->operation());
    const std::size_t kernel_name = offset(operation->data()) + operation->size() / 2;

    struct Case {
        std::string name;
        std::size_t at;
    };
    const std::vector<Case> cases = {
        {"a letter of a kernel name", kernel_name},
        {"a letter of the board", offset(root.header()->board()->data()) + 1},
        {"the producer version", offset(root.header()->producer_version()->data())},
        {"an exchange instruction word", offset(root.row_words()->data()) + 2},
        {"a command", offset(root.commands()->Get(0))},
        {"the last byte before the checksum", good.size() - IMAGE_CHECKSUM_BYTES - 1},
        {"the checksum", good.size() - 1},
    };
    // Each flip, under the checksum as written, must be refused by both readers with only the
    // checksum message.
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = good;
        bytes[c.at] ^= 0xff;
        auto image = read_program_image(bytes);
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error().message, "image checksum mismatch") << c.name;
        auto header = read_program_image_header(bytes);
        ASSERT_FALSE(header) << c.name;
        EXPECT_EQ(header.error().message, "image checksum mismatch") << c.name;
    }

    // Under a checksum written to match, the renamed kernel reads back as another image.
    std::vector<std::uint8_t> renamed = good;
    renamed[kernel_name] ^= 0xff;
    // Sealed again, the same flip passes every check and reads as a schedule that differs from the
    // fixture.
    seal_image(renamed);
    auto image = read_program_image(renamed);
    ASSERT_TRUE(image) << image.error();
    EXPECT_FALSE(image->schedule == testing::small_gemm());
}

TEST(ProgramImage, ReadsAnUnalignedBuffer) {
    const std::vector<std::uint8_t> good = image_of(testing::small_gemm());
    std::vector<std::uint8_t> shifted(good.size() + 1);
    // The copy starts one byte into a larger buffer, so the image no longer begins at the vector's
    // own alignment.
    std::copy(good.begin(), good.end(), shifted.begin() + 1);
    auto image = read_program_image(std::span(shifted).subspan(1));
    ASSERT_TRUE(image) << image.error();
    EXPECT_TRUE(image->schedule == testing::small_gemm());
}

// Every single corrupted byte, under a checksum written to match so that the checks behind it
// see it, gives an error or records the verifier can check; none crashes (the sanitizer build
// turns any out-of-bounds read into a failure).
TEST(ProgramImage, SurvivesEverySingleByteFlip) {
    const Schedule schedule = small_attention();
    const std::vector<std::uint8_t> good = image_of(schedule);
    ASSERT_GT(good.size(), IMAGE_CHECKSUM_BYTES);
    std::size_t rejected = 0;
    // Each byte before the checksum is flipped in turn and the image sealed again, so the change
    // reaches the checks behind the checksum.
    for (std::size_t at = 0; at + IMAGE_CHECKSUM_BYTES < good.size(); ++at) {
        std::vector<std::uint8_t> bytes = good;
        bytes[at] ^= 0xff;
        seal_image(bytes);
        auto image = read_program_image(bytes);
        if (!image) {
            EXPECT_FALSE(image.error().message.empty());
            ++rejected;
            continue;
        }
        // Whatever was read is whole enough for the verifier to walk.
        const VerifyReport report =
            verify_programs(image->schedule, image->programs, exchange::Topology::m420());
        (void)report.ok();
    }
    // At least one flip must be refused, so the loop does not pass because reading ignores the
    // bytes.
    EXPECT_GT(rejected, 0u);
}

TEST(ProgramImage, FilesRoundTripAndNameTheirPath) {
    const Schedule schedule = testing::small_gemm();
    const std::vector<LoweredTileProgram> programs = lowered(schedule);
    // A temporary directory named by the run's random seed, so separate runs do not share files.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() /
        ("vexa-image-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / "gemm.vxpi";

    ASSERT_TRUE(write_program_image_file(path, schedule, programs));
    auto image = read_program_image_file(path);
    ASSERT_TRUE(image) << image.error();
    EXPECT_TRUE(image->programs == programs);
    auto header = read_program_image_header_file(path);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(*header, image->header);

    auto missing = read_program_image_file(directory / "missing.vxpi");
    ASSERT_FALSE(missing);
    // A missing file gives exactly this message, naming the path; the header reader must give the
    // same error.
    EXPECT_EQ(to_string(missing.error()),
              "program image: cannot open " + (directory / "missing.vxpi").string());
    auto missing_header = read_program_image_header_file(directory / "missing.vxpi");
    ASSERT_FALSE(missing_header);
    EXPECT_EQ(missing_header.error(), missing.error());

    // An empty file opens but holds 0 bytes; the error carries the path before the size message.
    std::ofstream(directory / "empty.vxpi").close();
    auto empty = read_program_image_file(directory / "empty.vxpi");
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message.find("empty.vxpi: 0 bytes are too few"), std::string::npos);
    auto empty_header = read_program_image_header_file(directory / "empty.vxpi");
    ASSERT_FALSE(empty_header);
    EXPECT_EQ(empty_header.error(), empty.error());
    // Removes the directory and every file written into it.
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace vexa::tools
