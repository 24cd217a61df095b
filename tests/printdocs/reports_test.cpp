// The class reports: frame, band tally, charts, consolidated summary and progress report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "printdocs/printdocs.hpp"
#include "printdocs/reports.hpp"
#include "tests/printdocs/fixture.hpp"

using common::Json;
namespace pd = printdocs::detail;

namespace {

// Counts non-overlapping matches, since each search restarts after the whole needle. An empty
// needle would never advance, so needles must be nonempty.
std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
    return n;
}

// The sheets of a report, each from its opening tag to the next.
std::vector<std::string> sheets_of(const std::string& html) {
    // Text before the first sheet, such as the style sheets, is dropped, and the last piece runs
    // to the end of the document.
    std::vector<std::string> out;
    const std::string tag = "\n<div class=\"sheet land\">";
    for (std::size_t pos = html.find(tag); pos != std::string::npos;) {
        // Searching from pos + 1 skips the tag just found. Each piece keeps the leading newline of
        // its own tag.
        std::size_t next = html.find(tag, pos + 1);
        out.push_back(html.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        pos = next;
    }
    return out;
}

// The same two-period list that detail::periods falls back to.
Json two_periods() { return Json::parse(R"([{"key":"bosy","label":"BoSY"},{"key":"eosy","label":"EoSY"}])"); }

// A pupil with only a band for one period, and no scores or standard.
Json with_band(const char* period, const char* band) {
    return {{"summaries", {{period, {{"interpretation", {{"key", band}}}}}}}};
}

}  // namespace

TEST(ReportFrame, HeaderSignaturesAndLegend) {
    // district is a number here, so the header must print it as text. The school name has
    // surrounding spaces and markup characters to trim and escape.
    Json school = {{"region", "Region IV-A"}, {"division", "Batangas"}, {"district", 5}, {"school", " Sto. Niño's & Co "},
                   {"schoolYear", "2025-2026"}, {"teacher", ""}, {"principal", "  Roberto Santos "}};
    // The who line joins region, division and "District of" with the district. The school name is
    // bold, trimmed and escaped, and the sub line joins the section name and the subtitle with
    // &middot;.
    EXPECT_EQ(pd::rep_header(school, {{"name", "K1"}}, "Class Consolidated Summary", "Page 1 of 2"),
              "\n  <div class=\"rep-head\">"
              "\n    <div class=\"who\">Region IV-A &middot; Batangas &middot; District of 5</div>"
              "\n    <div class=\"who\"><b>Sto. Niño&#x27;s &amp; Co</b>"
              "\n      &nbsp;&middot;&nbsp; S.Y. 2025-2026</div>"
              "\n    <h2>Class Consolidated Summary</h2>"
              "\n    <div class=\"sub\">K1 &middot; Page 1 of 2</div>"
              "\n  </div>");
    struct Case {
        Json school, section;
        const char* subtitle;
        const char* who;
        const char* name_and_year;
        const char* sub;
    };
    // A district of 0 is left out, a region of spaces prints as it is, and a missing school name
    // becomes &nbsp;. A nonempty subtitle is appended with " &middot; " even after an empty
    // section name, while an empty subtitle adds nothing.
    const Case cases[] = {
        {{{"region", "R"}, {"division", "D"}, {"district", 0}}, Json::object(), "x", "R &middot; D",
         "<b>&nbsp;</b>\n      &nbsp;&middot;&nbsp; S.Y. ", " &middot; x"},
        {{{"region", "  "}}, {{"name", "K1"}}, "", "  ", "<b>&nbsp;</b>\n      &nbsp;&middot;&nbsp; S.Y. ", "K1"},
        {Json::object(), Json::object(), "", "", "<b>&nbsp;</b>\n      &nbsp;&middot;&nbsp; S.Y. ", ""},
    };
    for (const auto& c : cases) {
        std::string h = pd::rep_header(c.school, c.section, "T", c.subtitle);
        EXPECT_NE(h.find(std::string("<div class=\"who\">") + c.who + "</div>"), std::string::npos) << h;
        EXPECT_NE(h.find(c.name_and_year), std::string::npos) << h;
        EXPECT_NE(h.find(std::string("<div class=\"sub\">") + c.sub + "</div>"), std::string::npos) << h;
    }
    // A null school or a subtitle that is not text raises TypeError.
    EXPECT_THROW(pd::rep_header(nullptr, Json::object(), "T"), common::TypeError);
    EXPECT_THROW(pd::rep_header(Json::object(), Json::object(), 5), common::TypeError);

    // A blank teacher gives a &nbsp; line to sign on, and the principal's name is trimmed.
    EXPECT_EQ(pd::rep_signatures(school),
              "\n  <div class=\"sign-line\">"
              "\n    <div class=\"s\"><span>&nbsp;</span>Teacher</div>"
              "\n    <div class=\"s\"><span>Roberto Santos</span>Principal</div>"
              "\n  </div>");
    EXPECT_EQ(pd::code_legend(),
              "<div class=\"rep-legend\"><span><b>Interpretation:</b></span>"
              "<span><b>SD</b> = Significant Delay</span><span><b>SL</b> = Slight Delay</span>"
              "<span><b>AV</b> = Average</span><span><b>SA</b> = Slightly Advanced</span>"
              "<span><b>HA</b> = Highly Advanced</span>"
              "<span><b>&mdash;</b> = not assessed or outside the table</span></div>");
}

TEST(BandTally, CountsBandsAndNotAssessed) {
    // The first pupil is AV in BoSY and SA in EoSY. The second has no summaries, so it counts as
    // not assessed in both, and the total counts both pupils in each column.
    Json pupils = Json::array({{{"summaries",
                                 {{"bosy", {{"interpretation", {{"key", "average"}}}}},
                                  {"eosy", {{"interpretation", {{"key", "slightlyAdv"}}}}}}}},
                               Json::object()});
    EXPECT_EQ(pd::band_tally(pupils, two_periods()),
              "\n  <table class=\"tally\">"
              "\n    <tr><th style=\"width:96mm\">Interpretation</th><th style=\"width:20mm\">BoSY</th>"
              "<th style=\"width:20mm\">EoSY</th></tr>"
              "\n    <tr><td class=\"band\">SD &mdash; Suggest Significant Delay in Overall Development</td><td>0</td><td>0</td></tr>"
              "<tr><td class=\"band\">SL &mdash; Suggest Slight Delay in Overall Development</td><td>0</td><td>0</td></tr>"
              "<tr><td class=\"band\">AV &mdash; Average Overall Development</td><td>1</td><td>0</td></tr>"
              "<tr><td class=\"band\">SA &mdash; Suggest Slightly Advanced Development</td><td>0</td><td>1</td></tr>"
              "<tr><td class=\"band\">HA &mdash; Suggest Highly Advanced Development</td><td>0</td><td>0</td></tr>"
              "<tr><td class=\"band\">Not assessed / outside the table</td><td>1</td><td>1</td></tr>"
              "<tr><td class=\"band\"><b>Total pupils</b></td><td><b>2</b></td><td><b>2</b></td></tr>"
              "\n  </table>");
    // A foreign band key counts nowhere but in the total; blank keys count as not assessed.
    Json odd = Json::array({with_band("bosy", "Average"), with_band("bosy", ""),
                            {{"summaries", {{"bosy", {{"ok", false}, {"interpretation", {{"key", "slight"}}}}}}}}});
    // The capitalised Average matches no band, so the column adds up to 2 while the total says 3.
    // An ok of false does not stop the slight band from counting.
    std::string t = pd::band_tally(odd, Json::parse(R"([{"key":"bosy","label":"A&B"}])"));
    // Period labels are escaped in the header.
    EXPECT_NE(t.find("<th style=\"width:20mm\">A&amp;B</th>"), std::string::npos);
    EXPECT_NE(t.find("Slight Delay in Overall Development</td><td>1</td>"), std::string::npos);
    EXPECT_NE(t.find("outside the table</td><td>1</td>"), std::string::npos);
    EXPECT_NE(t.find("<td><b>3</b></td>"), std::string::npos);
    // No periods and no pupils give no data cells, and pupils that are not an array raise
    // TypeError.
    EXPECT_EQ(count_of(pd::band_tally(Json::array(), Json::array()), "<td>"), 0u);
    EXPECT_THROW(pd::band_tally(Json::object(), Json::array()), common::TypeError);
}

