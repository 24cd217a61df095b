// The report worksheets: head and notes, the consolidated summary, the progress sheet with its
// movement tally, and the item responses.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "fixture.hpp"
#include "officeexport/detail.hpp"

namespace {

using namespace officeexport::detail;
using common::Json;

// The em dash that every sheet writes where a value is missing, unscored or not comparable; the
// expectations below compare cells against it.
const std::string DASH_TEXT = "\u2014";

// Turns a cell's variant into JSON by its alternative index: 1 bool, 2 long long, 3 double, 4
// string. Index 0 and any other fall to null, so an empty cell equals nullptr. Because long long
// and double map to JSON integer and float, a change of 0 and one of 0.0 stay distinguishable.
Json value(const Cell& c) {
    switch (c.value.index()) {
        case 1: return std::get<bool>(c.value);
        case 2: return std::get<long long>(c.value);
        case 3: return std::get<double>(c.value);
        case 4: return std::get<std::string>(c.value);
        default: return nullptr;
    }
}

// The values of one row (1-based), as JSON for readable comparisons.
Json row_values(const Sheet& s, int r) {
    Json out = Json::array();
    // Rows are 1-based here and 0-based in the vector. at() throws std::out_of_range for a row
    // past the end instead of indexing beyond it.
    for (const Cell& c : s.rows.at(static_cast<std::size_t>(r - 1)).cells) out.push_back(value(c));
    return out;
}

// Style ids of one 1-based row, in cell order, for comparing against the S_ constants.
std::vector<int> row_styles(const Sheet& s, int r) {
    std::vector<int> out;
    for (const Cell& c : s.rows.at(static_cast<std::size_t>(r - 1)).cells) out.push_back(c.style);
    return out;
}

// The first row whose column A holds `text`.
int find_row(const Sheet& s, const std::string& text) {
    // Rows with no cells are skipped. Returns 0 when nothing matches, so callers ASSERT_GT on the
    // result first; passing 0 on to row_values would wrap to a huge index and throw.
    for (std::size_t i = 0; i < s.rows.size(); ++i)
        if (!s.rows[i].cells.empty() && value(s.rows[i].cells[0]) == Json(text)) return static_cast<int>(i + 1);
    return 0;
}

// An empty payload gives only the title row (height 21) and a blank row, and width 1 makes no
// merges. A draft payload gives six rows: title, three header lines, the draft note and a blank.
// Each of the five text rows is merged across the width, 9 columns, so A to I.
TEST(SheetFrame, HeadRows) {
    Sheet bare("S");
    sheet_header(bare, Json::object(), "Title", 1);
    ASSERT_EQ(bare.rows.size(), 2u);
    EXPECT_EQ(row_values(bare, 1), Json::array({"Title"}));
    EXPECT_EQ(std::get<long long>(*bare.rows[0].height), 21);
    EXPECT_TRUE(bare.rows[1].cells.empty());
    EXPECT_TRUE(bare.merges.empty());

    Json payload = oefixture::payload(1, 2, 1);
    payload["draft"] = true;
    Sheet full("S");
    sheet_header(full, payload, "Title", 9);
    ASSERT_EQ(full.rows.size(), 6u);
    EXPECT_EQ(row_values(full, 3), Json::array({"Mabini Elementary School  \u00b7  S.Y. 2024-2025"}));
    EXPECT_EQ(row_styles(full, 2), std::vector<int>{S_SMALL});
    // rfind(prefix, 0) returning 0 means the note starts with the prefix.
    EXPECT_EQ(row_values(full, 5)[0].get<std::string>().rfind("DRAFT NORM TABLES - ", 0), 0u);
    EXPECT_EQ(row_styles(full, 5), std::vector<int>{S_NOTE});
    EXPECT_EQ(full.merges, (std::vector<std::string>{"A1:I1", "A2:I2", "A3:I3", "A4:I4", "A5:I5"}));
}

// A pupil whose notes list is empty adds no rows at all, not even the heading. Otherwise there is
// a blank row, a heading, then one row per note: pupils in array order, and within a pupil the
// periods in the order of the periods list.
TEST(SheetFrame, NotesRunPupilByPupilAndPeriodByPeriod) {
    Json periods = oefixture::periods(3);
    Json none = Json::array({{{"lastName", "A"}, {"summaries", {{"bosy", {{"notes", Json::array()}}}}}}});
    Sheet empty("S");
    notes_block(empty, none, periods, 20);
    EXPECT_TRUE(empty.rows.empty());

    Json pupils = Json::array({
        {{"lastName", "Dela Cruz"}, {"firstName", "Juana"}, {"middleName", "Sample"},
         {"summaries", {{"eosy", {{"notes", {"Reads well."}}}}, {"bosy", {{"notes", {"Needs help holding a pencil.", "Shy."}}}}}}},
        {{"lastName", "Santos"}, {"summaries", {{"eosy", {{"notes", {"Much better."}}}}}}},
    });
    // The heading merge spans the full width (T at 20, E at 5). Note rows stop at L when the width
    // is 20, so their span is capped at twelve columns.
    for (int width : {20, 5}) {
        Sheet s("S");
        notes_block(s, pupils, periods, width);
        ASSERT_EQ(s.rows.size(), 6u);
        EXPECT_TRUE(s.rows[0].cells.empty());
        EXPECT_EQ(row_values(s, 2), Json::array({"Notes on this assessment"}));
        EXPECT_EQ(row_values(s, 3), Json::array({"Dela Cruz, Juana S. (BoSY): Needs help holding a pencil."}));
        EXPECT_EQ(row_values(s, 4), Json::array({"Dela Cruz, Juana S. (BoSY): Shy."}));
        EXPECT_EQ(row_values(s, 5), Json::array({"Dela Cruz, Juana S. (EoSY): Reads well."}));
        EXPECT_EQ(row_values(s, 6), Json::array({"Santos (EoSY): Much better."}));
        EXPECT_EQ(row_styles(s, 6), std::vector<int>{S_NOTE});
        std::string last = width == 20 ? "L" : "E";
        EXPECT_EQ(s.merges.back(), "A6:" + last + "6");
        EXPECT_EQ(s.merges[0], width == 20 ? "A2:T2" : "A2:E2");
    }
}

// payload(3, 2, 7): three pupils, two periods, seven domains. There are four fixed columns (5, 30,
// 15, 6), then per period Age 9, one 5 per domain, Sum 7, Std 10 and Interpretation 34. That is 11
// columns per period, so 4 + 2 * 11 = 26.
TEST(ConsolidatedSheet, LayoutOfSevenDomainsAndTwoPeriods) {
    Json payload = oefixture::payload(3, 2, 7);
    Sheet s = consolidated_sheet(payload);
    EXPECT_EQ(s.name, "Consolidated");
    std::vector<Number> w;
    for (long long v : {5, 30, 15, 6, 9, 5, 5, 5, 5, 5, 5, 5, 7, 10, 34, 9, 5, 5, 5, 5, 5, 5, 5, 7, 10, 34}) w.push_back(v);
    EXPECT_EQ(s.widths, w);
    // Head: title, three lines, blank row; the headings follow on rows 6 and 7.
    const int r = 6;
    EXPECT_EQ(row_values(s, r)[0], "No.");
    EXPECT_EQ(row_values(s, r)[4], "BoSY");
    EXPECT_EQ(row_values(s, r)[15], "EoSY");
    EXPECT_EQ(row_values(s, r).size(), 26u);
    EXPECT_EQ(row_values(s, r + 1),
              Json::array({"", "", "", "", "Age", "GM", "FM", "SH", "RL", "EL", "CG", "SE", "Sum", "Std", "Interpretation",
                           "Age", "GM", "FM", "SH", "RL", "EL", "CG", "SE", "Sum", "Std", "Interpretation"}));
    for (int st : row_styles(s, r + 1)) EXPECT_EQ(st, S_HEAD);
    EXPECT_EQ(std::get<long long>(*s.rows[r - 1].height), 16);
    EXPECT_EQ(std::get<long long>(*s.rows[r].height), 28);
    // Merges 0 to 3 belong to the title and the three header lines, so the heading merges are
    // entries 4 to 9. The fixed columns merge down rows 6 and 7; each period label merges across
    // its 11 columns.
    std::vector<std::string> heading_merges(s.merges.begin() + 4, s.merges.begin() + 10);
    EXPECT_EQ(heading_merges, (std::vector<std::string>{"A6:A7", "B6:B7", "C6:C7", "D6:D7", "E6:O6", "P6:Z6"}));
    // freeze holds (rows, columns): rows 1 to 7 and columns A and B stay put, so the scrolling
    // pane starts at C8.
    EXPECT_EQ(s.freeze, std::make_pair(7, 2));
    EXPECT_NE(s.xml().find("topLeftCell=\"C8\""), std::string::npos);

    // The tally block is a heading with one period label per count column, then band rows SD, SL,
    // AV and so on at tally+1 onward, "Not assessed" at tally+6 and the total at tally+7, whose
    // label is merged A to D.
    int tally = find_row(s, "How many pupils fall in each band");
    ASSERT_GT(tally, 0);
    EXPECT_EQ(row_values(s, tally), Json::array({"How many pupils fall in each band", "", "", "", "BoSY", "EoSY"}));
    EXPECT_EQ(row_values(s, tally + 1)[0], "SD  \u2014  Suggest Significant Delay in Overall Development");
    EXPECT_EQ(row_values(s, tally + 7), Json::array({"Total pupils", "", "", "", 3, 3}));
    EXPECT_EQ(row_styles(s, tally + 7), (std::vector<int>{S_TOTALL, S_TOTALL, S_TOTALL, S_TOTALL, S_TOTALC, S_TOTALC}));
    EXPECT_EQ(s.merges.back(), "A" + std::to_string(tally + 7) + ":D" + std::to_string(tally + 7));
}

// With two domains each period block is Age, two domain scores, Sum, Std and Interpretation. BoSY
// therefore fills indices 4 to 9 and EoSY 10 to 15.
TEST(ConsolidatedSheet, PupilCellsAndTally) {
    Json payload = oefixture::payload(4, 2, 2);
    Json& pupils = payload["pupils"];
    // Pupil 1: average in BoSY, nothing in EoSY.
    pupils[0]["summaries"]["bosy"]["interpretation"] = {{"key", "average"}, {"label", "Average Overall Development"}};
    pupils[0]["summaries"].erase("eosy");
    pupils[0].erase("lrn");
    // Pupil 2: odd values.
    Json& s2 = pupils[1]["summaries"]["bosy"];
    s2["sumScaled"] = 0;
    s2["exact"] = false;
    s2["standard"] = 85;
    s2["domains"]["gm"]["ok"] = false;
    s2["domains"]["fm"]["scaled"] = 12;
    s2["interpretation"] = {{"key", "unknown"}};
    Json& e2 = pupils[1]["summaries"]["eosy"];
    e2["sumScaled"] = nullptr;
    e2["standardText"] = "130+";
    e2["exact"] = false;
    e2.erase("interpretation");
    // Pupils 3 and 4: slight in both periods.
    for (int i : {2, 3})
        for (const char* k : {"bosy", "eosy"}) pupils[i]["summaries"][k]["interpretation"] = {{"key", "slight"}};
    // The second domain is renamed to a key outside the known set, and its data is copied under
    // that key in every summary. The heading then shows the key as it stands, while gm appears as
    // GM.
    payload["domains"][1]["key"] = "xy";
    for (auto& p : pupils)
        for (auto& [k, s] : p["summaries"].items())
            if (s.contains("domains")) s["domains"]["xy"] = s["domains"]["fm"];

    Sheet s = consolidated_sheet(payload);
    // The head takes rows 1 to 5 and the headings rows 6 and 7, so the first pupil is row 8.
    const int first = 8;  // head 5 rows, headings 6 and 7
    EXPECT_EQ(row_values(s, 7)[6], "xy");
    Json row1 = row_values(s, first);
    EXPECT_EQ(row1[0], 1);
    EXPECT_EQ(row1[1], "Santos, Pupil1 S.");
    EXPECT_EQ(row1[2], nullptr);
    EXPECT_EQ(row_styles(s, first)[2], S_CELL);  // an empty bordered cell, not a missing one
    EXPECT_EQ(row1[3], "M");
    // EoSY block of pupil 1: all dashes.
    for (int c = 10; c <= 15; ++c) EXPECT_EQ(row1[c], DASH_TEXT) << c;
    Json row2 = row_values(s, first + 1);
    EXPECT_EQ(row2[5], DASH_TEXT);  // gm not ok
    EXPECT_EQ(row2[6], 12);         // ok and scaled 12
    EXPECT_EQ(row2[7], 0);          // sum 0 shows 0
    EXPECT_EQ(row2[8], "85");       // not exact: the text
    EXPECT_EQ(row2[13], DASH_TEXT);  // EoSY sum null: dash
    EXPECT_EQ(row2[14], "130+");
    EXPECT_EQ(row2[15], DASH_TEXT);  // no interpretation label
    // Pupil 3's fixture summary is exact, so the Std cell holds a number rather than text.
    EXPECT_TRUE(row_values(s, first + 2)[8].is_number());  // exact: the number itself

    int tally = find_row(s, "How many pupils fall in each band");
    // Pupils 3 and 4 are slight in both periods, giving 2 and 2. Pupil 1 is the only average, in
    // BoSY alone, giving 1 and 0.
    EXPECT_EQ(row_values(s, tally + 2), Json::array({"SL  \u2014  Suggest Slight Delay in Overall Development", "", "", "", 2, 2}));
    EXPECT_EQ(row_values(s, tally + 3)[4], 1);  // AV under BoSY
    EXPECT_EQ(row_values(s, tally + 3)[5], 0);
    // Not assessed: pupil 1 in EoSY, pupil 2 in EoSY (no band key); pupil 2's unknown key counts nowhere.
    EXPECT_EQ(row_values(s, tally + 6), Json::array({"Not assessed / outside the table", "", "", "", 0, 2}));
    EXPECT_EQ(row_values(s, tally + 7), Json::array({"Total pupils", "", "", "", 4, 4}));
}

// With one period and three domains there are 4 fixed columns, 3 domain columns and Age, Sum, Std
// and Interpretation: 11 widths. Each tally row then has the label, three blanks and a single
// count.
TEST(ConsolidatedSheet, OnePeriodHasOneBlock) {
    Json payload = oefixture::payload(2, 1, 3);
    Sheet s = consolidated_sheet(payload);
    EXPECT_EQ(s.widths.size(), 4u + 3 + 4);
    int tally = find_row(s, "How many pupils fall in each band");
    EXPECT_EQ(row_values(s, tally).size(), 5u);  // the counts stand in column E alone
}

// The error names the period label, the domain code, the 1-based pupil number and the name as
// "Last, First M.".
TEST(ConsolidatedSheet, MissingScaledScoreNamesPupilAndField) {
    Json payload = oefixture::payload(2, 2, 2);
    payload["pupils"][1]["summaries"]["eosy"]["domains"]["fm"].erase("scaled");
    try {
        consolidated_sheet(payload);
        FAIL() << "no error";
    } catch (const common::ValueError& e) {
        EXPECT_STREQ(e.what(), "The EoSY FM scaled score of pupil 2 (Reyes, Pupil2 S.) is missing.");
    }
}

// One summary of the progress tests: exact standard score and band.
Json summary(Json standard, Json band, bool exact = true) {
    Json s = {{"exact", exact}, {"standard", standard}, {"domains", {{"gm", {{"ok", true}, {"scaled", 10}}}}}};
    if (!band.is_null()) s["interpretation"] = {{"key", band}};
    return s;
}

// Change is the end period's standard minus the start period's standard. Improved counts Improved,
// Out and Within (3); unchanged counts Unchanged and Floats (2); declined counts Declined, Into
// and NoFirstBand (3). Only significant to average moves out of delay. Average to slight moves
// into delay, and so does a missing start band to slight; significant to slight adds no note.
// NotExact, NullStd and NoSummaries are not comparable (3). 3 + 2 + 3 + 3 = 11.
TEST(ProgressSheet, MovementTallyOfAHandMadeClass) {
    struct Pupil {
        const char* name;
        Json first, last;  // BoSY and EoSY summaries (MoSY stays empty)
        Json change;
        const char* note;
    };
    const Pupil table[] = {
        {"Improved", summary(85, "average"), summary(95, "average"), 10, ""},
        {"Unchanged", summary(90, "average"), summary(90, "average"), 0, ""},
        {"Declined", summary(100, "average"), summary(88, "average"), -12, ""},
        {"Out", summary(65, "significant"), summary(82, "average"), 17, "moved out of delay"},
        {"Into", summary(85, "average"), summary(75, "slight"), -10, "moved into delay"},
        {"Within", summary(60, "significant"), summary(72, "slight"), 12, ""},
        {"NotExact", summary(80, "average"), summary(85, "average", false), DASH_TEXT, "not comparable"},
        {"NullStd", summary(80, "average"), summary(nullptr, nullptr), DASH_TEXT, "not comparable"},
        {"NoSummaries", nullptr, nullptr, DASH_TEXT, "not comparable"},
        {"NoFirstBand", summary(80, nullptr), summary(78, "slight"), -2, "moved into delay"},
        {"Floats", summary(85.5, "average"), summary(85.5, "average"), 0.0, ""},
    };
    Json pupils = Json::array();
    for (const Pupil& p : table) {
        Json pupil = {{"lastName", p.name}};
        if (!p.first.is_null()) pupil["summaries"] = {{"bosy", p.first}, {"eosy", p.last}};
        pupils.push_back(pupil);
    }
    // NullStd's end gm score becomes 13. Its domain change, 13 - 10 = 3, is still written even
    // though its standard change is a dash.
    pupils[7]["summaries"]["eosy"]["domains"]["gm"]["scaled"] = 13;
    Json payload = {{"periods", oefixture::periods(3)}, {"pupils", pupils},
                    {"domains", Json::array({{{"key", "gm"}}})}};
    Sheet s = progress_sheet(payload);
    EXPECT_EQ(s.name, "Progress");
    EXPECT_EQ(row_values(s, 1), Json::array({"BoSY to EoSY Progress Report"}));
    // Head of two rows (title, blank), headings on rows 3 and 4.
    EXPECT_EQ(row_values(s, 3), Json::array({"No.", "Name of Pupil", "LRN", "BoSY", "", "MoSY", "", "EoSY", "",
                                             "Change in Standard", "Change in scaled score, by domain", "Note"}));
    EXPECT_EQ(row_values(s, 4), Json::array({"", "", "", "Std", "Interp", "Std", "Interp", "Std", "Interp", "", "GM", ""}));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        Json row = row_values(s, 5 + static_cast<int>(i));
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(row[9], table[i].change);
        // Floats checks type as well as value: 85.5 - 85.5 must stay the float 0.0, not become the
        // integer 0.
        EXPECT_EQ(row[9].is_number_float(), table[i].change.is_number_float());
        EXPECT_EQ(row[11], table[i].note);
    }
    EXPECT_EQ(row_values(s, 5)[10], 0);                // both gm scores ok: 10 - 10
    EXPECT_EQ(row_values(s, 12)[10], 3);               // filled although not comparable
    EXPECT_EQ(row_values(s, 13)[10], DASH_TEXT);       // no summaries: every change a dash
    EXPECT_EQ(row_values(s, 13)[3], DASH_TEXT);
    // Row 8 is the Out pupil. Its start band shows as the code SD, and MoSY, absent from its
    // summaries, shows a dash.
    EXPECT_EQ(row_values(s, 8)[4], "SD");              // band code of BoSY
    EXPECT_EQ(row_values(s, 8)[6], DASH_TEXT);         // MoSY unscored

