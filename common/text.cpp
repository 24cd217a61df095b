/*
 * Decodes and encodes UTF-8 one code point at a time, validates or repairs byte strings,
 * classifies code points, and builds trimming and case mapping on top of them. Every walk over
 * text goes through next_code_point, which turns each bad byte into U+FFFD and moves one byte on,
 * so one invalid byte counts as one code point. ASCII takes fast paths throughout, and ICU answers
 * for everything above U+007F. The functions share no state.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace common {

// The caller must keep pos below s.size(), because the first byte is read unchecked. A lead byte
// whose sequence runs past the end, a bad continuation byte, an overlong form, a surrogate or a
// value beyond U+10FFFF all give U+FFFD and advance pos by one byte only. For example, "\xC3"
// alone at the end gives U+FFFD with pos+1.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    unsigned char b0 = p[pos];
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
    if (len == 0 || pos + len > n) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i < len; ++i) {
        unsigned char b = p[pos + i];
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

// The byte count follows the value's range: below 0x80 one byte, below 0x800 two, below 0x10000
// three, otherwise four. For example, U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound on the output
    // length.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out += next_code_point(s, i);
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // The second byte's allowed range is narrowed for some lead bytes. E0 needs at least A0,
        // which rules out overlong three-byte forms. ED stops at 9F, which rules out surrogates.
        // F0 needs at least 90, which rules out overlong four-byte forms. F4 stops at 8F, which
        // keeps the value at or below U+10FFFF. C0, C1 and F5 and above fall to the else branch
        // and are refused.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // ASCII runs and whole valid sequences are copied as they stand.
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
        } else if (next_code_point(s, i) == 0xFFFD && i - start == 1) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        out.append(s, start, i - start);
    }
    return out;
}

bool is_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+2000 through U+200A are the remaining space characters, so U+200B falls outside
            // the set.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_decimal(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

static int numeric_type(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
}

bool is_digit(char32_t c) {
    // is_digit is wider than is_decimal: it also takes Numeric_Type Digit, such as superscript
    // digits, which are not category Nd.
    if (c < 0x80) return c >= '0' && c <= '9';
    int t = numeric_type(c);
    return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    int t = numeric_type(c);
    return t == U_NT_DECIMAL || t == U_NT_DIGIT || t == U_NT_NUMERIC;
}

bool is_alpha(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER: case U_OTHER_LETTER:
            return true;
        default:
            return false;
    }
}

// is_numeric already includes decimal and digit code points, so alpha or numeric covers all four
// classes.
bool is_alnum(char32_t c) { return is_alpha(c) || is_numeric(c); }

bool is_printable(char32_t c) {
    // U+0020 counts as printable, but every non-ASCII space separator, such as U+00A0, does not.
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

int decimal_value(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
    if (!is_decimal(c)) return -1;
    // The character is confirmed as Nd first, so u_charDigitValue gives 0 to 9 here.
    return u_charDigitValue(static_cast<UChar32>(c));
}

std::size_t cp_length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        next_code_point(s, i);
        ++n;
    }
    return n;
}

// Stops after n code points or at the end of the text. An invalid byte counts as one code point,
// so the cut never splits a valid sequence.
std::string cp_cut(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
    return std::string(s.substr(0, i));
}

namespace {

// Byte offset of the first non-space code point.
std::size_t first_non_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        if (!is_space(next_code_point(s, j))) break;
        i = j;
    }
    return i;
}

// Byte offset just past the last non-space code point.
std::size_t end_non_space(std::string_view s) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
        // end moves only past non-space code points. For "a  " it ends at 1; for all-space or
        // empty text it stays at 0.
        if (!is_space(c)) end = i;
    }
    return end;
}

}  // namespace

std::string strip(std::string_view s) {
    std::size_t b = first_non_space(s);
    std::size_t e = end_non_space(s);
    // For all-space text, b is s.size() and e is 0, so the e > b test returns an empty string.
    return e > b ? std::string(s.substr(b, e - b)) : std::string();
}

std::string collapse_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        if (is_space(next_code_point(s, i))) {
            // A space only marks a pending blank once output exists, so leading space is dropped.
            // A pending blank is emitted only before the next non-space, so trailing space is
            // dropped too. "  a \t b " gives "a b".
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out.append(s, start, i - start);
    }
    return out;
}

std::string lstrip(std::string_view s) { return std::string(s.substr(first_non_space(s))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, end_non_space(s))); }

std::string lower(std::string_view s) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string out;
    if (ascii) {
        out.assign(s);
        for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale applies the full case mapping with no language tailoring.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

std::string upper(std::string_view s) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string out;
    if (ascii) {
        out.assign(s);
        for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toUpper(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

}  // namespace common