TEST(ChartPrimitives, WriteTheirMarkup) {
    // The chart is 72 by 46 mm, and the viewBox uses the same numbers, so one user unit is one
    // millimetre.
    EXPECT_EQ(pd::svg_open(),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"72.0mm\" height=\"46.0mm\" viewBox=\"0 0 72.0 46.0\" "
              "font-family=\"'Segoe UI', system-ui, sans-serif\" fill=\"#000\">");
    // Coordinates print with two decimals. The double nearest 2.005 lies just below it and prints
    // 2.00, while 28.125 below is exactly halfway and prints 28.12. Text is escaped, and a number
    // passed as text prints as digits.
    EXPECT_EQ(pd::svg_text(1, 2.005, "a&<>\"'", 2.3, "end", "700", false),
              "<text x=\"1.00\" y=\"2.00\" font-size=\"2.3\" text-anchor=\"end\" font-weight=\"700\">"
              "a&amp;&lt;&gt;&quot;&#x27;</text>");
    // The last argument adds a white stroke painted under the glyphs, a halo that keeps labels
    // readable over bars and lines.
    EXPECT_EQ(pd::svg_text(28.125, 0, 7, 3, "middle", "400", true),
              "<text x=\"28.12\" y=\"0.00\" font-size=\"3\" text-anchor=\"middle\" font-weight=\"400\" "
              "paint-order=\"stroke\" stroke=\"#fff\" stroke-width=\"0.55\" stroke-linejoin=\"round\">7</text>");
    // A negative height is clamped to 0. A nonempty hatch id lays a second rectangle filled with
    // the pattern, at 0.45 opacity, over the plain fill.
    EXPECT_EQ(pd::svg_swatch(1, 2, 3, -4, "#fff", ""),
              "<rect x=\"1.00\" y=\"2.00\" width=\"3.00\" height=\"0.00\" fill=\"#fff\" stroke=\"#000\" stroke-width=\"0.2\"/>");
    EXPECT_EQ(pd::svg_swatch(1, 2, 3, 4, "#fff", "ecdHatchB"),
              "<rect x=\"1.00\" y=\"2.00\" width=\"3.00\" height=\"4.00\" fill=\"#fff\" stroke=\"#000\" stroke-width=\"0.2\"/>"
              "<rect x=\"1.00\" y=\"2.00\" width=\"3.00\" height=\"4.00\" fill=\"url(#ecdHatchB)\" opacity=\"0.45\" "
              "stroke=\"#000\" stroke-width=\"0.2\"/>");
    // The title and the note are escaped, but the chart markup goes in unchanged.
    EXPECT_EQ(pd::chart_shell("T&", "", "<svg/>"), "<figure class=\"chart\"><figcaption>T&amp;</figcaption><svg/></figure>");
    EXPECT_EQ(pd::chart_shell("T", "<n>", "x"),
              "<figure class=\"chart\"><figcaption>T<span class=\"cap-note\">&lt;n&gt;</span></figcaption>x</figure>");
    EXPECT_EQ(pd::chart_empty("T", "Why?"),
              "<figure class=\"chart\"><figcaption>T</figcaption><div class=\"empty\" style=\"width:72.0mm\">Why?</div></figure>");
    EXPECT_THROW(pd::chart_shell(nullptr, "", ""), common::TypeError);
    // Pins the length of the hatch pattern definitions, so any edit to them fails here.
    EXPECT_EQ(pd::SVG_HATCH.size(), 360u);

    // nice_top rounds the largest count up to an axis top. 0 and negatives give 1, 3 gives 5 and
    // 21 gives 25, while values past the last step, such as 5000, give 1000.
    const std::pair<double, double> counts[] = {{0, 1}, {-3, 1}, {3, 5}, {20, 20}, {21, 25}, {5000, 1000}};
    for (auto [v, top] : counts) EXPECT_EQ(pd::nice_top(v), top) << v;
    // The mean steps form a finer ladder: 0.3 gives 0.5, 1.25 gives 1.5 and 7 gives 8, while 25,
    // past the last step, gives 20.
    const std::pair<double, double> means[] = {{0.3, 0.5}, {1.25, 1.5}, {7, 8}, {25, 20}};
    for (auto [v, top] : means) EXPECT_EQ(pd::nice_top(v, pd::MEAN_STEPS), top) << v;
    // A NaN gets the top of the count ladder, 1000.
    EXPECT_EQ(pd::nice_top(std::nan("")), 1000.0);
}

