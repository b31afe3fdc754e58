#include "vexa/trace.hpp"

#include <atomic>

namespace vexa::trace {
namespace {

struct Registry {
    std::mutex mutex;
    std::shared_ptr<Sink> sink;
    std::atomic<bool> installed{false};
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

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

const std::string* Event::field(std::string_view name) const {
    for (const auto& entry : fields) {
        if (entry.name == name) {
            return &entry.value;
        }
    }
    return nullptr;
}

void set_sink(std::shared_ptr<Sink> sink) {
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    state.installed.store(sink != nullptr, std::memory_order_release);
    state.sink = std::move(sink);
}

std::shared_ptr<Sink> current_sink() {
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    return state.sink;
}

namespace detail {
bool any_sink_installed() {
    return registry().installed.load(std::memory_order_acquire);
}
}  // namespace detail

bool CaptureSink::enabled(Level level, std::string_view) const {
    return level <= max_level_;
}

void CaptureSink::record(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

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