    // The movement block has a heading with "Pupils" in column F, six category rows and a total.
    // Each label is merged A to E, so the last merge is the total row, m+7.
    int m = find_row(s, "Movement, BoSY to EoSY");
    ASSERT_GT(m, 0);
    const std::pair<const char*, int> expected[] = {
        {"Standard score improved", 3},      {"Standard score unchanged", 2},
        {"Standard score declined", 3},      {"Moved OUT OF the delay range", 1},
        {"Moved INTO the delay range", 2},   {"Not comparable (a period is unscored)", 3},
        {"Total pupils", 11},
    };
    EXPECT_EQ(row_values(s, m), Json::array({"Movement, BoSY to EoSY", "", "", "", "", "Pupils"}));
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(row_values(s, m + 1 + static_cast<int>(i)),
                  Json::array({expected[i].first, "", "", "", "", expected[i].second}));
    EXPECT_EQ(s.merges.back(), "A" + std::to_string(m + 7) + ":E" + std::to_string(m + 7));
}

// The first listed period is the start and the last is the end, whatever their keys. Reversed, the
// change is 70 - 90 = -20 and average to slight reads as moving into delay.
TEST(ProgressSheet, ReversedAndSinglePeriods) {
    Json pupils = Json::array({{{"lastName", "A"}, {"summaries", {{"bosy", summary(70, "slight")}, {"eosy", summary(90, "average")}}}}});
    Json domains = Json::array({{{"key", "gm"}}});
    Json reversed = {{"periods", Json::array({{{"key", "eosy"}, {"label", "EoSY"}}, {{"key", "bosy"}, {"label", "BoSY"}}})},
                     {"pupils", pupils}, {"domains", domains}};
    Sheet r = progress_sheet(reversed);
    EXPECT_EQ(row_values(r, 1), Json::array({"EoSY to BoSY Progress Report"}));
    EXPECT_EQ(row_values(r, 5)[7], -20);
    EXPECT_EQ(row_values(r, 5)[9], "moved into delay");

    // With one period the start and end are the same period. Both the standard and domain changes
    // are 0 and there is no note. The row is No., name, null LRN, Std, band code, change, GM
    // change and note: 8 columns.
    Json single = {{"periods", Json::array({{{"key", "bosy"}, {"label", "BoSY"}}})}, {"pupils", pupils}, {"domains", domains}};
    Sheet one = progress_sheet(single);
    EXPECT_EQ(row_values(one, 1), Json::array({"BoSY to BoSY Progress Report"}));
    EXPECT_EQ(row_values(one, 5), Json::array({1, "A", nullptr, 70, "SL", 0, 0, ""}));
    // The lone domain column still gets a one-cell merge, G3:G3. The movement heading and its
    // seven rows start at row 7, after the pupil row and one blank, giving eight A:E merges.
    EXPECT_EQ(one.merges, (std::vector<std::string>{"A1:H1", "A3:A4", "B3:B4", "C3:C4", "D3:E3", "F3:F4", "G3:G3", "H3:H4",
                                                    "A7:E7", "A8:E8", "A9:E9", "A10:E10", "A11:E11", "A12:E12", "A13:E13", "A14:E14"}));
}

