// The previews of the gallery and the designer: the sample payload, the pages they render, the
// problems, stale cell addresses and fallbacks they report.
#include <gtest/gtest.h>

#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/sheetlayout/render_fixture.hpp"
#include "tests/support/support.hpp"

using common::Json;
using namespace sheetlayout;
using renderfixture::block;

namespace {

// Builds one domain whose items read "<key> item 1" up to "<key> item <items>", so an items of 0
// gives an empty list. An empty name falls back to "<key> name". The label "<key> LABEL" is the
// text later tests look for in rendered tables and problem messages.
Json domain(const std::string& key, int items, const std::string& name = "") {
    Json list = Json::array();
    for (int i = 1; i <= items; ++i) list.push_back(key + " item " + std::to_string(i));
    return {{"key", key}, {"name", name.empty() ? key + " name" : name}, {"label", key + " LABEL"}, {"items", list}};
}

Json sheet(const std::string& key, bool repeat, Json blocks) {
    return {{"key", key}, {"label", key + " label"}, {"repeat", repeat}, {"blocks", std::move(blocks)}};
}

// Sets only the page size and the sheets. Everything else is left for normalisation to fill in.
Json layout_of(Json sheets, const char* size = "A4-portrait") {
    return {{"page", {{"size", size}}}, {"sheets", std::move(sheets)}};
}

// A flow 60 mm high holds 7 rows: each domain of 3 items (6 rows) takes a page of its own.
Json small_flow(const char* id, Json extra = Json::object()) { return block(id, "domainFlow", 10, 10, 100, 60, extra); }

// Three domains of three items each. With small_flow, a repeating sheet therefore plans three
// pages, one per domain ("aa", "bb", "cc" in that order).
Json three_domains() { return {{"domains", Json::array({domain("aa", 3), domain("bb", 3), domain("cc", 3)})}}; }

// Counts matches that may overlap, because each search restarts one character after the last hit:
// "aaa" holds "aa" twice. The tests use it to compare how many selectors a scope rewrote.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Flattens problem records into "block: why" strings so whole lists compare in one assertion. A
// layout-wide problem has an empty block, so its string starts with ": ".
Json why_list(const Json& problems) {
    Json out = Json::array();
    for (const Json& p : problems) out.push_back(p["block"].get<std::string>() + ": " + p["why"].get<std::string>());
    return out;
}

// ---- sample payload -------------------------------------------------------------------------

TEST(SamplePayload, NoInstrumentEqualsTheGoldenPayload) {
    // Built by tests/sheetlayout/sample_golden.py from the tables of the sample pupil.
    const Json golden = Json::parse(testsupport::read_bytes(std::string(KALVORO_TEST_DATA) +
                                                           "/sheetlayout/sample_payload_golden.json"));
    // None of these instruments is an object with content, so each one must yield the golden
    // payload. The dump comparison also pins key order, which plain equality ignores.
    for (const Json& instrument : {Json(), Json::object(), Json(5), Json::array({1}), Json("x")}) {
        const Json got = sample_payload(instrument);
        EXPECT_EQ(got, golden) << instrument.dump();
        EXPECT_EQ(got.dump(), golden.dump()) << "key order";
    }
    // The table itself is never handed out.
    Json again = sample_payload(nullptr);
    // Mutating a returned payload must not reach the next call. Here the first domain's items are
    // emptied, and the following call must still match the golden file.
    again["domains"][0]["items"].clear();
    EXPECT_EQ(sample_payload(nullptr), golden);
}

// Each case gives a period, a domain size and the expected number of ticked items. Ticks must form
// a prefix: the first `ticked` items are true and the rest are false. The raw summary score must
// equal that count. A domain with 0 items gives an empty tick list and a raw score of 0.
TEST(SamplePayload, TicksRoundHalfToEvenOnTheProduct) {
    struct Case {
        const char* period;
        int items;
        int ticked;
    };
    const Case cases[] = {
        {"mosy", 2, 2},  {"mosy", 6, 4},  {"mosy", 10, 8}, {"mosy", 14, 10}, {"q1", 5, 4},
        {"q1", 15, 10},  {"q1", 35, 24},  {"bosy", 25, 14}, {"eosy", 13, 12}, {"bosy", 0, 0},
    };
    for (const auto& c : cases) {
        const Json inst = {{"domains", Json::array({domain("d", c.items)})},
                           {"periods", Json::array({{{"key", c.period}}})}};
        const Json p = sample_payload(inst);
        const Json& pupil = p["pupils"][0];
        const Json& ticks = pupil["periods"][c.period]["items"]["d"];
        ASSERT_EQ(ticks.size(), static_cast<std::size_t>(c.items)) << c.period << " " << c.items;
        int on = 0;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            if (ticks[i].get<bool>()) ++on;
            EXPECT_EQ(ticks[i].get<bool>(), static_cast<int>(i) < c.ticked);
        }
        EXPECT_EQ(on, c.ticked) << c.period << " " << c.items;
        EXPECT_EQ(pupil["summaries"][c.period]["domains"]["d"]["raw"], c.ticked);
    }
}

