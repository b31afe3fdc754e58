// The fuzz harnesses, the registry that names them, and how a harness reports a finding.
//
// A harness takes arbitrary bytes, decodes them with FuzzedDataProvider into calls of one family
// of entry points, and checks every successful result against invariants that hold for any valid
// output. A crash, a sanitizer report or a broken invariant is a finding; the last is reported by
// `require`, which prints what broke and aborts so that libFuzzer keeps the input and the replay
// driver fails.
//
//   const Harness* harness = find_harness("encoder");
//   harness->run(bytes.data(), bytes.size());
#pragma once

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <span>
#include <sstream>
#include <string_view>

namespace vexa::fuzz {

using HarnessFunction = void (*)(const std::uint8_t* data, std::size_t size);

struct Harness {
    std::string_view name;
    HarnessFunction run = nullptr;
};

// Every harness, in a fixed order.
std::span<const Harness> harnesses();
// The harness called `name`, or nullptr.
const Harness* find_harness(std::string_view name);

// Topology, timing, words, rows, plans and program assembly of the exchange encoder.
void fuzz_encoder(const std::uint8_t* data, std::size_t size);
// The interval allocator and the memory policy with its occupancy cache.
void fuzz_allocator(const std::uint8_t* data, std::size_t size);
// Graph builders and raw operations, then `compile` and the lowering of what it returns.
void fuzz_graph(const std::uint8_t* data, std::size_t size);
// Arbitrary schedules through the exchange and tile program lowering.
void fuzz_schedule(const std::uint8_t* data, std::size_t size);
// Every planner and append form, chained on one parent schedule.
void fuzz_planners(const std::uint8_t* data, std::size_t size);
// The CPU reference kernels and the encoder reference.
void fuzz_reference(const std::uint8_t* data, std::size_t size);

// Prints "vexa fuzz finding: " and the parts, then aborts.
template <typename... Parts>
[[noreturn]] void report_finding(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    std::cerr << "vexa fuzz finding: " << text.str() << std::endl;
    std::abort();
}

// A finding unless `holds`; the parts are only printed when it does not.
template <typename... Parts>
void require(bool holds, const Parts&... parts) {
    if (!holds) {
        report_finding(parts...);
    }
}

}  // namespace vexa::fuzz
