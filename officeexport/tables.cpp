// The component's fixed tables (domain codes, delay bands, the workbook styles part) and the
// small readers of the payload that every worksheet shares.
#include <string>

#include "common/errors.hpp"
#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using printdocs::detail::BadValue;
using printdocs::detail::kind_name;

// Throws TypeError naming the argument and the kind found, so callers that go on may read the
// value as text.
void require_text(const Json& value, std::string_view name) {
    if (!value.is_string())
        throw common::TypeError("The argument " + std::string(name) + " must be text, not " + kind_name(value) + ".");
}

// Text comes back unchanged and untrimmed; every other kind, numbers and null included, is written
// by common::text_form.
std::string label_text(const Json& value) {
    return value.is_string() ? value.get_ref<const std::string&>() : common::text_form(value);
}

// Only a text key listed in SHORT gets that entry's code; a text key not listed, or a key of any
// other kind, falls back to label_text of the key itself.
std::string short_code(const Json& key) {
    if (key.is_string()) {
        const std::string& k = key.get_ref<const std::string&>();
        for (const auto& entry : SHORT)
            if (entry.key == k) return std::string(entry.code);
    }
    return label_text(key);
}

bool is_delayed(const Json& key) {
    if (!key.is_string()) return false;
    const std::string& k = key.get_ref<const std::string&>();
    // Only the first two DELAYED entries are compared, and only text keys can match.
    return k == DELAYED[0] || k == DELAYED[1];
}

// A blank member reads as the shared empty object, so callers can look up its fields without a
// presence check; a member that is present but not a record throws BadValue under the given field
// name.
const Json& sub_record(const Json& record, const Json& key, const std::string& field) {
    const Json& value = printdocs::detail::member_at(record, key);
    if (common::is_blank(value)) return printdocs::detail::empty_object();
    if (!value.is_object()) throw BadValue(field, "is " + kind_name(value) + ", not a record");
    return value;
}

// Always throws, recasting the field error as a ValueError about one pupil: field first name,
// problem is number, not text, and number 4 give The first name of pupil 4 is number, not text.,
// with the name in brackets after the number when the pupil is a record whose name reads as
// non-empty.
void fail_for_pupil(const BadValue& error, const Json& pupil, std::size_t number) {
    std::string who = "pupil " + std::to_string(number);
    try {
        if (pupil.is_object()) {
            std::string name = printdocs::detail::last_first(pupil);
            if (!name.empty()) who += " (" + name + ")";
        }
    } catch (const std::exception&) {
        // A name that cannot be read leaves the pupil named by number alone.
    }
    throw common::ValueError("The " + error.field() + " of " + who + " " + error.problem() + ".");
}

namespace {

// Fonts, fills and borders are referred to by position from each xf, and the position of each xf
// in cellXfs is the number append_cell writes as a cell's s attribute, so reordering any of these
// lists changes how existing style numbers render.
std::string styles_text() {
    const std::string font_tail = R"(<name val="Calibri"/><family val="2"/></font>)";
    const std::string thin = R"( style="thin"><color rgb="FFB6C2D2"/>)";
    const char* lines[] = {
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)",
        R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)",
        R"(<fonts count="6">)",
        nullptr,
    };
    std::string out;
    // The null pointer ends the list of fixed opening lines.
    for (const char** l = lines; *l; ++l) {
        out += *l;
        out += '\n';
    }
    struct Font {
        bool bold;
        int size;
        const char* rgb;
    };
    const Font fonts[] = {{false, 11, nullptr}, {true, 11, nullptr}, {true, 14, "FF16202E"},
                          {false, 9, "FF5A6B80"}, {true, 10, nullptr}, {false, 10, nullptr}};
    for (const Font& f : fonts) {
        out += "<font>";
        if (f.bold) out += "<b/>";
        out += "<sz val=\"" + std::to_string(f.size) + "\"/>";
        if (f.rgb) out += std::string("<color rgb=\"") + f.rgb + "\"/>";
        out += font_tail + "\n";
    }
    // Each count attribute must match the entries that follow: two fixed fills plus three solid
    // ones make five, the solid colours taking fill ids 2 to 4, which the xfs below use.
    out += "</fonts>\n<fills count=\"5\">\n";
    out += "<fill><patternFill patternType=\"none\"/></fill>\n";
    out += "<fill><patternFill patternType=\"gray125\"/></fill>\n";
    for (const char* rgb : {"FFE8EEF7", "FFF1F4F9", "FFFDF3DC"})
        out += std::string("<fill><patternFill patternType=\"solid\"><fgColor rgb=\"") + rgb +
               "\"/><bgColor indexed=\"64\"/></patternFill></fill>\n";
    out += "</fills>\n<borders count=\"2\">\n";
    out += "<border><left/><right/><top/><bottom/><diagonal/></border>\n";
    out += "<border>";
    for (const char* side : {"left", "right", "top", "bottom"})
        out += std::string("<") + side + thin + "</" + side + ">";
    out += "<diagonal/></border>\n</borders>\n";
    out += R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)";
    // Twelve matches the entries of xfs; adding a format means raising this count too.
    out += "\n<cellXfs count=\"12\">\n";
    struct Xf {
        int font, fill, border;
        bool apply_fill, apply_border;  // every format but the first applies its font
        const char* horizontal;         // null: no alignment
        bool wrap;
    };
    const Xf xfs[] = {
        {0, 0, 0, false, false, nullptr, false},  {1, 0, 0, false, false, nullptr, false},
        {2, 0, 0, false, false, nullptr, false},  {3, 0, 0, false, false, nullptr, false},
        {4, 2, 1, true, true, "center", true},    {5, 0, 1, false, true, "center", false},
        {5, 0, 1, false, true, "left", true},     {4, 3, 1, true, true, "center", false},
        {4, 3, 1, true, true, "left", true},      {5, 4, 1, true, true, "left", true},
        {4, 2, 1, true, true, "left", true},      {5, 3, 1, true, true, "center", false},
    };
    bool first = true;
    for (const Xf& f : xfs) {
        out += "<xf numFmtId=\"0\" fontId=\"" + std::to_string(f.font) + "\" fillId=\"" + std::to_string(f.fill) +
               "\" borderId=\"" + std::to_string(f.border) + "\" xfId=\"0\"";
        // The first xf is the default format and carries no apply flags.
        if (!first) out += " applyFont=\"1\"";
        if (f.apply_fill) out += " applyFill=\"1\"";
        if (f.apply_border) out += " applyBorder=\"1\"";
        if (f.horizontal) {
            out += " applyAlignment=\"1\"><alignment horizontal=\"";
            out += f.horizontal;
            out += "\" vertical=\"center\"";
            if (f.wrap) out += " wrapText=\"1\"";
            out += "/></xf>\n";
        } else {
            out += "/>\n";
        }
        first = false;
    }
    out += "</cellXfs>\n";
    out += R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)";
    out += "\n</styleSheet>";
    return out;
}

}  // namespace

// Built once during static initialisation; xlsx places this same text in every package.
const std::string XLSX_STYLES = styles_text();

}  // namespace officeexport::detail
