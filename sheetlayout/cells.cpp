// Cell scanning of rendered blocks, and the template's cell overrides and merges laid over them.
//
// The markup read here is the renderers' own (tags and attributes are ASCII; every "<" of a
// value is escaped), read with the patterns
//   row      <tr(\s[^>]*)?>(.*?)</tr>                                (case-insensitive, dot-all)
//   cell     <(t[dh])(\s[^>]*)?>(.*?)</\1>                            (case-insensitive, dot-all)
//   anchor   \bdata-a\s*=\s*(?:"([^"]*)"|'([^']*)')                   (case-insensitive)
//   line     <(span|div)(\s[^>]*\bdata-a\s*=\s*(?:"[^"]*"|'[^']*')[^>]*)>
//   colspan  \bcolspan\s*=\s*["']?\s*(\d+)      (rowspan alike)
//   nesting  <NAME\b and </NAME\s*>
//   span     \s*\bNAME\s*=\s*("[^"]*"|'[^']*'|\d+)
//   style    style\s*=\s*("[^"]*"|'[^']*')
// They are matched by hand with the same results, so a long block (a flow of many domain
// tables, a tag without its end) is read in one pass instead of being searched again from
// every "<". \s, \d and \b are Unicode-aware; letter case is folded in ASCII.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout::detail {

