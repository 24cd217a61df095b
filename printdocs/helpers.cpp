// Small helpers every printed sheet shares: periods, escaping, cells, names, dates, anchors,
// band codes, the footer, the draft mark and booklet file names.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"

namespace printdocs::detail {

using common::Json;
using common::member;

// Keeps the field and the problem apart as well as the joined sentence, so a caller can read
// either part; for example, field "first name" and problem "is a number, not text" give "The first
// name is a number, not text."
BadValue::BadValue(std::string field, std::string problem)
    : common::ValueError("The " + field + " " + problem + "."),
      field_(std::move(field)),
      problem_(std::move(problem)) {}

// Signed, unsigned and floating numbers all read as "a number"; any kind not listed falls to the
// default wording.
std::string kind_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "a JSON object";
        case Json::value_t::array: return "a list";
        case Json::value_t::string: return "text";
        case Json::value_t::boolean: return "true or false";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        default: return "an unknown value";
    }
}

// Only an object passes, so null and empty text are refused as well, with the kind named in the
// message.
void require_object(const Json& value, std::string_view name) {
    if (!value.is_object())
        throw common::TypeError("The argument " + std::string(name) + " must be a JSON object, not " +
                                kind_name(value) + ".");
}

void require_list(const Json& value, std::string_view name) {
    if (!value.is_array())
        throw common::TypeError("The argument " + std::string(name) + " must be a list, not " +
                                kind_name(value) + ".");
}

// A function-local static, so the reference stays valid after return and callers can hold a const
// reference whether the field was blank or present.
const Json& empty_object() {
    static const Json value = Json::object();
    return value;
}

const Json& empty_list() {
    static const Json value = Json::array();
    return value;
}

// A key that is not text (a number, null, a record) gives a static null instead of throwing, so a
// domain without a usable key reads as a blank score.
const Json& member_at(const Json& record, const Json& key) {
    static const Json none;
    if (!key.is_string()) return none;
    return member(record, key.get_ref<const std::string&>());
}

// A blank value reads as the shared empty object, and any other kind but a record throws; `field`
// is the wording used in that error.
const Json& record_field(const Json& record, std::string_view key, const std::string& field) {
    const Json& value = member(record, key);
    if (common::is_blank(value)) return empty_object();
    if (!value.is_object()) throw BadValue(field, "is " + kind_name(value) + ", not a record");
    return value;
}

const Json& list_field(const Json& record, std::string_view key, const std::string& field) {
    const Json& value = member(record, key);
    if (common::is_blank(value)) return empty_list();
    if (!value.is_array()) throw BadValue(field, "is " + kind_name(value) + ", not a list");
    return value;
}

