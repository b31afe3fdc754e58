// How the verifier spreads its checks over threads while its reports stay the ones one thread
// gives. Work is cut into consecutive ranges (of tiles, phases, allocations or programs); each
// range keeps what it finds in a list of its own, and the lists are appended in range order
// (independent checks may share the threads with run_together):
//
//   check_ranges(tiles, grain_for(tiles, threads, 4), threads, report.violations,
//                [&](std::size_t begin, std::size_t end, std::vector<Violation>& found) {
//                    for (std::size_t tile = begin; tile < end; ++tile) { ... }
//                });
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/parallel.hpp"
#include "vexa/verify/verify.hpp"

namespace vexa::verify {

// The size of the ranges to cut `count` items into: a few ranges per thread, so that ranges of
// uneven cost balance, and never fewer than `minimum` items, so that small inputs stay on one
// thread instead of paying for threads they do not need.
inline std::size_t grain_for(std::size_t count, unsigned threads, std::size_t minimum) {
    constexpr std::size_t RANGES_PER_THREAD = 8;
    const std::size_t ranges = RANGES_PER_THREAD * support::resolve_thread_count(threads);
    return std::max(minimum, (count + ranges - 1) / ranges);
}

// The size of the tile ranges for passes in which every range reads all the records in phase
// order and keeps those on its own tiles. Neighbouring tiles hold neighbouring allocations of one
// tensor, so a range that reads in phase order finds what it looks up close together, where a pass
// tile by tile would look up allocations scattered over the whole schedule. Every range reads all
// the records, so there are only two ranges per thread, and one for one thread.
inline std::size_t tile_range_size(std::size_t tiles, unsigned threads) {
    constexpr std::size_t RANGES_PER_THREAD = 2;
    const unsigned resolved = support::resolve_thread_count(threads);
    const std::size_t ranges = resolved == 1 ? 1 : RANGES_PER_THREAD * resolved;
    return std::max<std::size_t>(1, (tiles + ranges - 1) / ranges);
}

// One check cut into the ranges [begin, end) of `grain` items that cover [0, count): `body(begin,
// end, found)` puts what a range finds in a list of the range's own.
class RangedCheck {
  public:
    using Body = std::function<void(std::size_t, std::size_t, std::vector<Violation>&)>;

    RangedCheck(std::size_t count, std::size_t grain, Body body)
        : count_(count), grain_(std::max<std::size_t>(grain, 1)), body_(std::move(body)) {
        found_.resize((count_ + grain_ - 1) / grain_);
    }

    std::size_t ranges() const { return found_.size(); }
    void run(std::size_t range) {
        const std::size_t begin = range * grain_;
        body_(begin, std::min(count_, begin + grain_), found_[range]);
    }
    // Appends what every range found, in range order.
    void append_to(std::vector<Violation>& violations) {
        for (std::vector<Violation>& part : found_) {
            violations.insert(violations.end(), std::make_move_iterator(part.begin()),
                              std::make_move_iterator(part.end()));
        }
    }

  private:
    std::size_t count_ = 0;
    std::size_t grain_ = 1;
    Body body_;
    std::vector<std::vector<Violation>> found_;
};

// Runs the ranges of independent checks on at most `threads` threads (0: one per core), the
// checks' ranges handed out in the order given, so that the ranges of one keep busy the threads
// another leaves idle.
inline void run_together(std::initializer_list<RangedCheck*> checks, unsigned threads) {
    std::vector<std::pair<RangedCheck*, std::size_t>> ranges;
    for (RangedCheck* check : checks) {
        for (std::size_t range = 0; range < check->ranges(); ++range) {
            ranges.emplace_back(check, range);
        }
    }
    support::parallel_for(ranges.size(), threads, 1,
                          [&](std::size_t task) { ranges[task].first->run(ranges[task].second); });
}

// Calls `body(begin, end, found)` for the ranges [begin, end) of `grain` items that cover
// [0, count), on at most `threads` threads (0: one per core), then appends every range's `found`
// to `violations` in range order.
inline void check_ranges(std::size_t count, std::size_t grain, unsigned threads,
                         std::vector<Violation>& violations, RangedCheck::Body body) {
    RangedCheck check(count, grain, std::move(body));
    run_together({&check}, threads);
    check.append_to(violations);
}

// Scratch state too large to build for every range (arrays with an entry per location), shared by
// the ranges a thread runs one after another: a range takes a free one, or has one made, and puts
// it back when done. At most one is made per thread.
template <typename T>
class ScratchShelf {
  public:
    template <typename Make>
    std::unique_ptr<T> take(Make make) {
        {
            const std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<T> scratch = std::move(free_.back());
                free_.pop_back();
                return scratch;
            }
        }
        return std::make_unique<T>(make());
    }

    void put_back(std::unique_ptr<T> scratch) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(scratch));
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> free_;
};

}  // namespace vexa::verify
