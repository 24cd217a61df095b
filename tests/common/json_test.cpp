// The JSON reader and writer, checked against the reference implementation (Python's json).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "tests/support/support.hpp"

using common::Json;

namespace {

// Documents given as JSON text, so Python reads exactly what we read.
const std::vector<std::string> CORPUS = {
    R"({"recent_files": [], "last_opened": null, "dark_mode": false, "welcomed": true})",
    R"({"name": "Niño Ñandú", "emoji": "😀 grin", "cjk": "幼稚園", "rtl": "مرحبا"})",
    R"({"ctl": "a\u0000b\u0001c\u001fd\u007fe", "esc": "tab\tnl\ncr\rbs\bff\f", "q": "\"quoted\" \\ back/slash"})",
    R"({"seps": "\u2028\u2029\u0085\u00a0\u200b", "astral": "\ud834\udd1e"})",
    R"([0.1, 100000.0, 1e16, 1e-05, -0.0, 1e308, 5e-324, 0.0001, 1e15, 123456789.125, -2.5e-7])",
    R"([0, -1, 85, 9223372036854775807, -9223372036854775808, 18446744073709551615, 85.0, 7.0])",
    R"({"empty_list": [], "empty_obj": {}, "nested": {"a": [1, [2, [3, {}]], {"b": []}], "c": {"d": {"e": null}}}})",
    R"({"b": 1, "a": 2, "ä": 3, "A": 4, "_": 5, "😀": 6, "z": {"y": 1, "x": [{"k2": 1, "k1": 2}]}})",
    R"([[], {}, [[]], [{}], "", " ", true, false, null])",
    R"("just a string")",
    R"(42)",
    R"({"dup": 1, "other": 2, "dup": 3})",
};

// For each text, Python writes four forms in a fixed order: indent 4, its defaults, canonical, and
// indent 2. The forms array in the test below must keep that same order.
const char* ORACLE = R"PY(
import json, sys
docs = json.load(sys.stdin)
out = []
for text in docs:
    v = json.loads(text)
    out.append([
        json.dumps(v, indent=4),
        json.dumps(v),
        json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False),
        json.dumps(v, indent=2),
    ])
sys.stdout.write(json.dumps(out))
)PY";

}  // namespace

TEST(JsonWriter, MatchesReferenceInAllFourForms) {
    Json input = Json::array();
    for (const auto& t : CORPUS) input.push_back(t);
    // The corpus goes over as a JSON array of strings, so Python parses exactly the bytes we
    // parse.
    Json expected = common::parse_json(testsupport::python(ORACLE, common::dump_json(input)));
    ASSERT_EQ(expected.size(), CORPUS.size());
    // These are in the same order as the ORACLE's four dumps; names labels the failure messages.
    const common::DumpOptions forms[] = {common::config_form(), common::compact_form(), common::canonical_form(),
                                         common::indent2_form()};
    const char* names[] = {"config", "compact", "canonical", "indent2"};
    for (std::size_t i = 0; i < CORPUS.size(); ++i) {
        Json v = common::parse_json(CORPUS[i]);
        for (int f = 0; f < 4; ++f) {
            EXPECT_EQ(common::dump_json(v, forms[f]), expected[i][f].get<std::string>())
                << "document " << i << " in the " << names[f] << " form";
        }
    }
}

// The default form writes non-finite floats as bare words, with ", " between array items, the way
// json.dumps does with its defaults.
TEST(JsonWriter, NonFiniteFloatsAsTheReferenceWritesThem) {
    Json v = Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()});
    EXPECT_EQ(common::dump_json(v), "[NaN, Infinity, -Infinity]");
}

TEST(JsonWriter, InvalidUtf8IsWrittenAsReplacementCharacter) {
    Json v = std::string("a\xff" "b");
    EXPECT_EQ(common::dump_json(v), "\"a\\ufffdb\"");
}

TEST(JsonReader, RefusesWhatItMustNotRead) {
    struct Case {
        std::string text;
        const char* why;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {"{\"a\": \"\xC3\x28\"}", "invalid UTF-8"},
        {"{\"a\": 1,}", "trailing comma"},
        {"{} {}", "trailing data"},
        {"", "empty"},
        {"[1, 2", "truncated"},
        {"{\"a\": 1} // c", "comment"},
        // A NUL byte is not the end of the text: what follows it is trailing data.
        {std::string("291\0", 4), "NUL after a number"},
        {std::string("[1]\0garbage", 12), "data after a NUL"},
        {std::string("\0", 1), "NUL alone"},
        {std::string("\"a\0b\"", 5), "raw NUL inside a string"},
    };
    // Each case must end in ValueError, neither returning a value nor reading only a prefix.
    for (const auto& c : cases) {
        EXPECT_THROW(common::parse_json(c.text), common::ValueError) << c.why;
    }
}

TEST(JsonReader, DepthAndSizeCaps) {
    // Far deeper than any stack could take recursively: refused, not a crash.
    std::string deep(1'000'000, '[');
    EXPECT_THROW(common::parse_json(deep), common::ValueError);
    std::string deep_obj;
    for (int i = 0; i < 100000; ++i) deep_obj += "{\"a\":";
    EXPECT_THROW(common::parse_json(deep_obj), common::ValueError);

    // "[[[1]]]" is exactly three levels deep, so a cap of 3 allows it and a fourth level is
    // refused; "[1, 2]" is 6 bytes, over a max_bytes of 4.
    common::ParseLimits limits;
    limits.max_depth = 3;
    EXPECT_NO_THROW(common::parse_json("[[[1]]]", limits));
    EXPECT_THROW(common::parse_json("[[[[1]]]]", limits), common::ValueError);
    limits.max_bytes = 4;
    EXPECT_THROW(common::parse_json("[1, 2]", limits), common::ValueError);
}

