// Whole numbers as the page sends them. The bridge reads every argument from JSON text, and the
// reader keeps each non-negative integer unsigned; every printed sheet, preview, workbook and
// document must come out the same as from a payload built here, whose integers are signed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "officeexport/officeexport.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/officeexport/doc_view.hpp"
#include "tests/officeexport/fixture.hpp"
#include "tests/sheetlayout/render_fixture.hpp"

namespace {

using common::Json;

// Past the signed 64-bit range: unsigned here as well as after reading.
const Json HUGE_SCORE = Json(18446744073709551615ULL);

const char* const DOMAINS[] = {"gm", "fm", "sh"};

// One period's summary: the standard score, its band, and per domain (raw, scaled).
Json summary(const Json& standard, const char* band, std::vector<std::pair<Json, Json>> scores, bool exact = true) {
    Json domains = Json::object();
    long long sum = 0;
    bool huge = false;
    for (std::size_t d = 0; d < scores.size(); ++d) {
        domains[DOMAINS[d]] = {{"raw", scores[d].first}, {"scaled", scores[d].second}, {"ok", true}};
        if (scores[d].second == HUGE_SCORE) huge = true;
        else sum += scores[d].second.get<long long>();
    }
    return {{"ok", true},
            {"exact", exact},
            {"dateAssessed", "2025-06-16"},
            {"ageLabel", "5 yrs 2 mos"},
            {"domains", domains},
            {"sumScaled", huge ? HUGE_SCORE : Json(sum)},
            {"standard", standard},
            {"standardText", ""},
            {"interpretation", {{"key", band}, {"label", std::string("Band ") + band}}},
            {"notes", Json::array()}};
}

Json pupil(const char* last, const Json& lrn, Json bosy, Json mosy, Json eosy) {
    Json ticks = Json::object();
    for (const char* d : DOMAINS) ticks[d] = Json::array({true, false, true});
    Json answers = Json::object();
    for (const char* p : {"bosy", "mosy", "eosy"}) answers[p] = {{"dateAssessed", "2025-06-16"}, {"items", ticks}};
    return {{"lastName", last},
            {"firstName", "Juana"},
            {"middleName", "Santos"},
            {"lrn", lrn},
            {"sex", "Female"},
            {"birthdate", "2020-04-15"},
            {"handedness", "right"},
            {"periods", answers},
            {"summaries", {{"bosy", std::move(bosy)}, {"mosy", std::move(mosy)}, {"eosy", std::move(eosy)}}}};
}

// Integers throughout, 0 among them, with changes from the first to the last period that rise,
// stay and fall; one score too large for a signed 64-bit integer.
Json built_payload() {
    Json domains = Json::array();
    for (const char* d : DOMAINS) domains.push_back({{"key", d}, {"name", d}, {"label", d}, {"items", {"one", "two", "three"}}});
    Json pupils = Json::array({
        // Standard +12; domains +2, 0, -1.
        pupil("Rise", "136900010001", summary(88, "average", {{2, 10}, {1, 7}, {3, 9}}),
              summary(94, "average", {{2, 11}, {1, 7}, {3, 9}}), summary(100, "average", {{3, 12}, {1, 7}, {2, 8}})),
        // Standard -1, into the delay range; domains 0 (from 0), +2, -4 (to 0).
        pupil("Fall", 136900010002, summary(80, "average", {{0, 0}, {0, 3}, {1, 4}}),
              summary(0, "slight", {{0, 0}, {0, 0}, {0, 0}}), summary(79, "slight", {{0, 0}, {2, 5}, {0, 0}})),
        // Standard unchanged, out of the delay range; domains -18, +18, 0 (0 to 0).
        pupil("Same", "136900010003", summary(69, "significant", {{1, 19}, {2, 1}, {3, 0}}),
              summary(69, "significant", {{1, 19}, {2, 1}, {3, 0}}), summary(69, "average", {{0, 1}, {3, 19}, {3, 0}})),
        // A standard score and a scaled score past the signed range.
        pupil("Huge", "136900010004", summary(HUGE_SCORE, "highlyAdv", {{3, HUGE_SCORE}, {2, 0}, {1, 2}}),
              summary(100, "average", {{3, 1}, {2, 2}, {1, 3}}), summary(100, "average", {{3, 0}, {2, 0}, {1, 2}})),
        // Not comparable: the last period is not exact.
        pupil("Rough", "136900010005", summary(90, "average", {{1, 5}, {1, 5}, {1, 5}}),
              summary(91, "average", {{1, 6}, {1, 6}, {1, 6}}), summary(95, "average", {{2, 7}, {2, 6}, {2, 5}}, false)),
    });
    Json payload = {{"school",
                     {{"region", "Region VII"},
                      {"division", "Cebu"},
                      {"district", "Mabini"},
                      {"school", "Mabini Elementary School"},
                      {"schoolYear", "2024-2025"},
                      {"teacher", "Juan Dela Cruz"},
                      {"principal", "Ana Reyes"}}},
                    {"section", {{"name", "Kinder A"}}},
                    {"periods",
                     {{{"key", "bosy"}, {"label", "BoSY"}}, {{"key", "mosy"}, {"label", "MoSY"}}, {{"key", "eosy"}, {"label", "EoSY"}}}},
                    {"domains", domains},
                    {"pupils", pupils},
                    {"draft", false},
                    {"layout", renderfixture::everything_layout()}};
    return payload;
}

// The payload as the page sends it: written out and read back by the bridge's reader.
Json read_payload(const Json& built) { return common::parse_json(common::dump_json(built)); }

// What the designer and the gallery are given: the payload's checklist, school and pupil.
Json instrument(const Json& payload) {
    return {{"domains", payload["domains"]},
            {"periods", payload["periods"]},
            {"school", payload["school"]},
            {"section", payload["section"]},
            {"draft", payload["draft"]},
            {"pupil", payload["pupils"][0]}};
}

// A package as the names and texts of its parts, in order.
std::string parts(const std::string& package) {
    std::string out;
    for (const auto& entry : oefixture::unzip(package)) out += "== " + entry.name + " ==\n" + entry.data + "\n";
    return out;
}

// "" when the outputs are equal, else the place where they first differ.
std::string first_difference(const std::string& from_text, const std::string& built) {
    if (from_text == built) return "";
    auto [a, b] = std::mismatch(from_text.begin(), from_text.end(), built.begin(), built.end());
    const std::size_t at = static_cast<std::size_t>(a - from_text.begin());
    const std::size_t from = at < 120 ? 0 : at - 120;
    return "first difference at byte " + std::to_string(at) + "\n  read from text: ..." + from_text.substr(from, 240) +
           "\n  built:          ..." + built.substr(from, 240);
}

struct Builder {
    const char* name;
    std::function<std::string(const Json&)> build;
};

const Builder BUILDERS[] = {
    {"printable booklet", [](const Json& p) { return printdocs::build_booklet(p); }},
    {"printable consolidated summary", [](const Json& p) { return printdocs::build_consolidated(p); }},
    {"printable progress report", [](const Json& p) { return printdocs::build_progress(p); }},
    {"booklet from a template", [](const Json& p) { return sheetlayout::build_booklet(p, p["layout"]); }},
    {"designer canvas", [](const Json& p) { return common::dump_json(sheetlayout::build_preview(p["layout"], "check", instrument(p))); }},
    {"sheet previews", [](const Json& p) { return common::dump_json(sheetlayout::preview_sheets(p["layout"], instrument(p))); }},
    {"gallery preview", [](const Json& p) { return common::dump_json(sheetlayout::preview_pages(p["layout"], instrument(p))); }},
    {"sample payload", [](const Json& p) { return common::dump_json(sheetlayout::sample_payload(instrument(p))); }},
    {"booklet workbook", [](const Json& p) { return parts(officeexport::build_workbook("booklet", p)); }},
    {"consolidated workbook", [](const Json& p) { return parts(officeexport::build_workbook("consolidated", p)); }},
    {"progress workbook", [](const Json& p) { return parts(officeexport::build_workbook("progress", p)); }},
    {"booklet document", [](const Json& p) { return parts(officeexport::build_document("booklet", p)); }},
    {"consolidated document", [](const Json& p) { return parts(officeexport::build_document("consolidated", p)); }},
    {"progress document", [](const Json& p) { return parts(officeexport::build_document("progress", p)); }},
};

}  // namespace

