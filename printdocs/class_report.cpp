// The frame of the landscape class reports (heading, code legend, signatures), the band tally
// and the class consolidated summary.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"
#include "printdocs/reports.hpp"

namespace printdocs::detail {

using common::Json;
using common::member;

namespace {

// Pairs a band's key with the sentence that names it in the tally. band_tally reads BAND_ROWS[b]
// next to c.bands[p][b], which band_index fills in BAND_CODE order, so these rows must keep
// BAND_CODE's order for each sentence to get its own count.
struct BandRow {
    std::string_view key;
    std::string_view sentence;
};
constexpr BandRow BAND_ROWS[] = {
    {"significant", "Suggest Significant Delay in Overall Development"},
    {"slight", "Suggest Slight Delay in Overall Development"},
    {"average", "Average Overall Development"},
    {"slightlyAdv", "Suggest Slightly Advanced Development"},
    {"highlyAdv", "Suggest Highly Advanced Development"},
};

}  // namespace

// Turns a BadValue from one pupil's data into a ValueError that names the pupil. A field "period
// summary" with problem "is missing" on the third pupil reads "The period summary of pupil 3
// (name) is missing." The name, from last_first, is added only for a record whose name is
// nonempty. Any exception while reading the name leaves the number alone.
[[noreturn]] void fail_for_pupil(const BadValue& error, const Json& pupil, std::size_t number) {
    std::string who = "pupil " + std::to_string(number);
    try {
        if (pupil.is_object()) {
            std::string name = last_first(pupil);
            if (!name.empty()) who += " (" + name + ")";
        }
    } catch (const std::exception&) {
        // A name that cannot be read leaves the pupil named by number alone.
    }
    throw common::ValueError("The " + error.field() + " of " + who + " " + error.problem() + ".");
}

// Reads record[key] as a record. A blank value gives the shared empty object, so a missing summary
// or score reads as one with no fields; any other non-record throws BadValue under the name what.
const Json& sub_record(const Json& record, const Json& key, const char* what) {
    const Json& v = member_at(record, key);
    if (common::is_blank(v)) return empty_object();
    if (!v.is_object()) throw BadValue(what, "is " + kind_name(v) + ", not a record");
    return v;
}

// Text comes back as it is, unescaped, and other values as their text form. Callers that put it
// into markup escape it, as chart_shell does for the notes built from it.
std::string label_text(const Json& value) {
    return value.is_string() ? value.get_ref<const std::string&>() : common::text_form(value);
}

// Throws TypeError rather than BadValue, so the per-pupil handlers that turn BadValue into a
// message do not catch it.
void require_text(const Json& value, std::string_view name) {
    if (!value.is_string())
        throw common::TypeError("The argument " + std::string(name) + " must be text, not " + kind_name(value) + ".");
}

// A domain's column heading is its known two-letter code, or else its escaped key, so the result
// is ready markup either way. A domain that is not a record throws BadValue.
std::string domain_heading(const Json& domain) {
    if (!domain.is_object()) throw BadValue("domain list", "holds " + kind_name(domain) + ", not a record");
    const Json& key = member(domain, "key");
    if (key.is_string()) {
        std::string_view code = domain_code_of(key.get_ref<const std::string&>());
        if (!code.empty()) return std::string(code);
    }
    return e(key);
}

// A null value throws BadValue "is missing"; any other non-number throws BadValue naming its kind.
const Json& required_number(const Json& record, std::string_view key, const std::string& field) {
    const Json& v = member(record, key);
    if (v.is_number()) return v;
    if (v.is_null()) throw BadValue(field, "is missing");
    throw BadValue(field, "is " + kind_name(v) + ", not a number");
}

// Builds the field name used in error messages: a period labelled "T1" with domain key "gm" gives
// "T1 GM scaled score".
std::string scaled_field(const Json& period, const Json& domain_key) {
    return label_text(period.at("label")) + " " + common::upper(label_text(domain_key)) + " scaled score";
}

// Returns the period's band as an index into BAND_CODE, 0 to 4. A blank interpretation key gives
// NO_BAND; a key that is not text, or matches none of the five, gives OTHER_BAND. A summary that
// is not a record throws BadValue.
int band_index(const Json& pupil, const Json& period_key) {
    const Json& sums = record_field(pupil_record(pupil), "summaries", "summaries");
    const Json& summary = sub_record(sums, period_key, "period summary");
    const Json& key = member(record_field(summary, "interpretation", "interpretation"), "key");
    if (common::is_blank(key)) return NO_BAND;
    if (key.is_string())
        for (int b = 0; b < 5; ++b)
            if (BAND_CODE[b].key == key.get_ref<const std::string&>()) return b;
    return OTHER_BAND;
}

const Json& pupil_record(const Json& pupil) {
    if (!pupil.is_object()) throw BadValue("record", "is " + kind_name(pupil) + ", not a record");
    return pupil;
}

// Builds the heading block of a landscape sheet. The authority line joins region, division and
// "District of <district>" with middots, leaving out blank parts. The subtitle and its middot
// follow the section name only when the subtitle is nonempty.
std::string rep_header(const Json& school, const Json& section, const Json& title, const Json& subtitle) {
    require_object(school, "school");
    require_object(section, "section");
    require_text(title, "title");
    require_text(subtitle, "subtitle");
    std::string authority;
    auto add = [&authority](const std::string& escaped) {
        if (!authority.empty()) authority += " &middot; ";
        authority += escaped;
    };
    if (!common::is_blank(member(school, "region"))) add(e(member(school, "region")));
    if (!common::is_blank(member(school, "division"))) add(e(member(school, "division")));
    if (const Json& district = member(school, "district"); !common::is_blank(district))
        add(escape("District of " + common::text_form(district)));

    std::string out;
    out.reserve(512);
    out += "\n  <div class=\"rep-head\">\n    <div class=\"who\">";
    out += authority;
    out += "</div>\n    <div class=\"who\"><b>";
    out += blank(member(school, "school"), "&nbsp;");
    out += "</b>\n      &nbsp;&middot;&nbsp; S.Y. ";
    out += blank(member(school, "schoolYear"));
    out += "</div>\n    <h2>";
    append_e(out, title);
    out += "</h2>\n    <div class=\"sub\">";
    out += blank(member(section, "name"));
    if (!subtitle.get_ref<const std::string&>().empty()) {
        out += " &middot; ";
        append_e(out, subtitle);
    }
    out += "</div>\n  </div>";
    return out;
}

// Puts the teacher and principal names over their roles; a blank name becomes a non-breaking space
// so the block keeps its line.
std::string rep_signatures(const Json& school) {
    require_object(school, "school");
    std::string out = "\n  <div class=\"sign-line\">\n    <div class=\"s\"><span>";
    out += blank(member(school, "teacher"), "&nbsp;");
    out += "</span>Teacher</div>\n    <div class=\"s\"><span>";
    out += blank(member(school, "principal"), "&nbsp;");
    out += "</span>Principal</div>\n  </div>";
    return out;
}

// The legend is built on the first call and kept in a function-local static, so every sheet
// appends the same string.
const std::string& code_legend() {
    static const std::string legend = [] {
        static constexpr std::pair<std::string_view, std::string_view> codes[] = {
            {"SD", "Significant Delay"}, {"SL", "Slight Delay"}, {"AV", "Average"},
            {"SA", "Slightly Advanced"}, {"HA", "Highly Advanced"}};
        std::string out = "<div class=\"rep-legend\"><span><b>Interpretation:</b></span>";
        for (const auto& [code, name] : codes) {
            out += "<span><b>";
            out += code;
            out += "</b> = ";
            append_escaped(out, name);
            out += "</span>";
        }
        out += "<span><b>&mdash;</b> = not assessed or outside the table</span></div>";
        return out;
    }();
    return legend;
}

// The landscape model follows LANDSCAPE_CSS: a 297mm sheet with 8mm and 10mm of padding
// (277mm of content across, 194mm down); texts are measured as written into the HTML, and text
// without its own line height takes normal_line_mm.
namespace {

// ACROSS_MM is the content width, 277mm in the model above; RULE_MM is a 0.6px cell rule in
// millimetres.
constexpr double ACROSS_MM = rep_across_mm();
constexpr double RULE_MM = 0.6 * ONE_PX_MM;

}  // namespace

double rep_header_mm(const Json& school, const Json& section, std::string_view title, std::string_view subtitle) {
    const std::string authority = e(member(school, "region")) + " &middot; " + e(member(school, "division")) +
                                  " &middot; District of " + e(member(school, "district"));
    const std::string name = blank(member(school, "school"), "&nbsp;") + " &nbsp;&middot;&nbsp; S.Y. " +
                             blank(member(school, "schoolYear"));
    const std::string sub = blank(member(section, "name")) + " &middot; " + escape(subtitle);
    const double who = 9.5 * MM_PER_PT * 1.4;
    return text_lines(authority, 9.5, ACROSS_MM) * who + text_lines(name, 9.5, ACROSS_MM, true) * who + 2 +
           text_lines(common::upper(escape(title)), 13, ACROSS_MM, true, 0.02) * normal_line_mm(13) + 1 +
           text_lines(sub, 9, ACROSS_MM) * normal_line_mm(9) + 4;
}

double rep_signatures_mm(const Json& school) {
    // Two blocks side by side, each at least 70mm wide: when the names do not fit on one line
    // together, each gets its share of the width.
    const std::string names[] = {common::upper(blank(member(school, "teacher"), "&nbsp;")),
                                 common::upper(blank(member(school, "principal"), "&nbsp;"))};
    const double widths[] = {text_width_mm(names[0], 9, true), text_width_mm(names[1], 9, true)};
    int lines = 1;
    for (int i = 0; i < 2; ++i) {
        double box = ACROSS_MM / 2;
        // When the two names together take more than 97% of the width, each box gets its
        // proportional share, at least 70mm. Widths of 100mm and 200mm give boxes of about 92.3mm
        // and 184.7mm; otherwise each box is half the width.
        if (widths[0] + widths[1] > ACROSS_MM * 0.97)
            box = std::max(70.0, ACROSS_MM * widths[i] / (widths[0] + widths[1]));
        lines = std::max(lines, text_lines(names[i], 9, box, true));
    }
    // The height is 8mm of margin, then the name lines plus 1mm and the rule (at least 5.5mm in
    // all), then one more 9pt line for the role.
    return 8 + std::max(5.5, lines * normal_line_mm(9) + 1 + RULE_MM) + normal_line_mm(9);
}

// The legend is a 3mm margin plus one 7.5pt line at a 1.5 line height.
double legend_mm() { return 3 + 7.5 * MM_PER_PT * 1.5; }

double rep_row_mm(const std::vector<CellText>& cells) {
    double tallest = normal_line_mm(8);
    for (const CellText& c : cells)
        tallest = std::max(tallest, text_lines(c.text, c.size_pt, c.width_mm, c.bold) * normal_line_mm(c.size_pt));
    return tallest + 1.4 + RULE_MM;
}

// Head cells have a line height of their own, which a browser may still round up a pixel.
double rep_head_row_mm(int lines) { return lines * 7.5 * MM_PER_PT * 1.15 + ONE_PX_MM + 1.4 + RULE_MM; }

// Splits the rows into the row counts of successive sheets. Every sheet carries top, and the last
// sheet adds last. A sheet holds at most ROWS_PER_LANDSCAPE_SHEET rows (ROWS_ON_LAST_SHEET on the
// last) within LANDSCAPE_CONTENT_MM. The counts add up to rows.size(), and an empty list gives one
// sheet of 0 rows.
std::vector<std::size_t> fitted_runs(const std::vector<double>& rows, double top, double last) {
    const std::size_t n = rows.size();
    auto sum = [&](std::size_t from, std::size_t to) {
        double total = top;
        for (std::size_t i = from; i < to; ++i) total += rows[i];
        return total;
    };
    auto fits_plain = [&](std::size_t from, std::size_t to) {
        return to - from <= ROWS_PER_LANDSCAPE_SHEET && sum(from, to) <= LANDSCAPE_CONTENT_MM;
    };
    auto fits_last = [&](std::size_t from) {
        return n - from <= ROWS_ON_LAST_SHEET && sum(from, n) + last <= LANDSCAPE_CONTENT_MM;
    };
    std::vector<std::size_t> runs;
    for (std::size_t i = 0;;) {
        if (i == n || fits_last(i)) {
            runs.push_back(n - i);
            return runs;
        }
        // A sheet takes as many rows as fit but always at least one, so a row too tall for any
        // sheet still gets a sheet of its own.
        std::size_t k = 1;
        while (i + k < n && fits_plain(i, i + k + 1)) ++k;
        if (i + k == n) {
            // The rest fits a sheet but not with what the last sheet adds: share it out over two,
            // the first taking the odd row, and more while the last still does not hold.
            const std::size_t m = n - i;
            if (m == 1) {
                runs.push_back(1);  // nothing to share: the row and the last sheet's blocks stay together
                return runs;
            }
            // Seven rows give 4 and 3, then 5 and 2 if 3 rows plus the last sheet's blocks still
            // overflow. The first share never overflows, since all m rows fit a plain sheet. If
            // the last sheet does not hold even one row, a stops at m - 1.
            std::size_t a = (m + 1) / 2;
            while (a + 1 < m && !fits_last(i + a)) ++a;
            runs.push_back(a);
            runs.push_back(m - a);
            return runs;
        }
        runs.push_back(k);
        i += k;
    }
}

// Tallies, for each period, the pupils in each of the five bands, the pupils with no band, and
// those with a band outside the five; per period, each pupil lands in exactly one of these. A
// BadValue from any pupil ends the count through fail_for_pupil.
BandCounts count_bands(const Json& pupils, const Json& periods) {
    require_list(pupils, "pupils");
    require_list(periods, "periods");
    const std::size_t n = periods.size();
    BandCounts c{std::vector<std::array<long long, 5>>(n, std::array<long long, 5>{}), std::vector<long long>(n, 0),
                 std::vector<long long>(n, 0)};
    std::size_t number = 0;
    for (const Json& pupil : pupils) {
        ++number;
        try {
            for (std::size_t p = 0; p < n; ++p) {
                int band = band_index(pupil, periods[p].at("key"));
                if (band >= 0) ++c.bands[p][static_cast<std::size_t>(band)];
                else if (band == NO_BAND) ++c.no_band[p];
                else ++c.other_band[p];
            }
        } catch (const BadValue& error) {
            fail_for_pupil(error, pupil, number);
        }
    }
    return c;
}

// Builds the band count table by period: five band rows, a row for pupils with no band, and a
// total row giving the full pupil count in every column.
std::string band_tally(const Json& pupils, const Json& periods) {
    const BandCounts c = count_bands(pupils, periods);
    const std::size_t n = periods.size();
    std::string out;
    out.reserve(900 + n * 200);
    out += "\n  <table class=\"tally\">\n    <tr><th style=\"width:96mm\">Interpretation</th>";
    for (const Json& period : periods) {
        out += "<th style=\"width:20mm\">";
        append_e(out, period.at("label"));
        out += "</th>";
    }
    out += "</tr>\n    ";
    for (std::size_t b = 0; b < 5; ++b) {
        out += "<tr><td class=\"band\">";
        append_escaped(out, band_code_of(BAND_ROWS[b].key));
        out += " &mdash; ";
        append_escaped(out, BAND_ROWS[b].sentence);
        out += "</td>";
        // The counts here are in BAND_CODE order, which BAND_ROWS must match.
        for (std::size_t p = 0; p < n; ++p) out += "<td>" + std::to_string(c.bands[p][b]) + "</td>";
        out += "</tr>";
    }
    out += "<tr><td class=\"band\">Not assessed / outside the table</td>";
    // A band key outside the five is counted in no row.
    for (std::size_t p = 0; p < n; ++p) out += "<td>" + std::to_string(c.no_band[p]) + "</td>";
    out += "</tr><tr><td class=\"band\"><b>Total pupils</b></td>";
    for (std::size_t p = 0; p < n; ++p) out += "<td><b>" + std::to_string(pupils.size()) + "</b></td>";
    out += "</tr>\n  </table>";
    return out;
}

}  // namespace printdocs::detail

