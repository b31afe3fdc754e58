// The libFuzzer entry of one harness, chosen at build time by VEXA_FUZZ_HARNESS.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vexa::fuzz::Harness* const harness = vexa::fuzz::find_harness(VEXA_FUZZ_HARNESS);
    if (harness == nullptr) {
        std::fputs("unknown fuzz harness " VEXA_FUZZ_HARNESS "\n", stderr);
        std::abort();
    }
    harness->run(data, size);
    return 0;
}