namespace {

// A colour written into a style: #hex, a colour name, or rgb()/hsl() of plain numbers, with
// commas or blanks (and "/ alpha"). Nothing else: no url(), no second declaration.
const common::Regex& hex_colour_re() {
    // Anchored at both ends, so only 3, 4, 6 or 8 hex digits after "#" pass; "#12345" is refused.
    static const common::Regex re(R"(^#(?:[0-9A-Fa-f]{3}|[0-9A-Fa-f]{4}|[0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$)");
    return re;
}

// Built once on first use; the lambda writes the number pattern `n` in place of each "N"
// placeholder before compiling.
const common::Regex& func_colour_re() {
    static const common::Regex re = [] {
        const std::string n = R"re([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:%|deg|rad|grad|turn)?)re";
        std::string p =
            R"re(^(?:rgba?|hsla?)\([ \t]*(?:N(?:[ \t]*,[ \t]*N){2,3}|N(?:[ \t]+N){2}(?:[ \t]*/[ \t]*N)?)[ \t]*\)$)re";
        // The search resumes past the inserted text, so the scan never looks inside a number
        // pattern it has just written.
        for (auto at = p.find('N'); at != std::string::npos; at = p.find('N', at + n.size())) p.replace(at, 1, n);
        return common::Regex(p, common::Regex::IGNORECASE);
    }();
    return re;
}

constexpr std::string_view COLOUR_NAMES[] = {
    "aliceblue", "antiquewhite", "aqua", "aquamarine", "azure", "beige", "bisque", "black", "blanchedalmond",
    "blue", "blueviolet", "brown", "burlywood", "cadetblue", "chartreuse", "chocolate", "coral",
    "cornflowerblue", "cornsilk", "crimson", "currentcolor", "cyan", "darkblue", "darkcyan", "darkgoldenrod",
    "darkgray", "darkgreen", "darkgrey", "darkkhaki", "darkmagenta", "darkolivegreen", "darkorange",
    "darkorchid", "darkred", "darksalmon", "darkseagreen", "darkslateblue", "darkslategray", "darkslategrey",
    "darkturquoise", "darkviolet", "deeppink", "deepskyblue", "dimgray", "dimgrey", "dodgerblue", "firebrick",
    "floralwhite", "forestgreen", "fuchsia", "gainsboro", "ghostwhite", "gold", "goldenrod", "gray", "green",
    "greenyellow", "grey", "honeydew", "hotpink", "indianred", "indigo", "ivory", "khaki", "lavender",
    "lavenderblush", "lawngreen", "lemonchiffon", "lightblue", "lightcoral", "lightcyan",
    "lightgoldenrodyellow", "lightgray", "lightgreen", "lightgrey", "lightpink", "lightsalmon",
    "lightseagreen", "lightskyblue", "lightslategray", "lightslategrey", "lightsteelblue", "lightyellow",
    "lime", "limegreen", "linen", "magenta", "maroon", "mediumaquamarine", "mediumblue", "mediumorchid",
    "mediumpurple", "mediumseagreen", "mediumslateblue", "mediumspringgreen", "mediumturquoise",
    "mediumvioletred", "midnightblue", "mintcream", "mistyrose", "moccasin", "navajowhite", "navy",
    "oldlace", "olive", "olivedrab", "orange", "orangered", "orchid", "palegoldenrod", "palegreen",
    "paleturquoise", "palevioletred", "papayawhip", "peachpuff", "peru", "pink", "plum", "powderblue",
    "purple", "rebeccapurple", "red", "rosybrown", "royalblue", "saddlebrown", "salmon", "sandybrown",
    "seagreen", "seashell", "sienna", "silver", "skyblue", "slateblue", "slategray", "slategrey", "snow",
    "springgreen", "steelblue", "tan", "teal", "thistle", "tomato", "transparent", "turquoise", "violet",
    "wheat", "white", "whitesmoke", "yellow", "yellowgreen"};

}  // namespace

// Tries hex, then a colour name, then rgb()/hsl(). For the name test only ASCII letters are
// lowered and nothing is trimmed, so " red" is refused while "Red" passes.
bool is_colour(std::string_view value) {
    if (hex_colour_re().full_match(value)) return true;
    std::string low;
    for (char c : value) low += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (std::find(std::begin(COLOUR_NAMES), std::end(COLOUR_NAMES), low) != std::end(COLOUR_NAMES)) return true;
    return func_colour_re().full_match(value).has_value();
}

std::string_view band_code_of(std::string_view key) {
    for (const auto& entry : BAND_CODE)
        if (entry.key == key) return entry.code;
    return {};
}

const Json& default_periods() {
    static const Json table = Json::array({Json{{"key", "bosy"}, {"label", "BoSY"}},
                                           Json{{"key", "eosy"}, {"label", "EoSY"}}});
    return table;
}

// Blank keys are skipped without error, and a blank label falls back to the key: [{"key":"mid"}]
// gives [{"key":"mid","label":"mid"}]. `n` counts skipped entries too, so an error names the
// entry's place in the input list.
Json periods(const Json& payload) {
    require_object(payload, "payload");
    const Json& list = member(payload, "periods");
    Json out = Json::array();
    if (!common::is_blank(list)) {
        if (!list.is_array()) throw BadValue("period list", "is " + kind_name(list) + ", not a list");
        std::size_t n = 0;
        for (const Json& entry : list) {
            ++n;
            if (!entry.is_object())
                throw BadValue("period " + std::to_string(n) + " in the period list",
                               "is " + kind_name(entry) + ", not a record");
            const Json& key = member(entry, "key");
            if (common::is_blank(key)) continue;
            const Json& label = member(entry, "label");
            out.push_back(Json{{"key", key}, {"label", common::is_blank(label) ? key : label}});
        }
    }
    // Also reached when every entry was skipped, so the result is never empty.
    if (out.empty()) return default_periods();
    return out;
}

// `start` marks the first byte not yet copied; each plain run is copied in one append before its
// replacement. Bytes of multi-byte UTF-8 never equal these five ASCII characters, so they pass
// through unchanged.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* rep;
        switch (text[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&quot;"; break;
            case '\'': rep = "&#x27;"; break;
            default: continue;
        }
        out.append(text, start, i - start);
        out.append(rep);
        start = i + 1;
    }
    out.append(text, start, std::string_view::npos);
}

