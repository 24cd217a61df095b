// The form renderer beside its steps written out in Python (reference_render.py, with the
// reference's own regular expressions): scanned cells, cell overrides and merges, page plans
// and whole booklets must agree byte for byte.
#include <gtest/gtest.h>

#include <random>

#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/sheetlayout/render_fixture.hpp"
#include "tests/support/support.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

// Runs the reference on a list of jobs and answers its list of results.
Json reference(const Json& jobs) {
    // The two reference sources are joined into one program, sanitize first, and run once with
    // every job as JSON on its input, so each test starts the interpreter only once; the size
    // check flags a reference that answers more or fewer results than it was given.
    const std::string dir = std::string(KALVORO_TEST_DATA) + "/sheetlayout/";
    std::string code = testsupport::read_bytes(dir + "reference_sanitize.py") + "\n" +
                       testsupport::read_bytes(dir + "reference_render.py");
    Json out = Json::parse(testsupport::python(code, jobs.dump()));
    EXPECT_EQ(out.size(), jobs.size());
    return out;
}

// Where two texts part, with some context.
std::string first_difference(const std::string& got, const std::string& want) {
    // Stops at the first byte where the texts differ, or at the end of the shorter one. The
    // context starts up to 200 bytes earlier and shows 400 bytes from there. For example, a
    // difference at byte 1000 shows bytes 800 to 1199 of each. Because from never exceeds i, and i
    // never exceeds either length, substr cannot go out of range.
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    std::size_t from = i > 200 ? i - 200 : 0;
    return "at byte " + std::to_string(i) + "\n got ..." + got.substr(from, 400) + "\nwant ..." + want.substr(from, 400);
}

// Turns scanned cells into records under the field names the reference answers with, so a whole
// list compares in one equality. The text fields are copied into std::string before they go into
// the JSON.
Json scanned(const std::vector<detail::ScannedCell>& recs) {
    Json out = Json::array();
    for (const auto& r : recs)
        out.push_back({{"ord", r.ord}, {"row", r.row}, {"col", r.col}, {"cs", r.cs}, {"rs", r.rs},
                       {"tag", std::string(r.tag)}, {"attrs", std::string(r.attrs)}, {"body", std::string(r.body)},
                       {"anchor", std::string(r.anchor)}});
    return out;
}

// Computes on the C++ side everything the reference is handed for a booklet, rather than leaving
// it to the reference. That is the normalised layout, each block's style per sheet, each pupil's
// table per domain, the CSS prefix and the file name.
Json booklet_job(const Json& payload, const Json& raw_layout) {
    Json layout = normalize(raw_layout);
    // A layout that normalize rejects answers null and falls back to the standard design, which is
    // what the "no layout at all" case relies on.
    if (layout.is_null()) layout = default_layout();
    Json styles = Json::array();
    for (const Json& sh : sheets(layout)) {
        Json row = Json::array();
        for (const Json& b : sh["blocks"]) row.push_back(block_style(b));
        styles.push_back(row);
    }
    const Json periods = printdocs::detail::periods(payload);
    Json tables = Json::array();
    for (const Json& pupil : payload["pupils"]) {
        Json row = Json::array();
        for (const Json& d : payload["domains"]) row.push_back(printdocs::detail::domain_table(pupil, d, periods));
        tables.push_back(row);
    }
    Json scratch;
    return {{"kind", "booklet"},
            {"payload", payload},
            {"layout", layout},
            {"styles", styles},
            {"tables", tables},
            {"prefix", printdocs::PRINT_CSS + css(layout)},
            {"file_name", printdocs::file_name_for(detail::text_names(payload["pupils"][0], scratch), payload["section"])}};
}

}  // namespace

