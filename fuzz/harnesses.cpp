/*
 * Lists the six harnesses in one constant array; harnesses() returns it as a span and find_harness
 * searches it by exact name, returning a pointer into it or nullptr.
 */
#include <algorithm>
#include <array>

#include "harness.hpp"

namespace vexa::fuzz {

namespace {

constexpr std::array HARNESSES{
    Harness{"encoder", fuzz_encoder},   Harness{"allocator", fuzz_allocator},
    Harness{"graph", fuzz_graph},       Harness{"schedule", fuzz_schedule},
    Harness{"planners", fuzz_planners}, Harness{"reference", fuzz_reference},
};

}  // namespace

std::span<const Harness> harnesses() {
    return HARNESSES;
}

const Harness* find_harness(std::string_view name) {
    const auto found = std::ranges::find(HARNESSES, name, &Harness::name);
    return found == HARNESSES.end() ? nullptr : &*found;
}

}  // namespace vexa::fuzz