namespace printdocs {

namespace {

using common::Json;
using common::member;
using namespace detail;

// The text of a domain's scaled score in a report cell; an assessed domain must have one.
std::string scaled_cell(const Json& score, const Json& period, const Json& domain_key) {
    // A text score prints as typed (escaped); a missing one cannot be printed.
    const Json& v = member(score, "scaled");
    if (v.is_string()) return e(v);
    return e(required_number(score, "scaled", scaled_field(period, domain_key)));
}

// Lays out the columns of the consolidated table and renders its rows. It keeps references to the
// domain and period lists, so both must outlive it. With fewer than three periods the table is
// wide: wider columns and an Age column per period. span counts the columns under one period
// label, so 7 domains give 11 columns when wide and 10 otherwise.
struct Consolidated {
    const Json& domains;
    const Json& periods;
    bool wide;
    // Widths are CSS lengths ending in "mm"; mm_of reads their numbers back for measuring.
    std::string_view w_name, w_dom, w_sum, w_std, w_int;
    std::size_t span;
    std::vector<std::string> headings;  // per domain
    std::vector<std::string> classes;   // per period: per-<key>, escaped

    Consolidated(const Json& d, const Json& p)
        : domains(d),
          periods(p),
          wide(p.size() < 3),
          w_name(wide ? "44mm" : "36mm"),
          w_dom(wide ? "8.5mm" : "6.5mm"),
          w_sum(wide ? "10mm" : "9mm"),
          w_std(wide ? "12mm" : "11mm"),
          w_int(wide ? "11mm" : "9mm"),
          span(d.size() + 3 + (wide ? 1 : 0)) {
        for (const Json& domain : domains) headings.push_back(domain_heading(domain));
        for (const Json& period : periods) classes.push_back("per-" + e(period.at("key")));
    }

