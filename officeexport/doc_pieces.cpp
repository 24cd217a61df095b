// The blocks both landscape Word reports share: the report head, the one-line band legend, the
// notes on the pupils' assessments and the signature block.
#include <string>

#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using common::member;
using printdocs::detail::record_field;

namespace {

// GREY is used for the place and class lines, the legend and the signature captions; AMBER is used
// only for the draft warning.
constexpr std::string_view GREY = "5A6B80";
constexpr std::string_view AMBER = "9A6B00";

}  // namespace

std::string doc_header(const Json& payload, std::string_view title, std::string_view subtitle) {
    const Json& school = record_field(payload, "school", "school header");
    const Json& section = record_field(payload, "section", "section");
    auto lines = header_lines(school, section, title);
    std::string out;
    // header_lines returns title, place, school and class, but they print in the order place,
    // school, title, class.
    append_p(out, lines[1], {.size = 17, .align = "center", .color = GREY});
    append_p(out, lines[2], {.bold = true, .size = 19, .align = "center"});
    append_p(out, lines[0], {.bold = true, .size = 26, .align = "center", .before = 80});
    std::string klass = std::move(lines[3]);
    // A subtitle is joined to the class line with a middle dot, as in "<class line> · <subtitle>".
    if (!subtitle.empty()) {
        klass += " \u00b7 ";
        klass += subtitle;
    }
    append_p(out, klass, {.size = 18, .align = "center", .after = 140, .color = GREY});
    // Any non-blank "draft" value adds the warning paragraph under the head.
    if (!common::is_blank(member(payload, "draft")))
        append_p(out,
                 "DRAFT NORM TABLES - the scores below are placeholders, not the official DepEd conversion tables. "
                 "Not for submission.",
                 {.bold = true, .size = 17, .align = "center", .after = 120, .color = AMBER});
    return out;
}

std::string doc_legend() {
    static const std::pair<std::string_view, std::string_view> entries[] = {{"SD", "Significant Delay"},
                                                                            {"SL", "Slight Delay"},
                                                                            {"AV", "Average"},
                                                                            {"SA", "Slightly Advanced"},
                                                                            {"HA", "Highly Advanced"}};
    std::string text = "Interpretation:  ";
    bool first = true;
    // The five codes are joined by a spaced middle dot. A final entry then explains the dash that
    // the sheets and tables use for missing values.
    for (const auto& [code, name] : entries) {
        if (!first) text += "   \u00b7   ";
        first = false;
        text += code;
        text += " = ";
        text += name;
    }
    text += "   \u00b7   ";
    text += DASH;
    text += " = not assessed or outside the table";
    return p(text, {.size = 16, .before = 100, .color = GREY});
}

std::string doc_notes(const Json& pupils, const Json& periods) {
    std::vector<std::string> lines = note_lines(pupils, periods);
    // With no notes at all, the heading is left out too and nothing is added.
    if (lines.empty()) return {};
    std::string out = p("Notes on this assessment", {.bold = true, .size = 18, .after = 40, .before = 160});
    for (std::string& line : lines) append_p(out, std::move(line), {.size = 16, .after = 20});
    return out;
}

std::string doc_signatures(const Json& payload) {
    const Json& school = record_field(payload, "school", "school header");
    auto name = [&](std::string_view key, std::string_view field) {
        std::string text = text_field(school, key, field);
        // A blank name becomes a single space so the cell's paragraph still gets a run: empty text
        // would leave it with none.
        return text.empty() ? std::string(" ") : text;
    };
    // The second column takes the remainder, so the two widths add up to the full text width:
    // 15398 splits as 7699 + 7699.
    const long long half = USABLE_LANDSCAPE / 2;
    std::vector<DocRow> rows = {
        {{.t = name("teacher", "teacher's name"), .b = true}, {.t = name("principal", "principal's name"), .b = true}},
        {{.t = "Teacher", .sz = 16, .color = GREY}, {.t = "Principal", .sz = 16, .color = GREY}},
    };
    // Two empty paragraphs stand between the preceding content and the signature table.
    std::string out = p() + p();
    // header_rows is 0, so neither row repeats on a new page.
    append_tbl(out, {half, USABLE_LANDSCAPE - half}, rows, 0);
    return out;
}

}  // namespace officeexport::detail