// Eight domains of four items, so the place pattern i % 3 repeats across them.
TEST(SamplePayload, ScaledScoresStepByDomainPlace) {
    Json doms = Json::array();
    for (int i = 0; i < 8; ++i) doms.push_back(domain("d" + std::to_string(i), 4));
    struct Case {
        const char* period;
        int base;
        int standard;
    };
    for (const Case c : {Case{"bosy", 11, 92}, Case{"mosy", 13, 103}, Case{"eosy", 15, 121}, Case{"q1", 12, 100}}) {
        const Json p = sample_payload({{"domains", doms}, {"periods", Json::array({{{"key", c.period}}})}});
        const Json& s = p["pupils"][0]["summaries"][c.period];
        int sum = 0;
        for (int i = 0; i < 8; ++i) {
            // The scaled score cycles base-1, base, base+1 by place. For bosy (base 11) that gives
            // 10, 11, 12, 10, 11, 12, 10, 11, so sumScaled is 87 while the standard score expected
            // is 92.
            const int want = c.base + i % 3 - 1;
            EXPECT_EQ(s["domains"]["d" + std::to_string(i)]["scaled"], want) << c.period << " domain " << i;
            EXPECT_FALSE(s["domains"]["d" + std::to_string(i)].contains("ok"));
            sum += want;
        }
        EXPECT_EQ(s["sumScaled"], sum);
        EXPECT_EQ(s["standard"], c.standard);
        EXPECT_EQ(s["standardText"], std::to_string(c.standard));
    }
}

// Domain entries that are not objects (1, "x", null) make the payload fall back to
// detail::SAMPLE_DOMAINS. A period without a label takes its key as the label.
TEST(SamplePayload, PeriodRowsNotesAndEmptyDomains) {
    const Json p = sample_payload({{"periods", Json::array({{{"key", "mosy"}}, {{"key", "q1"}, {"label", "Q1"}}})},
                                   {"domains", Json::array({1, "x", nullptr})}});
    EXPECT_EQ(p["domains"], detail::SAMPLE_DOMAINS);
    EXPECT_EQ(p["periods"], Json::parse(R"([{"key":"mosy","label":"mosy"},{"key":"q1","label":"Q1"}])"));
    const Json& s = p["pupils"][0]["summaries"];
    // Only mosy carries the sample-pupil note; q1 gets an empty notes list.
    EXPECT_EQ(s["mosy"]["notes"], Json::array({"This is a sample pupil. Nothing here is a real record."}));
    EXPECT_EQ(s["q1"]["notes"], Json::array());
    EXPECT_EQ(s["q1"]["dateAssessed"], "2026-06-20");
    EXPECT_EQ(s["q1"]["ageLabel"], "5 yrs 2 mos");
    EXPECT_EQ(s["q1"]["interpretation"], Json({{"label", "Average Overall Development"}}));
    EXPECT_EQ(s["mosy"]["dateAssessed"], "2026-11-10");
    EXPECT_EQ(p["pupils"][0]["periods"]["mosy"]["dateAssessed"], "2026-11-10");

    // A domain with no items is still scored. At place 0 with the bosy base of 11 the scaled score
    // is 11 - 1 = 10, and with one domain that is the whole sumScaled.
    const Json none = sample_payload({{"domains", Json::array({domain("z", 0)})}});
    EXPECT_EQ(none["pupils"][0]["summaries"]["bosy"]["sumScaled"], 10);
    // A domain object without a key is filed under the key "null".
    const Json nothing = sample_payload({{"domains", Json::array({Json::object()})}});
    EXPECT_EQ(nothing["pupils"][0]["summaries"]["bosy"]["domains"]["null"]["raw"], 0);
}