TEST(BandChart, WorkedGeometry) {
    // One pupil "average" in BoSY and without an EoSY summary.
    std::string one = pd::band_shift_chart(Json::array({with_band("bosy", "average")}), two_periods());
    // The plot runs from x 7.00 to 70.50, and from y 2.50 down to the baseline at 36.50, which
    // makes it 34.0 mm tall. With a top of 1 there are two gridlines: the solid baseline, whose
    // dasharray is empty, and a dashed line at the top. Axis labels sit 1.2 mm left of the plot
    // and 0.9 mm below their line.
    EXPECT_NE(one.find("<line x1=\"7.00\" y1=\"36.50\" x2=\"70.50\" y2=\"36.50\" stroke=\"#000\" stroke-width=\"0.3\" "
                       "stroke-dasharray=\"\"/><text x=\"5.80\" y=\"37.40\" font-size=\"2.3\" text-anchor=\"end\" "
                       "font-weight=\"400\">0</text>"),
              std::string::npos);
    EXPECT_NE(one.find("<line x1=\"7.00\" y1=\"2.50\" x2=\"70.50\" y2=\"2.50\" stroke=\"#000\" stroke-width=\"0.15\" "
                       "stroke-dasharray=\"0.8 0.8\"/><text x=\"5.80\" y=\"3.40\" font-size=\"2.3\" text-anchor=\"end\" "
                       "font-weight=\"400\">1</text>"),
              std::string::npos);
    EXPECT_EQ(count_of(one, "stroke-dasharray="), 2u);
    // The AV group (gx 32.4): BoSY bar 34.0 tall at bx = 34.45, labelled 1.
    EXPECT_NE(one.find("<rect x=\"34.45\" y=\"2.50\" width=\"4.00\" height=\"34.00\" fill=\"#ffe14d\""), std::string::npos);
    EXPECT_NE(one.find("<text x=\"36.45\" y=\"1.70\" font-size=\"2.3\" text-anchor=\"middle\" font-weight=\"400\" "
                       "paint-order=\"stroke\" stroke=\"#fff\" stroke-width=\"0.55\" stroke-linejoin=\"round\">1</text>"),
              std::string::npos);
    // SD group: bars at 9.05 and 13.65, label centred at 13.35, 39.90; EoSY bar without hatching.
    EXPECT_NE(one.find("<rect x=\"9.05\" y=\"36.50\" width=\"4.00\" height=\"0.00\" fill=\"#ffe14d\""), std::string::npos);
    EXPECT_NE(one.find("<rect x=\"13.65\" y=\"36.50\" width=\"4.00\" height=\"0.00\" fill=\"#c7d9f1\" stroke=\"#000\" "
                       "stroke-width=\"0.2\"/><text"),
              std::string::npos);
    EXPECT_NE(one.find("<text x=\"13.35\" y=\"39.90\" font-size=\"2.6\" text-anchor=\"middle\" font-weight=\"700\">SD</text>"),
              std::string::npos);
    // The caption note lists only the periods that have unassessed pupils.
    EXPECT_NE(one.find("<span class=\"cap-note\">Pupils, by interpretation. Not assessed: EoSY 1.</span>"),
              std::string::npos);
    // 13 is the length of "</figcaption>", and 12 that of the svg tag's last attribute with its
    // closing bracket. So the svg follows the caption directly, and the defs come first inside it.
    EXPECT_EQ(one.find("<svg"), one.find("</figcaption>") + 13);
    EXPECT_EQ(one.find("<defs>"), one.find("fill=\"#000\">") + 12);

    // Three periods: 3.4 mm bars at 7.65, 11.65, 15.65 with hatch A, none, hatch B; legend at 7.0, 17.8, 28.6.
    Json three = Json::parse(R"([{"key":"bosy","label":"BoSY"},{"key":"mosy","label":"MoSY"},{"key":"eosy","label":"EoSY"}])");
    std::vector<Json> seven;
    for (int i = 0; i < 7; ++i) seven.push_back(with_band("mosy", "slight"));
    seven.push_back(with_band("eosy", "highlyAdv"));
    // Seven slight pupils in MoSY make 7 the largest count.
    std::string c3 = pd::band_shift_chart(Json(seven), three);
    EXPECT_NE(c3.find("<rect x=\"7.65\" y=\"36.50\" width=\"3.40\" height=\"0.00\" fill=\"#ffe14d\" stroke=\"#000\" "
                      "stroke-width=\"0.2\"/><rect x=\"7.65\" y=\"36.50\" width=\"3.40\" height=\"0.00\" "
                      "fill=\"url(#ecdHatchA)\""),
              std::string::npos);
    EXPECT_NE(c3.find("<rect x=\"11.65\" y=\"36.50\" width=\"3.40\" height=\"0.00\" fill=\"#d9ead3\" stroke=\"#000\" "
                      "stroke-width=\"0.2\"/><text"),
              std::string::npos);
    EXPECT_NE(c3.find("<rect x=\"15.65\" y=\"36.50\" width=\"3.40\" height=\"0.00\" fill=\"#c7d9f1\" stroke=\"#000\" "
                      "stroke-width=\"0.2\"/><rect x=\"15.65\""),
              std::string::npos);
    for (const char* x : {"7.00", "17.80", "28.60"})
        EXPECT_NE(c3.find(std::string("<rect x=\"") + x + "\" y=\"41.80\" width=\"3.00\" height=\"2.40\""),
                  std::string::npos)
            << x;
    // The largest count, 7, gives a top of 10 in five steps.
    for (const char* label : {">0<", ">2<", ">4<", ">6<", ">8<", ">10<"})
        EXPECT_NE(c3.find(std::string("text-anchor=\"end\" font-weight=\"400\"") + label), std::string::npos) << label;

    // A largest count of 2: three gridlines, 0 to 2 in steps of 1 (17.00 mm apart).
    std::string c2 = pd::band_shift_chart(Json::array({with_band("eosy", "slight"), with_band("eosy", "slight")}),
                                          two_periods());
    EXPECT_EQ(count_of(c2, "stroke-dasharray="), 3u);
    for (const char* grid : {"y1=\"36.50\"", "y1=\"19.50\"", "y1=\"2.50\""})
        EXPECT_NE(c2.find(grid), std::string::npos) << grid;
    for (const char* label : {"y=\"37.40\" font-size=\"2.3\" text-anchor=\"end\" font-weight=\"400\">0<",
                              "y=\"20.40\" font-size=\"2.3\" text-anchor=\"end\" font-weight=\"400\">1<",
                              "y=\"3.40\" font-size=\"2.3\" text-anchor=\"end\" font-weight=\"400\">2<"})
        EXPECT_NE(c2.find(label), std::string::npos) << label;

    // When no pupil's band key is known, the chart gives the empty message instead of bars.
    std::string empty = pd::band_shift_chart(Json::array({with_band("bosy", "Average")}), two_periods());
    EXPECT_EQ(empty, "<figure class=\"chart\"><figcaption>Where the class sits</figcaption>"
                     "<div class=\"empty\" style=\"width:72.0mm\">No pupil has an interpretation yet.</div></figure>");
    Json odd = Json::parse(R"([{"key":"x1","label":"X"},{"key":"bosy","label":"BoSY"},{"key":"x2","label":"Y"},{"key":"x3","label":"Z"}])");
    // Four bars per group are 2.55 mm wide, since 4 × 2.55 + 3 × 0.6 = 12.0. Periods with unknown
    // keys are grey, and the first series' hatch comes back for the fourth.
    std::string four = pd::band_shift_chart(Json::array({with_band("bosy", "slight")}), odd);
    EXPECT_NE(four.find("width=\"2.55\" height=\"0.00\" fill=\"#dddddd\""), std::string::npos);
    EXPECT_EQ(count_of(four, "url(#ecdHatchA)"), 2u * 6u);  // first and fourth series: 5 bars + 1 key each
}

