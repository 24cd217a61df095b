#pragma once
// Unicode text helpers on UTF-8 strings. Lengths and cuts count code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Decodes the code point at `pos` and advances `pos`; an invalid byte reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The text with every byte that next_code_point reads as invalid replaced by U+FFFD, as the
// JSON writer writes it; valid text comes back unchanged.
std::string valid_utf8(std::string_view s);

// Character classes.
bool is_space(char32_t c);    // the white-space set of str.isspace (U+001C-U+001F and U+0085 in, U+200B out)
bool is_decimal(char32_t c);  // general category Nd
bool is_digit(char32_t c);    // Numeric_Type Decimal or Digit
bool is_numeric(char32_t c);  // Numeric_Type Decimal, Digit or Numeric
bool is_alpha(char32_t c);    // categories Lu, Ll, Lt, Lm, Lo
bool is_alnum(char32_t c);    // alpha, decimal, digit or numeric
bool is_printable(char32_t c);  // what a quoted literal may show unescaped
int decimal_value(char32_t c);  // 0-9 for a decimal digit, else -1

std::size_t cp_length(std::string_view s);
std::string cp_cut(std::string_view s, std::size_t n);  // the first n code points

std::string strip(std::string_view s);
// Runs of white space folded to one blank, white space at both ends removed (" ".join(s.split())).
std::string collapse_space(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);

// Full case mapping (one character may become several: "ß" upper is "SS").
std::string lower(std::string_view s);
std::string upper(std::string_view s);

}  // namespace common