// School values are cut by characters, not bytes. 300 copies of a two-byte UTF-8 character are cut
// to 240 characters, which is 480 bytes.
TEST(SamplePayload, SchoolKeysAreCutTextsAndDraftIsTruthiness) {
    std::string long_name;
    for (int i = 0; i < 300; ++i) long_name += "é";
    const Json p = sample_payload({{"school", {{"school", long_name}, {"schoolYear", 2025}, {"division", "Cebu"},
                                               {"extra", "dropped"}, {"teacher", nullptr}}}});
    const Json& school = p["school"];
    // The school block always has exactly eight keys. Unknown keys such as "extra" are dropped,
    // and values that are not strings (a number, null) become "".
    ASSERT_EQ(school.size(), 8u);
    EXPECT_EQ(school["school"].get<std::string>().size(), 240u * 2);
    EXPECT_EQ(school["schoolYear"], "");
    EXPECT_EQ(school["division"], "Cebu");
    EXPECT_EQ(school["teacher"], "");
    EXPECT_FALSE(school.contains("extra"));

    // draft follows JSON truthiness. A non-empty array is true even if it holds 0, while an empty
    // array, an empty object, null, 0 and "" are false.
    const std::pair<Json, bool> drafts[] = {{true, true},   {1, true},         {"yes", true}, {Json::array({0}), true},
                                            {false, false}, {0, false},        {"", false},   {Json::array(), false},
                                            {nullptr, false}, {Json::object(), false}};
    for (const auto& [v, want] : drafts) EXPECT_EQ(sample_payload({{"draft", v}})["draft"], want) << v.dump();
}

// Real tick lists are fitted to each domain's item count. "b" has five ticks and keeps its first
// three, "a" has one and is padded with false, and "c" is not a list, so it becomes all false.
TEST(SamplePayload, RealPupilTicksArePaddedOrCutAndNothingIsScored) {
    const Json real = {{"lastName", "Santos"},
                       {"periods", {{"bosy", {{"items", {{"a", {true}}, {"b", {true, true, false, true, true}}, {"c", {{"x", 1}}}}}}},
                                    {"old", {{"items", {{"a", {true}}}}}}}}};
    const Json inst = {{"domains", Json::array({domain("a", 3), domain("b", 3), domain("c", 3)})},
                       {"pupil", real},
                       {"section", {{"name", "   "}, {"grade", "K"}}}};
    const Json copy = inst;
    const Json p = sample_payload(inst);
    EXPECT_EQ(inst, copy) << "the caller's records are not changed";
    const Json& pupil = p["pupils"][0];
    EXPECT_EQ(pupil["lastName"], "Santos");
    // A real pupil gets no made-up scores: summaries stays an empty object unless the caller
    // supplied one.
    EXPECT_EQ(pupil["summaries"], Json::object());
    const Json& bosy = pupil["periods"]["bosy"]["items"];
    EXPECT_EQ(bosy["a"], Json::parse("[true,false,false]"));
    EXPECT_EQ(bosy["b"], Json::parse("[true,true,false]"));
    EXPECT_EQ(bosy["c"], Json::parse("[false,false,false]"));
    // The standard periods missing from the record (such as eosy) are added with all-false ticks.
    // The unknown period "old" is passed through untouched.
    EXPECT_EQ(pupil["periods"]["eosy"], Json::parse(R"({"items":{"a":[false,false,false],"b":[false,false,false],"c":[false,false,false]}})"));
    EXPECT_EQ(pupil["periods"]["old"], real["periods"]["old"]);
    EXPECT_EQ(p["section"], inst["section"]) << "a name of spaces counts as set";

    // With a real pupil the section is kept as given, extra keys included. A missing, empty or
    // non-string name becomes "".
    const std::pair<Json, Json> sections[] = {
        {Json::object(), {{"name", ""}}},
        {{{"name", ""}}, {{"name", ""}}},
        {{{"name", 5}}, {{"name", ""}}},
        {{{"name", "K1 Rosal"}, {"x", 1}}, {{"name", "K1 Rosal"}, {"x", 1}}},
    };
    for (const auto& [section, want] : sections)
        EXPECT_EQ(sample_payload({{"pupil", real}, {"section", section}})["section"], want) << section.dump();

    // Summaries supplied on the real pupil are returned as they are.
    Json scored = real;
    scored["summaries"] = {{"bosy", {{"ok", true}}}};
    EXPECT_EQ(sample_payload({{"pupil", scored}})["pupils"][0]["summaries"], scored["summaries"]);
}

