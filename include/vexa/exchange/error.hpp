// The exchange encoder's error value and its transfer-size limit.
//
// Every fallible encoder operation returns `Result<T>`; a failure is one small `ExchangeError`
// whose display text names what could not be encoded. The compiler carries it unchanged inside
// `vexa::CompileError`.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace vexa::exchange {

// The most 4-byte words one transfer may carry (16592 bytes). The long-transfer receive delay holds
// count - 53 in a 12-bit field, and 4148 - 53 = 4095 is its largest value.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;
inline constexpr std::uint32_t MAX_TRANSFER_BYTES = MAX_TRANSFER_WORDS * 4;

struct ExchangeError {
    struct Tile {
        std::uint16_t tile = 0;
        bool operator==(const Tile&) const = default;
    };
    struct DuplicateTile {
        bool operator==(const DuplicateTile&) const = default;
    };
    struct Count {
        std::uint32_t count = 0;
        bool operator==(const Count&) const = default;
    };
    struct ReceiverSet {
        bool operator==(const ReceiverSet&) const = default;
    };
    // `rule` is always a string literal naming the violated rule.
    struct Schedule {
        std::string_view rule;
        bool operator==(const Schedule&) const = default;
    };
    struct Address {
        std::uint32_t address = 0;
        bool operator==(const Address&) const = default;
    };
    struct HostPacket {
        bool operator==(const HostPacket&) const = default;
    };

    std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket> value;

    bool operator==(const ExchangeError&) const = default;
};

template <typename T>
using Result = std::expected<T, ExchangeError>;

// Shorthand for returning a failure: `return fail(ExchangeError::Count{count});`.
template <typename Variant>
std::unexpected<ExchangeError> fail(Variant variant) {
    return std::unexpected(ExchangeError{variant});
}

// The display text, e.g. "exchange count 0 is outside 1..=4148".
std::string to_string(const ExchangeError& error);
// The variant name and payload, e.g. `Count(0)`.
std::string debug_string(const ExchangeError& error);
std::ostream& operator<<(std::ostream& os, const ExchangeError& error);

}  // namespace vexa::exchange
