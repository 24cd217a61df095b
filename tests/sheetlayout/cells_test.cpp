// Cell scanning of rendered blocks, and cell overrides and merges.
#include <gtest/gtest.h>

#include "sheetlayout/sheetlayout.hpp"

using common::Json;
using namespace sheetlayout;
using detail::ScannedCell;

namespace {

// "tag@row,col cs x rs [anchor] body" for each record.
std::vector<std::string> brief(const std::vector<ScannedCell>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) {
        std::string s = std::string(r.tag) + "@" + std::to_string(r.row) + "," + std::to_string(r.col) + " " +
                        std::to_string(r.cs) + "x" + std::to_string(r.rs);
        // The brackets appear only for a non-empty anchor, so an unanchored cell reads like
        // "td@0,0 1x1 one".
        if (!r.anchor.empty()) s += " [" + std::string(r.anchor) + "]";
        s += " " + std::string(r.body);
        out.push_back(s);
    }
    return out;
}

using Strings = std::vector<std::string>;

}  // namespace

// In the first case the row span of 2 holds column 0 in the next row, so three lands at column 1.
// A colspan of 0 is read as 1 and one of 100 is capped at 64, so c starts at column 3 (2 + 1). The
// tag keeps the case it was written in. When a row's cell lacks its end tag that row still takes
// row number 0, and a body runs to the first </td>, so a nested <td> stays in it.
TEST(ScanCells, PlacesCellsOnTheGridPastHeldColumns) {
    struct Case {
        const char* html;
        Strings want;
    } cases[] = {
        {R"(<tr><td rowspan="2">one</td><td>two</td></tr><tr><td>three</td></tr>)",
         {"td@0,0 1x2 one", "td@0,1 1x1 two", "td@1,1 1x1 three"}},
        {R"(<tr><td colspan="3">one</td><td>two</td></tr>)", {"td@0,0 3x1 one", "td@0,3 1x1 two"}},
        {"<tr><td COLSPAN=2>a</td><td colspan=\"0\">b</td><td colspan=\"100\">c</td></tr>",
         {"td@0,0 2x1 a", "td@0,2 1x1 b", "td@0,3 64x1 c"}},
        {"<TR><Th>h</tH><td>d</td></TR>", {"Th@0,0 1x1 h", "td@0,1 1x1 d"}},
        // The presence test on a cell's attributes is in lower case: an upper-case anchor is none.
        {R"(<tr><td DATA-A="sum:std/lbl">x</td><td data-a='sum:sum/lbl'>y</td></tr>)",
         {"td@0,0 1x1 x", "td@0,1 1x1 [sum:sum/lbl] y"}},
        // Two tables in one block number their rows on.
        {"<table><tr><td>a</td></tr></table><table><tr><td>b</td></tr></table>", {"td@0,0 1x1 a", "td@1,0 1x1 b"}},
        // A row span of 3 holds its column for the next two rows only.
        {R"(<tr><td rowspan="3">a</td><td>b</td></tr><tr><td>c</td></tr><tr><td>d</td></tr><tr><td>e</td></tr>)",
         {"td@0,0 1x3 a", "td@0,1 1x1 b", "td@1,1 1x1 c", "td@2,1 1x1 d", "td@3,0 1x1 e"}},
        // A row without "</tr>", and a cell without its closing tag, give nothing.
        {"<tr><td>a</td>", {}},
        {"<tr><td>a</tr><tr><td>b</td></tr>", {"td@1,0 1x1 b"}},
        {"<tr><td>a<td>b</td></tr>", {"td@0,0 1x1 a<td>b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(brief(detail::scan_cells(c.html)), c.want) << c.html;

    // attrs keeps the opening tag's text after the tag name with its leading space, and ord counts
    // cells in document order from 0.
    auto recs = detail::scan_cells("<tr><td>plain</td><td class=\"x\">y</td></tr>");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].attrs, "");
    EXPECT_EQ(recs[1].attrs, " class=\"x\"");
    EXPECT_EQ(recs[1].ord, 1);
}

// scan_lines keeps only the outermost elements that carry data-a, leaving anchored descendants in
// the body and skipping unanchored elements. Rows count anchored elements in order and the column
// is always 0. Unlike the cell scan, an upper-case DATA-A is read as an anchor here, and an
// element with no end tag is dropped.
TEST(ScanLines, ReadsOutermostAnchoredElements) {
    struct Case {
        const char* html;
        Strings want;
    } cases[] = {
        {R"(<div data-a="x">a<span data-a="y">b</span></div>)", {"div@0,0 1x1 [x] a<span data-a=\"y\">b</span>"}},
        {R"(<span data-a="a">1</span><span data-a="b">2)", {"span@0,0 1x1 [a] 1"}},
        {R"(<span data-a="a"><span>x</span></span>)", {"span@0,0 1x1 [a] <span>x</span>"}},
        {R"(<SPAN DATA-A="sum:std/lbl">z</SPAN>)", {"SPAN@0,0 1x1 [sum:std/lbl] z"}},
        {R"(<p>no</p><span class="k">plain</span><div data-a='q'>1</div><span data-a="r">2</span>)",
         {"div@0,0 1x1 [q] 1", "span@1,0 1x1 [r] 2"}},
        // A quoted ">" stays inside the tag; one in another attribute ends it before data-a.
        {R"(<span data-a="a>b">v</span><span title="x>y" data-a="c">w</span>)", {"span@0,0 1x1 [a>b] v"}},
    };
    for (const auto& c : cases) EXPECT_EQ(brief(detail::scan_lines(c.html)), c.want) << c.html;

    // lo is where the opening tag starts and hi is just past the whole closing tag, here "</span
    // >" with its space, so the tail stays outside the record.
    const std::string spaced = R"(<span data-a="a">x</span >tail)";
    auto recs = detail::scan_lines(spaced);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].lo, 0u);
    EXPECT_EQ(recs[0].hi, spaced.find("tail"));
}