// Unsigned numbers are tested first and read as unsigned long long, so values above the signed
// range print exactly; floats, booleans and other kinds go through common::text_form and are then
// escaped.
void append_e(std::string& out, const Json& value) {
    if (value.is_null()) return;
    if (value.is_string()) {
        append_escaped(out, value.get_ref<const std::string&>());
    } else if (value.is_number_unsigned()) {
        out.append(std::to_string(value.get<unsigned long long>()));
    } else if (value.is_number_integer()) {
        out.append(std::to_string(value.get<long long>()));
    } else {
        append_escaped(out, common::text_form(value));
    }
}

std::string escape(std::string_view text) {
    std::string out;
    // The extra 8 bytes are headroom for a few escapes; the string grows beyond that as needed.
    out.reserve(text.size() + 8);
    append_escaped(out, text);
    return out;
}

std::string e(const Json& value) {
    std::string out;
    append_e(out, value);
    return out;
}

// Escapes first, then trims. The dash is returned as given, so callers pass HTML such as "&nbsp;".
std::string blank(const Json& value, std::string_view dash) {
    std::string text = common::strip(e(value));
    if (text.empty()) return std::string(dash);
    return text;
}

// Unlike blank(), text holding only white space is kept as it is and not replaced by the dash, and
// 0 prints "0".
std::string cell(const Json& value, std::string_view dash) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
        return std::string(dash);
    return e(value);
}

// A standardText that is not blank wins and is printed untrimmed; otherwise the numeric standard,
// dashed when missing.
std::string std_cell(const Json& summary, std::string_view dash) {
    require_object(summary, "summary");
    const Json& text = member(summary, "standardText");
    if (!common::is_blank(text)) return e(text);
    return cell(member(summary, "standard"), dash);
}

namespace {

// A text field of a record: blank reads as "", any other kind than text is refused.
std::string text_field(const Json& record, std::string_view key, std::string_view field) {
    // The text that is returned is trimmed of white space.
    const Json& value = member(record, key);
    if (common::is_blank(value)) return {};
    if (!value.is_string())
        throw BadValue(std::string(field), "is " + kind_name(value) + ", not text");
    return common::strip(value.get_ref<const std::string&>());
}

// Unescaped; callers escape it where needed.
std::string plain_text(const Json& value) {
    if (common::is_blank(value)) return {};
    return common::text_form(value);
}

}  // namespace

// With no address the empty span is still written, without the br, so the anchor exists on every
// sheet.
std::string addr_line(const Json& school) {
    std::string address = text_field(school, "address", "school address");
    if (address.empty()) return R"(<span class="addr" data-a="hdr:address" data-fixed="1"></span>)";
    std::string out = R"(<br><span class="addr" data-a="hdr:address" data-fixed="1">)";
    append_escaped(out, address);
    out += "</span>";
    return out;
}

// Each code point outside the kept set becomes one dash, whatever its byte length. Runs inside are
// kept and only the ends are trimmed: "Gross  Motor!" gives "gross--motor", and "!!" gives "x".
std::string akey(const Json& value) {
    std::string text = common::lower(plain_text(value));
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t begin = pos;
        char32_t c = common::next_code_point(text, pos);
        if (c == U'-' || c == U'.' || c == U'_' || common::is_alnum(c))
            out.append(text, begin, pos - begin);
        else
            out.push_back('-');
    }
    std::size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return "x";
    std::size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

// Length and dash positions are counted in code points. For example "2021-04-15" gives "April 15,
// 2021", while "15/04/2021" is escaped and returned as typed; only the month is range-checked, as
// it indexes MONTHS.
std::string long_date(const Json& value) {
    std::string text = common::strip(plain_text(value));
    std::u32string cps = common::to_u32(text);
    if (cps.size() == 10 && cps[4] == U'-' && cps[7] == U'-') {
        auto year = common::parse_int(common::to_utf8(cps.substr(0, 4)));
        auto month = common::parse_int(common::to_utf8(cps.substr(5, 2)));
        auto day = common::parse_int(common::to_utf8(cps.substr(8, 2)));
        if (year && month && day && *month >= 1 && *month <= 12) {
            std::string out(MONTHS[static_cast<std::size_t>(*month - 1)]);
            out += ' ';
            out += std::to_string(*day);
            out += ", ";
            out += std::to_string(*year);
            return out;
        }
    }
    return escape(text);
}