// A periods value that is an array does not count as a period record. The whole sample pupil and
// the sample section are then used instead of the real ones.
TEST(SamplePayload, PupilWithoutPeriodRecordIsMadeUpAndBadEntriesFail) {
    const Json made = sample_payload({{"pupil", {{"lastName", "Santos"}, {"periods", Json::array()}}},
                                      {"section", {{"name", "Real"}}}});
    EXPECT_EQ(made["pupils"][0]["firstName"], "Juana");
    EXPECT_EQ(made["section"], Json({{"name", "Sample Section"}}));

    // A period entry that is a number, or whose items is a string, raises ValueError. A null
    // period entry is accepted.
    EXPECT_THROW(sample_payload({{"pupil", {{"periods", {{"bosy", 5}}}}}}), common::ValueError);
    EXPECT_THROW(sample_payload({{"pupil", {{"periods", {{"eosy", {{"items", "x"}}}}}}}}), common::ValueError);
    EXPECT_NO_THROW(sample_payload({{"pupil", {{"periods", {{"bosy", nullptr}}}}}}));
}

// ---- template gallery -------------------------------------------------------------------

TEST(PreviewPages, StandardDesignShowsCoverAndProfileOnTheSamplePupil) {
    // The gallery ignores the caller's pupil and section and always renders the sample pupil. It
    // also leaves the instrument unchanged.
    const Json inst = {{"pupil", {{"firstName", "Pedro"}, {"lastName", "Reyes"}, {"periods", Json::object()}}},
                       {"section", {{"name", "Real Section"}}}};
    const Json copy = inst;
    const Json got = preview_pages(default_layout(), inst);
    EXPECT_EQ(inst, copy);
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["w"], 210.0);
    EXPECT_EQ(got["h"], 297.0);
    ASSERT_EQ(got["pages"].size(), 2u);
    const char* keys[] = {"cover", "profile"};
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& pg = got["pages"][i];
        EXPECT_EQ(pg["role"], keys[i]);
        EXPECT_EQ(pg["key"], keys[i]);
        EXPECT_EQ(pg["index"], 0);
        EXPECT_EQ(pg["total"], 1);
        // Styles are returned once in "style", never inline in a page's html.
        EXPECT_EQ(pg["html"].get<std::string>().find("<style"), std::string::npos);
    }
    const std::string all = got["pages"][0]["html"].get<std::string>() + got["pages"][1]["html"].get<std::string>();
    EXPECT_NE(all.find("Juana Sample Dela Cruz"), std::string::npos);
    EXPECT_EQ(all.find("Pedro"), std::string::npos);

    // Field blocks confirm that section and pupil values come from the sample, not from the
    // instrument.
    const Json named = layout_of({sheet("s", false, {block("sec", "field", 10, 10, 80, 10, {{"field", "section.name"}}),
                                                     block("who", "field", 10, 30, 80, 10, {{"field", "pupil.fullName"}})})});
    const std::string html = preview_pages(named, inst)["pages"][0]["html"];
    EXPECT_NE(html.find("Sample Section"), std::string::npos) << html;
    EXPECT_NE(html.find("Juana Sample Dela Cruz"), std::string::npos) << html;
    EXPECT_EQ(html.find("Real Section"), std::string::npos);

    // The result's keys must come out in exactly this order.
    const Json keys_in_order = Json::array({"ok", "w", "h", "style", "cls", "pages"});
    Json names = Json::array();
    for (const auto& [k, v] : got.items()) names.push_back(k);
    EXPECT_EQ(names, keys_in_order);
}

// Page limits are converted to integers: 0 and negatives become 1, 2.9 becomes 2, the string "3"
// is parsed, and true counts as 1. A limit above the plan size is capped at the number of planned
// pages.
TEST(PreviewPages, LimitIsCutTowardZeroAndAtLeastOne) {
    const Json layout = default_layout();
    const std::size_t planned = page_plan(layout, detail::SAMPLE_DOMAINS).size();
    const std::pair<Json, std::size_t> cases[] = {{0, 1}, {-4, 1}, {1, 1}, {2.9, 2}, {"3", 3}, {true, 1}, {100, planned}};
    for (const auto& [limit, want] : cases)
        EXPECT_EQ(preview_pages(layout, nullptr, ".tpl-page", limit)["pages"].size(), want) << limit.dump();
    // Null, an object, a word, and a decimal string such as "2.5" all throw instead of being
    // converted.
    for (const Json& bad : {Json(), Json::object(), Json("two"), Json("2.5")})
        EXPECT_ANY_THROW(preview_pages(layout, nullptr, ".tpl-page", bad)) << bad.dump();
}

