/*
 * Checks ExchangeError's display and debug text for each variant, its transfer-size constants, and
 * its equality, which compares both the variant and its payload.
 */
#include "vexa/exchange.hpp"

#include <gtest/gtest.h>

namespace vexa::exchange {
namespace {

// The display form prints addresses in hex, while the debug form prints them in decimal, so
// 0x100000 appears as 1048576 and 0xabc as 2748. Both ends of the count range are exercised: 0
// just below it and 4149 just above.
TEST(ExchangeError, DisplayAndDebugFormsOfEveryVariant) {
    struct Case {
        ExchangeError error;
        std::string display;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {{ExchangeError::Tile{1472}}, "logical tile 1472 is out of range", "Tile(1472)"},
        {{ExchangeError::DuplicateTile{}}, "exchange endpoints must be distinct", "DuplicateTile"},
        {{ExchangeError::Count{0}}, "exchange count 0 is outside 1..=4148", "Count(0)"},
        {{ExchangeError::Count{4149}}, "exchange count 4149 is outside 1..=4148", "Count(4149)"},
        {{ExchangeError::ReceiverSet{}}, "invalid multicast receiver set", "ReceiverSet"},
        {{ExchangeError::Schedule{"send instruction operand"}},
         "exchange schedule is not encodable: send instruction operand",
         "Schedule(\"send instruction operand\")"},
        {{ExchangeError::Address{0x100000}},
         "tile address 0x100000 is not encodable",
         "Address(1048576)"},
        {{ExchangeError::Address{0xabc}}, "tile address 0xabc is not encodable", "Address(2748)"},
        {{ExchangeError::HostPacket{}},
         "host exchange address or length is not encodable",
         "HostPacket"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.error), c.display);
        EXPECT_EQ(debug_string(c.error), c.debug);
    }
}

// 4148 words of 4 bytes each give 16592 bytes.
TEST(ExchangeError, TransferLimitIs16592Bytes) {
    EXPECT_EQ(MAX_TRANSFER_WORDS, 4148u);
    EXPECT_EQ(MAX_TRANSFER_BYTES, 16592u);
}

// Count{3} and Tile{3} differ although their payloads are equal. A Schedule error compares its
// text by content, so a std::string and a literal holding the same text are equal.
TEST(ExchangeError, EqualityComparesVariantAndPayload) {
    EXPECT_EQ((ExchangeError{ExchangeError::Count{3}}), (ExchangeError{ExchangeError::Count{3}}));
    EXPECT_NE((ExchangeError{ExchangeError::Count{3}}), (ExchangeError{ExchangeError::Count{4}}));
    EXPECT_NE((ExchangeError{ExchangeError::Count{3}}), (ExchangeError{ExchangeError::Tile{3}}));
    std::string rule = "zero event advance";
    EXPECT_EQ((ExchangeError{ExchangeError::Schedule{rule}}),
              (ExchangeError{ExchangeError::Schedule{"zero event advance"}}));
}

}  // namespace
}  // namespace vexa::exchange
