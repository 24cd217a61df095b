// The Word documents: report head, legend, notes and signatures; the consolidated summary, the
// progress report and the pupil booklet; the Word side of the export entry.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "common/errors.hpp"
#include "doc_view.hpp"
#include "fixture.hpp"
#include "officeexport/detail.hpp"
#include "officeexport/officeexport.hpp"

namespace {

using common::Json;
using namespace officeexport::detail;
using docview::Block;
using docview::Table;

// Expected wherever an absent, unscored or unusable value is shown: whole period cells of an
// unassessed pupil, dashed domain scores, and the legend's last entry.
const std::string D = "\u2014";  // the dash of a missing value

// Flattens blocks to one string each, with a table becoming "[table]". One vector comparison then
// checks both the texts and the order of paragraphs and tables; an empty paragraph stays "".
std::vector<std::string> texts(const std::vector<Block>& blocks) {
    std::vector<std::string> out;
    for (const Block& b : blocks) out.push_back(b.is_table ? "[table]" : b.text);
    return out;
}

// Runs f and returns the message of the common::ValueError it throws, or "built" if it returns
// normally. A test can then compare the exact error text, and a build that should have failed
// shows up as a readable mismatch. Exceptions of other types pass through and fail the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const common::ValueError& e) {
        return e.what();
    }
    return "built";
}

// Covers the shared pieces on a payload of one pupil, two periods and one domain; the report title
// given to doc_header becomes the head's third line.
TEST(DocPieces, HeaderLegendNotesSignatures) {
    Json payload = oefixture::payload(1, 2, 1);
    // Padded on both sides; the expected fourth line carries the name without the padding.
    payload["school"]["teacher"] = "  Maria S. Dela Cruz ";
    auto head = docview::blocks(doc_header(payload, "Class Consolidated Summary"));
    EXPECT_EQ(texts(head), (std::vector<std::string>{"Region VII \u00b7 Cebu \u00b7 District of Mabini",
                                                     "Mabini Elementary School  \u00b7  S.Y. 2024-2025",
                                                     "Class Consolidated Summary",
                                                     "Sample Section \u00b7 Teacher: Maria S. Dela Cruz"}));
    // Run sizes are half-points, so 17 is 8.5 pt and the title's 26 is 13 pt; before and after are
    // paragraph spacing in twentieths of a point.
    EXPECT_EQ(head[0].size, 17);
    EXPECT_EQ(head[0].color, "5A6B80");
    EXPECT_TRUE(head[1].bold);
    EXPECT_EQ(head[2].size, 26);
    EXPECT_EQ(head[2].before, 80);
    EXPECT_EQ(head[3].after, 140);
    for (const Block& b : head) EXPECT_EQ(b.align, "center");

    // With draft set, a fifth paragraph follows the section line, and the third argument is
    // appended to that line after another middle dot.
    payload["draft"] = true;
    auto draft = docview::blocks(doc_header(payload, "T", "EoSY"));
    ASSERT_EQ(draft.size(), 5u);
    EXPECT_EQ(draft[3].text, "Sample Section \u00b7 Teacher: Maria S. Dela Cruz \u00b7 EoSY");
    EXPECT_EQ(draft[4].color, "9A6B00");
    EXPECT_EQ(draft[4].after, 120);
    // Without school or section the head still has its four paragraphs, three of them empty.
    auto bare = docview::blocks(doc_header(Json::object(), "T"));
    EXPECT_EQ(texts(bare), (std::vector<std::string>{"", "", "T", ""}));
    // An empty paragraph is written with no run at all, so has_run tells an empty line from one
    // holding text.
    EXPECT_FALSE(bare[0].has_run);

    // One paragraph with no alignment element, so align reads back as "".
    auto legend = docview::blocks(doc_legend());
    ASSERT_EQ(legend.size(), 1u);
    EXPECT_EQ(legend[0].text,
              "Interpretation:  SD = Significant Delay   \u00b7   SL = Slight Delay   \u00b7   AV = Average   \u00b7   "
              "SA = Slightly Advanced   \u00b7   HA = Highly Advanced   \u00b7   \u2014 = not assessed or outside the table");
    EXPECT_EQ(legend[0].size, 16);
    EXPECT_EQ(legend[0].before, 100);
    EXPECT_EQ(legend[0].align, "");

    const Json periods = oefixture::periods(2);
    // The fixture carries no notes, and then the notes section is the empty string, heading
    // included.
    EXPECT_EQ(doc_notes(payload["pupils"], periods), "");
    Json pupils = payload["pupils"];
    // EoSY is set first, yet the expected lines list BoSY before EoSY. Each line is prefixed with
    // the pupil's "Last, First M." name and the period label in brackets.
    pupils[0]["summaries"]["eosy"]["notes"] = {"Counts to 20."};
    pupils[0]["summaries"]["bosy"]["notes"] = {"Needs help holding a pencil."};
    auto notes = docview::blocks(doc_notes(pupils, periods));
    EXPECT_EQ(texts(notes), (std::vector<std::string>{"Notes on this assessment",
                                                      "Santos, Pupil1 S. (BoSY): Needs help holding a pencil.",
                                                      "Santos, Pupil1 S. (EoSY): Counts to 20."}));
    // The heading gets 160 before; each note line after it has 20 after.
    EXPECT_EQ(notes[0].before, 160);
    EXPECT_EQ(notes[2].after, 20);

    // Two run-less spacer paragraphs, then a two-column table with no header rows: 7699 + 7699 =
    // 15398, the landscape usable width.
    auto sig = docview::blocks(doc_signatures(payload));
    ASSERT_EQ(sig.size(), 3u);
    EXPECT_FALSE(sig[0].has_run);
    const Table& t = sig[2].table;
    EXPECT_EQ(t.grid, (std::vector<long long>{7699, 7699}));
    EXPECT_EQ(t.header_rows, 0);
    // The teacher's name is bold and trimmed, and the principal's cell holds a single space that
    // still gets a run. The labels row is in the muted 5A6B80 color.
    EXPECT_EQ(t.texts(0), (std::vector<std::string>{"Maria S. Dela Cruz", " "}));
    EXPECT_TRUE(t.rows[0][1].bold);
    EXPECT_EQ(t.texts(1), (std::vector<std::string>{"Teacher", "Principal"}));
    EXPECT_EQ(t.rows[1][0].color, "5A6B80");
}

