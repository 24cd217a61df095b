#include "common/regex.hpp"

#include <pcre2.h>

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace common {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    uint32_t pairs = 1;  // the whole match and each group
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

namespace {

// The white space of the reference dialect's \s (that of str.isspace): PCRE2's own \s leaves out
// U+001C-U+001F and takes U+180E in.
constexpr std::pair<char32_t, char32_t> SPACES[] = {
    {0x09, 0x0D}, {0x1C, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};

void append_class_char(std::string& out, char32_t c) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out += "\\x{";
    out.append(buf, r.ptr);
    out += '}';
}

void append_range(std::string& out, char32_t lo, char32_t hi) {
    append_class_char(out, lo);
    if (hi != lo) {
        out += '-';
        append_class_char(out, hi);
    }
}

// The items of a class holding that white space.
std::string space_items() {
    std::string out;
    for (auto [lo, hi] : SPACES) append_range(out, lo, hi);
    return out;
}

const std::string SPACE_SET = space_items();
// Everything else, for \S inside a class, where a negated class cannot stand: every general
// category but the separators (Z), and the control characters that are not white space. Said
// with properties: PCRE2 walks every character of a wide range to fold its case.
const std::string NONSPACE_SET =
    "\\x{0}-\\x{8}\\x{e}-\\x{1b}\\x{7f}-\\x{84}\\x{86}-\\x{9f}\\p{L}\\p{M}\\p{N}\\p{P}\\p{S}\\p{Cf}\\p{Co}\\p{Cn}";

// Under IGNORECASE the reference takes i, I, U+0130 (capital I with dot) and U+0131 (dotless i)
// for one letter, both ways; PCRE2 keeps the last two apart from the first two.
bool is_i_letter(char32_t c) { return c == 'i' || c == 'I' || c == 0x130 || c == 0x131; }
constexpr std::string_view I_LETTERS = "iI\\x{130}\\x{131}";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Rewrites a pattern of the reference dialect into PCRE2's: \Z means the very end of the text
// (PCRE2 spells it \z), \s and \S mean that dialect's white space, also inside classes, and the
// caseless parts of the pattern match i, I, U+0130 and U+0131 alike. Case folding can be switched
// by inline flags, so the scan follows groups and their flags.
class Translator {
public:
    Translator(std::string_view pattern, bool caseless) : p_(pattern), caseless_(caseless) {
        out_.reserve(pattern.size() + 16);
    }

    std::string run() {
        while (i_ < p_.size()) {
            char c = p_[i_];
            if (c == '\\') escape();
            else if (c == '[') klass();
            else if (c == '(') open_group();
            else if (c == ')') close_group();
            else if (c == '#' && verbose_) copy_until('\n');
            else literal();
        }
        return std::move(out_);
    }

private:
    // Copies up to and including the first `end` (or to the end of the pattern).
    void copy_until(char end) {
        std::size_t j = p_.find(end, i_ + 1);
        j = j == std::string_view::npos ? p_.size() : j + 1;
        out_.append(p_, i_, j - i_);
        i_ = j;
    }

    void literal() {
        std::size_t start = i_;
        char32_t cp = next_code_point(p_, i_);
        if (caseless_ && is_i_letter(cp)) {
            out_ += '[';
            out_ += I_LETTERS;
            out_ += ']';
        } else {
            out_.append(p_, start, i_ - start);
        }
    }

    // \xhh or \x{h...} at i_ (on the backslash): its code point, or -1 when malformed.
    long hex_escape(std::size_t& end) const {
        std::size_t j = i_ + 2;
        long v = 0;
        if (j < p_.size() && p_[j] == '{') {
            std::size_t close = p_.find('}', j);
            if (close == std::string_view::npos || close == j + 1 || close - j > 9) return -1;
            for (std::size_t k = j + 1; k < close; ++k) {
                int h = hex_value(p_[k]);
                if (h < 0) return -1;
                v = v * 16 + h;
            }
            end = close + 1;
            return v;
        }
        int n = 0;
        while (n < 2 && j < p_.size() && hex_value(p_[j]) >= 0) v = v * 16 + hex_value(p_[j++]), ++n;
        end = j;
        return v;
    }

    void escape() {
        if (i_ + 1 >= p_.size()) {
            out_ += p_[i_++];
            return;
        }
        char d = p_[i_ + 1];
        if (d == 'Z') {
            out_ += "\\z";
            i_ += 2;
        } else if (d == 's' || d == 'S') {
            out_ += d == 's' ? "[" : "[^";
            out_ += SPACE_SET;
            out_ += ']';
            i_ += 2;
        } else if (d == 'x') {
            std::size_t end = i_ + 2;
            long v = hex_escape(end);
            if (caseless_ && v >= 0 && is_i_letter(static_cast<char32_t>(v))) {
                out_ += '[';
                out_ += I_LETTERS;
                out_ += ']';
            } else {
                out_.append(p_, i_, end - i_);
            }
            i_ = end;
        } else if ((d == 'p' || d == 'P' || d == 'g' || d == 'k' || d == 'N') && i_ + 2 < p_.size() &&
                   (p_[i_ + 2] == '{' || p_[i_ + 2] == '<' || p_[i_ + 2] == '\'')) {
            // A name or property in braces: copied whole, its letters are no literals.
            char close = p_[i_ + 2] == '{' ? '}' : p_[i_ + 2] == '<' ? '>' : '\'';
            std::size_t j = p_.find(close, i_ + 3);
            j = j == std::string_view::npos ? p_.size() : j + 1;
            out_.append(p_, i_, j - i_);
            i_ = j;
        } else if (static_cast<unsigned char>(d) >= 0x80) {
            // An escaped non-ASCII character is that character.
            ++i_;
            literal();
        } else {
            out_.append(p_, i_, 2);
            i_ += 2;
        }
    }

    void open_group() {
        saved_.push_back({caseless_, verbose_});
        std::string_view rest = p_.substr(i_);
        if (rest.starts_with("(*")) {
            // A verb such as (*UTF): no group.
            saved_.pop_back();
            copy_until(')');
            return;
        }
        if (!rest.starts_with("(?")) {
            out_ += p_[i_++];
            return;
        }
        char k = rest.size() > 2 ? rest[2] : '\0';
        if (k == '#' || (k == 'P' && rest.size() > 3 && (rest[3] == '=' || rest[3] == '>'))) {
            // A comment or a reference to a named group: no group, and no literals.
            saved_.pop_back();
            copy_until(')');
        } else if ((k == 'P' && rest.size() > 3 && rest[3] == '<') ||
                   (k == '<' && rest.size() > 3 && rest[3] != '=' && rest[3] != '!')) {
            copy_until('>');  // a named group: the name is no literal
        } else if (k == '\'') {
            std::size_t j = p_.find('\'', i_ + 3);
            j = j == std::string_view::npos ? p_.size() : j + 1;
            out_.append(p_, i_, j - i_);
            i_ = j;
        } else if (k == '(' && rest.size() > 3 && rest[3] != '?' && rest[3] != '*') {
            // A condition on a group number or name.
            i_ += 2;
            copy_until(')');
        } else if (!flags(rest)) {
            out_.append(p_, i_, 2);  // lookaround, atomic, non-capturing ...
            i_ += 2;
        }
    }

    // (?imsx-imsx) or (?imsx-imsx: at the start of `rest`; false when it is something else.
    bool flags(std::string_view rest) {
        std::size_t j = 2;
        bool on = true, caseless = caseless_, verbose = verbose_;
        for (; j < rest.size(); ++j) {
            char f = rest[j];
            if (f == '-') on = false;
            else if (f == '^') caseless = verbose = false;
            else if (f == 'i') caseless = on;
            else if (f == 'x') verbose = on;
            else if ((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z')) continue;
            else break;
        }
        if (j >= rest.size() || (rest[j] != ')' && rest[j] != ':')) return false;
        if (rest[j] == ')') saved_.pop_back();  // sets the flags for the rest of the enclosing group
        caseless_ = caseless;
        verbose_ = verbose;
        out_.append(rest, 0, j + 1);
        i_ += j + 1;
        return true;
    }

    void close_group() {
        out_ += p_[i_++];
        if (!saved_.empty()) {
            caseless_ = saved_.back().first;
            verbose_ = saved_.back().second;
            saved_.pop_back();
        }
    }

    // One item of a class at i_: its text for PCRE2 and its code point when it is a single character.
    std::pair<std::string, long> class_item() {
        if (p_[i_] == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
            std::size_t end = p_.find(":]", i_ + 2);
            if (end != std::string_view::npos) {
                std::string text(p_.substr(i_, end + 2 - i_));
                i_ = end + 2;
                return {text, -1};
            }
        }
        if (p_[i_] != '\\' || i_ + 1 >= p_.size()) {
            std::size_t start = i_;
            char32_t cp = next_code_point(p_, i_);
            return {std::string(p_.substr(start, i_ - start)), static_cast<long>(cp)};
        }
        char d = p_[i_ + 1];
        if (d == 's' || d == 'S') {
            i_ += 2;
            return {d == 's' ? SPACE_SET : NONSPACE_SET, -1};
        }
        if (d == 'x') {
            std::size_t end = i_ + 2;
            long v = hex_escape(end);
            std::string text(p_.substr(i_, end - i_));
            i_ = end;
            return {text, v};
        }
        if (d == 'p' || d == 'P') {
            std::size_t end = i_ + 2;
            if (end < p_.size() && p_[end] == '{') {
                std::size_t close = p_.find('}', end);
                end = close == std::string_view::npos ? p_.size() : close + 1;
            } else if (end < p_.size()) {
                ++end;
            }
            std::string text(p_.substr(i_, end - i_));
            i_ = end;
            return {text, -1};
        }
        if (static_cast<unsigned char>(d) >= 0x80) {
            std::size_t start = i_++;
            char32_t cp = next_code_point(p_, i_);
            return {std::string(p_.substr(start, i_ - start)), static_cast<long>(cp)};
        }
        i_ += 2;
        std::string text = {'\\', d};
        switch (d) {
            case 'n': return {text, '\n'};
            case 't': return {text, '\t'};
            case 'r': return {text, '\r'};
            case 'f': return {text, '\f'};
            case 'v': return {text, '\v'};
            case 'a': return {text, '\a'};
            case 'b': return {text, '\b'};
            default: break;
        }
        if (d >= '0' && d <= '7') {
            long v = d - '0';
            for (int n = 0; n < 2 && i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7'; ++n) {
                v = v * 8 + (p_[i_] - '0');
                text += p_[i_++];
            }
            return {text, v};
        }
        bool letter = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
        return {text, letter ? -1 : static_cast<long>(static_cast<unsigned char>(d))};
    }

    void klass() {
        std::size_t open = i_;
        std::string body = "[";
        ++i_;
        if (i_ < p_.size() && p_[i_] == '^') body += p_[i_++];
        bool first = true, has_i = false;
        while (i_ < p_.size() && (p_[i_] != ']' || first)) {
            first = false;
            auto [text, lo] = class_item();
            body += text;
            long hi = lo;
            if (lo >= 0 && i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
                ++i_;
                auto [text2, end] = class_item();
                body += '-';
                body += text2;
                hi = end;
            }
            if (lo >= 0 && hi >= lo)
                for (long c : {0x49L, 0x69L, 0x130L, 0x131L}) has_i |= lo <= c && c <= hi;
        }
        if (i_ >= p_.size()) {
            // No closing bracket: PCRE2 reports the pattern as it was written.
            out_.append(p_, open, std::string_view::npos);
            return;
        }
        if (caseless_ && has_i) body += I_LETTERS;
        body += p_[i_++];
        out_ += body;
    }

    std::string_view p_;
    std::size_t i_ = 0;
    std::string out_;
    bool caseless_;
    bool verbose_ = false;
    std::vector<std::pair<bool, bool>> saved_;  // (caseless, verbose) outside each open group
};

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    // \C could end a match inside a character; the reference dialect has no such escape.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
    if (flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    std::string p = Translator(pattern, flags & IGNORECASE).run();
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), options, &err, &offset, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        throw ValueError("Bad pattern: " + std::string(reinterpret_cast<char*>(msg)));
    }
    uint32_t groups = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    impl_->pairs = groups + 1;
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // optional: the interpreter serves otherwise
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

// One match-data block per thread, grown to the largest pattern seen: a loop over a long text
// makes one call per match, and a block allocated for each would cost more than the matching.
// No call runs user code while it holds the block, so a nested use cannot disturb it.
class MatchScratch {
public:
    ~MatchScratch() {
        if (md_) pcre2_match_data_free(md_);
    }
    pcre2_match_data* get(uint32_t pairs) {
        if (pairs > pairs_) {
            pcre2_match_data* md = pcre2_match_data_create(pairs, nullptr);
            if (!md) throw std::bad_alloc();
            if (md_) pcre2_match_data_free(md_);
            md_ = md;
            pairs_ = pairs;
        }
        return md_;
    }

private:
    pcre2_match_data* md_ = nullptr;
    uint32_t pairs_ = 0;
};

thread_local MatchScratch scratch;

}  // namespace

std::optional<Match> Regex::run(std::string_view s, std::size_t start, unsigned options) const {
    pcre2_match_data* md = scratch.get(impl_->pairs);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, options, md, nullptr);
    if (rc < 0) {
        if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
        if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
            throw ValueError("The text is not valid UTF-8.");
        throw ValueError("The text could not be searched.");
    }
    // rc counts the pairs up to the last group that took part; the later ones are unset.
    const uint32_t set = rc == 0 ? impl_->pairs : static_cast<uint32_t>(rc);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.subject_ = s;
    m.re_ = this;
    m.spans_.resize(impl_->pairs);
    for (uint32_t i = 0; i < impl_->pairs; ++i) {
        if (i >= set || ov[2 * i] == PCRE2_UNSET) m.spans_[i] = {Match::npos, Match::npos};
        else m.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
    }
    return m;
}

std::optional<Match> Regex::search(std::string_view s, std::size_t start) const { return run(s, start, 0); }

std::optional<Match> Regex::match(std::string_view s, std::size_t start) const {
    return run(s, start, PCRE2_ANCHORED);
}

std::optional<Match> Regex::full_match(std::string_view s) const {
    return run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::string Regex::sub(std::string_view s, const std::function<std::string(const Match&)>& fn,
                       std::size_t count) const {
    std::string out;
    std::size_t pos = 0, copied = 0, done = 0;
    bool last_empty = false;
    // PCRE2 checks the UTF-8 of the text from the start offset to the end on every call, which
    // makes a loop of calls quadratic: the first call checks the whole text, the rest skip it.
    // Every later start is a match end or the next character, so always on a character boundary.
    unsigned checked = 0;
    while (count == 0 || done < count) {
        // After an empty match the next one may start at the same place only if it is not empty.
        auto m = run(s, pos, checked | (last_empty ? PCRE2_NOTEMPTY_ATSTART : 0));
        checked = PCRE2_NO_UTF_CHECK;
        if (!m) break;
        out.append(s, copied, m->start() - copied);
        out += fn(*m);
        copied = m->end();
        pos = m->end();
        last_empty = m->start() == m->end();
        ++done;
    }
    out.append(s, copied, std::string_view::npos);
    return out;
}

std::string Regex::sub(std::string_view s, std::string_view literal, std::size_t count) const {
    std::string rep(literal);
    return sub(s, [&rep](const Match&) { return rep; }, count);
}

std::vector<Match> Regex::find_all(std::string_view s) const {
    std::vector<Match> out;
    sub(s, [&out](const Match& m) {
        out.push_back(m);
        return std::string();
    });
    return out;
}

int Regex::group_number(std::string_view name) const {
    std::string n(name);
    return pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
}

std::string_view Match::group(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= spans_.size() || spans_[i].first == npos) return {};
    return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

std::string_view Match::group(std::string_view name) const {
    int n = re_ ? re_->group_number(name) : -1;
    return n < 0 ? std::string_view() : group(n);
}

bool Match::matched(int i) const {
    return i >= 0 && static_cast<std::size_t>(i) < spans_.size() && spans_[i].first != npos;
}

std::size_t Match::start(int i) const { return matched(i) ? spans_[i].first : npos; }
std::size_t Match::end(int i) const { return matched(i) ? spans_[i].second : npos; }

}  // namespace common
