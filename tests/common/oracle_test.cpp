// Generated cases for the lenient number reader, rounding and the regex dialect, checked against the reference
// interpreter. The seed is fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "tests/support/support.hpp"

using common::Json;

namespace {

// Seeded random source for test texts. Each method draws from the one engine, so the order of
// calls fixes every generated case.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}
    // Uniform in [0, n - 1]; n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // pick(100) runs 0 to 99, so chance(0) never holds and chance(100) always does.
    bool chance(int percent) { return pick(100) < percent; }
    std::uint64_t bits() { return rng_(); }

    // A run of ASCII digits: zeros before the first significant digit, the significant digits,
    // zeros after them; sometimes very long zero runs.
    std::string digit_run() {
        std::string s;
        // 35% of runs get leading zeros, and 15% of those get a run of 300 to 699 zeros.
        if (chance(35)) s.append(static_cast<std::size_t>(chance(15) ? 300 + pick(400) : 1 + pick(20)), '0');
        // The first significant digit is 1 to 9, so it ends any leading zero run. When this branch
        // is skipped the run can be empty or all zeros.
        if (chance(85)) {
            int n = 1 + pick(chance(10) ? 60 : 20);
            s += static_cast<char>('1' + pick(9));
            for (int i = 1; i < n; ++i) s += static_cast<char>('0' + pick(10));
        }
        if (chance(30)) s.append(static_cast<std::size_t>(chance(10) ? 300 + pick(400) : 1 + pick(20)), '0');
        return s;
    }

    std::string exponent_digits() {
        std::string s;
        // Leading zeros in the exponent, sometimes long, must not change its value.
        if (chance(15)) s.append(static_cast<std::size_t>(1 + pick(chance(10) ? 300 : 5)), '0');
        switch (pick(5)) {
            case 0: s += std::to_string(pick(31)); break;
            case 1: s += std::to_string(280 + pick(80)); break;      // around the double range
            case 2: s += std::to_string(300 + pick(800)); break;     // past it, with long mantissas
            // Up to eleven digits, larger than any double exponent but within 64-bit range.
            case 3: s += std::to_string(bits() % 100000000000ull); break;
            default: s += "99999999999999999999999"; break;          // beyond any machine integer
        }
        return s;
    }

    // Underscores between digits as the reference allows them, and now and then where it does not.
    std::string with_underscores(const std::string& s) {
        // Only 15% of texts get underscores at all.
        if (!chance(15)) return s;
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            out += s[i];
            // An underscore between two ASCII digits is the allowed placement.
            bool between = i + 1 < s.size() && s[i] >= '0' && s[i] <= '9' && s[i + 1] >= '0' && s[i + 1] <= '9';
            if (between && chance(20)) out += '_';
            else if (chance(1)) out += '_';  // misplaced: next to a point, a sign, an e or an end
        }
        return out;
    }

    // Every ASCII digit to the same digit of another script.
    std::string other_script(const std::string& s) {
        // Only 5% of texts are converted, and all digits of one text share the same script.
        if (!chance(5)) return s;
        // Digit d maps to zero + d, so the ten digits of each script must be consecutive code
        // points from this zero.
        const char32_t zero = chance(50) ? 0x0660 : 0xFF10;  // Arabic-Indic, fullwidth
        std::string out;
        for (char c : s) {
            if (c >= '0' && c <= '9') common::append_utf8(out, zero + static_cast<char32_t>(c - '0'));
            else out += c;
        }
        return out;
    }

    std::string space() {
        static const char* SPACES[] = {" ", "\t", "\n", "\v", "\f", "\r", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85",
                                       "\x1c", "\xE2\x80\x8B"};
        std::string s;
        // 30% of calls give one to three picks. The list mixes ordinary white space with rarer
        // code points, and the oracle decides which ones a number may be padded with.
        int n = chance(30) ? 1 + pick(3) : 0;
        for (int i = 0; i < n; ++i) s += SPACES[pick(static_cast<int>(std::size(SPACES)))];
        return s;
    }

    // The exact decimal of a random double to 15-40 significant digits, sometimes nudged in the
    // last digit: the hard cases for correct rounding.
    std::string near_double() {
        double x;
        // Random bit patterns include infinities and NaN, which are drawn again.
        do x = std::bit_cast<double>(bits()); while (!std::isfinite(x));
        char buf[128];
        // The absolute value leaves the sign to float_text. Precision 14 to 39 digits after the
        // point gives 15 to 40 significant digits.
        auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, 14 + pick(26));
        std::string s(buf, r.ptr);
        if (chance(30)) {
            std::size_t e = s.find('e');
            // The mantissa's last digit sits just before 'e'. Raising it by one, or turning 9 into
            // 8, changes the value without a carry.
            char& last = s[e - 1];
            last = static_cast<char>(last == '9' ? '8' : last + 1);
        }
        return s;
    }

    std::string float_text() {
        std::string s = space();
        if (chance(30)) s += chance(50) ? '+' : '-';
        // A second sign, 2% of the time, gives a text the reader must refuse.
        if (chance(2)) s += chance(50) ? '+' : '-';
        std::string body;
        if (chance(5)) {
            static const char* WORDS[] = {"inf", "infinity", "nan", "infinit", "nana"};
            body = WORDS[pick(5)];
            // Subtracting 32 turns an ASCII lowercase letter into uppercase; all words here are
            // lowercase, so the result is random mixed case.
            for (char& c : body)
                if (chance(50)) c = static_cast<char>(c - 32);
        } else if (chance(30)) {
            body = near_double();
        } else {
            if (chance(80)) body += digit_run();
            if (chance(45)) {
                body += '.';
                if (chance(75)) body += digit_run();
            }
            if (chance(45)) {
                body += chance(50) ? 'e' : 'E';
                if (chance(50)) body += chance(50) ? '-' : '+';
                body += exponent_digits();
            }
        }
        // Underscores go in before the digit conversion, so they sit between converted digits.
        s += other_script(with_underscores(body));
        if (chance(3)) {
            // A stray character at a character boundary.
            static const char JUNK[] = "_.eE+-x0 ";
            // The position runs from 0 to size, so the stray character can also land at the very
            // end.
            std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(s.size()) + 1));
            while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
            // sizeof JUNK minus one leaves out the terminating null.
            s.insert(at, 1, JUNK[pick(static_cast<int>(sizeof JUNK) - 1)]);
        }
        s += space();
        return s;
    }