// Three pupils, two periods, seven domains. There are two fixed columns, then eleven per period
// (Age, seven domains, Sum, Std, Interp), so 2 + 2 × 11 = 24 grid columns are fitted to 15398.
TEST(ConsolidatedDoc, LayoutOfTwoPeriodsAndSevenDomains) {
    Json payload = oefixture::payload(3, 2, 7);
    auto body = docview::blocks(consolidated_doc(payload));
    auto tables = docview::tables(body);
    ASSERT_EQ(tables.size(), 3u);  // main, tally, signatures
    const Table& main = tables[0];
    EXPECT_EQ(main.grid, fit({22, 120, 30, 22, 22, 22, 22, 22, 22, 22, 28, 34, 40, 30, 22, 22, 22, 22, 22, 22, 22, 28, 34, 40},
                             15398));
    EXPECT_EQ(main.header_rows, 2);
    // Two header rows, then one row per pupil.
    EXPECT_EQ(main.rows.size(), 2u + 3u);
    EXPECT_EQ(main.texts(0), (std::vector<std::string>{"No.", "Name of Pupil", "BoSY", "EoSY"}));
    // Each period heading spans its eleven columns, and its width is the sum of grid columns 2 to
    // 12 rather than a width of its own.
    EXPECT_EQ(main.rows[0][2].span, 11);
    EXPECT_EQ(main.rows[0][2].width, std::accumulate(main.grid.begin() + 2, main.grid.begin() + 13, 0LL));
    std::vector<std::string> codes = {"", "", "Age", "GM", "FM", "SH", "RL", "EL", "CG", "SE", "Sum", "Std", "Interp"};
    std::vector<std::string> head2 = codes;
    head2.insert(head2.end(), codes.begin() + 2, codes.end());
    EXPECT_EQ(main.texts(1), head2);
    // The code row is shaded; its first two cells are empty and so have no run.
    EXPECT_EQ(main.rows[1][0].fill, "E8EEF7");
    EXPECT_FALSE(main.rows[1][0].has_run);

    // Legend, spacer, tally and the signatures follow the main table in this order.
    std::vector<std::string> order = texts(body);
    const std::string legend = docview::blocks(doc_legend())[0].text;
    // Skipping the four head paragraphs leaves the main table, the legend, an empty spacer and the
    // tally table, then the signatures' two empty paragraphs and their table.
    EXPECT_EQ(std::vector<std::string>(order.begin() + 4, order.end()),
              (std::vector<std::string>{"[table]", legend, "", "[table]", "", "", "[table]"}));
    // The tally takes half the landscape width: fit({260, 50, 50}, 7699) gives 5560, 1069, and the
    // remainder 1070 for the last column.
    EXPECT_EQ(tables[1].grid, (std::vector<long long>{5560, 1069, 1070}));
    EXPECT_EQ(tables[1].header_rows, 1);
    EXPECT_EQ(tables[1].texts(0), (std::vector<std::string>{"Interpretation", "BoSY", "EoSY"}));
    // One header row, five band rows, the not-assessed row and the total row.
    EXPECT_EQ(tables[1].rows.size(), 8u);
}

