// Cell overrides and merges beside a second, separately written Python version
// (independent_check.py): random tables and anchored lines, overrides and merges must give the
// same HTML and the same stale addresses byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sheetlayout/sheetlayout.hpp"
#include "tests/support/support.hpp"

using common::Json;

namespace {

// Gen wraps a seeded Mersenne Twister, so every run builds the same cases and a failing case index
// can be reproduced. It also remembers the anchors it has written, so that later addresses can
// point at them.
struct Gen {
    std::mt19937 rng;
    explicit Gen(unsigned seed) : rng(seed) {}
    // Returns a value from 0 to n-1 inclusive, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    // True with probability percent/100; for example, chance(25) holds when pick(100) returns 0 to
    // 24.
    bool chance(int percent) { return pick(100) < percent; }
    template <class T>
    const T& one(const std::vector<T>& v) { return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))]; }

    std::vector<std::string> anchors;  // anchors written into the current case

    // The anchor is recorded before its spelling is chosen. In case 3 the written attribute is
    // empty, so an address may name an anchor that never appears in the HTML. The other cases vary
    // the quotes, the case of the attribute name and the spaces around "=".
    std::string anchor_attr() {
        std::string a = one<std::string>({"sum:head/bosy", "sum:std/lbl", "dom:gmd/1", "x", "cov:title",
                                          "sum:q1/raw", "dom:gmd/2", "sum:sum/lbl"});
        anchors.push_back(a);
        switch (pick(5)) {
            case 0: return " data-a='" + a + "'";
            case 1: return " DATA-A=\"" + a + "\"";
            case 2: return " data-a = \"" + a + "\"";
            case 3: return " data-a=\"\"";
            default: return " data-a=\"" + a + "\"";
        }
    }

    // Line elements always get an anchor and never get spans. Table cells get colspan or rowspan
    // values in unusual spellings, including 0, 100, an unquoted value and a value with a leading
    // space.
    std::string attrs(bool line) {
        std::string s;
        if (chance(25)) s += " class=\"lbl\"";
        if (!line && chance(25)) s += one<std::string>({" colspan=\"2\"", " COLSPAN=2", " colspan='3'", " colspan=\"0\"",
                                                        " colspan=\"100\"", " colspan = \" 2\""});
        if (!line && chance(20)) s += one<std::string>({" rowspan=\"2\"", " ROWSPAN=3", " rowspan='2'", " rowspan=1"});
        if (line || chance(45)) s += anchor_attr();
        if (chance(30)) s += one<std::string>({" style=\"width:34mm;\"", " style='color:red'", " STYLE=\"a:b ; ;\"",
                                               " style=\"\"", " style = \"x:1\""});
        if (chance(10)) s += " title=\"a>b\"";  // a ">" inside a quoted value ends the tag for the patterns
        return s;
    }

    // Bodies mix plain text, nested markup, an entity, UTF-8 bytes, a newline and a nested data-a
    // span, so both versions must treat all of these the same way.
    std::string body() {
        return one<std::string>({"one", "", "Total", "<b>bold</b>", "caf\xc3\xa9", "a &amp; b", "<span data-a=\"in\">z</span>",
                                 "line\nbreak", "<br>"});
    }

    // Builds 1 to 4 rows of 0 to 4 cells each. About 5% of rows lack "</tr>", so unclosed rows are
    // exercised as well.
    std::string table() {
        std::string h = one<std::string>({"<table>", "<TABLE class=\"t\">"});
        int rows = 1 + pick(4);
        for (int r = 0; r < rows; ++r) {
            h += one<std::string>({"<tr>", "<TR class=\"r\">", "<tr>\n"});
            int cells = pick(5);
            for (int c = 0; c < cells; ++c) {
                std::string tag = one<std::string>({"td", "td", "th", "TD", "Th"});
                // About 10% of cells close with a different tag from the one that opened them,
                // including "</td >" with a space.
                std::string close = chance(90) ? tag : one<std::string>({"td", "TH", "td "});
                h += "<" + tag + attrs(false) + ">" + body() + "</" + close + ">";
            }
            if (chance(95)) h += "</tr>";
        }
        return h + "</table>";
    }

    // Recursion stops at depth 2, so a line nests at most two levels below the top one. About 15%
    // close with "</tag >" and 4% are left unclosed.
    std::string line(int depth) {
        std::string tag = one<std::string>({"span", "div", "DIV", "Span"});
        std::string b = body();
        if (depth < 2 && chance(25)) b += line(depth + 1);
        if (chance(10)) b += "<" + tag + ">" + body() + "</" + tag + ">";
        std::string close = chance(85) ? "</" + tag + ">" : "</" + tag + " >";
        if (chance(4)) close.clear();
        return "<" + tag + attrs(true) + ">" + b + close;
    }

    // Chooses an address from four sources: a recorded anchor ("nothing" if none was written), a
    // grid address whose row runs from 0 up to and including rows, an ordinal from 0 to 11, or
    // fixed addresses that usually match nothing.
    std::string address(int rows) {
        switch (pick(4)) {
            case 0: return anchors.empty() ? "nothing" : one(anchors);
            case 1: return "r" + std::to_string(pick(rows + 1)) + "c" + std::to_string(pick(5));
            case 2: return std::to_string(pick(12));
            default: return one<std::string>({"sum:gone/lbl", "r0c0", "0", "x"});
        }
    }

    // Three of the eight outcomes are scalars: a string, null or the number 7. The rest are
    // objects with optional text and style keys.
    Json override_value() {
        switch (pick(8)) {
            case 0: return one<std::string>({"Total", "<i>x</i>", " ", "<script>x</script>y"});
            case 1: return nullptr;
            case 2: return 7;
            default: break;
        }
        Json o = Json::object();
        if (chance(50)) {
            int k = pick(5);
            if (k == 0) o["text"] = nullptr;
            else o["text"] = one<std::string>({"New", "", "<b>b</b> & c", "<span style=\"color:red\">r</span>"});
        }
        const std::vector<std::pair<std::string, std::vector<Json>>> keys = {
            {"font", {"'Times New Roman', serif", "Arial", ""}},
            {"style", {"italic"}},
            {"fill", {"#eee", ""}},
            {"ink", {"#c00", "a\"b"}},
            {"size", {9, "10.5", 12.5, ""}},
            {"weight", {"bold"}},
            {"align", {"center"}},
            {"padding", {"1mm 2mm"}},
            {"bt", {"1px solid #000"}},
            {"br", {"2px dotted <red>", "2px dotted red"}},
            {"bb", {"none"}},
            {"bl", {"1px solid #000"}},
        };
        // Style values as normalisation leaves them: cleaned, the key dropped when refused.
        for (const auto& [k, vals] : keys) {
            // Each style key is added independently with an 18% chance, so most objects carry only
            // a few keys or none.
            if (!chance(18)) continue;
            const Json& v = one(vals);
            // An empty value is stored as it is, without passing through css_value.
            if (v == "") {
                o[k] = v;
                continue;
            }
            // The font key may be up to 200 characters and the others up to 40. An empty cleaned
            // result drops the key. An accepted number keeps its original number form, not the
            // cleaned text.
            std::string clean = sheetlayout::detail::css_value(v, k == "font" ? 200 : 40);
            if (!clean.empty()) o[k] = v.is_string() ? Json(clean) : v;
        }
        return o;
    }

    // One case in ten is a plain paragraph with rows 0. Three in ten are 1 to 4 anchored lines
    // with rows equal to their count. The rest are one table (rows 5) or, 25% of the time, two
    // tables (rows 9).
    Json make_case() {
        anchors.clear();
        std::string inner;
        int rows = 0;
        switch (pick(10)) {
            case 0: inner = "<p>plain text</p>"; break;
            case 1:
            case 2:
            case 3: {
                int n = 1 + pick(4);
                for (int i = 0; i < n; ++i) inner += (i ? one<std::string>({"", "\n", "<br>"}) : "") + line(0);
                rows = n;
                break;
            }
            default: {
                inner = table();
                rows = 5;
                // The comma operator makes rows = 9 apply only when the second table is appended.
                if (chance(25)) inner += "<p>between</p>" + table(), rows = 9;
                if (chance(15)) inner += "<div data-a=\"x\">outside</div>";
            }
        }
        Json c;
        c["inner"] = inner;
        Json ov = Json::object();
        int n = pick(5);
        for (int i = 0; i < n; ++i) ov[address(rows)] = override_value();
        // An empty override map is sent as null half the time, so both the null input and the
        // empty-object input are covered. The same holds for merges below.
        c["overrides"] = (ov.empty() && chance(50)) ? Json(nullptr) : ov;
        Json merges = Json::array();
        int m = pick(4);
        for (int i = 0; i < m; ++i) {
            Json g = Json::object();
            // A merge group may lack "at", "cols" or "rows". Counts range from 0 to 3, so zero and
            // one-cell merges are included.
            if (chance(92)) g["at"] = address(rows);
            if (chance(85)) g["cols"] = pick(4);
            if (chance(85)) g["rows"] = pick(4);
            merges.push_back(g);
        }
        c["merges"] = (merges.empty() && chance(50)) ? Json(nullptr) : merges;
        c["report"] = chance(85);
        return c;
    }
};

