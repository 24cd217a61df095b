// Reading must stay linear in the length of the text, whatever its shape. A quadratic reader
// takes seconds to minutes on these texts; the short CTest timeout of this program catches it.
#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

using common::Json;

TEST(JsonScaling, AnObjectOfFiftyThousandKeysWithEachKeyGivenTwice) {
    // Every key once in order, then again in reverse order with new values: each keeps its
    // first place and takes its last value.
    const int n = 50000;
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    for (int i = n - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ".5, ";
    text += "\"last\": null}";
    Json v = common::parse_json(text);
    ASSERT_EQ(v.size(), static_cast<std::size_t>(n) + 1);
    int i = 0;
    for (const auto& [k, value] : v.items()) {
        if (i == n) {
            EXPECT_EQ(k, "last");
            break;
        }
        ASSERT_EQ(k, "k" + std::to_string(i));
        ASSERT_TRUE(value.is_number_float());
        ASSERT_EQ(value.get<double>(), i + 0.5);
        ++i;
    }
}

TEST(JsonScaling, MembersAreNotCopiedAsTheObjectsAroundThemGrow) {
    // 150 nested objects, each with its child first and 32 keys after it, around an array of
    // half a million numbers (a text of one megabyte). Growing an object member by member
    // copied the child at every step: 40 seconds.
    std::string head, tail, keys;
    for (int k = 0; k < 32; ++k) keys += ", \"k" + std::to_string(k) + "\": 0";
    for (int d = 0; d < 150; ++d) {
        head += "{\"v\": ";
        tail += keys + "}";
    }
    std::string inner = "[0";
    for (int i = 1; i < 500000; ++i) inner += ", " + std::to_string(i % 10);
    inner += "]";
    Json v = common::parse_json(head + inner + tail);
    const Json* at = &v;
    for (int d = 0; d < 150; ++d) {
        ASSERT_EQ(at->size(), 33u);
        ASSERT_EQ(at->begin().key(), "v");
        at = &(*at)["v"];
    }
    ASSERT_EQ(at->size(), 500000u);
    EXPECT_EQ((*at)[499999], 9);
}