// Four pupils, two periods, two domains (gm, fm). Each pupil row has No. and Name, then Age, GM,
// FM, Sum, Std and Interp for each period: fourteen cells.
TEST(ConsolidatedDoc, PupilCellsAndTally) {
    Json payload = oefixture::payload(4, 2, 2);
    Json& pupils = payload["pupils"];
    // Without an EoSY summary, all six EoSY cells of the first pupil show the dash.
    pupils[0]["summaries"].erase("eosy");                                   // not assessed in EoSY
    pupils[1]["summaries"]["bosy"]["sumScaled"] = 0;
    pupils[1]["summaries"]["bosy"]["interpretation"] = {{"key", "slight"}};
    pupils[1]["summaries"]["bosy"]["domains"]["gm"]["ok"] = false;          // scaled present but not ok
    pupils[2]["summaries"]["bosy"]["standardText"] = "130+";
    pupils[2]["summaries"]["eosy"]["interpretation"] = {{"key", "unknown"}};  // counted in no row
    pupils[3]["summaries"]["bosy"]["sumScaled"] = nullptr;
    pupils[3]["summaries"]["bosy"]["exact"] = false;
    pupils[3]["summaries"]["bosy"].erase("ageLabel");
    auto tables = docview::tables(docview::blocks(consolidated_doc(payload)));
    const Table& main = tables[0];
    const Json& s0 = pupils[0]["summaries"]["bosy"];
    // Expected row of the first pupil: the number counts from 1, and band_code turns the
    // interpretation into its code.
    EXPECT_EQ(main.texts(2), (std::vector<std::string>{"1", "Santos, Pupil1 S.", s0["ageLabel"].get<std::string>(),
                                                       std::to_string(s0["domains"]["gm"]["scaled"].get<int>()),
                                                       std::to_string(s0["domains"]["fm"]["scaled"].get<int>()),
                                                       std::to_string(s0["sumScaled"].get<int>()),
                                                       std::to_string(s0["standard"].get<int>()),
                                                       printdocs::detail::band_code(s0), D, D, D, D, D, D}));
    // The name is left-aligned at size 16 while the other cells keep the centred default; the
    // number cell is size 15.
    EXPECT_EQ(main.rows[2][1].align, "left");
    EXPECT_EQ(main.rows[2][1].size, 16);
    EXPECT_EQ(main.rows[2][0].size, 15);
    // The sum column (index 5) is bold and shaded.
    EXPECT_TRUE(main.rows[2][5].bold);
    EXPECT_EQ(main.rows[2][5].fill, "F1F4F9");
    // Row 3 is the second pupil. Its gm keeps a scaled score but ok is false, so the cell shows
    // the dash. A sum of 0 is still printed, and the key "slight" maps to SL.
    EXPECT_EQ(main.rows[3][3].text, D);     // gm not ok
    EXPECT_EQ(main.rows[3][5].text, "0");   // a sum of 0 is shown
    EXPECT_EQ(main.rows[3][7].text, "SL");
    // standardText, when present, is shown in place of the numeric standard score.
    EXPECT_EQ(main.rows[4][6].text, "130+");
    // The fourth pupil has no ageLabel and a null sum, so both are dashed; with exact false its
    // standard score is still printed.
    EXPECT_EQ(main.rows[5][2].text, D);     // no age
    EXPECT_EQ(main.rows[5][5].text, D);     // null sum
    EXPECT_EQ(main.rows[5][6].text, std::to_string(pupils[3]["summaries"]["bosy"]["standard"].get<int>()));

    const Table& tally = tables[1];
    // Finds the tally row whose first cell starts with code (rfind at 0 is a prefix test) and
    // returns its count for the period, column 1 + period; "?" if no row matches.
    auto count_of = [&](const std::string& code, std::size_t period) {
        for (const auto& row : tally.rows)
            if (row[0].text.rfind(code, 0) == 0) return row[1 + period].text;
        return std::string("?");
    };
    // Band rows read code, dash, full interpretation, so the prefix search in count_of matches on
    // the code or on a label such as "Total pupils".
    EXPECT_EQ(tally.rows[2][0].text, "SL  \u2014  Suggest Slight Delay in Overall Development");
    EXPECT_EQ(count_of("Not assessed", 1), "1");
    EXPECT_EQ(count_of("Total pupils", 0), "4");
    EXPECT_EQ(count_of("Total pupils", 1), "4");
    // In the EoSY column of rows 1 to 6, two pupils in a band plus the first pupil as not assessed
    // give 3, while the total row says 4.
    int counted = 0;
    for (std::size_t r = 1; r <= 6; ++r) counted += std::stoi(tally.rows[r][2].text);
    EXPECT_EQ(counted, 3);  // the unknown key is counted nowhere
    EXPECT_TRUE(tally.rows[7][0].bold);

    // Unlike gm marked not ok above, an ok domain with no scaled key stops the build. The message
    // names the period, the upper-case domain code, the 1-based pupil number and the pupil's name.
    payload["pupils"][1]["summaries"]["eosy"]["domains"]["fm"].erase("scaled");
    EXPECT_EQ(failure([&] { consolidated_doc(payload); }),
              "The EoSY FM scaled score of pupil 2 (Reyes, Pupil2 S.) is missing.");
}

