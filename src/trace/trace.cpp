/*
 * Routes structured log events to one process-wide sink kept in a lazily built registry, and
 * formats events as console text or JSON lines. set_sink swaps the shared sink under a mutex and
 * mirrors "a sink is present" in an atomic flag, so wants() can return false without locking when
 * nothing is installed; otherwise it copies the shared_ptr and asks the sink's enabled(). The
 * console and JSON sinks filter each event through a SinkFilter, format it outside their lock and
 * write the finished line under their own mutex. The capture sink stores every event it is given
 * for later inspection.
 */
#include "vexa/trace.hpp"

#include <array>
#include <atomic>
#include <iostream>
#include <ostream>

namespace vexa::trace {
namespace {

// The mutex guards sink; installed is a lock-free copy of "sink is non-null", written only by
// set_sink while it holds the mutex.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<Sink> sink;
    std::atomic<bool> installed{false};
};

// A function-local static is built on first use with thread-safe initialisation, so callers in
// other static initialisers still get a constructed registry.
Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

// Each enumerator maps to a lowercase name; "unknown" is reached only for a value outside the five
// listed enumerators, such as an integer cast to Level.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "error";
        case Level::Warn:
            return "warn";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
        case Level::Trace:
            return "trace";
    }
    return "unknown";
}

// Inverse of level_name by linear scan over the five levels; the match is exact and
// case-sensitive, so "Info" or "unknown" yields nullopt.
std::optional<Level> level_from_name(std::string_view name) {
    for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        if (level_name(level) == name) {
            return level;
        }
    }
    return std::nullopt;
}

// Returns the first field with that name, so later duplicates are never seen; nullptr when absent.
// The pointer stays valid only while fields is not modified or destroyed.
const std::string* Event::field(std::string_view name) const {
    for (const auto& entry : fields) {
        if (entry.name == name) {
            return &entry.value;
        }
    }
    return nullptr;
}

// Passing nullptr uninstalls the sink. Both members change under the lock, but the flag is read
// without it, so a reader that sees true must still handle a null sink.
void set_sink(std::shared_ptr<Sink> sink) {
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    state.installed.store(sink != nullptr, std::memory_order_release);
    state.sink = std::move(sink);
}

// Returns a copy of the shared_ptr, so the caller keeps the sink alive even if set_sink replaces
// it right afterwards.
std::shared_ptr<Sink> current_sink() {
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    return state.sink;
}

namespace detail {
// The acquire load pairs with the release store in set_sink.
bool any_sink_installed() {
    return registry().installed.load(std::memory_order_acquire);
}
}  // namespace detail

// Fast path: no lock is taken when no sink is installed. The flag may already be stale, so the
// copied sink is checked for null before enabled() is called.
bool wants(Level level, std::string_view target) {
    if (!detail::any_sink_installed()) {
        return false;
    }
    auto sink = current_sink();
    return sink && sink->enabled(level, target);
}

// Text is kept whole when it fits in MAX_DEBUG_FIELD_BYTES or when the installed sink wants Trace
// for this target. Otherwise a text of N bytes becomes its first MAX_DEBUG_FIELD_BYTES bytes
// followed by " ... (N bytes)".
Field payload_field(std::string name, std::string text, std::string_view target) {
    if (text.size() <= MAX_DEBUG_FIELD_BYTES || wants(Level::Trace, target)) {
        return {std::move(name), std::move(text)};
    }
    // The full size must be read before resize shortens the string.
    const std::size_t full_size = text.size();
    text.resize(MAX_DEBUG_FIELD_BYTES);
    text += " ... (" + std::to_string(full_size) + " bytes)";
    return {std::move(name), std::move(text)};
}

// Rejects any level ordered after max_level. An empty target list accepts every target; otherwise
// the target must equal one entry exactly, with no prefix matching.
bool SinkFilter::accepts(Level level, std::string_view target) const {
    if (level > max_level) {
        return false;
    }
    if (targets.empty()) {
        return true;
    }
    for (const auto& wanted : targets) {
        if (wanted == target) {
            return true;
        }
    }
    return false;
}

