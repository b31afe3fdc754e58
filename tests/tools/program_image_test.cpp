#include "vexa/tools/program_image.hpp"

#include <gtest/gtest.h>
#include <program_image_generated.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tools/fixtures.hpp"
#include "verify_testing.hpp"
#include "vexa/compiler.hpp"
#include "vexa/version.hpp"

namespace vexa::tools {
namespace {

using testing::lowered;

Schedule gemm_1024_f16() {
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

std::vector<std::uint8_t> image_of(const Schedule& schedule) {
    auto bytes = write_program_image(schedule, lowered(schedule));
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or(std::vector<std::uint8_t>{});
}

struct RoundTripCase {
    std::string name;
    std::function<Schedule()> schedule;
};

class ProgramImageRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ProgramImageRoundTrip, ReadsBackEqualRecordsThatVerify) {
    const Schedule schedule = GetParam().schedule();
    const std::vector<LoweredTileProgram> programs = lowered(schedule);

    auto bytes = write_program_image(schedule, programs);
    ASSERT_TRUE(bytes) << bytes.error();
    auto image = read_program_image(*bytes);
    ASSERT_TRUE(image) << image.error();

    EXPECT_EQ(image->header, (ProgramImageHeader{.format_version = PROGRAM_IMAGE_FORMAT_VERSION,
                                                 .architecture = "vexa21",
                                                 .board = "m420",
                                                 .tile_count = schedule.tile_count,
                                                 .producer_version = std::string(VERSION_STRING)}));
    EXPECT_TRUE(image->schedule == schedule);
    EXPECT_TRUE(image->programs == programs);
    expect_verified(image->schedule);
    expect_programs_verified(image->schedule, image->programs);