// Empty parts are skipped, so a missing middle name leaves no double space.
std::string full_name(const Json& pupil) {
    require_object(pupil, "pupil");
    std::string parts[] = {text_field(pupil, "firstName", "first name"),
                           text_field(pupil, "middleName", "middle name"),
                           text_field(pupil, "lastName", "last name")};
    std::string name;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!name.empty()) name += ' ';
        name += part;
    }
    if (name.empty()) return "&nbsp;";
    return escape(name);
}

// The middle name shrinks to its first code point and a period: "Cruz", "Ana", "Reyes" gives
// "Cruz, Ana R.". A pupil with only a middle name gives "R.". The result is not escaped, so the
// caller escapes it.
std::string last_first(const Json& pupil) {
    require_object(pupil, "pupil");
    std::string last = text_field(pupil, "lastName", "last name");
    std::string first = text_field(pupil, "firstName", "first name");
    std::string middle = text_field(pupil, "middleName", "middle name");
    std::string rest = first;
    if (!middle.empty()) {
        if (!rest.empty()) rest += ' ';
        rest += common::cp_cut(middle, 1);
        rest += '.';
    }
    if (!last.empty() && !rest.empty()) return last + ", " + rest;
    return last.empty() ? rest : last;
}

// A key that is not text, or is not one of the five bands, gives empty text instead of an error.
std::string band_code(const Json& summary) {
    // A period without a summary (null) simply has no band.
    if (common::is_blank(summary)) return {};
    require_object(summary, "summary");
    const Json& interp = member(summary, "interpretation");
    if (common::is_blank(interp)) return {};
    if (!interp.is_object())
        throw BadValue("interpretation", "is " + kind_name(interp) + ", not a record");
    const Json& key = member(interp, "key");
    if (!key.is_string()) return {};
    return std::string(band_code_of(key.get_ref<const std::string&>()));
}

std::string draft_mark(bool is_draft) {
    if (!is_draft) return {};
    return R"(<div class="draft-mark"><span>DRAFT<br>NOT FOR SUBMISSION</span></div>)";
}

// School name and year are joined with " &middot; " only when both are present; a draft replaces
// the page label with the fixed draft wording.
std::string foot(const Json& school, std::string_view page_label, bool is_draft) {
    require_object(school, "school");
    std::string left = blank(member(school, "school"));
    std::string year = blank(member(school, "schoolYear"));
    if (!year.empty()) left = left.empty() ? year : left + " &middot; " + year;
    std::string out = R"(<div class="foot"><span>)";
    out += left;
    out += "</span><span>";
    append_escaped(out, is_draft ? std::string_view("DRAFT NORM TABLES - not an official record") : page_label);
    out += "</span></div>";
    return out;
}

}  // namespace printdocs::detail

namespace printdocs {

// For example, last "Dela Cruz", first "Ana" and section "K-1/A" give "Dela Cruz Ana - K-1_A - VUV
// Checklist". A section name that is not text is written in its text form.
std::string file_name_for(const common::Json& pupil, const common::Json& section) {
    using namespace detail;
    require_object(pupil, "pupil");
    require_object(section, "section");
    std::string last = text_field(pupil, "lastName", "last name");
    std::string first = text_field(pupil, "firstName", "first name");
    std::string who = last;
    if (!first.empty()) {
        if (!who.empty()) who += ' ';
        who += first;
    }
    if (who.empty()) who = "Pupil";
    const common::Json& name = common::member(section, "name");
    std::string sect = common::is_blank(name) ? std::string("Section") : common::text_form(name);
    std::string whole = who + " - " + sect + " - VUV Checklist";
    std::string safe;
    safe.reserve(whole.size());
    std::size_t pos = 0;
    while (pos < whole.size()) {
        std::size_t begin = pos;
        char32_t c = common::next_code_point(whole, pos);
        // Letters and digits of any script are kept, as common::is_alnum tests code points; every
        // other code point becomes one "_".
        if (c == U' ' || c == U',' || c == U'-' || c == U'_' || common::is_alnum(c))
            safe.append(whole, begin, pos - begin);
        else
            safe.push_back('_');
    }
    // Trimmed first, then cut to 120 code points, so a multi-byte character is never split.
    return common::cp_cut(common::strip(safe), 120);
}

}  // namespace printdocs
