// Cleaning of template markup: rich text, its style attributes, and single CSS values.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <vector>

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

// The markup patterns are matched by hand: each position is looked at a bounded number of
// times, so cleaning stays linear however the text is built (a regex run per "<" would look
// at the whole text each time, and white space between "<" and a name made it backtrack).
constexpr std::size_t NONE = std::string::npos;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The code point at i, read inline when it is ASCII (most are, and this runs at every "<").
inline char32_t code_point_at(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    return common::next_code_point(s, i);
}

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        std::size_t j = i;
        if (!common::is_space(code_point_at(s, j))) break;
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
        if (i >= s.size() || !same_letter(code_point_at(s, i), letter)) return NONE;
    }
    return i;
}

// "\b" after a name: no letter, digit or "_" follows.
bool word_ends(std::string_view s, std::size_t i) {
    if (i >= s.size()) return true;
    char32_t c = code_point_at(s, i);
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

// Whether a tag read from an earlier "<" can go on through this byte: white space, "/", a letter,
// a byte of a character beyond ASCII (a superset). Any other byte ends every such read.
bool passable(unsigned char c) {
    return c >= 0x80 || c <= 0x20 || c == '/' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Most "<" are ruled out by the byte after them: it must start white space, "/" or the first
// letter of a dropped name (s, i, o, e, l, or the long s, Kelvin sign and Turkish i's).
inline bool may_start_dropped_tag(unsigned char next) {
    unsigned char c = next | 0x20;
    if (c >= 'a' && c <= 'z') return c == 's' || c == 'i' || c == 'o' || c == 'e' || c == 'l';
    return passable(next);
}

// Whether a tag of one of the dropped elements starts at lt (`<\s*/?\s*NAME\b`): the name's index
// (no name begins another), or -1.
int dropped_tag_at(std::string_view s, std::size_t lt) {
    if (lt + 1 >= s.size() || !may_start_dropped_tag(static_cast<unsigned char>(s[lt + 1]))) return -1;
    std::size_t i = skip_space(s, lt + 1);
    if (i < s.size() && s[i] == '/') i = skip_space(s, i + 1);
    for (std::size_t k = 0; k < DROPPED_ELEMENTS.size(); ++k)
        if (std::size_t end = name_at(s, i, DROPPED_ELEMENTS[k]); end != NONE && word_ends(s, end))
            return static_cast<int>(k);
    return -1;
}

// The text under removal, with the places of the "<" where a tag of a dropped element starts.
// Every match of the removal patterns begins at one of them, so each removal step visits these
// rather than every "<"; only a removal can make new ones, where it joins the text around it.
struct Spot {
    std::size_t at;
    int name;  // index in DROPPED_ELEMENTS
};
struct Marked {
    std::string text;
    std::vector<Spot> tags;
};

Marked mark(std::string text) {
    Marked m{std::move(text), {}};
    const std::size_t size = m.text.size();
    for (std::size_t lt = 0; lt < size; ++lt)
        if (m.text[lt] == '<' && lt + 1 < size && may_start_dropped_tag(static_cast<unsigned char>(m.text[lt + 1])))
            if (int name = dropped_tag_at(m.text, lt); name >= 0) m.tags.push_back({lt, name});
    return m;
}

// Removes the sorted, disjoint ranges `cuts`. A "<" whose tag was read up to the end of a kept
// piece is read again in the joined text; every other place keeps its answer.
void remove(Marked& m, const std::vector<std::pair<std::size_t, std::size_t>>& cuts) {
    if (cuts.empty()) return;
    const std::string& text = m.text;
    std::string out;
    out.reserve(text.size());
    std::vector<Spot> tags;
    std::vector<std::size_t> again;
    std::size_t k = 0;
    auto keep_piece = [&](std::size_t a, std::size_t b, bool joined) {
        const std::size_t shift = out.size() - a;
        for (; k < m.tags.size() && m.tags[k].at < b; ++k)
            if (m.tags[k].at >= a) tags.push_back({m.tags[k].at + shift, m.tags[k].name});
        out.append(text, a, b - a);
        if (!joined) return;
        std::size_t q = b;
        while (q > a && text[q - 1] != '<' && passable(static_cast<unsigned char>(text[q - 1]))) --q;
        if (q > a && text[q - 1] == '<') {
            if (!tags.empty() && tags.back().at == q - 1 + shift) tags.pop_back();
            again.push_back(q - 1 + shift);
        }
    };
    std::size_t copied = 0;
    for (auto [from, to] : cuts) {
        keep_piece(copied, from, true);
        copied = to;
    }
    keep_piece(copied, text.size(), false);
    std::size_t before = tags.size();
    for (std::size_t lt : again)
        if (int name = dropped_tag_at(out, lt); name >= 0) tags.push_back({lt, name});
    std::inplace_merge(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(before), tags.end(),
                       [](const Spot& x, const Spot& y) { return x.at < y.at; });
    m.text = std::move(out);
    m.tags = std::move(tags);
}

// Removes each element from its opening to the first closing tag after it. Once an opening
// finds no closing tag, no later one can: the scan stops there.
void drop_elements(Marked& m, int index) {
    const std::string_view name = DROPPED_ELEMENTS[static_cast<std::size_t>(index)];
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    const auto& tags = m.tags;
    std::size_t k = 0, pos = 0;
    for (;;) {
        std::size_t lt = NONE, open_end = NONE;
        for (; k < tags.size(); ++k)
            if (tags[k].name == index && tags[k].at >= pos && (open_end = opening_at(m.text, tags[k].at, name)) != NONE) {
                lt = tags[k++].at;
                break;
            }
        if (lt == NONE) break;
        std::size_t close_end = NONE;
        for (; k < tags.size(); ++k)
            if (tags[k].name == index && tags[k].at >= open_end &&
                (close_end = closing_at(m.text, tags[k].at, name)) != NONE) {
                ++k;
                break;
            }
        if (close_end == NONE) break;
        cuts.emplace_back(lt, close_end);
        pos = close_end;
    }
    remove(m, cuts);
}

// Removes each remaining single tag of the name, through its first ">".
void drop_tags(Marked& m, int index) {
    const std::string_view name = DROPPED_ELEMENTS[static_cast<std::size_t>(index)];
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    std::size_t pos = 0;
    for (const Spot& spot : m.tags) {
        const std::size_t lt = spot.at;
        if (spot.name != index || lt < pos) continue;
        std::size_t end = any_tag_at(m.text, lt, name);
        if (end == NONE) continue;
        std::size_t gt = m.text.find('>', end);
        if (gt == NONE) break;
        cuts.emplace_back(lt, gt + 1);
        pos = gt + 1;
    }
    remove(m, cuts);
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

const common::Regex TAG_RE(R"(<\s*(/?)\s*([a-zA-Z0-9]+)([^>]*)>)");
const common::Regex STYLE_RE(R"(style\s*=\s*(\"[^\"]*\"|\'[^\']*\'))", common::Regex::IGNORECASE);

// Each reference as `&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[^\t\n\f <&#;]{1,32};?)` finds it, read by hand
// so that a text full of "&" takes one pass.
std::string html_unescape(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    for (;;) {
        std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) break;
        out.append(text, i, amp - i);
        std::size_t j = amp + 1, end = j;
        if (j < text.size() && text[j] == '#') {
            std::size_t k = j + 1;
            bool hex = k < text.size() && (text[k] == 'x' || text[k] == 'X');
            std::size_t d = hex ? k + 1 : k;
            end = d;
            while (end < text.size() && (hex ? is_hex(text[end]) : is_digit(text[end]))) ++end;
            if (end == d) end = j;  // no digits: not a reference
        } else {
            for (int count = 0; end < text.size() && count < 32; ++count) {
                std::size_t next = end;
                char32_t c = common::next_code_point(text, next);
                if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';')
                    break;
                end = next;
            }
        }
        if (end == j) {
            out += '&';
            i = j;
            continue;
        }
        if (end < text.size() && text[end] == ';') ++end;
        out += decode_charref(text.substr(j, end - j));
        i = end;
    }
    out.append(text, i, std::string_view::npos);
    return out;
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
        std::string value = common::collapse_space(decl.substr(colon + 1));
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
        // A cut can end on a blank, which a second cleaning would remove.
        out += common::rstrip(common::cp_cut(value, STYLE_MAX_VALUE));
    }
    return out;
}