namespace {

constexpr std::size_t NONE = std::string_view::npos;

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` (lower case) at i in any letter case.
bool word_at(std::string_view s, std::size_t i, std::string_view word) {
    if (i + word.size() > s.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower_ascii(s[i + k]) != word[k]) return false;
    return true;
}

// The first place at or after `from` where `word` (lower case, starting with a character
// that has no case) stands in any letter case.
std::size_t find_word(std::string_view s, std::string_view word, std::size_t from) {
    for (std::size_t i = s.find(word[0], from); i != NONE; i = s.find(word[0], i + 1))
        if (word_at(s, i, word)) return i;
    return NONE;
}

// The first place of `word` (lower-case ASCII, starting with a letter) in any letter case. `c | 0x20` folds exactly the two cases of an ASCII letter onto its lower case.
std::size_t find_word_ci(std::string_view s, std::string_view word, std::size_t from) {
    const char first = word[0];
    const std::size_t n = word.size();
    for (std::size_t i = from; i + n <= s.size(); ++i) {
        if ((s[i] | 0x20) != first) continue;
        if (word_at(s, i, word)) return i;
    }
    return NONE;
}

// Every place of `word` (lower case, starting with a letter) in any letter case, in one pass.
std::vector<std::size_t> all_words_ci(std::string_view s, std::string_view word) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i + word.size() <= s.size(); ++i)
        if (lower_ascii(s[i]) == word[0] && word_at(s, i, word)) out.push_back(i);
    return out;
}

// The length of the white-space character at i, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) ? 1 : 0;
    std::size_t j = i;
    return common::is_space(common::next_code_point(s, j)) ? j - i : 0;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (std::size_t n = space_at(s, i)) i += n;
    return i;
}

// The start of the code point that ends just before i.
std::size_t prev_start(std::string_view s, std::size_t i) {
    std::size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && i - j < 4) --j;
    return j;
}

bool word_char(char32_t c) { return c == U'_' || common::is_alnum(c); }

// \b before a word character at i: nothing or a non-word character precedes it.
bool boundary_before(std::string_view s, std::size_t i) {
    if (i == 0) return true;
    std::size_t j = prev_start(s, i);
    return !word_char(common::next_code_point(s, j));
}

// \b after a word that ends at i.
bool boundary_after(std::string_view s, std::size_t i) {
    if (i >= s.size()) return true;
    return !word_char(common::next_code_point(s, i));
}

// `\s*=\s*` then a quoted value at i: the value's range (without quotes) and the end after
// its closing quote, or nothing.
struct Quoted {
    std::size_t open, close;  // positions of the two quotes
};
std::optional<Quoted> equals_quoted(std::string_view s, std::size_t i) {
    i = skip_space(s, i);
    if (i >= s.size() || s[i] != '=') return std::nullopt;
    i = skip_space(s, i + 1);
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return std::nullopt;
    std::size_t close = s.find(s[i], i + 1);
    if (close == NONE) return std::nullopt;
    return Quoted{i, close};
}

// The anchor of an attribute text: the first data-a attribute's quoted value.
std::string_view anchor_of(std::string_view attrs) {
    for (std::size_t q = find_word_ci(attrs, "data-a", 0); q != NONE; q = find_word_ci(attrs, "data-a", q + 1)) {
        if (!boundary_before(attrs, q)) continue;
        if (auto v = equals_quoted(attrs, q + 6)) return attrs.substr(v->open + 1, v->close - v->open - 1);
    }
    return {};
}

// The digits of the first `\bNAME\s*=\s*["']?\s*(\d+)`.
std::optional<std::string_view> span_digits(std::string_view attrs, std::string_view name) {
    for (std::size_t q = find_word_ci(attrs, name, 0); q != NONE; q = find_word_ci(attrs, name, q + 1)) {
        if (!boundary_before(attrs, q)) continue;
        std::size_t i = skip_space(attrs, q + name.size());
        if (i >= attrs.size() || attrs[i] != '=') continue;
        i = skip_space(attrs, i + 1);
        if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) i = skip_space(attrs, i + 1);
        std::size_t d = i;
        while (d < attrs.size()) {
            std::size_t j = d;
            if (!common::is_decimal(common::next_code_point(attrs, j))) break;
            d = j;
        }
        if (d > i) return attrs.substr(i, d - i);
    }
    return std::nullopt;
}

// An opening tag's name at lt+1 and its attribute text: `NAME(\s[^>]*)?>`. `gt` is a cached
// first ">" at or after some earlier place (NONE: none is left).
struct Opening {
    std::size_t attrs, gt;  // the attribute text is [attrs, gt)
};
std::optional<Opening> opening_after_name(std::string_view s, std::size_t name_end, std::size_t& gt) {
    if (name_end < s.size() && s[name_end] == '>') return Opening{name_end, name_end};
    if (!space_at(s, name_end)) return std::nullopt;
    if (gt != NONE && gt < name_end) gt = s.find('>', name_end);
    if (gt == NONE) return std::nullopt;
    return Opening{name_end, gt};
}

std::string decimal(std::int64_t n) { return std::to_string(n); }

void append_decimal(std::string& out, std::int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

namespace {

// Whether `word` (lower-case ASCII letters) stands in `s` in any letter case. Written as the
// renderers write it, it is found by one exact search; only a text holding one of its letters
// in upper case needs the letter-by-letter one.
bool contains_ci(std::string_view s, std::string_view word) {
    if (s.find(word) != NONE) return true;
    for (char c : word)
        if (s.find(static_cast<char>(c - 'a' + 'A')) != NONE) return find_word_ci(s, word, 0) != NONE;
    return false;
}

}  // namespace

std::pair<int, int> spans_of(std::string_view attrs) {
    if (attrs.empty() || !contains_ci(attrs, "span")) return {1, 1};
    auto read = [&](std::string_view name) {
        auto digits = span_digits(attrs, name);
        if (!digits) return 1;
        auto n = common::parse_int(*digits);
        if (!n) return 1;
        return static_cast<int>(std::clamp<long long>(*n, 1, 64));
    };
    return {read("colspan"), read("rowspan")};
}

std::vector<ScannedCell> scan_cells(std::string_view inner, bool anchors) {
    std::vector<ScannedCell> out;
    out.reserve(inner.size() / 64);
    std::unordered_map<std::int64_t, std::int64_t> held;  // column -> further rows it is held for
    std::int64_t ordinal = 0, row_no = 0;
    std::size_t gt = 0, pos = 0;
    for (;;) {
        std::size_t lt = find_word(inner, "<tr", pos);
        if (lt == NONE) break;
        auto open = opening_after_name(inner, lt + 3, gt);
        if (!open) {
            if (gt == NONE) break;  // no ">" is left: no row can open
            pos = lt + 1;
            continue;
        }
        const std::size_t row_start = open->gt + 1;
        const std::size_t close = find_word(inner, "</tr>", row_start);
        if (close == NONE) break;  // no later row can be closed either
        const std::string_view row = inner.substr(row_start, close - row_start);
        pos = close + 5;

        std::int64_t col = 0;
        struct Carry {
            std::int64_t col;
            int cs, rs;
        };
        std::vector<Carry> carry;
        bool unclosed[2] = {false, false};  // no "</td>" / "</th>" is left
        std::size_t cgt = 0, cpos = 0;
        for (;;) {
            std::size_t c = row.find('<', cpos);
            if (c == NONE) break;
            if (c + 2 >= row.size() || lower_ascii(row[c + 1]) != 't' ||
                (lower_ascii(row[c + 2]) != 'd' && lower_ascii(row[c + 2]) != 'h')) {
                cpos = c + 1;
                continue;
            }
            const int kind = lower_ascii(row[c + 2]) == 'd' ? 0 : 1;
            auto cell = opening_after_name(row, c + 3, cgt);
            if (!cell) {
                if (cgt == NONE) break;
                cpos = c + 1;
                continue;
            }
            if (unclosed[kind]) {
                cpos = c + 1;
                continue;
            }
            const std::size_t body = cell->gt + 1;
            const std::size_t end = find_word(row, kind == 0 ? "</td>" : "</th>", body);
            if (end == NONE) {
                unclosed[kind] = true;
                cpos = c + 1;
                continue;
            }
            ScannedCell rec;
            rec.attrs = row.substr(cell->attrs, cell->gt - cell->attrs);
            while (true) {
                auto it = held.find(col);
                if (it == held.end() || it->second <= 0) break;
                ++col;
            }
            auto [cs, rs] = spans_of(rec.attrs);
            if (anchors && rec.attrs.find("data-a") != NONE) rec.anchor = anchor_of(rec.attrs);
            rec.ord = ordinal;
            rec.row = row_no;
            rec.col = col;
            rec.cs = rec.cs0 = cs;
            rec.rs = rec.rs0 = rs;
            rec.tag = row.substr(c + 1, 2);
            rec.body = row.substr(body, end - body);
            rec.lo = row_start + c;
            rec.hi = row_start + end + 5;
            out.push_back(rec);
            ++ordinal;
            if (rs > 1) carry.push_back({col, cs, rs});
            col += cs;
            cpos = end + 5;
        }
        for (auto it = held.begin(); it != held.end();) {
            if (--it->second <= 0)
                it = held.erase(it);
            else
                ++it;
        }
        for (const auto& k : carry)
            for (std::int64_t x = k.col; x < k.col + k.cs; ++x) held[x] = k.rs - 1;
        ++row_no;
    }
    return out;
}

std::vector<ScannedCell> scan_lines(std::string_view inner) {
    std::vector<ScannedCell> out;
    // Every "data-a" of the text, once, so that each opening tag finds its candidates quickly.
    const std::vector<std::size_t> marks = all_words_ci(inner, "data-a");
    if (marks.empty()) return out;

    // The next ">" and the next quotes after a place, found once each as the search moves on.
    auto next_of = [&](char ch, std::size_t from, std::size_t& cache_at, std::size_t& cache) {
        if (cache_at == NONE || from < cache_at || (cache != NONE && from > cache)) {
            cache = inner.find(ch, from);
            cache_at = from;
        }
        return cache;
    };
    std::size_t gt_at = NONE, gt = NONE;

    // `<(span|div)(\s[^>]*\bdata-a\s*=\s*(?:"[^"]*"|'[^']*')[^>]*)>` at lt.
    struct LineOpen {
        std::string_view name;
        std::size_t attrs, gt;
    };
    auto line_at = [&](std::size_t lt) -> std::optional<LineOpen> {
        std::string_view name;
        if (word_at(inner, lt + 1, "span")) name = inner.substr(lt + 1, 4);
        else if (word_at(inner, lt + 1, "div")) name = inner.substr(lt + 1, 3);
        else return std::nullopt;
        const std::size_t p = lt + 1 + name.size();
        const std::size_t ws = space_at(inner, p);
        if (!ws) return std::nullopt;
        const std::size_t first_gt = next_of('>', p + ws, gt_at, gt);
        const std::size_t region_end = first_gt == NONE ? inner.size() : first_gt;
        // The greedy [^>]* tries the last data-a before the first ">" first.
        auto hi = std::upper_bound(marks.begin(), marks.end(), region_end);
        auto lo = std::lower_bound(marks.begin(), marks.end(), p + ws);
        for (auto it = hi; it != lo;) {
            const std::size_t q = *--it;
            if (q + 6 > region_end || !boundary_before(inner, q)) continue;
            auto v = equals_quoted(inner, q + 6);
            if (!v) continue;
            const std::size_t end_gt = inner.find('>', v->close + 1);
            if (end_gt == NONE) continue;
            return LineOpen{name, p, end_gt};
        }
        return std::nullopt;
    };

    struct Nesting {
        std::size_t open_at = NONE, open = NONE, close_at = NONE, close = NONE, close_end = NONE;
    };
    Nesting caches[2];  // span, div
    auto next_open = [&](Nesting& n, std::string_view name, std::size_t from) {
        if (n.open_at == NONE || from < n.open_at || (n.open != NONE && from > n.open)) {
            n.open_at = from;
            n.open = NONE;
            for (std::size_t i = inner.find('<', from); i != NONE; i = inner.find('<', i + 1))
                if (word_at(inner, i + 1, name) && boundary_after(inner, i + 1 + name.size())) {
                    n.open = i;
                    break;
                }
        }
        return n.open;
    };
    auto next_close = [&](Nesting& n, std::string_view name, std::size_t from) {
        if (n.close_at == NONE || from < n.close_at || (n.close != NONE && from > n.close)) {
            n.close_at = from;
            n.close = NONE;
            for (std::size_t i = inner.find("</", from); i != NONE; i = inner.find("</", i + 1)) {
                if (!word_at(inner, i + 2, name)) continue;
                std::size_t j = skip_space(inner, i + 2 + name.size());
                if (j < inner.size() && inner[j] == '>') {
                    n.close = i;
                    n.close_end = j + 1;
                    break;
                }
            }
        }
        return n.close;
    };

    std::int64_t ordinal = 0;
    std::size_t pos = 0;
    for (;;) {
        std::optional<LineOpen> m;
        std::size_t lt = inner.find('<', pos);
        for (; lt != NONE; lt = inner.find('<', lt + 1)) {
            if ((m = line_at(lt))) break;
            if (gt == NONE && gt_at != NONE && gt_at <= lt) return out;  // no ">" is left
        }
        if (!m) return out;
        const bool is_span = m->name.size() == 4;
        const std::string_view lname = is_span ? "span" : "div";
        Nesting& nest = caches[is_span ? 0 : 1];
        std::size_t depth = 1, scan = m->gt + 1, body_end = NONE, end = NONE;
        while (depth != 0) {
            const std::size_t o = next_open(nest, lname, scan);
            const std::size_t c = next_close(nest, lname, scan);
            if (c == NONE) break;
            if (o != NONE && o < c) {
                ++depth;
                scan = o + 1 + lname.size();
                continue;
            }
            --depth;
            if (depth == 0) {
                body_end = c;
                end = nest.close_end;
            }
            scan = nest.close_end;
        }
        if (body_end == NONE) return out;
        ScannedCell rec;
        rec.ord = rec.row = ordinal;
        rec.tag = m->name;
        rec.attrs = inner.substr(m->attrs, m->gt - m->attrs);
        rec.body = inner.substr(m->gt + 1, body_end - m->gt - 1);
        rec.anchor = anchor_of(rec.attrs);
        rec.lo = lt;
        rec.hi = end;
        out.push_back(rec);
        ++ordinal;
        pos = end;
    }
}

std::string set_span(std::string_view attrs, std::string_view name, std::optional<std::int64_t> n) {
    std::string out;
    bool cut = false;
    for (std::size_t q = find_word_ci(attrs, name, 0); q != NONE && !cut; q = find_word_ci(attrs, name, q + 1)) {
        if (!boundary_before(attrs, q)) continue;
        std::size_t i = skip_space(attrs, q + name.size());
        if (i >= attrs.size() || attrs[i] != '=') continue;
        i = skip_space(attrs, i + 1);
        std::size_t end = NONE;
        if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
            std::size_t close = attrs.find(attrs[i], i + 1);
            if (close != NONE) end = close + 1;
        } else {
            std::size_t d = i;
            while (d < attrs.size()) {
                std::size_t j = d;
                if (!common::is_decimal(common::next_code_point(attrs, j))) break;
                d = j;
            }
            if (d > i) end = d;
        }
        if (end == NONE) continue;
        // The blanks before the name go with it.
        std::size_t start = q;
        while (start > 0) {
            std::size_t j = prev_start(attrs, start);
            if (space_at(attrs, j) != start - j) break;
            start = j;
        }
        out.append(attrs.substr(0, start));
        out.append(attrs.substr(end));
        cut = true;
    }
    if (!cut) out.assign(attrs);
    if (n && *n > 1) {
        out += ' ';
        out += name;
        out += "=\"";
        out += decimal(*n);
        out += '"';
    }
    return out;
}

std::string merge_style(std::string_view attrs, const std::vector<std::string>& css) {
    std::string joined;
    for (std::size_t i = 0; i < css.size(); ++i) {
        if (i) joined += "; ";
        joined += css[i];
    }
    const std::string add = printdocs::detail::escape(joined);
    for (std::size_t q = find_word_ci(attrs, "style", 0); q != NONE; q = find_word_ci(attrs, "style", q + 1)) {
        auto v = equals_quoted(attrs, q + 5);
        if (!v) continue;
        std::string_view quoted = attrs.substr(v->open, v->close - v->open + 1);
        std::size_t a = quoted.find_first_not_of("\"'"), b = quoted.find_last_not_of("\"'");
        std::string old = a == NONE ? std::string() : common::strip(quoted.substr(a, b - a + 1));
        while (!old.empty() && old.back() == ';') old.pop_back();
        old = common::strip(old);
        std::string out(attrs.substr(0, q));
        out += "style=\"";
        if (!old.empty()) {
            out += old;
            out += "; ";
        }
        out += add;
        out += '"';
        out.append(attrs.substr(v->close + 1));
        return out;
    }
    std::string out(attrs);
    out += " style=\"";
    out += add;
    out += '"';
    return out;
}

// ---- overrides and merges ----

namespace {

std::string grid_address(const ScannedCell& rec) { return "r" + decimal(rec.row) + "c" + decimal(rec.col); }

const Json* override_at(const Json& overrides, const std::string& address) {
    if (address.empty()) return nullptr;
    auto it = overrides.find(address);
    return it == overrides.end() ? nullptr : &*it;
}

// A merge's target: its `at` as text, empty for an empty merge or a blank `at`.
std::string target_of(const Json& merge) {
    const Json& at = common::member(merge, "at");
    return common::is_blank(at) ? std::string() : common::text_form(at);
}

// A merge's column or row count: a whole number, 1 when blank or unreadable, at least 1.
std::int64_t count_of(const Json& v) {
    std::int64_t n = 1;
    // Signed or unsigned (as the reader stores every non-negative integer), one bound.
    if (v.is_number_unsigned()) n = static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1u << 20));
    else if (v.is_number_integer()) n = std::min<std::int64_t>(v.get<std::int64_t>(), 1 << 20);
    else if (v.is_number_float()) n = static_cast<std::int64_t>(std::clamp(v.get<double>(), -1e6, 1e6));
    else if (v.is_string()) n = common::parse_int(v.get_ref<const std::string&>()).value_or(1);
    return std::max<std::int64_t>(n, 1);
}

