// The booklet's profile and summary sheet: socio-demographic profile, Summary of Assessment,
// interpretation table, legend, notes and footer.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"

namespace printdocs::detail {

using common::Json;
using common::member;

namespace {

constexpr const char* LEGEND_ROWS[][2] = {
    {"69 and Below", "Suggest Significant Delay in Overall Development"},
    {"70-79", "Suggest Slight Delay in Overall Development"},
    {"80-119", "Average Overall Development"},
    {"120-129", "Suggest Slightly Advanced Development"},
    {"130 and above", "Suggest Highly Advanced Development"},
};

// The sheet's estimated height, so that notes that would push it past its page go on over a
// sheet of their own. Sizes follow PRINT_CSS on a 190mm sheet with 10mm padding (170mm of
// content); text without a line height of its own takes normal_line_mm. Texts are measured as
// they are written into the HTML.
constexpr double PAGE_MM = 297;
constexpr double CONTENT_MM = 170;

double lines_mm(int lines, double size_pt, double line_height) { return lines * size_pt * MM_PER_PT * line_height; }

// Widths of the summary table: a label column of about 50mm (its longest fixed label, "Sum of
// Scaled Scores", in bold, 46mm of text) and two columns per period sharing the rest; cells
// have 2mm of padding on each side, 1.5mm on a compact sheet.
constexpr double LABEL_MM = 46;
double span_mm(std::size_t periods, bool compact) {
    return (CONTENT_MM - 50) / static_cast<double>(std::max<std::size_t>(periods, 1)) - (compact ? 3 : 4);
}

// A caption and its field, an inline block at least `min_mm` wide underlined in bold text: on
// one line when both fit, else the field takes lines of its own.
int field_lines(std::string_view caption, std::string_view value, double min_mm) {
    const double field = std::max(min_mm, 2 + text_width_mm(value, 10.5, true));
    if (text_width_mm(caption, 10.5) + field <= CONTENT_MM * 0.97) return 1;
    return 1 + text_lines(value, 10.5, CONTENT_MM - 2, true);
}

// A row of the summary table: 9.5pt text, 0.7mm padding above and below (0.45mm on a compact
// sheet) and a 1px rule.
double sum_row_mm(int lines, bool compact) { return lines * normal_line_mm(9.5) + (compact ? 0.9 : 1.4) + ONE_PX_MM; }

// The notes block around its lines: margin, padding, rules, title.
double notes_frame_mm(bool compact) {
    return 2.5 + (compact ? 2.4 : 3.0) + 0.4 + lines_mm(1, compact ? 7 : 7.5, 1.35) + 0.5;
}

double note_mm(const NoteRef& ref, bool compact) {
    const double size = compact ? 7 : 7.5;
    const double width = CONTENT_MM - 2 * (compact ? 2 : 2.5) - 1.2 - 0.2;
    const double label = text_width_mm(e(*ref.period->find("label")) + ":", size, true) + text_width_mm(" ", size);
    return lines_mm(text_lines(e(*ref.note), size, width, false, 0, label), size, 1.35) + 0.5;
}

}  // namespace

void append_profile(std::string& out, const Json& school, const Json& pupil, const Json& domains,
                    const Json& summaries, const Json& periods, bool is_draft) {
    require_object(school, "school");
    require_object(pupil, "pupil");
    require_list(domains, "domains");
    require_object(summaries, "summaries");
    require_list(periods, "periods");

    std::string hand;
    const Json& handedness = member(pupil, "handedness");
    if (!common::is_blank(handedness)) {
        if (!handedness.is_string()) throw BadValue("handedness", "is " + kind_name(handedness) + ", not text");
        hand = common::lower(handedness.get_ref<const std::string&>());
    }
    const Json& father = record_field(pupil, "father", "father");
    const Json& mother = record_field(pupil, "mother", "mother");
    SumRefs sums = sum_refs(periods, summaries);
    // Check every domain score up front so a bad one names its period and domain.
    for (const auto& [period, summary] : sums) {
        const std::string where = e(member(*period, "label"));
        const Json& scores = record_field(*summary, "domains", "domain scores of " + where);
        for (const Json& domain : domains) {
            if (!domain.is_object())
                throw BadValue("checklist domain", "is " + kind_name(domain) + ", not a record");
            const Json& score = member_at(scores, member(domain, "key"));
            if (!common::is_blank(score) && !score.is_object())
                throw BadValue(where + " score of " + e(member(domain, "name")),
                               "is " + kind_name(score) + ", not a record");
        }
    }

    auto box = [&](std::string_view value) {
        out += "<span class=\"bx\">";
        out += hand == value ? "&#10003;" : "&nbsp;";
        out += "</span>";
    };
    const bool compact = periods.size() >= 3;
    const double prof_line = 10.5 * MM_PER_PT * (compact ? 1.6 : 1.7) + 0.3;
    double height = 10 + normal_line_mm(12.5) + 3;
    auto parent_line = [&](const char* caption, const Json& parent, const char* key, bool br) {
        const std::string value = blank(member(parent, key), "&nbsp;");
        height += field_lines(caption, value, 62) * prof_line;
        out += "\n    ";
        out += caption;
        out += "<span class=\"fill\">";
        out += value;
        out += br ? "</span><br>" : "</span>";
    };
    auto span_row = [&](const char* label, auto value_of, const char* cls) {
        if (*cls) {
            out += "<tr class=\"";
            out += cls;
            out += "\"><td class=\"dom\">";
            out += label;
            out += "</td>";
        } else {
            out += "<tr><th class=\"lbl\">";
            out += label;
            out += "</th>";
        }
        int lines = text_lines(label, 9.5, LABEL_MM, true);
        for (const auto& ref : sums) {
            const std::string value = value_of(*ref.summary);
            lines = std::max(lines, text_lines(value, 9.5, span_mm(sums.size(), compact), *cls != 0));
            out += "<td colspan=\"2\">";
            out += value;
            out += "</td>";
        }
        out += "</tr>";
        height += sum_row_mm(lines, compact);
    };

    const std::string sheet_open = std::string("\n<div class=\"") + (compact ? "sheet compact" : "sheet") + "\">\n  ";
    out += sheet_open;
    out += draft_mark(is_draft);
    const std::string name = full_name(pupil);
    const std::string sex = blank(member(pupil, "sex"), "&nbsp;");
    const std::string birth = long_date(member(pupil, "birthdate"));
    const std::string address = blank(member(pupil, "address"), "&nbsp;");
    // Sex and date of birth share a line while both fields fit on it.
    const int sex_line = text_width_mm("Sex: &nbsp;&nbsp;Date of Birth: ", 10.5) +
                                     std::max(34.0, 2 + text_width_mm(sex, 10.5, true)) +
                                     std::max(34.0, 2 + text_width_mm(birth, 10.5, true)) <=
                                 CONTENT_MM * 0.97
                             ? 1
                             : field_lines("Sex: ", sex, 34) + field_lines("&nbsp;&nbsp;Date of Birth: ", birth, 34);
    height += (field_lines("Child's Name: ", name, 62) + sex_line + field_lines("Address: ", address, 62)) * prof_line;
    // The handedness block: its margins and two lines.
    height += 1.5 + 2.5 + 2 * normal_line_mm(10.5);
    out += "\n  <h2 class=\"page-title\">Pupil's Socio-Demographic Profile</h2>\n"
           "\n  <div class=\"prof\">"
           "\n    Child's Name: <span class=\"fill\">";
    out += name;
    out += "</span><br>\n    Sex: <span class=\"fill short\">";
    out += sex;
    out += "</span>\n    &nbsp;&nbsp;Date of Birth: <span class=\"fill short\">";
    out += birth;
    out += "</span><br>\n    Address: <span class=\"fill\">";
    out += address;
    out += "</span>\n  </div>\n"
           "\n  <div class=\"hand\">"
           "\n    <b>Child's Handedness</b> (Check Appropriate Box)<br>"
           "\n    <span class=\"opt\">";
    box("right");
    out += "Right</span>\n    <span class=\"opt\">";
    box("left");
    out += "Left</span>\n    <span class=\"opt\">";
    box("");
    out += "Not yet established</span>\n  </div>\n"
           "\n  <div class=\"prof\">";
    parent_line("Father's Name: ", father, "name", true);
    parent_line("Occupation: ", father, "occupation", true);
    parent_line("Educational Attainment: ", father, "education", true);
    parent_line("Mother's Name: ", mother, "name", true);
    parent_line("Occupation: ", mother, "occupation", true);
    parent_line("Educational Attainment: ", mother, "education", false);
    // The second title, then the table's margin and its head rows.
    int head = 1;
    for (const auto& ref : sums) head = std::max(head, text_lines(e(member(*ref.period, "label")), 9.5, span_mm(sums.size(), compact), true));
    height += 5 + normal_line_mm(12.5) + 3 + 2 + sum_row_mm(head, compact) + sum_row_mm(2, compact);
    out += "\n  </div>\n"
           "\n  <h2 class=\"page-title\" style=\"margin-top:5mm\">Summary of Assessment</h2>"
           "\n  <table class=\"sum\">"
           "\n    <tr><th class=\"lbl\" style=\"background:#fff\">&nbsp;</th>"
           "\n        ";
    for (const auto& ref : sums) {
        out += "<th class=\"";
        append_e(out, member(*ref.period, "key"));
        out += "\" colspan=\"2\">";
        append_e(out, member(*ref.period, "label"));
        out += "</th>";
    }
    out += "</tr>\n    ";
    span_row("Date Assessed", [](const Json& s) { return long_date(member(s, "dateAssessed")); }, "");
    span_row("Pupil's Age", [](const Json& s) { return blank(member(s, "ageLabel")); }, "");
    out += "<tr><th class=\"lbl\">Domains</th>";
    for (const auto& ref : sums) {
        std::string cls = e(member(*ref.period, "key"));
        out += "<th class=\"" + cls + "\">Raw<br>Scores</th><th class=\"" + cls + "\">Scaled<br>Scores</th>";
    }
    out += "</tr>";
    for (const Json& domain : domains) {
        out += "<tr><td class=\"dom\">";
        const std::string domain_name = e(member(domain, "name"));
        height += sum_row_mm(text_lines(domain_name, 9.5, LABEL_MM, true), compact);
        out += domain_name;
        out += "</td>";
        const Json& key = member(domain, "key");
        for (const auto& ref : sums) {
            const Json& scores = member(*ref.summary, "domains");
            const Json& score = common::is_blank(scores) ? empty_object() : member_at(scores, key);
            out += "<td>";
            out += cell(member(score, "raw"));
            out += "</td><td>";
            out += cell(member(score, "scaled"));
            out += "</td>";
        }
        out += "</tr>";
    }
    span_row("Sum of Scaled Scores", [](const Json& s) { return cell(member(s, "sumScaled")); }, "sum-row");
    span_row("Standard Scores", [](const Json& s) { return std_cell(s); }, "std-row");
    out += "\n  </table>\n\n  ";
    // The interpretation table: its margin, the caption row, then per period a row as tall as
    // the 6mm score box or the interpretation's lines on its 70mm rule, whichever is more.
    height += 4 + normal_line_mm(8) + 0.4 + ONE_PX_MM;
    for (const auto& ref : sums) {
        const int lines = std::max(text_lines(e(member(*ref.period, "label")) + ":", 10.5, 13, true),
                                   text_lines(verdict(*ref.summary), 10.5, 70));
        height += std::max(6 + 2 * ONE_PX_MM, lines * normal_line_mm(10.5) + ONE_PX_MM) + 0.5;
    }
    append_interp_table(out, sums);
    out += "\n\n  <table class=\"legend\">"
           "\n    <tr><th style=\"width:34mm\">LEGEND</th><th>INTERPRETATION</th></tr>"
           "\n    ";
    for (const auto& row : LEGEND_ROWS) {
        out += "<tr><td class=\"range\">";
        out += row[0];
        out += "</td><td>";
        out += row[1];
        out += "</td></tr>";
    }
    out += "\n  </table>\n  ";
    // The legend's margin and six rows of 8.5pt, then the bottom padding.
    height += 2.5 + 6 * (normal_line_mm(8.5) + 1.4 + ONE_PX_MM) + 10;

    // The notes stay under the legend while the page holds them; the rest go on over sheets
    // of their own, each as full as its page allows.
    const std::vector<NoteRef> notes = note_refs(sums);
    double used = height + notes_frame_mm(compact);
    std::size_t kept = 0;
    while (kept < notes.size() && used + note_mm(notes[kept], compact) <= PAGE_MM) used += note_mm(notes[kept++], compact);
    append_notes(out, std::span(notes).first(kept), false);
    out += "\n  ";
    out += foot(school, "Profile & Summary", is_draft);
    out += "\n</div>";
    for (std::size_t first = kept; first < notes.size();) {
        std::size_t end = first;
        used = 20 + notes_frame_mm(compact);
        while (end < notes.size() && (end == first || used + note_mm(notes[end], compact) <= PAGE_MM))
            used += note_mm(notes[end++], compact);
        out += sheet_open;
        out += draft_mark(is_draft);
        out += "\n  ";
        append_notes(out, std::span(notes).subspan(first, end - first), first > 0);
        out += "\n  ";
        out += foot(school, "Profile & Summary (continued)", is_draft);
        out += "\n</div>";
        first = end;
    }
}

std::string profile(const Json& school, const Json& pupil, const Json& domains, const Json& summaries,
                    const Json& periods, bool is_draft) {
    std::string out;
    out.reserve(6144);
    append_profile(out, school, pupil, domains, summaries, periods, is_draft);
    return out;
}

}  // namespace printdocs::detail
