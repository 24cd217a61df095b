/*
 * Checks the regex dialect against the reference re module. It covers Unicode-aware \d, \s, \w and
 * \b, the flags, match against full_match against search, the end anchors, groups and byte
 * offsets, and substitution around empty matches. It also covers the refusal of bad patterns and
 * of invalid UTF-8. Two tests get their expected answers by running a Python script over the same
 * patterns and comparing answer by answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "tests/support/support.hpp"

using common::Regex;

TEST(Regex, UnicodeAwareClasses) {
    EXPECT_TRUE(Regex(R"(^\d+$)").search("\xD9\xA3\xD9\xA4"));       // Arabic-Indic digits
    EXPECT_TRUE(Regex(R"(^\s$)").search("\xC2\xA0"));                 // no-break space
    EXPECT_TRUE(Regex(R"(^\w+$)").search("Ni\xC3\xB1o"));
    // \b must treat the multi-byte letter as part of the word on both sides.
    EXPECT_TRUE(Regex("\\bNi\xC3\xB1o\\b").search("x Ni\xC3\xB1o y"));
    EXPECT_TRUE(Regex("abc", Regex::IGNORECASE).search("xABCx"));
    EXPECT_TRUE(Regex("a.b", Regex::DOTALL).search("a\nb"));
    EXPECT_FALSE(Regex("a.b").search("a\nb"));
}

TEST(Regex, MatchFullMatchAndEndOfText) {
    Regex r(R"(\d+)");
    // match anchors only at the start, while full_match needs the whole text, so a trailing line
    // feed fails it.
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
    // The optional third group did not take part; group gives an empty string and matched tells
    // the two cases apart.
    EXPECT_FALSE(m->matched(3));
    EXPECT_EQ(m->group(3), "");
    // Offsets are in bytes: "3:14" spans bytes 3 to 7 of "at 3:14 now".
    EXPECT_EQ(m->start(), 3u);
    EXPECT_EQ(m->end(), 7u);
}

TEST(Regex, SubstitutionFollowsReferenceEmptyMatchRules) {
    struct Case {
        const char* pattern;
        const char* subject;
        const char* expected;
    };
    // Trace for "x*" on "abxd": empty at 0, a, empty at 1, b, x replaced, empty right after that
    // match, d, empty at end, giving "-a-b--d-". The two-byte character gets no empty match inside
    // it.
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
    // The count 2 limits replacement to the first two matches.
    EXPECT_EQ(Regex("a").sub("aaaa", "b", 2), "bbaa");
    EXPECT_EQ(Regex(R"(\d+)").find_all("1 22 333").size(), 3u);
}

TEST(Regex, BadPatternIsAValueError) { EXPECT_THROW(Regex("(unclosed"), common::ValueError); }

TEST(Regex, WhiteSpaceClassesMatchReference) {
    // One number per code point, a bit for each pattern that matches it under the reference's re
    // module; -1 for the surrogates, which UTF-8 cannot hold.
    const std::vector<std::string> patterns = {R"(\s)", R"([\s,])", R"(\S)", R"([\S])", R"([^\S])", R"([\s\S])",
                                               R"([^\s])", R"([^\S,])", R"([a\S])"};
    // Each answer is a bit mask with bit k set when pattern k full-matches the character. A space
    // sets bits 0, 1, 4, 5 and 7, giving 1 + 2 + 16 + 32 + 128 = 179.
    const char* oracle = R"PY(
import json, re, sys
pats = [re.compile(p) for p in json.load(sys.stdin)]
out = []
for cp in range(0x3100):
    ch = chr(cp)
    if 0xD800 <= cp <= 0xDFFF:
        out.append(-1)
        continue
    out.append(sum(bool(p.fullmatch(ch)) << k for k, p in enumerate(pats)))
sys.stdout.write(json.dumps(out))
)PY";
    common::Json expected = common::parse_json(testsupport::python(oracle, common::dump_json(common::Json(patterns))));
    ASSERT_EQ(expected.size(), 0x3100u);
    std::vector<Regex> res;
    for (const auto& p : patterns) res.emplace_back(p);
    int mismatches = 0;
    for (char32_t cp = 0; cp < 0x3100; ++cp) {
        int want = expected[cp].get<int>();
        // Surrogates are skipped because they have no UTF-8 form to test.
        if (want < 0) continue;
        std::string ch;
        common::append_utf8(ch, cp);
        int got = 0;
        // Builds the mask with the same bit per pattern as the oracle.
        for (std::size_t k = 0; k < res.size(); ++k) got |= bool(res[k].full_match(ch)) << k;
        if (want != got && ++mismatches <= 10)
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": reference " << want << ", ours "
                          << got;
    }
    EXPECT_EQ(mismatches, 0);
    // Classes that merely look like escapes stay as written.
    EXPECT_TRUE(Regex(R"([]\s])").full_match("]"));
    EXPECT_TRUE(Regex(R"([[:alpha:]\s]+)").full_match("ab c"));
    EXPECT_TRUE(Regex(R"(a\\s)").full_match("a\\s"));
}

// Each pattern is compiled twice, once with the flag and once with an inline (?i), and both are
// compared against the reference.
TEST(Regex, IgnoreCaseDottedAndDotlessIAsReference) {
    // The reference folds i, I, U+0130 (dotted capital I) and U+0131 (dotless small i) into one
    // set under IGNORECASE, both ways, for literals and for classes that hold any of them.
    const std::vector<std::string> patterns = {
        "i", "I", "\xC4\xB0", "\xC4\xB1", "[i]", "[^i]", "[\xC4\xB0]", "[^\xC4\xB1]", "[a-z]", "[^a-z]",
        "[A-Z]+", "[h-j]", "[J-Z]", "[\\x00-\\x7f]", "[^\\x00-\\x7f]", "[\\t-z]", "[\\x69]", "\\x49",
        "\xC4\x80-\xC4\xB5", "[\xC4\x80-\xC4\xB5]", "k[i]t", "(?P<id>i)", "(?P<idx>x)?i", "(?-i:i)", "(?-i:I)i",
        "(?:i|x)", "i{2}", "(?#i)i", "(?x) i  # i\n", "\\bi\\b", "[^\\W\\d]", "(?s:.)"};
    const std::vector<std::string> subjects = {"i", "I", "\xC4\xB0", "\xC4\xB1", "ii", "\xC4\xB0\xC4\xB1",
                                               "kIt", "k\xC4\xB0t", "x", "\xC4\x80-\xC4\xB1"};
    const char* oracle = R"PY(
import json, re, sys
d = json.load(sys.stdin)
out = []
for p in d["patterns"]:
    inline = "(?xi)" + p[4:] if p.startswith("(?x)") else "(?i)" + p
    out.append([[bool(re.fullmatch(q, s, f)) for s in d["subjects"]] for q, f in ((p, re.IGNORECASE), (inline, 0))])
sys.stdout.write(json.dumps(out))
)PY";
    common::Json input = {{"patterns", patterns}, {"subjects", subjects}};
    common::Json expected = common::parse_json(testsupport::python(oracle, common::dump_json(input)));
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        // Starts-with test; a pattern opening with (?x) becomes (?xi) so that only one global flag
        // group leads.
        const std::string inline_form = patterns[k].rfind("(?x)", 0) == 0 ? "(?xi)" + patterns[k].substr(4)
                                                                            : "(?i)" + patterns[k];
        const Regex by_flag(patterns[k], Regex::IGNORECASE), by_inline(inline_form);
        for (std::size_t j = 0; j < subjects.size(); ++j) {
            SCOPED_TRACE(common::quoted(patterns[k]) + " on " + common::quoted(subjects[j]));
            EXPECT_EQ(bool(by_flag.full_match(subjects[j])), expected[k][0][j].get<bool>()) << "flag";
            EXPECT_EQ(bool(by_inline.full_match(subjects[j])), expected[k][1][j].get<bool>()) << "inline";
        }
    }
}

TEST(Regex, IterationRefusesInvalidUtf8Anywhere) {
    // The text is checked once before a substitution or iteration runs over it.
    std::string text(100000, 'a');
    // The bad byte goes at the start, the middle and the last position.
    for (std::size_t at : {std::size_t{0}, std::size_t{50000}, text.size() - 1}) {
        std::string broken = text;
        broken[at] = '\xFF';
        EXPECT_THROW(Regex("a").sub(broken, "b"), common::ValueError) << at;
        EXPECT_THROW(Regex("a").find_all(broken), common::ValueError) << at;
        // "x" never matches, so this throw shows the whole text is checked, not only the matched
        // parts.
        EXPECT_THROW(Regex("x").sub(broken, "b"), common::ValueError) << at;
    }
    // A multi-byte sequence cut off at the end is refused by search as well.
    EXPECT_THROW(Regex("a").search("a\xC3"), common::ValueError);
}

TEST(Regex, SingleCodeUnitEscapeIsRefused) {
    // \C could stop a match inside a character; the reference dialect has no such escape.
    EXPECT_THROW(Regex(R"(\C)"), common::ValueError);
}