// The same test as a block's size: digits only (at least one) once its first "." is removed.
bool bare_number(std::string_view s) {
    std::string t(s);
    if (auto dot = t.find('.'); dot != std::string::npos) t.erase(dot, 1);
    if (t.empty()) return false;
    for (std::size_t i = 0; i < t.size();)
        if (!common::is_digit(common::next_code_point(t, i))) return false;
    return true;
}

// What a cell address names, read once: an ordinal, a grid position, and always an anchor text.
// Only the forms the renderer writes count ("7", "r2c10"; no leading zeros), as text
// comparison with them would have it.
struct Address {
    std::string_view text;
    std::optional<std::int64_t> ord;
    std::optional<std::pair<std::int64_t, std::int64_t>> rc;
};

std::optional<std::int64_t> canonical_number(std::string_view s) {
    if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

Address parse_address(std::string_view text) {
    Address a{text, canonical_number(text), std::nullopt};
    if (text.size() >= 4 && text[0] == 'r') {
        std::size_t c = text.find('c', 1);
        if (c != std::string_view::npos) {
            auto row = canonical_number(text.substr(1, c - 1));
            auto col = canonical_number(text.substr(c + 1));
            if (row && col) a.rc.emplace(*row, *col);
        }
    }
    return a;
}

bool names(const Address& a, const ScannedCell& rec) {
    return (!rec.anchor.empty() && rec.anchor == a.text) || (a.rc && a.rc->first == rec.row && a.rc->second == rec.col) ||
           (a.ord && *a.ord == rec.ord);
}

// The overrides of one block by the three kinds of address, for one look-up per kind and cell.
class OverrideIndex {
public:
    explicit OverrideIndex(const Json& overrides) {
        for (auto it = overrides.begin(); it != overrides.end(); ++it) {
            Address a = parse_address(it.key());
            const Entry e{&it.key(), &it.value()};
            by_anchor_.emplace(a.text, e);
            if (a.rc) by_grid_.emplace(*a.rc, e);
            if (a.ord) by_ord_.emplace(*a.ord, e);
        }
    }
    struct Entry {
        const std::string* key = nullptr;
        const Json* value = nullptr;
    };
    // The override of the cell's first address that has one: anchor, grid address, ordinal.
    Entry find(const ScannedCell& rec) const {
        if (!rec.anchor.empty())
            if (auto it = by_anchor_.find(rec.anchor); it != by_anchor_.end()) return it->second;
        if (auto it = by_grid_.find({rec.row, rec.col}); it != by_grid_.end()) return it->second;
        if (auto it = by_ord_.find(rec.ord); it != by_ord_.end()) return it->second;
        return {};
    }

private:
    std::unordered_map<std::string_view, Entry> by_anchor_;
    std::map<std::pair<std::int64_t, std::int64_t>, Entry> by_grid_;
    std::unordered_map<std::int64_t, Entry> by_ord_;
};

}  // namespace

