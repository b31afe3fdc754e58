/*
 * Formats ExchangeError, a variant of the ways an exchange request can be rejected, in two styles.
 * to_string gives a readable sentence that includes the offending value. debug_string gives the
 * alternative's name with its payload through debug_tuple. The stream operator writes the readable
 * form.
 */
#include "vexa/exchange/error.hpp"

#include <sstream>

#include "support/debug.hpp"
#include "support/overloaded.hpp"

namespace vexa::exchange {

using support::Overloaded;

std::string to_string(const ExchangeError& error) {
    using E = ExchangeError;
    return std::visit(
        Overloaded{
            [](const E::Tile& e) {
                return support::cat("logical tile ", e.tile, " is out of range");
            },
            [](const E::DuplicateTile&) {
                return std::string("exchange endpoints must be distinct");
            },
            [](const E::Count& e) {
                // Shows the allowed range inclusively, from 1 up to MAX_TRANSFER_WORDS words.
                return support::cat("exchange count ", e.count,
                                    " is outside 1..=", MAX_TRANSFER_WORDS);
            },
            [](const E::ReceiverSet&) { return std::string("invalid multicast receiver set"); },
            [](const E::Schedule& e) {
                return support::cat("exchange schedule is not encodable: ", e.rule);
            },
            [](const E::Address& e) {
                std::ostringstream os;
                // The address is printed in hex, with std::hex confined to this local stream.
                os << "tile address 0x" << std::hex << e.address << " is not encodable";
                return os.str();
            },
            [](const E::HostPacket&) {
                return std::string("host exchange address or length is not encodable");
            },
        },
        error.value);
}

std::string debug_string(const ExchangeError& error) {
    using E = ExchangeError;
    std::ostringstream os;
    // Alternatives with a payload go through debug_tuple under their own name; the payload-free
    // ones print as bare names.
    std::visit(Overloaded{
                   [&](const E::Tile& e) { support::debug_tuple(os, "Tile", e.tile); },
                   [&](const E::DuplicateTile&) { os << "DuplicateTile"; },
                   [&](const E::Count& e) { support::debug_tuple(os, "Count", e.count); },
                   [&](const E::ReceiverSet&) { os << "ReceiverSet"; },
                   [&](const E::Schedule& e) { support::debug_tuple(os, "Schedule", e.rule); },
                   [&](const E::Address& e) { support::debug_tuple(os, "Address", e.address); },
                   [&](const E::HostPacket&) { os << "HostPacket"; },
               },
               error.value);
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const ExchangeError& error) {
    // Streams the readable sentence, not the debug form.
    return os << to_string(error);
}

}  // namespace vexa::exchange
