// The text rules of a register row: summary rows, names, parents, dates and addresses.
#include <algorithm>
#include <cstring>

#include <unicode/uchar.h>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "rosterread/detail.hpp"

namespace rosterread::detail {

namespace {

// A word of at most eight letters A to Z as one number (its letters in capitals, one byte
// each): a look-up in a table of such words is a few comparisons of numbers.
constexpr std::uint64_t packed(std::string_view word) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        key |= static_cast<std::uint64_t>(static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c)) << (8 * i);
    }
    return key;
}

template <std::size_t N>
struct Words {
    std::uint64_t keys[N];
    std::uint32_t firsts;  // the words' first letters, A as bit 0: most words are none of them
    // Whether `letters` (letters A to Z in either case) is one of the words, in any case.
    bool has(std::string_view letters) const {
        if (letters.empty() || letters.size() > 8) return false;
        if (!((firsts >> (((letters[0] & ~0x20) - 'A') & 31)) & 1)) return false;
        const std::uint64_t key = packed(letters);
        bool found = false;
        for (std::uint64_t k : keys) found |= k == key;
        return found;
    }
};

template <std::size_t N>
constexpr Words<N> words_of(const std::string_view (&table)[N]) {
    Words<N> w{};
    for (std::size_t i = 0; i < N; ++i) {
        w.keys[i] = packed(table[i]);
        w.firsts |= 1u << ((w.keys[i] & 0xFF) - 'A');
    }
    return w;
}

constexpr std::string_view LOWER_PARTICLE_WORDS[] = {"de", "dela", "del", "delos", "delas", "da", "di", "van", "von", "y"};
constexpr std::string_view UPPER_SUFFIX_WORDS[] = {"II", "III", "IV", "VI", "VII", "VIII", "IX"};
constexpr std::string_view SUFFIX_WORDS[] = {"JR", "SR", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX"};
constexpr auto LOWER_PARTICLES = words_of(LOWER_PARTICLE_WORDS);
constexpr auto UPPER_SUFFIXES = words_of(UPPER_SUFFIX_WORDS);
constexpr auto SUFFIXES = words_of(SUFFIX_WORDS);

// Whitespace-separated words.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::string collapsed = collapse_text(s);
    std::size_t start = 0;
    while (start < collapsed.size()) {
        std::size_t end = collapsed.find(' ', start);
        if (end == std::string::npos) end = collapsed.size();
        out.push_back(collapsed.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::string_view sep) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) out += sep;
        out += parts[i];
    }
    return out;
}