Resolved resolve_cell(const ScannedCell& rec, const Json& overrides) {
    const std::string addresses[] = {std::string(rec.anchor), grid_address(rec), decimal(rec.ord)};
    for (const auto& a : addresses)
        if (const Json* got = override_at(overrides, a)) return {got, a};
    return {};
}

void apply_merges(std::vector<ScannedCell>& recs, const Json& merges, std::vector<std::string>* report) {
    if (!merges.is_array() || merges.empty()) return;
    std::set<std::pair<std::int64_t, std::int64_t>> taken;
    for (const Json& merge : merges) {
        const std::string target = target_of(merge);
        // The owner of an address is the first cell that answers to it.
        ScannedCell* found = nullptr;
        if (!target.empty()) {
            const Address a = parse_address(target);
            for (auto& rec : recs)
                if (names(a, rec)) {
                    found = &rec;
                    break;
                }
        }
        if (!found || found->drop) {
            if (report) report->push_back(target);
            continue;
        }
        ScannedCell& owner = *found;
        const std::int64_t cols = count_of(common::member(merge, "cols"));
        const std::int64_t rows = count_of(common::member(merge, "rows"));
        auto inside = [&](std::int64_t r, std::int64_t c) {
            return r >= owner.row && r < owner.row + rows && c >= owner.col && c < owner.col + cols;
        };
        bool clash = false;
        for (std::int64_t r = owner.row; r < owner.row + rows && !clash; ++r)
            for (std::int64_t c = owner.col; c < owner.col + cols && !clash; ++c) clash = taken.count({r, c}) > 0;
        if (clash) {
            // A merge that would overlap an earlier one is left out, and said so.
            if (report) report->push_back(target);
            continue;
        }
        owner.cs = static_cast<int>(cols);
        owner.rs = static_cast<int>(rows);
        for (std::int64_t r = owner.row; r < owner.row + rows; ++r)
            for (std::int64_t c = owner.col; c < owner.col + cols; ++c) taken.emplace(r, c);
        for (auto& rec : recs)
            if (&rec != &owner && !rec.drop && inside(rec.row, rec.col)) rec.drop = true;
    }
}