    // The same schedule, planned and lowered again, gives the same bytes.
    const Schedule again = GetParam().schedule();
    EXPECT_TRUE(image_of(again) == *bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, ProgramImageRoundTrip,
    ::testing::Values(RoundTripCase{"encoder", [] { return testing::compiled_encoder().schedule; }},
                      RoundTripCase{"gemm_1024_f16", gemm_1024_f16},
                      RoundTripCase{"attention", attention_block}),
    [](const auto& test) { return test.param.name; });

TEST(ProgramImage, StoresEachDistinctRowOnce) {
    // Every idle tile of every epoch shares one inactive row; 1472 tiles make the saving plain.
    const Schedule schedule = gemm_1024_f16();
    const std::vector<LoweredTileProgram> programs = lowered(schedule);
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
    EXPECT_EQ(root.rows()->size(), distinct.size());
    std::uint64_t distinct_words = 0;
    for (const auto& row : distinct) {
        distinct_words += row.size();
    }
    EXPECT_EQ(root.row_words()->size(), distinct_words);
    EXPECT_LT(distinct_words, words);

    // Steps whose rows had equal words come back sharing one array.
    auto image = read_program_image(*bytes);
    ASSERT_TRUE(image) << image.error();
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

TEST(ProgramImage, WriteRejectsProgramsOfAnotherSchedule) {
    const Schedule gemm = testing::small_gemm();
    const std::vector<LoweredTileProgram> programs = lowered(gemm);
    Schedule other_arguments = gemm;
    for (Phase& phase : other_arguments.phases) {
        if (Phase::Compute* compute = phase.compute()) {
            compute->commands.front().arguments.push_back(7);
            break;
        }
    }
    Schedule fewer_tiles = gemm;
    fewer_tiles.tile_count = 3;
    std::vector<LoweredTileProgram> swapped = programs;
    std::swap(swapped[0], swapped[1]);
    std::vector<LoweredTileProgram> without_command = programs;
    for (LoweredTileProgram& program : without_command) {
        std::erase_if(program.steps, [](const LoweredTileStep& step) { return step.compute(); });
    }

    struct Case {
        std::string name;
        const Schedule& schedule;
        const std::vector<LoweredTileProgram>& programs;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"changed arguments", other_arguments, programs, "is not the next command of the tile"},
        {"fewer tiles", fewer_tiles, programs, "4 programs for a schedule of 3 tiles"},
        {"swapped programs", gemm, swapped, "program 0 is of tile 1"},
        {"commands not run", gemm, without_command, "runs 0 of its"},
    };
    for (const Case& c : cases) {
        auto bytes = write_program_image(c.schedule, c.programs);
        ASSERT_FALSE(bytes) << c.name;
        EXPECT_NE(bytes.error().message.find(c.message), std::string::npos)
            << c.name << ": " << bytes.error();
    }
}

// An image built by hand, to give the reader headers this library never writes.
std::vector<std::uint8_t> image_with_header(std::uint32_t format_version, const char* board) {
    flatbuffers::FlatBufferBuilder builder;
    const auto header =
        image::CreateHeaderDirect(builder, format_version, "vexa21", board, 0, "9.9.9");
    image::ImageBuilder root(builder);
    root.add_header(header);
    builder.Finish(root.Finish(), "VXPI");
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(ProgramImage, ReadRejectsForeignAndBrokenBytes) {
    const std::vector<std::uint8_t> good = image_of(testing::small_gemm());
    std::vector<std::uint8_t> wrong_magic = good;
    wrong_magic[4] = 'Z';
    const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<std::uint8_t> bad_root = good;
    bad_root[0] = 0xff;
    bad_root[1] = 0xff;

    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "0 bytes are too few for a program image"},
        {"wrong magic", wrong_magic, "not a program image (magic \"ZXPI\", expected \"VXPI\")"},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n', 0, 1}, "magic \"o\\x0a\\x00\\x01\""},
        {"truncated", truncated, "corrupted or truncated"},
        {"root offset out of range", bad_root, "corrupted or truncated"},
        {"newer version", image_with_header(PROGRAM_IMAGE_FORMAT_VERSION + 1, "m420"),
         "format version 2 is newer than version 1"},
        {"other board", image_with_header(PROGRAM_IMAGE_FORMAT_VERSION, "m840"),
         "made for vexa21 on m840, not vexa21 on m420"},
    };
    for (const Case& c : cases) {
        auto image = read_program_image(c.bytes);
        ASSERT_FALSE(image) << c.name;
        EXPECT_NE(image.error().message.find(c.message), std::string::npos)
            << c.name << ": " << image.error();
    }
}

TEST(ProgramImage, ReadsAnUnalignedBuffer) {
    const std::vector<std::uint8_t> good = image_of(testing::small_gemm());
    std::vector<std::uint8_t> shifted(good.size() + 1);
    std::copy(good.begin(), good.end(), shifted.begin() + 1);
    auto image = read_program_image(std::span(shifted).subspan(1));
    ASSERT_TRUE(image) << image.error();
    EXPECT_TRUE(image->schedule == testing::small_gemm());
}

// Every single corrupted byte gives an error or records the verifier can check; none crashes
// (the sanitizer build turns any out-of-bounds read into a failure).
TEST(ProgramImage, SurvivesEverySingleByteFlip) {
    const Schedule schedule = small_attention();
    const std::vector<std::uint8_t> good = image_of(schedule);
    ASSERT_FALSE(good.empty());
    std::size_t rejected = 0;
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::vector<std::uint8_t> bytes = good;
        bytes[at] ^= 0xff;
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
    EXPECT_GT(rejected, 0u);
}

TEST(ProgramImage, FilesRoundTripAndNameTheirPath) {
    const Schedule schedule = testing::small_gemm();
    const std::vector<LoweredTileProgram> programs = lowered(schedule);
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() /
        ("vexa-image-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / "gemm.vxpi";

    ASSERT_TRUE(write_program_image_file(path, schedule, programs));
    auto image = read_program_image_file(path);
    ASSERT_TRUE(image) << image.error();
    EXPECT_TRUE(image->programs == programs);

    auto missing = read_program_image_file(directory / "missing.vxpi");
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()),
              "program image: cannot open " + (directory / "missing.vxpi").string());

    std::ofstream(directory / "empty.vxpi").close();
    auto empty = read_program_image_file(directory / "empty.vxpi");
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message.find("empty.vxpi: 0 bytes are too few"), std::string::npos);
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace vexa::tools