// Widths are 3 fixed, 2 * 2 period columns, 1 change, 7 domains and 1 note: 16. The first four
// merges are the header lines, so the headings start at entry 4.
TEST(ProgressSheet, TwoPeriodsSevenDomainsMerges) {
    Sheet s = progress_sheet(oefixture::payload(2, 2, 7));
    EXPECT_EQ(s.widths.size(), 16u);
    std::vector<std::string> heading(s.merges.begin() + 4, s.merges.begin() + 12);
    EXPECT_EQ(heading, (std::vector<std::string>{"A6:A7", "B6:B7", "C6:C7", "D6:E6", "F6:G6", "H6:H7", "I6:O6", "P6:P7"}));
    EXPECT_EQ(s.freeze, std::make_pair(7, 2));
}

// A string standard score is rejected with a ValueError that names the period, the 1-based pupil
// and their name.
TEST(ProgressSheet, MalformedStandardScoreNamesPupilAndField) {
    Json payload = oefixture::payload(3, 2, 1);
    payload["pupils"][2]["summaries"]["bosy"]["standard"] = "abc";
    try {
        progress_sheet(payload);
        FAIL() << "no error";
    } catch (const common::ValueError& e) {
        EXPECT_STREQ(e.what(), "The BoSY standard score of pupil 3 (Garcia, Pupil3 S.) is text, not a number.");
    }
}

