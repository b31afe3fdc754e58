/*
 * Checks the printing sinks in three ways: how one event is rendered as a console line of
 * key=value pairs and as a JSON object, how level and target filters select events in both
 * printing sinks, and how large payload fields are cut below trace level. The filter test first
 * installs a CaptureSink through ScopedSink and records every event of a real encoder lowering. It
 * then replays those events through a new ConsoleSink and JsonLinesSink for each filter and counts
 * the lines each one writes. The payload test lowers the exchanges twice, capturing at debug and
 * then at trace, and compares the largest field seen at each level.
 */
#include "vexa/trace.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "vexa/compiler.hpp"

namespace vexa::trace {
namespace {

// The fields cover an integer, a string with a space, an empty string, and a string holding a
// quote, a backslash and a newline, so every quoting and escaping path is used.
Event sample_event() {
    return Event{Level::Info,
                 "vexa_compiler",
                 "compiling graph",
                 {field("tensors", 22), field("name", "enc layer"), field("empty", ""),
                  field("quote", "a\"b\\c\n")}};
}

// The integer field is written bare, while the string values are quoted with their quote,
// backslash and newline escaped, which keeps the whole event on one line.
TEST(TraceSinks, ConsoleLineIsOneReadableLineOfKeyValues) {
    EXPECT_EQ(console_line(sample_event()),
              "info vexa_compiler: compiling graph tensors=22 name=\"enc layer\" empty=\"\" "
              "quote=\"a\\\"b\\\\c\\n\"");
    // An event with no fields ends right after its message, with no trailing space.
    EXPECT_EQ(console_line(Event{Level::Debug, "vexa_exchange", "tick", {}}),
              "debug vexa_exchange: tick");
}

TEST(TraceSinks, JsonLineParsesBackToTheEvent) {
    const auto parsed = nlohmann::json::parse(json_line(sample_event()));
    EXPECT_EQ(parsed["level"], "info");
    EXPECT_EQ(parsed["target"], "vexa_compiler");
    EXPECT_EQ(parsed["message"], "compiling graph");
    // Fields come back as JSON strings even when they were built from an integer.
    EXPECT_EQ(parsed["fields"]["tensors"], "22");
    EXPECT_EQ(parsed["fields"]["quote"], "a\"b\\c\n");
    // A raw control byte must also survive the JSON escaping and parse back to the same character.
    EXPECT_EQ(nlohmann::json::parse(
                  json_line(Event{Level::Warn, "t", "m", {field("x", "\x01")}}))["fields"]["x"],
              "\x01");
}

// The events of a real lowering, captured, then replayed through both printing sinks with
// level and target filters.
TEST(TraceSinks, FiltersChooseLevelsAndTargetsOfCapturedEvents) {
    // Capturing at Trace keeps every level. The sink is uninstalled when the block closes, so the
    // replay below feeds the printing sinks only through record.
    auto capture = std::make_shared<CaptureSink>(Level::Trace);
    {
        const ScopedSink scope(capture);
        auto graph = encoder_graph(EncoderConfig{});
        ASSERT_TRUE(graph);
        auto schedule = compile(*graph, CompilerOptions{});
        ASSERT_TRUE(schedule);
        ASSERT_TRUE(lower_tile_programs(*schedule, exchange::Topology::m420()));
    }
    const std::vector<Event> events = capture->events();
    ASSERT_FALSE(events.empty());

    struct Case {
        SinkFilter filter;
        std::size_t expected;
    };
    // The expected counts come from the captured events themselves. A smaller Level is more
    // severe, so level <= Info accepts Warn and Error as well as Info.
    std::size_t info_compiler = 0;
    std::size_t debug_exchange = 0;
    for (const Event& event : events) {
        info_compiler += event.level <= Level::Info && event.target == COMPILER_TARGET ? 1 : 0;
        debug_exchange += event.level <= Level::Debug && event.target == EXCHANGE_TARGET ? 1 : 0;
    }
    // Both counts must be non-zero, or the target cases could pass without showing that anything
    // was selected.
    ASSERT_GT(info_compiler, 0u);
    ASSERT_GT(debug_exchange, 0u);
    // An empty target list accepts every target. The Error case expects no lines at all, so the
    // lowering must not emit anything at error level.
    const std::vector<Case> cases = {
        {{Level::Info, {"vexa_compiler"}}, info_compiler},
        {{Level::Debug, {"vexa_exchange"}}, debug_exchange},
        {{Level::Trace, {}}, events.size()},
        {{Level::Error, {}}, 0},
    };
    for (const Case& c : cases) {
        std::ostringstream console_text;
        std::ostringstream json_text;
        // Each case gets fresh streams, so line counts never carry over from one filter to the
        // next.
        ConsoleSink console(console_text, c.filter);
        JsonLinesSink json(json_text, c.filter);
        for (const Event& event : events) {
            // A sink records what it is handed only when it wants it, as emit asks first.
            EXPECT_EQ(console.enabled(event.level, event.target),
                      c.filter.accepts(event.level, event.target));
            // Every event is handed to record whatever its level, so the sinks themselves must
            // drop unwanted events, which the line counts then check.
            console.record(event);
            json.record(event);
        }
        std::size_t console_lines = 0;
        std::istringstream console_in(console_text.str());
        // Each kept event produces exactly one newline-terminated line, so the number of lines
        // equals the number of events kept.
        for (std::string line; std::getline(console_in, line);) {
            ++console_lines;
        }
        std::size_t json_lines = 0;
        std::istringstream json_in(json_text.str());
        for (std::string line; std::getline(json_in, line);) {
            const auto parsed = nlohmann::json::parse(line);
            // Each JSON line's level, mapped back through level_from_name, and its target must
            // still pass the case's filter.
            EXPECT_TRUE(c.filter.accepts(*level_from_name(parsed["level"].get<std::string>()),
                                         parsed["target"].get<std::string>()));
            ++json_lines;
        }
        EXPECT_EQ(console_lines, c.expected);
        EXPECT_EQ(json_lines, c.expected);
    }
}

// Lowering 64 tiles' exchanges at debug level keeps every field within a few hundred bytes; at
// trace level the payloads are whole.
TEST(TraceSinks, LargePayloadsAreWholeOnlyAtTraceLevel) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph);
    auto schedule = compile(*graph, CompilerOptions{});
    ASSERT_TRUE(schedule);