TEST(DomainMoveChart, WorkedExample) {
    // Seven domains, each given only its key, from which the band codes below are made.
    Json domains = Json::array();
    for (const char* k : {"gm", "fm", "sh", "rl", "el", "cg", "se"}) domains.push_back({{"key", k}});
    // Each change gives a BoSY scaled score of 10 and an EoSY score of 10 plus the first number.
    // The second number is not used.
    auto scored = [](std::vector<std::pair<const char*, std::pair<int, int>>> changes) {
        Json b = Json::object(), e = Json::object();
        for (auto& [k, v] : changes) {
            b[k] = {{"ok", true}, {"scaled", 10}};
            e[k] = {{"ok", true}, {"scaled", 10 + v.first}};
        }
        return Json{{"summaries", {{"bosy", {{"domains", b}}}, {"eosy", {{"domains", e}}}}}};
    };
    // The means over the two pupils are gm (2 + 1) / 2 = 1.5, fm 0, sh (−1 + 0) / 2 = −0.5 and rl
    // (1 + 0) / 2 = 0.5. el, cg and se have no scores, so they show a dash.
    Json pupils = Json::array({scored({{"gm", {2, 0}}, {"fm", {0, 0}}, {"sh", {-1, 0}}, {"rl", {1, 0}}}),
                               scored({{"gm", {1, 0}}, {"fm", {0, 0}}, {"sh", {0, 0}}, {"rl", {0, 0}}})});
    // The axis runs from +1.5 at y 3.00 to −0.5 at 36.50, 33.5 mm for 2 points, or 16.75 mm per
    // point. So zero sits at 3.00 + 1.5 × 16.75 = 28.125, printed 28.12.
    std::string c = pd::domain_move_chart(pupils, domains, two_periods());
    const char* expected[] = {
        "<line x1=\"7.00\" y1=\"28.12\" x2=\"70.50\" y2=\"28.12\" stroke=\"#000\" stroke-width=\"0.3\" stroke-dasharray=\"\"/>"
        "<text x=\"5.80\" y=\"29.02\" font-size=\"2.3\" text-anchor=\"end\" font-weight=\"400\">0</text>",
        "<line x1=\"7.00\" y1=\"3.00\" x2=\"70.50\" y2=\"3.00\" stroke=\"#000\" stroke-width=\"0.15\" stroke-dasharray=\"0.8 0.8\"/>"
        "<text x=\"5.80\" y=\"3.90\" font-size=\"2.3\" text-anchor=\"end\" font-weight=\"400\">+1.5</text>",
        "y1=\"36.50\" x2=\"70.50\" y2=\"36.50\" stroke=\"#000\" stroke-width=\"0.15\" stroke-dasharray=\"0.8 0.8\"/>"
        "<text x=\"5.80\" y=\"37.40\" font-size=\"2.3\" text-anchor=\"end\" font-weight=\"400\">-0.5</text>",
        "<rect x=\"8.79\" y=\"3.00\" width=\"5.50\" height=\"25.12\" fill=\"#c7d9f1\" stroke=\"#000\" stroke-width=\"0.2\"/>"
        "<text x=\"11.54\" y=\"2.20\"",
        ">+1.5</text>",
        "y=\"28.12\" width=\"5.50\" height=\"0.00\"",
        "<text x=\"20.61\" y=\"27.32\"",
        ">0.0</text>",
        "y=\"28.12\" width=\"5.50\" height=\"8.38\"",
        "<text x=\"29.68\" y=\"38.90\"",
        ">-0.5</text>",
        "y=\"19.75\" width=\"5.50\" height=\"8.38\"",
        "<text x=\"38.75\" y=\"18.95\"",
        "<text x=\"47.82\" y=\"26.93\" font-size=\"2.6\" text-anchor=\"middle\" font-weight=\"400\">\u2014</text>",
        "<text x=\"65.96\" y=\"39.90\" font-size=\"2.6\" text-anchor=\"middle\" font-weight=\"700\">SE</text>",
        "<text x=\"7.00\" y=\"43.80\" font-size=\"2.3\" text-anchor=\"start\" font-weight=\"400\">"
        "Scaled-score points, averaged over the class</text></svg>",
        "<span class=\"cap-note\">Mean change, BoSY to EoSY, over pupils scored in both.</span>",
    };
    for (const char* piece : expected) EXPECT_NE(c.find(piece), std::string::npos) << piece;
    // Exactly three dashes, one for each unscored domain.
    EXPECT_EQ(count_of(c, "\u2014</text>"), 3u);
    // Each slot whole, in order: bar and haloed value (or the dash), then the code.
    const std::string halo = " paint-order=\"stroke\" stroke=\"#fff\" stroke-width=\"0.55\" stroke-linejoin=\"round\"";
    // Each slot is 63.5 / 7 ≈ 9.07 mm wide, with a 5.5 mm bar centred in it. A rising bar carries
    // its value 0.8 mm above its top, and a falling one 2.4 mm below its bottom. The gm bar is 1.5
    // × 16.75 = 25.125 tall, printed 25.12.
    auto bar = [&](const char* x, const char* y, const char* h, const char* cx, const char* ly, const char* v) {
        return std::string("<rect x=\"") + x + "\" y=\"" + y + "\" width=\"5.50\" height=\"" + h +
               "\" fill=\"#c7d9f1\" stroke=\"#000\" stroke-width=\"0.2\"/><text x=\"" + cx + "\" y=\"" + ly +
               "\" font-size=\"2.3\" text-anchor=\"middle\" font-weight=\"400\"" + halo + ">" + v + "</text>";
    };
    // The dash sits 1.2 mm above the zero line, at 28.125 − 1.2 = 26.925.
    auto dash = [](const char* cx) {
        return std::string("<text x=\"") + cx +
               "\" y=\"26.93\" font-size=\"2.6\" text-anchor=\"middle\" font-weight=\"400\">\u2014</text>";
    };
    auto code = [](const char* cx, const char* c) {
        return std::string("<text x=\"") + cx + "\" y=\"39.90\" font-size=\"2.6\" text-anchor=\"middle\" font-weight=\"700\">" +
               c + "</text>";
    };
    const std::string slots = bar("8.79", "3.00", "25.12", "11.54", "2.20", "+1.5") + code("11.54", "GM") +
                              bar("17.86", "28.12", "0.00", "20.61", "27.32", "0.0") + code("20.61", "FM") +
                              bar("26.93", "28.12", "8.38", "29.68", "38.90", "-0.5") + code("29.68", "SH") +
                              bar("36.00", "19.75", "8.38", "38.75", "18.95", "+0.5") + code("38.75", "RL") +
                              dash("47.82") + code("47.82", "EL") + dash("56.89") + code("56.89", "CG") +
                              dash("65.96") + code("65.96", "SE");
    // Anchoring between the −0.5 axis label and the closing caption line checks that nothing comes
    // between or around the slots.
    EXPECT_NE(c.find("font-weight=\"400\">-0.5</text>" + slots + "<text x=\"7.00\" y=\"43.80\""), std::string::npos) << c;

    EXPECT_EQ(pd::domain_move_chart(Json::array(), domains, two_periods()),
              "<figure class=\"chart\"><figcaption>Where the class moved</figcaption><div class=\"empty\" "
              "style=\"width:72.0mm\">No pupil has both BoSY and EoSY scored yet.</div></figure>");
    // Only rises: zero line on the bottom edge; rounding of small means; a foreign key's code.
    Json motor = Json::array({{{"key", "motor"}}});
    Json small = Json::array({{{"summaries",
                                {{"bosy", {{"domains", {{"motor", {{"ok", true}, {"scaled", 1}}}}}}},
                                 {"eosy", {{"domains", {{"motor", {{"ok", 1}, {"scaled", 1.25}}}}}}}}}}});
    // The only mean is 1.25 − 1 = 0.25, which prints as +0.2 with one decimal. An ok of 1 counts
    // as scored, and the foreign key motor gives the code MO.
    std::string r = pd::domain_move_chart(small, motor, two_periods());
    // With no falls the axis bottom is zero, so the solid zero line lies on the bottom edge and no
    // dashed line is drawn there.
    EXPECT_NE(r.find("y1=\"36.50\" x2=\"70.50\" y2=\"36.50\" stroke=\"#000\" stroke-width=\"0.3\""), std::string::npos);
    EXPECT_NE(r.find(">+0.2</text>"), std::string::npos);
    EXPECT_NE(r.find(">MO</text>"), std::string::npos);
    EXPECT_EQ(r.find("stroke-dasharray=\"0.8 0.8\"/><text x=\"5.80\" y=\"37.40\""), std::string::npos);
    // A blank pupil or domain reads as an empty record: it counts no pupil and takes its slot.
    Json blanks = small;
    blanks.push_back(nullptr);
    Json two_slots = Json::array({motor[0], nullptr});
    // The null pupil is skipped, and the null domain keeps the second slot with a dash.
    std::string b = pd::domain_move_chart(blanks, two_slots, two_periods());
    EXPECT_NE(b.find(">+0.2</text>"), std::string::npos) << b;
    EXPECT_EQ(count_of(b, "\u2014</text>"), 1u);
    // A pupil that is text rather than a record raises ValueError.
    EXPECT_THROW(pd::domain_move_chart(Json::array({"x"}), motor, two_periods()), common::ValueError);
}

