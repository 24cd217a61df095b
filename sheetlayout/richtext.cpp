// Cleaning of template markup: rich text, its style attributes, and single CSS values.
#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout {

namespace detail {

namespace {

struct NamedEntity {
    std::string_view name;
    std::string_view value;
};
struct NumericRepair {
    char32_t number;
    std::string_view value;
};

#include "sheetlayout/html_entities.inc"

const NamedEntity* find_entity(std::string_view name) {
    auto it = std::lower_bound(std::begin(NAMED_ENTITIES), std::end(NAMED_ENTITIES), name,
                               [](const NamedEntity& e, std::string_view n) { return e.name < n; });
    return it != std::end(NAMED_ENTITIES) && it->name == name ? it : nullptr;
}

const common::Regex CHARREF_RE(R"(&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[^\t\n\f <&#;]{1,32};?))");

// A number too large for a code point reads as one past the last (it decodes as U+FFFD).
char32_t read_number(std::string_view digits, int base) {
    constexpr unsigned long long TOO_BIG = 0x110000;
    unsigned long long v = 0;
    for (char c : digits) {
        if (c == ';') break;
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > TOO_BIG) v = TOO_BIG;
    }
    return static_cast<char32_t>(v);
}

std::string decode_charref(std::string_view s) {
    std::string out;
    if (s[0] == '#') {
        char32_t num = (s[1] == 'x' || s[1] == 'X') ? read_number(s.substr(2), 16) : read_number(s.substr(1), 10);
        for (const auto& r : NUMERIC_REPAIRS)
            if (r.number == num) return std::string(r.value);
        if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) return "\xef\xbf\xbd";
        if (std::find(std::begin(DROPPED_CODEPOINTS), std::end(DROPPED_CODEPOINTS), num) !=
            std::end(DROPPED_CODEPOINTS))
            return {};
        common::append_utf8(out, num);
        return out;
    }
    if (const NamedEntity* e = find_entity(s)) return std::string(e->value);
    // The longest name that the reference begins with; names are ASCII, so only the ASCII
    // head of the text (where bytes and characters agree) can hold one.
    std::size_t n = common::cp_length(s);
    std::size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    for (std::size_t x = n - 1; x > 1; --x) {
        if (x > ascii) continue;
        if (const NamedEntity* e = find_entity(s.substr(0, x))) {
            out = std::string(e->value);
            out += s.substr(x);
            return out;
        }
    }
    out.reserve(s.size() + 1);
    out.push_back('&');
    out.append(s.data(), s.size());
    return out;
}