namespace {

void append_hex_escape(std::string& out, unsigned char c) {
    static constexpr std::array<char, 16> DIGITS = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    out += "\\u00";
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0xf];
}

// `text` inside double quotes, with quotes, backslashes and control characters escaped the way
// JSON requires (which a console reader also understands).
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    append_hex_escape(out, static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// A value is written bare unless it is empty (it would vanish after '=') or holds a space, quote,
// '=', backslash or control character, any of which would make the name=value pairs ambiguous to
// split.
bool needs_quotes(std::string_view value) {
    if (value.empty()) {
        return true;
    }
    for (const char c : value) {
        if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Produces "level target: message name=value ..."; only field values are quoted or escaped, never
// the target, the message or the field names.
std::string console_line(const Event& event) {
    std::string line;
    line += level_name(event.level);
    line += ' ';
    line += event.target;
    line += ": ";
    line += event.message;
    for (const auto& entry : event.fields) {
        line += ' ';
        line += entry.name;
        line += '=';
        if (needs_quotes(entry.value)) {
            append_quoted(line, entry.value);
        } else {
            line += entry.value;
        }
    }
    return line;
}

// Produces {"level":..,"target":..,"message":..,"fields":{..}} with every string escaped.
// Duplicate field names are written as duplicate JSON keys.
std::string json_line(const Event& event) {
    std::string line = "{\"level\":";
    append_quoted(line, level_name(event.level));
    line += ",\"target\":";
    append_quoted(line, event.target);
    line += ",\"message\":";
    append_quoted(line, event.message);
    line += ",\"fields\":{";
    // first suppresses the comma before the first field, so an event without fields yields
    // "fields":{}.
    bool first = true;
    for (const auto& entry : event.fields) {
        if (!first) {
            line += ',';
        }
        first = false;
        append_quoted(line, entry.name);
        line += ':';
        append_quoted(line, entry.value);
    }
    line += "}}";
    return line;
}

// Delegates to the stream constructor with std::cerr.
ConsoleSink::ConsoleSink(SinkFilter filter) : ConsoleSink(std::cerr, std::move(filter)) {}

// out_ is a reference, so the stream must outlive the sink.
ConsoleSink::ConsoleSink(std::ostream& out, SinkFilter filter)
    : out_(out), filter_(std::move(filter)) {}

bool ConsoleSink::enabled(Level level, std::string_view target) const {
    return filter_.accepts(level, target);
}

// The filter is checked again here because record may be called without a prior enabled() check.
// Formatting runs before the lock, so the lock covers only the write and lines from different
// threads never interleave.
void ConsoleSink::record(const Event& event) {
    if (!filter_.accepts(event.level, event.target)) {
        return;
    }
    const std::string line = console_line(event);
    std::lock_guard lock(mutex_);
    out_ << line << '\n';
}

JsonLinesSink::JsonLinesSink(std::ostream& out, SinkFilter filter)
    : out_(out), filter_(std::move(filter)) {}

bool JsonLinesSink::enabled(Level level, std::string_view target) const {
    return filter_.accepts(level, target);
}

void JsonLinesSink::record(const Event& event) {
    if (!filter_.accepts(event.level, event.target)) {
        return;
    }
    const std::string line = json_line(event);
    std::lock_guard lock(mutex_);
    out_ << line << '\n';
}

// The target is ignored; only the level decides.
bool CaptureSink::enabled(Level level, std::string_view) const {
    return level <= max_level_;
}

// Stores every event it receives with no level check, so events that skipped enabled() are
// captured as well.
void CaptureSink::record(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

// Returns a copy taken under the lock, so the caller can iterate it while other threads keep
// recording.
std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// Exact message match, returned in recorded order.
std::vector<Event> CaptureSink::events_with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> matching;
    for (const auto& event : events_) {
        if (event.message == message) {
            matching.push_back(event);
        }
    }
    return matching;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace vexa::trace
