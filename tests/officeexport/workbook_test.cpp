// The worksheet builder and the workbook package around it.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "officeexport/detail.hpp"

namespace {

using namespace officeexport::detail;
using common::Json;

// Returns the text after the first a, up to the next b. When a is absent, it returns a marker so
// the failure message shows what was not found. When b is absent, find gives npos and substr takes
// the rest.
std::string between(const std::string& s, const std::string& a, const std::string& b) {
    auto i = s.find(a);
    if (i == std::string::npos) return "<missing " + a + ">";
    i += a.size();
    return s.substr(i, s.find(b, i) - i);
}

// Base 26 with digits A to Z and no zero digit. 27 is AA, 702 = 26 * 26 + 26 is ZZ and 703 is AAA.
// Zero and negative numbers give "".
TEST(Col, LettersOfColumnNumbers) {
    const std::pair<long long, const char*> cases[] = {{1, "A"},   {26, "Z"},   {27, "AA"}, {52, "AZ"},
                                                       {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {0, ""}, {-4, ""}};
    for (auto [n, letters] : cases) EXPECT_EQ(col(n), letters) << n;
}

TEST(Sheet, NameRowNumbersAndMerges) {
    // 40 characters, two of them non-ASCII: the cut counts characters, not bytes.
    Sheet long_name("\xC3\xA9\xC3\xA9" + std::string(38, 'n'));
    // The name is cut to 31 characters: 2 accented letters plus 29 n's. The cut counts UTF-8
    // characters, so it never splits a multi-byte letter.
    EXPECT_EQ(long_name.name, "\xC3\xA9\xC3\xA9" + std::string(29, 'n'));

    // add, blank and banner each return the new row's 1-based number. A banner merges across its
    // width only when the width exceeds 1.
    Sheet s("Test");
    EXPECT_EQ(s.add({Cell("a")}), 1);
    EXPECT_EQ(s.blank(), 2);
    EXPECT_EQ(s.banner("Class Consolidated Summary", S_TITLE, 5), 3);
    EXPECT_EQ(s.banner("narrow", S_TITLE, 1), 4);
    EXPECT_EQ(s.merges, std::vector<std::string>{"A3:E3"});
    // merge takes (first row, first column, last row, last column), so (5, 1, 5, 6) is A5:F5.
    s.merge(5, 1, 5, 6);
    s.merge(2, 28, 9, 27);  // reversed and beyond the widths: written as given
    EXPECT_EQ(s.merges, (std::vector<std::string>{"A3:E3", "A5:F5", "AB2:AA9"}));
    std::string xml = s.xml();
    EXPECT_NE(xml.find("<mergeCells count=\"3\"><mergeCell ref=\"A3:E3\"/><mergeCell ref=\"A5:F5\"/>"
                       "<mergeCell ref=\"AB2:AA9\"/></mergeCells>"),
              std::string::npos);
}

// A sheet with no rows still gets the A1:A1 dimension, an empty sheetData and a page set up for
// one page wide. There is no cols element and no pane. xml() with no argument marks the tab
// selected.
TEST(Sheet, EmptySheetXml) {
    Sheet s("Empty", {}, false);
    EXPECT_EQ(s.xml(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
              "<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr><dimension ref=\"A1:A1\"/>"
              "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\" zoomScale=\"85\"></sheetView></sheetViews>"
              "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData></sheetData>"
              "<pageMargins left=\"0.3\" right=\"0.3\" top=\"0.4\" bottom=\"0.4\" header=\"0.2\" footer=\"0.2\"/>"
              "<pageSetup paperSize=\"9\" orientation=\"portrait\" fitToWidth=\"1\" fitToHeight=\"0\"/></worksheet>");
}

TEST(Sheet, RowsCellsWidthsAndPane) {
    Sheet s("Cells", {5LL, 30LL, 7.5});
    s.blank();
    s.blank();
    s.blank();
    s.blank();                                                     // row 4: no cells, no height
    s.add({}, 20LL);                                               // row 5: height, no cells
    s.add({Cell("x", S_PLAIN)}, 0LL);                              // row 6: height 0 writes no ht
    s.add({Cell("", S_PLAIN), Cell("", S_CELL), Cell(7), Cell(7.5), Cell(7.0)}, 12.5);  // row 7
    s.add({Cell("a & b", S_TEXT), Cell("bare"), Cell::flag(true), Cell::flag(false, S_TEXT)});  // row 8
    s.add({Cell::of(nullptr, S_PLAIN), Cell::of(Json::array({1}), S_CELL), Cell::of(3, S_SHADED)});  // row 9
    s.freeze = std::make_pair(2, 2);
    std::string xml = s.xml();

    // The dimension ends at C, the third and last width, even though row 7 reaches column E.
    EXPECT_EQ(between(xml, "<dimension ref=\"", "\""), "A1:C9");
    EXPECT_EQ(between(xml, "<cols>", "</cols>"),
              "<col min=\"1\" max=\"1\" width=\"5\" customWidth=\"1\"/><col min=\"2\" max=\"2\" width=\"30\" "
              "customWidth=\"1\"/><col min=\"3\" max=\"3\" width=\"7.5\" customWidth=\"1\"/>");
    EXPECT_EQ(between(xml, "zoomScale=\"85\">", "</sheetView>"),
              "<pane xSplit=\"2\" ySplit=\"2\" topLeftCell=\"C3\" activePane=\"bottomRight\" state=\"frozen\"/>"
              "<selection pane=\"bottomRight\" activeCell=\"C3\" sqref=\"C3\"/>");
    // A row with no cells and no height closes at once. A height with no cells still writes an
    // open and close pair. A height of 0 writes no ht.
    EXPECT_NE(xml.find("<row r=\"4\"/><row r=\"5\" ht=\"20\" customHeight=\"1\"></row><row r=\"6\">"
                       "<c r=\"A6\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">x</t></is></c></row>"),
              std::string::npos);
    // An empty string in S_PLAIN (style 0) is left out entirely. An empty string in another style
    // writes a styled empty cell so its border shows. 7.0 keeps its ".0".
    EXPECT_NE(xml.find("<row r=\"7\" ht=\"12.5\" customHeight=\"1\"><c r=\"B7\" s=\"5\"/>"
                       "<c r=\"C7\" s=\"5\"><v>7</v></c><c r=\"D7\" s=\"5\"><v>7.5</v></c>"
                       "<c r=\"E7\" s=\"5\"><v>7.0</v></c></row>"),
              std::string::npos);
    // Text is XML-escaped. Cells with no style given get 5. A true flag writes a check mark, and a
    // false flag writes an empty text cell rather than nothing.
    EXPECT_NE(xml.find("<row r=\"8\"><c r=\"A8\" s=\"6\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a &amp; b"
                       "</t></is></c><c r=\"B8\" s=\"5\" t=\"inlineStr\"><is><t xml:space=\"preserve\">bare</t></is>"
                       "</c><c r=\"C8\" s=\"5\" t=\"inlineStr\"><is><t xml:space=\"preserve\">\xE2\x9C\x93</t></is>"
                       "</c><c r=\"D8\" s=\"6\" t=\"inlineStr\"><is><t xml:space=\"preserve\"></t></is></c></row>"),
              std::string::npos);
    // A null in style 0 is left out, an array is written as its JSON text, and S_SHADED is xf 11.
    EXPECT_NE(xml.find("<row r=\"9\"><c r=\"B9\" s=\"5\" t=\"inlineStr\"><is><t xml:space=\"preserve\">[1]</t>"
                       "</is></c><c r=\"C9\" s=\"11\"><v>3</v></c></row>"),
              std::string::npos);

    // The pane splits at the frozen row and column counts, and its top-left cell is one past both:
    // (3, 1) gives B4.
    s.freeze = std::make_pair(3, 1);
    EXPECT_EQ(between(s.xml(), "<pane ", "/>"),
              "xSplit=\"1\" ySplit=\"3\" topLeftCell=\"B4\" activePane=\"bottomRight\" state=\"frozen\"");
}

// Parts are written in a fixed order. Sheet names are escaped in workbook.xml, and sheetId and rId
// follow the sheet order from 1. The styles relationship takes the next rId, here rId3.
TEST(Workbook, PartsOfTwoSheets) {
    Sheet a("Fish & Chips");
    a.add({Cell(1)});
    Sheet b("Second");
    std::string bytes = xlsx({a, b});
    auto entries = oefixture::unzip(bytes);
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                               "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                               "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}));
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
    EXPECT_EQ(entries[0].data,
              decl + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                     "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                     "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                     "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                     "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                     "<Override PartName=\"/xl/worksheets/sheet2.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                     "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
                     "</Types>");
    EXPECT_EQ(entries[1].data,
              decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
                     "</Relationships>");
    EXPECT_EQ(entries[2].data,
              decl + "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
                     "<sheet name=\"Fish &amp; Chips\" sheetId=\"1\" r:id=\"rId1\"/>"
                     "<sheet name=\"Second\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>");
    EXPECT_EQ(entries[3].data,
              decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                     "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet2.xml\"/>"
                     "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"
                     "</Relationships>");
    EXPECT_EQ(entries[4].data, XLSX_STYLES);
    EXPECT_EQ(entries[5].data, a.xml(true));
    // Only the first tab is selected, so the workbook never opens with its sheets grouped.
    EXPECT_NE(entries[5].data.find("tabSelected=\"1\""), std::string::npos);
    EXPECT_EQ(entries[6].data.find("tabSelected"), std::string::npos);
    EXPECT_EQ(entries[6].data, b.xml(false));
}

// Cells refer to styles by their index in cellXfs, as in s="5" for S_CELL and s="11" for S_SHADED
// in the sheet XML above. Reordering this list changes the look of every sheet.
TEST(Workbook, StylesPartIsTheFixedText) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">\n"
        "<fonts count=\"6\">\n"
        "<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>\n"
        "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>\n"
        "<font><b/><sz val=\"14\"/><color rgb=\"FF16202E\"/><name val=\"Calibri\"/><family val=\"2\"/></font>\n"
        "<font><sz val=\"9\"/><color rgb=\"FF5A6B80\"/><name val=\"Calibri\"/><family val=\"2\"/></font>\n"
        "<font><b/><sz val=\"10\"/><name val=\"Calibri\"/><family val=\"2\"/></font>\n"
        "<font><sz val=\"10\"/><name val=\"Calibri\"/><family val=\"2\"/></font>\n"
        "</fonts>\n"
        "<fills count=\"5\">\n"
        "<fill><patternFill patternType=\"none\"/></fill>\n"
        "<fill><patternFill patternType=\"gray125\"/></fill>\n"
        "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFE8EEF7\"/><bgColor indexed=\"64\"/></patternFill></fill>\n"
        "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFF1F4F9\"/><bgColor indexed=\"64\"/></patternFill></fill>\n"
        "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFFDF3DC\"/><bgColor indexed=\"64\"/></patternFill></fill>\n"
        "</fills>\n"
        "<borders count=\"2\">\n"
        "<border><left/><right/><top/><bottom/><diagonal/></border>\n"
        "<border><left style=\"thin\"><color rgb=\"FFB6C2D2\"/></left><right style=\"thin\"><color rgb=\"FFB6C2D2\"/></right>"
        "<top style=\"thin\"><color rgb=\"FFB6C2D2\"/></top><bottom style=\"thin\"><color rgb=\"FFB6C2D2\"/></bottom><diagonal/></border>\n"
        "</borders>\n"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>\n"
        "<cellXfs count=\"12\">\n"
        "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>\n"
        "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>\n"
        "<xf numFmtId=\"0\" fontId=\"2\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>\n"
        "<xf numFmtId=\"0\" fontId=\"3\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>\n"
        "<xf numFmtId=\"0\" fontId=\"4\" fillId=\"2\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\" applyAlignment=\"1\"><alignment horizontal=\"center\" vertical=\"center\" wrapText=\"1\"/></xf>\n"
        "<xf numFmtId=\"0\" fontId=\"5\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyBorder=\"1\" applyAlignment=\"1\"><alignment horizontal=\"center\" vertical=\"center\"/></xf>\n"
        "<xf numFmtId=\"0\" fontId=\"5\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyBorder=\"1\" applyAlignment=\"1\"><alignment horizontal=\"left\" vertical=\"center\" wrapText=\"1\"/></xf>\n"
        "<xf numFmtId=\"0\" fontId=\"4\" fillId=\"3\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\" applyAlignment=\"1\"><alignment horizontal=\"center\" vertical=\"center\"/></xf>\n"
        "<xf numFmtId=\"0\" fontId=\"4\" fillId=\"3\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\" applyAlignment=\"1\"><alignment horizontal=\"left\" vertical=\"center\" wrapText=\"1\"/></xf>\n"
        "<xf numFmtId=\"0\" fontId=\"5\" fillId=\"4\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\" applyAlignment=\"1\"><alignment horizontal=\"left\" vertical=\"center\" wrapText=\"1\"/></xf>\n"
        "<xf numFmtId=\"0\" fontId=\"4\" fillId=\"2\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\" applyAlignment=\"1\"><alignment horizontal=\"left\" vertical=\"center\" wrapText=\"1\"/></xf>\n"
        "<xf numFmtId=\"0\" fontId=\"5\" fillId=\"3\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\" applyAlignment=\"1\"><alignment horizontal=\"center\" vertical=\"center\"/></xf>\n"
        "</cellXfs>\n"
        "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>\n"
        "</styleSheet>";
    EXPECT_EQ(XLSX_STYLES, expected);
}

}  // namespace
