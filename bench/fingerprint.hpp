// Fingerprints of what a workload produces, independent of how the records store it: the
// allocations (tile, bytes, lifetime, kind; not the tensor numbers, which a planner may hand out
// differently), every exchange word of every tile, and every compute step's kernel and resolved
// addresses. Two builds of the library that produce the same placements, words and addresses give
// equal fingerprints, whatever their in-memory records look like.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/compiler.hpp"

namespace vexa::bench {

struct Fingerprint {
    std::uint64_t allocations = 0;
    std::uint64_t words = 0;
    std::uint64_t addresses = 0;
};

Fingerprint fingerprint(const Schedule& schedule, const std::vector<LoweredTileProgram>& programs);

// "allocations=... words=... addresses=..." in hexadecimal.
std::string to_string(const Fingerprint& fingerprint);

}  // namespace vexa::bench
