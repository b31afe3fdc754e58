/*
 * Tests that KernelMetadata reads like an ordered string map. Each instance, whether built from
 * pairs, copied, changed with insert_or_assign, printed or assembled through
 * KernelMetadataBuilder, is compared with a std::map built from the same entries. The builder
 * cases cover empty keys and values, a 300-character key and forty keys.
 */
#include "vexa/schedule/kernel_metadata.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

// Keys are gathered in iteration order, so comparing with a sorted vector also checks the
// ordering.
std::vector<std::string> keys(const KernelMetadata& metadata) {
    std::vector<std::string> result;
    for (const auto& [key, value] : metadata) {
        result.emplace_back(key);
    }
    return result;
}

TEST(KernelMetadata, IteratesInKeyOrderAndKeepsTheFirstOfEqualKeysAsAMapDoes) {
    // "rows" appears twice; as with std::map's initializer-list constructor, the first value "4"
    // is kept and "9" dropped, leaving three entries.
    const KernelMetadata metadata{{"rows", "4"}, {"label", "a"}, {"rows", "9"}, {"column", "2"}};
    const std::map<std::string, std::string> map{
        {"rows", "4"}, {"label", "a"}, {"rows", "9"}, {"column", "2"}};

    EXPECT_EQ(keys(metadata), (std::vector<std::string>{"column", "label", "rows"}));
    EXPECT_EQ(metadata.at("rows"), map.at("rows"));
    EXPECT_EQ(metadata, KernelMetadata(map));
    EXPECT_EQ(metadata.size(), 3u);
    EXPECT_TRUE(metadata.contains("label"));
    EXPECT_FALSE(metadata.contains("lab"));
    EXPECT_EQ(metadata.find("missing"), metadata.end());
    EXPECT_THROW(static_cast<void>(metadata.at("missing")), std::out_of_range);
}

TEST(KernelMetadata, AChangeIsSeenByNoOtherCopy) {
    KernelMetadata original{{"label", "a"}};
    const KernelMetadata copy = original;

    // insert_or_assign both replaces an existing value and adds a new key, and neither change
    // shows through the copy taken before it.
    original.insert_or_assign("label", "b");
    original.insert_or_assign("layer", "1");

    EXPECT_EQ(copy, (KernelMetadata{{"label", "a"}}));
    EXPECT_EQ(original, (KernelMetadata{{"label", "b"}, {"layer", "1"}}));
    EXPECT_NE(original, copy);
}

TEST(KernelMetadata, EmptyFormsAreEqualAndPrintLikeAMap) {
    EXPECT_EQ(KernelMetadata{}, KernelMetadata(KernelMetadata::Entries{}));
    EXPECT_TRUE(KernelMetadata{}.empty());
    EXPECT_EQ(KernelMetadata{}.begin(), KernelMetadata{}.end());

    std::ostringstream printed;
    // Keys print in sorted order, and quotes inside values are escaped with a backslash.
    printed << KernelMetadata{{"b", "2"}, {"a", "say \"1\""}};
    EXPECT_EQ(printed.str(), R"({"a": "say \"1\"", "b": "2"})");
}

// Short key lists are shared between annotations; long ones stay inside each annotation. Both read
// back the same as a map.
TEST(KernelMetadata, SharedAndOwnKeysReadBackAsAMap) {
    // A key of 300 copies of 'k' and forty numbered keys give lists of unusual length; the first
    // case also holds an empty key and empty values.
    const std::string long_key(300, 'k');
    std::map<std::string, std::string> many_keys;
    for (int index = 0; index < 40; ++index) {
        many_keys.emplace("key_number_" + std::to_string(100 + index), std::to_string(index));
    }
    const std::vector<std::map<std::string, std::string>> cases{
        {{"", ""}, {"label", "GEMM block (0, 1)"}, {"rows", ""}},
        {{"label", "store"}, {"rows", "128"}},
        {{"label", ""}, {"rows", "64"}},
        {{long_key, "v"}, {"rows", "2"}},
        many_keys,
    };
    for (const auto& map : cases) {
        KernelMetadataBuilder builder;
        for (const auto& [key, value] : map) {
            builder.add(key, value);
        }
        const KernelMetadata built = builder.build();
        const std::map<std::string, std::string> read_back(built.begin(), built.end());
        EXPECT_EQ(read_back, map);
        EXPECT_EQ(built, KernelMetadata(map));
        // Looking up the map's last key exercises at() at the far end of each key list, including
        // the 300-character key in its case.
        EXPECT_EQ(built.at(map.rbegin()->first), map.rbegin()->second);
    }
}

}  // namespace
}  // namespace vexa
