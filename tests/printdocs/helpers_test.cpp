/*
 * Pins the exact output of the printdocs::detail helpers and of printdocs::file_name_for: the
 * default period list, HTML escaping and blank cells, the address line, anchor slugs, long dates,
 * pupil names, band codes, the draft mark and footer, booklet file names and colour checks.
 * Expected strings are written out in full, so any change to these helpers' markup shows up here.
 * Most helpers raise common::TypeError when handed a null or an array where an object is expected,
 * and common::ValueError for a field of the wrong kind. addr_line and band_code instead read null
 * as an empty record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "printdocs/printdocs.hpp"
#include "tests/support/support.hpp"

using common::Json;
namespace d = printdocs::detail;

TEST(PrintHelpers, PeriodsDefaultAndPayloadOrder) {
    // Payloads without a usable period list fall back to bosy and eosy. That covers a missing,
    // null or empty list, and also a list whose entries all lack a nonempty string key, since such
    // entries are dropped.
    const Json defaults = Json::parse(R"([{"key":"bosy","label":"BoSY"},{"key":"eosy","label":"EoSY"}])");
    for (const char* payload : {R"({})", R"({"periods":null})", R"({"periods":[]})",
                                R"({"periods":[{"label":"X"},{"key":""},{"key":0}]})"})
        EXPECT_EQ(d::periods(Json::parse(payload)), defaults) << payload;
    // Entries keep their payload order and lose extra fields such as x. A missing label takes the
    // key as it stands, so the key EoSY stays uppercase.
    Json three = d::periods(Json::parse(
        R"({"periods":[{"key":"bosy","label":"BoSY","x":1},{"key":"mosy","label":"MoSY"},{"key":"EoSY"}]})"));
    EXPECT_EQ(three, Json::parse(
        R"([{"key":"bosy","label":"BoSY"},{"key":"mosy","label":"MoSY"},{"key":"EoSY","label":"EoSY"}])"));
    // A non-object entry or a non-array list raises ValueError, unlike the unusable entries above,
    // which are skipped.
    EXPECT_THROW(d::periods(Json::parse(R"({"periods":[1]})")), common::ValueError);
    EXPECT_THROW(d::periods(Json::parse(R"({"periods":"bosy"})")), common::ValueError);
    EXPECT_THROW(d::periods(Json()), common::TypeError);
}

TEST(PrintHelpers, EscapingAndCells) {
    // e prints null as nothing, booleans as Python spells them and floats with their .0. It
    // escapes ampersands, angle brackets and both kinds of quotes, escapes text that is already an
    // entity a second time, and keeps spaces and newlines.
    EXPECT_EQ(d::e(Json()), "");
    EXPECT_EQ(d::e(0), "0");
    EXPECT_EQ(d::e(false), "False");
    EXPECT_EQ(d::e(7.0), "7.0");
    EXPECT_EQ(d::e("O'Neil & <b>\"x\"</b> &amp;"),
              "O&#x27;Neil &amp; &lt;b&gt;&quot;x&quot;&lt;/b&gt; &amp;amp;");
    EXPECT_EQ(d::e(" a\nb "), " a\nb ");

    // blank trims spaces, tabs and the UTF-8 no-break space, and returns the fallback only when
    // nothing is left. The fallback passes through as markup, and a number 0 does not count as
    // blank.
    EXPECT_EQ(d::blank("   "), "");
    EXPECT_EQ(d::blank("\xC2\xA0 x y \t", "-"), "x y");
    EXPECT_EQ(d::blank(Json(), "&nbsp;"), "&nbsp;");
    EXPECT_EQ(d::blank(0), "0");
    // cell does not trim, so spaces print as they are. Only null or an empty string take the
    // fallback, which is &mdash; by default.
    EXPECT_EQ(d::cell("   "), "   ");
    EXPECT_EQ(d::cell(0), "0");
    EXPECT_EQ(d::cell(Json()), "&mdash;");
    EXPECT_EQ(d::cell("", "-"), "-");

    // standardText wins over standard. A missing standard gives &mdash;, a 0 still prints, and an
    // empty standard takes the given fallback.
    EXPECT_EQ(d::std_cell(Json::parse(R"({"standardText":"below 37","standard":37})")), "below 37");
    EXPECT_EQ(d::std_cell(Json::object()), "&mdash;");
    EXPECT_EQ(d::std_cell(Json::parse(R"({"standard":0})")), "0");
    EXPECT_EQ(d::std_cell(Json::parse(R"({"standard":""})"), "&nbsp;"), "&nbsp;");
    EXPECT_THROW(d::std_cell(Json()), common::TypeError);
}

TEST(PrintHelpers, AddressLine) {
    // A blank or missing address gives an empty span with no line break. Otherwise the trimmed,
    // escaped address follows a <br>.
    EXPECT_EQ(d::addr_line(Json::parse(R"({"address":"   "})")),
              R"(<span class="addr" data-a="hdr:address" data-fixed="1"></span>)");
    EXPECT_EQ(d::addr_line(Json()), R"(<span class="addr" data-a="hdr:address" data-fixed="1"></span>)");
    EXPECT_EQ(d::addr_line(Json::parse(R"({"address":" Purok <1> "})")),
              R"(<br><span class="addr" data-a="hdr:address" data-fixed="1">Purok &lt;1&gt;</span>)");
    EXPECT_THROW(d::addr_line(Json::parse(R"({"address":5})")), common::ValueError);
}

// akey lowercases the text and turns every character that is neither alphanumeric nor one of - . _
// into a dash. It then strips dashes at both ends and returns x when nothing remains.
TEST(PrintHelpers, AnchorSlugsAgreeWithPythonRules) {
    // Python's lower() and isalnum() are the reference for which characters survive.
    const std::vector<std::string> inputs = {
        "BoSY", "gm", "Fine Motor", "  two  spaces  ", "a!!b", "\xC3\x89sp\xC3\xA9ranza", "", "---",
        "x.y_z-", "\xC4\xB0stanbul", "\xD9\xA3\xE2\x85\xA0 \xE0\xB8\x81", "STRASSE \xC3\x9F", "\xF0\x9F\x98\x80ok"};
    Json list = Json::array();
    std::string got;
    for (const auto& s : inputs) {
        list.push_back(s);
        got += d::akey(s) + "\n";
    }
    // The same rule, written in Python, gets all inputs as one JSON list and prints one slug per
    // line. The C++ results are joined the same way, so one comparison checks every input.
    std::string want = testsupport::python(R"PY(
import json, sys
for v in json.loads(sys.stdin.read()):
    t = "".join(c if (c.isalnum() or c in "-._") else "-" for c in str(v).lower()).strip("-")
    print(t or "x")
)PY", common::dump_json(list));
    EXPECT_EQ(got, want);
    // Among non-string values, 12 prints as its digits, while 0, false and null all give x.
    EXPECT_EQ(d::akey(0), "x");
    EXPECT_EQ(d::akey(12), "12");
    EXPECT_EQ(d::akey(Json()), "x");
    EXPECT_EQ(d::akey(false), "x");
}

TEST(PrintHelpers, LongDates) {
    // A trimmed yyyy-mm-dd with a month from 1 to 12 becomes "Month D, YYYY", with numbers printed
    // without leading zeros. The day is not checked against the month. Any other input comes back
    // escaped but otherwise unchanged, and null gives an empty string.
    const std::pair<Json, std::string> cases[] = {
        {"2021-04-15", "April 15, 2021"},     {"  2021-04-15 ", "April 15, 2021"},
        {"04/15/2021", "04/15/2021"},         {"2021-13-01", "2021-13-01"},
        {"2021-02-31", "February 31, 2021"},  {"2021-01-00", "January 0, 2021"},
        {"2021-00-10", "2021-00-10"},         {"2021-1_-10", "2021-1_-10"},
        {"+021-01-05", "January 5, 21"},      {"2021- 1-05", "January 5, 2021"},
        {"<021-01-05", "&lt;021-01-05"},      {Json(), ""},
        {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA1-04-15", "April 15, 2021"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(d::long_date(value), want) << value.dump();
}

TEST(PrintHelpers, Names) {
    // full_name joins the first, middle and last names, trimmed and escaped, and gives &nbsp; when
    // all are missing. last_first gives "Last, First M." with the middle name cut to its first
    // character rather than its first byte. It drops the comma when there is no last name and does
    // not escape.
    Json sample = Json::parse(R"({"firstName":"Juana","middleName":"Sample","lastName":"Dela Cruz"})");
    EXPECT_EQ(d::full_name(sample), "Juana Sample Dela Cruz");
    EXPECT_EQ(d::last_first(sample), "Dela Cruz, Juana S.");
    EXPECT_EQ(d::full_name(Json::object()), "&nbsp;");
    EXPECT_EQ(d::full_name(Json::parse(R"({"firstName":" Ana ","lastName":"O'Hara"})")), "Ana O&#x27;Hara");
    EXPECT_EQ(d::last_first(Json::parse(R"({"firstName":"Ana","middleName":"\u00f1ora"})")), "Ana \xC3\xB1.");
    EXPECT_EQ(d::last_first(Json::parse(R"({"lastName":"Reyes"})")), "Reyes");
    EXPECT_EQ(d::last_first(Json::object()), "");
    EXPECT_EQ(d::last_first(Json::parse(R"({"firstName":"Ana","lastName":"<Reyes>"})")), "<Reyes>, Ana");
    // A number as a name raises detail::BadValue, whose message names the field.
    try {
        d::full_name(Json::parse(R"({"firstName":5})"));
        FAIL() << "a number as a name must fail";
    } catch (const d::BadValue& ex) {
        EXPECT_STREQ(ex.what(), "The first name is a number, not text.");
    }
    EXPECT_THROW(d::last_first(Json::array()), common::TypeError);
}

TEST(PrintHelpers, BandCodes) {
    // Band keys match case-sensitively, so Average has no code. A null or missing interpretation,
    // or a null summary, gives an empty code, while a summary that is an array raises TypeError.
    EXPECT_EQ(d::band_code(Json::parse(R"({"interpretation":{"key":"slightlyAdv"}})")), "SA");
    EXPECT_EQ(d::band_code(Json::parse(R"({"interpretation":{"key":"Average"}})")), "");
    EXPECT_EQ(d::band_code(Json::parse(R"({"interpretation":null})")), "");
    EXPECT_EQ(d::band_code(Json::object()), "");
    // The Office export asks for the band of a period the pupil has no summary for.
    EXPECT_EQ(d::band_code(Json()), "");
    EXPECT_THROW(d::band_code(Json::array({1})), common::TypeError);
    EXPECT_EQ(d::band_code_of("significant"), "SD");
    EXPECT_EQ(d::MONTHS[0], "January");
    EXPECT_EQ(d::MONTHS[11], "December");
}

TEST(PrintHelpers, DraftMarkAndFooter) {
    EXPECT_EQ(d::draft_mark(false), "");
    EXPECT_EQ(d::draft_mark(true), R"(<div class="draft-mark"><span>DRAFT<br>NOT FOR SUBMISSION</span></div>)");
    const Json school = Json::parse(R"({"school":"Sto. Ni\u00f1o ES","schoolYear":"2025-2026"})");
    // The left span joins the trimmed school name and the school year with &middot;, dropping
    // blank parts. The right span is the escaped title, which is replaced by a fixed draft notice
    // when the last argument is true.
    EXPECT_EQ(d::foot(school, "Profile & Summary", false),
              "<div class=\"foot\"><span>Sto. Ni\xC3\xB1o ES &middot; 2025-2026</span>"
              "<span>Profile &amp; Summary</span></div>");
    EXPECT_EQ(d::foot(Json::parse(R"({"school":"  ","schoolYear":"2025"})"), "", false),
              R"(<div class="foot"><span>2025</span><span></span></div>)");
    EXPECT_EQ(d::foot(Json::object(), "Cover", true),
              R"(<div class="foot"><span></span><span>DRAFT NORM TABLES - not an official record</span></div>)");
    EXPECT_THROW(d::foot(Json(), "Cover", false), common::TypeError);
}

TEST(PrintHelpers, BookletFileNames) {
    // The file name reads "Last First - Section - VUV Checklist". Pupil and Section fill in for
    // missing parts, a numeric section prints as digits, and the middle name is not used.
    const Json sample = Json::parse(R"({"firstName":"Juana","middleName":"Sample","lastName":"Dela Cruz"})");
    EXPECT_EQ(printdocs::file_name_for(sample, Json::parse(R"({"name":"Sample Section"})")),
              "Dela Cruz Juana - Sample Section - VUV Checklist");
    EXPECT_EQ(printdocs::file_name_for(Json::object(), Json::object()), "Pupil - Section - VUV Checklist");
    EXPECT_EQ(printdocs::file_name_for(Json::parse(R"({"firstName":"Ana"})"), Json::parse(R"({"name":7})")),
              "Ana - 7 - VUV Checklist");
    // Apostrophes, periods, slashes, colons, quotes, angle brackets and tabs become underscores.
    // Spaces, commas, hyphens and accented letters stay.
    EXPECT_EQ(printdocs::file_name_for(Json::parse(R"({"lastName":"O'Brien, Jr.","firstName":"Jos\u00e9 <b>"})"),
                                       Json::parse(R"({"name":"K-1/A: \"x\"\t"})")),
              "O_Brien, Jr_ Jos\xC3\xA9 _b_ - K-1_A_ _x__ - VUV Checklist");
    // Here the whole name is cut to 120 characters: 8 for "Pupil - ", 110 for the section and 2
    // for " -", so the suffix falls away.
    std::string name = printdocs::file_name_for(Json::object(), Json{{"name", std::string(110, 'S')}});
    EXPECT_EQ(name, "Pupil - " + std::string(110, 'S') + " -");
    EXPECT_THROW(printdocs::file_name_for(Json(), Json::object()), common::TypeError);
    EXPECT_THROW(printdocs::file_name_for(Json::object(), Json::array()), common::TypeError);
}

TEST(PrintHelpers, ColoursAreOnlyColours) {
    // Hex colours need 3, 4, 6 or 8 digits, and colour names match in any case. rgb, rgba, hsl and
    // hsla accept comma or space syntax, percentages and angle units.
    for (const char* ok : {"#abc", "#ABCD", "#cfe2f3", "#cfe2f380", "red", "Teal", "transparent", "currentColor",
                           "rgb(1, 2, 3)", "RGBA(10%,20%,30%,.5)", "rgb(1 2 3 / 50%)", "hsl(120deg 50% 50%)",
                           "hsla(0.5turn, 10%, 10%, 1)"})
        EXPECT_TRUE(d::is_colour(ok)) << ok;
    // These are rejected: surrounding whitespace, other hex lengths, anything after the colour,
    // url, var and expression calls, a wrong argument count, inherit and unknown names.
    for (const char* bad : {"", " red", "red ", "#ab", "#abcde", "#ggg", "red;background:url(http://x/y)",
                            "url(http://x/y)", "rgb(1,2)", "rgb(1,2,3);x:y", "rgb(var(--a),2,3)", "expression(1)",
                            "inherit", "notacolour", "#abc\"", "hsl(1 2 3 4)", "rgb(1,2,3)\n"})
        EXPECT_FALSE(d::is_colour(bad)) << bad;
}
