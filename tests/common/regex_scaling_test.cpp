// Substitution and iteration over a long text must stay linear in its length. A quadratic
// version takes many minutes on these texts; the short CTest timeout of this program catches it.
#include <gtest/gtest.h>

#include <string>

#include "common/regex.hpp"

using common::Regex;

namespace {

// About 4 MB of mixed ASCII and multi-byte text: 160,000 pieces of 26 bytes.
std::string long_text() {
    const std::string piece = "Ni\xC3\xB1o 12 \xE5\xB9\xBC\xE7\xA8\x9A x \xF0\x9F\x98\x80 ab\n";
    std::string s;
    s.reserve(piece.size() * 160000);
    for (int i = 0; i < 160000; ++i) s += piece;
    return s;
}

}  // namespace

TEST(RegexScaling, SubstitutionOverAFourMegabyteText) {
    const std::string text = long_text();
    ASSERT_GT(text.size(), 4'000'000u);
    std::string out = Regex(R"(\d+)").sub(text, "#");
    EXPECT_EQ(out.size(), text.size() - 160000);
    EXPECT_EQ(out.find("12"), std::string::npos);
    // A match every few bytes, with a callback.
    std::size_t calls = 0;
    out = Regex(R"(\w+)").sub(text, [&calls](const common::Match& m) {
        ++calls;
        return std::string(m.group().size() > 3 ? "W" : "w");
    });
    EXPECT_EQ(calls, 160000u * 5);
    EXPECT_EQ(out.substr(0, 16), "W w W w \xF0\x9F\x98\x80 w\nW");
}

TEST(RegexScaling, IterationAndEmptyMatchesOverAFourMegabyteText) {
    const std::string text = long_text();
    EXPECT_EQ(Regex(R"(\s)").find_all(text).size(), 160000u * 6);
    // An empty match at every code point: the hardest case for the iteration rules.
    std::string out = Regex("z*").sub(text, "");
    EXPECT_EQ(out, text);
    auto last = Regex(R"(ab$)", Regex::MULTILINE).find_all(text);
    ASSERT_EQ(last.size(), 160000u);
    EXPECT_EQ(last.back().end(), text.size() - 1);
}
