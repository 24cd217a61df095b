// XML text cleaning and the ZIP package: what every Office reader relies on.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "officeexport/detail.hpp"

namespace {

using common::Json;
using officeexport::detail::Part;
using officeexport::detail::x;
using officeexport::detail::zip;

// Only &, <, > and the double quote are escaped; an apostrophe stays, and existing entities are
// escaped again. Characters XML 1.0 cannot hold are dropped: controls other than tab, line feed
// and carriage return, U+FFFE, U+FFFF and anything above U+FFFF. Null gives empty text, doubles
// keep ".0" and exponent forms, and booleans read "True" and "False".
TEST(XmlText, EscapesAndDropsWhatXmlCannotHold) {
    struct Case {
        Json in;
        std::string out;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it's"},
        {"&amp;", "&amp;amp;"},
        {"bell\x07 vt\x0b", "bell vt"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {"smile \xF0\x9F\x98\x80 ok", "smile  ok"},             // U+1F600 dropped
        {"\xEF\xBF\xBE\xEF\xBF\xBF|\xEF\xBF\xBD", "|\xEF\xBF\xBD"},  // U+FFFE, U+FFFF dropped; U+FFFD kept
        {"Ni\xC3\xB1o \xE2\x9C\x93", "Ni\xC3\xB1o \xE2\x9C\x93"},
        {12, "12"},
        {-3, "-3"},
        {2.5, "2.5"},
        {3.0, "3.0"},
        {1e-05, "1e-05"},
        {1e16, "1e+16"},
        {true, "True"},
        {false, "False"},
    };
    for (const Case& c : cases) EXPECT_EQ(x(c.in), c.out) << common::dump_json(c.in);
}

TEST(XmlText, InvalidUtf8BecomesTheReplacementCharacter) {
    // A lead byte with no continuation becomes U+FFFD, and the "(" after it is kept as a character
    // of its own.
    EXPECT_EQ(x(std::string_view("a\xC3(b")), "a\xEF\xBF\xBD(b");
    EXPECT_EQ(x(std::string_view("\xED\xA0\x80")).find("\xED"), std::string::npos);  // no surrogate written
}

TEST(Package, EmptyListIsTheEndRecordAlone) {
    // With no parts, the package is the end record alone.
    std::string bytes = zip({});
    ASSERT_EQ(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x05\x06", 4));
    EXPECT_TRUE(oefixture::unzip(bytes).empty());
}

TEST(Package, EntriesKeepOrderDateModeAndDeflate) {
    // One large compressible part, a non-ASCII name, an empty part and raw binary bytes, so every
    // kind of content is deflated and read back.
    std::vector<Part> parts = {{"[Content_Types].xml", "<Types/>"},
                               {"xl/worksheets/sheet1.xml", std::string(5000, 'a')},
                               {"b/\xC3\xA9.txt", "\xC3\xA9"},
                               {"empty", ""},
                               {"bytes.bin", std::string("\x00\xFF\x01", 3)}};
    std::string bytes = zip(parts);
    auto entries = oefixture::unzip(bytes);
    ASSERT_EQ(entries.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(parts[i].name);
        EXPECT_EQ(entries[i].name, parts[i].name);
        EXPECT_EQ(entries[i].data, parts[i].content);
        EXPECT_EQ(entries[i].method, 8);
        // The DOS date packs years since 1980 above bit 9, the month in bits 5 to 8 and the day
        // below; every entry carries this one fixed stamp with time 0.
        EXPECT_EQ(entries[i].date, ((2026 - 1980) << 9) | (1 << 5) | 1);
        EXPECT_EQ(entries[i].time, 0);
        // The high 16 bits hold the Unix mode: octal 0600 (384) shifted left by 16 gives 25165824,
        // the rw------- that zipinfo prints.
        EXPECT_EQ(entries[i].external, 25165824u);
        EXPECT_EQ(entries[i].made_by >> 8, 3);  // Unix, so readers apply the mode
    }
    EXPECT_EQ(entries[2].data, "\xC3\xA9");
    // No folder entries, no other entries.
    for (const auto& e : entries) EXPECT_NE(e.name.back(), '/');
    // The same parts always give the same bytes.
    EXPECT_EQ(zip(parts), bytes);
}

}  // namespace
