// Output helpers shared by the text forms: a buffer that is written to the stream in large
// pieces, and the short forms of tensors and lifetimes every listing uses.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <string>

#include "vexa/graph/ids.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::tools {

// Collects formatted text and hands it to the stream in pieces of about 64 KiB, so that long
// listings cost one stream write per piece instead of one per field.
class TextBuffer {
  public:
    explicit TextBuffer(std::ostream& out) : out_(out) {}
    ~TextBuffer() { flush(); }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    template <typename... Args>
    void line(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
        buffer_.push_back('\n');
        if (buffer_.size() >= FLUSH_BYTES) {
            flush();
        }
    }

    void flush() {
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
    }

  private:
    static constexpr std::size_t FLUSH_BYTES = 64 * 1024;
    std::ostream& out_;
    fmt::memory_buffer buffer_;
};

// "t3" or "t3:name"; `known` is false when names are given but this tensor has none.
inline std::string tensor_text(TensorId tensor, const std::map<TensorId, std::string>& names,
                               bool& known) {
    known = true;
    if (names.empty()) {
        return fmt::format("t{}", tensor.value);
    }
    const auto name = names.find(tensor);
    if (name == names.end()) {
        known = false;
        return fmt::format("t{}:?", tensor.value);
    }
    return fmt::format("t{}:{}", tensor.value, name->second);
}

// "[3, 7)", with "end" for a lifetime that lasts until the end of the program.
inline std::string lifetime_text(std::uint64_t live_from, std::uint64_t live_until) {
    if (live_until == END_OF_PROGRAM) {
        return fmt::format("[{}, end)", live_from);
    }
    return fmt::format("[{}, {})", live_from, live_until);
}

// "home" or "staging@4".
inline std::string kind_text(const AllocationKind& kind) {
    if (const auto phase = kind.staging_phase()) {
        return fmt::format("staging@{}", *phase);
    }
    return "home";
}

}  // namespace vexa::tools
