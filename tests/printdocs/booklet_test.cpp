/*
 * Tests the booklet's HTML: whole booklets from fixture payloads, and the detail builders for the
 * cover, profile, checklist domain tables, interpretation block and notes. Most checks either
 * count marker strings or compare exact markup, and they split the output into sheets at each
 * `<div class="sheet` opening. The checklist tests trace how domains pack into sheets by estimated
 * rows and wrapped text lines, with two periods giving more rows per sheet than three. Other tests
 * pin the user-facing error sentences and the order they are checked in, the title comment, and
 * that payload text is escaped everywhere it lands.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"
#include "tests/printdocs/fixture.hpp"

using common::Json;
namespace d = printdocs::detail;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Counts only non-overlapping matches, because the search resumes past each match: "aa" occurs
    // twice in "aaaa".
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

std::string between(const std::string& text, const std::string& open, const std::string& close) {
    std::size_t a = text.find(open);
    // Returns the text after the first `open`, up to the next `close`. If `open` is absent, the
    // marker "<missing>" is returned; if `close` is absent, the substring runs to the end.
    if (a == std::string::npos) return "<missing>";
    a += open.size();
    return text.substr(a, text.find(close, a) - a);
}

// The default periods are bosy and eosy, as the empty period_sums result further down shows. THREE
// adds mosy between them.
const Json TWO = d::default_periods();
const Json THREE = Json::parse(
    R"([{"key":"bosy","label":"BoSY"},{"key":"mosy","label":"MoSY"},{"key":"eosy","label":"EoSY"}])");

// Returns the message of any std::exception the build throws, or "<no error>" if the booklet
// builds.
std::string error_of(const Json& payload) {
    try {
        printdocs::build_booklet(payload);
    } catch (const std::exception& ex) {
        return ex.what();
    }
    return "<no error>";
}

}  // namespace

TEST(Booklet, ClassOfTwoWithThreeDomains) {
    // The fixture has two pupils, domains of 13, 11 and 27 items, and two periods.
    Json payload = printfixture::payload(2, {13, 11, 27}, 2);
    std::string html = printdocs::build_booklet(payload);
    // An rfind at position 0 returning 0 means the HTML starts with PRINT_CSS.
    ASSERT_EQ(html.rfind(printdocs::PRINT_CSS, 0), 0u);
    // The 115 characters after the CSS hold the A4 page rule, the title comment (section name for
    // a class) and the first sheet's opening tag.
    EXPECT_EQ(html.substr(printdocs::PRINT_CSS.size(), 115),
              "<style>@page { size: A4 portrait; margin: 0; }</style><!-- K1 - Sampaguita - VUV Checklists -->"
              "\n<div class=\"sheet\">");
    // Per pupil: cover, profile and two checklist sheets (16 + 14 rows, then 30).
    EXPECT_EQ(count(html, "\n<div class=\"sheet"), 8u);
    // A domain takes its item count plus 3 rows. 13 + 3 and 11 + 3 give 30 rows, which share sheet
    // 1; the 27-item domain's 30 rows go on sheet 2.
    EXPECT_EQ(count(html, "<span>Checklist page 1 of 2</span>"), 2u);
    EXPECT_EQ(count(html, "<span>Checklist page 2 of 2</span>"), 2u);
    EXPECT_EQ(count(html, "<span>Cover</span>"), 2u);
    EXPECT_EQ(count(html, "<span>Profile &amp; Summary</span>"), 2u);
    EXPECT_EQ(count(html, "<table class=\"dom\">"), 6u);
    EXPECT_EQ(count(html, "<div class=\"sheet compact\">"), 0u);
    // 51 items x 2 periods x 2 pupils tick cells, each with its anchor.
    EXPECT_EQ(count(html, "<td class=\"tick\" data-tick="), 204u);
    // The tick and anchor indices are the item's place in its domain. gm's first item is 0, and
    // sh's last item of 27 is 26.
    EXPECT_EQ(count(html, R"(data-tick="gm:0:bosy" data-a="dom:gm/0:bosy")"), 2u);
    EXPECT_EQ(count(html, R"(data-tick="sh:26:eosy" data-a="dom:sh/26:eosy")"), 2u);
    // The printed item number is 1-based, so index 10 prints as 11.
    EXPECT_EQ(count(html, R"(<td class="num" data-a="dom:fm/10/n">11</td>)"), 2u);
    // The checklist sheets of the first pupil come before the second pupil's cover.
    std::size_t second_cover = html.find("Juana Sample Dela Cruz 1</span>");
    // Searching backwards from the second pupil's cover finds the first pupil's last checklist
    // page, which proves it comes before that cover.
    EXPECT_LT(html.rfind("Checklist page 2 of 2", second_cover), second_cover);
    EXPECT_EQ(html.substr(html.size() - 7), "\n</div>");

    // The LRN prints as 12 digit boxes, 6 before a dash and 6 after.
    std::string lrn = between(html, "<span class=\"lrn-boxes\">", "</span>\n");
    EXPECT_EQ(count(lrn, "<b>"), 12u);
    EXPECT_EQ(lrn, "<b>1</b><b>3</b><b>6</b><b>9</b><b>0</b><b>0</b><span class=\"lrn-dash\">-"
                   "</span><b>0</b><b>1</b><b>0</b><b>1</b><b>0</b><b>0</b>");

    // Three periods: a tighter profile sheet and checklist sheets of 29 rows.
    payload = printfixture::payload(1, {13, 11, 27}, 3);
    payload["periods"] = THREE;
    html = printdocs::build_booklet(payload);
    // With three periods only the profile sheet gets the `compact` class, and 13 + 11 items no
    // longer share a sheet, giving three checklist pages.
    EXPECT_EQ(count(html, "<div class=\"sheet compact\">"), 1u);
    EXPECT_EQ(count(html, "Checklist page 3 of 3"), 1u);
    // A one-pupil booklet's title names the pupil first and uses the singular "Checklist".
    EXPECT_NE(html.find("<!-- Dela Cruz 0 Juana - K1 - Sampaguita - VUV Checklist -->"), std::string::npos);
}

TEST(Booklet, ChecklistPacking) {
    struct Case {
        std::vector<int> items;
        const Json& periods;
        std::vector<std::size_t> tables_per_sheet;
    };
    // The cases show a sheet holding 34 rows with two periods and 29 with three. For example, 14 +
    // 3 rows twice is exactly 34, which fits one sheet.
    const Case cases[] = {
        {{13, 11, 27}, TWO, {2, 1}},   // 16 + 14 = 30 rows, then 30
        {{13, 11}, THREE, {1, 1}},     // 30 rows exceed the 29 of three periods
        {{14, 14}, TWO, {2}},          // exactly 34 rows share one sheet
        {{33, 2}, TWO, {1, 1}},        // a domain over the capacity that a page still holds stands alone
        {{40, 2}, TWO, {1, 2}},        // 43 rows are more than a page: the rest runs on, the next domain follows
        {{0, 0, 25}, TWO, {3}},        // empty domains take 3 rows each
    };
    for (const auto& c : cases) {
        // Empty school and pupil records are enough here, since only the sheet layout is being
        // checked.
        std::string html = d::domain_pages(Json::object(), Json::object(), printfixture::domains(c.items), c.periods,
                                           false);
        std::vector<std::size_t> got;
        for (std::size_t pos = html.find("<div class=\"sheet\">"); pos != std::string::npos;
             pos = html.find("<div class=\"sheet\">", pos + 1)) {
            // A sheet's piece ends at the first `</div>\n</div>`, so only the tables inside that
            // sheet are counted.
            std::size_t end = html.find("</div>\n</div>", pos);
            got.push_back(count(html.substr(pos, end - pos), "<table class=\"dom\">"));
        }
        EXPECT_EQ(got, c.tables_per_sheet) << c.items.size();
    }
    // With no domains the function returns an empty string and emits no sheet at all.
    EXPECT_EQ(d::domain_pages(Json::object(), Json::object(), Json::array(), TWO, false), "");
    // A draft prints the mark on every sheet and the notice instead of the page label.
    std::string draft = d::domain_pages(Json::object(), Json::object(), printfixture::domains({40, 2}), TWO, true);
    // The 40- and 2-item domains fill two sheets, and each sheet carries the draft mark.
    EXPECT_EQ(count(draft, "<div class=\"draft-mark\">"), 2u);
    EXPECT_EQ(count(draft, "Checklist page"), 0u);
}

TEST(Booklet, ChecklistTextLines) {
    // Item text at 9.5pt in the 124mm column of two periods and the 109mm one of three.
    struct Case {
        std::string text;
        double width;
        // `lines` is the wrapped-line count that text_lines estimates for 9.5 pt text in a column
        // `width` millimetres wide.
        int lines;
    };
    // At 124 mm a 70-character sentence fits on one line and a 77-character one wraps; at 109 mm
    // the limit falls between 62 and 68 characters. In a 3 mm column, runs of blanks split words,
    // and each word takes a line of its own.
    const Case cases[] = {
        {"", 124, 1},
        {"Climbs stairs", 124, 1},
        {printfixture::sentence(70, 0), 124, 1},
        {printfixture::sentence(77, 0), 124, 2},  // a browser wraps it too
        {printfixture::sentence(120, 0), 124, 2},
        {printfixture::sentence(62, 0), 109, 1},
        {printfixture::sentence(68, 0), 109, 2},
        {printfixture::sentence(120, 0), 109, 2},
        {printfixture::sentence(200, 3), 109, 4},
        {std::string(77, 'W'), 124, 3},  // one word wider than the column counts as cut
        {"a  \n\t b", 3, 2},
        {std::string("\xE4\xB8\xAD", 3) + std::string(60, 'i'), 124, 1},
    };
    // The output names the text and the width of any failing case.
    for (const auto& c : cases) EXPECT_EQ(d::text_lines(c.text, 9.5, c.width), c.lines) << c.text << " in " << c.width;
    // Capital letters and bold are wider than the same count of small letters.
    EXPECT_GT(d::text_width_mm("WWWW", 9.5), d::text_width_mm("wwww", 9.5));
    // The third argument asks for bold, which widens the same text.
    EXPECT_GT(d::text_width_mm("word", 9.5, true), d::text_width_mm("word", 9.5));
    // A nonzero fourth argument also widens the text. Below, a sixth argument of 25 mm already
    // used on the first line pushes "one two" onto a second line.
    EXPECT_GT(d::text_width_mm("word", 9.5, false, 0.02), d::text_width_mm("word", 9.5));
    // A label already on the first line pushes the text on.
    EXPECT_EQ(d::text_lines("one two", 10, 30, false, 0, 25), 2);
}

TEST(Booklet, ChecklistPackingByLines) {
    auto sheets_of = [](const std::string& html) {
        std::vector<std::string> out;
        // Each piece runs from one sheet opening to the next, or to the end of the HTML for the
        // last sheet.
        for (std::size_t pos = html.find("<div class=\"sheet\">"); pos != std::string::npos;) {
            std::size_t next = html.find("<div class=\"sheet\">", pos + 1);
            out.push_back(html.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
            pos = next;
        }
        return out;
    };
    auto long_items = [](Json domains, std::size_t length) {
        for (Json& domain : domains) {
            int i = 0;
            // Every item is replaced by a fixture sentence of the given length, so all items wrap
            // alike.
            for (Json& item : domain["items"]) item = printfixture::sentence(length, i++);
        }
        return domains;
    };
    // Items of two lines take 1.6 rows: 13 and 11 of them no longer share a sheet.
    std::vector<std::string> sheets = sheets_of(
        d::domain_pages(Json::object(), Json::object(), long_items(printfixture::domains({13, 11}), 120), TWO, false));
    // At 1.6 rows per two-line item, 13 × 1.6 + 3 = 23.8 and 11 × 1.6 + 3 = 20.6 rows. Their sum
    // of 44.4 is more than 34, so the domains need two sheets.
    ASSERT_EQ(sheets.size(), 2u);
    // A short heading line per domain does not count: one-line items pack by their count.
    sheets = sheets_of(
        d::domain_pages(Json::object(), Json::object(), long_items(printfixture::domains({13, 11}), 60), TWO, false));
    // At 60 characters each item is one line, so the domains take 16 + 14 = 30 rows and share one
    // sheet.
    EXPECT_EQ(sheets.size(), 1u);

    // 27 items of two lines are more than a page: 21 on the first sheet, the rest run on under a
    // repeated heading without anchors, and only the last part has the total row.
    Json domains = long_items(printfixture::domains({5, 27, 4}), 120);
    sheets = sheets_of(d::domain_pages(Json::object(), Json::object(), domains, TWO, false));
    ASSERT_EQ(sheets.size(), 3u);
    // The first sheet holds gm alone, because fm's long items do not fit beside it.
    EXPECT_EQ(count(sheets[0], "<table class=\"dom\">"), 1u);
    // Each of the 21 rows has 4 anchors (number, text and two ticks), and the heading adds 3 (name
    // and two period heads): 21 × 4 + 3 = 87.
    EXPECT_EQ(count(sheets[1], "data-a=\"dom:fm/"), 21u * 4 + 3);
    EXPECT_NE(sheets[1].find("<td class=\"num\" data-a=\"dom:fm/20/n\">21</td>"), std::string::npos);
    // The first part of a split domain has neither the total row nor the "(continued)" mark.
    EXPECT_EQ(sheets[1].find("dom:fm/total"), std::string::npos);
    EXPECT_EQ(sheets[1].find("(continued)"), std::string::npos);
    // The repeated heading on the later sheet carries no data-a anchors, so every anchor stays
    // unique.
    EXPECT_NE(sheets[2].find("<th class=\"name\" colspan=\"2\" style=\"background:#cfe2f3\">Fine Motor Domain "
                             "(continued)</th>\n    <th class=\"per bosy\">BoSY</th><th class=\"per eosy\">EoSY</th>"),
              std::string::npos);
    // Numbering runs on across the split: index 21 prints as item 22.
    EXPECT_NE(sheets[2].find("<td class=\"num\" data-a=\"dom:fm/21/n\">22</td>"), std::string::npos);
    EXPECT_NE(sheets[2].find("data-a=\"dom:fm/total:eosy\""), std::string::npos);
    EXPECT_NE(sheets[2].find("data-a=\"dom:sh/name\""), std::string::npos);  // the next domain follows
    std::string all = sheets[0] + sheets[1] + sheets[2];
    // Each of these anchors appears exactly once across all sheets, despite the split: name, first
    // period head, total label and last item text.
    for (const char* anchor : {"dom:fm/name\"", "dom:fm/head:bosy\"", "dom:fm/total\"", "dom:fm/26/t\""})
        EXPECT_EQ(count(all, anchor), 1u) << anchor;
    // The page label counts all three checklist sheets.
    EXPECT_NE(sheets[2].find("<span>Checklist page 3 of 3</span>"), std::string::npos);
}

TEST(Booklet, DomainTableTicksTotalsAndAnchors) {
    Json domain = {{"key", "gm"}, {"label", "Gross <Motor>"}, {"items", {"Climbs", "Runs", "Hops"}}};
    // Responses are indexed by period key and then domain key. eosy's null and false tick nothing.
    Json pupil = Json::parse(R"({"periods":{"bosy":{"items":{"gm":[true, 0, "x", 1, 1]}},
                                            "eosy":{"items":{"gm":[null, false]}}}})");
    std::string html = d::domain_table(pupil, domain, TWO);
    // In bosy, true and "x" tick and 0 does not. The total of 4 comes from true, "x" and the two
    // 1s, the bosy entries that are not 0, null or false. The label is escaped, and a missing
    // colour gives #dddddd.
    EXPECT_EQ(html,
              "\n<table class=\"dom\">\n  <tr>\n"
              "    <th class=\"name\" colspan=\"2\" style=\"background:#dddddd\" data-a=\"dom:gm/name\">Gross &lt;Motor&gt;</th>\n"
              "    <th class=\"per bosy\" data-a=\"dom:gm/head:bosy\">BoSY</th>"
              "<th class=\"per eosy\" data-a=\"dom:gm/head:eosy\">EoSY</th>\n  </tr>\n  "
              "<tr><td class=\"num\" data-a=\"dom:gm/0/n\">1</td><td data-a=\"dom:gm/0/t\">Climbs</td>"
              "<td class=\"tick\" data-tick=\"gm:0:bosy\" data-a=\"dom:gm/0:bosy\">&#10003;</td>"
              "<td class=\"tick\" data-tick=\"gm:0:eosy\" data-a=\"dom:gm/0:eosy\">&nbsp;</td></tr>"
              "<tr><td class=\"num\" data-a=\"dom:gm/1/n\">2</td><td data-a=\"dom:gm/1/t\">Runs</td>"
              "<td class=\"tick\" data-tick=\"gm:1:bosy\" data-a=\"dom:gm/1:bosy\">&nbsp;</td>"
              "<td class=\"tick\" data-tick=\"gm:1:eosy\" data-a=\"dom:gm/1:eosy\">&nbsp;</td></tr>"
              "<tr><td class=\"num\" data-a=\"dom:gm/2/n\">3</td><td data-a=\"dom:gm/2/t\">Hops</td>"
              "<td class=\"tick\" data-tick=\"gm:2:bosy\" data-a=\"dom:gm/2:bosy\">&#10003;</td>"
              "<td class=\"tick\" data-tick=\"gm:2:eosy\" data-a=\"dom:gm/2:eosy\">&nbsp;</td></tr>\n"
              "  <tr class=\"total\"><td colspan=\"2\" data-a=\"dom:gm/total\">Total Score</td>"
              "<td class=\"tick\" data-a=\"dom:gm/total:bosy\">4</td>"
              "<td class=\"tick\" data-a=\"dom:gm/total:eosy\">0</td></tr>\n</table>");

    // No key: anchors under "x", an empty domain part in data-tick, no responses found.
    Json keyless = {{"items", {"One"}}, {"color", "#abc"}};
    // A period key holding a quote and markup is used both in class attributes and in anchors.
    html = d::domain_table(pupil, keyless, Json::parse(R"([{"key":"Mo SY\"><b>","label":"M"}])"));
    EXPECT_NE(html.find(R"(style="background:#abc" data-a="dom:x/name"></th>)"), std::string::npos);
    // In the class the key is HTML-escaped. In the anchor it becomes the lowercase, dashed form
    // "mo-sy---b".
    EXPECT_NE(html.find(R"(<th class="per Mo SY&quot;&gt;&lt;b&gt;" data-a="dom:x/head:mo-sy---b">M</th>)"),
              std::string::npos);
    EXPECT_NE(html.find(R"(data-tick=":0:Mo SY&quot;&gt;&lt;b&gt;" data-a="dom:x/0:mo-sy---b">&nbsp;)"),
              std::string::npos);
    // No periods: number, text and caption only.
    html = d::domain_table(pupil, domain, Json::array());
    // With no periods, no tick cells or period heads are printed.
    EXPECT_EQ(count(html, "class=\"tick\""), 0u);
    EXPECT_EQ(count(html, "class=\"per"), 0u);

    // A null pupil or periods given as an object throw TypeError. A response list given as text
    // throws ValueError.
    EXPECT_THROW(d::domain_table(Json(), domain, TWO), common::TypeError);
    EXPECT_THROW(d::domain_table(pupil, domain, Json::object()), common::TypeError);
    EXPECT_THROW(d::domain_table(Json::parse(R"({"periods":{"bosy":{"items":{"gm":"yes"}}}})"), domain, TWO),
                 common::ValueError);
}

TEST(Booklet, DomainHeadingTakesOnlyAColour) {
    // The colour stands in a style attribute: a second declaration there could make the
    // printed page load an address, so anything but a plain colour gets the default.
    const std::pair<Json, const char*> cases[] = {
        {"#cfe2f3", "#cfe2f3"},
        {"rgb(207, 226, 243)", "rgb(207, 226, 243)"},
        {"hsl(210 60% 88%)", "hsl(210 60% 88%)"},
        {"LightBlue", "LightBlue"},
        {" #abc\n", "#abc"},
        {"red;background:url(http://127.0.0.1:9/x)", "#dddddd"},
        {"url(http://127.0.0.1:9/x)", "#dddddd"},
        {"#abc\" onmouseover=\"x", "#dddddd"},
        {"rgb(1,2,3);background-image:image-set(\"x\" 1x)", "#dddddd"},
        {"var(--x)", "#dddddd"},
        {12, "#dddddd"},
        {Json::array({"red"}), "#dddddd"},
        {"", "#dddddd"},
    };
    // Surrounding whitespace is trimmed, and hex, rgb(), hsl() and named colours pass. Anything
    // with a second declaration, url(, var(, a quote, a non-string value or an empty string prints
    // the default #dddddd.
    for (const auto& [colour, printed] : cases) {
        Json domain = {{"key", "gm"}, {"label", "Gross Motor"}, {"color", colour}, {"items", {"Climbs"}}};
        std::string html = d::domain_table(Json::object(), domain, TWO);
        EXPECT_NE(html.find(std::string("<th class=\"name\" colspan=\"2\" style=\"background:") + printed +
                            "\" data-a=\"dom:gm/name\">"),
                  std::string::npos)
            << colour.dump() << "\n" << html;
        // No case lets "url(" reach the HTML at all, not even inside an escaped attribute.
        EXPECT_EQ(html.find("url("), std::string::npos) << colour.dump();
    }
}

TEST(Booklet, CoverFields) {
    const Json school = Json::parse(R"({"school":"A & B School","district":"  ","address":" "})");
    struct Case {
        Json lrn;
        std::string boxes;
    };
    const std::string E = "<b>&nbsp;</b>";
    auto b = [](const char* digits) {
        std::string s;
        for (const char* p = digits; *p; ++p) s += std::string("<b>") + *p + "</b>";
        return s;
    };
    const std::string dash = "<span class=\"lrn-dash\">-</span>";
    // Dashes in the LRN are dropped and digits beyond 12 are cut. Short values are padded with
    // empty boxes, and a number is read like its text. In the last case each multi-byte character
    // fills one box and the blank takes none.
    const Case cases[] = {
        {Json(), E + E + E + E + E + E + dash + E + E + E + E + E + E},
        {"136-900-010-001", b("136900") + dash + b("010001")},
        {"1234567890123456", b("123456") + dash + b("789012")},
        {"1234567", b("123456") + dash + b("7") + E + E + E + E + E},
        {1234567, b("123456") + dash + b("7") + E + E + E + E + E},
        {"\xD9\xA1\xD9\xA2 3", "<b>\xD9\xA1</b><b>\xD9\xA2</b>" + b("3") + E + E + E + dash + E + E + E + E + E + E},
    };
    for (const auto& c : cases) {
        std::string html = d::cover(school, Json{{"lrn", c.lrn}}, false);
        EXPECT_EQ(between(html, "<span class=\"lrn-boxes\">", "</span>\n"), c.boxes) << c.lrn.dump();
    }
    // Fields that are only blanks print as a non-breaking space, or as nothing inside the address
    // span. The school name is escaped.
    std::string html = d::cover(school, Json::object(), false);
    EXPECT_NE(html.find("<span data-a=\"hdr:district\" data-fixed=\"1\">District of &nbsp;</span><br><br>"),
              std::string::npos);
    EXPECT_NE(html.find("<span data-a=\"hdr:sy\" data-fixed=\"1\">S.Y. &nbsp;</span>"), std::string::npos);
    EXPECT_NE(html.find("<span class=\"sch\" data-a=\"hdr:school\" data-fixed=\"1\">A &amp; B School</span>\n"
                        "    <span class=\"addr\" data-a=\"hdr:address\" data-fixed=\"1\"></span><br>\n"),
              std::string::npos);
    EXPECT_NE(html.find("<span class=\"fill\">&nbsp;</span>"), std::string::npos);  // no name
    EXPECT_NE(html.find("Birthday:</span> <span class=\"fill\"></span>"), std::string::npos);
    EXPECT_EQ(html.find("draft-mark"), std::string::npos);
    // Without a draft, the line where the draft mark would stand is empty.
    EXPECT_EQ(html.rfind("\n<div class=\"sheet\">\n  \n  <div class=\"dep-head\">", 0), 0u);

    html = d::cover(school, Json::object(), true);
    // A draft puts the mark first on the sheet and prints the draft notice.
    EXPECT_EQ(html.rfind("\n<div class=\"sheet\">\n  <div class=\"draft-mark\">", 0), 0u);
    EXPECT_NE(html.find("<span>DRAFT NORM TABLES - not an official record</span>"), std::string::npos);
    // A school header given as a list throws TypeError.
    EXPECT_THROW(d::cover(Json::array(), Json::object(), false), common::TypeError);
}

TEST(Booklet, ResultBlocksMatchTheSharedTemplate) {
    // period_sums pairs each period with its summary, or with {} when the period has none.
    Json sums = d::period_sums(TWO, Json::parse(R"({"bosy":{"standard":0,"interpretation":{"label":"A & B"},
                                                           "notes":["Tired", null]},
                                                  "eosy":{"standardText":"below 37","notes":["Tired"]}})"));
    // A standard of 0 prints as "0" rather than a blank. A period with only standardText prints
    // that text in the box. A missing interpretation and the parents' signature print as
    // non-breaking spaces.
    EXPECT_EQ(d::interp_table(sums),
              "<table class=\"interp\"><tr class=\"head\"><td data-a=\"int:head/0\"></td><td data-a=\"int:head/1\"></td>"
              "<td class=\"cap\" data-a=\"int:head/2\">Interpretation</td>"
              "<td class=\"cap sig\" data-a=\"int:head/3\">Parents&#39; Signature</td></tr>"
              "<tr><td class=\"lab\" data-a=\"int:bosy/lab\">BoSY:</td><td class=\"bx\" data-a=\"int:bosy/bx\">"
              "<span>0</span></td><td class=\"line\" data-a=\"int:bosy/line\"><span>A &amp; B</span></td>"
              "<td class=\"line sig\" data-a=\"int:bosy/sig\"><span>&nbsp;</span></td></tr>"
              "<tr><td class=\"lab\" data-a=\"int:eosy/lab\">EoSY:</td><td class=\"bx\" data-a=\"int:eosy/bx\">"
              "<span>below 37</span></td><td class=\"line\" data-a=\"int:eosy/line\"><span>&nbsp;</span></td>"
              "<td class=\"line sig\" data-a=\"int:eosy/sig\"><span>&nbsp;</span></td></tr></table>");
    // Each note becomes a paragraph headed by its period's label. A null note prints as empty text
    // after the label.
    EXPECT_EQ(d::caveats(sums),
              "<div class=\"caveats\"><b>Notes on this assessment</b>"
              "<p><b style=\"display:inline\">BoSY:</b> Tired</p><p><b style=\"display:inline\">BoSY:</b> </p>"
              "<p><b style=\"display:inline\">EoSY:</b> Tired</p></div>");
    Json empty = d::period_sums(TWO, Json::object());
    EXPECT_EQ(empty, Json::parse(R"([[{"key":"bosy","label":"BoSY"},{}],[{"key":"eosy","label":"EoSY"},{}]])"));
    // With no notes in any period, or no periods, no notes block is printed.
    EXPECT_EQ(d::caveats(empty), "");
    EXPECT_EQ(d::caveats(Json::array()), "");
    // With no periods the table keeps only its header row.
    EXPECT_EQ(count(d::interp_table(Json::array()), "<tr"), 1u);
    // A pair without its summary and a period without a label both throw ValueError. Notes given
    // as an object throw TypeError.
    EXPECT_THROW(d::interp_table(Json::parse(R"([[{"key":"bosy","label":"B"}]])")), common::ValueError);
    EXPECT_THROW(d::interp_table(Json::parse(R"([[{"key":"bosy"},{}]])")), common::ValueError);
    EXPECT_THROW(d::caveats(Json::object()), common::TypeError);
    // An empty interpretation label prints as a non-breaking space.
    EXPECT_EQ(d::verdict(Json::parse(R"({"interpretation":{"label":""}})")), "&nbsp;");
}

TEST(Booklet, ProfileSheet) {
    Json domains = printfixture::domains({2, 2});
    Json pupil = Json::parse(R"({"handedness":"Left","father":null,"birthdate":"2020-01-05"})");
    Json summaries = Json::parse(R"({"bosy":{"domains":{"gm":{"raw":0,"scaled":3,"ok":false}},"sumScaled":9.5,
                                              "standard":81,"standardText":"below 37"}})");
    std::string html = d::profile(Json::object(), pupil, domains, summaries, TWO, false);
    // The profile sheet begins with an empty line where a draft mark would stand.
    EXPECT_EQ(html.rfind("\n<div class=\"sheet\">\n  \n  <h2 class=\"page-title\">", 0), 0u);
    EXPECT_NE(html.find("<span class=\"opt\"><span class=\"bx\">&nbsp;</span>Right</span>\n"
                        "    <span class=\"opt\"><span class=\"bx\">&#10003;</span>Left</span>\n"
                        "    <span class=\"opt\"><span class=\"bx\">&nbsp;</span>Not yet established</span>"),
              std::string::npos);
    // The 8 blank fills are the name, the address and six parent fields, since the father is null
    // and no mother is given.
    EXPECT_EQ(count(html, "<span class=\"fill\">&nbsp;</span>"), 8u);  // name, address, six parent fields
    // The ISO birthdate "2020-01-05" prints as "January 5, 2020".
    EXPECT_NE(html.find("Date of Birth: <span class=\"fill short\">January 5, 2020</span>"), std::string::npos);
    // Gross Motor has bosy scores of raw 0 and scaled 3, and its missing eosy scores print as
    // dashes.
    EXPECT_NE(html.find("<tr><td class=\"dom\">Gross Motor</td><td>0</td><td>3</td><td>&mdash;</td><td>&mdash;</td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr class=\"sum-row\"><td class=\"dom\">Sum of Scaled Scores</td><td colspan=\"2\">9.5</td>"
                        "<td colspan=\"2\">&mdash;</td></tr>"),
              std::string::npos);
    // standardText "below 37" is printed in place of the standard of 81.
    EXPECT_NE(html.find("<tr class=\"std-row\"><td class=\"dom\">Standard Scores</td><td colspan=\"2\">below 37</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><th class=\"lbl\">Date Assessed</th><td colspan=\"2\"></td><td colspan=\"2\"></td></tr>"),
              std::string::npos);
    // With no notes, nothing stands between the table and the foot.
    EXPECT_NE(html.find("</table>\n  \n  <div class=\"foot\">"), std::string::npos);  // no notes block

    // Case does not matter ("RIGHT" ticks Right), and an empty value ticks "Not yet established".
    // A leading blank or an unknown word ticks nothing.
    const std::pair<const char*, const char*> hands[] = {
        {"RIGHT", "Right"}, {"", "Not yet established"}, {" left", nullptr}, {"both", nullptr}};
    for (const auto& [value, ticked] : hands) {
        std::string sheet = d::profile(Json::object(), Json{{"handedness", value}}, domains, Json::object(), THREE, false);
        // Three periods give the compact profile sheet.
        EXPECT_EQ(sheet.rfind("\n<div class=\"sheet compact\">", 0), 0u);
        EXPECT_EQ(count(sheet, "&#10003;"), ticked ? 1u : 0u) << value;
        if (ticked) {
            EXPECT_NE(sheet.find(std::string("&#10003;</span>") + ticked), std::string::npos) << value;
        }
    }
    // A numeric handedness and a mother given as plain text throw ValueError. Domains given as an
    // object throw TypeError.
    EXPECT_THROW(d::profile(Json::object(), Json{{"handedness", 1}}, domains, Json::object(), TWO, false),
                 common::ValueError);
    EXPECT_THROW(d::profile(Json::object(), Json{{"mother", "Maria"}}, domains, Json::object(), TWO, false),
                 common::ValueError);
    EXPECT_THROW(d::profile(Json::object(), pupil, Json::object(), Json::object(), TWO, false), common::TypeError);
}

TEST(Booklet, NotesThatOverfillTheProfileGoOnOverASheetOfTheirOwn) {
    Json domains = printfixture::domains({13, 11, 27, 5, 8, 21, 24});
    Json pupil = printfixture::pupil(4, domains, 3);
    Json summaries = pupil["summaries"];
    auto sheets_of = [](const std::string& html) {
        std::vector<std::string> out;
        for (std::size_t pos = html.find("\n<div class=\"sheet"); pos != std::string::npos;) {
            std::size_t next = html.find("\n<div class=\"sheet", pos + 1);
            out.push_back(html.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
            pos = next;
        }
        return out;
    };
    // Each pass gives every period three notes of 200 characters, more than the profile sheet
    // holds with either two or three periods.
    for (const Json* periods : {&TWO, &THREE}) {
        int seed = 0;
        for (auto& [key, summary] : summaries.items()) {
            summary["notes"] = Json::array();
            for (int n = 0; n < 3; ++n) summary["notes"].push_back(printfixture::sentence(200, seed++));
        }
        // Only the periods being printed count: 3 notes each, so 6 with two periods and 9 with
        // three.
        const std::size_t total = 3 * periods->size();
        std::vector<std::string> sheets = sheets_of(d::profile(Json::object(), pupil, domains, summaries, *periods, true));
        ASSERT_EQ(sheets.size(), 2u) << periods->size();
        // The first sheet keeps some notes but not all, and the second sheet has exactly the rest.
        const std::size_t kept = count(sheets[0], "<p>");
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, total);
        EXPECT_EQ(count(sheets[1], "<p>"), total - kept);
        EXPECT_NE(sheets[0].find("<b>Notes on this assessment</b>"), std::string::npos);
        EXPECT_NE(sheets[1].find("<div class=\"caveats\"><b>Notes on this assessment (continued)</b><p>"), std::string::npos);
        // The overflow sheet opens with the same tag, class included, as the profile sheet.
        EXPECT_EQ(sheets[1].rfind(sheets[0].substr(0, sheets[0].find('>') + 1), 0), 0u);  // same sheet class
        // The draft flag passed in also marks the overflow sheet.
        EXPECT_NE(sheets[1].find("<div class=\"draft-mark\">"), std::string::npos);
        // Every note prints once, in order, under its period.
        std::string all = sheets[0] + sheets[1];
        std::size_t at = 0;
        for (const Json& period : *periods)
            for (const Json& note : summaries[period["key"].get<std::string>()]["notes"]) {
                // Each note is searched from the previous note's position, so notes must print in
                // period order and in their order within a period.
                std::size_t found = all.find("<p><b style=\"display:inline\">" + period["label"].get<std::string>() +
                                             ":</b> " + note.get<std::string>() + "</p>", at);
                ASSERT_NE(found, std::string::npos) << note;
                at = found;
            }
    }
    // Notes that fit stay in one block on the profile sheet.
    for (auto& [key, summary] : summaries.items()) summary["notes"] = {printfixture::sentence(90, 1)};
    // With one 90-character note per summary, only the two printed periods' notes appear, so 2
    // paragraphs stay on the one sheet.
    std::vector<std::string> sheets = sheets_of(d::profile(Json::object(), pupil, domains, summaries, TWO, false));
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(count(sheets[0], "<p>"), 2u);
    EXPECT_NE(sheets[0].find("<span>Profile &amp; Summary</span>"), std::string::npos);
}

TEST(Booklet, ErrorSentencesAndTheirOrder) {
    EXPECT_EQ(error_of(Json::object()), "There is no pupil to print.");
    // The pupil list is checked before the domains, so a bad domain list behind an empty pupil
    // list still reports that there is no pupil.
    EXPECT_EQ(error_of(Json{{"pupils", Json::array()}, {"domains", "x"}}), "There is no pupil to print.");
    EXPECT_EQ(error_of(Json{{"pupils", {Json::object()}}}), "The checklist could not be read.");
    EXPECT_EQ(error_of(Json{{"pupils", {Json::object()}}, {"domains", Json::array()}}),
              "The checklist could not be read.");
    // A null payload throws TypeError rather than giving a sentence.
    EXPECT_THROW(printdocs::build_booklet(Json()), common::TypeError);

    Json payload = printfixture::payload(3, {3, 2}, 2);
    Json bad = payload;
    bad["pupils"][1]["middleName"] = 7;
    // Pupils are counted from 1. This sentence, about a name field, carries no name in
    // parentheses, while pupil 3's sentence below gives the name as "Last, First M.".
    EXPECT_EQ(error_of(bad), "The middle name of pupil 2 is a number, not text.");
    bad = payload;
    bad["pupils"][2]["father"] = "Jose";
    EXPECT_EQ(error_of(bad), "The father of pupil 3 (Dela Cruz 2, Juana S.) is text, not a record.");
    bad = payload;
    bad["pupils"][0]["summaries"]["eosy"]["domains"]["fm"] = 12;
    // Score errors name the period label, the domain label and the pupil.
    EXPECT_EQ(error_of(bad), "The EoSY score of Fine Motor of pupil 1 (Dela Cruz 0, Juana S.) is a number, not a record.");
    bad = payload;
    bad["pupils"][1] = "Juan";
    EXPECT_EQ(error_of(bad), "Pupil 2 of the list is text, not a record.");
    // A non-record pupil is reported by its place in the list, even with a domain record present.
    EXPECT_EQ(error_of(Json{{"pupils", {5}}, {"domains", {Json::object()}}}), "Pupil 1 of the list is a number, not a record.");
    bad = payload;
    bad["domains"][1]["items"] = "Runs";
    EXPECT_EQ(error_of(bad), "The item list of domain fm is text, not a list.");
    bad = payload;
    bad["school"] = Json::array({1});
    // A school header that is not a record is reported before any pupil field.
    EXPECT_EQ(error_of(bad), "The school header is a list, not a record.");
    // A school field is no pupil's fault: the sentence names the school only.
    bad = payload;
    bad["school"]["address"] = 5;
    EXPECT_EQ(error_of(bad), "The school address is a number, not text.");
}

TEST(Booklet, TitleComment) {
    auto title_of = [](const Json& payload) {
        std::string html = printdocs::build_booklet(payload);
        // The title is the first HTML comment in the booklet.
        return between(html, "<!-- ", " -->");
    };
    Json payload = printfixture::payload(2, {2}, 2);
    payload.erase("section");
    // A missing section, or one with an empty name, prints as "Section". A name of only blanks is
    // kept as it is.
    EXPECT_EQ(title_of(payload), "Section - VUV Checklists");
    payload["section"] = {{"name", ""}};
    EXPECT_EQ(title_of(payload), "Section - VUV Checklists");
    payload["section"] = {{"name", "  "}};
    EXPECT_EQ(title_of(payload), "   - VUV Checklists");
    payload["section"] = {{"name", "K1 <A> & 'B' -->"}};
    // The name is escaped, single quotes become &#x27; and "-->" loses its closing >, so the
    // comment cannot end early.
    EXPECT_EQ(title_of(payload), "K1 &lt;A&gt; &amp; &#x27;B&#x27; --&gt; - VUV Checklists");
    payload["pupils"].erase(1);
    payload["pupils"][0]["lastName"] = "Dela Cruz";
    payload["section"] = {{"name", "K1 <A>"}};
    // With one pupil the title starts with the last and first names. There "<" and ">" in the
    // section become "_".
    EXPECT_EQ(title_of(payload), "Dela Cruz Juana - K1 _A_ - VUV Checklist");
}

TEST(Booklet, PayloadTextIsEscapedEverywhere) {
    const std::string attack = "<img src=x onerror=alert(1)>";
    Json payload = printfixture::payload(2, {2}, 2);
    payload["pupils"][0]["firstName"] = attack;
    payload["section"]["name"] = "--> " + attack;
    payload["school"]["school"] = attack;
    payload["periods"] = Json::parse(R"([{"key":"bosy\" onclick=\"x","label":"<b>B</b>"}])");
    payload["domains"][0]["color"] = "red\" onclick=\"x";
    std::string html = printdocs::build_booklet(payload);
    // Every piece of payload text below is escaped: the pupil and school names, the section name,
    // the period key and label, and the colour.
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("\" onclick"), std::string::npos);
    EXPECT_EQ(html.find("<b>B</b>"), std::string::npos);
    // Only the title comment's own end remains, since the section name's "-->" is escaped.
    EXPECT_EQ(count(html, "-->"), 1u);  // only the comment's own end
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    // The period key lands escaped in the class of a header cell.
    EXPECT_NE(html.find(R"(<th class="bosy&quot; onclick=&quot;x" colspan="2">)"), std::string::npos);
}