TEST(ProgressChunks, SplitsTheLastSheet) {
    // Rows go 20 to a sheet, and the last sheet takes at most 13. Only the remainder left after
    // the last full sheet is split, in two when it is 14 to 20, larger half first. So 15 gives 8
    // and 7, 21 gives 20 and 1, and 34 gives 20, 7 and 7. No rows still give one empty run.
    const std::pair<int, std::vector<std::size_t>> table[] = {
        {0, {0}},       {1, {1}},          {13, {13}},        {14, {7, 7}},
        {15, {8, 7}},   {19, {10, 9}},     {20, {10, 10}},    {21, {20, 1}},
        {33, {20, 13}}, {34, {20, 7, 7}},  {40, {20, 10, 10}}, {41, {20, 20, 1}},
        {54, {20, 20, 7, 7}}};
    for (const auto& [n, sizes] : table) {
        Json rows = Json::array();
        for (int i = 0; i < n; ++i) rows.push_back(i);
        // The runs must keep row order, with no row lost or repeated.
        Json runs = pd::progress_chunks(rows);
        std::vector<std::size_t> got;
        int next = 0;
        for (const Json& run : runs) {
            got.push_back(run.size());
            for (const Json& row : run) EXPECT_EQ(row, next++);
        }
        EXPECT_EQ(got, sizes) << n << " pupils";
    }
    // Rows that are not an array raise TypeError.
    EXPECT_THROW(pd::progress_chunks(Json::object()), common::TypeError);
}