// The class name depends only on the layout. A different instrument, scope or limit gives the same
// "tplp" plus ten hex digits, and a different layout gives a different name.
TEST(PreviewPages, ClassFollowsTheLayoutAndScopesEveryContainerRule) {
    const Json layout = division_landscape_layout();
    const Json a = preview_pages(layout);
    const Json b = preview_pages(layout, {{"domains", Json::array({domain("x", 4)})}, {"draft", true}}, ".other", 1);
    EXPECT_EQ(a["w"], 297.0);
    EXPECT_EQ(a["h"], 210.0);
    const std::string cls = a["cls"];
    EXPECT_EQ(b["cls"], cls);
    EXPECT_TRUE(common::Regex("^tplp[0-9a-f]{10}$").search(cls)) << cls;
    EXPECT_NE(preview_pages(default_layout())["cls"], cls);

    const std::string unscoped = printdocs::PRINT_CSS + css(normalize(layout));
    const std::string style = a["style"];
    EXPECT_EQ(style.find("#printContainer"), std::string::npos);
    // Every "#printContainer" in the unscoped CSS is replaced by ".tpl-page.<cls>", so the two
    // counts match.
    EXPECT_EQ(count(style, ".tpl-page." + cls), count(unscoped, "#printContainer"));
    // An empty scope, "#printContainer" itself, or null leaves the CSS unscoped. A scope that is
    // not a string, such as 7, raises TypeError.
    for (const Json& scope : {Json(""), Json("#printContainer"), Json()}) {
        const Json got = preview_pages(layout, nullptr, scope);
        EXPECT_EQ(got["style"], unscoped) << scope.dump();
        EXPECT_EQ(got["cls"], cls);
    }
    EXPECT_THROW(preview_pages(layout, nullptr, 7), common::TypeError);
}

// The flow needs three pages but the sheet does not repeat. Only one page is planned, and its flow
// renders no domain table at all rather than a partial one.
TEST(PreviewPages, OverflowingSheetRendersItsFlowEmpty) {
    const Json layout = layout_of({sheet("one", false, {small_flow("f")})});
    const Json got = preview_pages(layout, three_domains());
    ASSERT_EQ(got["pages"].size(), 1u);
    EXPECT_EQ(got["pages"][0]["total"], 1);
    EXPECT_EQ(got["pages"][0]["html"].get<std::string>().find("<table class=\"dom\""), std::string::npos);
}

// ---- designer sheet overview ---------------------------------------------------------------

TEST(PreviewSheets, EmptySheetsGiveNoPagesButStillTheChecks) {
    // Sheets without blocks plan no pages, yet every result key is still present, in this order,
    // along with the normalised layout.
    const Json layout = layout_of({sheet("a", false, Json::array()), sheet("b", true, Json::array())});
    const Json got = preview_sheets(layout, {{"domains", Json::array({domain("aa", 2)})}});
    EXPECT_EQ(got["pages"], Json::array());
    EXPECT_EQ(got["plan"], Json::array());
    EXPECT_EQ(got["overflow"], Json::object());
    EXPECT_EQ(got["cellIssues"], Json::object());
    EXPECT_EQ(got["assigned"], Json::object());
    Json names = Json::array();
    for (const auto& [k, v] : got.items()) names.push_back(k);
    EXPECT_EQ(names, Json::parse(R"(["ok","style","pages","plan","problems","assigned","overflow","cellIssues","layout"])"));
    EXPECT_EQ(got["layout"], normalize(layout));
}

// Without a scope argument the designer scopes its CSS to "#dzWrap". An empty, same-as-container
// or null scope leaves it unscoped, and an array scope raises TypeError.
TEST(PreviewSheets, ScopeReplacesThePrintContainerAsPlainText) {
    const Json layout = default_layout();
    const std::string unscoped = printdocs::PRINT_CSS + css(normalize(layout));
    const std::string scoped = preview_sheets(layout)["style"];
    EXPECT_EQ(scoped.find("#printContainer"), std::string::npos);
    EXPECT_EQ(count(scoped, "#dzWrap"), count(unscoped, "#printContainer"));
    EXPECT_EQ(preview_sheets(layout, nullptr, "")["style"], unscoped);
    EXPECT_EQ(preview_sheets(layout, nullptr, "#printContainer")["style"], unscoped);
    EXPECT_EQ(preview_sheets(layout, nullptr, nullptr)["style"], unscoped);
    EXPECT_THROW(preview_sheets(layout, nullptr, Json::array({"#x"})), common::TypeError);
}

