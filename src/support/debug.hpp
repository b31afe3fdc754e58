// Helpers for the structural diagnostic text form of records and for building messages.
//
//   os << DebugStruct(os, "Transfer").field("source_tile", t.source_tile).field("bytes", t.bytes);
//
// prints `Transfer { source_tile: 0, bytes: 64 }`. Values print as numbers (8-bit integers too),
// strings quoted, arrays as `[a, b]`, maps as `{k: v}`, optionals as `Some(x)` or `None`; any other
// type through its own operator<<.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vexa::support {

// Every overload is declared before any is defined so that nested containers find each other.
template <typename T>
void debug_value(std::ostream& os, const T& value);
template <typename T>
void debug_value(std::ostream& os, const std::vector<T>& items);
template <typename T, std::size_t N>
void debug_value(std::ostream& os, const std::array<T, N>& items);
template <typename K, typename V, typename C>
void debug_value(std::ostream& os, const std::map<K, V, C>& items);
template <typename T>
void debug_value(std::ostream& os, const std::optional<T>& value);

inline void debug_value(std::ostream& os, std::string_view text) {
    os << '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            os << '\\';
        }
        os << c;
    }
    os << '"';
}
inline void debug_value(std::ostream& os, const std::string& text) {
    debug_value(os, std::string_view(text));
}
inline void debug_value(std::ostream& os, const char* text) {
    debug_value(os, std::string_view(text));
}
inline void debug_value(std::ostream& os, bool value) {
    os << (value ? "true" : "false");
}

template <typename T>
void debug_sequence(std::ostream& os, const T& items) {
    os << '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            os << ", ";
        }
        first = false;
        debug_value(os, item);
    }
    os << ']';
}

template <typename T>
void debug_value(std::ostream& os, const std::vector<T>& items) {
    debug_sequence(os, items);
}
template <typename T, std::size_t N>
void debug_value(std::ostream& os, const std::array<T, N>& items) {
    debug_sequence(os, items);
}
// Prints any range of key/value pairs as `{k: v}`.
template <typename T>
void debug_map(std::ostream& os, const T& items) {
    os << '{';
    bool first = true;
    for (const auto& [key, value] : items) {
        if (!first) {
            os << ", ";
        }
        first = false;
        debug_value(os, key);
        os << ": ";
        debug_value(os, value);
    }
    os << '}';
}
template <typename K, typename V, typename C>
void debug_value(std::ostream& os, const std::map<K, V, C>& items) {
    debug_map(os, items);
}
template <typename T>
void debug_value(std::ostream& os, const std::optional<T>& value) {
    if (!value) {
        os << "None";
        return;
    }
    os << "Some(";
    debug_value(os, *value);
    os << ')';
}

template <typename T>
void debug_value(std::ostream& os, const T& value) {
    if constexpr (std::same_as<T, bool>) {
        os << (value ? "true" : "false");
    } else if constexpr (std::integral<T>) {
        // 8-bit integers print as numbers, not characters.
        if constexpr (std::is_signed_v<T>) {
            os << static_cast<std::int64_t>(value);
        } else {
            os << static_cast<std::uint64_t>(value);
        }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        debug_value(os, std::string_view(value));
    } else {
        os << value;
    }
}

// Prints `Name { a: 1, b: 2 }` (or `Name` alone when it has no fields).
class DebugStruct {
  public:
    DebugStruct(std::ostream& os, std::string_view name) : os_(os) { os_ << name; }

    template <typename T>
    DebugStruct& field(std::string_view name, const T& value) {
        os_ << (has_fields_ ? ", " : " { ") << name << ": ";
        debug_value(os_, value);
        has_fields_ = true;
        return *this;
    }

    std::ostream& finish() {
        if (has_fields_) {
            os_ << " }";
        }
        return os_;
    }

  private:
    std::ostream& os_;
    bool has_fields_ = false;
};

// Prints `Name(value)`, the form of wrapper records such as `TensorId(3)`.
template <typename T>
std::ostream& debug_tuple(std::ostream& os, std::string_view name, const T& value) {
    os << name << '(';
    debug_value(os, value);
    return os << ')';
}

// The debug form of any printable value as a string.
template <typename T>
std::string debug_string(const T& value) {
    std::ostringstream os;
    debug_value(os, value);
    return os.str();
}

// Appends the display form of `value` to `out`: text as it is, integers in decimal (8-bit ones
// too), anything else through its operator<<.
template <typename T>
void append_display(std::string& out, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += std::string_view(value);
    } else if constexpr (std::same_as<T, char>) {
        out += value;
    } else if constexpr (std::integral<T> && !std::same_as<T, bool>) {
        // Twenty digits and a sign hold any 64-bit value, so the conversion cannot fail.
        std::array<char, 24> digits{};
        const std::to_chars_result converted =
            std::to_chars(digits.data(), digits.data() + digits.size(), value);
        out.append(digits.data(), static_cast<std::size_t>(converted.ptr - digits.data()));
    } else {
        std::ostringstream os;
        os << value;
        out += os.str();
    }
}

// Concatenates the display forms of its arguments: cat("tile ", 3, " is full"). Kernel roles and
// labels are built this way for every command, so text and numbers go straight into one string.
template <typename... Args>
std::string cat(const Args&... args) {
    std::string out;
    (append_display(out, args), ...);
    return out;
}

// Lower-case hexadecimal without a prefix: hex(0x5a000) is "5a000".
inline std::string hex(std::uint64_t value) {
    // Sixteen digits hold any 64-bit value, so the conversion cannot fail.
    std::array<char, 16> digits{};
    const std::to_chars_result converted =
        std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return std::string(digits.data(), converted.ptr);
}

}  // namespace vexa::support