TEST(WholeNumbers, ThePayloadHoldsWhatTheReaderMakes) {
    const Json built = built_payload();
    const Json read = read_payload(built);
    for (const Json* p : {&built, &read}) {
        const Json& s = (*p)["pupils"][0]["summaries"]["eosy"];
        EXPECT_EQ(s["standard"].is_number_unsigned(), p == &read);
        EXPECT_EQ(s["domains"]["gm"]["scaled"].is_number_unsigned(), p == &read);
        EXPECT_TRUE(s["standard"].is_number_integer());
        EXPECT_TRUE((*p)["pupils"][3]["summaries"]["bosy"]["standard"].is_number_unsigned());
    }
    EXPECT_EQ(read, built);
}

TEST(WholeNumbers, EveryOutputIsTheSameFromTextAsFromSignedIntegers) {
    const Json built = built_payload();
    const Json read = read_payload(built);
    for (const Builder& b : BUILDERS) {
        SCOPED_TRACE(b.name);
        const std::string from_text = b.build(read);
        EXPECT_FALSE(from_text.empty());
        EXPECT_EQ(first_difference(from_text, b.build(built)), "");
    }
}

// The worksheet writes a change as a whole number, and a score past the signed range exactly.
TEST(WholeNumbers, ProgressWorkbookCellsFromText) {
    const Json payload = read_payload(built_payload());
    const std::string progress = oefixture::part(officeexport::build_workbook("progress", payload), "xl/worksheets/sheet1.xml");
    // Head of five rows and two heading rows: the pupils from row 8; Change in column J (3
    // periods), the domain changes in K to M.
    const char* cells[] = {
        R"(<c r="J8" s="11"><v>12</v></c><c r="K8" s="5"><v>2</v></c><c r="L8" s="5"><v>0</v></c><c r="M8" s="5"><v>-1</v></c>)",
        R"(<c r="J9" s="11"><v>-1</v></c><c r="K9" s="5"><v>0</v></c><c r="L9" s="5"><v>2</v></c><c r="M9" s="5"><v>-4</v></c>)",
        R"(<c r="J10" s="11"><v>0</v></c>)",
        R"(<c r="D11" s="5"><v>18446744073709551615</v></c>)",
        R"(<c r="J11" s="11"><v>-18446744073709551515</v></c><c r="K11" s="5"><v>-18446744073709551615</v></c>)",
    };
    for (const char* cell : cells) EXPECT_NE(progress.find(cell), std::string::npos) << cell << "\n" << progress;
    // Every number of the payload is whole, so none may be written as a float.
    EXPECT_EQ(progress.find(".0</v>"), std::string::npos);
    EXPECT_EQ(progress.find("e+"), std::string::npos);

    const std::string consolidated =
        oefixture::part(officeexport::build_workbook("consolidated", payload), "xl/worksheets/sheet1.xml");
    EXPECT_NE(consolidated.find("><v>18446744073709551615</v></c>"), std::string::npos);
    EXPECT_EQ(consolidated.find(".0</v>"), std::string::npos);
    EXPECT_EQ(consolidated.find("e+"), std::string::npos);
}