// Unlike the gallery, the designer renders the caller's real pupil and section. Its plan must
// equal page_plan over the domains and periods of sample_payload for the same instrument.
TEST(PreviewSheets, PagesFollowThePlanAndShowTheRealPupil) {
    Json layout = default_layout();
    layout["sheets"][0]["blocks"].push_back(block("sec", "field", 10, 10, 80, 10, {{"field", "section.name"}}));
    Json inst = three_domains();
    inst["pupil"] = {{"firstName", "Pedro"}, {"lastName", "Reyes"}, {"periods", Json::object()}};
    inst["section"] = {{"name", "Rosal"}};
    const Json got = preview_sheets(layout, inst);
    const Json payload = sample_payload(inst);
    EXPECT_EQ(got["plan"], page_plan(layout, payload["domains"], payload["periods"]));
    EXPECT_EQ(got["layout"], normalize(layout));
    ASSERT_EQ(got["pages"].size(), got["plan"].size());
    for (std::size_t i = 0; i < got["pages"].size(); ++i) {
        const Json& pg = got["pages"][i];
        const Json& entry = got["plan"][i];
        for (const char* k : {"key", "label", "index", "total", "pageLabel"}) EXPECT_EQ(pg[k], entry[k]) << k;
        EXPECT_EQ(pg["html"].get<std::string>().rfind("<div class=\"sheet\">", 0), 0u);
    }
    std::string all;
    for (const Json& pg : got["pages"]) all += pg["html"].get<std::string>();
    EXPECT_NE(all.find("Pedro"), std::string::npos);
    EXPECT_NE(all.find("Rosal"), std::string::npos);
    EXPECT_EQ(all.find("Juana"), std::string::npos);
    // One domain table per planned page: three domains on a repeating sheet give three tables.
    EXPECT_EQ(count(all, "<table class=\"dom\""), 3u);
}

TEST(PreviewSheets, PagesAreTheSheetsTheTemplateBookletPrints) {
    // Every kind of block, two flows sharing an id, an overflowing sheet and an empty one.
    const Json layout = renderfixture::everything_layout();
    // The domain sizes come from the shared print fixture, and draft is set so the draft rendering
    // is compared too.
    const Json inst = {{"domains", printfixture::domains({13, 11, 27, 5, 8, 21, 24})}, {"draft", true}};
    const Json got = preview_sheets(layout, inst);
    std::string pages;
    for (const Json& pg : got["pages"]) pages += pg["html"].get<std::string>();
    const std::string booklet = build_booklet(sample_payload(inst), layout);
    // Guarantees the compare offset below is not negative.
    ASSERT_GT(booklet.size(), pages.size() + 3);
    // The booklet's head ends with its title comment; every sheet after it is a preview page.
    EXPECT_TRUE(booklet.compare(booklet.size() - pages.size() - 3, std::string::npos, "-->" + pages) == 0);
}

// Two flows share the id "f". Neither sheet repeats, so both flows render without tables and each
// records an overflow.
TEST(PreviewSheets, OverflowIsReportedAfterEveryCheckProblem) {
    // Neither sheet repeats: the flow "f" needs three pages on sheet one and two on sheet two.
    Json doms = three_domains();
    doms["domains"].push_back(domain("dd", 3));
    doms["domains"].push_back(domain("ee", 3));
    const Json layout = layout_of({
        sheet("one", false, {small_flow("f", {{"domains", Json::array({"aa", "bb", "cc"})}}),
                             block("off", "text", -5, 10, 20, 10, {{"text", "x"}}),
                             block("nofield", "field", 10, 100, 20, 10)}),
        sheet("two", false, {small_flow("f", {{"domains", Json::array({"dd", "ee"})}})}),
    });
    const Json got = preview_sheets(layout, doms);
    ASSERT_EQ(got["pages"].size(), 2u);
    for (const Json& pg : got["pages"])
        EXPECT_EQ(pg["html"].get<std::string>().find("<table class=\"dom\""), std::string::npos);
    ASSERT_EQ(got["overflow"].size(), 1u);
    // Overflow is keyed by block id, so the later sheet's record (two domains) replaces the
    // earlier one.
    EXPECT_EQ(got["overflow"]["f"], got["plan"][1]["overflow"]) << "the later sheet's record";
    // Check problems keep block order, and the overflow message comes last. Its "Holds 2 domains"
    // comes from sheet two's record.
    EXPECT_EQ(why_list(got["problems"]),
              Json::array({"off: starts off the page", "nofield: No field chosen - pick one in the panel on the right",
                           "f: Holds 2 domains; there is room for about 1. Split it into pages, or give it more of the sheet."}));
}