    // Writes two head rows. No. and Name span both rows, and each period label spans its span
    // columns above its sub-headings. Sum and Std take fixed classes, and the other cells take the
    // period's class.
    void head_rows(std::string& out) const {
        out += "<tr><th rowspan=\"2\" class=\"no\">No.</th><th rowspan=\"2\" style=\"width:";
        out += w_name;
        out += "\">Name of Pupil</th>";
        for (std::size_t p = 0; p < periods.size(); ++p) {
            out += "<th colspan=\"" + std::to_string(span) + "\" class=\"" + classes[p] + "\">";
            append_e(out, periods[p].at("label"));
            out += "</th>";
        }
        out += "</tr><tr>";
        auto th = [&out](std::string_view cls, std::string_view width, std::string_view text) {
            out += "<th class=\"";
            out += cls;
            out += "\" style=\"width:";
            out += width;
            out += "\">";
            out += text;
            out += "</th>";
        };
        for (std::size_t p = 0; p < periods.size(); ++p) {
            if (wide) th(classes[p], "11mm", "Age");
            for (const auto& heading : headings) th(classes[p], w_dom, heading);
            th("sum", w_sum, "Sum");
            th("std", w_std, "Std");
            th(classes[p], w_int, "Interp");
        }
        out += "</tr>";
    }

