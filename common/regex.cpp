#include "common/regex.hpp"

#include <pcre2.h>

#include "common/errors.hpp"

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
constexpr std::string_view SPACE_SET =
    "\\t-\\r\\x1c-\\x20\\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

// The patterns are written in the reference dialect: \Z means the very end of the text (PCRE2
// spells it \z) and \s, \S mean that dialect's white space.
std::string translate(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            char d = pattern[++i];
            if (d == 'Z' && !in_class) {
                out += "\\z";
            } else if (d == 's') {
                if (!in_class) out += '[';
                out += SPACE_SET;
                if (!in_class) out += ']';
            } else if (d == 'S' && !in_class) {
                out += "[^";
                out += SPACE_SET;
                out += ']';
            } else {
                out += '\\';
                out += d;
            }
            continue;
        }
        out += c;
        if (!in_class && c == '[') {
            in_class = true;
            // A leading ^ and a ] right after the opening bracket belong to the class.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        } else if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            std::size_t end = pattern.find(":]", i + 2);
            if (end != std::string_view::npos) {
                out.append(pattern, i + 1, end + 2 - (i + 1));
                i = end + 1;
            }
        } else if (in_class && c == ']') {
            in_class = false;
        }
    }
    return out;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    // \C could end a match inside a character; the reference dialect has no such escape.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
    if (flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    std::string p = translate(pattern);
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