// Each block has addresses that match no cell on some page.
TEST(PreviewSheets, StaleAddressesAreCollectedOncePerBlockAndSorted) {
    const Json layout = layout_of({
        sheet("rep", true, {small_flow("flow", {{"cells", {{"dom:aa/name", {{"fill", "#cfc"}}}}}}),
                            block("sum", "summaryTable", 10, 100, 180, 80,
                                  {{"z", 5}, {"cells", {{"r90c1", {{"ink", "red"}}}, {"r100c1", {{"ink", "red"}}}}}}),
                            block("leg", "legendTable", 10, 200, 180, 20,
                                  {{"z", 2}, {"merges", Json::array({{{"at", "r50c0"}, {"cols", 2}, {"rows", 1}}})}})}),
    });
    const Json got = preview_sheets(layout, three_domains());
    ASSERT_EQ(got["pages"].size(), 3u);
    // Blocks are listed as they first report: on the first page the legend (drawn at z 2) and
    // the summary (z 5); the flow only from the second page on, where "aa" is not printed.
    EXPECT_EQ(got["cellIssues"].dump(),
              R"({"leg":["r50c0"],"sum":["r100c1","r90c1"],"flow":["dom:aa/name"]})");
}

TEST(PreviewSheets, AssignedNamesAndUnplacedDomains) {
    // "bb" has its name blanked after creation, to check the fallback used in assigned.
    Json inst = {{"domains", Json::array({domain("aa", 2, "Alpha"), domain("bb", 2), domain("cc", 2)})}};
    inst["domains"][1]["name"] = "";
    const Json layout = layout_of({
        sheet("s", true, {block("left", "domainFlow", 10, 10, 90, 200, {{"domains", Json::array({"bb", "aa"})}}),
                          block("right", "domainFlow", 110, 10, 90, 200, {{"domains", Json::array({"zz"})}})}),
    });
    const Json got = preview_sheets(layout, inst);
    // Names follow the order the block lists them in ("bb" before "aa"). A blank name falls back
    // to the key, and an unknown domain "zz" leaves the list empty. The unplaced "cc" is reported
    // layout-wide with its label.
    EXPECT_EQ(got["assigned"], Json::parse(R"({"left":["bb","Alpha"],"right":[]})"));
    EXPECT_EQ(why_list(got["problems"]), Json::array({": cc LABEL is on no sheet - it would not be printed"}));
}

// ---- designer canvas ------------------------------------------------------------------------

TEST(BuildPreview, IndexPicksThePageOfTheSheetWithFallbacks) {
    // The cover sheet gives one page and the repeating sheet "rep" gives three, one per domain.
    const Json layout = layout_of({sheet("cover", false, {block("t", "coverTitle", 10, 10, 100, 20)}),
                                   sheet("rep", true, {small_flow("flow")})});
    const Json inst = three_domains();
    // Integer-like indexes are truncated or trimmed ("1.7" gives 1, " 2 " gives 2). Out-of-range
    // values (5, -1) and empty or false-like values fall back to 0, and true counts as 1.
    const std::pair<Json, int> cases[] = {{0, 0},   {1, 1},    {2, 2},     {5, 0},     {-1, 0},
                                          {1.7, 1}, {"1", 1},  {" 2 ", 2}, {nullptr, 0}, {false, 0},
                                          {true, 1}, {"", 0}, {Json::array(), 0}};
    for (const auto& [index, want] : cases) {
        const Json got = build_preview(layout, "rep", inst, "#dzPaper", index);
        EXPECT_EQ(got["role"], "rep") << index.dump();
        EXPECT_EQ(got["index"], want) << index.dump();
        EXPECT_EQ(got["pages"], 3) << index.dump();
        // The shown page holds its own domain's table.
        const std::string table = std::string(1, "abc"[want]) + std::string(1, "abc"[want]) + " LABEL";
        EXPECT_NE(got["html"].get<std::string>().find(table), std::string::npos) << index.dump();
    }
    // A decimal string or a non-empty array index throws instead of falling back.
    EXPECT_ANY_THROW(build_preview(layout, "rep", inst, "#dzPaper", "1.5"));
    EXPECT_ANY_THROW(build_preview(layout, "rep", inst, "#dzPaper", Json::array({1})));
    // Without a page of the requested sheet the index is never read.
    for (const Json& role : {Json("nothing"), Json(3), Json()}) {
        const Json got = build_preview(layout, role, inst, "#dzPaper", "not a number");
        EXPECT_EQ(got["role"], "cover") << role.dump();
        EXPECT_EQ(got["index"], 0);
        EXPECT_EQ(got["pages"], 1);
    }
}