    // Parses the number before the two-character "mm" suffix, so "8.5mm" gives 8.5; text that does
    // not parse leaves 0.
    static double mm_of(std::string_view width) {
        double mm = 0;
        std::from_chars(width.data(), width.data() + width.size() - 2, mm);
        return mm;
    }

    // The width a cell's text has: its column's width, widened as the table spreads its columns
    // over the sheet, less 1mm of padding on each side.
    double box_mm(std::string_view width) const {
        // Columns widen in proportion when their total is under the sheet width, and never narrow.
        // A wide table with 7 domains and 2 periods has 103.5mm per period and 258mm of columns in
        // all. The factor is then 277/258, leaving a domain cell about 7.13mm of text.
        const double per_period = (wide ? 11 : 0) + mm_of(w_dom) * static_cast<double>(domains.size()) + mm_of(w_sum) +
                                  mm_of(w_std) + mm_of(w_int);
        const double columns = 7 + mm_of(w_name) + per_period * static_cast<double>(periods.size());
        return mm_of(width) * std::max(1.0, rep_across_mm() / columns) - 2;
    }

    // Appends the pupil's row and returns its estimated height.
    double pupil_row(std::string& out, const Json& pupil, std::size_t n) const {
        // texts collects the cells that are measured: each domain score, Sum and Std.
        std::vector<CellText> texts;
        try {
            std::string name = escape(last_first(pupil_record(pupil)));
            const Json& sums = record_field(pupil, "summaries", "summaries");
            out += "<tr><td class=\"no\">" + std::to_string(n) + "</td><td class=\"nm\">";
            out += name.empty() ? std::string("&nbsp;") : name;
            out += "</td>";
            for (const Json& period : periods) {
                // A period with no summary for the pupil reads as an empty record, and its cells
                // get dashes; a summary that is not a record throws.
                const Json& found = member_at(sums, period.at("key"));
                if (!common::is_blank(found) && !found.is_object())
                    throw BadValue("period summary", "is " + kind_name(found) + ", not a record");
                const Json& s = common::is_blank(found) ? empty_object() : found;
                if (wide) out += "<td style=\"white-space:nowrap\">" + blank(member(s, "ageLabel"), "&mdash;") + "</td>";
                const Json& scores = record_field(s, "domains", "domain scores");
                for (const Json& domain : domains) {
                    const Json& key = member(domain, "key");
                    const Json& d = member_at(scores, key);
                    if (!common::is_blank(d) && !d.is_object())
                        throw BadValue("domain score", "is " + kind_name(d) + ", not a record");
                    // A score prints only when its record has "ok" set; otherwise the cell gets a
                    // dash.
                    const std::string scaled = (d.is_object() && !common::is_blank(member(d, "ok")))
                                                   ? scaled_cell(d, period, key)
                                                   : std::string("&mdash;");
                    texts.push_back({scaled, 8, box_mm(w_dom), false});
                    out += "<td>";
                    out += scaled;
                    out += "</td>";
                }
                const std::string sum = cell(member(s, "sumScaled")), standard = std_cell(s);
                texts.push_back({sum, 8, box_mm(w_sum), true});
                texts.push_back({standard, 7, box_mm(w_std), true});
                out += "<td class=\"sum\">" + sum + "</td>";
                out += "<td class=\"std qual\">" + standard + "</td>";
                std::string code = band_code(s);
                // The Interp cell shows the band code, or a dash when band_code returns empty
                // text.
                out += "<td class=\"qual\">" + (code.empty() ? std::string("&mdash;") : code) + "</td>";
            }
            out += "</tr>";
        } catch (const BadValue& error) {
            fail_for_pupil(error, pupil, n);
        }
        return rep_row_mm(texts);
    }