// One summary of the progress tests: exact standard score and band, one domain score.
Json summary(Json standard, Json band, Json scaled = 10, bool exact = true) {
    // One gm domain marked ok with the given scaled score; a null band leaves out the
    // interpretation altogether.
    Json s = {{"exact", exact}, {"standard", standard}, {"domains", {{"gm", {{"ok", true}, {"scaled", scaled}}}}}};
    if (!band.is_null()) s["interpretation"] = {{"key", band}};
    return s;
}

// Nine pupils, three periods, one domain. Each row holds No. and Name, Std and Interp for each
// period, the standard change, one change column per domain and a note: eleven cells.
TEST(ProgressDoc, ChangeTextsNotesAndMovement) {
    struct Pupil {
        const char* name;
        Json first, last;
        std::string change, domain, note;
    };
    // Each entry gives the BoSY and EoSY summaries and the expected change, domain change and
    // note. NotExact keeps its domain change (+2), but its standard change becomes the dash and it
    // is marked not comparable. NoSummaries has no summaries at all.
    const Pupil table[] = {
        {"Rise", summary(85, "average", 8), summary(90, "average", 10), "\u25b2 +5", "+2", ""},
        {"Same", summary(90, "average"), summary(90, "average"), "no change", "0", ""},
        {"Fall", summary(100, "average", 12), summary(97, "average", 9), "\u25bc -3", "-3", ""},
        {"Out", summary(65, "significant"), summary(82, "average"), "\u25b2 +17", "0", "moved out of delay"},
        {"Into", summary(85, "average"), summary(75, "slight"), "\u25bc -10", "0", "moved into delay"},
        {"NotExact", summary(80, "average", 7), summary(85, "average", 9, false), D, "+2", "not comparable"},
        {"NoSummaries", nullptr, nullptr, D, D, "not comparable"},
        {"HalfUp", summary(85, "average", 10.0), summary(90.5, "average", 11.5), "\u25b2 +5", "+1", ""},
        {"HalfDown", summary(85.5, "average", 10.5), summary(85, "average", 10), "\u25bc 0", "-0.5", ""},
    };
    Json pupils = Json::array();
    for (const Pupil& p : table) {
        Json pupil = {{"lastName", p.name}};
        // A null first summary leaves the pupil without a summaries object.
        if (!p.first.is_null()) pupil["summaries"] = {{"bosy", p.first}, {"eosy", p.last}};
        pupils.push_back(pupil);
    }
    // Summaries exist only for bosy and eosy, so the middle period has nothing to show.
    Json payload = {{"periods", oefixture::periods(3)}, {"pupils", pupils}, {"domains", Json::array({{{"key", "gm"}}})}};
    auto body = docview::blocks(progress_doc(payload));
    // The report title is the head's third paragraph.
    EXPECT_EQ(body[2].text, "BoSY to EoSY Progress Report");
    auto tables = docview::tables(body);
    const Table& main = tables[0];
    // Three Std/Interp pairs, then the change, GM and the note.
    EXPECT_EQ(main.grid, fit({22, 120, 34, 28, 34, 28, 34, 28, 42, 22, 60}, 15398));
    EXPECT_EQ(main.texts(0), (std::vector<std::string>{"No.", "Name of Pupil", "BoSY", "MoSY", "EoSY",
                                                       "Change in Standard", "Change in scaled score, by domain", "Note"}));
    EXPECT_EQ(main.texts(1), (std::vector<std::string>{"", "", "Std", "Interp", "Std", "Interp", "Std", "Interp", "", "GM", ""}));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE(table[i].name);
        const auto& row = main.rows[2 + i];
        ASSERT_EQ(row.size(), 11u);
        EXPECT_EQ(row[8].text, table[i].change);
        EXPECT_TRUE(row[8].bold);
        EXPECT_EQ(row[8].fill, "F1F4F9");
        EXPECT_EQ(row[9].text, table[i].domain);
        EXPECT_EQ(row[10].text, table[i].note);
        EXPECT_EQ(row[4].text, D);  // MoSY is never scored here
    }
    // The first pupil's BoSY is 85 with band "average", shown as AV; the "Out" pupil (row 5)
    // starts at "significant", shown as SD.
    EXPECT_EQ(main.rows[2][2].text, "85");
    EXPECT_EQ(main.rows[2][3].text, "AV");
    EXPECT_EQ(main.rows[5][3].text, "SD");

    // Moving out of or into delay is counted on top of improved or declined. Improved are Rise,
    // Out and HalfUp; declined are Fall, Into and HalfDown; Same is unchanged; NotExact and
    // NoSummaries are not comparable; total 9. The grid 6457 + 1242 = 7699 is half the landscape
    // width.
    const Table& movement = tables[1];
    EXPECT_EQ(movement.grid, (std::vector<long long>{6457, 1242}));
    std::vector<std::vector<std::string>> want = {
        {"Movement, BoSY to EoSY", "Pupils"},
        {"Standard score improved", "3"},
        {"Standard score unchanged", "1"},
        {"Standard score declined", "3"},
        {"Moved OUT OF the delay range", "1"},
        {"Moved INTO the delay range", "1"},
        {"Not comparable (a period is unscored)", "2"},
        {"Total pupils", "9"},
    };
    ASSERT_EQ(movement.rows.size(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ(movement.texts(r), want[r]);

    // A standard score given as text fails the build, with the pupil numbered from 1.
    payload["pupils"][0]["summaries"]["eosy"]["standard"] = "ninety";
    EXPECT_EQ(failure([&] { progress_doc(payload); }),
              "The EoSY standard score of pupil 1 (Rise) is text, not a number.");
}

// With one period the first and last are the same, so each pupil compares with itself. Its heading
// spans only Std and Interp, the change reads "no change", the GM change "0", and the note stays
// empty.
TEST(ProgressDoc, OnePeriodComparesWithItself) {
    Json payload = oefixture::payload(2, 1, 2);
    auto main = docview::tables(docview::blocks(progress_doc(payload)))[0];
    EXPECT_EQ(main.texts(0)[2], "BoSY");
    EXPECT_EQ(main.rows[0][2].span, 2);
    for (std::size_t r = 2; r < 4; ++r) {
        EXPECT_EQ(main.rows[r][4].text, "no change");
        EXPECT_EQ(main.rows[r][5].text, "0");
        EXPECT_EQ(main.rows[r][7].text, "");
    }
}

// A pupil for the booklet tests, with profile fields and a note.
Json booklet_payload(int pupils = 2, int periods = 3, int domains = 7) {
    // Adds what the booklet reads: a principal for the signatures, a name per domain, and a filled
    // profile and notes for the first pupil only.
    Json payload = oefixture::payload(pupils, periods, domains);
    payload["school"]["principal"] = "Ana Reyes";
    for (Json& d : payload["domains"]) d["name"] = "Name of " + d["key"].get<std::string>();
    Json& p = payload["pupils"][0];
    p["birthdate"] = "2024-03-05";
    p["handedness"] = "LEFT";
    p["address"] = "Purok 3, Mabini";
    // The occupation is padded and the profile shows it trimmed. The mother has no occupation, so
    // her row shows only the education.
    p["father"] = {{"name", "Jose Santos"}, {"occupation", " Farmer "}, {"education", "High School"}};
    p["mother"] = {{"name", "Maria Santos"}, {"education", "College"}};
    // Written as an ISO date; the summary shows it as "August 19, 2024".
    p["summaries"]["bosy"]["dateAssessed"] = "2024-08-19";
    p["summaries"]["bosy"]["notes"] = {"First note.", "Second note."};
    p["summaries"]["eosy"]["notes"] = {"Third note."};
    return payload;
}

// Two pupils, three periods, seven domains; a page break is a paragraph holding only a break run.
TEST(BookletDoc, PagesOfEachPupil) {
    Json payload = booklet_payload(2, 3, 7);
    auto body = docview::blocks(booklet_doc(payload));
    std::vector<std::size_t> breaks;
    for (std::size_t i = 0; i < body.size(); ++i)
        if (body[i].page_break) breaks.push_back(i);
    // Seven domain pages per pupil, and one break before the second pupil.
    ASSERT_EQ(breaks.size(), 2u * 7u + 1u);
    EXPECT_FALSE(body[0].page_break);
    // Each booklet opens with a four-line head of its own, laid out differently from the report
    // head.
    EXPECT_EQ(body[0].text, "Region VII \u00b7 Cebu");
    EXPECT_EQ(texts(std::vector<Block>(body.begin(), body.begin() + 4)),
              (std::vector<std::string>{"Region VII \u00b7 Cebu", "Mabini Elementary School",
                                        "VUV CHECKLIST \u00b7 KINDERGARTEN", "S.Y. 2024-2025 \u00b7 Sample Section"}));
    for (std::size_t b : breaks) {
        // A break paragraph has no text run, and something always follows it.
        EXPECT_FALSE(body[b].has_run);
        ASSERT_LT(b + 1, body.size());
    }
    // After each domain break comes that domain's table; the pupil break is followed by the head.
    for (std::size_t k = 0; k < 7; ++k) {
        ASSERT_TRUE(body[breaks[k] + 1].is_table);
        // Each checklist table's first cell is its domain's label.
        EXPECT_EQ(body[breaks[k] + 1].table.rows[0][0].text, payload["domains"][k]["label"].get<std::string>());
    }
    // breaks[7] is the eighth break, the one before the second pupil, so the head comes right
    // after it.
    EXPECT_EQ(body[breaks[7] + 1].text, "Region VII \u00b7 Cebu");
    // The first pupil's body, in order, up to the first checklist.
    const std::vector<std::string> all = texts(body);
    // Between the head and the first checklist come the profile, the summary table, a spacer, the
    // legend table and the notes. The note lines carry only the period label, not the pupil's
    // name.
    std::vector<std::string> first(all.begin() + 4, all.begin() + static_cast<long>(breaks[0]));
    EXPECT_EQ(first, (std::vector<std::string>{"Pupil's Socio-Demographic Profile", "[table]", "Summary of Assessment",
                                               "[table]", "", "[table]", "Notes on this assessment", "BoSY: First note.",
                                               "BoSY: Second note.", "EoSY: Third note."}));
    // Signatures close each booklet after its last checklist.
    std::vector<std::string> tail(all.end() - 3, all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"", "", "[table]"}));
    // 5233 + 5233 = 10466, the portrait usable width; the principal is the one set in
    // booklet_payload.
    EXPECT_EQ(body.back().table.grid, (std::vector<long long>{5233, 5233}));
    EXPECT_EQ(body.back().table.texts(0), (std::vector<std::string>{"Juan Dela Cruz", "Ana Reyes"}));

    payload["draft"] = true;
    auto draft = docview::blocks(booklet_doc(payload));
    // In the booklet the draft warning is the fifth paragraph, right after the head.
    EXPECT_EQ(draft[4].text, "DRAFT NORM TABLES - not an official record.");
    EXPECT_EQ(draft[4].color, "9A6B00");
    payload["pupils"] = Json::array();
    // With no pupils the booklet is the empty string.
    EXPECT_EQ(booklet_doc(payload), "");
}

