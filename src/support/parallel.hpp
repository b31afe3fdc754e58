// Work split over threads for loops whose iterations are independent (tiles of one phase).
//
// Each iteration writes only its own slots, so the result never depends on the thread count or on
// which thread ran what; the caller merges per-index results in index order afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa::support {

// The threads to use for `requested` (0: one per core, at least one).
inline unsigned resolve_thread_count(unsigned requested) {
    if (requested != 0) {
        return requested;
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// Calls `body(index)` for every index in [0, count) on at most `threads` threads (0: one per
// core), handing out indices in chunks of `grain` so that uneven iterations balance. Returns when
// every call has returned; the first exception a call throws is rethrown here.
template <typename Body>
void parallel_for(std::size_t count, unsigned threads, std::size_t grain, Body&& body) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks = (count + grain - 1) / grain;
    const unsigned workers =
        static_cast<unsigned>(std::min<std::size_t>(resolve_thread_count(threads), chunks));
    if (workers <= 1) {
        for (std::size_t index = 0; index < count; ++index) {
            body(index);
        }
        return;
    }
    std::atomic<std::size_t> next_chunk{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&] {
        try {
            for (std::size_t chunk = next_chunk++; chunk < chunks; chunk = next_chunk++) {
                const std::size_t end = std::min(count, (chunk + 1) * grain);
                for (std::size_t index = chunk * grain; index < end; ++index) {
                    body(index);
                }
            }
        } catch (...) {
            const std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = std::current_exception();
            }
            // Let the other workers run out of chunks quickly.
            next_chunk = chunks;
        }
    };
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (unsigned worker = 1; worker < workers; ++worker) {
        helpers.emplace_back(work);
    }
    work();
    helpers.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace vexa::support
