/*
 * Bump-allocates byte ranges by advancing a caller-owned cursor, and hands out tensor ids from a
 * caller-owned counter.
 */
#include "storage.hpp"

namespace vexa::attention {

Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment) {
    const std::uint32_t mask = alignment - 1;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (__builtin_add_overflow(cursor, mask, &start)) {
        return memory_error("attention allocation overflow");
    }
    // Clearing the low bits after adding `mask` rounds up, e.g. cursor 10 with alignment 16 gives
    // 25 & ~15 = 16.
    start &= ~mask;
    if (__builtin_add_overflow(start, size, &end)) {
        return memory_error("attention allocation overflow");
    }
    cursor = end;
    return start;
}

TensorId fresh_tensor(std::uint64_t& next) {
    return TensorId{next++};
}

}  // namespace vexa::attention