private:
    std::mt19937_64 rng_;
};

// Keeps failure messages short when a text holds long zero runs.
std::string cut(const std::string& s) { return s.size() > 120 ? s.substr(0, 120) + "..." : s; }

}  // namespace

TEST(NumberParseOracle, LenientFloatReadingMatchesReference) {
    // With a fixed seed the same 40000 texts come back on every run.
    Gen gen(20240611);
    std::vector<std::string> texts;
    for (int i = 0; i < 40000; ++i) texts.push_back(gen.float_text());
    const char* oracle = R"PY(
import json, sys
out = []
for t in json.load(sys.stdin):
    try:
        out.append(repr(float(t)))
    except ValueError:
        out.append(None)
sys.stdout.write(json.dumps(out))
)PY";
    Json expected = common::parse_json(testsupport::python(oracle, common::dump_json(Json(texts))));
    ASSERT_EQ(expected.size(), texts.size());
    // read counts the texts we accept, for the balance checks at the end.
    int mismatches = 0, read = 0;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        auto got = common::parse_float(texts[k]);
        std::string ours = got ? common::float_repr(*got) : "refused";
        std::string want = expected[k].is_null() ? "refused" : expected[k].get<std::string>();
        read += got.has_value();
        // Every mismatch is counted, but only the first ten are reported.
        if (ours != want && ++mismatches <= 10)
            ADD_FAILURE() << common::quoted(cut(texts[k])) << ": reference " << want << ", ours " << ours;
    }
    EXPECT_EQ(mismatches, 0);
    // The generator must exercise both sides.
    EXPECT_GT(read, 10000);
    EXPECT_GT(static_cast<int>(texts.size()) - read, 5000);
}

