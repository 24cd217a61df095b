// The checklist flow, the page plan, sheet assembly and the template booklet.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/printdocs/fixture.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

// Each search resumes one byte after the last match, so overlapping matches count. For example,
// "aa" is found 3 times in "aaaa".
std::size_t count(const std::string& html, const std::string& part) {
    std::size_t n = 0;
    for (auto at = html.find(part); at != std::string::npos; at = html.find(part, at + 1)) ++n;
    return n;
}

bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

// Builds a domainFlow block at 10,10 measuring 90×200, listing either domain keys or "*". Keys in
// extra replace these defaults, for example h or z.
Json flow(const char* id, Json domains, Json extra = Json::object()) {
    Json b = {{"id", id}, {"type", "domainFlow"}, {"x", 10}, {"y", 10}, {"w", 90}, {"h", 200}, {"domains", domains}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
}

// The result is normalised, so tests see ids and fields as the renderer does.
Json layout_of(Json sheets) { return normalize({{"sheets", sheets}}); }

// The label is the key itself, and a sheet repeats unless told otherwise.
Json sheet_of(const char* key, Json blocks, bool repeat = true) {
    return {{"key", key}, {"label", key}, {"repeat", repeat}, {"blocks", blocks}};
}

// The keys of each domain list of an assignment or a plan group.
std::vector<std::string> keys(const Json& group) {
    std::vector<std::string> out;
    for (const auto& d : group) out.push_back(d["key"]);
    return out;
}

using Keys = std::vector<std::string>;

const Json SEVEN = printfixture::domains({13, 11, 27, 5, 8, 21, 24});

// The rows one page of a flow holds: the most `need` of a second domain that still shares a
// page with an empty one (which needs 3).
std::int64_t capacity(double h, double pt, std::size_t periods, int columns) {
    // Tries a second domain of 0 to 399 items beside an empty one and keeps the last count whose
    // pair still fits one page. The answer is 3 for the empty domain plus items + 3 for the
    // second. For example, 266 mm at 9.5 pt with 2 periods allows 28 items, which gives 34 rows.
    std::int64_t best = 0;
    for (int items = 0; items < 400; ++items) {
        Json a = {{"items", Json::array()}}, b = {{"items", Json(std::vector<int>(static_cast<std::size_t>(items), 0))}};
        if (detail::domain_pages_needed({&a, &b}, periods, h, pt, columns).size() == 1) best = 3 + items + 3;
    }
    return best;
}

std::string booklet(const Json& payload, const Json& layout) { return build_booklet(payload, layout); }

// Answers the exception's message, or "no error". A null layout means the standard design.
std::string error_of(const Json& payload, const Json& layout = nullptr) {
    try {
        build_booklet(payload, layout);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// ---- checklist flow ----

TEST(Flow, AssignsListedDomainsFirstThenTheRest) {
    // A lists gm and fm, and C is a catch-all. B lists fm, which A already took, and sh. D, on the
    // second sheet, lists gm twice and an unknown zz. E is a second catch-all.
    Json layout = layout_of({sheet_of("a", {flow("A", {"gm", "fm"}), flow("C", "*"), flow("B", {"fm", "sh"})}),
                             sheet_of("b", {flow("D", {"gm", "gm", "zz"}), flow("E", "*", {{"z", 0}})})});
    Json got = assign_domains(layout, SEVEN);
    EXPECT_EQ(keys(got["A"]), (Keys{"gm", "fm"}));
    EXPECT_EQ(keys(got["B"]), (Keys{"sh"}));
    EXPECT_EQ(keys(got["D"]), (Keys{}));  // gm was claimed by A
    EXPECT_EQ(keys(got["C"]), (Keys{"rl", "el", "cg", "se"}));
    EXPECT_EQ(keys(got["E"]), (Keys{}));  // a second catch-all gets nothing, whatever its z
    std::vector<std::string> order;
    for (const auto& [id, v] : got.items()) order.push_back(id);
    // Blocks that list domains come first in sheet order, then the catch-alls, and the answer
    // keeps that insertion order.
    EXPECT_EQ(order, (Keys{"A", "B", "D", "C", "E"}));

    Json twice = layout_of({sheet_of("a", {flow("A", {"gm", "gm", "zz"})})});
    // Only other blocks' claims exclude a domain, so a key repeated in one block appears twice,
    // while the unknown zz is dropped.
    EXPECT_EQ(keys(assign_domains(twice, SEVEN)["A"]), (Keys{"gm", "gm"}));
    // A layout without flows answers an empty object.
    EXPECT_EQ(assign_domains(layout_of({sheet_of("a", {{{"id", "t"}, {"type", "text"}}})}), SEVEN), Json::object());
}

TEST(Flow, BlocksSharingAnIdKeepTheirOwnDomains) {
    // Ids that only differ after their 48th character become one id when normalised.
    const std::string long_id(48, 'f');
    Json layout = layout_of({sheet_of("a", {flow((long_id + "-one").c_str(), {"gm"})}),
                             sheet_of("b", {flow((long_id + "-two").c_str(), "*")}),
                             sheet_of("c", {flow((long_id + "-three").c_str(), {"fm"})})});
    // Per block, in sheet order: the first takes gm, the third takes fm, and the catch-all takes
    // the 5 remaining domains.
    auto flows = detail::assign_flows(layout, SEVEN);
    ASSERT_EQ(flows.size(), 3u);
    EXPECT_EQ(flows[0].domains.size(), 1u);
    EXPECT_EQ(flows[1].domains.size(), 5u);
    EXPECT_EQ(flows[2].domains.size(), 1u);
    // By id the blocks share one entry, the later assignment winning.
    EXPECT_EQ(assign_domains(layout, SEVEN).size(), 1u);

    // Printed, every domain's table appears once per pupil: none lost, none doubled.
    Json payload = printfixture::payload(2, {13, 11, 27, 5, 8, 21, 24}, 2);
    // Two pupils, so each domain's name cell must appear exactly twice.
    std::string html = booklet(payload, layout);
    for (const char* k : printfixture::DOMAIN_KEYS)
        EXPECT_EQ(count(html, std::string("data-a=\"dom:") + k + "/name\""), 2u) << k;
}

// Three periods fit fewer rows than two (30 against 34), and no periods counts like two. Smaller
// type fits more (43 at 7.5 pt). Two columns double the rows (68), but three columns on a 40 mm
// page give 15 rather than 3 × 6.
TEST(Flow, CapacityOfAPage) {
    struct Case {
        double h, pt;
        std::size_t periods;
        int columns;
        std::int64_t rows;
    } cases[] = {{266, 9.5, 2, 1, 34}, {266, 9.5, 3, 1, 30}, {266, 7.5, 2, 1, 43}, {40, 9.5, 2, 1, 6},
                 {40, 9.5, 2, 3, 15},  {266, 9.5, 0, 1, 34}, {266, 9.5, 2, 2, 68}};
    for (const auto& c : cases)
        EXPECT_EQ(capacity(c.h, c.pt, c.periods, c.columns), c.rows) << c.h << " mm, " << c.pt << " pt, " << c.periods
                                                                     << " periods, " << c.columns << " columns";
}

TEST(Flow, DomainsFillPagesWithoutSplitting) {
    // The group holds pointers into doms, which lives for the whole call. Every page measures 266
    // mm at 9.5 pt.
    auto pages = [](const std::vector<int>& sizes, std::size_t periods) {
        Json doms = printfixture::domains(sizes);
        detail::DomainGroup group;
        for (const auto& d : doms) group.push_back(&d);
        std::vector<std::size_t> out;
        for (const auto& page : detail::domain_pages_needed(group, periods, 266, 9.5)) out.push_back(page.size());
        return out;
    };
    using Sizes = std::vector<std::size_t>;
    // With 3 periods the page holds 30 rows, and 16 + 17 = 33 rows need two pages.
    EXPECT_EQ(pages({13, 14}, 3), (Sizes{1, 1}));
    EXPECT_EQ(pages({13, 11}, 3), (Sizes{2}));  // 16 + 14 fills 30 rows exactly
    // With 2 periods the page holds 34 rows. A 43-row domain takes a page to itself and is never
    // split, and the small domain goes to the next page.
    EXPECT_EQ(pages({40, 2}, 2), (Sizes{1, 1}));
    EXPECT_EQ(pages({2, 40, 2}, 2), (Sizes{1, 1, 1}));
    // No domains give no pages.
    EXPECT_EQ(pages({}, 2), (Sizes{}));
}

TEST(Flow, TypeSizeAndColumns) {
    const Json theme = {{"base", 9.5}};
    struct Case {
        Json size;
        double pt;
    } cases[] = {{3, 4.0}, {20, 13.0}, {"abc", 9.5}, {nullptr, 9.5}, {"10", 10.0}, {"10pt", 9.5}, {7.25, 7.25}};
    for (const auto& c : cases) EXPECT_EQ(flow_pt({{"style", {{"size", c.size}}}}, theme), c.pt) << c.size;
    EXPECT_EQ(flow_pt({{"id", "f"}}, theme), 9.5);

    const std::string one = "<table class=\"dom\"><tr><td>a</td></tr></table>";
    // A single table stays unwrapped even when columns are asked for. Only two or more tables with
    // more than one column get the column div.
    EXPECT_EQ(detail::flow_wrap({{"columns", 2}}, one), one);
    EXPECT_EQ(detail::flow_wrap({{"columns", 2}}, one + one),
              "<div class=\"flowcols\" style=\"column-count:2\">" + one + one + "</div>");
    EXPECT_EQ(detail::flow_wrap({{"columns", 1}}, one + one), one + one);
    EXPECT_EQ(detail::flow_wrap(Json::object(), one + one), one + one);
}

// ---- page plan ----

TEST(PagePlan, StandardDesign) {
    // With the default capacity of 34 rows, gm and fm take 16 + 14 = 30 rows, and sh adds 30 more,
    // so it moves to a second checklist page.
    Json plan = page_plan(default_layout(), printfixture::domains({13, 11, 27}));
    ASSERT_EQ(plan.size(), 4u);
    struct Want {
        const char* key;
        std::int64_t index, total;
        Json flow;
        Keys group;
        const char* label;
    } want[] = {{"cover", 0, 1, nullptr, {}, "Cover"},
                {"profile", 0, 1, nullptr, {}, "Profile & Summary"},
                {"domains", 0, 2, "d-flow", {"gm", "fm"}, "Checklist page 1 of 2"},
                {"domains", 1, 2, "d-flow", {"sh"}, "Checklist page 2 of 2"}};
    for (std::size_t i = 0; i < 4; ++i) {
        const Json& e = plan[i];
        EXPECT_EQ(e["key"], want[i].key);
        EXPECT_EQ(e["index"], want[i].index);
        EXPECT_EQ(e["total"], want[i].total);
        EXPECT_EQ(e["flowId"], want[i].flow);
        if (want[i].flow.is_null()) EXPECT_TRUE(e["group"].is_null());
        else EXPECT_EQ(keys(e["group"]), want[i].group);
        EXPECT_TRUE(e["overflow"].is_null());
        // pageNo counts from 1 across the whole plan, while index and total count within one
        // sheet.
        EXPECT_EQ(e["pageNo"], i + 1);
        EXPECT_EQ(e["totalPages"], 4);
        EXPECT_EQ(e["pageLabel"], want[i].label);
    }
    std::vector<std::string> order;
    // Every entry carries the same keys in this fixed order.
    for (const auto& [k, v] : plan[0].items()) order.push_back(k);
    EXPECT_EQ(order, (Keys{"key", "label", "index", "total", "flowId", "group", "overflow", "pageNo", "totalPages",
                           "pageLabel"}));
}

TEST(PagePlan, NonRepeatingSheetRecordsItsOverflow) {
    Json layout = default_layout();
    // The checklist sheet now prints once, and the page records what would have needed more pages.
    layout["sheets"][2]["repeat"] = false;
    Json domains = printfixture::domains({13, 11, 27});
    Json plan = page_plan(layout, domains);
    ASSERT_EQ(plan.size(), 3u);
    const Json& page = plan[2];
    EXPECT_TRUE(page["group"].is_null());
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["pageLabel"], "Checklist");
    const Json& o = page["overflow"];
    EXPECT_EQ(o["blockId"], "d-flow");
    // holds is the 3 assigned domains, fits is the 2 that fit one page, and groups is the split
    // the plan would have made.
    EXPECT_EQ(o["holds"], 3);
    EXPECT_EQ(o["fits"], 2);
    EXPECT_EQ(o["pages"], 2);
    EXPECT_EQ(o["groups"], Json::array({Json::array({domains[0], domains[1]}), Json::array({domains[2]})}));
}

TEST(PagePlan, SheetsWithoutFlowsOrBlocks) {
    // "nothing" lists only an unknown key and still prints a page with an empty group. "text" has
    // no flow, so flowId and group are null.
    Json layout = layout_of({
        sheet_of("nothing", {flow("f", {"zz"})}),
        sheet_of("text", {{{"id", "t"}, {"type", "text"}, {"text", "x"}}}),
        sheet_of("empty", Json::array()),
        // Paginated by the first flow in stored order, though the second lies lower.
        sheet_of("two", {flow("first", {"gm", "fm", "sh"}, {{"h", 266}, {"z", 9}}), flow("second", "*", {{"z", 0}})}),
    });
    Json plan = page_plan(layout, SEVEN, printfixture::payload(1, {1}, 3)["periods"]);
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(plan[0]["group"], Json::array());
    EXPECT_EQ(plan[0]["flowId"], "f");
    EXPECT_TRUE(plan[1]["flowId"].is_null());
    EXPECT_TRUE(plan[1]["group"].is_null());
    EXPECT_EQ(plan[2]["key"], "two");  // the sheet without blocks prints no page
    EXPECT_EQ(plan[2]["flowId"], "first");
    // Three periods: 30 rows, so gm and fm (16 + 14) fill the first page.
    EXPECT_EQ(keys(plan[2]["group"]), (Keys{"gm", "fm"}));
    EXPECT_EQ(keys(plan[3]["group"]), (Keys{"sh"}));
    // The label is built from the sheet's own label, here "two".
    EXPECT_EQ(plan[3]["pageLabel"], "two page 2 of 2");

    // No periods: two periods' capacity; a layout that is not a record plans the standard design.
    EXPECT_EQ(keys(page_plan(layout, SEVEN)[2]["group"]), (Keys{"gm", "fm"}));
    // A layout that is not a record plans like the standard design. Without domains, the checklist
    // sheet still plans one page, giving 3 entries.
    EXPECT_EQ(page_plan(Json::array(), SEVEN), page_plan(default_layout(), SEVEN));
    EXPECT_EQ(page_plan(default_layout()).size(), 3u);
}

// ---- sheet assembly ----

namespace {

// Holds one pupil, one 3-item domain and two periods. The contexts it builds point into its
// members, so a Drawn must outlive them.
struct Drawn {
    Json payload = printfixture::payload(1, {3}, 2);
    Json periods = printdocs::detail::periods(payload);
    Json summaries = payload["pupils"][0]["summaries"];

    RenderContext ctx(bool draft = false) const {
        return {&payload["school"], &payload["section"], &payload["pupils"][0], &periods, &payload["domains"],
                &summaries, draft, "Page"};
    }
};

std::vector<std::string> drawn_ids(const std::string& html) {
    std::vector<std::string> out;
    // Lists every data-id value in document order. The offset of 9 skips the `data-id="` marker
    // itself.
    for (auto at = html.find("data-id=\""); at != std::string::npos; at = html.find("data-id=\"", at + 1)) {
        at += 9;
        out.push_back(html.substr(at, html.find('"', at) - at));
    }
    return out;
}

}  // namespace

TEST(Sheet, StackingOrderAndPages) {
    Json layout = layout_of({sheet_of("s", {
                                               {{"id", "k1"}, {"type", "text"}, {"z", 5}},
                                               {{"id", "k2"}, {"type", "box"}, {"z", 1}},
                                               {{"id", "k3"}, {"type", "image"}, {"z", 5}},
                                               {{"id", "first"}, {"type", "line"}, {"show", "first"}, {"z", 0}},
                                               {{"id", "last"}, {"type", "line"}, {"show", "last"}, {"z", 0}},
                                           })});
    const Json& sh = sheets(layout)[0];
    Drawn d;
    auto ids = [&](std::int64_t index, std::int64_t total) { return drawn_ids(detail::sheet(sh, layout, d.ctx(), {}, index, total)); };
    // Blocks are drawn by ascending z, and equal z keeps stored order (k1 before k3). "first"
    // appears only on index 0 and "last" only on the final index, so a single page shows both.
    EXPECT_EQ(ids(0, 3), (Keys{"first", "k2", "k1", "k3"}));
    EXPECT_EQ(ids(1, 3), (Keys{"k2", "k1", "k3"}));
    EXPECT_EQ(ids(2, 3), (Keys{"last", "k2", "k1", "k3"}));
    EXPECT_EQ(ids(0, 1), (Keys{"first", "last", "k2", "k1", "k3"}));
    EXPECT_EQ(drawn_ids(detail::sheet(sh, layout, d.ctx())), ids(0, 1));

    std::string html = detail::sheet(sh, layout, d.ctx());
    EXPECT_TRUE(has(html, R"(<div class="blk free-text" data-id="k1" data-type="text" style=")"));
    EXPECT_TRUE(has(html, R"(<div class="blk" data-id="k2" data-type="box" style=")"));
    EXPECT_TRUE(has(html, R"(<div class="blk is-image" data-id="k3" data-type="image" style=")"));
    // rfind with a start of 0 is a starts-with test: the first block opens the sheet with no mark
    // ahead of it.
    EXPECT_EQ(html.rfind(R"(<div class="sheet"><div class="blk")", 0), 0u);
    EXPECT_EQ(detail::sheet(sh, layout, d.ctx(true)).rfind(R"(<div class="sheet"><div class="draft-mark">)", 0), 0u);
}

TEST(Sheet, FlowsFieldsAndEscapedIds) {
    Json layout = layout_of({sheet_of("s", {
                                               flow("f\"<x", "*"),
                                               {{"id", "fld"}, {"type", "field"}, {"field", "pupil.sex"}},
                                           })});
    const Json& sh = sheets(layout)[0];
    Drawn d;
    const Json& b = sh["blocks"][0];
    // The id is HTML-escaped. A flow with no table prints an empty div whose style is exactly
    // block_style's.
    EXPECT_TRUE(has(detail::sheet(sh, layout, d.ctx()),
                    R"(<div class="blk" data-id="f&quot;&lt;x" data-type="domainFlow" style=")" + block_style(b) +
                        R"("></div>)"));
    std::string table = printdocs::detail::domain_table(d.payload["pupils"][0], d.payload["domains"][0], d.periods);
    // Given a table, the flow's cells carry an ordinal and a row-column address, and the field
    // prints the pupil's value under its bound name.
    std::string html = detail::sheet(sh, layout, d.ctx(), {table});
    EXPECT_TRUE(has(html, "data-cell=\"0\" data-rc=\"r0c0\""));
    EXPECT_TRUE(has(html, R"(<div class="blk is-field" data-id="fld" data-type="field" style=")"));
    EXPECT_TRUE(has(html, R"(<span class="fld" data-bind="sex">Female</span>)"));
}

TEST(Sheet, CollectsStaleAddressesOncePerBlock) {
    // "0" is found in the summary table and "r9c9" is not. Field and text blocks report nothing
    // here.
    Json cells = {{"r9c9", {{"fill", "#eee"}}}, {"0", {{"fill", "#eee"}}}};
    Json layout = layout_of({sheet_of("s", {
                                               {{"id", "sum"}, {"type", "summaryTable"}, {"cells", cells}},
                                               {{"id", "fld"}, {"type", "field"}, {"cells", cells}},
                                               {{"id", "txt"}, {"type", "text"}, {"cells", cells}},
                                               flow("flow", "*", {{"cells", cells}, {"merges", Json::array({{{"at", "x"}, {"cols", 2}}})}}),
                                           })});
    const Json& sh = sheets(layout)[0];
    Drawn d;
    detail::StaleMap stale;
    detail::sheet(sh, layout, d.ctx(), {}, 0, 2, &stale);
    // Both calls fill one map, yet "r9c9" for sum stays listed once.
    detail::sheet(sh, layout, d.ctx(), {}, 1, 2, &stale);
    // The flow printed no table here, so nothing in it was read and nothing is reported.
    EXPECT_EQ(stale, (detail::StaleMap{{"sum", {"r9c9"}}}));
    std::string table = printdocs::detail::domain_table(d.payload["pupils"][0], d.payload["domains"][0], d.periods);
    // Tables go by block position, so the flow, as the fourth block, gets the table. It then
    // reports "r9c9" and the unknown merge address "x", but not "0".
    detail::sheet(sh, layout, d.ctx(), {"", "", "", table}, 0, 1, &stale);
    EXPECT_EQ(stale, (detail::StaleMap{{"sum", {"r9c9"}}, {"flow", {"r9c9", "x"}}}));
}

// ---- template booklet ----

TEST(Booklet, RefusesThePupilsBeforeTheDomains) {
    // Missing or empty pupils are reported before the domains are looked at. With a pupil present,
    // empty and missing domains give the same message. A payload that is not a record throws
    // TypeError.
    Json payload = {{"school", Json::object()}};
    EXPECT_EQ(error_of(payload), "There is no pupil to print.");
    payload["pupils"] = Json::array();
    payload["domains"] = Json::array();
    EXPECT_EQ(error_of(payload), "There is no pupil to print.");
    payload["pupils"] = Json::array({Json::object()});
    EXPECT_EQ(error_of(payload), "The checklist could not be read.");
    payload.erase("domains");
    EXPECT_EQ(error_of(payload), "The checklist could not be read.");
    EXPECT_THROW(build_booklet(Json::array(), nullptr), common::TypeError);
}

TEST(Booklet, RecordsOfTheWrongKind) {
    // Each message names the field and its actual kind. Pupils are numbered from 1, with their
    // name where one can be read.
    Json payload = printfixture::payload(2, {3}, 2);
    Json p = payload;
    p["school"] = "SIES";
    EXPECT_EQ(error_of(p), "The school header is text, not a record.");
    p = payload;
    p["pupils"][1] = "Juana";
    EXPECT_EQ(error_of(p), "Pupil 2 of the list is text, not a record.");
    p = payload;
    p["pupils"][1]["father"] = 5;
    EXPECT_EQ(error_of(p), "The father of pupil 2 (Dela Cruz 1, Juana S.) is a number, not a record.");
    p = payload;
    p["pupils"][0]["summaries"] = Json::array({1});
    EXPECT_EQ(error_of(p), "The assessment results of pupil 1 (Dela Cruz 0, Juana S.) is a list, not a record.");
    p = payload;
    p["domains"][0]["items"] = "many";
    EXPECT_EQ(error_of(p), "The item list of checklist domain 1 is text, not a list.");
    // The school's address is the school's, not the first pupil's.
    p = payload;
    p["school"]["address"] = 12;
    EXPECT_EQ(error_of(p), "The school address is a number, not text.");

    // A pupil's text value of another kind prints its text form.
    p = payload;
    // A number given as a name prints as its text, and a number for handedness is accepted as
    // well.
    p["pupils"][1]["lastName"] = 404;
    p["pupils"][1]["handedness"] = 1;
    std::string html = booklet(p, nullptr);
    EXPECT_TRUE(has(html, R"(<span class="fill">Juana Sample 404</span>)"));
}

TEST(Booklet, MissingOrBrokenLayoutPrintsTheStandardDesign) {
    Json payload = printfixture::payload(2, {13, 11, 27}, 2);
    const std::string standard = booklet(payload, default_layout());
    // Null, text and a list all print byte for byte what the standard design prints.
    for (const Json& layout : {Json(), Json("text"), Json::array({1, 2})}) EXPECT_EQ(booklet(payload, layout), standard);
}

TEST(Booklet, TitleComment) {
    Json payload = printfixture::payload(1, {3}, 2);
    // With one pupil, the title comment is that pupil's file name. With two it comes from the
    // section name, HTML-escaped, and without a section it uses "Section".
    EXPECT_TRUE(has(booklet(payload, nullptr),
                    "<!-- " + printdocs::file_name_for(payload["pupils"][0], payload["section"]) + " --><div class=\"sheet\">"));
    payload = printfixture::payload(2, {3}, 2);
    payload["section"]["name"] = "K1 & K2";
    EXPECT_TRUE(has(booklet(payload, nullptr), "<!-- K1 &amp; K2 - VUV Checklists -->"));
    payload.erase("section");
    EXPECT_TRUE(has(booklet(payload, nullptr), "<!-- Section - VUV Checklists -->"));
}

TEST(Booklet, EveryPlannedPageOfEveryPupilInOrder) {
    Json payload = printfixture::payload(3, {13, 11, 27}, 2);
    std::string html = booklet(payload, default_layout());
    const Json layout = normalize(default_layout());
    // The booklet opens with the print CSS, the layout's CSS and the page rule, then the title
    // comment.
    EXPECT_EQ(html.rfind(printdocs::PRINT_CSS + css(layout) + page_css(layout) + "<!-- ", 0), 0u);
    // Each sheet starts with its lowest first block: cover, profile, checklist twice, per pupil.
    std::vector<std::string> firsts;
    // Takes the first data-id after each sheet opening. The standard design gives four sheets per
    // pupil: cover, profile and two checklist pages.
    for (auto at = html.find("<div class=\"sheet\">"); at != std::string::npos; at = html.find("<div class=\"sheet\">", at + 1)) {
        auto id = html.find("data-id=\"", at) + 9;
        firsts.push_back(html.substr(id, html.find('"', id) - id));
    }
    Keys one = {"c-head", "p-id", "d-flow", "d-flow"};
    Keys all;
    for (int i = 0; i < 3; ++i) all.insert(all.end(), one.begin(), one.end());
    EXPECT_EQ(firsts, all);
    EXPECT_LT(html.find("Dela Cruz 0"), html.find("Dela Cruz 1"));
    EXPECT_LT(html.find("Dela Cruz 1"), html.find("Dela Cruz 2"));
    EXPECT_EQ(count(html, "Checklist page 2 of 2"), 3u);
}

TEST(Booklet, PaperSetsThePageRuleOnly) {
    Json payload = printfixture::payload(1, {3}, 2);
    payload["paper"] = "printer";
    // "printer" sets only the margin. "landscape" adds the size rule, yet the sheets keep their
    // portrait 210×297 mm size.
    EXPECT_TRUE(has(booklet(payload, nullptr), "<style>@page { margin: 0; }</style><!-- "));
    payload["paper"] = "landscape";
    std::string html = booklet(payload, nullptr);
    EXPECT_TRUE(has(html, "<style>@page { size: A4 landscape; margin: 0; }</style><!-- "));
    EXPECT_TRUE(has(html, "width: 210mm; height: 297mm;"));
    payload["paper"] = "A3";
    // With the landscape design, a paper value of "A3" still gives the landscape size rule.
    EXPECT_TRUE(has(booklet(payload, division_landscape_layout()), "<style>@page { size: A4 landscape; margin: 0; }</style>"));
}

TEST(Booklet, OtherFlowBlocksPrintTheirWholeAssignmentOnEveryPage) {
    Json layout = default_layout();
    // A side flow listing only se is added, and the main flow is narrowed to make room.
    layout["sheets"][2]["blocks"].push_back(flow("side", {"se"}, {{"x", 150}, {"w", 50}}));
    layout["sheets"][2]["blocks"][0]["w"] = 130;
    Json payload = printfixture::payload(1, {13, 11, 27, 5, 8, 21, 24}, 2);
    std::string html = booklet(payload, layout);
    const auto pages = page_plan(layout, payload["domains"], payload["periods"]);
    // Leaves out the cover and profile pages, so only checklist pages are counted. se, held by the
    // side flow, prints on each of them, while the main flow's domains print once each.
    const std::size_t checklist_pages = pages.size() - 2;
    EXPECT_GT(checklist_pages, 1u);
    EXPECT_EQ(count(html, "data-a=\"dom:se/name\""), checklist_pages);
    for (const char* k : {"gm", "fm", "sh", "rl", "el", "cg"})
        EXPECT_EQ(count(html, std::string("data-a=\"dom:") + k + "/name\""), 1u) << k;
}

TEST(Booklet, OverflowingFlowOnASheetThatDoesNotRepeatPrintsEmpty) {
    Json layout = default_layout();
    layout["sheets"][2]["repeat"] = false;
    Json payload = printfixture::payload(2, {13, 11, 27}, 2);
    std::string html = booklet(payload, layout);
    // Two pupils × three sheets make 6 sheets. The overflowing flow prints no table, only its
    // empty div on each pupil's checklist sheet.
    EXPECT_EQ(count(html, "<div class=\"sheet\">"), 6u);
    EXPECT_EQ(count(html, "<table class=\"dom\">"), 0u);
    EXPECT_EQ(count(html, R"(data-id="d-flow" data-type="domainFlow" style="left:14mm;top:14mm;width:182mm;height:266mm;)"
                          R"(z-index:1"></div>)"),
              2u);
    EXPECT_EQ(count(html, "<span>Checklist</span>"), 2u);  // the footer still prints
}

TEST(Booklet, DraftMarksEverySheet) {
    Json payload = printfixture::payload(2, {13, 11, 27}, 2);
    payload["draft"] = 1;
    std::string html = booklet(payload, division_landscape_layout());
    EXPECT_EQ(count(html, "<div class=\"sheet\"><div class=\"draft-mark\">"), count(html, "<div class=\"sheet\">"));
    // The landscape design prints two sheets per pupil, so two pupils give 4 sheets. An empty
    // draft value marks none.
    EXPECT_EQ(count(html, "<div class=\"sheet\">"), 4u);
    payload["draft"] = "";
    EXPECT_FALSE(has(booklet(payload, division_landscape_layout()), "draft-mark\">"));
}