std::vector<std::string> cell_css(const Json& got) {
    static constexpr std::pair<const char*, const char*> KEYS[] = {
        {"font", "font-family"}, {"style", "font-style"},  {"fill", "background"},      {"ink", "color"},
        {"size", "font-size"},   {"weight", "font-weight"}, {"align", "text-align"},     {"padding", "padding"},
        {"bt", "border-top"},    {"br", "border-right"},    {"bb", "border-bottom"},     {"bl", "border-left"}};
    std::vector<std::string> out;
    for (const auto& [key, prop] : KEYS) {
        const Json& v = common::member(got, key);
        if (common::is_blank(v)) continue;
        // Cleaned again where it is written: the renderer does not trust its input.
        std::string value = css_value(v, std::string_view(key) == "font" ? 200 : 40);
        if (value.empty()) continue;
        if (std::string_view(key) == "size" && bare_number(value)) value += "pt";
        out.push_back(std::string(prop) + ":" + value);
        if (std::string_view(key) == "fill") {
            out.emplace_back("-webkit-print-color-adjust:exact");
            out.emplace_back("print-color-adjust:exact");
        }
    }
    return out;
}

}  // namespace sheetlayout::detail

namespace sheetlayout {

std::string cell_html(std::string_view inner, const Json& overrides, std::vector<std::string>* report,
                      const Json& merges) {
    std::string out;
    detail::append_cell_html(out, inner, overrides, report, merges);
    return out;
}

}  // namespace sheetlayout

