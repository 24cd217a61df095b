// The canonical text and the plain form, byte by byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/canonical.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

using common::canonical_text;
using common::Json;
using common::plain_form;

namespace {

// One table row: a label shown when the row fails, the value, and the exact bytes its canonical
// text must be.
struct Case {
    const char* name;
    Json value;
    std::string text;
};

// The expected strings are byte-exact; for example, 1e23 has no exact double, so the nearest one
// is written out in full as 99999999999999991611392 rather than in exponent form, and
// 9.223372036854776e18 is 2^63, one past the largest signed 64-bit integer, yet still written as
// an integer.
TEST(CanonicalText, WritesEachValueAsTheDigestsExpect) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"keys sorted by code point at every level",
         Json{{"b", 1}, {"a", Json{{"z", 1}, {"Z", 2}}}, {"\xc3\xa4", 3}, {"A", 4}},
         "{\"A\":4,\"a\":{\"Z\":2,\"z\":1},\"b\":1,\"\xc3\xa4\":3}"},
        // UTF-16 order would put the astral key first.
        {"astral key after U+FFFF", Json{{"\xf0\x9f\x98\x80", 1}, {"\xef\xbf\xbf", 2}},
         "{\"\xef\xbf\xbf\":2,\"\xf0\x9f\x98\x80\":1}"},
        {"short escapes and \\u00xx for the other controls",
         Json(std::string("\x00\x01\x08\x09\x0a\x0b\x0c\x0d\x1f", 9)),
         "\"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\""},
        {"quote and backslash escaped, slash and DEL not", Json("\"q\" \\ / \x7f"), "\"\\\"q\\\" \\\\ / \x7f\""},
        {"non-ASCII as itself", Json("Ni\xc3\xb1o \xe2\x80\xa8 \xf0\x9f\x98\x80"), "\"Ni\xc3\xb1o \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
        {"escaped keys", Json{{"a\nb", "c\td"}}, "{\"a\\nb\":\"c\\td\"}"},
        {"compact containers", Json{{"l", Json::array({1, Json::array(), Json::object(), nullptr, true, false})}},
         "{\"l\":[1,[],{},null,true,false]}"},
        {"integral floats as integers", Json::array({3.0, -0.0, 0.0, -12.0, 1e15}), "[3,0,0,-12,1000000000000000]"},
        {"integral floats beyond 64 bits with all their digits", Json::array({1e20, 1e23, -1.8446744073709552e19}),
         "[100000000000000000000,99999999999999991611392,-18446744073709551616]"},
        {"the 64-bit ends", Json::array({9223372036854775807LL, std::numeric_limits<long long>::min(),
                                         18446744073709551615ULL, 9.223372036854776e18}),
         "[9223372036854775807,-9223372036854775808,18446744073709551615,9223372036854775808]"},
        {"shortest round trip, fixed from 1e-4", Json::array({0.5, 12.25, -0.001, 0.0001, 0.1 + 0.2, 4503599627370495.5}),
         "[0.5,12.25,-0.001,0.0001,0.30000000000000004,4503599627370495.5]"},
        {"exponent form below 1e-4", Json::array({5e-05, 1.25e-07, -2.5e-300, 5e-324}),
         "[5e-05,1.25e-07,-2.5e-300,5e-324]"},
        {"non-finite floats", Json::array({std::nan(""), inf, -inf}), "[NaN,Infinity,-Infinity]"},
    };
    // Every row is checked byte for byte, and its label tells which rule broke.
    for (const auto& c : cases) EXPECT_EQ(canonical_text(c.value), c.text) << c.name;
}

// Each byte string breaks UTF-8 in a different way, and each must make canonical_text throw
// ValueError rather than write a replacement character.
TEST(CanonicalText, RefusesTextThatIsNotUtf8) {
    const std::vector<std::string> bad = {
        "\xed\xa0\x80",          // an unpaired surrogate (U+D800) in UTF-8 form
        "ok\xed\xbf\xbf",        // U+DFFF
        "\xc3",                  // cut short
        "a\x80z",                // a stray continuation byte
        "\xc0\xaf",              // overlong "/"
        "\xf4\x90\x80\x80",      // beyond U+10FFFF
    };
    for (const auto& s : bad) {
        EXPECT_THROW(canonical_text(Json(s)), common::ValueError) << s;
        // The same bad text as a key three levels down, inside an object inside an array inside an
        // object, so the check reaches keys and nested members too.
        EXPECT_THROW(canonical_text(Json{{"k", Json::array({Json{{s, 1}}})}}), common::ValueError) << s;
    }
    // A real replacement character is text like any other.
    EXPECT_EQ(canonical_text(Json("\xef\xbf\xbd")), "\"\xef\xbf\xbd\"");
}

// The plain form changes only floats with no fractional part that fit a 64-bit integer; everything
// else keeps its kind.
TEST(PlainForm, TurnsIntegralFloatsIntoIntegersOnly) {
    const Json v = {{"f", 12.0}, {"z", -0.0}, {"h", 12.5}, {"b", true}, {"i", 7},
                    {"big", 1e20}, {"l", Json::array({2.0, Json{{"n", 1e-7}}})}};
    const Json p = plain_form(v);
    EXPECT_TRUE(p["f"].is_number_integer());
    EXPECT_EQ(p["f"], 12);
    EXPECT_TRUE(p["z"].is_number_integer());
    // -0.0 becomes the integer 0, so the sign is gone when it is read back as a double.
    EXPECT_FALSE(std::signbit(p["z"].get<double>()));
    EXPECT_TRUE(p["h"].is_number_float());
    EXPECT_TRUE(p["b"].is_boolean());
    // 1e20 is above 18446744073709551615, so it stays a float.
    EXPECT_TRUE(p["big"].is_number_float());  // no 64-bit integer holds it
    EXPECT_TRUE(p["l"][0].is_number_integer());
    EXPECT_TRUE(p["l"][1]["n"].is_number_float());
    // Key order is kept; only the canonical text sorts.
    EXPECT_EQ(p.begin().key(), "f");
    // The canonical text already writes integral floats as integers, so turning them into integers
    // first changes none of its bytes.
    EXPECT_EQ(canonical_text(p), canonical_text(v));
}

}  // namespace
