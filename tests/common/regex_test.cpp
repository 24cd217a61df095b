#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/regex.hpp"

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
