// What the verifier's two halves share: allocations looked up by tensor and tile, the residency
// rules, and a small builder of violation texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "allocations_by_location.hpp"
#include "support/debug.hpp"
#include "vexa/verify/verify.hpp"

namespace vexa::verify {

// A home region holds its tensor in `phase`; an empty lifetime names the one phase of a view.
inline bool home_holds(const Allocation& allocation, std::uint64_t phase) {
    if (!allocation.kind.is_home()) {
        return false;
    }
    if (allocation.live_from == allocation.live_until) {
        return allocation.live_from == phase;
    }
    return allocation.live_from <= phase && phase < allocation.live_until;
}

// A home region a kernel of compute phase `phase` reads: live then, or ending at `phase` (a
// compute phase at a region's `live_until` still reads it; see the header's rule 1).
inline bool home_feeds_compute(const Allocation& allocation, std::uint64_t phase) {
    return home_holds(allocation, phase) ||
           (allocation.kind.is_home() && allocation.live_from < allocation.live_until &&
            phase == allocation.live_until);
}

// A staging buffer a kernel of compute phase `phase` reads: filled by an earlier exchange, and
// `phase` inside (live_from, live_until] (the phase at `live_until` is the one it serves).
inline bool staging_feeds_compute(const Allocation& allocation, std::uint64_t phase) {
    auto staging = allocation.kind.staging_phase();
    return staging && *staging < phase && allocation.live_from < phase &&
           phase <= allocation.live_until;
}

// A staging buffer filled before exchange phase `phase` and still reserved in it, so that it can
// be sent on.
inline bool staging_feeds_exchange(const Allocation& allocation, std::uint64_t phase) {
    auto staging = allocation.kind.staging_phase();
    return staging && *staging < phase && allocation.live_from <= phase &&
           phase < allocation.live_until;
}

// A violation with its text, built with `support::cat`.
inline Violation violation(ViolationKind kind, std::optional<std::uint64_t> phase,
                           std::optional<std::uint16_t> tile, std::optional<TensorId> tensor,
                           std::optional<std::uint32_t> address, std::string text) {
    return Violation{.kind = kind,
                     .phase = phase,
                     .tile = tile,
                     .tensor = tensor,
                     .address = address,
                     .text = std::move(text)};
}

inline std::string hex(std::uint64_t value) {
    return "0x" + support::hex(value);
}

// "TensorId(7)", for violation texts.
inline std::string tensor_text(TensorId tensor) {
    std::ostringstream os;
    os << tensor;
    return os.str();
}

// A tensor on one tile, as a key of the verifier's hash tables.
struct TileTensor {
    std::uint16_t tile = 0;
    std::uint64_t tensor = 0;
    bool operator==(const TileTensor&) const = default;
};
struct TileTensorHash {
    std::size_t operator()(const TileTensor& key) const {
        return std::hash<std::uint64_t>{}(key.tensor * 0x9E3779B97F4A7C15ULL ^ key.tile);
    }
};

}  // namespace vexa::verify
