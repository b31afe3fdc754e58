// What the importer refuses, and the exact words it refuses it with.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include <fstream>
#include <string>

#include "onnx/npy_file.hpp"
#include "vexa/onnx/import.hpp"

namespace vexa::onnx {
namespace {

using testing::model_directory;

// One refusal case: the test name, the model stem, the import options, and the message expected
// after the prefix.
struct Refusal {
    std::string name;
    std::string model;
    ImportOptions options;
    // The message after "invalid graph: ", with {path} for the model's path.
    std::string message;
};

// Prints only the case name, so a failing parameter is reported by it.
std::ostream& operator<<(std::ostream& os, const Refusal& refusal) {
    return os << refusal.name;
}

class RefusedModel : public ::testing::TestWithParam<Refusal> {};

// Reads the model from its file through import_onnx, so errors at file level, such as the opset
// check, are covered as well.
TEST_P(RefusedModel, SaysWhatWasExpected) {
    const Refusal& refusal = GetParam();
    const std::filesystem::path path = model_directory() / (refusal.model + ".onnx");
    const Result<ImportedEncoder> imported = import_onnx(path, refusal.options);
    ASSERT_FALSE(imported.has_value());
    std::string expected = refusal.message;
    // Substitutes only the first "{path}"; 6 is the length of that placeholder.
    if (const std::size_t at = expected.find("{path}"); at != std::string::npos) {
        expected.replace(at, 6, path.string());
    }
    EXPECT_EQ(to_string(imported.error()), "invalid graph: " + expected);
}

// Committed refuse.* models, plus two valid models that only the options reject: gemm without
// options, whose batch is dynamic, and stock asked for batch 4 against its fixed 2.
INSTANTIATE_TEST_SUITE_P(
    Committed, RefusedModel,
    ::testing::Values(
        Refusal{"unsupported_op",
                "refuse.unsupported_op",
                {},
                "node /layers.0/activation/Relu: expected GeLU (the erf form or the tanh "
                "approximation) between the feed-forward projections, found Relu"},
        Refusal{
            "softmax_axis",
            "refuse.softmax_axis",
            {},
            "node /layers.0/attention/Softmax: expected Softmax over the last axis, found axis 1"},
        Refusal{"mismatched_widths",
                "refuse.mismatched_widths",
                {},
                "layer 1: feed-forward width 128 differs from layer 0's 256; every layer of the "
                "stack has the same sizes"},
        Refusal{"embeddings",
                "refuse.embeddings",
                {},
                "the model computes the first encoder layer's input in nodes that run on the host: "
                "/tokens/Gather (Gather), /Add (Add)"},
        Refusal{"pooler",
                "refuse.pooler",
                {},
                "the model computes its output after the last encoder layer, in nodes that run on "
                "the host: /Gather (Gather), /pooler/Gemm (Gemm), /Tanh (Tanh)"},
        Refusal{"attention_mask",
                "refuse.attention_mask",
                {},
                "the model has inputs besides its hidden states (hidden_states): attention_mask; "
                "an encoder stack takes only the hidden states, so an attention mask and what it "
                "feeds run on the host: /encoder/layers.0/self_attn/Reshape_3 (Reshape)"},
        Refusal{"unknown_opset",
                "refuse.opset12",
                {},
                "{path}: opset 12 of the default domain is not supported; opsets 13 to 17 are"},
        Refusal{"dynamic_batch",
                "gemm.opset17",
                {},
                "input hidden_states: the batch is dynamic (\"batch\"); give it in the options"},
        Refusal{"batch_against_the_model",
                "stock.opset17",
                {.batch = 4},
                "input hidden_states: the model fixes the batch at 2; 4 was asked for"}),
    [](const ::testing::TestParamInfo<Refusal>& test) { return test.param.name; });

// Each test gets its own temporary directory, named by process id and test name, so tests and
// concurrent processes do not write over each other's files. TearDown removes it.
class BrokenFile : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     ("vexa-onnx-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The ofstream is a temporary, so it is closed and flushed at the end of the statement, before
    // the path is returned and imported.
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = directory_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path directory_;
};

// The text that follows the path in every refusal of a file that does not parse.
const std::string UNPARSED = ": is not an ONNX model, or is cut short (it does not parse)";

// The whole file as a byte string; a missing file gives an empty one.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

TEST_F(BrokenFile, TextIsNotAModel) {
    // Plain text fails to parse at all, so it is refused with the parse message rather than a
    // graph error.
    const auto path = write("notes.onnx", "hidden 64, heads 4: this is not a model\n");
    const Result<ImportedEncoder> imported = import_onnx(path);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(to_string(imported.error()), "invalid graph: " + path.string() + UNPARSED);
}

// The cuts keep half the file, all but its last byte, and the first 100 bytes. The size assertion
// makes 100 a strict prefix far short of the whole file.
TEST_F(BrokenFile, TruncatedModelsAreRefusedAtEveryLength) {
    const std::string bytes = file_bytes(model_directory() / "stock.opset17.onnx");
    ASSERT_GT(bytes.size(), 1000u);
    for (const std::size_t length : {bytes.size() / 2, bytes.size() - 1, std::size_t{100}}) {
        // Every cut reuses the same name; ofstream truncates the file on each write.
        const auto path = write("cut.onnx", bytes.substr(0, length));
        const Result<ImportedEncoder> imported = import_onnx(path);
        ASSERT_FALSE(imported.has_value()) << length;
        // Each cut must give the same parse error; a partial import is never accepted.
        EXPECT_EQ(to_string(imported.error()), "invalid graph: " + path.string() + UNPARSED)
            << length;
    }
}

// Damage anywhere gives a model or an error, never a crash (the sanitizer build reads this too).
TEST_F(BrokenFile, DamagedBytesGiveAModelOrAnError) {
    const std::string bytes = file_bytes(model_directory() / "fused.opset13.onnx");
    // The first 48 spots fall at offsets 0, 37, 74 and so on, modulo the size. The last 48 step
    // back from the final byte by 53. This assumes the file is longer than 47 × 53 bytes.
    constexpr std::size_t SPOTS = 96;
    std::size_t refused = 0;
    for (std::size_t spot = 0; spot < SPOTS; ++spot) {
        std::string damaged = bytes;
        // Denser near the start and the end, where the graph's structure is written.
        const std::size_t at = spot < SPOTS / 2 ? spot * 37 % bytes.size()
                                                : bytes.size() - 1 - (spot - SPOTS / 2) * 53;
        // XOR with 0x5a changes four bits of the one damaged byte; every copy starts again from
        // the undamaged bytes.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
        const Result<ImportedEncoder> imported = import_onnx(write("damaged.onnx", damaged));
        // Only refusals are counted. An import that succeeds is not inspected: it only has to
        // return.
        refused += imported.has_value() ? 0 : 1;
    }
    // Most of these spots are the graph's structure, not weight bytes.
    EXPECT_GT(refused, SPOTS / 4);
}

// A node name with a terminal escape sequence is shown with its bytes written out.
TEST_F(BrokenFile, NamesAreShownWithoutControlBytes) {
    std::string bytes = file_bytes(model_directory() / "refuse.softmax_axis.onnx");
    // The node's name field: tag 0x1a, 27 bytes.
    const std::string name = std::string("\x1a\x1b") + "/layers.0/attention/Softmax";
    const std::size_t at = bytes.find(name);
    ASSERT_NE(at, std::string::npos);
    // The 24 characters of "/layers.0/attention/Soft", the escape byte and "[m" make 27 bytes. The
    // replacement keeps the original name's length, so the length byte still matches and the file
    // still parses.
    bytes.replace(at + 2, 27, "/layers.0/attention/Soft\x1b[m");
    const Result<ImportedEncoder> imported = import_onnx(write("escape.onnx", bytes));
    ASSERT_FALSE(imported.has_value());
    // The escape byte appears in the message as the four characters \x1b, and the printable bytes
    // around it are unchanged.
    EXPECT_EQ(to_string(imported.error()),
              "invalid graph: node /layers.0/attention/Soft\\x1b[m: expected Softmax over the last "
              "axis, found axis 1");
}

// Two different messages: a missing file reports that it cannot be read, with the system's reason.
// An empty file is refused for lacking the IR version, opsets and graph, not with the parse
// message.
TEST_F(BrokenFile, MissingAndEmptyFiles) {
    const auto absent = directory_ / "absent.onnx";
    const Result<ImportedEncoder> missing = import_onnx(absent);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(to_string(missing.error()),
              "invalid graph: " + absent.string() + ": cannot read: No such file or directory");
    const auto path = write("empty.onnx", "");
    const Result<ImportedEncoder> empty = import_onnx(path);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(to_string(empty.error()), "invalid graph: " + path.string() +
                                            ": is not an ONNX model (no IR version, opsets or "
                                            "graph)");
}

}  // namespace
}  // namespace vexa::onnx