// The test builds 1000 cases and sends them as one JSON array to a Python script. It then expects,
// case by case, the same HTML and the same stale-address report from cell_html.
TEST(IndependentCheck, CellOverridesAndMergesAgreeWithASecondVersion) {
    Gen gen(20261214);
    Json cases = Json::array();
    for (int i = 0; i < 1000; ++i) {
        Json c = gen.make_case();
        // Rich text as printed has its own tests; both sides use this program's result.
        Json clean = Json::object();
        // Printed rich text is computed only for string overrides and for object overrides with
        // non-null text. Scalars such as 7 and null get no entry.
        if (c["overrides"].is_object())
            for (const auto& [addr, v] : c["overrides"].items()) {
            if (v.is_string()) clean[addr] = sheetlayout::detail::printed_rich(v);
            else if (v.is_object() && v.contains("text") && !v["text"].is_null())
                clean[addr] = sheetlayout::detail::printed_rich(v["text"]);
            }
        c["clean"] = clean;
        cases.push_back(c);
    }
    const std::string dir = std::string(KALVORO_TEST_DATA) + "/sheetlayout/";
    // Dumping the directory as a JSON string quotes and escapes it, so it can sit as a string
    // literal inside the Python source.
    std::string code = "import sys; sys.path.insert(0, " + Json(dir).dump() +
                       "); import independent_check; independent_check.main()";
    Json answers = Json::parse(testsupport::python(code, cases.dump()));
    // The script must return exactly one answer per case, in the same order; otherwise the index
    // pairing below is meaningless.
    ASSERT_EQ(answers.size(), cases.size());

    int differing = 0, overlap_reports = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& c = cases[i];
        const Json& want = answers[i];
        std::vector<std::string> report;
        // When report is false, cell_html gets a null report pointer, and got_report is compared
        // as null.
        std::string html = sheetlayout::cell_html(c["inner"].get<std::string>(), c["overrides"],
                                                  c["report"].get<bool>() ? &report : nullptr, c["merges"]);
        Json got_report = c["report"].get<bool>() ? Json(report) : Json(nullptr);
        // A case whose HTML matches and whose report equals "report_overlaps" rather than "report"
        // is counted separately and not treated as differing.
        if (html == want["html"].get<std::string>() && got_report != want["report"] &&
            got_report == want["report_overlaps"]) {
            ++overlap_reports;  // reported on purpose: an overlapping merge names its stale address
            continue;
        }
        if (html != want["html"].get<std::string>() || got_report != want["report"]) {
            // Every differing case is counted, but only the first five are printed, to keep the
            // output readable.
            if (++differing <= 5)
                ADD_FAILURE() << "case " << i << ": " << c.dump() << "\nC++:    " << html << "\n        "
                              << got_report.dump() << "\nPython: " << want["html"].get<std::string>()
                              << "\n        " << want["report"].dump();
        }
    }
    EXPECT_EQ(differing, 0);
    // The cases must reach the disputed path, or its check below proves nothing here.
    EXPECT_GT(overlap_reports, 0);
}

}  // namespace

