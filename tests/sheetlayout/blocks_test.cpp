// The content, free, field and summary blocks of a form template.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/printdocs/fixture.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

// A render context that owns its records.
struct Page {
    // Each record is owned here, and ctx() hands out pointers to them. A context must therefore
    // not outlive its Page, and it sees edits made to the Page after it was built.
    Json school = Json::object(), section = Json::object(), pupil = Json::object();
    // Periods start as the printdocs defaults, which name bosy and eosy, as the summary tests
    // below rely on.
    Json periods = printdocs::detail::default_periods(), domains = Json::array(), summaries = Json::object();
    bool draft = false;
    std::string label;

    RenderContext ctx() const {
        return {&school, &section, &pupil, &periods, &domains, &summaries, draft, label};
    }
    // content and field render through a fresh context on each call, so tests can change a record
    // between calls.
    std::string content(std::string_view type) const { return detail::content(type, ctx()); }
    std::string field(const Json& b) const { return detail::field(b, ctx()); }
};

bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

// The search restarts one byte after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& html, const std::string& part) {
    std::size_t n = 0;
    for (auto at = html.find(part); at != std::string::npos; at = html.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// With an empty school record every fixed span shows &nbsp;, except the address, which is empty
// and has no <br> before it.
TEST(ContentBlocks, SchoolHeaderGaps) {
    Page page;
    std::string html = page.content("depedHeader");
    EXPECT_EQ(html,
              R"(<div class="dep-head"><span data-a="hdr:republic">Republic of the Philippines</span><br>)"
              R"(<span data-a="hdr:deped">Department of Education</span><br><span data-a="hdr:region" data-fixed="1">)"
              R"(&nbsp;</span><br><span data-a="hdr:division" data-fixed="1">&nbsp;</span><br>)"
              R"(<span data-a="hdr:district" data-fixed="1">District of &nbsp;</span><br><br>)"
              R"(<span class="sch" data-a="hdr:school" data-fixed="1">&nbsp;</span>)"
              R"(<span class="addr" data-a="hdr:address" data-fixed="1"></span>)"
              R"(<br><span data-a="hdr:sy" data-fixed="1">S.Y. &nbsp;</span></div>)");
    // The address is trimmed and the school name escaped. A region of spaces only counts as empty
    // and still prints &nbsp;.
    page.school = {{"address", "  Lipa City  "}, {"school", "A & B \"<School>\""}, {"region", "   "}};
    html = page.content("depedHeader");
    // A non-empty address gets its own line, so a <br> comes before its span.
    EXPECT_TRUE(has(html, R"(</span><br><span class="addr" data-a="hdr:address" data-fixed="1">Lipa City</span>)"));
    EXPECT_TRUE(has(html, "A &amp; B &quot;&lt;School&gt;&quot;"));
    EXPECT_TRUE(has(html, R"(<span data-a="hdr:region" data-fixed="1">&nbsp;</span>)"));
    page.school["address"] = " \t ";
    // An address of whitespace only drops both the text and the <br> before it.
    EXPECT_TRUE(has(page.content("depedHeader"), R"(</span><span class="addr" data-a="hdr:address" data-fixed="1"></span>)"));
}

TEST(ContentBlocks, CoverAndProfileValues) {
    Page page;
    // An empty name fills with &nbsp;, while an empty birthday leaves its fill span empty.
    EXPECT_EQ(page.content("coverName"),
              R"(<div class="cover-fields"><span data-a="cov:nameCap">Name:</span> <span class="fill">&nbsp;</span></div>)");
    EXPECT_TRUE(has(page.content("coverMeta"), R"(Birthday:</span> <span class="fill"></span>)"));
    // Name parts are trimmed and joined with one space. An ISO birthdate prints in long form, and
    // a sex of spaces only prints &nbsp;.
    page.pupil = {{"firstName", " Juana "}, {"lastName", "Dela Cruz"}, {"birthdate", "2019-06-05"}, {"sex", "  "}};
    EXPECT_TRUE(has(page.content("coverName"), R"(<span class="fill">Juana Dela Cruz</span>)"));
    EXPECT_TRUE(has(page.content("coverMeta"), "June 5, 2019"));
    EXPECT_TRUE(has(page.content("coverMeta"), R"(Sex:</span> <span class="fill">&nbsp;</span>)"));
    // A birthdate not in ISO form prints as written.
    page.pupil["birthdate"] = "June 2019";
    EXPECT_TRUE(has(page.content("profileIdentity"), R"(data-bind="birthdate">June 2019</span>)"));

    // A name part of another kind prints its text form instead of failing the class.
    page.pupil["lastName"] = 12345;
    // The parts are joined first, middle, last, so the number 7.0 lands between Juana and 12345,
    // printed as "7.0".
    page.pupil["middleName"] = 7.0;
    EXPECT_TRUE(has(page.content("coverName"), R"(<span class="fill">Juana 7.0 12345</span>)"));
    EXPECT_TRUE(has(page.content("profileIdentity"), R"(data-bind="name">Juana 7.0 12345</span>)"));

    // The principal comes from the school record, and the missing teacher name prints &nbsp;.
    page.school = {{"principal", "R. Santos"}};
    EXPECT_EQ(page.content("coverSign"),
              R"(<div class="sign-row"><div class="sign"><span class="who" data-a="cov:principal" data-fixed="1">R. Santos)"
              R"(</span><span class="role" data-a="cov:principalRole">Principal</span></div><div class="sign">)"
              R"(<span class="who" data-a="cov:teacher" data-fixed="1">&nbsp;</span><span class="role" )"
              R"(data-a="cov:teacherRole">Teacher</span></div></div>)");
}

TEST(ContentBlocks, HandednessTicksOneBoxAtMost) {
    struct Case {
        Json hand;
        int ticked;  // 0 right, 1 left, 2 not yet, -1 none
    } cases[] = {{"Left", 1}, {"RIGHT", 0}, {"", 2}, {nullptr, 2}, {"both", -1}, {" right", -1}, {3, -1}};
    // Indexed by ticked: right, left, then the box whose data-hand is empty.
    const char* boxes[] = {R"(data-hand="right">&#10003;)", R"(data-hand="left">&#10003;)", R"(data-hand="">&#10003;)"};
    for (const auto& c : cases) {
        Page page;
        page.pupil["handedness"] = c.hand;
        std::string html = page.content("handedness");
        EXPECT_EQ(count(html, "&#10003;"), c.ticked < 0 ? 0u : 1u) << c.hand;
        if (c.ticked >= 0) {
            EXPECT_TRUE(has(html, boxes[c.ticked])) << c.hand;
        }
    }
}

TEST(ContentBlocks, ParentsFooterAndUnknownTypes) {
    Page page;
    // A null father counts as missing, so all six fills are blank.
    page.pupil = {{"father", nullptr}};
    std::string parents = page.content("parents");
    EXPECT_EQ(count(parents, R"(">&nbsp;</span>)"), 6u);
    EXPECT_TRUE(has(parents, R"(Mother&#39;s Name: <span class="fill" data-bind="mother.name">&nbsp;</span>)"));
    // A father that is a number rather than a record fails the block with BadValue.
    page.pupil["father"] = 5;
    EXPECT_THROW(page.content("parents"), printdocs::detail::BadValue);

    page.school = {{"school", "SIES"}, {"schoolYear", "2025-2026"}};
    // The first span joins school and school year with a middle dot. The second span stays empty
    // until a label is set.
    EXPECT_EQ(page.content("footer"), R"(<div class="foot"><span>SIES &middot; 2025-2026</span><span></span></div>)");
    page.label = "Checklist page 1 of 2";
    EXPECT_TRUE(has(page.content("footer"), "<span>Checklist page 1 of 2</span>"));
    page.draft = true;
    // With draft set the footer shows the draft notice; here the label is still set.
    EXPECT_TRUE(has(page.content("footer"), "<span>DRAFT NORM TABLES - not an official record</span>"));

    // Types with no content renderer, and the empty type, give empty text rather than a failure.
    for (const char* type : {"domainFlow", "field", "text", ""}) EXPECT_EQ(page.content(type), "") << type;
    RenderContext missing = page.ctx();
    // A null summaries pointer makes coverTitle throw ValueError.
    missing.summaries = nullptr;
    EXPECT_THROW(detail::content("coverTitle", missing), common::ValueError);
}

TEST(ContentBlocks, LrnBoxes) {
    // Reads the rendered boxes back as one string, with "_" for each blank box, and checks that
    // each rendering has exactly one dash.
    auto boxes = [](const Json& lrn) {
        std::string html = detail::lrn_boxes({{"lrn", lrn}});
        std::string out;
        for (auto at = html.find("<b>"); at != std::string::npos; at = html.find("<b>", at + 1)) {
            std::string box = html.substr(at + 3, html.find("</b>", at) - at - 3);
            out += box == "&nbsp;" ? "_" : box;
        }
        EXPECT_EQ(count(html, R"(<span class="lrn-dash">-</span>)"), 1u);
        return out;
    };
    EXPECT_EQ(boxes("136900010001"), "136900010001");
    // Non-digits are dropped and the rest is padded to twelve boxes: "12-34" gives 1234 and eight
    // blanks.
    EXPECT_EQ(boxes("12-34"), "1234________");
    // Past twelve digits the rest is cut: "13690001000199" keeps its first twelve.
    EXPECT_EQ(boxes("13690001000199"), "136900010001");
    EXPECT_EQ(boxes(nullptr), "____________");
    // A number prints its digits as text does.
    EXPECT_EQ(boxes(136900010001), "136900010001");
    // The three multi-byte characters are kept as digits while the space and x are dropped,
    // leaving nine blank boxes.
    EXPECT_EQ(boxes("\xd9\xa1\xd9\xa2 x\xc2\xb3"), "\xd9\xa1\xd9\xa2\xc2\xb3_________");  // other scripts' digits count
}

TEST(FreeBlocks, ImagesAndText) {
    // Images name an asset key. "empty" maps to empty text, which renders nothing, like a missing
    // key.
    const Json layout = {{"assets", {{"logo", "data:image/png;base64,AAAA"}, {"empty", ""}}}};
    struct Case {
        Json block;
        std::string want;
    } cases[] = {
        {{{"type", "image"}, {"src", "logo"}}, R"(<img src="data:image/png;base64,AAAA" alt="">)"},
        {{{"type", "image"}, {"src", "nothing"}}, ""},
        {{{"type", "image"}, {"src", "empty"}}, ""},
        {{{"type", "image"}}, ""},
        // An src that is not text cannot name an asset: no picture, no failure.
        {{{"type", "image"}, {"src", Json::array({"logo"})}}, ""},
        {{{"type", "image"}, {"src", {{"logo", 1}}}}, ""},
        {{{"type", "text"}, {"rich", "<script>x()</script>"}, {"text", "a<b"}}, "a&lt;b"},
        {{{"type", "text"}, {"rich", "<b onclick=x>Hi</b>"}, {"text", "plain"}}, "<b>Hi</b>"},
        // Rich text stays inside its block: stray closing tags go, open elements are closed. The
        // choice between rich and plain text is made on the cleaned text.
        {{{"type", "text"}, {"rich", "</div></div></div></div>"}, {"text", "plain"}}, ""},
        {{{"type", "text"}, {"rich", "<B><i>open</p>"}}, "<b><i>open</i></b>"},
        {{{"type", "text"}, {"text", 42}}, "42"},
        {{{"type", "text"}, {"text", "line one\nline two"}}, "line one\nline two"},
        {{{"type", "line"}, {"text", "x"}}, ""},
        {{{"type", "box"}}, ""},
    };
    // For text blocks, rich text wins when it is non-empty after cleaning. The script-only rich
    // text cleans to nothing, so the escaped plain text is used. Attributes such as onclick are
    // dropped and tag names are lowercased.
    for (const auto& c : cases) EXPECT_EQ(detail::free(c.block, layout), c.want) << c.block.dump();
    // A block without a type fails with ValueError rather than rendering empty.
    EXPECT_THROW(detail::free({{"src", "logo"}}, layout), common::ValueError);
}

TEST(FieldBlocks, PrintOneValue) {
    Page page;
    // The middle name has padding that names trim. The LRN has dashes that fields strip. The
    // address keeps its padding in print.
    page.pupil = {{"firstName", "Juana"}, {"middleName", " sample "}, {"lastName", "Dela Cruz"}, {"lrn", "1369-0001-0001"},
                  {"sex", "female"}, {"birthdate", "2021-04-05"}, {"handedness", "RIGHT"}, {"address", "  Purok 1 "},
                  {"father", {{"name", "jose o'neil"}}}};
    page.school = {{"school", "A & B's"}, {"schoolYear", "2025-2026"}};
    page.section = {{"name", "K1"}};
    page.periods = Json::array({{{"key", "bosy"}, {"label", "BoSY"}}, {{"key", "eosy"}, {"label", "EoSY"}}});
    // Standard text wins over the number when non-empty: eosy prints "below 37" despite 101.
    // bosy's empty text falls back to its 0.
    page.summaries = {{"bosy", {{"standard", 0}, {"standardText", ""}, {"domains", {{"gm", {{"raw", 0}}}}}}},
                      {"eosy", {{"standard", 101}, {"standardText", "below 37"}, {"dateAssessed", "2026-03-15"},
                                {"interpretation", {{"label", "Average"}}}}}};
    struct Case {
        Json block;
        std::string want;
    } cases[] = {
        {{{"field", ""}}, R"(<span class="fld fld-empty">&nbsp;</span>)"},
        {{{"underline", true}}, R"(<span class="fld fld-line fld-empty">&nbsp;</span>)"},
        {{{"field", "school.address"}}, R"(<span class="fld fld-empty">&nbsp;</span>)"},
        {{{"field", "pupil.lastName"}, {"underline", true}, {"case", "upper"}},
         R"(<span class="fld fld-line" data-bind="lastName">DELA CRUZ</span>)"},
        {{{"field", "school.school"}}, R"(<span class="fld">A &amp; B&#x27;s</span>)"},
        {{{"field", "pupil.fullName"}, {"format", "last-first-mi"}}, R"(<span class="fld" data-bind="name">Dela Cruz, Juana s.</span>)"},
        {{{"field", "pupil.fullName"}}, R"(<span class="fld" data-bind="name">Juana sample Dela Cruz</span>)"},
        {{{"field", "pupil.middleInitial"}, {"case", "upper"}}, R"(<span class="fld">S.</span>)"},
        {{{"field", "pupil.lrn"}}, R"(<span class="fld" data-bind="lrn">136900010001</span>)"},
        {{{"field", "pupil.sex"}, {"format", "letter"}}, R"(<span class="fld" data-bind="sex">F</span>)"},
        {{{"field", "pupil.sex"}}, R"(<span class="fld" data-bind="sex">female</span>)"},
        {{{"field", "pupil.handedness"}}, R"(<span class="fld" data-bind="handedness">Right</span>)"},
        {{{"field", "pupil.birthdate"}, {"format", "numeric"}}, R"(<span class="fld" data-bind="birthdate">04/05/2021</span>)"},
        {{{"field", "pupil.birthdate"}, {"case", "upper"}}, R"(<span class="fld" data-bind="birthdate">APRIL 5, 2021</span>)"},
        {{{"field", "pupil.address"}}, R"(<span class="fld" data-bind="address">  Purok 1 </span>)"},
        {{{"field", "pupil.father.name"}, {"case", "title"}}, R"(<span class="fld" data-bind="father.name">Jose O&#x27;neil</span>)"},
        {{{"field", "pupil.mother.name"}}, R"(<span class="fld" data-bind="mother.name">&nbsp;</span>)"},
        {{{"field", "section.name"}}, R"(<span class="fld">K1</span>)"},
        {{{"field", "result.mosy.standard"}}, R"(<span class="fld">&nbsp;</span>)"},
        {{{"field", "result.eosy.standard"}}, R"(<span class="fld">below 37</span>)"},
        {{{"field", "result.bosy.standard"}}, R"(<span class="fld">0</span>)"},
        {{{"field", "result.bosy.sumScaled"}}, "<span class=\"fld\">\u2014</span>"},
        {{{"field", "result.bosy.domain.gm.raw"}}, R"(<span class="fld">0</span>)"},
        {{{"field", "result.bosy.domain.gm.scaled"}}, "<span class=\"fld\">\u2014</span>"},
        {{{"field", "result.bosy.domain.zz.raw"}}, "<span class=\"fld\">\u2014</span>"},
        {{{"field", "result.eosy.dateAssessed"}, {"format", "long"}}, R"(<span class="fld">March 15, 2026</span>)"},
        {{{"field", "result.bosy.dateAssessed"}}, R"(<span class="fld">&nbsp;</span>)"},
        {{{"field", "result.eosy.interpretation"}}, R"(<span class="fld">Average</span>)"},
        {{{"field", "result.bosy.interpretation"}}, R"(<span class="fld">&nbsp;</span>)"},
    };
    // In these cases missing values split two ways: record and date fields print &nbsp;, while
    // missing scores and sums print an em dash. A period absent from summaries (mosy) prints
    // &nbsp;.
    for (const auto& c : cases) EXPECT_EQ(page.field(c.block), c.want) << c.block.dump();

    // The boxes format wraps lrn_boxes of the same pupil in the field's span.
    std::string boxes = page.field({{"field", "pupil.lrn"}, {"format", "boxes"}});
    EXPECT_EQ(boxes, R"(<span class="fld" data-bind="lrn">)" + detail::lrn_boxes(page.pupil) + "</span>");

    // Values of another kind print their text form.
    page.pupil = {{"firstName", 5}, {"sex", true}, {"handedness", 7}, {"father", {{"name", 0}}}};
    EXPECT_EQ(page.field({{"field", "pupil.firstName"}}), R"(<span class="fld" data-bind="firstName">5</span>)");
    EXPECT_EQ(page.field({{"field", "pupil.sex"}, {"format", "letter"}}), R"(<span class="fld" data-bind="sex">T</span>)");
    EXPECT_EQ(page.field({{"field", "pupil.handedness"}}), R"(<span class="fld" data-bind="handedness">Not yet established</span>)");
    EXPECT_EQ(page.field({{"field", "pupil.father.name"}}), R"(<span class="fld" data-bind="father.name">0</span>)");
    // A period summary that is text rather than a record fails the field with BadValue.
    page.summaries = {{"bosy", "scored"}};
    EXPECT_THROW(page.field({{"field", "result.bosy.age"}}), printdocs::detail::BadValue);
}

TEST(FieldBlocks, DatesNamesAndCases) {
    // An ISO date is trimmed and reformatted even when the day cannot exist (February 30). A month
    // of 13 or any other shape is returned unchanged in every format.
    struct Date {
        const char* value;
        const char *lng, *numeric, *iso;
    } dates[] = {{"2021-04-05", "April 5, 2021", "04/05/2021", "2021-04-05"},
                 {" 2021-02-30 ", "February 30, 2021", "02/30/2021", "2021-02-30"},
                 {"2021-13-01", "2021-13-01", "2021-13-01", "2021-13-01"},
                 {"April 2021", "April 2021", "April 2021", "April 2021"},
                 {"15/04/2021", "15/04/2021", "15/04/2021", "15/04/2021"},
                 {"2021-0x-01", "2021-0x-01", "2021-0x-01", "2021-0x-01"}};
    for (const auto& d : dates) {
        EXPECT_EQ(detail::date_text(d.value, "long"), d.lng);
        EXPECT_EQ(detail::date_text(d.value, "numeric"), d.numeric);
        EXPECT_EQ(detail::date_text(d.value, "iso"), d.iso);
    }
    const Json full = {{"firstName", "Juana"}, {"middleName", "Sample"}, {"lastName", "Dela Cruz"}};
    // A missing first name leaves the last name alone with no comma. A missing middle name leaves
    // no initial.
    EXPECT_EQ(detail::name_text(full, "first-last"), "Juana Sample Dela Cruz");
    EXPECT_EQ(detail::name_text(full, "last-first"), "Dela Cruz, Juana Sample");
    EXPECT_EQ(detail::name_text(full, "last-first-mi"), "Dela Cruz, Juana S.");
    const Json last_only = {{"lastName", "Dela Cruz"}};
    for (const char* f : {"first-last", "last-first", "last-first-mi"}) EXPECT_EQ(detail::name_text(last_only, f), "Dela Cruz");
    EXPECT_EQ(detail::name_text({{"firstName", "Juana"}, {"lastName", "Dela Cruz"}}, "last-first-mi"), "Dela Cruz, Juana");

    // Title case lowercases after each first letter and keeps doubled spaces. Letters after a
    // hyphen or apostrophe are not capitalised: "Maria-luz O'neil".
    EXPECT_EQ(detail::cased("DELA CRUZ", "title"), "Dela Cruz");
    EXPECT_EQ(detail::cased("juana  sample", "title"), "Juana  Sample");
    EXPECT_EQ(detail::cased("maria-luz o'neil", "title"), "Maria-luz O'neil");
    // Upper case reaches letters outside ASCII, and an empty case name leaves the text as typed.
    EXPECT_EQ(detail::cased("niño", "upper"), "NIÑO");
    EXPECT_EQ(detail::cased("As Typed", ""), "As Typed");
}

TEST(SummaryBlocks, UnscoredPupil) {
    Page page;
    page.domains = printfixture::domains({2, 3});
    std::string table = page.content("summaryTable");
    // Date and age cells stay empty instead of showing dashes.
    EXPECT_EQ(count(table, "&mdash;"), 2u * 2 * 2 + 2 * 2);  // raw and scaled per domain and period; sum and standard
    EXPECT_TRUE(has(table, R"(<td colspan="2" data-a="sum:date/bosy"></td>)"));
    EXPECT_TRUE(has(table, R"(<td colspan="2" data-a="sum:age/eosy"></td>)"));
    std::string interp = page.content("interpTable");
    // Interpretation cells for a pupil without scores hold &nbsp;, and with no notes the caveats
    // block is empty.
    EXPECT_TRUE(has(interp, R"(<td class="bx" data-a="int:bosy/bx"><span>&nbsp;</span></td>)"));
    EXPECT_TRUE(has(interp, R"(<td class="line" data-a="int:eosy/line"><span>&nbsp;</span></td>)"));
    EXPECT_EQ(page.content("caveats"), "");
}

TEST(SummaryBlocks, ScoresInPeriodOrder) {
    Page page;
    page.domains = Json::array({{{"key", "Gross Motor"}, {"name", "GM <1>"}}});
    // Columns follow the order of periods, not of summaries, so eosy comes first and mosy appears
    // even though it has no summary.
    page.periods = Json::array({{{"key", "eosy"}, {"label", "EoSY"}}, {{"key", "mosy"}, {"label", "MoSY"}},
                                {{"key", "bosy"}, {"label", "BoSY"}}});
    page.summaries = {{"bosy", {{"domains", {{"Gross Motor", {{"raw", 0}, {"scaled", 7}}}}}, {"standardText", "below 37"},
                                {"standard", 30}, {"notes", Json::array({"First <note>"})}}},
                      {"eosy", {{"standard", 0}, {"sumScaled", 12}, {"dateAssessed", "2026-03-02"}, {"ageLabel", " 5 yrs "}}}};
    std::string table = page.content("summaryTable");
    EXPECT_LT(table.find("sum:head/eosy"), table.find("sum:head/mosy"));
    EXPECT_LT(table.find("sum:head/mosy"), table.find("sum:head/bosy"));
    EXPECT_TRUE(has(table, R"(<th class="eosy" colspan="2" data-a="sum:head/eosy">EoSY</th>)"));
    // The domain key "Gross Motor" becomes "gross-motor" in anchors, and the display name is
    // escaped.
    EXPECT_TRUE(has(table, R"(<td class="dom" data-a="sum:dom:gross-motor/lbl">GM &lt;1&gt;</td>)"));
    // A raw score of 0 prints 0, not a dash.
    EXPECT_TRUE(has(table, R"(<td data-a="sum:dom:gross-motor/bosy:raw">0</td><td data-a="sum:dom:gross-motor/bosy:scaled">7</td>)"));
    EXPECT_TRUE(has(table, R"(<td colspan="2" data-a="sum:std/bosy">below 37</td>)"));
    EXPECT_TRUE(has(table, R"(<td colspan="2" data-a="sum:std/eosy">0</td>)"));
    EXPECT_TRUE(has(table, R"(<td colspan="2" data-a="sum:date/eosy">March 2, 2026</td>)"));
    // The age label is trimmed before printing.
    EXPECT_TRUE(has(table, R"(<td colspan="2" data-a="sum:age/eosy">5 yrs</td>)"));
    EXPECT_EQ(count(table, "<tr"), 7u);  // head, date, age, domains head, one domain, sum, standard
    EXPECT_EQ(count(page.content("interpTable"), "<tr>"), 3u);
    // Each note is labelled with its period's label, and the note text is escaped.
    EXPECT_EQ(page.content("caveats"),
              R"(<div class="caveats"><b>Notes on this assessment</b><p><b style="display:inline">BoSY:</b> )"
              R"(First &lt;note&gt;</p></div>)");

    // Two periods with one key: duplicate anchors, the same summary twice.
    page.periods = Json::array({{{"key", "bosy"}, {"label", "A"}}, {{"key", "bosy"}, {"label", "B"}}});
    EXPECT_EQ(count(page.content("summaryTable"), R"(data-a="sum:std/bosy">below 37<)"), 2u);
    // A period without a label fails the table with BadValue.
    page.periods = Json::array({{{"key", "bosy"}}});
    EXPECT_THROW(page.content("summaryTable"), printdocs::detail::BadValue);
}

TEST(SummaryBlocks, LegendIsTheSameForEveryPupil) {
    Page page;
    std::string legend = page.content("legendTable");
    // rfind at position 0 is a prefix test: the legend starts with its header row and the lowest
    // range.
    EXPECT_EQ(legend.rfind(R"(<table class="legend"><tr><th style="width:34mm" data-a="leg:head/range">LEGEND</th>)"
                           R"(<th data-a="leg:head/text">INTERPRETATION</th></tr><tr><td class="range" )"
                           R"(data-a="leg:0/range">69 and Below</td>)",
                           0),
              0u);
    EXPECT_TRUE(has(legend, R"(<tr><td class="range" data-a="leg:4/range">130 and above</td><td data-a="leg:4/text">)"
                            R"(Suggest Highly Advanced Development</td></tr></table>)"));
    // A header row and the five ranges, numbered 0 to 4 in the anchors.
    EXPECT_EQ(count(legend, "<tr>"), 6u);
    // The legend ignores the pupil and the periods, so changing both leaves it byte for byte the
    // same.
    page.pupil = {{"summaries", "ignored"}};
    page.periods = Json::array();
    EXPECT_EQ(page.content("legendTable"), legend);
}