std::string css_value(const Json& value, std::optional<std::size_t> cap) {
    std::string text = common::collapse_space(
        common::valid_utf8(value.is_string() ? value.get_ref<const std::string&>() : common::text_form(value)));
    if (text.find_first_of(CSS_BAD) != std::string::npos) return {};
    std::string low = common::lower(text);
    if (low.find("url") != std::string::npos || low.find("expression") != std::string::npos) return {};
    // Cut, then trimmed once more: a value cleaned twice stays as it is.
    return cap ? common::rstrip(common::cp_cut(text, *cap)) : text;
}

namespace {

// Elements that have no content and no closing tag: a closing tag of one closes nothing
// ("</br>" even reads as a line break), so it stays as it is.
constexpr std::array<std::string_view, 14> VOID_ELEMENTS = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr"};

bool tag_name_char(char c) {
    return c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r';
}

}  // namespace

// Reads the cleaner's output, which holds no "<" but those of its tags "<name>",
// "<name style=...>" (with "<" and ">" escaped in the value) and "</name>": a tag runs from
// "<" to the next ">".
//
// The open elements are tracked as a browser's parser tracks them, as far as that decides
// which element a closing tag closes: a browser closes the open elements up to the one a
// closing tag names, a list item closes the open list item it meets before a list (looking
// past the block's own element when there is none in the text), and a paragraph, block, list
// or list item closes an open paragraph with whatever is open inside it. All are written out
// here, so that what a browser closes by itself and what this keeps open stay the same: a
// closing tag of an element the browser has already closed would otherwise close the element
// around the text. An element passed over in the stack of open ones is closed there and then,
// so the work stays linear in the text.
std::string close_rich(std::string_view html) {
    std::vector<std::string> open;  // innermost last
    std::map<std::string, std::size_t, std::less<>> opened;  // how many of each name are open
    std::vector<std::size_t> lists;                           // places of the open li, ul and ol
    std::string out;
    std::size_t copied = 0;
    auto write_to = [&](std::size_t end) {
        out.append(html, copied, end - copied);
        copied = end;
    };
    auto listing = [](std::string_view name) { return name == "li" || name == "ul" || name == "ol"; };
    // The kept elements whose start closes an open paragraph.
    auto closes_p = [](std::string_view name) {
        return name == "p" || name == "div" || name == "ul" || name == "ol" || name == "li";
    };
    auto push = [&](std::string name) {
        ++opened[name];
        if (listing(name)) lists.push_back(open.size());
        open.push_back(std::move(name));
    };
    auto pop = [&] {
        --opened[open.back()];
        if (listing(open.back())) lists.pop_back();
        open.pop_back();
    };
    auto is_open = [&](std::string_view name) {
        auto it = opened.find(name);
        return it != opened.end() && it->second > 0;
    };
    auto close_down_to = [&](std::size_t depth) {
        while (open.size() > depth) {
            out += "</";
            out += open.back();
            out += '>';
            pop();
        }
    };
    // The open paragraph (there is at most one) and what is open inside it.
    auto close_paragraph = [&] {
        if (!is_open("p")) return;
        auto it = std::find(open.rbegin(), open.rend(), "p");
        close_down_to(static_cast<std::size_t>(open.rend() - it) - 1);
    };
    for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
        std::size_t i = lt + 1;
        const bool closing = i < html.size() && html[i] == '/';
        if (closing) ++i;
        if (i >= html.size() || !((html[i] | 0x20) >= 'a' && (html[i] | 0x20) <= 'z')) continue;
        std::size_t n = i;
        while (n < html.size() && tag_name_char(html[n])) ++n;
        const std::size_t gt = html.find('>', n);
        if (gt == std::string_view::npos) break;
        const std::string name = ascii_lower(html.substr(i, n - i));
        if (listed(VOID_ELEMENTS, name)) {
            lt = gt;
            continue;
        }
        write_to(lt);
        if (closing) {
            if (!is_open(name)) {
                copied = gt + 1;  // closes nothing in the text: dropped
            } else {
                auto it = std::find(open.rbegin(), open.rend(), name);
                close_down_to(static_cast<std::size_t>(open.rend() - it));
                write_to(gt + 1);
                pop();
            }
        } else if (name == "li") {
            if (lists.empty()) {
                copied = gt + 1;  // a list item outside any list would look for one outside the text
            } else {
                if (open[lists.back()] == "li") close_down_to(lists.back());
                close_paragraph();
                write_to(gt + 1);
                push(name);
            }
        } else {
            if (closes_p(name)) close_paragraph();
            write_to(gt + 1);
            push(name);
        }
        lt = gt;
    }
    write_to(html.size());
    close_down_to(0);
    return out;
}