TEST(ProgressChunks, SheetsTakeFewerRowsWhenTheyAreTaller) {
    // Rows of the usual height cut exactly as the fixed rule does.
    for (std::size_t n = 0; n <= 70; ++n)
        EXPECT_EQ(pd::fitted_runs(std::vector<double>(n, 5.2), 45, 80), pd::last_sheet_capped_runs(n)) << n;
    struct Case {
        std::vector<double> rows;
        double top, last;
        std::vector<std::size_t> runs;
    };
    std::vector<double> tall(13, 8.9), mixed(20, 5.2);
    for (std::size_t i = 0; i < 20; i += 2) mixed[i] = 8.9;
    // Each case gives the row heights, the two heights passed to fitted_runs, and the expected run
    // sizes.
    const Case cases[] = {
        {tall, 45, 80, {7, 6}},                      // 13 rows of two lines and the figures: two sheets
        {std::vector<double>(30, 8.9), 45, 80, {16, 7, 7}},  // 16 tall rows fill a sheet
        {mixed, 45, 80, {11, 9}},                    // the last sheet keeps what fits beside the figures
        {std::vector<double>(5, 5.2), 45, 138, {3, 2}},  // tall last blocks push rows off the last sheet
        {std::vector<double>(1, 5.2), 45, 200, {1}},     // nothing to share: the row stays
        {{}, 45, 200, {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(pd::fitted_runs(c.rows, c.top, c.last), c.runs) << c.rows.size();
    // A row is as tall as its tallest cell; a heading or signature with more lines is taller.
    EXPECT_LT(pd::rep_row_mm({{"85", 7, 10, true}}), pd::rep_row_mm({{"below 37", 7, 10, true}}));
    // A 60-character teacher name makes the signature block taller, and a 200-character section
    // name makes the header taller.
    EXPECT_LT(pd::rep_signatures_mm(Json::object()),
              pd::rep_signatures_mm({{"teacher", std::string(60, 'W')}, {"principal", "Roberto Santos"}}));
    EXPECT_LT(pd::rep_header_mm(Json::object(), Json::object(), "T", ""),
              pd::rep_header_mm(Json::object(), {{"name", std::string(200, 'x') + " y"}}, "T", ""));
}

TEST(Consolidated, ScoresPrintedAsTextTakeMoreRoom) {
    // With 20 pupils and numeric scores the fixed rule gives 10 and 10.
    Json payload = printfixture::payload(20, {3, 3, 3, 3, 3, 3, 3}, 2);
    EXPECT_EQ(sheets_of(printdocs::build_consolidated(payload)).size(), 2u);  // 10 and 10
    // Setting standardText on every summary makes each row taller. The last sheet, which also
    // holds the tally, then takes fewer than 10 rows while all 20 still print.
    for (Json& p : payload["pupils"])
        for (auto& [key, summary] : p["summaries"].items()) summary["standardText"] = "below 37";
    auto sheets = sheets_of(printdocs::build_consolidated(payload));
    ASSERT_GE(sheets.size(), 2u);
    std::size_t rows = 0;
    for (const auto& sheet : sheets) rows += count_of(sheet, "<td class=\"no\">");
    EXPECT_EQ(rows, 20u);
    EXPECT_LT(count_of(sheets.back(), "<td class=\"no\">"), 10u);
    EXPECT_NE(sheets.back().find("class=\"tally\""), std::string::npos);
}

TEST(Consolidated, SheetsColumnsAndRows) {
    Json payload = printfixture::payload(21, {3, 3, 3, 3, 3, 3, 3}, 2);
    // 21 pupils fill the first sheet with 20, leaving 1 for the last.
    std::string html = printdocs::build_consolidated(payload);
    // An rfind at position 0 tests that the document starts with the two style sheets.
    EXPECT_EQ(html.rfind(printdocs::PRINT_CSS + printdocs::LANDSCAPE_CSS, 0), 0u);
    auto sheets = sheets_of(html);
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_NE(sheets[0].find("<div class=\"sub\">K1 - Sampaguita &middot; Page 1 of 2</div>"), std::string::npos);
    EXPECT_NE(sheets[0].find("<span>Consolidated 1/2</span>"), std::string::npos);
    EXPECT_NE(sheets[1].find("<span>Consolidated 2/2</span>"), std::string::npos);
    EXPECT_EQ(count_of(sheets[0], "<td class=\"no\">"), 20u);
    EXPECT_EQ(count_of(sheets[1], "<td class=\"no\">"), 1u);
    EXPECT_NE(sheets[1].find("<td class=\"no\">21</td>"), std::string::npos);
    // The tally and the signatures go only on the last sheet, while the legend goes on both.
    EXPECT_EQ(sheets[0].find("class=\"tally\""), std::string::npos);
    EXPECT_EQ(sheets[0].find("sign-line"), std::string::npos);
    EXPECT_NE(sheets[1].find("<td><b>21</b></td>"), std::string::npos);
    EXPECT_NE(sheets[1].find("sign-line"), std::string::npos);
    EXPECT_EQ(count_of(html, "<div class=\"rep-legend\">"), 2u);
    // 2 + 2 x 11 columns: Age, seven domains, Sum, Std, Interp per period.
    EXPECT_NE(html.find("<th colspan=\"11\" class=\"per-bosy\">BoSY</th>"), std::string::npos);
    EXPECT_NE(html.find("<th class=\"per-eosy\" style=\"width:11mm\">Age</th><th class=\"per-eosy\" "
                        "style=\"width:8.5mm\">GM</th>"),
              std::string::npos);
    EXPECT_NE(html.find("<th class=\"sum\" style=\"width:10mm\">Sum</th><th class=\"std\" style=\"width:12mm\">Std</th>"
                        "<th class=\"per-eosy\" style=\"width:11mm\">Interp</th>"),
              std::string::npos);

    // The last sheet, which also holds the tally and the signatures, takes at most 13 rows.
    const std::pair<int, std::vector<std::size_t>> runs[] = {{16, {8, 8}}, {20, {10, 10}}, {33, {20, 13}}, {40, {20, 10, 10}}};
    for (const auto& [n, sizes] : runs) {
        auto got = sheets_of(printdocs::build_consolidated(printfixture::payload(n, {2}, 2)));
        ASSERT_EQ(got.size(), sizes.size()) << n;
        for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(count_of(got[i], "<td class=\"no\">"), sizes[i]) << n;
    }

    // With three periods the Age columns are left out, leaving 10 columns per period, and the name
    // column widens to 36 mm. A single sheet gets no page count in the sub line, but the footer
    // still reads 1/1.
    Json three = printfixture::payload(1, {3, 3, 3, 3, 3, 3, 3}, 3);
    std::string h3 = printdocs::build_consolidated(three);
    EXPECT_NE(h3.find("<th colspan=\"10\" class=\"per-mosy\">MoSY</th>"), std::string::npos);
    EXPECT_EQ(h3.find(">Age<"), std::string::npos);
    EXPECT_NE(h3.find("style=\"width:36mm\">Name of Pupil"), std::string::npos);
    EXPECT_EQ(sheets_of(h3).size(), 1u);
    EXPECT_NE(h3.find("<div class=\"sub\">K1 - Sampaguita</div>"), std::string::npos);
    EXPECT_NE(h3.find("<span>Consolidated 1/1</span>"), std::string::npos);
}

TEST(Consolidated, PupilCells) {
    // The second domain key needs escaping, and the third domain has no key, which gives an empty
    // header cell.
    Json payload = {{"domains", Json::parse(R"([{"key":"gm"},{"key":"odd<"},{}])")},
                    {"pupils", Json::array({{{"lastName", "Cruz"},
                                             {"summaries",
                                              {{"bosy",
                                                {{"ageLabel", " 5y "},
                                                 {"domains", {{"gm", {{"ok", true}, {"scaled", 9.5}}},
                                                              {"odd<", {{"ok", false}, {"scaled", 3}}}}},
                                                 {"sumScaled", 0},
                                                 {"standard", 85},
                                                 {"interpretation", {{"key", "average"}}}}}}}},
                                            Json::object()})}};
    std::string html = printdocs::build_consolidated(payload);
    EXPECT_NE(html.find("<th class=\"per-bosy\" style=\"width:8.5mm\">odd&lt;</th><th class=\"per-bosy\" "
                        "style=\"width:8.5mm\"></th>"),
              std::string::npos);
    // Pupil 1's age is trimmed and the fractional scaled score prints as 9.5. The domain with ok
    // false and the keyless domain show &mdash;, and a sum of 0 prints rather than being blanked.
    EXPECT_NE(html.find("<tr><td class=\"no\">1</td><td class=\"nm\">Cruz</td><td style=\"white-space:nowrap\">5y</td><td>9.5</td><td>&mdash;</td>"
                        "<td>&mdash;</td><td class=\"sum\">0</td><td class=\"std qual\">85</td><td class=\"qual\">AV</td>"),
              std::string::npos);
    // A pupil without summaries prints &nbsp; for the name and &mdash; in every other cell.
    EXPECT_NE(html.find("<tr><td class=\"no\">2</td><td class=\"nm\">&nbsp;</td><td style=\"white-space:nowrap\">&mdash;</td><td>&mdash;</td>"
                        "<td>&mdash;</td><td>&mdash;</td><td class=\"sum\">&mdash;</td><td class=\"std qual\">&mdash;</td>"
                        "<td class=\"qual\">&mdash;</td>"),
              std::string::npos);
}

TEST(Progress, RowsChangesNotesAndTally) {
    // Builds a summary with a band, an exact flag and one gm score. A null standard leaves the
    // field out.
    auto summary = [](Json standard, const char* band, bool exact, Json gm) {
        Json s = {{"exact", exact}, {"interpretation", {{"key", band}}}, {"domains", {{"gm", gm}}}};
        if (!standard.is_null()) s["standard"] = standard;
        return s;
    };
    Json ok7 = {{"ok", true}, {"scaled", 7}}, ok9 = {{"ok", true}, {"scaled", 9}}, no = {{"ok", false}};
    // A goes from slight to average (+7) and B from average to significant (−7). C stays at 90 but
    // moves from significant to slight. D lacks an EoSY standard, E has an inexact EoSY, and F has
    // no summaries.
    Json pupils = Json::array({
        {{"lastName", "A"}, {"summaries", {{"bosy", summary(95, "slight", true, ok7)}, {"eosy", summary(102, "average", true, ok9)}}}},
        {{"lastName", "B"}, {"summaries", {{"bosy", summary(102, "average", true, ok9)}, {"eosy", summary(95, "significant", true, ok7)}}}},
        {{"lastName", "C"}, {"summaries", {{"bosy", summary(90, "significant", true, ok7)}, {"eosy", summary(90, "slight", true, ok7)}}}},
        {{"lastName", "D"}, {"summaries", {{"bosy", summary(90, "average", true, ok7)}, {"eosy", summary(nullptr, "average", true, no)}}}},
        {{"lastName", "E"}, {"summaries", {{"bosy", summary(100.0, "average", true, ok7)}, {"eosy", summary(105, "average", false, ok9)}}}},
        {{"lastName", "F"}},
    });
    Json payload = {{"pupils", pupils}, {"domains", Json::parse(R"([{"key":"gm"}])")},
                    {"periods", Json::parse(R"([{"key":"bosy","label":"BoSY"},{"key":"eosy","label":"E&O"}])")}};
    std::string html = printdocs::build_progress(payload);
    // Rises get an up arrow and falls a down arrow. Leaving slight or significant reads "moved out
    // of delay", entering them "moved into delay", and C, still in delay, gets no note. E's
    // standard change is &mdash; because EoSY is not exact, yet its gm change of +2 still prints.
    const char* rows[] = {
        "<td class=\"sum\">&#9650; +7</td><td>+2</td><td class=\"qual\">moved out of delay</td>",
        "<td class=\"sum\">&#9660; -7</td><td>-2</td><td class=\"qual\">moved into delay</td>",
        "<td class=\"sum\">no change</td><td>0</td><td class=\"qual\"></td>",
        "<td class=\"nm\">D</td><td class=\"std qual\">90</td><td class=\"qual\">AV</td><td class=\"std qual\">&mdash;</td>"
        "<td class=\"qual\">AV</td><td class=\"sum\">&mdash;</td><td>&mdash;</td><td class=\"qual\">not comparable</td>",
        "<td class=\"nm\">E</td><td class=\"std qual\">100.0</td>",
        "<td class=\"sum\">&mdash;</td><td>+2</td><td class=\"qual\">not comparable</td>",
        "<td class=\"nm\">F</td><td class=\"std qual\">&mdash;</td><td class=\"qual\">&mdash;</td>",
    };
    for (const char* row : rows) EXPECT_NE(html.find(row), std::string::npos) << row;
    EXPECT_NE(html.find("<h2>BoSY to E&amp;O Progress Report</h2>"), std::string::npos);
    EXPECT_NE(html.find("<th colspan=\"2\" class=\"per-eosy\">E&amp;O</th>"), std::string::npos);
    // The tally counts A as improved, C as unchanged and B as declined. A moved out of delay and B
    // into it, and D, E and F are not comparable, out of 6 pupils in all.
    EXPECT_NE(html.find("\n  <table class=\"tally\">\n    <tr><th style=\"width:96mm\">Movement, BoSY to E&amp;O</th>"
                        "<th style=\"width:24mm\">Pupils</th></tr>"
                        "\n    <tr><td class=\"band\">Standard score improved</td><td>1</td></tr>"
                        "\n    <tr><td class=\"band\">Standard score unchanged</td><td>1</td></tr>"
                        "\n    <tr><td class=\"band\">Standard score declined</td><td>1</td></tr>"
                        "\n    <tr><td class=\"band\">Moved <b>out of</b> the delay range</td><td>1</td></tr>"
                        "\n    <tr><td class=\"band\">Moved <b>into</b> the delay range</td><td>1</td></tr>"
                        "\n    <tr><td class=\"band\">Not comparable (a period is unscored)</td><td>3</td></tr>"
                        "\n    <tr><td class=\"band\"><b>Total pupils</b></td><td><b>6</b></td></tr>\n  </table>"),
              std::string::npos);
    EXPECT_EQ(html.find("E&amp;amp;"), std::string::npos);  // escaped once
    // A float standard score makes the change print with a decimal point.
    payload["pupils"] = Json::array({{{"summaries", {{"bosy", summary(100.0, "average", true, ok7)},
                                                     {"eosy", summary(105, "average", true, ok9)}}}}});
    EXPECT_NE(printdocs::build_progress(payload).find("&#9650; +5.0"), std::string::npos);
}

// Differences of any two JSON numbers are exact, as the reference's integers are: the expected
// texts are what /usr/bin/python3 prints for the same subtractions.
TEST(Progress, ScoreDifferencesNeverWrap) {
    // The smallest and largest signed 64-bit integers and the largest unsigned one.
    const Json MIN = Json::parse("-9223372036854775808"), MAX = Json::parse("9223372036854775807"),
               UMAX = Json::parse("18446744073709551615");
    ASSERT_TRUE(UMAX.is_number_unsigned());
    struct Case {
        Json first, last;
        const char* arrow;
        const char* domain;
    };
    // Each case feeds one pair of scores to both the standard and the gm scaled score. From −2^63
    // to 2^63 − 1 the rise is 18446744073709551615. From the unsigned maximum down to −2^63 the
    // fall is 18446744073709551615 + 9223372036854775808 = 27670116110564327423. A float in the
    // pair turns the change into a double, and 2^53 to 2^53 + 1 still differs by exactly 1.
    const Case cases[] = {
        {MIN, MAX, "&#9650; +18446744073709551615", "+18446744073709551615"},
        {MAX, MIN, "&#9660; -18446744073709551615", "-18446744073709551615"},
        {0, UMAX, "&#9650; +18446744073709551615", "+18446744073709551615"},
        {UMAX, MIN, "&#9660; -27670116110564327423", "-27670116110564327423"},
        {UMAX, UMAX, "no change", "0"},
        {UMAX, 0.5, "&#9660; -1.8446744073709552e+19", "-1.8446744073709552e+19"},
        {Json::parse("9007199254740992"), Json::parse("9007199254740993"), "&#9650; +1", "+1"},
    };
    for (const auto& c : cases) {
        Json payload = printfixture::payload(1, {1}, 2);
        Json& sums = payload["pupils"][0]["summaries"];
        sums["bosy"]["standard"] = c.first;
        sums["eosy"]["standard"] = c.last;
        sums["bosy"]["domains"]["gm"]["scaled"] = c.first;
        sums["eosy"]["domains"]["gm"]["scaled"] = c.last;
        std::string html = printdocs::build_progress(payload);
        EXPECT_NE(html.find(std::string("<td class=\"sum\">") + c.arrow + "</td><td>" + c.domain + "</td>"),
                  std::string::npos)
            << c.first << " to " << c.last;
    }
}

// Whole scaled scores add up exactly before the one division: the expected labels are
// "%.1f" of the reference's sum(deltas) / len(deltas).
TEST(DomainMoveChart, MeansOfHugeScoresAreExact) {
    // One pupil with one gm score per period, given as JSON text so that huge integers keep their
    // exact value.
    auto pupil = [](const char* first, const char* last) {
        return Json{{"summaries",
                     {{"bosy", {{"domains", {{"gm", {{"ok", true}, {"scaled", Json::parse(first)}}}}}}},
                      {"eosy", {{"domains", {{"gm", {{"ok", true}, {"scaled", Json::parse(last)}}}}}}}}}};
    };
    const Json gm = Json::parse(R"([{"key":"gm"}])");
    struct Case {
        Json pupils;
        const char* label;
    };
    // In the first case, two pupils each rise by 18446744073709551615, so the sum is exactly twice
    // that. The mean, as a double, prints as 18446744073709551616.0. In the last case −UMAX + UMAX
    // + 3 cancels to 3 before the division by 3, giving +1.0.
    const Case cases[] = {
        {Json::array({pupil("0", "18446744073709551615"), pupil("0", "18446744073709551615")}),
         ">+18446744073709551616.0</text>"},
        {Json::array({pupil("-9223372036854775808", "9223372036854775807")}), ">+18446744073709551616.0</text>"},
        {Json::array({pupil("9007199254740992", "9007199254740993")}), ">+1.0</text>"},
        {Json::array({pupil("18446744073709551615", "0"), pupil("0", "18446744073709551615"), pupil("0", "3")}),
         ">+1.0</text>"},
    };
    for (const auto& c : cases) {
        std::string svg = pd::domain_move_chart(c.pupils, gm, two_periods());
        EXPECT_NE(svg.find(c.label), std::string::npos) << c.pupils.dump() << "\n" << svg;
    }
}

// Scores near the ends of the double range give infinite changes (the reader refuses an
// infinite number itself), so infinite means or, cancelling out, means that are not numbers.
// Neither may reach the drawing: an infinite mean's bar ends at the chart's edge, so on paper
// it covers what the bar of any mean past the axis end covers (the drawing is cut at its
// edges), and a mean that is not a number shows the dash.
TEST(DomainMoveChart, MeansPastTheDoubleRangeStayInTheChart) {
    // One pupil's scores per domain, gm then fm, as the page sends them.
    auto pupil = [](const char* gm_from, const char* gm_to, const char* fm_from, const char* fm_to) {
        // Built as JSON text so that 1e308 reaches the parser as written.
        return std::string(R"({"summaries":{"bosy":{"domains":{"gm":{"ok":true,"scaled":)") + gm_from +
               R"(},"fm":{"ok":true,"scaled":)" + fm_from + R"(}}},"eosy":{"domains":{"gm":{"ok":true,"scaled":)" +
               gm_to + R"(},"fm":{"ok":true,"scaled":)" + fm_to + "}}}}}";
    };
    const Json domains = common::parse_json(R"([{"key":"gm"},{"key":"fm"}])");
    // The top and bottom of each bar, as much of it as the chart shows.
    const common::Regex BAR(R"re(<rect x="[^"]*" y="([^"]*)" width="[^"]*" height="([^"]*)" fill="#c7d9f1")re");
    auto shown = [&](const std::string& svg) {
        std::vector<std::pair<double, double>> out;
        for (const auto& m : BAR.find_all(svg)) {
            const double y = *common::parse_float(m.group(1)), h = *common::parse_float(m.group(2));
            // Clamping to the range from 0 to CHART_H keeps only the part of each bar that lies on
            // the chart.
            out.emplace_back(std::clamp(y, 0.0, pd::CHART_H), std::clamp(y + h, 0.0, pd::CHART_H));
        }
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::string> pupils;
        std::vector<std::string> like;  // pupils whose means are far past the axis end, the same way
    };
    // Changes of ±2e308 overflow to infinity, and the last case keeps a finite change of 1e308.
    // Each case is paired with pupils whose change of 1000 lies far past the axis end in the same
    // direction.
    const Case cases[] = {
        {"rise", {pupil("-1e308", "1e308", "0", "1")}, {pupil("0", "1000", "0", "1")}},
        {"fall", {pupil("1e308", "-1e308", "0", "-1")}, {pupil("0", "-1000", "0", "-1")}},
        {"both", {pupil("-1e308", "1e308", "1e308", "-1e308")}, {pupil("0", "1000", "0", "-1000")}},
        {"a product past the range", {pupil("0", "1e308", "0", "1")}, {pupil("0", "1000", "0", "1")}},
    };
    auto chart = [&](const std::vector<std::string>& pupils) {
        std::string list = "[";
        // A comma goes before every entry but the first, since until then list holds only the
        // opening bracket.
        for (const std::string& p : pupils) list += (list.size() > 1 ? "," : "") + p;
        return pd::domain_move_chart(common::parse_json(list + "]"), domains, two_periods());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string svg = chart(c.pupils);
        // Neither inf nor nan may appear in the markup, both domains still get a bar, and the
        // visible bar ends must match those of the like pupils.
        EXPECT_EQ(svg.find("inf"), std::string::npos) << svg;
        EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
        EXPECT_EQ(count_of(svg, "fill=\"#c7d9f1\""), 2u);
        EXPECT_EQ(shown(svg), shown(chart(c.like)));
    }
    // Infinite changes that cancel out: the mean is not a number, and gm shows the dash.
    const std::string svg = chart({pupil("-1e308", "1e308", "0", "2"), pupil("1e308", "-1e308", "0", "4")});
    EXPECT_EQ(svg.find("inf"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
    EXPECT_EQ(count_of(svg, "\u2014</text>"), 1u);
    EXPECT_EQ(count_of(svg, "fill=\"#c7d9f1\""), 1u);
    EXPECT_NE(svg.find(">+3.0</text>"), std::string::npos);
    EXPECT_NE(svg.find(">+3</text>"), std::string::npos);  // the axis follows fm alone
}

TEST(Progress, OnePeriodComparesThePeriodWithItself) {
    Json payload = printfixture::payload(2, {2, 2}, 2);
    payload["periods"] = Json::parse(R"([{"key":"bosy","label":"BoSY"}])");
    // With one period both columns read the same summary, so every standard and domain change is
    // 0. Each of the two pupils gets "no change", with 0 in both domain cells.
    std::string html = printdocs::build_progress(payload);
    EXPECT_NE(html.find("<h2>BoSY to BoSY Progress Report</h2>"), std::string::npos);
    EXPECT_EQ(count_of(html, "style=\"width:12mm\">Std</th>"), 1u);
    EXPECT_EQ(count_of(html, "<td class=\"sum\">no change</td><td>0</td><td>0</td><td class=\"qual\"></td>"), 2u);
    EXPECT_NE(html.find("Standard score unchanged</td><td>2</td>"), std::string::npos);
    EXPECT_NE(html.find("Mean change, BoSY to BoSY, over pupils scored in both."), std::string::npos);
}

TEST(Progress, SheetsAndNumbering) {
    // 34 pupils split into 20, 7 and 7. Row numbers continue across sheets, so the sheets start at
    // 1, 21 and 28.
    std::string html = printdocs::build_progress(printfixture::payload(34, {2, 2, 2, 2, 2, 2, 2}, 3));
    auto sheets = sheets_of(html);
    ASSERT_EQ(sheets.size(), 3u);
    const std::size_t rows[] = {20, 7, 7};
    const char* first_row[] = {"<td class=\"no\">1</td>", "<td class=\"no\">21</td>", "<td class=\"no\">28</td>"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(count_of(sheets[i], "<td class=\"no\">"), rows[i]);
        EXPECT_NE(sheets[i].find(first_row[i]), std::string::npos);
        EXPECT_NE(sheets[i].find("<span>Progress " + std::to_string(i + 1) + "/3</span>"), std::string::npos);
        EXPECT_NE(sheets[i].find("&middot; Page " + std::to_string(i + 1) + " of 3</div>"), std::string::npos);
        // The figures and signatures go only on the last sheet, and the legend goes on every
        // sheet.
        EXPECT_EQ(sheets[i].find("rep-figs") != std::string::npos, i == 2);
        EXPECT_EQ(sheets[i].find("sign-line") != std::string::npos, i == 2);
        EXPECT_NE(sheets[i].find("rep-legend"), std::string::npos);
    }
    EXPECT_NE(html.find("<h2>BoSY to EoSY Progress Report</h2>"), std::string::npos);
    // With three periods the name column is 38 mm wide and each domain column 7.5 mm.
    EXPECT_NE(html.find("style=\"width:38mm\">Name of Pupil"), std::string::npos);
    EXPECT_NE(html.find("<th style=\"width:7.5mm\">GM</th>"), std::string::npos);
    EXPECT_NE(html.find("Where the class sits"), std::string::npos);
    EXPECT_NE(html.find("Where the class moved"), std::string::npos);
}

TEST(Reports, RefusalsAndMalformedScores) {
    struct Case {
        std::string (*build)(const Json&);
        Json payload;
        std::string message;
    };
    Json no_scaled = printfixture::payload(2, {2}, 2);
    // Removing one scaled score must give a message naming the period label, the domain code, the
    // 1-based pupil number and the last_first name.
    no_scaled["pupils"][1]["summaries"]["eosy"]["domains"]["gm"].erase("scaled");
    Json text_standard = printfixture::payload(2, {2}, 2);
    // A text standard is refused by the progress report with the same kind of message.
    text_standard["pupils"][1]["summaries"]["bosy"]["standard"] = "ninety";
    Json bad_summary = printfixture::payload(1, {2}, 2);
    bad_summary["pupils"][0]["summaries"]["bosy"] = "x";
    // The consolidated summary of a pupil with no domains list says the checklist could not be
    // read. The progress report of a domains list with no pupils says there is no pupil.
    const Case cases[] = {
        {printdocs::build_consolidated, Json::object(), "There is no pupil to report on."},
        {printdocs::build_consolidated, {{"pupils", Json::array({Json::object()})}}, "The checklist could not be read."},
        {printdocs::build_progress, {{"domains", Json::array({Json::object()})}}, "There is no pupil to report on."},
        {printdocs::build_consolidated, no_scaled, "The EoSY GM scaled score of pupil 2 (Dela Cruz 1, Juana S.) is missing."},
        {printdocs::build_progress, no_scaled, "The EoSY GM scaled score of pupil 2 (Dela Cruz 1, Juana S.) is missing."},
        {printdocs::build_progress, text_standard,
         "The BoSY standard score of pupil 2 (Dela Cruz 1, Juana S.) is text, not a number."},
        {printdocs::build_consolidated, bad_summary,
         "The period summary of pupil 1 (Dela Cruz 0, Juana S.) is text, not a record."},
    };
    for (const auto& c : cases) {
        try {
            // A build that returns instead of throwing fails the case, and any other exception
            // type fails the test.
            c.build(c.payload);
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const common::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A null or array payload raises TypeError rather than ValueError.
    EXPECT_THROW(printdocs::build_consolidated(nullptr), common::TypeError);
    EXPECT_THROW(printdocs::build_progress(Json::array()), common::TypeError);
    // A domain without pupils scored in it is no failure; an empty domain list is none for the progress report.
    Json no_domains = printfixture::payload(1, {2}, 2);
    no_domains["domains"] = Json::array();
    // An empty domain list still builds the progress report, with a header spanning zero columns.
    EXPECT_NE(printdocs::build_progress(no_domains).find("<th colspan=\"0\">"), std::string::npos);
}

TEST(Reports, PayloadValuesAreEscaped) {
    Json payload = printfixture::payload(1, {2}, 2);
    // Markup in a period key, a last name and a scaled score must appear only in escaped form.
    payload["periods"][0]["key"] = "bosy\"><script>x</script>";
    payload["pupils"][0]["lastName"] = "<img src=x onerror=alert(1)>";
    payload["pupils"][0]["summaries"]["eosy"]["domains"]["gm"]["scaled"] = "<b>9</b>";
    for (auto build : {printdocs::build_consolidated, printdocs::build_progress}) {
        std::string html;
        try {
            html = build(payload);
        } catch (const common::ValueError&) {
            continue;  // the progress report refuses a text score; the consolidated summary prints it
        }
        EXPECT_EQ(html.find("<script>"), std::string::npos);
        EXPECT_EQ(html.find("<img"), std::string::npos);
        EXPECT_EQ(html.find("<b>9</b>"), std::string::npos);
    }
    // The consolidated summary prints the text score escaped.
    EXPECT_NE(printdocs::build_consolidated(payload).find("&lt;b&gt;9&lt;/b&gt;"), std::string::npos);
}