// Builds 1500 random strings of 1 to 20 pieces. Even ones are scanned as lines and odd ones as
// cells, and the same parity picks the mode in the job and the function on the C++ side. Only the
// first five mismatches are printed, but every one is counted.
TEST(RenderReference, ScanningAgreesWithThePatternsOnRandomMarkup) {
    // Pieces at the patterns' edges: names in other cases, white space before and inside tags,
    // quotes with ">" inside, unclosed elements, nested spans and divs, span attributes.
    const char* pieces[] = {"<tr>", "<TR class=\"x\">", "<tr\n>", "</tr>", "</TR>", "<tra>", "<td>", "<TD ",
                            "<th>", "</td>", "</Td>", "</th>", "<td colspan=\"2\">", "<td rowspan=3>",
                            "<th COLSPAN= '0'>", "<td rowspan=\"99\" colspan=\"2\">", "<td data-a=\"a:1\">",
                            "<td DATA-A='b'>", "<span data-a=\"x\">", "<span>", "</span>", "</span >", "<div data-a='y>z'>",
                            "<div class=\"q>\" data-a=\"w\">", "</div>", "<DIV data-a=\"u\" data-a=\"v\">", "<span\tdata-a=''>",
                            "<spanx data-a=\"n\">", "text", " ", ">", "<", "\"", "'", "data-a=\"k\"", "\xc2\xa0",
                            "<td\xc2\xa0" "colspan=2>", "\xd9\xa3"};
    // A fixed seed makes every run draw the same inputs, so a failure can be repeated.
    std::mt19937 rng(12);
    Json jobs = Json::array();
    std::vector<std::string> inputs;
    for (int n = 0; n < 1500; ++n) {
        std::string s;
        // len lies in 1..20.
        int len = 1 + static_cast<int>(rng() % 20);
        for (int k = 0; k < len; ++k) s += pieces[rng() % std::size(pieces)];
        inputs.push_back(s);
        jobs.push_back({{"kind", "scan"}, {"mode", n % 2 ? "cells" : "lines"}, {"inner", s}});
    }
    Json want = reference(jobs);
    int differ = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Json got = scanned(i % 2 ? detail::scan_cells(inputs[i]) : detail::scan_lines(inputs[i]));
        // ++differ runs only on a mismatch, so the count stays exact while the printing stops
        // after five.
        if (got != want[i] && ++differ <= 5) ADD_FAILURE() << inputs[i] << "\n got " << got.dump() << "\nwant " << want[i].dump();
    }
    EXPECT_EQ(differ, 0);
}

// Each inner markup is every content block of pupil 3, two domain tables side by side, and a small
// hand-written table with a rowspan and a colspan. Each gets 12 random sets of overrides and
// merges, and both the HTML and the report must match.
TEST(RenderReference, CellOverridesAndMergesAgree) {
    const Json payload = renderfixture::odd_payload(3);
    const Json& pupil = payload["pupils"][3];
    Json periods = printdocs::detail::periods(payload);
    Json summaries = pupil["summaries"];
    // The context holds pointers, so periods and summaries live in locals that outlive ctx.
    RenderContext ctx{&payload["school"], &payload["section"], &pupil, &periods, &payload["domains"], &summaries, true,
                      "Page 1"};
    std::vector<std::string> inners;
    for (auto t : CONTENT_BLOCKS) inners.push_back(detail::content(t, ctx));
    inners.push_back(printdocs::detail::domain_table(pupil, payload["domains"][0], periods) +
                     printdocs::detail::domain_table(pupil, payload["domains"][3], periods));
    inners.push_back("<table><tr><td rowspan=\"2\">a</td><td>b</td><td>c</td></tr><tr><td>d</td><td>e</td></tr>"
                     "<tr><td colspan=\"3\" data-a=\"x:y\">f</td></tr></table>");

    // Overrides and merges drawn from the addresses the blocks have, and some they lack.
    const char* addresses[] = {"0", "1", "3", "7", "12", "r0c0", "r0c1", "r1c0", "r1c1", "r2c0", "r2c2", "r3c1",
                               "hdr:school", "cov:title", "sum:head/bosy", "sum:dom:gm/bosy:raw", "leg:0/range",
                               "int:head/2", "dom:gm/0/t", "dom:rl/total", "x:y", "nowhere", "r99c0"};
    // The values mix markup, unclosed tags, empty text, bare strings and style values carrying
    // semicolons or url(...).
    const Json values[] = {Json{{"text", "<b>New</b> text"}}, Json{{"fill", "#eee"}, {"size", "10"}},
                           Json{{"size", "11pt"}, {"ink", "red"}, {"bl", "1px solid #000"}},
                           Json{{"text", ""}}, Json("plain"), Json{{"font", "url(x)"}, {"weight", "bold; color:red"}},
                           Json{{"align", "center"}, {"style", "italic"}, {"padding", "2mm"}},
                           Json("</td></span></div><b><i>open"), Json{{"text", "<ul><li>a<li>b</div>"}}};
    std::mt19937 rng(5);
    // pick(n) answers a value in 0..n-1.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    Json jobs = Json::array();
    struct Case {
        std::string inner;
        Json overrides, merges;
    };
    std::vector<Case> cases;
    for (const auto& inner : inners)
        for (int n = 0; n < 12; ++n) {
            Json ov = Json::object(), merges = Json::array();
            // Adds 0 to 3 overrides. A repeated address overwrites the earlier one, so the object
            // may hold fewer entries.
            for (std::size_t k = pick(4); k > 0; --k) ov[addresses[pick(std::size(addresses))]] = values[pick(std::size(values))];
            // Adds 0 to 2 merges, each spanning 1 to 3 columns and 1 to 3 rows.
            for (std::size_t k = pick(3); k > 0; --k)
                merges.push_back({{"at", addresses[pick(std::size(addresses))]},
                                  {"cols", 1 + static_cast<int>(pick(3))},
                                  {"rows", 1 + static_cast<int>(pick(3))}});
            cases.push_back({inner, ov, merges});
            jobs.push_back({{"kind", "cells"}, {"inner", inner}, {"overrides", ov}, {"merges", merges}, {"report", true}});
        }
    Json want = reference(jobs);
    int differ = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> report;
        std::string html = cell_html(cases[i].inner, cases[i].overrides, &report, cases[i].merges);
        if ((html != want[i]["html"] || Json(report) != want[i]["report"]) && ++differ <= 3)
            ADD_FAILURE() << jobs[i].dump() << "\n" << first_difference(html, want[i]["html"])
                          << "\nreport " << Json(report).dump() << " want " << want[i]["report"].dump();
    }
    EXPECT_EQ(differ, 0);
}