std::string printed_rich(const Json& rich) { return close_rich(sanitize_rich(rich)); }

}  // namespace detail

std::string sanitize_rich(const Json& html) {
    using namespace detail;
    if (!html.is_string()) return {};
    // Invalid UTF-8 reads as U+FFFD throughout, so it never reaches the page.
    std::string text = common::valid_utf8(html.get_ref<const std::string&>());
    if (skip_space(text, 0) == text.size()) return {};

    Marked marked = mark(std::move(text));
    for (int name = 0; name < static_cast<int>(DROPPED_ELEMENTS.size()); ++name) {
        if (marked.tags.empty()) break;
        drop_elements(marked, name);
        drop_tags(marked, name);
    }
    text = std::move(marked.text);

    // One pass, left to right: what is written is never scanned again, so nothing removed
    // can join the text around it into a new tag. The result keeps its first RICH_MAX
    // characters, so the pass stops once it has written more.
    std::string out;
    out.reserve(std::min(text.size(), 4 * RICH_MAX));
    std::size_t chars = 0;  // in `out`
    auto write = [&](std::string_view piece) {
        out.append(piece);
        for (char c : piece) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    };
    // The last "-->", looked for only once a "<!--" is met (a byte loop: rfind compares at
    // every place).
    std::size_t last_comment_end = NONE;
    bool comment_end_known = false;
    auto comment_end = [&] {
        if (!comment_end_known) {
            comment_end_known = true;
            for (std::size_t p = text.size(); p >= 3; --p)
                if (text[p - 1] == '>' && text[p - 2] == '-' && text[p - 3] == '-') {
                    last_comment_end = p - 3;
                    break;
                }
        }
        return last_comment_end;
    };
    std::size_t gt = NONE;
    bool no_gt = false;
    std::size_t i = 0;
    const std::string_view view = text;
    while (i < text.size() && chars <= RICH_MAX) {
        std::size_t lt = text[i] == '<' ? i : text.find('<', i);
        if (lt == std::string::npos) {
            write(view.substr(i));
            break;
        }
        if (lt > i) write(view.substr(i, lt - i));
        i = lt + 1;
        // No tag and no comment can start here: the common case of a stray "<".
        if (i < text.size() && text[i] != '!' && !passable(static_cast<unsigned char>(text[i])) &&
            !(text[i] >= '0' && text[i] <= '9')) {
            out.append("&lt;", 4);
            chars += 4;
            continue;
        }
        if (text.compare(lt, 4, "<!--") == 0 && comment_end() != NONE && comment_end() >= lt + 4) {
            i = text.find("-->", lt + 4) + 3;
            continue;
        }
        if (auto m = tag_at(text, lt, gt, no_gt)) {
            write(keep(*m));
            i = m->end;
            continue;
        }
        write("&lt;");
    }

    if (chars > RICH_MAX) {
        out = common::cp_cut(out, RICH_MAX);
        // A tag cut in two is dropped whole.
        std::size_t lt = out.rfind('<');
        if (lt != std::string::npos && out.find('>', lt) == std::string::npos) out.resize(lt);
    }
    // What is left blank (dropped tags, a cut tag) is blank text, which cleans to "": cleaning
    // the result again must not change it.
    if (skip_space(out, 0) == out.size()) return {};
    return out;
}

}  // namespace sheetlayout