    // Captures only at the given level while the exchanges are lowered once, then returns the
    // longest tile_rows value among the "composed exchange programs" events, each of which is read
    // as carrying that field.
    const auto largest_field = [&](Level level) {
        auto capture = std::make_shared<CaptureSink>(level);
        const ScopedSink scope(capture);
        EXPECT_TRUE(lower_exchanges(*schedule, exchange::Topology::m420()));
        std::size_t largest = 0;
        for (const Event& event : capture->events_with_message("composed exchange programs")) {
            largest = std::max(largest, event.field("tile_rows")->size());
        }
        return largest;
    };
    const std::size_t at_debug = largest_field(Level::Debug);
    const std::size_t at_trace = largest_field(Level::Trace);
    EXPECT_GT(at_debug, 0u);
    // The extra 32 bytes leave room for the " ... (N bytes)" suffix that the trimming appends.
    EXPECT_LE(at_debug, MAX_DEBUG_FIELD_BYTES + 32);
    // At trace level the field is more than four times the debug limit, which shows it was not
    // cut.
    EXPECT_GT(at_trace, 4 * MAX_DEBUG_FIELD_BYTES);

    auto capture = std::make_shared<CaptureSink>(Level::Debug);
    const ScopedSink scope(capture);
    // Worked example: 1000 'x' bytes at a debug capture keep their first MAX_DEBUG_FIELD_BYTES,
    // followed by a note giving the original length of 1000.
    const Field trimmed = payload_field("words", std::string(1000, 'x'), COMPILER_TARGET);
    EXPECT_EQ(trimmed.value, std::string(MAX_DEBUG_FIELD_BYTES, 'x') + " ... (1000 bytes)");
    // A value shorter than the limit is passed through unchanged.
    EXPECT_EQ(payload_field("words", "[1, 2]", COMPILER_TARGET).value, "[1, 2]");
}

}  // namespace
}  // namespace vexa::trace