TEST(WholeNumbers, ProgressDocumentTextsFromText) {
    const Json payload = read_payload(built_payload());
    const auto body = docview::blocks(oefixture::part(officeexport::build_document("progress", payload), "word/document.xml"));
    const docview::Table main = docview::tables(body).at(0);
    struct Row {
        const char* name;
        std::vector<std::string> changes;  // standard, then per domain
    };
    const Row rows[] = {
        {"Rise, Juana S.", {"\u25b2 +12", "+2", "0", "-1"}},
        {"Fall, Juana S.", {"\u25bc -1", "0", "+2", "-4"}},
        {"Same, Juana S.", {"no change", "-18", "+18", "0"}},
        {"Huge, Juana S.", {"\u25bc -18446744073709551515", "-18446744073709551615", "0", "0"}},
        {"Rough, Juana S.", {"\u2014", "+2", "+1", "0"}},
    };
    ASSERT_EQ(main.rows.size(), 2 + std::size(rows));
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        std::vector<std::string> texts = main.texts(2 + r);
        ASSERT_EQ(texts.size(), 13u);
        EXPECT_EQ(texts[1], rows[r].name);
        // No., name, three Std and Interp pairs, then the changes and the note.
        EXPECT_EQ(std::vector<std::string>(texts.begin() + 8, texts.begin() + 12), rows[r].changes) << rows[r].name;
    }
    EXPECT_EQ(main.texts(5)[2], "18446744073709551615");
}

// The printable progress report already works its changes out exactly; it stays so.
TEST(WholeNumbers, ProgressReportFromText) {
    const std::string html = printdocs::build_progress(read_payload(built_payload()));
    EXPECT_NE(html.find("<td class=\"sum\">&#9650; +12</td><td>+2</td><td>0</td><td>-1</td>"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"sum\">&#9660; -18446744073709551515</td><td>-18446744073709551615</td>"),
              std::string::npos);
}