// The loops give 4 layouts × 3 period settings (none, two, three) × 2 domain lists, which is 24
// jobs. args keeps the normalised layout, the domains and the periods in that order, so the C++
// calls see exactly what the reference saw.
TEST(RenderReference, PagePlansAgree) {
    const Json domains = printfixture::domains({13, 11, 27, 5, 8, 21, 24});
    const Json two = printfixture::payload(1, {1}, 2)["periods"];
    const Json three = printfixture::payload(1, {1}, 3)["periods"];
    Json layouts = Json::array({default_layout(), division_landscape_layout(), renderfixture::everything_layout()});
    Json standard_once = default_layout();
    // With its checklist sheet set not to repeat, the standard design covers the overflow path of
    // the plan.
    standard_once["sheets"][2]["repeat"] = false;
    layouts.push_back(standard_once);
    Json jobs = Json::array();
    std::vector<Json> args;
    for (const Json& l : layouts)
        for (const Json& periods : {Json(), two, three})
            for (const Json& doms : {domains, printfixture::domains({40, 2, 30})}) {
                Json normal = normalize(l);
                jobs.push_back({{"kind", "plan"}, {"layout", normal}, {"domains", doms}, {"periods", periods}});
                args.push_back({normal, doms, periods});
            }
    Json want = reference(jobs);
    for (std::size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(page_plan(args[i][0], args[i][1], args[i][2]), want[i]["plan"]) << i;
        EXPECT_EQ(assign_domains(args[i][0], args[i][1]), want[i]["assigned"]) << i;
    }
}

TEST(RenderReference, BookletsAgreeByteForByte) {
    struct Case {
        const char* what;
        Json payload, layout;
    };
    Json three_once = printfixture::payload(3, {13, 11, 27}, 2);
    Json draft = renderfixture::odd_payload(2);
    draft["draft"] = "yes";
    draft["paper"] = "landscape";
    Json one = renderfixture::odd_payload(3);
    // Keeps only pupil 1, so this booklet has a single pupil.
    one["pupils"] = Json::array({one["pupils"][1]});
    one["paper"] = "printer";
    std::vector<Case> cases = {
        {"standard design, three pupils", three_once, default_layout()},
        {"landscape design, odd pupils, three periods", renderfixture::odd_payload(3), division_landscape_layout()},
        {"every block, odd pupils, draft", draft, renderfixture::everything_layout()},
        {"every block, one pupil with numbers for names", one, renderfixture::everything_layout()},
        {"no layout at all", three_once, Json("not a layout")},
    };
    Json jobs = Json::array();
    for (const auto& c : cases) jobs.push_back(booklet_job(c.payload, c.layout));
    Json want = reference(jobs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string got = build_booklet(cases[i].payload, cases[i].layout);
        EXPECT_TRUE(got == want[i].get<std::string>()) << cases[i].what << "\n" << first_difference(got, want[i]);
    }
}
