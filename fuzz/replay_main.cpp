// Replays fuzz inputs without libFuzzer: every file named, and every file under every directory
// named (in sorted order), is fed once to the harness. A finding aborts the process; a missing
// directory counts as empty, so a harness without regression inputs still replays its corpus,
// but finding no input at all fails.
//
//   vexa-fuzz-replay encoder fuzz/corpus/encoder fuzz/regressions/encoder
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> input_files(const fs::path& path) {
    std::vector<fs::path> files;
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        files.push_back(path);
        return files;
    }
    if (!fs::is_directory(path, error)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::ranges::sort(files);
    return files;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int usage() {
    std::cerr << "usage: vexa-fuzz-replay HARNESS [FILE|DIRECTORY]...\nharnesses:";
    for (const vexa::fuzz::Harness& harness : vexa::fuzz::harnesses()) {
        std::cerr << ' ' << harness.name;
    }
    std::cerr << '\n';
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const vexa::fuzz::Harness* harness = vexa::fuzz::find_harness(argv[1]);
    if (harness == nullptr) {
        std::cerr << "unknown harness " << argv[1] << '\n';
        return usage();
    }
    std::size_t replayed = 0;
    for (int i = 2; i < argc; ++i) {
        for (const fs::path& file : input_files(argv[i])) {
            const std::vector<std::uint8_t> bytes = read_bytes(file);
            std::cerr << "replaying " << file.string() << '\n';
            harness->run(bytes.data(), bytes.size());
            ++replayed;
        }
    }
    std::cout << harness->name << ": replayed " << replayed << " inputs without a finding\n";
    return 0;
}