TEST(NumberFormatOracle, RoundHalfEvenMatchesReference) {
    Gen gen(77);
    Json cases = Json::array();
    for (int i = 0; i < 40000; ++i) {
        double x = 0;
        int n = 0;
        switch (gen.pick(4)) {
            case 0:  // any finite double, any digit count the reference rounds at
                do x = std::bit_cast<double>(gen.bits()); while (!std::isfinite(x));
                // n runs from -350 to 349.
                n = gen.pick(700) - 350;
                break;
            case 1: {  // a whole number, rounded to tens .. powers beyond its size
                // Shifting right by 0 to 63 bits gives whole numbers of every size; n runs from
                // -24 to 0.
                x = static_cast<double>(gen.bits() >> gen.pick(64)) * (gen.chance(50) ? 1 : -1);
                n = -gen.pick(25);
                break;
            }
            case 2: {  // an exact tie at a negative digit count: (2k + 1) * 5 * 10^(m - 1)
                int m = 1 + gen.pick(14);
                double k = static_cast<double>(gen.bits() % 1000);
                // Example: m = 2, k = 3 gives 7 * 5 * 10 = 350 with n = -2, a tie between 300 and
                // 400; half to even gives 400.
                x = (2 * k + 1) * 5 * std::pow(10.0, m - 1);
                n = -m;
                break;
            }
            default: {  // binary fractions, exact ties at positive digit counts
                // An integer in [-1000000, 999999] over a power of two from 1 to 2048 is an exact
                // binary fraction. For example 0.125 at n = 2 is an exact tie and must give 0.12.
                x = static_cast<double>(static_cast<std::int64_t>(gen.bits() % 2000000) - 1000000) /
                    std::pow(2.0, gen.pick(12));
                n = gen.pick(6);
                break;
            }
        }
        // Exponents of a random double cluster far from 1: aim half the digit counts at its size.
        if (gen.chance(50) && x != 0) n = -static_cast<int>(std::floor(std::log10(std::fabs(x)))) + gen.pick(5) - 3;
        cases.push_back(Json::array({std::bit_cast<std::uint64_t>(x), n}));
    }
    const char* oracle = R"PY(
import json, struct, sys
out = []
for bits, n in json.load(sys.stdin):
    x = struct.unpack("<d", struct.pack("<Q", bits))[0]
    try:
        out.append(repr(round(x, n)))
    except OverflowError:
        out.append(None)
sys.stdout.write(json.dumps(out))
)PY";
    Json expected = common::parse_json(testsupport::python(oracle, common::dump_json(cases)));
    ASSERT_EQ(expected.size(), cases.size());
    int mismatches = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        double x = std::bit_cast<double>(cases[k][0].get<std::uint64_t>());
        int n = cases[k][1].get<int>();
        double got = common::round_half_even(x, n);
        // A null answer means the reference raised OverflowError, and we must return an infinity
        // instead.
        bool ok = expected[k].is_null() ? std::isinf(got) : common::float_repr(got) == expected[k].get<std::string>();
        if (!ok && ++mismatches <= 10)
            ADD_FAILURE() << "round(" << common::float_repr(x) << ", " << n << "): reference "
                          << (expected[k].is_null() ? "OverflowError" : expected[k].get<std::string>()) << ", ours "
                          << common::float_repr(got);
    }
    EXPECT_EQ(mismatches, 0);
}

namespace {

// Random patterns of the reference dialect over a small alphabet where the two engines could
// part: white space of both kinds, the four letters i, I, U+0130 and U+0131, digits of two
// scripts; classes with \s, \S and ranges, groups with flags, and quantifiers that match empty.
class PatternGen {
public:
    explicit PatternGen(std::uint64_t seed) : g_(seed) {}

    std::string pattern() {
        // Named groups are numbered from g0 again in each pattern, so no name repeats within one
        // pattern.
        names_ = 0;
        return sequence(0);
    }

    // Zero to eight characters, from the literals plus a line feed and a letter that no literal
    // matches.
    std::string subject() {
        std::string s;
        int n = g_.pick(9);
        for (int i = 0; i < n; ++i) s += SUBJECT_CHARS[g_.pick(static_cast<int>(std::size(SUBJECT_CHARS)))];
        return s;
    }

    Gen& gen() { return g_; }

private:
    static constexpr const char* LITERALS[] = {"a", "b", "i", "I", "\xC4\xB0", "\xC4\xB1", " ", "\t", "\x1c",
                                               "\xE1\xA0\x8E", "\xC2\xA0", "1", "\xD9\xA3", "_"};
    static constexpr const char* SUBJECT_CHARS[] = {"a", "b", "i", "I", "\xC4\xB0", "\xC4\xB1", " ", "\t", "\x1c",
                                                    "\xE1\xA0\x8E", "\xC2\xA0", "1", "\xD9\xA3", "_", "\n", "z"};
    static constexpr const char* ESCAPES[] = {"\\s", "\\S", "\\d", "\\D", "\\w", "\\W"};
    static constexpr const char* RANGES[] = {"a-z", "h-j", "A-Z", "\\x00-\\x7f", "\xC4\x80-\xC4\xB5", "\\t-\\r",
                                             "\\x1c-\\x20", "0-9"};

    std::string literal() { return LITERALS[g_.pick(static_cast<int>(std::size(LITERALS)))]; }

