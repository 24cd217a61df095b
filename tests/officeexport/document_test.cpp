// The document writer: runs, paragraphs, cells, tables, fitted widths and the .docx package.
#include <gtest/gtest.h>

#include <numeric>

#include "common/errors.hpp"
#include "doc_view.hpp"
#include "fixture.hpp"
#include "officeexport/detail.hpp"

namespace {

using common::Json;
using namespace officeexport::detail;

// Run properties at size 18, which a table cell uses when no size is given, against 20 in a plain
// paragraph.
const std::string RPR18 = R"(<w:rPr><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr>)";

TEST(DocWriter, Fragments) {
    struct Case {
        std::string got, want;
    };
    // Once either spacing value is set, both before and after are written. A page break gets its
    // own run ahead of the text run. In rPr the order is b, i, color, sz. A cell centres its
    // paragraph and its vertical alignment by default, puts shd before vAlign and gridSpan after
    // tcW, and shows DocText::of(0) as "0". Double quotes are escaped, the apostrophe is left as
    // is.
    const Case cases[] = {
        {p(), "<w:p></w:p>"},
        {p("", {.before = 120}), R"(<w:p><w:pPr><w:spacing w:before="120" w:after="0"/></w:pPr></w:p>)"},
        {p("Hi", {.bold = true, .align = "center", .after = 140}),
         R"(<w:p><w:pPr><w:spacing w:before="0" w:after="140"/><w:jc w:val="center"/></w:pPr><w:r><w:rPr><w:b/>)"
         R"(<w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr><w:t xml:space="preserve">Hi</w:t></w:r></w:p>)"},
        {p("X", {.page_break = true}),
         R"(<w:p><w:r><w:br w:type="page"/></w:r><w:r><w:rPr><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr>)"
         R"(<w:t xml:space="preserve">X</w:t></w:r></w:p>)"},
        {p("", {.page_break = true}), R"(<w:p><w:r><w:br w:type="page"/></w:r></w:p>)"},
        // A blank text and a value that is not text (null included) get a run; only "" gets none.
        {p(" "), R"(<w:p><w:r><w:rPr><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr><w:t xml:space="preserve"> </w:t></w:r></w:p>)"},
        {p(DocText::of(nullptr)),
         R"(<w:p><w:r><w:rPr><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr><w:t xml:space="preserve"></w:t></w:r></w:p>)"},
        {p(DocText::of("")), "<w:p></w:p>"},
        {run("a  b", false, true, 17, "5A6B80"),
         R"(<w:r><w:rPr><w:i/><w:color w:val="5A6B80"/><w:sz w:val="17"/><w:szCs w:val="17"/></w:rPr>)"
         R"(<w:t xml:space="preserve">a  b</w:t></w:r>)"},
        // Tabs and line feeds stay characters; what XML cannot carry is dropped, the rest escaped.
        {run("a\tb\nc \"<&>' \xF0\x9F\x98\x80\x07!"),
         "<w:r><w:rPr><w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/></w:rPr><w:t xml:space=\"preserve\">"
         "a\tb\nc &quot;&lt;&amp;&gt;' !</w:t></w:r>"},
        {tc({.t = "5"}, 900),
         R"(<w:tc><w:tcPr><w:tcW w:w="900" w:type="dxa"/><w:vAlign w:val="center"/></w:tcPr><w:p><w:pPr>)"
         R"(<w:jc w:val="center"/></w:pPr><w:r>)" + RPR18 + R"(<w:t xml:space="preserve">5</w:t></w:r></w:p></w:tc>)"},
        {tc({.t = "", .fill = "E8EEF7"}, 400),
         R"(<w:tc><w:tcPr><w:tcW w:w="400" w:type="dxa"/><w:shd w:val="clear" w:color="auto" w:fill="E8EEF7"/>)"
         R"(<w:vAlign w:val="center"/></w:tcPr><w:p><w:pPr><w:jc w:val="center"/></w:pPr></w:p></w:tc>)"},
        {tc({.t = DocText::of(0), .span = 3, .b = true, .i = true, .sz = 15, .align = "left", .color = "5A6B80"}, 10),
         R"(<w:tc><w:tcPr><w:tcW w:w="10" w:type="dxa"/><w:gridSpan w:val="3"/><w:vAlign w:val="center"/></w:tcPr>)"
         R"(<w:p><w:pPr><w:jc w:val="left"/></w:pPr><w:r><w:rPr><w:b/><w:i/><w:color w:val="5A6B80"/>)"
         R"(<w:sz w:val="15"/><w:szCs w:val="15"/></w:rPr><w:t xml:space="preserve">0</w:t></w:r></w:p></w:tc>)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// In the table head, tblW is the grid's sum, 1000 + 2000 + 3000 = 6000. It also sets single
// borders outside and inside, fixed layout and 60-twip left and right cell margins, then one
// gridCol per width.
TEST(DocWriter, TableWidthsSpansAndHeaderRows) {
    const std::string border = R"( w:val="single" w:sz="4" w:space="0" w:color="9AA7B8"/>)";
    std::string t = tbl({1000, 2000, 3000}, {{{.t = "A", .span = 2}, {.t = "B"}}});
    EXPECT_EQ(t.substr(0, t.find("<w:tr>")),
              R"(<w:tbl><w:tblPr><w:tblW w:w="6000" w:type="dxa"/><w:tblBorders><w:top)" + border + "<w:left" +
                  border + "<w:bottom" + border + "<w:right" + border + "<w:insideH" + border + "<w:insideV" + border +
                  R"(</w:tblBorders><w:tblLayout w:type="fixed"/><w:tblCellMar><w:left w:w="60" w:type="dxa"/>)"
                  R"(<w:right w:w="60" w:type="dxa"/></w:tblCellMar></w:tblPr><w:tblGrid><w:gridCol w:w="1000"/>)"
                  R"(<w:gridCol w:w="2000"/><w:gridCol w:w="3000"/></w:tblGrid>)");
    EXPECT_TRUE(t.ends_with("</w:tr></w:tbl>"));

    // Writes a table and parses it back through docview.
    auto table = [](const Grid& grid, const std::vector<DocRow>& rows, int header_rows) {
        return docview::tables(docview::blocks(tbl(grid, rows, header_rows))).at(0);
    };
    auto widths = [](const docview::Table& t, std::size_t r) {
        std::vector<long long> out;
        for (const auto& c : t.rows.at(r)) out.push_back(c.width);
        return out;
    };
    docview::Table one = table({1000, 2000, 3000}, {{{.t = "A", .span = 2}, {.t = "B"}}}, 1);
    EXPECT_EQ(one.width, 6000);
    EXPECT_EQ(one.header_rows, 1);
    // A cell's width is the sum of the grid columns it spans: A covers 1000 + 2000 = 3000, and B
    // the third column.
    EXPECT_EQ(widths(one, 0), (std::vector<long long>{3000, 3000}));
    EXPECT_EQ(one.rows[0][0].span, 2);

    // Cells past the grid take the last column's width; a span running past it the widths that exist.
    docview::Table past = table({100, 200, 300},
                                {{{.t = "a"}, {.t = "b"}, {.t = "c"}, {.t = "d"}, {.t = "e"}},
                                 {{.t = "a"}, {.t = "b", .span = 5}},
                                 {{.t = "a", .span = 3}, {.t = "b", .span = 2}},
                                 {{.t = "a"}}},
                                0);
    EXPECT_EQ(past.header_rows, 0);
    // d and e lie past the three columns and get 300 each.
    EXPECT_EQ(widths(past, 0), (std::vector<long long>{100, 200, 300, 300, 300}));
    // b starts at column 1 and spans five, but only 200 + 300 exist, so it gets 500.
    EXPECT_EQ(widths(past, 1), (std::vector<long long>{100, 500}));
    // a spans all three columns, 100 + 200 + 300 = 600; b starts past the grid and gets the last
    // width, 300.
    EXPECT_EQ(widths(past, 2), (std::vector<long long>{600, 300}));
    // Only the first header_rows rows are marked, here two of three.
    EXPECT_EQ(table({10, 20}, {{{.t = "a"}}, {{.t = "b"}}, {{.t = "c"}}}, 2).header_rows, 2);

    // Rows with an empty grid throw; an empty grid with no rows is accepted.
    EXPECT_THROW(tbl({}, {{{.t = "a"}}}), common::ValueError);
    EXPECT_NO_THROW(tbl({}, {}));
}

// fit scales each relative width by total over their sum and truncates, and the last column takes
// what truncation left over.
TEST(DocWriter, FitScalesTruncatesAndGivesTheRemainderToTheLastColumn) {
    struct Case {
        std::vector<double> relative;
        long long total;
        Grid want;
    };
    // two_by_seven has 24 columns summing to 714, so 22 maps to 22 × 15398 / 714 = 474.4,
    // truncated to 474, and the last column gets 875 instead of 862. three_by_seven sums to 1000.
    std::vector<double> two_by_seven = {22, 120}, three_by_seven = {22, 120};
    for (int k = 0; k < 2; ++k) two_by_seven.insert(two_by_seven.end(), {30, 22, 22, 22, 22, 22, 22, 22, 28, 34, 40});
    for (int k = 0; k < 3; ++k) three_by_seven.insert(three_by_seven.end(), {30, 22, 22, 22, 22, 22, 22, 22, 28, 34, 40});
    // {1,1,1} over 100 gives 33.3 truncated to 33 twice, and the last column 100 − 66 = 34.
    // {5,30,15} over 15398 gives 1539.8 → 1539 and 9238.8 → 9238, and the last column 15398 −
    // 10777 = 4621.
    const Case cases[] = {
        {{1, 1, 1}, 100, {33, 33, 34}},
        {{5, 30, 15}, 15398, {1539, 9238, 4621}},
        {{1, 1}, USABLE_PORTRAIT, {5233, 5233}},
        {{260, 50, 50}, USABLE_LANDSCAPE / 2, {5560, 1069, 1070}},
        {{260, 50, 50, 50}, USABLE_LANDSCAPE / 2, {4882, 938, 938, 941}},
        {two_by_seven,
         USABLE_LANDSCAPE,
         {474, 2587, 646, 474, 474, 474, 474, 474, 474, 474, 603, 733, 862,
          646, 474, 474, 474, 474, 474, 474, 474, 603, 733, 875}},
    };
    for (const Case& c : cases) EXPECT_EQ(fit(c.relative, c.total), c.want);
    Grid three = fit(three_by_seven, USABLE_LANDSCAPE);
    EXPECT_EQ(three.size(), 35u);
    EXPECT_EQ(std::accumulate(three.begin(), three.end(), 0LL), 15398);
    EXPECT_EQ(three[0], 338);  // 22 × 15.398, truncated
    // A zero sum or no columns at all throws.
    EXPECT_THROW(fit({0, 0}, 100), common::ValueError);
    EXPECT_THROW(fit({}, 100), common::ValueError);
}

TEST(DocWriter, PackagePartsAndSection) {
    // Usable widths are the page width less two 720-twip margins: 11906 − 1440 = 10466 portrait,
    // 16838 − 1440 = 15398 landscape.
    EXPECT_EQ(USABLE_PORTRAIT, 10466);
    EXPECT_EQ(USABLE_LANDSCAPE, 15398);
    // The styles part, written out line by line.
    EXPECT_EQ(DOCX_STYLES,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
              "<w:docDefaults>\n"
              "<w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/>"
              "<w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/></w:rPr></w:rPrDefault>\n"
              "<w:pPrDefault><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/></w:pPr>"
              "</w:pPrDefault>\n"
              "</w:docDefaults>\n"
              "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
              "<w:qFormat/></w:style>\n"
              "</w:styles>");

    const std::string decl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
    const std::string margins =
        R"(<w:pgMar w:top="720" w:right="720" w:bottom="720" w:left="720" w:header="360" w:footer="360" w:gutter="0"/>)";
    for (bool landscape : {false, true}) {
        SCOPED_TRACE(landscape);
        // The same one-paragraph body is packaged in both orientations; only the section differs.
        auto entries = oefixture::unzip(docx("<w:p></w:p>", landscape));
        std::vector<std::string> names;
        for (const auto& e : entries) {
            names.push_back(e.name);
            // Method 8 is deflate, and the external attributes carry Unix mode 0600 in their upper
            // 16 bits. Date and time are fixed DOS values, so the archive does not depend on when
            // it was built.
            EXPECT_EQ(e.method, 8);
            EXPECT_EQ(e.external, 0600u << 16);
            EXPECT_EQ(e.date, ((2026 - 1980) << 9) | (1 << 5) | 1);
            EXPECT_EQ(e.time, 0);
        }
        // Five parts, in this order.
        ASSERT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                                   "word/styles.xml", "word/document.xml"}));
        EXPECT_EQ(entries[0].data,
                  decl + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                         "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-"
                         "officedocument.wordprocessingml.document.main+xml\"/>"
                         "<Override PartName=\"/word/styles.xml\" ContentType=\"application/vnd.openxmlformats-"
                         "officedocument.wordprocessingml.styles+xml\"/></Types>");
        EXPECT_EQ(entries[1].data,
                  decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
        EXPECT_EQ(entries[2].data,
                  decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/styles\" Target=\"styles.xml\"/></Relationships>");
        EXPECT_EQ(entries[3].data, DOCX_STYLES);
        const std::string size = landscape ? R"(<w:pgSz w:w="16838" w:h="11906" w:orient="landscape"/>)"
                                           : R"(<w:pgSz w:w="11906" w:h="16838"/>)";
        // Only the document part has a newline after its declaration. Its body content is followed
        // by sectPr with the page size and 720-twip margins, with 360 for header and footer.
        EXPECT_EQ(entries[4].data,
                  decl + "\n<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                         "<w:body><w:p></w:p><w:sectPr>" + size + margins + "</w:sectPr></w:body></w:document>");
    }
}

}  // namespace