namespace sheetlayout::detail {

void append_cell_html(std::string& out, std::string_view inner, const Json& overrides,
                      std::vector<std::string>* report, const Json& merges) {
    static const Json none = Json::object();
    const Json& ov = overrides.is_object() ? overrides : none;
    const bool merging = merges.is_array() && !merges.empty();

    bool table = find_word(inner, "<tr", 0) != NONE;
    std::vector<ScannedCell> recs;
    if (table) recs = scan_cells(inner, merging || !ov.empty());
    else if (find_word_ci(inner, "data-a", 0) != NONE) recs = scan_lines(inner);
    if (recs.empty()) {
        out += inner;
        return;
    }

    if (table) {
        apply_merges(recs, merges, report);
    } else if (report && merges.is_array()) {
        for (const Json& merge : merges) report->push_back(target_of(merge));
    }

    const OverrideIndex index(ov);
    std::set<const std::string*> used;
    out.reserve(out.size() + inner.size() + recs.size() * 40);
    std::size_t copied = 0;
    for (const ScannedCell& rec : recs) {
        out.append(inner, copied, rec.lo - copied);
        copied = rec.hi;
        if (rec.drop) continue;
        const Json* got = nullptr;
        if (!ov.empty()) {
            const auto hit = index.find(rec);
            got = hit.value;
            if (got) used.insert(hit.key);
        }
        std::string_view attrs = rec.attrs;
        std::string rebuilt_attrs;
        std::string body_text;
        bool new_body = false;
        // A new body is closed within its cell, so its markup cannot reach the cells around it.
        if (got && got->is_string()) {
            body_text = printed_rich(*got);
            new_body = true;
        } else if (got && got->is_object()) {
            auto text = got->find("text");
            if (text != got->end() && !text->is_null()) {
                body_text = printed_rich(*text);
                new_body = true;
            }
            auto css = cell_css(*got);
            if (!css.empty()) {
                rebuilt_attrs = merge_style(attrs, css);
                attrs = rebuilt_attrs;
            }
        }
        if (rec.cs != rec.cs0) {
            rebuilt_attrs = set_span(attrs, "colspan", rec.cs);
            attrs = rebuilt_attrs;
        }
        if (rec.rs != rec.rs0) {
            std::string next = set_span(attrs, "rowspan", rec.rs);
            rebuilt_attrs = std::move(next);
            attrs = rebuilt_attrs;
        }
        out += '<';
        out += rec.tag;
        out += attrs;
        out += " data-cell=\"";
        append_decimal(out, rec.ord);
        out += "\" data-rc=\"r";
        append_decimal(out, rec.row);
        out += 'c';
        append_decimal(out, table ? rec.col : 0);
        out += table ? "\">" : "\" data-line=\"1\">";
        out += new_body ? std::string_view(body_text) : rec.body;
        out += "</";
        out += rec.tag;
        out += '>';
    }
    out.append(inner, copied, std::string_view::npos);

    if (report)
        for (auto it = ov.begin(); it != ov.end(); ++it)
            if (!used.count(&it.key())) report->push_back(it.key());
}

}  // namespace sheetlayout::detail