// White-space runs folded to one blank, white space at the ends removed.
std::string fold_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = common::next_code_point(s, i);
        if (common::is_space(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out.append(s, start, i - start);
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view v) {
    return std::find(table.begin(), table.end(), v) != table.end();
}

// Elements removed with their content, in this order.
constexpr std::array<std::string_view, 7> DROPPED_ELEMENTS = {"script", "style", "iframe", "object",
                                                              "embed",  "svg",   "link"};
constexpr std::size_t RICH_MAX = 20000;
constexpr std::size_t STYLE_MAX_DECLS = 8;
constexpr std::size_t STYLE_MAX_VALUE = 80;

struct DroppedElement {
    common::Regex open;   // the opening of an element
    common::Regex close;  // its closing tag
    common::Regex tag;    // any single tag of the name, up to but not including its ">"
};

const std::vector<DroppedElement>& dropped_patterns() {
    static const std::vector<DroppedElement> patterns = [] {
        std::vector<DroppedElement> v;
        for (auto name : DROPPED_ELEMENTS) {
            std::string n(name);
            v.push_back({common::Regex("<\\s*" + n + "\\b", common::Regex::IGNORECASE),
                         common::Regex("<\\s*/\\s*" + n + "\\s*>", common::Regex::IGNORECASE),
                         common::Regex("<\\s*/?\\s*" + n + "\\b", common::Regex::IGNORECASE)});
        }
        return v;
    }();
    return patterns;
}

// Removes each element from its opening to the first closing tag after it. Once an opening
// finds no closing tag, no later one can: the scan stops there, so the work stays linear.
std::string drop_elements(const std::string& text, const DroppedElement& p) {
    std::string out;
    std::size_t pos = 0, copied = 0;
    while (auto m = p.open.search(text, pos)) {
        auto c = p.close.search(text, m->end());
        if (!c) break;
        out.append(text, copied, m->start() - copied);
        copied = pos = c->end();
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

// Removes each remaining single tag of the name, through its first ">".
std::string drop_tags(const std::string& text, const DroppedElement& p) {
    std::string out;
    std::size_t pos = 0, copied = 0;
    while (auto m = p.tag.search(text, pos)) {
        auto gt = text.find('>', m->end());
        if (gt == std::string::npos) break;
        out.append(text, copied, m->start() - copied);
        copied = pos = gt + 1;
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

// One matched tag as the cleaner writes it: a listed element with at most a cleaned style.
std::string keep(const common::Match& m) {
    std::string name = ascii_lower(m.group(2));
    if (!listed(RICH_TAGS, name)) return {};
    if (m.group(1) == "/") return "</" + name + ">";
    std::string style;
    std::string_view attrs = m.group(3);
    if (!attrs.empty())
        if (auto s = STYLE_RE.search(attrs)) style = clean_style(s->group(1));
    std::string out = "<" + name;
    if (!style.empty()) {
        out += " style=\"";
        out += printdocs::detail::e(Json(style));
        out += '"';
    }
    out += '>';
    return out;
}

}  // namespace

const common::Regex TAG_RE(R"(<\s*(/?)\s*([a-zA-Z0-9]+)([^>]*)>)");
const common::Regex STYLE_RE(R"(style\s*=\s*(\"[^\"]*\"|\'[^\']*\'))", common::Regex::IGNORECASE);

std::string html_unescape(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    return CHARREF_RE.sub(text, [](const common::Match& m) { return decode_charref(m.group(1)); });
}

std::string clean_style(std::string_view raw) {
    std::string s = common::strip(raw);
    std::size_t a = s.find_first_not_of("\"'");
    std::size_t b = s.find_last_not_of("\"'");
    s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    s = html_unescape(s);

    std::string out;
    std::size_t taken = 0;
    std::size_t pos = 0;
    while (pos <= s.size() && taken < STYLE_MAX_DECLS) {
        std::size_t semi = s.find(';', pos);
        std::string_view decl = std::string_view(s).substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        pos = semi == std::string::npos ? s.size() + 1 : semi + 1;
        auto colon = decl.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = common::lower(common::strip(decl.substr(0, colon)));
        std::string value = fold_space(decl.substr(colon + 1));
        if (!listed(RICH_STYLES, name) || value.empty()) continue;
        std::string_view refused = "()<>\\{}\"'";
        if (name == "font-family") {
            std::replace(value.begin(), value.end(), '"', '\'');
            refused = "()<>\\{}";
        }
        if (value.find_first_of(refused) != std::string::npos) continue;
        if (taken++ > 0) out += ';';
        out += name;
        out += ':';
        out += common::cp_cut(value, STYLE_MAX_VALUE);
    }
    return out;
}

std::string css_value(const Json& value, std::optional<std::size_t> cap) {
    std::string text = fold_space(value.is_string() ? value.get_ref<const std::string&>() : common::text_form(value));
    if (text.find_first_of(CSS_BAD) != std::string::npos) return {};
    std::string low = common::lower(text);
    if (low.find("url") != std::string::npos || low.find("expression") != std::string::npos) return {};
    return cap ? common::cp_cut(text, *cap) : text;
}

}  // namespace detail

std::string sanitize_rich(const Json& html) {
    using namespace detail;
    if (!html.is_string()) return {};
    const std::string& src = html.get_ref<const std::string&>();
    if (common::strip(src).empty()) return {};

    std::string text = src;
    for (const auto& p : dropped_patterns()) {
        text = drop_elements(text, p);
        text = drop_tags(text, p);
    }

    // One pass, left to right: what is written is never scanned again, so nothing removed
    // can join the text around it into a new tag.
    std::string out;
    out.reserve(text.size());
    const std::size_t last_gt = text.rfind('>');
    const std::size_t last_comment_end = text.rfind("-->");
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t lt = text.find('<', i);
        if (lt == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, lt - i);
        if (text.compare(lt, 4, "<!--") == 0 && last_comment_end != std::string::npos &&
            last_comment_end >= lt + 4) {
            i = text.find("-->", lt + 4) + 3;
            continue;
        }
        if (last_gt != std::string::npos && last_gt > lt) {
            if (auto m = TAG_RE.match(text, lt)) {
                out += keep(*m);
                i = m->end();
                continue;
            }
        }
        out += "&lt;";
        i = lt + 1;
    }

    if (common::cp_length(out) > RICH_MAX) {
        out = common::cp_cut(out, RICH_MAX);
        // A tag cut in two is dropped whole.
        std::size_t lt = out.rfind('<');
        if (lt != std::string::npos && out.find('>', lt) == std::string::npos) out.resize(lt);
    }
    return out;
}

}  // namespace sheetlayout