TEST(JsonReader, KeepsOrderIntsAndFloatsApartAndLastDuplicateWins) {
    // "z" appears twice, keeps its first place and takes its last value, 86. 85.0 is still written
    // as a float.
    Json v = common::parse_json(R"({"z": 85, "a": 85.0, "z": 86})");
    EXPECT_EQ(common::dump_json(v), R"({"z": 86, "a": 85.0})");
    EXPECT_TRUE(v["z"].is_number_integer());
    EXPECT_TRUE(v["a"].is_number_float());
}

TEST(JsonReader, AKeyGivenTwiceKeepsItsFirstPlaceAndTakesItsLastValue) {
    // As the reference reader has them (checked with Python's json.loads).
    struct Case {
        std::string text, want;
    };
    std::vector<Case> cases = {
        {R"({"a":1,"b":2,"a":3})", R"({"a": 3, "b": 2})"},
        {R"({"a":{"x":1},"b":2,"a":[1]})", R"({"a": [1], "b": 2})"},
        {R"({"a":1,"a":2,"a":3,"b":0,"a":4})", R"({"a": 4, "b": 0})"},
        {R"({"b":1,"a":2,"b":{"b":1,"b":2}})", R"({"b": {"b": 2}, "a": 2})"},
        {R"({"a":1,"b":2,"a":3,"c":4,"b":5})", R"({"a": 3, "b": 5, "c": 4})"},
        {R"([{"a":1,"a":2},{"a":3}])", R"([{"a": 2}, {"a": 3}])"},
    };
    // Past a few dozen keys the keys are compared another way: the same rule there.
    std::string big = "{", want = "{";
    // k0 to k39 with value i. Then every third key (0, 3, ..., 39) is given again with i + 100, so
    // for example k3 ends as 103 and k4 stays 4.
    for (int i = 0; i < 40; ++i) {
        big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        want += (i ? ", " : "") + std::string("\"k") + std::to_string(i) + "\": " + std::to_string(i % 3 == 0 ? i + 100 : i);
    }
    for (int i = 0; i < 40; i += 3) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i + 100) + ", ";
    // k0 comes a third time with the same value, 100; this also closes the object without a
    // trailing comma.
    big += "\"k0\": 100}";
    cases.push_back({big, want + "}"});
    for (const auto& c : cases) EXPECT_EQ(common::dump_json(common::parse_json(c.text)), c.want) << c.text;
}

// Blank means null, false, any zero including -0.0, and an empty string, array or object. A space,
// the string "0" and an object holding only a null are not blank.
TEST(JsonValues, Blank) {
    for (const char* text : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"})
        EXPECT_TRUE(common::is_blank(common::parse_json(text))) << text;
    for (const char* text : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\": null}", "\"0\""})
        EXPECT_FALSE(common::is_blank(common::parse_json(text))) << text;
    Json obj = {{"a", 1}};
    // member gives null both for a missing key and for a value that is not an object.
    EXPECT_TRUE(common::member(obj, "missing").is_null());
    EXPECT_TRUE(common::member(Json::array(), "a").is_null());
    EXPECT_EQ(common::member(obj, "a"), 1);
}

TEST(JsonValues, TextAndQuotedFormsMatchReference) {
    // The last text has the shape of a log line after a newline; its quoted form must escape that
    // newline so everything stays on one line.
    const std::vector<std::string> texts = {
        "plain", "it's", "say \"hi\"", "both ' and \"", "back\\slash", "\n\t\r", std::string("\x00\x1b\x7f", 3),
        "\u0085", "\u00a0nbsp", "zw\u200bsp", "😀", "\U000E0001", "ñandú", "\u2028", "\xE3\x80\x80", "'",
        "fake\n2026-01-01 00:00:00,000 ERROR ecd: forged"};
    const char* oracle = R"PY(
import json, sys
texts = json.load(sys.stdin)
values = [1, -7, 7.0, 2.5, 1e-05, 1e16, True, False, None, "x", [1, "a", None, 2.0], {"k": "v", "n": [True]}]
sys.stdout.write(json.dumps({"repr": [repr(t) for t in texts], "str": [str(v) for v in values]}))
)PY";
    Json texts_json = texts;
    Json expected = common::parse_json(testsupport::python(oracle, common::dump_json(texts_json)));
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(common::quoted(texts[i]), expected["repr"][i].get<std::string>()) << "text " << i;

    // These are the same values as Python's list. 7.0 stays a float here, so text_form must give
    // "7.0", as str does.
    Json values = common::parse_json(
        R"([1, -7, 7.0, 2.5, 1e-05, 1e16, true, false, null, "x", [1, "a", null, 2.0], {"k": "v", "n": [true]}])");
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(common::text_form(values[i]), expected["str"][i].get<std::string>()) << "value " << i;
    // repr keeps Python's quote rule: a text holding ' but no " is put in double quotes.
    EXPECT_EQ(common::repr(Json("a'b")), "\"a'b\"");
}

TEST(Base64, BothAlphabetsMatchReference) {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
    // The lengths 0 to 5 give every padding case, one, two or no "=", and 1000 bytes covers a long
    // run. Each line pairs the standard alphabet with the URL-safe one.
    std::string expected = testsupport::python(
        "import base64,sys\n"
        "d=sys.stdin.buffer.read()\n"
        "for n in (0,1,2,3,4,5,1000):\n"
        "    print(base64.b64encode(d[:n]).decode(), base64.urlsafe_b64encode(d[:n]).decode())\n",
        bytes);
    std::string got;
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 1000})
        got += common::base64(bytes.substr(0, n)) + " " + common::base64(bytes.substr(0, n), true) + "\n";
    EXPECT_EQ(got, expected);
}