namespace {

// The case starts from the default layout. It adds 0 to 3 copies of the domains sheet's flow
// block, each with a random height, size, column count, domain list and z, at random positions on
// random sheets. It then normalises the layout and adds random domains, periods and a fixed list
// of raw blocks for flow_pt.
Json random_flow_case(Gen& g) {
    Json layout = sheetlayout::default_layout();
    const std::vector<std::string> keys = {"gm", "fm", "sh", "rl", "el", "cd", "se", "zz"};
    Json& sheets = layout["sheets"];
    // Flow blocks with random heights, sizes, columns and domain lists on random sheets.
    int flows = g.pick(4);
    for (int i = 0; i < flows; ++i) {
        // b starts as that sheet's last block and is replaced by any domainFlow block found, so
        // the last flow block wins.
        Json b = sheets[2]["blocks"].back();
        for (auto& blk : sheets[2]["blocks"])
            if (blk["type"] == "domainFlow") b = blk;
        b["id"] = "f-" + std::to_string(i);  // shared ids are planned by place, on purpose
        b["h"] = 20 + g.pick(260);
        // The sizes include values out of range, numeric and unit strings, text, a boolean and
        // null, to compare how both versions read them.
        if (g.chance(60)) b["style"] = Json{{"size", g.one<Json>({3, 20, 7.5, 9.5, 11, "10", "10pt", "abc", true, nullptr})}};
        if (g.chance(50)) b["columns"] = g.pick(5);
        if (g.chance(50)) {
            Json list = Json::array();
            int n = g.pick(4);
            for (int k = 0; k < n; ++k) list.push_back(g.one(keys));
            b["domains"] = list;
        } else {
            b["domains"] = "*";
        }
        b["z"] = g.pick(5);
        Json& to = sheets[g.pick(3)]["blocks"];
        // The insert index runs from 0 to size inclusive, so a copy may also be appended at the
        // end.
        to.insert(to.begin() + g.pick(static_cast<int>(to.size()) + 1), b);
    }
    for (auto& sh : sheets) {
        if (g.chance(30)) sh["repeat"] = g.chance(50);
        // About 8% of sheets lose all their blocks, which covers sheets with nothing to plan.
        if (g.chance(8)) sh["blocks"] = Json::array();
    }
    Json c;
    // Both versions receive the normalised layout, so they plan from the same cleaned input.
    c["layout"] = sheetlayout::normalize(layout);
    Json domains = Json::array();
    int nd = g.pick(7);
    for (int i = 0; i < nd; ++i) {
        Json d = {{"key", g.one(keys)}, {"name", "Domain " + std::to_string(i)}, {"items", Json::array()}};
        // One domain in ten gets 40 to 49 items and the rest get 0 to 27, so some flows run out of
        // room and produce overflow or several pages.
        int items = g.chance(10) ? 40 + g.pick(10) : g.pick(28);
        for (int k = 0; k < items; ++k) d["items"].push_back("item " + std::to_string(k));
        domains.push_back(d);
    }
    c["domains"] = domains.empty() && g.chance(50) ? Json(nullptr) : domains;
    Json periods = Json::array();
    int np = g.pick(6);
    for (int i = 0; i < np; ++i) periods.push_back({{"key", "p" + std::to_string(i)}, {"label", "P" + std::to_string(i)}});
    c["periods"] = periods.empty() && g.chance(50) ? Json(nullptr) : periods;
    // The theme comes from the normalised layout, because flow_pt reads its base size from it.
    c["theme"] = c["layout"]["theme"];
    // Type sizes read from raw blocks, before any cleaning.
    Json blocks = Json::array();
    // These sizes cover the bounds, whitespace, underscores, units, infinities, NaN, booleans,
    // null and an array. Two further blocks have no style and an empty style.
    for (const Json& size : {Json(3), Json(20), Json(4.0), Json(13), Json(" 8.5 "), Json("1_0"), Json("10pt"), Json("inf"),
                             Json("-Infinity"), Json("nan"), Json(false), Json(true), Json(nullptr), Json::array()})
        blocks.push_back({{"type", "domainFlow"}, {"style", {{"size", size}}}});
    blocks.push_back({{"type", "domainFlow"}});
    blocks.push_back({{"type", "domainFlow"}, {"style", Json::object()}});
    c["blocks"] = blocks;
    return c;
}

// The test builds 300 flow cases and expects the same flow_pt sizes and the same page plans from
// the Python script's main_flow.
TEST(IndependentCheck, FlowSizesAndPagePlansAgreeWithASecondVersion) {
    Gen gen(1214);
    Json cases = Json::array();
    for (int i = 0; i < 300; ++i) cases.push_back(random_flow_case(gen));
    const std::string dir = std::string(KALVORO_TEST_DATA) + "/sheetlayout/";
    std::string code = "import sys; sys.path.insert(0, " + Json(dir).dump() +
                       "); import independent_check; independent_check.main_flow()";
    Json answers = Json::parse(testsupport::python(code, cases.dump()));
    ASSERT_EQ(answers.size(), cases.size());

    int differing = 0, overflows = 0, multi = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& c = cases[i];
        Json pts = Json::array();
        for (const Json& b : c["blocks"]) pts.push_back(sheetlayout::flow_pt(b, c["theme"]));
        Json plan = sheetlayout::page_plan(c["layout"], c["domains"], c["periods"]);
        for (const Json& e : plan) {
            // Counting plan entries that have an overflow or more than one page lets the EXPECT_GT
            // checks confirm that the random cases reached those paths.
            overflows += !e["overflow"].is_null();
            multi += e["total"].get<int>() > 1;
        }
        if (pts != answers[i]["pt"] || plan.dump() != answers[i]["plan"].dump()) {
            if (++differing <= 3)
                ADD_FAILURE() << "case " << i << ": " << c.dump() << "\nC++:    " << pts.dump() << "\n        "
                              << plan.dump() << "\nPython: " << answers[i]["pt"].dump() << "\n        "
                              << answers[i]["plan"].dump();
        }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(overflows, 0);
    EXPECT_GT(multi, 0);
}

}  // namespace