// A layout with no pages returns this shorter key set. The role is echoed as passed, even the
// number 7, and the html is just the "#dzPaper"-scoped style.
TEST(BuildPreview, LayoutWithoutPagesGivesTheShortForm) {
    const Json layout = layout_of({sheet("a", false, Json::array())});
    const Json got = build_preview(layout, "whatever", {{"domains", Json::array({domain("aa", 2)})}});
    Json names = Json::array();
    for (const auto& [k, v] : got.items()) names.push_back(k);
    EXPECT_EQ(names, Json::parse(R"(["ok","role","index","pages","plan","problems","layout","html"])"));
    EXPECT_EQ(got["role"], "whatever");
    EXPECT_EQ(got["index"], 0);
    EXPECT_EQ(got["pages"], 0);
    EXPECT_EQ(got["plan"], Json::array());
    EXPECT_EQ(got["problems"], Json::array());
    EXPECT_EQ(got["html"], preview_sheets(layout, nullptr, "#dzPaper")["style"]);
    EXPECT_EQ(build_preview(layout, 7, nullptr, "#dzPaper", "bad")["role"], 7);
}

// "wide" starts at x 250, beyond the right edge of the 210 mm wide A4 portrait page.
TEST(BuildPreview, ProblemsOfOtherSheetsAreLeftOutButLayoutWideOnesStay) {
    Json inst = three_domains();
    inst["domains"].push_back(domain("zz", 2));
    const Json layout = layout_of({
        sheet("one", false, {block("off", "text", -5, 10, 20, 10, {{"text", "x"}}),
                             block("nofield", "field", 10, 100, 20, 10),
                             small_flow("over", {{"domains", Json::array({"aa", "bb"})}})}),
        sheet("two", true, {block("wide", "text", 250, 10, 20, 10, {{"text", "y"}}),
                            block("flow2", "domainFlow", 10, 30, 100, 200, {{"domains", Json::array({"cc"})}})}),
    });
    // Without a scope argument, build_preview scopes to "#dzPaper", as the style prefix check at
    // the end shows.
    const Json two = build_preview(layout, "two", inst);
    const std::string overflow =
        "over: Holds 2 domains; there is room for about 1. Split it into pages, or give it more of the sheet.";
    // Sheet two's view drops "off" and "nofield" from sheet one, but keeps the unplaced domain and
    // the overflow of "over", which count for the whole layout.
    EXPECT_EQ(why_list(two["problems"]), Json::array({"wide: runs past the right edge",
                                                      ": zz LABEL is on no sheet - it would not be printed", overflow}));
    // Sheet one does not repeat and "over" needs two pages, so its single page shows no domain
    // table.
    const Json one = build_preview(layout, "one", inst);
    EXPECT_EQ(one["pages"], 1);
    EXPECT_EQ(one["html"].get<std::string>().find("<table class=\"dom\""), std::string::npos);
    EXPECT_EQ(why_list(one["problems"]),
              Json::array({"off: starts off the page", ": zz LABEL is on no sheet - it would not be printed",
                           "nofield: No field chosen - pick one in the panel on the right", overflow}));
    EXPECT_EQ(one["assigned"], preview_sheets(layout, inst)["assigned"]);
    EXPECT_EQ(one["overflow"].size(), 1u);
    const std::string html = one["html"];
    EXPECT_EQ(html.find("#printContainer"), std::string::npos);
    // The canvas html starts with the scoped style, followed by the page markup.
    EXPECT_EQ(html.rfind(preview_sheets(layout, inst, "#dzPaper")["style"].get<std::string>(), 0), 0u);
}

}  // namespace
