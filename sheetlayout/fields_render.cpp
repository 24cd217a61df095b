// Data-field blocks: one bound value of the pupil, the school, the section or a period's
// results, in the block's format and letter case.
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout::detail {

namespace {

using common::member;

// A score or sum: an em dash when it is missing or empty text, else its text form.
std::string number_text(const Json& v) {
    // Only null and the empty string count as missing; any other value, including 0, false or a
    // blank string of spaces, goes through common::text_form unchanged.
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return "\u2014";
    return common::text_form(v);
}

// Callers test this result for empty, so a value that is only whitespace is treated the same as an
// absent one.
std::string stripped(const Json& v) { return common::strip(text_of(v)); }

// The text of a value reached by walking the pupil record along `path` ("father.name").
std::optional<std::string> walk(const Json& pupil, std::string_view path) {
    // Each dot-separated part is looked up in the current object; for "father.name", "father" is
    // read from the pupil and then "name" from that value.
    const Json* v = &pupil;
    std::size_t pos = 0;
    for (;;) {
        std::size_t dot = path.find('.', pos);
        std::string_view part = path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // The object check runs before every lookup. A non-object parent at any step gives nullopt
        // rather than empty text, and field() turns that nullopt into blank text.
        if (!v->is_object()) return std::nullopt;
        v = &member(*v, part);
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    // A path that ends on null or on a whole record gives empty text, not nullopt, so the field
    // prints blank instead of an object's text form.
    if (v->is_null() || v->is_object()) return std::string();
    return common::text_form(*v);
}

// Cuts by code point, so an initial made of several UTF-8 bytes stays whole.
std::string first_char(std::string_view s) { return common::cp_cut(s, 1); }

// "%0Nd": zero-padded to `width` characters, a minus sign counted among them.
std::string padded(long long n, std::size_t width) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    // The sign takes one of the `width` places. For n = -5 and width 4, room is 3, digits become
    // "005" and the result is "-005". For 12345 and width 4 nothing is padded and the result is
    // "12345".
    const std::size_t room = width - (n < 0 ? 1 : 0);
    if (digits.size() < room) digits.insert(0, room - digits.size(), '0');
    return n < 0 ? "-" + digits : digits;
}

}  // namespace

std::string date_text(const Json& value, std::string_view fmt) {
    const std::string t = stripped(value);
    const std::u32string cps = common::to_u32(t);
    // Only text of exactly ten code points with dashes at positions 4 and 7 is reformatted; any
    // other text comes back stripped and unchanged.
    if (cps.size() != 10 || cps[4] != U'-' || cps[7] != U'-') return t;
    auto year = common::parse_int(common::to_utf8(cps.substr(0, 4)));
    auto month = common::parse_int(common::to_utf8(cps.substr(5, 2)));
    auto day = common::parse_int(common::to_utf8(cps.substr(8, 2)));
    // The month is range-checked because it indexes MONTHS below. Day and year are only required
    // to parse.
    if (!year || !month || !day || *month < 1 || *month > 12) return t;
    // "2019-03-07" becomes "03/07/2019" in the numeric format, stays as it is in the iso format,
    // and otherwise becomes MONTHS[2] followed by " 7, 2019" (the day is not padded).
    if (fmt == "numeric") return padded(*month, 2) + "/" + padded(*day, 2) + "/" + padded(*year, 4);
    if (fmt == "iso") return t;
    return std::string(printdocs::detail::MONTHS[static_cast<std::size_t>(*month - 1)]) + " " + std::to_string(*day) +
           ", " + std::to_string(*year);
}

std::string name_text(const Json& pupil, std::string_view fmt) {
    const std::string first = stripped(member(pupil, "firstName"));
    const std::string middle = stripped(member(pupil, "middleName"));
    const std::string last = stripped(member(pupil, "lastName"));
    // Empty parts are skipped, so a missing name never leaves a doubled separator or a stray
    // comma.
    auto join = [](std::initializer_list<std::string_view> parts, std::string_view sep) {
        std::string out;
        for (auto p : parts) {
            if (p.empty()) continue;
            if (!out.empty()) out += sep;
            out += p;
        }
        return out;
    };
    if (fmt == "last-first" || fmt == "last-first-mi") {
        // With first "First", middle "Middle" and last "Last": last-first-mi gives "Last, First
        // M.", last-first gives "Last, First Middle", and any other format gives "First Middle
        // Last". With only a last name the result is "Last".
        const std::string mid = fmt == "last-first-mi" && !middle.empty() ? first_char(middle) + "." : middle;
        return join({last, join({first, mid}, " ")}, ", ");
    }
    return join({first, middle, last}, " ");
}

std::string cased(std::string_view text, std::string_view kase) {
    if (kase == "upper") return common::upper(text);
    // Only "upper" and "title" change the text; every other case value, the empty one included,
    // returns the text as given.
    if (kase != "title") return std::string(text);
    std::string out;
    std::size_t pos = 0;
    // Words are split on ASCII spaces only. Each space is copied back, so runs of spaces survive:
    // "hELLO  wORLD" becomes "Hello  World".
    for (;;) {
        std::size_t blank = text.find(' ', pos);
        std::string_view word = text.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
        if (!word.empty()) {
            std::size_t head = 0;
            // `head` ends after the first code point, so a multi-byte first letter is upper-cased
            // whole and the rest of the word is lower-cased.
            common::next_code_point(word, head);
            out += common::upper(word.substr(0, head));
            out += common::lower(word.substr(head));
        }
        if (blank == std::string_view::npos) break;
        out += ' ';
        pos = blank + 1;
    }
    return out;
}

std::optional<std::string> field_text(std::string_view key, std::string_view fmt, const RenderContext& ctx) {
    static const Json none;
    // ctx.pupil may be null; the static null `none` is passed instead, so record_or_empty always
    // receives a reference.
    const Json& pupil = record_or_empty(ctx.pupil ? *ctx.pupil : none, "pupil record");
    // rfind with position 0 tests for the "pupil." prefix.
    if (key.rfind("pupil.", 0) == 0) {
        if (key == "pupil.fullName") return name_text(pupil, fmt);
        if (key == "pupil.middleInitial") {
            std::string middle = stripped(member(pupil, "middleName"));
            return middle.empty() ? std::string() : first_char(middle) + ".";
        }
        if (key == "pupil.lrn") {
            const std::string text = text_of(member(pupil, "lrn"));
            std::string digits;
            int kept = 0;
            // Only digit code points are kept, at most 12, so separators are dropped: "1234-5678
            // 9012 34" gives "123456789012".
            for (std::size_t i = 0; i < text.size() && kept < 12;) {
                std::size_t start = i;
                if (common::is_digit(common::next_code_point(text, i))) {
                    digits.append(text, start, i - start);
                    ++kept;
                }
            }
            return digits;
        }
        if (key == "pupil.birthdate") return date_text(member(pupil, "birthdate"), fmt);
        if (key == "pupil.sex") {
            std::string s = stripped(member(pupil, "sex"));
            // The letter format gives the upper-cased first code point, so "female" prints "F". A
            // blank value stays empty.
            if (fmt == "letter" && !s.empty()) return common::upper(first_char(s));
            return s;
        }
        if (key == "pupil.handedness") {
            // The whole lower-cased text must equal "right" or "left". Anything else, the empty
            // value included, prints "Not yet established".
            const std::string hand = common::lower(text_of(member(pupil, "handedness")));
            if (hand == "right") return std::string("Right");
            if (hand == "left") return std::string("Left");
            return std::string("Not yet established");
        }
        // Any other pupil key walks the record by its path after the six-character "pupil."
        // prefix.
        return walk(pupil, key.substr(6));
    }
    if (key.rfind("school.", 0) == 0)
        return text_of(member(record_or_empty(ctx.school ? *ctx.school : none, "school header"), key.substr(7)));
    if (key == "section.name")
        return text_of(member(record_or_empty(ctx.section ? *ctx.section : none, "section"), "name"));

    // A result key is tried first; `score` marks a key that matched only the domain-score pattern.
    // For a score, group 2 names the domain and group 3 the member of its record. For a result,
    // group 2 names the result.
    auto m = RESULT_RE.full_match(key);
    const bool score = !m;
    if (score) m = SCORE_RE.full_match(key);
    if (!m) return std::nullopt;
    const std::string period(m->group(1));
    bool on_form = false;
    if (ctx.periods && ctx.periods->is_array())
        for (const Json& p : *ctx.periods) {
            // Every period entry must be a record, even after a match has been found, or the whole
            // field fails.
            if (!p.is_object())
                throw printdocs::detail::BadValue("period", "is " + printdocs::detail::kind_name(p) + ", not a record");
            on_form = on_form || member(p, "key") == period;
        }
    // A period that is not on the form prints blank rather than failing, as does any period when
    // ctx.periods is absent or not a list.
    if (!on_form) return std::string();
    const Json& summaries = record_or_empty(ctx.summaries ? *ctx.summaries : none, "assessment results");
    const Json& s = record_or_empty(member(summaries, period), "summary of " + period);
    if (score) {
        const Json& scores = record_or_empty(member(s, "domains"), "domain scores of " + period);
        const Json& d = record_or_empty(member(scores, m->group(2)), "score of domain " + std::string(m->group(2)));
        return number_text(member(d, m->group(3)));
    }
    const std::string_view name = m->group(2);
    if (name == "dateAssessed") return date_text(member(s, "dateAssessed"), fmt);
    if (name == "age") return text_of(member(s, "ageLabel"));
    if (name == "sumScaled") return number_text(member(s, "sumScaled"));
    if (name == "standard") {
        const Json& text = member(s, "standardText");
        // A non-blank standardText wins; otherwise the numeric standard prints, or an em dash when
        // it is missing.
        return common::is_blank(text) ? number_text(member(s, "standard")) : text_of(text);
    }
    // Every other result name falls through to the interpretation's label.
    return text_of(member(record_or_empty(member(s, "interpretation"), "interpretation"), "label"));
}

std::string field(const Json& b, const RenderContext& ctx) {
    const Json& field_key = member(b, "field");
    const std::string key = common::is_blank(field_key) ? std::string() : common::text_form(field_key);
    const Json kind = field_kind(Json(key));
    std::string cls = "fld";
    if (!common::is_blank(member(b, "underline"))) cls += " fld-line";
    // An unknown or blank field key still renders a span, keeping the underline class, so the
    // block's space stays marked.
    if (kind.is_null()) return R"(<span class=")" + cls + R"( fld-empty">&nbsp;</span>)";

    const Json& format = member(b, "format");
    std::string fmt;
    // A blank format takes the kind's first listed option, the same default clean_field stores.
    if (common::is_blank(format)) fmt = field_formats(kind.get_ref<const std::string&>())->options.front().value;
    else fmt = common::text_form(format);

    std::string bind;
    // data-bind is added only when the field's row has a path; the path is escaped for use inside
    // the attribute.
    if (const FieldRow* row = field_by_key(key); row && row->path) {
        bind = R"( data-bind=")";
        printdocs::detail::append_escaped(bind, *row->path);
        bind += '"';
    }

    std::string inner;
    // The boxes form of the LRN bypasses field_text, so the block's case setting does not apply to
    // it.
    if (key == "pupil.lrn" && fmt == "boxes") {
        static const Json none;
        inner = lrn_boxes(record_or_empty(ctx.pupil ? *ctx.pupil : none, "pupil record"));
    } else {
        // Case is applied after formatting, so "upper" also turns "Not yet established" into
        // capitals. A nullopt result prints blank.
        const std::string text = cased(field_text(key, fmt, ctx).value_or(std::string()), text_of(member(b, "case")));
        // Text that is blank after stripping becomes &nbsp;, so the span is never empty; any other
        // text is HTML-escaped before it is inserted.
        if (common::strip(text).empty()) inner = "&nbsp;";
        else inner = printdocs::detail::escape(text);
    }
    return R"(<span class=")" + cls + '"' + bind + '>' + inner + "</span>";
}

}  // namespace sheetlayout::detail