// 40000 repetitions of 25 characters give a million characters with no closed row, so both scans
// return nothing and cell_html hands the text back with its override unapplied.
TEST(ScanCells, LongUnclosedMarkupIsReadInOnePass) {
    // Each opening tag without its end once meant a search to the end of the text.
    std::string rows;
    for (int i = 0; i < 40000; ++i) rows += "<tr><td><span data-a=\"x\">";
    EXPECT_TRUE(detail::scan_cells(rows).empty());
    EXPECT_TRUE(detail::scan_lines(rows).empty());
    EXPECT_EQ(cell_html(rows, {{"0", "x"}}), rows);
}

// spans_of returns (colspan, rowspan), each 1 when absent: rowspan 3 and colspan 2 give (2, 3).
TEST(CellAttributes, SpansAndStyleMerge) {
    EXPECT_EQ(detail::spans_of(""), std::make_pair(1, 1));
    EXPECT_EQ(detail::spans_of(R"( rowspan="3" colspan='2')"), std::make_pair(2, 3));
    // set_span removes the named attribute whatever its case or spacing around "=", then appends
    // the new value quoted at the end. A value of 1 writes nothing, and the spaces left by the
    // removal close up to one: " x=1  ROWSPAN = 4 y" becomes " x=1 y rowspan="2"".
    EXPECT_EQ(detail::set_span(R"( colspan="2" data-a="sum:head/bosy")", "colspan", 3),
              R"( data-a="sum:head/bosy" colspan="3")");
    EXPECT_EQ(detail::set_span(R"( colspan="2" data-a="sum:head/bosy")", "colspan", 1), R"( data-a="sum:head/bosy")");
    EXPECT_EQ(detail::set_span(R"( class="a")", "rowspan", 1), R"( class="a")");
    EXPECT_EQ(detail::set_span(" x=1  ROWSPAN = 4 y", "rowspan", 2), R"( x=1 y rowspan="2")");

    // merge_style joins new declarations to an existing style with "; " without doubling a
    // trailing semicolon, so "width:34mm;" becomes "width:34mm; color:#c00; ...". With no style it
    // appends one at the end, and a single-quoted style is rewritten in double quotes.
    EXPECT_EQ(detail::merge_style(R"( class="lbl" style="width:34mm;")", {"color:#c00", "font-weight:bold"}),
              R"( class="lbl" style="width:34mm; color:#c00; font-weight:bold")");
    EXPECT_EQ(detail::merge_style(R"( data-a="sum:sum/lbl")", {"color:#c00"}), R"( data-a="sum:sum/lbl" style="color:#c00")");
    EXPECT_EQ(detail::merge_style(" style='color:red'", {"font-weight:bold"}), R"( style="color:red; font-weight:bold")");
    // Added declarations are escaped; the old value is copied as it stood.
    EXPECT_EQ(detail::merge_style(R"( style="a:'b'&x")", {R"(font-family:"A&B")"}),
              R"( style="a:'b'&x; font-family:&quot;A&amp;B&quot;")");
}

// With no <tr> the block is read in line mode, where an anchored element also gets data-line="1".
// Each cell gets data-cell (its scan ordinal) and data-rc (its grid address). A merge's at may
// name an ordinal ("0") or an address ("r0c0"), and a cell it covers is removed, as b is in the
// second example.
TEST(CellHtml, WorkedExamples) {
    EXPECT_EQ(cell_html(R"(<div class="cover-title" data-a="cov:title">KINDERGARTEN</div>)"),
              R"(<div class="cover-title" data-a="cov:title" data-cell="0" data-rc="r0c0" data-line="1">KINDERGARTEN</div>)");
    EXPECT_EQ(cell_html("<table><tr><td>a</td><td>b</td></tr></table>", nullptr, nullptr,
                        Json::array({{{"at", "r0c0"}, {"cols", 2}, {"rows", 1}}})),
              R"(<table><tr><td colspan="2" data-cell="0" data-rc="r0c0">a</td></tr></table>)");
    // A fill adds background and both print-color-adjust forms, appended to the cell's existing
    // style.
    EXPECT_EQ(cell_html(R"(<tr><td style="width:34mm">x</td></tr>)", {{"r0c0", {{"fill", "#eee"}}}}),
              R"(<tr><td style="width:34mm; background:#eee; -webkit-print-color-adjust:exact; print-color-adjust:exact")"
              R"( data-cell="0" data-rc="r0c0">x</td></tr>)");
    // A merge that also widens the cell writes its spans after the style.
    EXPECT_EQ(cell_html(R"(<tr><td style="width:34mm">x</td></tr>)", {{"r0c0", {{"ink", "red"}}}}, nullptr,
                        Json::array({{{"at", "0"}, {"cols", 2}, {"rows", 3}}})),
              R"(<tr><td style="width:34mm; color:red" colspan="2" rowspan="3" data-cell="0" data-rc="r0c0">x</td></tr>)");
    // Dropped cells leave gaps in the numbering.
    EXPECT_EQ(cell_html("<tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr>", nullptr, nullptr,
                        Json::array({{{"at", "r0c1"}, {"cols", 1}, {"rows", 2}}})),
              R"(<tr><td data-cell="0" data-rc="r0c0">a</td><td rowspan="2" data-cell="1" data-rc="r0c1">b</td></tr>)"
              R"(<tr><td data-cell="2" data-rc="r1c0">c</td></tr>)");
    // Widening cell 0 to two columns removes cell 1; the cells after it keep their ordinals 2 and
    // 3 and their addresses r0c2 and r0c3.
    EXPECT_EQ(cell_html("<tr><td>0</td><td>1</td><td>2</td><td>3</td></tr>", nullptr, nullptr,
                        Json::array({{{"at", "0"}, {"cols", 2}, {"rows", 1}}})),
              R"(<tr><td colspan="2" data-cell="0" data-rc="r0c0">0</td><td data-cell="2" data-rc="r0c2">2</td>)"
              R"(<td data-cell="3" data-rc="r0c3">3</td></tr>)");
}

// The report collects the override keys and merge targets that took no effect. Only the first two
// cases keep the input text, because with no complete row nothing is rewritten. A merge loses to
// an earlier merge that covers its target or any position it would span. A missing at is reported
// as an empty string, and a repeated one once per occurrence. Of keys naming the same cell the
// anchor is used and the others are reported. Merges are not applied in line mode, so each one is
// reported.
TEST(CellHtml, WhatIsReported) {
    const std::string grid = "<tr><td>a</td><td data-a=\"k:b\">b</td></tr><tr><td>c</td><td>d</td></tr>";
    struct Case {
        const char* what;
        std::string html;
        Json overrides, merges;
        Strings report;
        bool unchanged = false;
    } cases[] = {
        {"nothing to read: nothing reported", "<p>plain</p>", {{"0", "x"}}, Json::array({{{"at", "9"}}}), {}, true},
        {"no complete row: nothing reported", "<tr><td>a</td>", {{"0", "x"}}, nullptr, {}, true},
        {"second merge shares a position: left out and reported", grid, nullptr,
         Json::array({{{"at", "r0c1"}, {"cols", 1}, {"rows", 2}}, {{"at", "r1c0"}, {"cols", 2}, {"rows", 1}}}), {"r1c0"}},
        {"a merge of 1 by 1 still takes its position", grid, nullptr,
         Json::array({{{"at", "r1c1"}, {"cols", 1}, {"rows", 1}}, {{"at", "r0c1"}, {"cols", 1}, {"rows", 2}}}), {"r0c1"}},
        {"target covered by an earlier merge", grid, nullptr,
         Json::array({{{"at", "r0c0"}, {"cols", 2}, {"rows", 1}}, {{"at", "r0c1"}, {"cols", 1}, {"rows", 2}}}), {"r0c1"}},
        {"target naming no cell, twice", grid, nullptr,
         Json::array({{{"at", "r9c0"}, {"cols", 2}}, {{"at", "r9c0"}, {"cols", 2}}, Json::object()}), {"r9c0", "r9c0", ""}},
        {"covered anchor's override", grid, {{"k:b", {{"fill", "#eee"}}}},
         Json::array({{{"at", "r0c0"}, {"cols", 2}, {"rows", 1}}}), {"k:b"}},
        {"anchor wins over grid address and ordinal", grid, {{"1", "o"}, {"r0c1", "g"}, {"k:b", "k"}}, nullptr, {"1", "r0c1"}},
        {"address of a covered cell, and one of nothing", grid, {{"r1c1", "x"}, {"nowhere", "y"}},
         Json::array({{{"at", "1"}, {"cols", 1}, {"rows", 2}}}), {"r1c1", "nowhere"}},
        {"line mode reports every merge", R"(<span data-a="a">1</span>)", nullptr,
         Json::array({{{"at", "a"}, {"cols", 2}}, {{"at", "0"}, {"rows", 2}}}), {"a", "0"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> report;
        // Passing the report's address makes cell_html collect into report.
        std::string html = cell_html(c.html, c.overrides, &report, c.merges);
        EXPECT_EQ(report, c.report) << c.what;
        if (c.unchanged) {
            EXPECT_EQ(html, c.html) << c.what;
        }
    }
    // Without a report nothing is collected, and the same text comes back.
    EXPECT_EQ(cell_html(grid, {{"r9c9", "x"}}), cell_html(grid, {{"r9c9", "x"}}, nullptr, Json::array()));
}

// A plain string override is the new body, and so is a record's text. A null text keeps the old
// body, while an empty or blank text empties it. New markup is cleaned: handlers such as onclick
// and script elements are dropped, end tags with no matching open tag are dropped, and open tags
// are closed at the end. A list item outside a list loses its tags but keeps its text.
TEST(CellHtml, OverrideTexts) {
    const std::string cell = R"(<tr><td data-a="a">old</td></tr>)";
    auto body = [&](const Json& got) {
        std::string html = cell_html(cell, {{"a", got}});
        // The body starts after the first ">" following "<td", which works because no attribute
        // cell_html writes here holds a ">".
        auto open = html.find('>', html.find("<td")) + 1;
        return html.substr(open, html.find("</td>") - open);
    };
    EXPECT_EQ(body("Total"), "Total");
    EXPECT_EQ(body("<b onclick=\"x()\">Total</b><script>alert(1)</script>"), "<b>Total</b>");
    EXPECT_EQ(body({{"text", nullptr}, {"ink", "red"}}), "old");
    EXPECT_EQ(body({{"text", ""}}), "");
    EXPECT_EQ(body({{"text", "   "}}), "");
    EXPECT_EQ(body(7), "old");  // neither text nor a record: changes nothing
    // A new text stays inside its cell.
    EXPECT_EQ(body("</td></tr></table></div>x<b><i>y"), "x<b><i>y</i></b>");
    EXPECT_EQ(body({{"text", "<li>a</span></li><ul><li>b"}}), "a<ul><li>b</li></ul>");
    // In line mode the override stays inside the x:a span, and the next span keeps its own ordinal
    // 1 and address r1c0.
    EXPECT_EQ(cell_html(R"(<div class="c"><span data-a="x:a">old</span> <span data-a="x:b">b</span></div>)",
                        {{"x:a", "</span></div></div><i>new"}}),
              R"(<div class="c"><span data-a="x:a" data-cell="0" data-rc="r0c0" data-line="1"><i>new</i></span> )"
              R"(<span data-a="x:b" data-cell="1" data-rc="r1c0" data-line="1">b</span></div>)");
}

// cell_css turns an override record into declarations. A bare number or a numeric string size gets
// pt, a size with a unit keeps it, and an empty ink, null weight or numeric align gives nothing;
// text is not a style. Output order is set by cell_css, not by the record: padding comes before
// border-top and border-left, and font-family before font-style. A value of 60 characters is cut
// to its first 40.
TEST(CellHtml, CellStyleDeclarations) {
    struct Case {
        Json got;
        Strings want;
    } cases[] = {
        {{{"size", 9}}, {"font-size:9pt"}},
        {{{"size", "9.5"}}, {"font-size:9.5pt"}},
        // A size that already carries its unit gets no second one.
        {{{"size", "12pt"}}, {"font-size:12pt"}},
        {{{"size", "1.2em"}}, {"font-size:1.2em"}},
        {{{"fill", "#eee"}}, {"background:#eee", "-webkit-print-color-adjust:exact", "print-color-adjust:exact"}},
        {{{"ink", ""}, {"weight", nullptr}, {"align", 0}}, {}},
        {{{"bl", "1px solid #000"}, {"bt", "2px dotted red"}, {"text", "x"}, {"padding", "1mm"}},
         {"padding:1mm", "border-top:2px dotted red", "border-left:1px solid #000"}},
        {{{"style", "italic"}, {"font", "'Segoe UI', Arial"}}, {"font-family:'Segoe UI', Arial", "font-style:italic"}},
        // Values are cleaned again where they are written: nothing can end the declaration.
        {{{"ink", "red; background:url(x)"}, {"fill", "url(javascript:x)"}, {"weight", "bold}"}, {"align", "EXPRESSION"}},
         {}},
        {{{"ink", std::string(60, 'a')}}, {"color:" + std::string(40, 'a')}},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::cell_css(c.got), c.want) << c.got.dump();

    // An override smuggling a quote into the attribute is written escaped.
    EXPECT_EQ(cell_html("<tr><td>x</td></tr>", {{"0", {{"font", "\"><img src=x onerror=alert(1)>"}}}}),
              "<tr><td data-cell=\"0\" data-rc=\"r0c0\">x</td></tr>");
    EXPECT_EQ(cell_html("<tr><td>x</td></tr>", {{"0", {{"font", "\"A\" B"}}}}),
              "<tr><td style=\"font-family:&quot;A&quot; B\" data-cell=\"0\" data-rc=\"r0c0\">x</td></tr>");
}

// The first row's a spans columns 0 and 1, so b sits at r0c2. In the 1 by 2 merge below, a then
// covers r1c0, so c is removed, while b keeps its scanned address r0c2 and d and e keep ordinals 3
// and 4.
TEST(CellHtml, MergeSpans) {
    const std::string row = R"(<tr><td colspan="2">a</td><td>b</td></tr><tr><td>c</td><td>d</td><td>e</td></tr>)";
    // 2 by 2 on a cell without spans; a merge back to the scanned spans writes no attribute.
    EXPECT_EQ(cell_html("<tr><td>a</td></tr>", nullptr, nullptr, Json::array({{{"at", "0"}, {"cols", 2}, {"rows", 2}}})),
              R"(<tr><td colspan="2" rowspan="2" data-cell="0" data-rc="r0c0">a</td></tr>)");
    // A merge equal to the cell's scanned spans, here 2 by 1, gives the same text as no merge.
    EXPECT_EQ(cell_html(row, nullptr, nullptr, Json::array({{{"at", "0"}, {"cols", 2}, {"rows", 1}}})),
              cell_html(row));
    // The merge's spans replace the cell's own: 1 by 2 makes a two-column cell one column wide.
    EXPECT_EQ(cell_html(row, nullptr, nullptr, Json::array({{{"at", "0"}, {"cols", 1}, {"rows", 2}}})),
              R"(<tr><td rowspan="2" data-cell="0" data-rc="r0c0">a</td><td data-cell="1" data-rc="r0c2">b</td></tr>)"
              R"(<tr><td data-cell="3" data-rc="r1c1">d</td><td data-cell="4" data-rc="r1c2">e</td></tr>)");
    // A count past the bound is held to it, stored as the reader stores it (unsigned, here even
    // past the signed range) or as built here (signed).
    const std::string held = R"(<tr><td colspan="1048576" data-cell="0" data-rc="r0c0">a</td></tr>)";
    // 18446744073709551615 is the largest 64-bit unsigned value. Like 1048577 below, one past the
    // bound, it is written as colspan 1048576.
    const Json read = common::parse_json(R"([{"at": "0", "cols": 18446744073709551615, "rows": 1}])");
    ASSERT_TRUE(read[0]["cols"].is_number_unsigned());
    EXPECT_EQ(cell_html("<tr><td>a</td></tr>", nullptr, nullptr, read), held);
    const Json built = Json::array({{{"at", "0"}, {"cols", 1048577}, {"rows", 1}}});
    EXPECT_EQ(cell_html("<tr><td>a</td></tr>", nullptr, nullptr, built), held);
}
