/*
 * Checks the global emit path. Field builders run only when an installed sink wants the event's
 * level, a capture sink keeps just the events it wants with their fields readable by name, and
 * concurrent emitters lose no events.
 */
#include "vexa/trace.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vexa::trace {
namespace {

TEST(Trace, NothingIsBuiltWithoutASink) {
    // With no sink installed, emit must never call the field-building lambda.
    set_sink(nullptr);
    bool built = false;
    emit(Level::Info, COMPILER_TARGET, "compiling graph", [&] {
        built = true;
        return std::vector<Field>{};
    });
    EXPECT_FALSE(built);
}

TEST(Trace, CaptureSinkRecordsWantedLevelsAndSkipsFieldsOfOthers) {
    auto sink = std::make_shared<CaptureSink>(Level::Info);
    ScopedSink scope(sink);
    bool debug_fields_built = false;
    emit(Level::Info, COMPILER_TARGET, "compiling graph", [] {
        return std::vector<Field>{field("tensors", 22), field("name", "enc")};
    });
    emit(Level::Debug, EXCHANGE_TARGET, "assembled multicast exchange", [&] {
        debug_fields_built = true;
        return std::vector<Field>{};
    });
    // The Info sink rejects the debug event before its fields are built.
    EXPECT_FALSE(debug_fields_built);
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vexa_compiler");
    EXPECT_EQ(events[0].message, "compiling graph");
    ASSERT_NE(events[0].field("tensors"), nullptr);
    EXPECT_EQ(*events[0].field("tensors"), "22");
    // Looking up a field name the event lacks yields null rather than an empty value.
    EXPECT_EQ(events[0].field("missing"), nullptr);
}

TEST(Trace, ConcurrentEmittersAllReachTheSink) {
    // The default capture level must keep Trace events, because all of the trace ticks are counted
    // below.
    auto sink = std::make_shared<CaptureSink>();
    ScopedSink scope(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) {
                emit(Level::Trace, COMPILER_TARGET, "tick");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Four threads each emitting 100 times gives 400 events, none of them lost to a race.
    EXPECT_EQ(sink->events_with_message("tick").size(), 400u);
}

}  // namespace
}  // namespace vexa::trace
