// Dense identifiers of tensors and operations: indices into `Graph::tensors` and `Graph::ops`.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>

namespace vexa {

// The defaulted comparison orders ids by `value` alone, so ids sort and compare exactly like their
// indices.
struct TensorId {
    std::uint64_t value = 0;
    auto operator<=>(const TensorId&) const = default;
};

struct OpId {
    std::uint64_t value = 0;
    auto operator<=>(const OpId&) const = default;
};

// Writes the kind with the number, e.g. TensorId(3) versus OpId(3), so equal values of the two id
// kinds stay distinguishable in output.
inline std::ostream& operator<<(std::ostream& os, TensorId id) {
    return os << "TensorId(" << id.value << ')';
}
inline std::ostream& operator<<(std::ostream& os, OpId id) {
    return os << "OpId(" << id.value << ')';
}

}  // namespace vexa

// Hashes only `value`, matching the defaulted equality, so ids can key unordered containers.
template <>
struct std::hash<vexa::TensorId> {
    std::size_t operator()(vexa::TensorId id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value);
    }
};

template <>
struct std::hash<vexa::OpId> {
    std::size_t operator()(vexa::OpId id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value);
    }
};
