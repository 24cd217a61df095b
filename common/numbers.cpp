#include "common/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace common {

namespace {

// Shortest round-trip digits of a finite x: sign, the digits without a point, and decpt such
// that |x| = 0.d1d2... * 10^decpt.
struct Shortest {
    bool negative;
    std::string digits;
    int decpt;
};

Shortest shortest(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    Shortest out{false, {}, 0};
    std::size_t i = 0;
    if (s[i] == '-') {
        out.negative = true;
        ++i;
    }
    std::size_t e = s.find('e');
    for (; i < e; ++i)
        if (s[i] != '.') out.digits += s[i];
    int exp = 0;
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    out.decpt = exp + 1;
    return out;
}

std::string repr_finite(double x) {
    Shortest sh = shortest(x);
    std::string out = sh.negative ? "-" : "";
    const std::string& d = sh.digits;
    const int n = static_cast<int>(d.size());
    if (sh.decpt > -4 && sh.decpt <= 16) {
        if (sh.decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-sh.decpt), '0');
            out += d;
        } else if (sh.decpt < n) {
            out.append(d, 0, static_cast<std::size_t>(sh.decpt));
            out += '.';
            out.append(d, static_cast<std::size_t>(sh.decpt));
        } else {
            out += d;
            out.append(static_cast<std::size_t>(sh.decpt - n), '0');
            out += ".0";
        }
        return out;
    }
    out += d[0];
    if (n > 1) {
        out += '.';
        out.append(d, 1);
    }
    int e = sh.decpt - 1;
    out += e < 0 ? "e-" : "e+";
    int ae = e < 0 ? -e : e;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
}

std::string non_finite(double x, const char* nan, const char* inf) {
    if (std::isnan(x)) return nan;
    return x < 0 ? std::string("-") + inf : std::string(inf);
}

std::string to_chars_string(double x, std::chars_format fmt, int precision) {
    // A double has at most 309 integer digits; the precision adds its own.
    std::string buf(static_cast<std::size_t>(precision) + 400, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, fmt, precision);
    buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
    return buf;
}

// Turns every non-ASCII white-space character into a blank and every non-ASCII decimal digit
// into its ASCII digit, as the reference number readers do; ASCII stays as it is (so the
// information separators U+001C-U+001F are not white space here), any other character fails.
std::optional<std::string> to_ascii_number(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = next_code_point(text, i);
        if (c < 0x7F) {
            out += static_cast<char>(c);
        } else if (is_space(c)) {
            out += ' ';
        } else if (int v = decimal_value(c); v >= 0) {
            out += static_cast<char>('0' + v);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != b[i]) return false;
    }
    return true;
}

// Reads a decimal given as its significant digits (no leading zero) and the power of ten of the
// place before the first one: value = 0.digits * 10^point. Too large reads as infinity, too
// small as zero; the rest is rounded correctly however many digits there are.
double read_decimal(std::string_view digits, long long point) {
    if (digits.empty()) return 0.0;
    // From 1e310 up past the largest double; below 1e-325 under half the smallest.
    if (point > 310) return std::numeric_limits<double>::infinity();
    if (point < -324) return 0.0;
    std::string text;
    text.reserve(digits.size() + 12);
    text += "0.";
    text += digits;
    text += 'e';
    text += std::to_string(point);
    double out = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::scientific);
    if (r.ec == std::errc::result_out_of_range) return point > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return out;
}

// round(x, -n) for n > 0: the exact value of x rounded to a multiple of 10^n, ties to even, then
// the double nearest to that multiple.
double round_to_tens(double x, int n) {
    // Beyond 10^308 every double rounds to zero, as the reference has it.
    if (n > 308) return 0.0 * x;
    const bool negative = std::signbit(x);
    const double ax = std::fabs(x);
    // The integer part has an exact decimal form; the fraction only breaks ties.
    const double whole = std::trunc(ax);
    const bool fraction = ax != whole;
    std::string d = to_chars_string(whole, std::chars_format::fixed, 0);
    if (d == "0") d.clear();
    const std::size_t places = static_cast<std::size_t>(n);
    const std::size_t keep = d.size() > places ? d.size() - places : 0;
    // Compare what is dropped (the last n digits and the fraction) with half a unit, 5 * 10^(n-1).
    // Fewer than n digits to drop is less than 10^(n-1), below half.
    int cmp = -1;
    if (d.size() >= places) {
        const char lead = d[keep];
        if (lead > '5') cmp = 1;
        else if (lead == '5') cmp = (fraction || d.find_first_not_of('0', keep + 1) != std::string::npos) ? 1 : 0;
    }
    std::string kept = d.substr(0, keep);
    bool up = cmp > 0 || (cmp == 0 && !kept.empty() && (kept.back() - '0') % 2 == 1);
    if (up) {
        // Add one unit in the last kept place.
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
        if (i >= 0) ++kept[static_cast<std::size_t>(i)];
        else kept.insert(kept.begin(), '1');
    }
    std::size_t first = kept.find_first_not_of('0');
    double out = 0.0;
    if (first != std::string::npos) {
        std::string_view sig(kept.data() + first, kept.size() - first);
        out = read_decimal(sig, static_cast<long long>(sig.size()) + n);
    }
    return negative ? -out : out;
}

}  // namespace