    std::string klass() {
        std::string s = "[";
        if (g_.chance(35)) s += '^';
        int n = 1 + g_.pick(3);
        for (int i = 0; i < n; ++i) {
            switch (g_.pick(3)) {
                case 0: s += literal(); break;
                case 1: s += ESCAPES[g_.pick(static_cast<int>(std::size(ESCAPES)))]; break;
                default: s += RANGES[g_.pick(static_cast<int>(std::size(RANGES)))]; break;
            }
        }
        return s + "]";
    }

    std::string atom(int depth) {
        // Picks 8 and 9, the groups, exist only below depth 2, so nesting stays shallow.
        // Alternation also deepens the level.
        int k = g_.pick(depth < 2 ? 10 : 8);
        if (k < 3) return literal();
        if (k < 5) return ESCAPES[g_.pick(static_cast<int>(std::size(ESCAPES)))];
        if (k == 5) return ".";
        if (k < 8) return klass();
        static const char* OPENERS[] = {"(", "(?:", "(?i:", "(?-i:", "(?P<g"};
        std::string open = OPENERS[g_.pick(5)];
        // The counter makes each group name distinct within the pattern.
        if (open == "(?P<g") open += std::to_string(names_++) + ">";
        return open + sequence(depth + 1) + ")";
    }

    std::string sequence(int depth) {
        std::string s;
        // One to four atoms, each followed by a drawn quantifier; three empty entries mean a third
        // of atoms stay unquantified.
        int n = 1 + g_.pick(4);
        for (int i = 0; i < n; ++i) {
            s += atom(depth);
            static const char* QUANT[] = {"", "", "", "?", "*", "+", "{1,2}", "*?", "??"};
            s += QUANT[g_.pick(static_cast<int>(std::size(QUANT)))];
        }
        // 15% of sequences add an alternative, one level deeper.
        if (g_.chance(15)) s += "|" + sequence(depth + 1);
        return s;
    }

    Gen g_;
    int names_ = 0;
};

}  // namespace

TEST(RegexOracle, GeneratedPatternsSearchAndSubstituteAsReference) {
    PatternGen pg(4242);
    Json cases = Json::array();
    for (int i = 0; i < 6000; ++i) {
        // In a braced list the calls run left to right, so pattern and subject come after the flag
        // in a fixed order.
        bool caseless = pg.gen().chance(50);
        cases.push_back(Json::array({pg.pattern(), caseless, pg.subject()}));
    }
    // Spans in code points; null for a pattern the reference refuses.
    const char* oracle = R"PY(
import json, re, sys
out = []
for p, caseless, s in json.load(sys.stdin):
    try:
        r = re.compile(p, re.IGNORECASE if caseless else 0)
    except re.error:
        out.append(None)
        continue
    m = r.search(s)
    out.append([list(m.span()) if m else None, r.sub("<>", s), len(r.findall(s))])
sys.stdout.write(json.dumps(out))
)PY";
    Json expected = common::parse_json(testsupport::python(oracle, common::dump_json(cases)));
    ASSERT_EQ(expected.size(), cases.size());
    int mismatches = 0, compared = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // Patterns the reference refuses are skipped and are not checked for refusal on our side.
        if (expected[k].is_null()) continue;
        ++compared;
        const std::string p = cases[k][0].get<std::string>(), s = cases[k][2].get<std::string>();
        const bool caseless = cases[k][1].get<bool>();
        Json ours;
        try {
            common::Regex re(p, caseless ? common::Regex::IGNORECASE : common::Regex::NONE);
            auto m = re.search(s);
            Json span = nullptr;
            if (m)
                span = Json::array({common::cp_length(s.substr(0, m->start())), common::cp_length(s.substr(0, m->end()))});
            // Same layout as the oracle: span, substitution with "<>", and the number of matches.
            ours = Json::array({span, re.sub(s, "<>"), re.find_all(s).size()});
        } catch (const std::exception& e) {
            // A string never equals the oracle's array, so a refused pattern counts as a mismatch.
            ours = std::string("error: ") + e.what();
        }
        if (ours != expected[k] && ++mismatches <= 10)
            ADD_FAILURE() << common::quoted(p) << (caseless ? " (ignore case)" : "") << " on " << common::quoted(s)
                          << ": reference " << common::dump_json(expected[k]) << ", ours " << common::dump_json(ours);
    }
    EXPECT_EQ(mismatches, 0);
    // Ensures most generated patterns compile under the reference, so the comparison is not
    // hollow.
    EXPECT_GT(compared, 5000);
}
