#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "tests/support/support.hpp"

using common::Regex;

TEST(Regex, UnicodeAwareClasses) {
    EXPECT_TRUE(Regex(R"(^\d+$)").search("\xD9\xA3\xD9\xA4"));       // Arabic-Indic digits
    EXPECT_TRUE(Regex(R"(^\s$)").search("\xC2\xA0"));                 // no-break space
    EXPECT_TRUE(Regex(R"(^\w+$)").search("Ni\xC3\xB1o"));
    EXPECT_TRUE(Regex("\\bNi\xC3\xB1o\\b").search("x Ni\xC3\xB1o y"));
    EXPECT_TRUE(Regex("abc", Regex::IGNORECASE).search("xABCx"));
    EXPECT_TRUE(Regex("a.b", Regex::DOTALL).search("a\nb"));
    EXPECT_FALSE(Regex("a.b").search("a\nb"));
}

TEST(Regex, MatchFullMatchAndEndOfText) {
    Regex r(R"(\d+)");
    EXPECT_TRUE(r.match("12ab"));
    EXPECT_FALSE(r.match("ab12"));
    EXPECT_TRUE(r.full_match("123"));
    EXPECT_FALSE(r.full_match("123\n"));
    // \Z is the very end of the text, as in the reference dialect; $ also accepts a final line feed.
    EXPECT_FALSE(Regex(R"(^\d+\Z)").search("12\n"));
    EXPECT_TRUE(Regex(R"(^\d+$)").search("12\n"));
}

TEST(Regex, GroupsAndNames) {
    Regex r(R"((?P<row>\d+):(?P<col>\d+)(x)?)");
    auto m = r.search("at 3:14 now");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(), "3:14");
    EXPECT_EQ(m->group("row"), "3");
    EXPECT_EQ(m->group(2), "14");
    EXPECT_FALSE(m->matched(3));
    EXPECT_EQ(m->group(3), "");
    EXPECT_EQ(m->start(), 3u);
    EXPECT_EQ(m->end(), 7u);
}

TEST(Regex, SubstitutionFollowsReferenceEmptyMatchRules) {
    struct Case {
        const char* pattern;
        const char* subject;
        const char* expected;
    };
    const Case cases[] = {
        {"x*", "abxd", "-a-b--d-"},
        {"", "ab", "-a-b-"},
        {"b*", "\xC3\xB1" "b", "-\xC3\xB1--"},
        {"a", "banana", "b-n-n-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Regex(c.pattern).sub(c.subject, "-"), c.expected) << c.pattern << " on " << c.subject;
    EXPECT_EQ(Regex(R"(\d)").sub("a1b22", [](const common::Match& m) { return "<" + std::string(m.group()) + ">"; }),
              "a<1>b<2><2>");
    EXPECT_EQ(Regex("a").sub("aaaa", "b", 2), "bbaa");
    EXPECT_EQ(Regex(R"(\d+)").find_all("1 22 333").size(), 3u);
}

TEST(Regex, BadPatternIsAValueError) { EXPECT_THROW(Regex("(unclosed"), common::ValueError); }

TEST(Regex, WhiteSpaceClassesMatchReference) {
    // One letter per code point: bit 1 \s, bit 2 [\s,], bit 4 \S, under the reference's re module.
    const char* oracle = R"PY(
import re, sys
s, c, n = re.compile(r"\s"), re.compile(r"[\s,]"), re.compile(r"\S")
out = []
for cp in range(0x3100):
    ch = chr(cp)
    if 0xD800 <= cp <= 0xDFFF:
        out.append("-")
        continue
    out.append(chr(ord("A") + bool(s.fullmatch(ch)) + 2 * bool(c.fullmatch(ch)) + 4 * bool(n.fullmatch(ch))))
sys.stdout.write("".join(out))
)PY";
    std::string expected = testsupport::python(oracle);
    ASSERT_EQ(expected.size(), 0x3100u);
    Regex s(R"(\s)"), c(R"([\s,])"), n(R"(\S)");
    int mismatches = 0;
    for (char32_t cp = 0; cp < 0x3100; ++cp) {
        if (expected[cp] == '-') continue;
        std::string ch;
        common::append_utf8(ch, cp);
        int got = bool(s.full_match(ch)) + 2 * bool(c.full_match(ch)) + 4 * bool(n.full_match(ch));
        if (expected[cp] != 'A' + got && ++mismatches <= 10)
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": reference " << (expected[cp] - 'A')
                          << ", ours " << got;
    }
    EXPECT_EQ(mismatches, 0);
    // Classes that merely look like escapes stay as written.
    EXPECT_TRUE(Regex(R"([]\s])").full_match("]"));
    EXPECT_TRUE(Regex(R"([[:alpha:]\s]+)").full_match("ab c"));
    EXPECT_TRUE(Regex(R"(a\\s)").full_match("a\\s"));
}

TEST(Regex, IterationRefusesInvalidUtf8Anywhere) {
    // The text is checked once before a substitution or iteration runs over it.
    std::string text(100000, 'a');
    for (std::size_t at : {std::size_t{0}, std::size_t{50000}, text.size() - 1}) {
        std::string broken = text;
        broken[at] = '\xFF';
        EXPECT_THROW(Regex("a").sub(broken, "b"), common::ValueError) << at;
        EXPECT_THROW(Regex("a").find_all(broken), common::ValueError) << at;
        EXPECT_THROW(Regex("x").sub(broken, "b"), common::ValueError) << at;
    }
    EXPECT_THROW(Regex("a").search("a\xC3"), common::ValueError);
}

TEST(Regex, SingleCodeUnitEscapeIsRefused) {
    // \C could stop a match inside a character; the reference dialect has no such escape.
    EXPECT_THROW(Regex(R"(\C)"), common::ValueError);
}
