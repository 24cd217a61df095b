// The rich-text cleaner as it was before it learnt to visit only the tags of dropped elements
// and to stop at the length it keeps: one scan of the whole text per dropped element and kind.
// Kept as it was, as the oracle of the faster one.
#include "tests/sheetlayout/richtext_reference.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "common/text.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout::reference {

using common::Json;
using detail::clean_style;
using detail::RICH_TAGS;
using detail::STYLE_RE;

namespace {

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

// The markup patterns are matched by hand: each position is looked at a bounded number of
// times, so cleaning stays linear however the text is built (a regex run per "<" would look
// at the whole text each time, and white space between "<" and a name made it backtrack).
constexpr std::size_t NONE = std::string::npos;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        std::size_t j = i;
        if (!common::is_space(common::next_code_point(s, j))) break;
        i = j;
    }
    return i;
}

// One letter of an element name in any case, with the case folding of the reference patterns
// (the long s, the Kelvin sign and the Turkish i's fold onto ASCII letters).
bool same_letter(char32_t c, char letter) {
    if (c < 0x80) return (c | 0x20) == static_cast<char32_t>(letter);
    switch (letter) {
        case 's': return c == 0x17F;
        case 'k': return c == 0x212A;
        case 'i': return c == 0x130 || c == 0x131;
        default: return false;
    }
}

// The end of `name` read at i in any case, or NONE.
std::size_t name_at(std::string_view s, std::size_t i, std::string_view name) {
    for (char letter : name) {
        if (i >= s.size() || !same_letter(common::next_code_point(s, i), letter)) return NONE;
    }
    return i;
}

// "\b" after a name: no letter, digit or "_" follows.
bool word_ends(std::string_view s, std::size_t i) {
    if (i >= s.size()) return true;
    char32_t c = common::next_code_point(s, i);
    return c != '_' && !common::is_alnum(c);
}

// `<\s*NAME\b` at lt: the end of the match, or NONE.
std::size_t opening_at(std::string_view s, std::size_t lt, std::string_view name) {
    std::size_t i = name_at(s, skip_space(s, lt + 1), name);
    return i != NONE && word_ends(s, i) ? i : NONE;
}

// `<\s*/\s*NAME\s*>` at lt: the end of the match, or NONE.
std::size_t closing_at(std::string_view s, std::size_t lt, std::string_view name) {
    std::size_t i = skip_space(s, lt + 1);
    if (i >= s.size() || s[i] != '/') return NONE;
    i = name_at(s, skip_space(s, i + 1), name);
    if (i == NONE) return NONE;
    i = skip_space(s, i);
    return i < s.size() && s[i] == '>' ? i + 1 : NONE;
}

// `<\s*/?\s*NAME\b` at lt (the start of a single tag of the name): its end, or NONE.
std::size_t any_tag_at(std::string_view s, std::size_t lt, std::string_view name) {
    std::size_t i = skip_space(s, lt + 1);
    if (i < s.size() && s[i] == '/') i = skip_space(s, i + 1);
    i = name_at(s, i, name);
    return i != NONE && word_ends(s, i) ? i : NONE;
}

// The first "<" at or after `from` where `at` matches: its position and the match's end.
template <class At>
std::pair<std::size_t, std::size_t> find_at(std::string_view s, std::size_t from, std::string_view name, At at) {
    for (std::size_t lt = s.find('<', from); lt != NONE; lt = s.find('<', lt + 1))
        if (std::size_t end = at(s, lt, name); end != NONE) return {lt, end};
    return {NONE, NONE};
}

// Removes each element from its opening to the first closing tag after it. Once an opening
// finds no closing tag, no later one can: the scan stops there.
std::string drop_elements(const std::string& text, std::string_view name) {
    std::string out;
    std::size_t pos = 0, copied = 0;
    for (;;) {
        auto [lt, open_end] = find_at(text, pos, name, opening_at);
        if (lt == NONE) break;
        auto [close, close_end] = find_at(text, open_end, name, closing_at);
        if (close == NONE) break;
        out.append(text, copied, lt - copied);
        copied = pos = close_end;
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

// Removes each remaining single tag of the name, through its first ">".
std::string drop_tags(const std::string& text, std::string_view name) {
    std::string out;
    std::size_t pos = 0, copied = 0;
    for (;;) {
        auto [lt, end] = find_at(text, pos, name, any_tag_at);
        if (lt == NONE) break;
        auto gt = text.find('>', end);
        if (gt == NONE) break;
        out.append(text, copied, lt - copied);
        copied = pos = gt + 1;
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

// A match of TAG_RE at a "<": closing slash, element name, the attributes up to the first ">".
struct Tag {
    bool closing;
    std::string_view name;
    std::string_view attrs;
    std::size_t end;  // after the ">"
};

// TAG_RE anchored at lt. `gt` caches the first ">" at or after some earlier place (NONE once
// there is none left), so the text is searched for ">" once in all.
std::optional<Tag> tag_at(std::string_view s, std::size_t lt, std::size_t& gt, bool& no_gt) {
    std::size_t i = skip_space(s, lt + 1);
    bool closing = i < s.size() && s[i] == '/';
    if (closing) i = skip_space(s, i + 1);
    std::size_t n = i;
    while (n < s.size() && is_ascii_alnum(s[n])) ++n;
    if (n == i || no_gt) return std::nullopt;
    if (gt == NONE || gt < n) {
        gt = s.find('>', n);
        if (gt == NONE) {
            no_gt = true;
            return std::nullopt;
        }
    }
    return Tag{closing, s.substr(i, n - i), s.substr(n, gt - n), gt + 1};
}

// One matched tag as the cleaner writes it: a listed element with at most a cleaned style.
std::string keep(const Tag& m) {
    std::string name = ascii_lower(m.name);
    if (!listed(RICH_TAGS, name)) return {};
    if (m.closing) return "</" + name + ">";
    std::string style;
    std::string_view attrs = m.attrs;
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

std::string sanitize_rich(const Json& html) {
    if (!html.is_string()) return {};
    // Invalid UTF-8 reads as U+FFFD throughout, so it never reaches the page.
    std::string text = common::valid_utf8(html.get_ref<const std::string&>());
    if (common::strip(text).empty()) return {};

    for (auto name : DROPPED_ELEMENTS) {
        text = drop_elements(text, name);
        text = drop_tags(text, name);
    }

    // One pass, left to right: what is written is never scanned again, so nothing removed
    // can join the text around it into a new tag.
    std::string out;
    out.reserve(text.size());
    const std::size_t last_comment_end = text.rfind("-->");
    std::size_t gt = NONE;
    bool no_gt = false;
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
        if (auto m = tag_at(text, lt, gt, no_gt)) {
            out += keep(*m);
            i = m->end;
            continue;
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
    // What is left blank (dropped tags, a cut tag) is blank text, which cleans to "": cleaning
    // the result again must not change it.
    if (common::strip(out).empty()) return {};
    return out;
}

}  // namespace sheetlayout::reference
