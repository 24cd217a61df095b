// The booklet's profile and summary sheet: socio-demographic profile, Summary of Assessment,
// interpretation table, legend, notes and footer.
#include <string>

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
    auto parent_line = [&](const char* caption, const Json& parent, const char* key, bool br) {
        out += "\n    ";
        out += caption;
        out += "<span class=\"fill\">";
        out += blank(member(parent, key), "&nbsp;");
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
        for (const auto& ref : sums) {
            out += "<td colspan=\"2\">";
            out += value_of(*ref.summary);
            out += "</td>";
        }
        out += "</tr>";
    };

    out += "\n<div class=\"";
    out += periods.size() >= 3 ? "sheet compact" : "sheet";
    out += "\">\n  ";
    out += draft_mark(is_draft);
    out += "\n  <h2 class=\"page-title\">Pupil's Socio-Demographic Profile</h2>\n"
           "\n  <div class=\"prof\">"
           "\n    Child's Name: <span class=\"fill\">";
    out += full_name(pupil);
    out += "</span><br>\n    Sex: <span class=\"fill short\">";
    out += blank(member(pupil, "sex"), "&nbsp;");
    out += "</span>\n    &nbsp;&nbsp;Date of Birth: <span class=\"fill short\">";
    out += long_date(member(pupil, "birthdate"));
    out += "</span><br>\n    Address: <span class=\"fill\">";
    out += blank(member(pupil, "address"), "&nbsp;");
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
        append_e(out, member(domain, "name"));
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
    append_caveats(out, sums);
    out += "\n  ";
    out += foot(school, "Profile & Summary", is_draft);
    out += "\n</div>";
}

std::string profile(const Json& school, const Json& pupil, const Json& domains, const Json& summaries,
                    const Json& periods, bool is_draft) {
    std::string out;
    out.reserve(6144);
    append_profile(out, school, pupil, domains, summaries, periods, is_draft);
    return out;
}

}  // namespace printdocs::detail