std::string float_repr(double x) {
    if (!std::isfinite(x)) return non_finite(x, "nan", "inf");
    return repr_finite(x);
}

std::string float_json(double x) {
    if (!std::isfinite(x)) return non_finite(x, "NaN", "Infinity");
    return repr_finite(x);
}

std::string fixed(double x, int decimals) {
    if (!std::isfinite(x)) return non_finite(x, "nan", "inf");
    return to_chars_string(x, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
}

std::string signed_fixed(double x, int decimals) {
    std::string s = fixed(x, decimals);
    if (s.empty() || s[0] != '-') s.insert(s.begin(), '+');
    return s;
}

std::string general(double x, int precision) {
    if (!std::isfinite(x)) return non_finite(x, "nan", "inf");
    return to_chars_string(x, std::chars_format::general, precision <= 0 ? 1 : precision);
}

std::string trunc_digits(double x) {
    if (!std::isfinite(x)) throw ValueError("The number cannot be written as a whole number.");
    double t = std::trunc(x);
    if (t == 0) return "0";
    return to_chars_string(t, std::chars_format::fixed, 0);
}

double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    if (ndigits == 0) return std::nearbyint(x);
    if (ndigits < 0) return round_to_tens(x, -ndigits);
    if (ndigits > 330) return x;
    std::string s = to_chars_string(x, std::chars_format::fixed, ndigits);
    double out = 0;
    std::from_chars(s.data(), s.data() + s.size(), out);
    return out;
}

std::optional<long long> parse_int(std::string_view text) {
    auto ascii = to_ascii_number(text);
    if (!ascii) return std::nullopt;
    std::string_view s = trim_ascii(*ascii);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !is_ascii_digit(s[0])) return std::nullopt;
    // Accumulate the magnitude as unsigned, saturating.
    unsigned long long mag = 0;
    bool saturated = false;
    const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    char prev = 0;
    for (char c : s) {
        if (c == '_') {
            if (!is_ascii_digit(prev)) return std::nullopt;
        } else if (is_ascii_digit(c)) {
            unsigned d = static_cast<unsigned>(c - '0');
            if (!saturated) {
                if (mag > (limit - d) / 10) saturated = true;
                else mag = mag * 10 + d;
            }
        } else {
            return std::nullopt;
        }
        prev = c;
    }
    if (prev == '_') return std::nullopt;
    if (saturated) mag = limit;
    if (negative) return mag == 9223372036854775808ull ? std::numeric_limits<long long>::min()
                                                       : -static_cast<long long>(mag);
    return static_cast<long long>(mag);
}

std::optional<double> parse_float(std::string_view text) {
    auto ascii = to_ascii_number(text);
    if (!ascii) return std::nullopt;
    std::string_view s = trim_ascii(*ascii);
    // Underscores only between two digits; they are dropped before reading.
    std::string clean;
    clean.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (i == 0 || i + 1 >= s.size() || !is_ascii_digit(s[i - 1]) || !is_ascii_digit(s[i + 1]))
                return std::nullopt;
            continue;
        }
        clean += s[i];
    }
    std::string_view v = clean;
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    if (iequals(v, "inf") || iequals(v, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(v, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                           : std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] [(e|E) [sign] digits], at least one mantissa digit.
    std::size_t i = 0;
    while (i < v.size() && is_ascii_digit(v[i])) ++i;
    const std::string_view int_part = v.substr(0, i);
    std::string_view frac_part;
    if (i < v.size() && v[i] == '.') {
        std::size_t start = ++i;
        while (i < v.size() && is_ascii_digit(v[i])) ++i;
        frac_part = v.substr(start, i - start);
    }
    if (int_part.empty() && frac_part.empty()) return std::nullopt;
    long long exp_value = 0;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) eneg = v[i++] == '-';
        std::size_t start = i;
        while (i < v.size() && is_ascii_digit(v[i])) {
            // Saturates far beyond any length of digits a text can have, so the sum below is exact.
            if (exp_value < 1'000'000'000'000'000) exp_value = exp_value * 10 + (v[i] - '0');
            ++i;
        }
        if (i == start) return std::nullopt;
        if (eneg) exp_value = -exp_value;
    }
    if (i != v.size()) return std::nullopt;
    // The significant digits, without the zeros before the first and after the last, and the
    // power of ten of the place before the first: zeros in front can neither overflow nor
    // underflow the value.
    std::string digits;
    digits.reserve(int_part.size() + frac_part.size());
    digits.append(int_part);
    digits.append(frac_part);
    const std::size_t first = digits.find_first_not_of('0');
    double out = 0.0;
    if (first != std::string::npos) {
        const std::size_t last = digits.find_last_not_of('0');
        const long long point = static_cast<long long>(int_part.size()) - static_cast<long long>(first) + exp_value;
        out = read_decimal(std::string_view(digits).substr(first, last + 1 - first), point);
    }
    return negative ? -out : out;
}

}  // namespace common
