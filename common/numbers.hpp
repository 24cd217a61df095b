#pragma once
// Number formatting and lenient number parsing, independent of the C locale.
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Shortest text that reads back as the same double, with ".0" when whole; the exponent
// form below 1e-4 and from 1e16 on ("1e-05", "1.5e+16"); "nan", "inf", "-inf".
std::string float_repr(double x);
// The same, with JSON's spellings of the non-finite values ("NaN", "Infinity", "-Infinity").
std::string float_json(double x);

// "%.Nf": fixed point, correctly rounded from the binary value (ties to even).
std::string fixed(double x, int decimals);
// "%+.Nf": as fixed, with a sign always.
std::string signed_fixed(double x, int decimals);
// "%.Ng" (default precision 6).
std::string general(double x, int precision = 6);
// "%d" of a float: truncated toward zero, as digits ("inf"/"nan" cannot be written: ValueError).
std::string trunc_digits(double x);

// round(x, ndigits) with ties to even on the exact binary value, for any ndigits; a result past
// the double range (where the reference raises) is infinity with the sign of x.
double round_half_even(double x, int ndigits = 0);

// Whole numbers as int() reads a text: white space at both ends, an optional sign, decimal
// digits of any script, single underscores between digits. Values beyond the 64-bit range
// saturate at its ends.
std::optional<long long> parse_int(std::string_view text);

// Decimals as float() reads a text: white space at both ends, an optional sign, digits of any
// script with underscores between digits, an optional point and exponent, and the words
// inf, infinity and nan in any letter case.
std::optional<double> parse_float(std::string_view text);

}  // namespace common
