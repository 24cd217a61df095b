// Unicode rules, checked against the reference (Python's str methods).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "tests/support/support.hpp"

using common::Json;

// Packs the five predicates of each code point below U+20000 into one letter offset from 'A', so
// one run of the reference yields a string indexed directly by code point; 'A' itself is alnum and
// alpha, so it becomes 8 + 16 = 24, which is the letter 'Y'.
TEST(Unicode, CharacterClassesMatchReferenceOverPlanesZeroAndOne) {
    // One letter per code point: bit 1 space, 2 decimal, 4 digit, 8 alnum, 16 alpha;
    // "-" where the reference's Unicode version has no character (the two tables differ there).
    const char* oracle = R"PY(
import sys, unicodedata
out = []
for cp in range(0x20000):
    c = chr(cp)
    if unicodedata.category(c) == "Cn":
        out.append("-")
        continue
    m = (c.isspace() << 0) | (c.isdecimal() << 1) | (c.isdigit() << 2) | (c.isalnum() << 3) | (c.isalpha() << 4)
    out.append(chr(ord("A") + m))
sys.stdout.write("".join(out))
)PY";
    std::string expected = testsupport::python(oracle);
    // The reference writes exactly one character per code point, so any other size would shift
    // every later comparison; stop here instead.
    ASSERT_EQ(expected.size(), 0x20000u);
    int mismatches = 0;
    for (char32_t cp = 0; cp < 0x20000; ++cp) {
        char e = expected[cp];
        // Surrogates are skipped even though the reference gives them a letter: they are not
        // category Cn, yet no valid UTF-8 text can hold them.
        if (e == '-' || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
        int m = (common::is_space(cp) << 0) | (common::is_decimal(cp) << 1) | (common::is_digit(cp) << 2) |
                (common::is_alnum(cp) << 3) | (common::is_alpha(cp) << 4);
        // Only the first ten mismatches get their own message, which keeps the log short; the
        // count checked at the end includes all of them.
        if (e != static_cast<char>('A' + m) && ++mismatches <= 10)
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": reference " << (e - 'A')
                          << ", ours " << m;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Unicode, StripCaseAndLengthMatchReference) {
    const std::vector<std::string> texts = {
        "  plain  ",
        " a \t\n b\xC2\xA0\xC2\xA0" "c\x1c" " d ",
        "\xE2\x80\x83\xC2\xA0" "em and nbsp\xE3\x80\x80",
        "\x1c\x1d\x1e\x1f" "seps\xC2\x85",
        "\xE2\x80\x8B" "zero width stays\xE2\x80\x8B",
        "Stra\xC3\x9F" "e",                   // ß upper-cases to SS
        "\xC4\xB0stanbul",                    // İ lower-cases to i + combining dot
        "\xCE\x9F\xCE\xA3\xCE\x9F\xCE\xA3",   // final sigma
        "\xC5\x89",                           // ŉ upper-cases to ʼN
        "Ni\xC3\xB1o \xF0\x9F\x98\x80 \xE5\xB9\xBC",
        "",
        "   ",
        "\xEF\xAC\x81" "ne",                  // ﬁ ligature
    };
    const char* oracle = R"PY(
import json, sys
out = [[t.strip(), t.lstrip(), t.rstrip(), t.lower(), t.upper(), len(t), " ".join(t.split())] for t in json.load(sys.stdin)]
sys.stdout.write(json.dumps(out))
)PY";
    // The texts go to the reference as one JSON array on stdin, and it answers with one
    // seven-element array per text, in the same order; the checks below read those positions by
    // index.
    Json expected = common::parse_json(testsupport::python(oracle, common::dump_json(Json(texts))));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(common::quoted(texts[i]));
        const Json& e = expected[i];
        EXPECT_EQ(common::strip(texts[i]), e[0].get<std::string>());
        EXPECT_EQ(common::lstrip(texts[i]), e[1].get<std::string>());
        EXPECT_EQ(common::rstrip(texts[i]), e[2].get<std::string>());
        EXPECT_EQ(common::lower(texts[i]), e[3].get<std::string>());
        EXPECT_EQ(common::upper(texts[i]), e[4].get<std::string>());
        // Length counts code points, as Python's len does on str, so a four-byte character counts
        // once.
        EXPECT_EQ(common::cp_length(texts[i]), e[5].get<std::size_t>());
        // collapse_space must match split-then-join: every run of whitespace becomes one space,
        // and whitespace at either end disappears.
        EXPECT_EQ(common::collapse_space(texts[i]), e[6].get<std::string>());
    }
}

TEST(Unicode, CutCountsCodePoints) {
    std::string s = "a\xC3\xB1\xF0\x9F\x98\x80z";  // a ñ 😀 z
    // cp_cut keeps the first n code points, so zero gives the empty string.
    EXPECT_EQ(common::cp_cut(s, 0), "");
    EXPECT_EQ(common::cp_cut(s, 2), "a\xC3\xB1");
    // Three code points are a, the two-byte ñ and the four-byte emoji, which is 1 + 2 + 4 = 7
    // bytes.
    EXPECT_EQ(common::cp_cut(s, 3), "a\xC3\xB1\xF0\x9F\x98\x80");
    // A count past the end returns the whole string unchanged.
    EXPECT_EQ(common::cp_cut(s, 99), s);
    // Broken bytes count one each and never run past the end.
    std::string broken = "\xF0\x9F";
    EXPECT_EQ(common::cp_length(broken), 2u);
    // Each stray byte of the cut-off sequence becomes its own replacement character, which matches
    // the length of 2 above.
    EXPECT_EQ(common::to_u32(broken), std::u32string(U"\uFFFD\uFFFD"));
}