// The profile is the first table: two columns fitted to the portrait width, with no header rows.
TEST(BookletDoc, ProfileTable) {
    Json payload = booklet_payload(1, 2, 1);
    auto profile = [](const Json& payload) { return docview::tables(docview::blocks(booklet_doc(payload)))[0]; };
    Table t = profile(payload);
    EXPECT_EQ(t.grid, fit({90, 210}, 10466));
    EXPECT_EQ(t.header_rows, 0);
    std::vector<std::vector<std::string>> want = {
        {"Child's Name", "Pupil1 Sample Santos"},
        {"LRN", "123456710001"},
        {"Sex", "M"},
        {"Date of Birth", "March 5, 2024"},
        {"Address", "Purok 3, Mabini"},
        {"Child's Handedness", "Left"},
        {"Father's Name", "Jose Santos"},
        {"Occupation / Educational Attainment", "Farmer / High School"},
        {"Mother's Name", "Maria Santos"},
        {"Occupation / Educational Attainment", "College"},
    };
    ASSERT_EQ(t.rows.size(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ(t.texts(r), want[r]);
    // The label column is shaded and bold; values are left-aligned.
    EXPECT_EQ(t.rows[0][0].fill, "E8EEF7");
    EXPECT_TRUE(t.rows[0][0].bold);
    EXPECT_EQ(t.rows[0][1].align, "left");

    struct Hand {
        Json value;
        std::string shown;
    };
    // Handedness matches right or left in any case but is not trimmed. " left" with its leading
    // space, any other word, and null all show "Not yet established".
    for (const Hand& h : {Hand{"right", "Right"}, Hand{"Right", "Right"}, Hand{" left", "Not yet established"},
                          Hand{"ambidextrous", "Not yet established"}, Hand{nullptr, "Not yet established"}}) {
        payload["pupils"][0]["handedness"] = h.value;
        EXPECT_EQ(profile(payload).texts(5)[1], h.shown) << common::dump_json(h.value);
    }
    // A number for handedness is an error rather than a fallback.
    payload["pupils"][0]["handedness"] = 1;
    EXPECT_EQ(failure([&] { booklet_doc(payload); }),
              "The handedness of pupil 1 (Santos, Pupil1 S.) is a number, not text.");
    payload["pupils"][0].erase("handedness");
    payload["pupils"][0].erase("father");
    payload["pupils"][0]["mother"] = {{"occupation", "Vendor"}};
    payload["pupils"][0].erase("lrn");
    // With lrn, father and the mother's name gone, those cells hold a single space. The mother's
    // second row shows only her occupation, without a slash.
    t = profile(payload);
    EXPECT_EQ(t.texts(1)[1], " ");
    EXPECT_EQ(t.texts(6)[1], " ");
    EXPECT_EQ(t.texts(7)[1], " ");
    EXPECT_EQ(t.texts(8)[1], " ");
    EXPECT_EQ(t.texts(9)[1], "Vendor");
    // A father given as text instead of a record is rejected.
    payload["pupils"][0]["father"] = "Jose";
    EXPECT_EQ(failure([&] { booklet_doc(payload); }),
              "The father of pupil 1 (Santos, Pupil1 S.) is text, not a record.");
}

// One pupil, two periods, two domains. The edits exercise a zero raw score, a null raw score and a
// not-ok domain, a missing EoSY sum, and checklist lists both shorter and longer than the 13
// items.
TEST(BookletDoc, SummaryLegendAndChecklists) {
    Json payload = booklet_payload(1, 2, 2);
    Json& p = payload["pupils"][0];
    p["summaries"]["bosy"]["domains"]["gm"]["raw"] = 0;
    p["summaries"]["bosy"]["domains"]["fm"]["ok"] = false;
    p["summaries"]["eosy"] = {{"domains", {{"gm", {{"raw", nullptr}}}}}, {"standardText", "130+"}};
    // Below, true and "x" come out ticked and counted, while 0 and null stay blank.
    p["periods"]["bosy"]["items"]["gm"] = {true, 0, "x", nullptr};  // shorter than the 13 items
    Json long_list = Json::array();
    for (int i = 0; i < 13; ++i) long_list.push_back(true);
    long_list.push_back(true);  // past the last item: counted, no row
    p["periods"]["eosy"]["items"]["gm"] = long_list;
    p["periods"]["bosy"]["items"].erase("fm");
    // An empty label makes the checklist title fall back to the domain name.
    payload["domains"][1]["label"] = "";
    auto tables = docview::tables(docview::blocks(booklet_doc(payload)));
    ASSERT_EQ(tables.size(), 6u);  // profile, summary, legend, two checklists, signatures

    const Table& summary = tables[1];
    const Json& s = p["summaries"]["bosy"];
    // A domains column plus Raw and Scaled for each period.
    EXPECT_EQ(summary.grid, fit({110, 45, 45, 45, 45}, 10466));
    EXPECT_EQ(summary.header_rows, 2);
    // In the date and age rows each period has one cell spanning its two columns, and EoSY holds a
    // space there. gm's raw 0 is printed; fm, not ok, shows its raw score but dashes its scaled
    // one; every EoSY score with no value is dashed.
    std::vector<std::vector<std::string>> want = {
        {"", "BoSY", "EoSY"},
        {"Domains", "Raw", "Scaled", "Raw", "Scaled"},
        {"Date Assessed", "August 19, 2024", " "},
        {"Pupil's Age", s["ageLabel"].get<std::string>(), " "},
        {"Name of gm", "0", std::to_string(s["domains"]["gm"]["scaled"].get<int>()), D, D},
        {"Name of fm", std::to_string(s["domains"]["fm"]["raw"].get<int>()), D, D, D},
        {"Sum of Scaled Scores", std::to_string(s["sumScaled"].get<int>()), D},
        {"Standard Score", std::to_string(s["standard"].get<int>()), "130+"},
        {"Interpretation", s["interpretation"]["label"].get<std::string>(), D},
    };
    ASSERT_EQ(summary.rows.size(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ(summary.texts(r), want[r]) << "row " << r;
    EXPECT_EQ(summary.rows[0][1].span, 2);
    // The interpretation value is size 15 and not bold, while the standard score row is bold.
    EXPECT_EQ(summary.rows[8][1].size, 15);
    EXPECT_FALSE(summary.rows[8][1].bold);
    EXPECT_TRUE(summary.rows[7][1].bold);

    const Table& legend = tables[2];
    EXPECT_EQ(legend.grid, fit({60, 240}, 10466));
    EXPECT_EQ(legend.texts(0), (std::vector<std::string>{"LEGEND", "INTERPRETATION"}));
    // A header plus five band rows; the second band row pairs the range 70 - 79 with the
    // slight-delay text.
    EXPECT_EQ(legend.texts(2), (std::vector<std::string>{"70 - 79", "Suggest Slight Delay in Overall Development"}));
    EXPECT_EQ(legend.rows.size(), 6u);

    const Table& gm = tables[3];
    EXPECT_EQ(gm.grid, fit({18, 240, 34, 34}, 10466));
    EXPECT_EQ(gm.texts(0), (std::vector<std::string>{"Domain gm", "BoSY", "EoSY"}));
    // A header, one row per item (13), and the total row.
    EXPECT_EQ(gm.rows.size(), 1u + 13u + 1u);
    EXPECT_EQ(gm.texts(1), (std::vector<std::string>{"1", "Item 1 of gm", "\u2713", "\u2713"}));
    EXPECT_EQ(gm.texts(2), (std::vector<std::string>{"2", "Item 2 of gm", "", "\u2713"}));
    EXPECT_EQ(gm.texts(3)[2], "\u2713");
    EXPECT_EQ(gm.texts(4)[2], "");
    // The total row's first cell spans the number and item columns. EoSY totals 14 because the
    // fourteenth true is counted though it has no row.
    EXPECT_EQ(gm.texts(14), (std::vector<std::string>{"Total Score", "2", "14"}));
    const Table& fm = tables[4];
    EXPECT_EQ(fm.texts(0)[0], "Name of fm");  // no label: the name
    // With no BoSY list for fm, its total is "0".
    EXPECT_EQ(fm.texts(fm.rows.size() - 1)[1], "0");

    payload["domains"][0]["items"] = Json::array();
    // With no items the checklist keeps only its header and total rows.
    EXPECT_EQ(docview::tables(docview::blocks(booklet_doc(payload)))[3].rows.size(), 2u);
}

// With four periods the summary grid has 1 + 2 × 4 = 9 columns and each checklist 2 + 4 = 6. Every
// table's widths still add up to 10466.
TEST(BookletDoc, AnyNumberOfPeriodsFillsThePageWidth) {
    Json payload = booklet_payload(1, 1, 1);
    payload["periods"] = Json::array({{{"key", "a"}}, {{"key", "b"}}, {{"key", "c"}}, {{"key", "d"}}});
    auto tables = docview::tables(docview::blocks(booklet_doc(payload)));
    EXPECT_EQ(tables[1].grid.size(), 9u);
    EXPECT_EQ(tables[3].grid.size(), 6u);
    for (const Table& t : tables) EXPECT_EQ(std::accumulate(t.grid.begin(), t.grid.end(), 0LL), 10466);
    EXPECT_EQ(tables[3].texts(0), (std::vector<std::string>{"Domain gm", "a", "b", "c", "d"}));
    payload.erase("periods");
    // Without periods the summary head falls back to BoSY and EoSY.
    EXPECT_EQ(docview::tables(docview::blocks(booklet_doc(payload)))[1].texts(0),
              (std::vector<std::string>{"", "BoSY", "EoSY"}));
}

// For each kind, build with "docx" and build_document are called separately and must give equal
// bytes.
TEST(BuildDocument, KindsPagesAndReproducibleBytes) {
    const Json payload = booklet_payload(3, 2, 2);
    struct Kind {
        const char* kind;
        const char* size;
    };
    for (const Kind& k : {Kind{"booklet", R"(<w:pgSz w:w="11906" w:h="16838"/>)"},
                          Kind{"consolidated", R"(<w:pgSz w:w="16838" w:h="11906" w:orient="landscape"/>)"},
                          Kind{"progress", R"(<w:pgSz w:w="16838" w:h="11906" w:orient="landscape"/>)"}}) {
        SCOPED_TRACE(k.kind);
        const std::string bytes = officeexport::build(k.kind, "docx", payload);
        EXPECT_EQ(officeexport::build_document(k.kind, payload), bytes);
        const std::string document = oefixture::part(bytes, "word/document.xml");
        // Booklets are portrait A4 in twips (11906 × 16838); both reports are landscape.
        EXPECT_NE(document.find(k.size), std::string::npos);
        EXPECT_EQ(oefixture::part(bytes, "word/styles.xml"), DOCX_STYLES);
    }
    Json bad = payload;
    // A null scaled score on the third pupil fails every kind with the same message.
    bad["pupils"][2]["summaries"]["bosy"]["domains"]["fm"]["scaled"] = nullptr;
    for (const char* kind : {"booklet", "consolidated", "progress"})
        EXPECT_EQ(failure([&] { officeexport::build(kind, "docx", bad); }),
                  "The BoSY FM scaled score of pupil 3 (Garcia, Pupil3 S.) is missing.");
}

}  // namespace
