#include "vexa/schedule/kernel_metadata.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

std::vector<std::string> keys(const KernelMetadata& metadata) {
    std::vector<std::string> result;
    for (const auto& [key, value] : metadata) {
        result.emplace_back(key);
    }
    return result;
}

TEST(KernelMetadata, IteratesInKeyOrderAndKeepsTheFirstOfEqualKeysAsAMapDoes) {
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
    printed << KernelMetadata{{"b", "2"}, {"a", "say \"1\""}};
    EXPECT_EQ(printed.str(), R"({"a": "say \"1\"", "b": "2"})");
}

}  // namespace
}  // namespace vexa