// No periods are given, so rows come out for BoSY and EoSY. Each pupil gets one row per period,
// whether or not that period was recorded. Widths are 24, 15, 8, 10, 7, then 6 per raw column and
// 4 per item column.
TEST(ResponsesSheet, ColumnsRowsAndLegend) {
    Json domains = Json::array({{{"key", "gm"}, {"items", {"Climbs", "Runs", "Jumps"}}},
                                {{"key", "xy"}, {"items", {"One", "Two", "Three", "Four"}}}});
    Json pupils = Json::array({
        {{"lastName", "A"}, {"lrn", "111"},
         {"summaries", {{"bosy", {{"ageLabel", "4.1"}, {"domains", {{"gm", {{"raw", 7}}}, {"xy", {{"raw", nullptr}}}}}}}}},
         {"periods", {{"bosy", {{"dateAssessed", "2024-08-19"},
                                {"items", {{"gm", {true, false, true}}, {"xy", {1, "x", 0, nullptr, true}}}}}}}}},
        {{"lastName", "B"}, {"periods", {{"eosy", {{"dateAssessed", " 19/08/2024 "}, {"items", {{"xy", {"", true}}}}}}}}},
    });
    Json payload = {{"pupils", pupils}, {"domains", domains}};
    Sheet s = responses_sheet(payload);
    EXPECT_EQ(s.name, "Item responses");
    std::vector<Number> w;
    for (long long v : {24, 15, 8, 10, 7, 6, 6, 4, 4, 4, 4, 4, 4, 4}) w.push_back(v);
    EXPECT_EQ(s.widths, w);
    EXPECT_EQ(row_values(s, 3), Json::array({"Name of Pupil", "LRN", "Period", "Date Assessed", "Age", "GM raw", "xy raw",
                                             "GM1", "GM2", "GM3", "xy1", "xy2", "xy3", "xy4"}));
    EXPECT_EQ(std::get<long long>(*s.rows[2].height), 30);
    EXPECT_EQ(s.freeze, std::make_pair(3, 1));
    EXPECT_EQ(s.merges.front(), "A1:N1");
    // Items become 1 or 0. In xy the 1 and "x" give 1 and the 0 and null give 0, and the fifth
    // value is dropped because the domain lists four items. The null xy raw shows 0, and the ISO
    // date is spelled out.
    EXPECT_EQ(row_values(s, 4), Json::array({"A", "111", "BoSY", "August 19, 2024", "4.1", 7, 0, 1, 0, 1, 1, 1, 0, 0}));
    // A period with no record keeps the pupil's name and LRN but shows a dash for date and age and
    // 0 in every score column.
    EXPECT_EQ(row_values(s, 5), Json::array({"A", "111", "EoSY", DASH_TEXT, DASH_TEXT, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(row_values(s, 6), Json::array({"B", nullptr, "BoSY", DASH_TEXT, DASH_TEXT, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A date that is not ISO is only trimmed. Row 7 index 11 is xy2, from B's second EoSY value
    // true.
    EXPECT_EQ(row_values(s, 7)[3], "19/08/2024");
    EXPECT_EQ(row_values(s, 7)[11], 1);
    EXPECT_EQ(row_styles(s, 6)[1], S_CELL);
    EXPECT_EQ(row_styles(s, 6)[5], S_SHADED);
    // After one blank row comes the legend: a heading at row 9, then one code-and-text row per
    // item, 3 + 4 = 7 rows, ending at row 16. The heading merges A:F and each item text merges
    // B:F, so the heading is the eighth merge from the end.
    EXPECT_EQ(row_values(s, 9), Json::array({"What each column code means"}));
    EXPECT_EQ(row_values(s, 10), Json::array({"GM1", "Climbs"}));
    EXPECT_EQ(row_values(s, 16), Json::array({"xy4", "Four"}));
    EXPECT_EQ(s.rows.size(), 16u);
    EXPECT_EQ(s.merges.back(), "B16:F16");
    EXPECT_EQ(s.merges[s.merges.size() - 8], "A9:F9");
}

TEST(ResponsesSheet, WideTablesMergeTheHeadOverTwentyColumns) {
    Json payload = oefixture::payload(1, 2, 7);
    payload["draft"] = true;
    Sheet s = responses_sheet(payload);
    // 5 fixed columns, 7 raw columns and one column per item, 109 here. The title merge stops at
    // column 20 (T), no matter how wide the table is.
    EXPECT_EQ(s.widths.size(), 5u + 7 + 109);
    EXPECT_EQ(s.merges.front(), "A1:T1");
    // The draft note adds a head row, so the headings move to row 7. Only column A is frozen, so
    // the pane starts at B8.
    EXPECT_EQ(s.freeze, std::make_pair(7, 1));
    EXPECT_NE(s.xml().find("topLeftCell=\"B8\""), std::string::npos);
}

// An items entry that is a string rather than a list raises a ValueError that names the period,
// the domain code and the pupil.
TEST(ResponsesSheet, WrongKindsNameThePupil) {
    Json payload = oefixture::payload(2, 2, 1);
    payload["pupils"][1]["periods"]["eosy"]["items"]["gm"] = "yes";
    try {
        responses_sheet(payload);
        FAIL() << "no error";
    } catch (const common::ValueError& e) {
        EXPECT_STREQ(e.what(), "The EoSY GM responses of pupil 2 (Reyes, Pupil2 S.) are text, not a list.");
    }
}

}  // namespace
