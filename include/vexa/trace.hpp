// Structured trace events shared by the vexa libraries.
//
// Library code emits levelled events with a target, a message and named fields. Nothing is printed
// unless the application installs a sink; with no sink installed an event costs one atomic load.
// Fields are built only when the installed sink wants the event's level and target, so expensive
// values (the debug form of rows and programs) cost nothing when tracing is off.
//
//   auto sink = std::make_shared<vexa::trace::CaptureSink>(vexa::trace::Level::Debug);
//   vexa::trace::set_sink(sink);
//   ... compile ...
//   for (const auto& event : sink->events()) { ... }
//
// For a readable log, install `ConsoleSink` (one "level target: message key=value" line per
// event) or `JsonLinesSink` (one JSON object per line), each with a level and target filter:
//
//   vexa::trace::set_sink(std::make_shared<vexa::trace::ConsoleSink>(
//       vexa::trace::SinkFilter{.max_level = vexa::trace::Level::Debug}));
//
// Large payloads (word arrays, per-tile programs) are cut to their first few hundred bytes unless
// the sink wants `Level::Trace` (`payload_field`).
#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::trace {

// Ordered from most to least severe; a sink that wants `Info` also wants `Warn` and `Error`.
enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);
// The level named "error", "warn", "info", "debug" or "trace"; nullopt for any other text.
std::optional<Level> level_from_name(std::string_view name);

inline constexpr std::string_view COMPILER_TARGET = "vexa_compiler";
inline constexpr std::string_view EXCHANGE_TARGET = "vexa_exchange";

struct Field {
    std::string name;
    std::string value;

    bool operator==(const Field&) const = default;
};

struct Event {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of the named field, or nullptr when the event has none.
    const std::string* field(std::string_view name) const;
};

// Receives events; installed process-wide. `record` may be called from several threads at once.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void record(const Event& event) = 0;
};

// Installs `sink` for the whole process (nullptr removes it).
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

// Keeps every event at or above `max_level` in memory, for tests and tools.
class CaptureSink final : public Sink {
  public:
    explicit CaptureSink(Level max_level = Level::Trace) : max_level_(max_level) {}

    bool enabled(Level level, std::string_view target) const override;
    void record(const Event& event) override;

    std::vector<Event> events() const;
    // Events whose message equals `message`, in emission order.
    std::vector<Event> events_with_message(std::string_view message) const;
    void clear();

  private:
    Level max_level_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Which events a printing sink writes: levels up to `max_level`, and only the listed targets
// (every target when the list is empty).
struct SinkFilter {
    Level max_level = Level::Info;
    std::vector<std::string> targets;

    bool accepts(Level level, std::string_view target) const;
};

// One readable line per event, without the newline:
//   info vexa_compiler: compiling graph tensors=22 name=enc
// Values that are empty or hold spaces, quotes, '=' or control characters are quoted and escaped.
std::string console_line(const Event& event);

// One JSON object per event, without the newline:
//   {"level":"info","target":"vexa_compiler","message":"compiling graph","fields":{"tensors":"22"}}
// Field values stay strings, in emission order.
std::string json_line(const Event& event);

// Writes `console_line` of every accepted event to a stream (standard error by default).
class ConsoleSink final : public Sink {
  public:
    explicit ConsoleSink(SinkFilter filter = {});
    ConsoleSink(std::ostream& out, SinkFilter filter);

    bool enabled(Level level, std::string_view target) const override;
    void record(const Event& event) override;

  private:
    std::ostream& out_;
    SinkFilter filter_;
    std::mutex mutex_;
};

// Writes `json_line` of every accepted event to a stream, one event per line.
class JsonLinesSink final : public Sink {
  public:
    JsonLinesSink(std::ostream& out, SinkFilter filter);

    bool enabled(Level level, std::string_view target) const override;
    void record(const Event& event) override;

  private:
    std::ostream& out_;
    SinkFilter filter_;
    std::mutex mutex_;
};

// Installs a sink for the lifetime of a scope and restores the previous one afterwards.
class ScopedSink {
  public:
    explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(current_sink()) {
        set_sink(std::move(sink));
    }
    ~ScopedSink() { set_sink(std::move(previous_)); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

  private:
    std::shared_ptr<Sink> previous_;
};

namespace detail {
bool any_sink_installed();
}

// A field from a string or a number.
inline Field field(std::string name, std::string value) {
    return {std::move(name), std::move(value)};
}
inline Field field(std::string name, std::string_view value) {
    return {std::move(name), std::string(value)};
}
inline Field field(std::string name, const char* value) {
    return {std::move(name), std::string(value)};
}
template <std::integral T>
Field field(std::string name, T value) {
    if constexpr (std::same_as<T, bool>) {
        return {std::move(name), value ? "true" : "false"};
    } else {
        return {std::move(name), std::to_string(value)};
    }
}

// True when the installed sink wants events of this level and target.
bool wants(Level level, std::string_view target);

// Field values longer than this are written in full only for sinks that want `Level::Trace`.
inline constexpr std::size_t MAX_DEBUG_FIELD_BYTES = 256;

// A field for a large payload (word arrays, per-tile programs): the whole `text` when it is short
// or the installed sink wants trace-level events of `target`, otherwise its first
// MAX_DEBUG_FIELD_BYTES bytes followed by " ... (N bytes)", so that debug logs stay readable.
Field payload_field(std::string name, std::string text, std::string_view target);

// Emits one event. `build_fields` returns the event's std::vector<Field> and runs only when the
// installed sink wants this level and target.
template <typename BuildFields>
requires std::invocable<BuildFields&>
void emit(Level level, std::string_view target, std::string_view message,
          BuildFields&& build_fields) {
    if (!detail::any_sink_installed()) {
        return;
    }
    auto sink = current_sink();
    if (!sink || !sink->enabled(level, target)) {
        return;
    }
    Event event{level, std::string(target), std::string(message), build_fields()};
    sink->record(event);
}

inline void emit(Level level, std::string_view target, std::string_view message) {
    emit(level, target, message, [] { return std::vector<Field>{}; });
}

}  // namespace vexa::trace