std::vector<std::string> split_commas(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = s.find(',', start);
        out.push_back(strip_text(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

// Whether ASCII `s` holds `upper` (capitals) in any letter case.
bool has_word_letters(std::string_view s, std::string_view upper) {
    if (s.size() < upper.size()) return false;
    for (std::size_t i = 0; i + upper.size() <= s.size(); ++i) {
        std::size_t k = 0;
        while (k < upper.size() && (s[i + k] & ~0x20) == upper[k]) ++k;
        if (k == upper.size()) return true;
    }
    return false;
}

// Whether the capitals `w` are one of LOWER_PARTICLES written in capitals.
bool is_upper_particle(std::string_view w) { return LOWER_PARTICLES.has(w); }

bool is_mark(char32_t c) {
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

// A word in capitals with each run of letters written as a name: first letter capital, the rest
// small. Accented capitals belong to the run ("JOSÉ" is "José").
std::string name_word(std::string_view word) {
    std::string out;
    if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        bool in_run = false;
        for (char c : word) {
            bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            if (letter && !in_run) out += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
            else if (letter) out += static_cast<char>(c <= 'Z' ? c - 'A' + 'a' : c);
            else out += c;
            in_run = letter;
        }
        return out;
    }
    std::size_t pos = 0;
    while (pos < word.size()) {
        std::size_t at = pos;
        char32_t c = common::next_code_point(word, pos);
        if (!common::is_alpha(c)) {
            out.append(word.substr(at, pos - at));
            continue;
        }
        std::size_t first_end = pos;
        while (pos < word.size()) {
            std::size_t next = pos;
            char32_t d = common::next_code_point(word, next);
            if (!common::is_alpha(d) && !is_mark(d)) break;
            pos = next;
        }
        out += upper_text(word.substr(at, first_end - at));
        out += lower_text(word.substr(first_end, pos - first_end));
    }
    return out;
}

}  // namespace

std::string marker_of(std::string_view name) {
    static const common::Regex TOTAL(R"(\bTOTAL\b)"), COMBINED(R"(\bCOMBINED\b)"), FEMALE(R"(\bFEMALE\b)"),
        MALE(R"(\bMALE\b)");
    if (name.find(',') != std::string_view::npos) return "";
    // Nearly every name cell is plain ASCII without either word in any case: no summary row.
    if (is_ascii(name) && !has_word_letters(name, "TOTAL") && !has_word_letters(name, "COMBINED")) return "";
    std::string spaced(name);
    for (char& c : spaced)
        if (c == '<' || c == '>' || c == '=' || c == '|') c = ' ';
    std::string s = flat(spaced);
    if (s.find("TOTAL") == std::string::npos && s.find("COMBINED") == std::string::npos) return "";
    if (!TOTAL.search(s) && !COMBINED.search(s)) return "";
    if (COMBINED.search(s) || FEMALE.search(s)) return "end";
    if (MALE.search(s)) return "male-end";
    return "end";
}

bool is_suffix(std::string_view word) {
    char bare[5];
    std::size_t n = 0;
    for (char c : word) {
        if (static_cast<unsigned char>((c | 0x20) - 'a') >= 26) continue;
        if (n == sizeof bare) return false;  // longer than any extension
        bare[n++] = static_cast<char>(c & ~0x20);
    }
    const std::string_view b(bare, n);
    return SUFFIXES.has(b);
}

namespace {

// Any text: what title_case does, by code points.
std::string title_case_general(std::string_view text) {
    std::string s = collapse_text(text);
    if (s.empty()) return "";
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    bool mixed = ascii ? std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; })
                       : s != upper_text(s);
    if (mixed) return s;  // typed in mixed case: kept as typed
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    for (std::size_t i = 0; start < s.size(); ++i) {
        std::size_t end = std::min(s.find(' ', start), s.size());
        std::string_view word(s.data() + start, end - start);
        // The word's letters A to Z, upper-cased (the text is in capitals already); a word longer
        // than any table entry needs no look-up.
        char bare_buf[8];
        std::size_t bare_len = 0;
        bool short_word = true;
        for (char c : word) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) continue;
            if (bare_len == sizeof bare_buf) {
                short_word = false;
                break;
            }
            bare_buf[bare_len++] = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
        }
        std::string_view bare(bare_buf, bare_len);
        if (i) out += ' ';
        if (short_word && UPPER_SUFFIXES.has(bare)) {
            out += upper_text(word);
        } else if (short_word && i != 0 && bare_len > 0 && LOWER_PARTICLES.has(bare)) {
            out += lower_text(word);
        } else if (ascii) {
            bool in_run = false;
            for (char c : word) {
                bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                if (letter && in_run && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
                else out += c;
                in_run = letter;
            }
        } else {
            out += name_word(word);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

// A Latin-1 letter other than ×, ß and ÷ (U+00C0 to U+00FE), the second byte of its UTF-8 form:
// its case is a fixed offset, as in ASCII.
inline bool plain_latin1(unsigned char d) { return d >= 0x80 && d <= 0xBE && d != 0x97 && d != 0x9F && d != 0xB7; }

namespace {

// A word of a name in capitals whose letters A to Z (`bare`, `n` of them) are a suffix in
// capitals or (after the first word) a particle: written in capitals, or all small.
void settle_word(char* word, char* end, const char* bare, std::size_t n, bool first) {
    if (n == 0 || n >= 6) return;  // only words of at most five letters are in the tables
    const std::string_view b(bare, n);
    const bool suffix = UPPER_SUFFIXES.has(b);
    if (!suffix && (first || !is_upper_particle(b))) return;
    for (char* q = word; q < end; ++q) {
        if (static_cast<unsigned char>(*q) == 0xC3) ++q;
        else if (static_cast<unsigned char>((*q | 0x20) - 'a') >= 26) continue;
        *q = static_cast<char>(suffix ? *q & ~0x20 : *q | 0x20);
    }
}

// title_case of `out` when it holds only capitals A to Z, digits, . - ' and single spaces, as
// most names do, in one pass; false, with `out` as it was, for any other text.
bool recase_plain(std::string& out) {
    char* const begin = out.data();
    char* const end = begin + out.size();
    char* p = begin;
    auto undo = [&] {
        // What came before held no small letters: the ones there now were made here.
        for (char* q = begin; q < p; ++q)
            if (static_cast<unsigned char>(*q - 'a') < 26) *q = static_cast<char>(*q & ~0x20);
        return false;
    };
    for (bool first = true; p < end; first = false) {
        char* word = p;
        char bare[6];
        std::size_t n = 0;
        bool in_run = false;
        for (; p < end && *p != ' '; ++p) {
            const char c = *p;
            if (static_cast<unsigned char>(c - 'A') < 26) {
                if (n < sizeof bare) bare[n] = c;
                ++n;
                if (in_run) *p = static_cast<char>(c | 0x20);
                in_run = true;
            } else if (static_cast<unsigned char>(c - '0') < 10 || c == '.' || c == '-' || c == '\'') {
                in_run = false;
            } else {
                return undo();
            }
        }
        settle_word(word, p, bare, n, first);
        if (p == end) break;
        if (p + 1 == end || p[1] == ' ') return undo();
        ++p;  // past the space
    }
    return true;
}

// title_case of the text `out` holds, in its place.
void recase(std::string& out) {
    // ASCII white space at either end goes first: the rules remove it anyway, and most parts of
    // a name come with a space after their comma.
    const std::string_view kept = ascii_trim(out);
    const auto start = static_cast<std::size_t>(kept.data() - out.data());
    out.resize(start + kept.size());
    out.erase(0, start);
    if (recase_plain(out)) return;
    // ASCII and the Latin-1 letters, as nearly every register writes its names: one pass to
    // collapse the spaces (and see that nothing else is there), one over the words, in place.
    // Most names come in capitals with single spaces, and stay as they are in the first pass.
    const std::string_view text = out;
    bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ';
    for (std::size_t i = 0; plain && i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        plain = static_cast<unsigned>(c - 'A') < 26 || static_cast<unsigned>(c - '0') < 10 || c == '.' || c == '-' || c == '\'' ||
                (c == ' ' && text[i + 1] != ' ');
    }
    for (std::size_t i = 0; !plain && i < text.size(); ++i) {
        // Anything beyond ASCII and those letters takes the general way, before a byte changes.
        if (static_cast<unsigned char>(text[i]) < 0x80) continue;
        if (static_cast<unsigned char>(text[i]) != 0xC3 || i + 1 == text.size() ||
            !plain_latin1(static_cast<unsigned char>(text[i + 1]))) {
            out = title_case_general(text);
            return;
        }
        ++i;
    }
    char* o = out.data() + (plain ? out.size() : 0);
    bool gap = false, lower = false;
    // Spaces are dropped, so what is written never passes what is read.
    for (std::size_t i = 0; !plain && i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (gap) *o++ = ' ';
            gap = false;
            lower = lower || d >= 0xA0;
            *o++ = c;
            *o++ = static_cast<char>(d);
            ++i;
            continue;
        }
        if (ascii_space(c)) {
            gap = o != out.data();
            continue;
        }
        if (gap) *o++ = ' ';
        gap = false;
        lower = lower || static_cast<unsigned char>(c - 'a') < 26;
        *o++ = c;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    if (lower) return;  // typed in mixed case: kept as typed
    char* p = out.data();
    char* const end = p + out.size();
    for (bool first = true; p < end; first = false) {
        // The word's letters A to Z (only words of at most five are in the tables), and every
        // run of letters made small after its first, as most words are written.
        char* word = p;
        char bare[6];
        std::size_t n = 0;
        bool in_run = false;
        for (; p < end && *p != ' '; ++p) {
            const char c = *p;
            if (static_cast<unsigned char>(c) == 0xC3) {
                if (in_run) p[1] = static_cast<char>(p[1] | 0x20);
                in_run = true;
                ++p;
                continue;
            }
            const bool letter = static_cast<unsigned char>((c | 0x20) - 'a') < 26;
            if (letter) {
                if (n < sizeof bare) bare[n] = c;
                ++n;
                if (in_run) *p = static_cast<char>(c | 0x20);
            }
            in_run = letter;
        }
        settle_word(word, p, bare, n, first);
        if (p == end) break;
        ++p;  // past the space
    }
}

}  // namespace

std::string title_case(std::string_view text) {
    std::string out(ascii_trim(text));
    recase(out);
    return out;
}

namespace {

// title_case of a text made here, in its own room.
std::string recased(std::string text) {
    recase(text);
    return text;
}

}  // namespace

namespace {

// Any text: what split_name and parent do, by code points.
NameParts split_name_general(std::string_view raw) {
    std::vector<std::string> parts = split_commas(raw);
    NameParts out;
    if (parts.size() == 1) {
        out.firstName = title_case(raw);
        return out;
    }
    std::string last = parts[0], first = parts[1];
    std::string middle = parts.size() >= 3 ? strip_text(join(parts, 2, " ")) : "";
    std::vector<std::string> mw = words(middle);
    if (mw.size() >= 2 && is_suffix(mw[0])) {
        first = strip_text(first + " " + mw[0]);
        middle = join(mw, 1, " ");
    }
    out.lastName = title_case(last);
    out.firstName = title_case(first);
    out.middleName = title_case(middle);
    out.unsplit = false;
    return out;
}

std::string parent_general(std::string_view raw) {
    std::vector<std::string> parts;
    for (std::string& p : split_commas(raw))
        if (!p.empty()) parts.push_back(std::move(p));
    if (parts.empty()) return "";
    if (parts.size() == 1) return title_case(parts[0]);
    std::vector<std::string> rest = words(join(parts, 1, " "));
    std::string suffix;
    if (rest.size() >= 2 && is_suffix(rest.back())) {
        suffix = rest.back();
        rest.pop_back();
    }
    std::string name = strip_text(join(rest, 0, " ") + " " + parts[0]);
    if (!suffix.empty()) name += " " + suffix;
    return title_case(name);
}

// Whitespace and commas both separate words (as when comma-separated parts are joined with
// spaces and split at whitespace), in text whose only white space is ASCII.
inline bool separates(char c) { return c == ',' || ascii_space(c); }

// The first word of `s` and whether another follows it.
std::string_view first_word(std::string_view s, bool& more) {
    std::size_t a = 0;
    while (a < s.size() && separates(s[a])) ++a;
    std::size_t b = a;
    while (b < s.size() && !separates(s[b])) ++b;
    std::size_t c = b;
    while (c < s.size() && separates(s[c])) ++c;
    more = c < s.size();
    return s.substr(a, b - a);
}

// The last word of `s` and whether another comes before it.
std::string_view last_word(std::string_view s, bool& more) {
    std::size_t b = s.size();
    while (b > 0 && separates(s[b - 1])) --b;
    std::size_t a = b;
    while (a > 0 && !separates(s[a - 1])) --a;
    std::size_t c = a;
    while (c > 0 && separates(s[c - 1])) --c;
    more = c > 0;
    return s.substr(a, b - a);
}

// Appends the words of `s` (commas and white space separate them) to `out`, one space before
// each word when `out` has text: what title_case makes of the gaps, so that the words reach it
// already in their final form.
void append_words(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        while (i < s.size() && separates(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !separates(s[j])) ++j;
        if (j == i) break;
        if (!out.empty()) out += ' ';
        out.append(s.substr(i, j - i));
        i = j;
    }
}

}  // namespace

NameParts split_name(std::string_view raw) {
    const std::size_t c1 = raw.find(',');
    NameParts out;
    if (c1 == std::string_view::npos) {
        out.firstName = title_case(raw);
        return out;
    }
    if (!ascii_spaces_only(raw)) return split_name_general(raw);
    // Spaces in ASCII alone: the parts as views (title_case removes the spaces around them).
    const std::size_t c2 = raw.find(',', c1 + 1);
    std::string_view first = raw.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
    std::string_view middle = c2 == std::string_view::npos ? std::string_view() : raw.substr(c2 + 1);
    bool more = false;
    std::string_view extension = first_word(middle, more);
    if (more && is_suffix(extension)) {
        std::string name;
        name.reserve(first.size() + extension.size() + 1);
        append_words(name, first);
        append_words(name, extension);
        out.firstName = recased(std::move(name));
        middle = middle.substr(static_cast<std::size_t>(extension.data() + extension.size() - middle.data()));
    } else {
        out.firstName = title_case(first);
    }
    out.lastName = title_case(raw.substr(0, c1));
    if (!middle.empty()) {
        std::string name;
        name.reserve(middle.size());
        append_words(name, middle);
        out.middleName = recased(std::move(name));
    }
    out.unsplit = false;
    return out;
}

std::string parent(std::string_view raw) {
    if (!ascii_spaces_only(raw)) return parent_general(raw);
    // The first part that is not blank is the last name; the words after it the rest.
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = raw.find(',', start);
        std::string_view part = raw.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        bool blank = std::all_of(part.begin(), part.end(), ascii_space);
        if (!blank) {
            // The other words, then the last name (title_case makes every gap one space).
            std::string_view rest = comma == std::string_view::npos ? std::string_view() : raw.substr(comma + 1);
            bool more = false;
            std::string_view suffix = last_word(rest, more);
            if (suffix.empty()) return title_case(part);
            if (more && is_suffix(suffix)) rest = rest.substr(0, static_cast<std::size_t>(suffix.data() - rest.data()));
            else suffix = {};
            std::string name;
            name.reserve(rest.size() + part.size() + suffix.size() + 2);
            append_words(name, rest);
            append_words(name, part);
            append_words(name, suffix);
            return recased(std::move(name));
        }
        if (comma == std::string_view::npos) return "";
        start = comma + 1;
    }
}

std::string parse_date(std::string_view raw) {
    static const common::Regex ISO(R"(\d{4}-\d{2}-\d{2})");
    static const common::Regex MDY(R"((\d{1,2})[-/](\d{1,2})[-/](\d{4}))");
    std::string s;
    if (is_ascii(raw)) {
        s.reserve(raw.size());
        for (char c : raw)
            if (!ascii_space(c)) s += c;
    } else {
        for (std::size_t pos = 0; pos < raw.size();) {
            std::size_t at = pos;
            if (!common::is_space(common::next_code_point(raw, pos))) s.append(raw.substr(at, pos - at));
        }
    }
    if (s.empty()) return "";
    std::optional<long long> month, day, year;
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // The same two patterns, read by hand: nearly every register date is plain ASCII.
        auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
        if (s.size() == 10 && s[4] == '-' && s[7] == '-' && digit(0) && digit(1) && digit(2) && digit(3) &&
            digit(5) && digit(6) && digit(8) && digit(9))
            return s;
        std::size_t i = 0;
        auto number = [&](std::size_t min, std::size_t max) -> std::optional<long long> {
            long long v = 0;
            std::size_t n = 0;
            while (n < max && digit(i)) v = v * 10 + (s[i++] - '0'), ++n;
            if (n < min) return std::nullopt;
            return v;
        };
        auto sep = [&] { return i < s.size() && (s[i] == '-' || s[i] == '/') ? (++i, true) : false; };
        month = number(1, 2);
        if (!month || !sep() || !(day = number(1, 2)) || !sep() || !(year = number(4, 4)) || i != s.size()) return "";
    } else {
        if (ISO.full_match(s)) return s;
        auto m = MDY.full_match(s);
        if (!m) return "";
        month = common::parse_int(m->group(1));
        day = common::parse_int(m->group(2));
        year = common::parse_int(m->group(3));
    }
    if (!month || !day || !year || *year < 1 || *year > 9999 || *month < 1 || *month > 12 || *day < 1) return "";
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    int days = DAYS[*month - 1] + (*month == 2 && leap ? 1 : 0);
    if (*day > days) return "";
    return iso_date(static_cast<int>(*year), static_cast<int>(*month), static_cast<int>(*day));
}

std::string address(const CellGrid& grid, int row, const ColumnMap& cols) {
    return join_address({cell(grid, row, cols.house()), cell(grid, row, cols.barangay()), cell(grid, row, cols.city()),
                         cell(grid, row, cols.province())},
                        [](std::size_t, std::string_view text) { return title_case(text); });
}

}  // namespace rosterread::detail
