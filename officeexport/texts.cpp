// The texts every Office report writes from the payload (long dates, names, standard scores,
// interpretation labels, the four head lines) and the file name proposed for an export.
#include <string>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::kind_name;
using printdocs::detail::require_object;

// A blank member reads as empty text, text comes back trimmed, and any other kind throws BadValue,
// so a number given for first name reports is number, not text.
std::string text_field(const Json& record, std::string_view key, std::string_view field) {
    const Json& value = member(record, key);
    if (common::is_blank(value)) return {};
    if (!value.is_string()) throw BadValue(std::string(field), "is " + kind_name(value) + ", not text");
    return common::strip(value.get_ref<const std::string&>());
}

namespace {

// A text field as it stands (not trimmed); blank reads as "".
std::string raw_text_field(const Json& record, std::string_view key, std::string_view field) {
    const Json& value = member(record, key);
    if (common::is_blank(value)) return {};
    if (!value.is_string()) throw BadValue(std::string(field), "is " + kind_name(value) + ", not text");
    return value.get_ref<const std::string&>();
}

// Empty parts add nothing and the separator goes only between two non-empty parts: a first name,
// an empty middle name and a last name give first and last joined by one space.
void join(std::string& out, const std::string& part, std::string_view separator) {
    if (part.empty()) return;
    if (!out.empty()) out += separator;
    out += part;
}

}  // namespace

// Only a trimmed value of exactly ten code points with dashes at places 4 and 7, whose three parts
// read as whole numbers and whose month lies in 1 to 12, is rewritten; anything else comes back
// trimmed as given. Month 3 picks the third MONTHS entry, day and year lose leading zeros, and the
// day is not range-checked.
std::string long_date(const Json& value) {
    std::string s = common::is_blank(value) ? std::string() : common::strip(label_text(value));
    std::u32string cps = common::to_u32(s);
    if (cps.size() != 10 || cps[4] != U'-' || cps[7] != U'-') return s;
    auto year = common::parse_int(common::to_utf8(cps.substr(0, 4)));
    auto month = common::parse_int(common::to_utf8(cps.substr(5, 2)));
    auto day = common::parse_int(common::to_utf8(cps.substr(8, 2)));
    if (!year || !month || !day || *month < 1 || *month > 12) return s;
    std::string out(printdocs::detail::MONTHS[static_cast<std::size_t>(*month - 1)]);
    out += ' ';
    out += std::to_string(*day);
    out += ", ";
    out += std::to_string(*year);
    return out;
}

std::string full_name(const Json& pupil) {
    require_object(pupil, "pupil");
    std::string out;
    join(out, text_field(pupil, "firstName", "first name"), " ");
    join(out, text_field(pupil, "middleName", "middle name"), " ");
    join(out, text_field(pupil, "lastName", "last name"), " ");
    return out;
}

// A non-empty standardText wins and stays untrimmed; otherwise a non-null standard is written
// through label_text, and a null one gives empty text.
std::string std_text(const Json& summary) {
    require_object(summary, "summary");
    std::string text = raw_text_field(summary, "standardText", "standard score text");
    if (!text.empty()) return text;
    const Json& standard = member(summary, "standard");
    if (standard.is_null()) return {};
    return label_text(standard);
}

Json std_value(const Json& summary) {
    require_object(summary, "summary");
    const Json& standard = member(summary, "standard");
    // The raw standard value, so a number cell, is returned only when exact is non-blank;
    // otherwise the text form is used, with empty text shown as DASH.
    if (!common::is_blank(member(summary, "exact")) && !standard.is_null()) return standard;
    std::string text = std_text(summary);
    return text.empty() ? Json(DASH) : Json(std::move(text));
}

std::string interp_label(const Json& summary) {
    require_object(summary, "summary");
    const Json& interp = printdocs::detail::record_field(summary, "interpretation", "interpretation");
    return raw_text_field(interp, "label", "interpretation label");
}

// Each code point other than space, comma, dash, underscore, letter or digit becomes one
// underscore whatever its byte length; the result is trimmed and cut to 120 code points, so 7/A:
// Blue becomes 7_A_ Blue. An empty result gives the fixed default name.
std::string safe_name(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t begin = pos;
        char32_t c = common::next_code_point(text, pos);
        if (c == U' ' || c == U',' || c == U'-' || c == U'_' || common::is_alnum(c))
            safe.append(text, begin, pos - begin);
        else
            safe.push_back('_');
    }
    std::string out = common::cp_cut(common::strip(safe), 120);
    return out.empty() ? std::string("Kalvoro VUV") : out;
}

// Returns title, place, school line and class line in that order; sheet_header uses the first as
// the title row and skips the others when empty. The district gets its prefix only when present.
std::array<std::string, 4> header_lines(const Json& school, const Json& section, std::string_view title) {
    require_object(school, "school");
    require_object(section, "section");
    std::string place;
    join(place, text_field(school, "region", "region"), " \u00b7 ");
    join(place, text_field(school, "division", "division"), " \u00b7 ");
    std::string district = text_field(school, "district", "district");
    if (!district.empty()) join(place, "District of " + district, " \u00b7 ");

    std::string name = text_field(school, "school", "school name");
    std::string year = text_field(school, "schoolYear", "school year");
    std::string school_line = name;
    // A school year with no school name gives a line of the year alone; with neither, the line is
    // empty.
    if (!year.empty()) school_line = name.empty() ? "S.Y. " + year : name + "  \u00b7  S.Y. " + year;

    std::string class_line;
    join(class_line, text_field(section, "name", "section name"), " \u00b7 ");
    std::string teacher = text_field(school, "teacher", "teacher's name");
    if (!teacher.empty()) join(class_line, "Teacher: " + teacher, " \u00b7 ");

    return {std::string(title), std::move(place), std::move(school_line), std::move(class_line)};
}

}  // namespace officeexport::detail

namespace officeexport {

// A blank section name becomes Section. A booklet of exactly one pupil takes that pupil's file
// name, progress spans the first and last period labels, and an unknown kind gives the bare
// section name; all others go through safe_name.
std::string export_name(const common::Json& kind, const common::Json& payload) {
    using namespace detail;
    require_text(kind, "kind");
    require_object(payload, "payload");
    const Json& section = printdocs::detail::record_field(payload, "section", "section");
    const Json& pupils = printdocs::detail::list_field(payload, "pupils", "pupil list");
    const Json& given = member(section, "name");
    std::string name;
    if (common::is_blank(given))
        name = "Section";
    else if (given.is_string())
        name = common::strip(given.get_ref<const std::string&>());
    else
        throw BadValue("section name", "is " + kind_name(given) + ", not text");

    const std::string& k = kind.get_ref<const std::string&>();
    if (k == "booklet") {
        if (pupils.size() == 1) return printdocs::file_name_for(pupils[0], section);
        return safe_name(name + " - VUV Checklists");
    }
    if (k == "consolidated") return safe_name(name + " - Class Consolidated Summary");
    if (k == "progress") {
        const Json periods = printdocs::detail::periods(payload);
        return safe_name(name + " - " + label_text(periods.front().at("label")) + " to " +
                         label_text(periods.back().at("label")) + " Progress Report");
    }
    return safe_name(name);
}

}  // namespace officeexport