    // What every sheet carries besides its rows: heading, table head (the period labels in
    // their spans), legend.
    double frame_mm(const Json& school, const Json& section) const {
        // Measures the frame with the subtitle "Page 99 of 99". The period label row is as tall as
        // the longest label wrapped across its domain, Sum and Std boxes; the one-line sub-heading
        // row and the legend are added.
        int labels = 1;
        const double span_mm = box_mm(w_dom) * static_cast<double>(domains.size()) + box_mm(w_sum) + box_mm(w_std);
        for (const Json& period : periods) labels = std::max(labels, text_lines(e(period.at("label")), 7.5, span_mm, true));
        return rep_header_mm(school, section, "Class Consolidated Summary", "Page 99 of 99") + rep_head_row_mm(labels) +
               rep_head_row_mm(1) + legend_mm();
    }
};

// The band tally: its margin and eight rows of 8.5pt with 1mm of padding, the head row as
// tall as the longest period label in its 14mm.
double tally_mm(const Json& periods) {
    // The head row takes as many lines as the longest period label needs at 8.5pt bold in 14mm.
    // With one-line labels the tally is 4mm plus eight rows, each a line, 2mm of padding and the
    // rule.
    int head = 1;
    for (const Json& period : periods) head = std::max(head, text_lines(e(period.at("label")), 8.5, 14, true));
    return 4 + (head + 7) * (normal_line_mm(8.5) + 2 + 0.6 * ONE_PX_MM);
}

// A blank member reads as the empty record; anything else comes back as it is, for require_object
// to check.
const Json& object_or_empty(const Json& payload, std::string_view key) {
    const Json& v = member(payload, key);
    return common::is_blank(v) ? empty_object() : v;
}

}  // namespace

// Renders the class consolidated summary. All pupil rows are written and measured first, and
// fitted_runs turns their heights into sheet breaks. Each sheet then gets the heading, the shared
// table head, its run of rows and the legend, with the tally and signatures on the last. No
// pupils, or no domains, throws ValueError.
std::string build_consolidated(const Json& payload) {
    require_object(payload, "payload");
    const Json& school = object_or_empty(payload, "school");
    const Json& section = object_or_empty(payload, "section");
    const Json& pupils = list_field(payload, "pupils", "pupil list");
    if (pupils.empty()) throw common::ValueError("There is no pupil to report on.");
    const Json& domains = list_field(payload, "domains", "domain list");
    if (domains.empty()) throw common::ValueError("The checklist could not be read.");
    const bool draft = !common::is_blank(member(payload, "draft"));
    // The periods are held by value, so the table's reference to them stays valid for the whole
    // build.
    const Json periods = detail::periods(payload);
    require_object(school, "school");
    require_object(section, "section");
    const Consolidated table(domains, periods);

    std::string thead;
    table.head_rows(thead);
    std::vector<std::string> rows(pupils.size());
    std::vector<double> heights(pupils.size());
    // Pupils are numbered from 1 in list order. Rows are rendered before any sheet so that their
    // heights can set the breaks.
    for (std::size_t i = 0; i < pupils.size(); ++i) heights[i] = table.pupil_row(rows[i], pupils[i], i + 1);
    // Rows are capped on the last sheet so that the tally and the signatures fit on its page,
    // and fewer go on a sheet whose rows or blocks are taller than usual.
    const std::vector<std::size_t> runs =
        fitted_runs(heights, table.frame_mm(school, section), tally_mm(periods) + rep_signatures_mm(school));
    const std::size_t sheets = runs.size();
    std::string out;
    out.reserve(PRINT_CSS.size() + LANDSCAPE_CSS.size() + pupils.size() * (400 + periods.size() * domains.size() * 16) +
                sheets * 4000);
    // The style sheets are written once, ahead of the first sheet.
    out += PRINT_CSS;
    out += LANDSCAPE_CSS;
    std::size_t start = 0;
    for (std::size_t k = 1; k <= sheets; ++k) {
        const bool last = k == sheets;
        out += "\n<div class=\"sheet land\">\n  ";
        out += draft_mark(draft);
        out += "\n  ";
        // The subtitle carries "Page k of N" only when there is more than one sheet.
        out += rep_header(school, section, "Class Consolidated Summary",
                          sheets > 1 ? "Page " + std::to_string(k) + " of " + std::to_string(sheets) : "");
        out += "\n  <table class=\"rep\">\n    <thead>";
        out += thead;
        out += "</thead>\n    <tbody>";
        // Sheet k takes the next runs[k-1] rows. With runs 20 and 12, sheet 1 gets rows 0 to 19,
        // and sheet 2 gets rows 20 to 31 with the tally and signatures.
        const std::size_t end = start + runs[k - 1];
        for (std::size_t i = start; i < end; ++i) out += rows[i];
        start = end;
        out += "</tbody>\n  </table>\n  ";
        out += code_legend();
        out += "\n  ";
        if (last) out += band_tally(pupils, periods);
        out += "\n  ";
        if (last) out += rep_signatures(school);
        out += "\n  ";
        out += foot(school, "Consolidated " + std::to_string(k) + "/" + std::to_string(sheets), draft);
        out += "\n</div>";
    }
    return out;
}

}  // namespace printdocs
