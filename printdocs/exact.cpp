// Arithmetic on payload numbers that never wraps: whole numbers are added and subtracted as
// 128-bit integers (a JSON integer is at most 64 bits, signed or unsigned), and a number with
// a decimal point turns the result into a double, as the reference's integers and floats do.
#include <cmath>
#include <string>

#include "common/numbers.hpp"
#include "printdocs/detail.hpp"

namespace printdocs::detail {

using common::Json;

namespace {

using U128 = unsigned __int128;

Exact float_of(double f) {
    Exact v;
    v.whole = false;
    v.f = f;
    return v;
}

// |n| as an unsigned value; the most negative 128-bit value never arises from JSON numbers.
U128 magnitude(__int128 n) { return n < 0 ? static_cast<U128>(0) - static_cast<U128>(n) : static_cast<U128>(n); }

}  // namespace

Exact exact_of(const Json& number) {
    Exact v;
    if (number.is_number_unsigned())
        v.i = static_cast<__int128>(number.get<unsigned long long>());
    else if (number.is_number_integer())
        v.i = static_cast<__int128>(number.get<long long>());
    else if (number.is_number_float())
        return float_of(number.get<double>());
    else
        throw common::ValueError("Only a number can take part in a sum or a difference.");
    return v;
}

double to_double(const Exact& v) {
    // The integer to double conversion rounds to the nearest, ties to even.
    return v.whole ? static_cast<double>(v.i) : v.f;
}

Exact operator+(const Exact& a, const Exact& b) {
    if (a.whole && b.whole) {
        Exact v;
        v.i = a.i + b.i;
        return v;
    }
    return float_of(to_double(a) + to_double(b));
}

Exact operator-(const Exact& a, const Exact& b) {
    if (a.whole && b.whole) {
        Exact v;
        v.i = a.i - b.i;
        return v;
    }
    return float_of(to_double(a) - to_double(b));
}

int sign_of(const Exact& v) {
    if (v.whole) return v.i > 0 ? 1 : (v.i < 0 ? -1 : 0);
    return v.f > 0 ? 1 : (v.f < 0 ? -1 : 0);
}

std::string text_of(const Exact& v) {
    if (!v.whole) return common::float_repr(v.f);
    U128 n = magnitude(v.i);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    return v.i < 0 ? "-" + digits : digits;
}

double mean_of(const Exact& sum, std::size_t count) {
    if (count == 0) throw common::ValueError("A mean needs at least one value.");
    if (!sum.whole) return sum.f / static_cast<double>(count);
    // Whole sum over a count: the quotient correctly rounded, as a true division of integers is.
    // Long division gives 64 significant bits of the quotient and a sticky bit for the rest,
    // which the conversion of those bits to double then rounds once.
    const U128 d = count;
    U128 a = magnitude(sum.i);
    U128 q = a / d, r = a % d;
    int exponent = 0;
    const U128 top = static_cast<U128>(1) << 64;
    if (q == 0 && r == 0) return 0.0;
    bool sticky;
    if (q >= top) {
        sticky = r != 0;
        while (q >= top) {
            sticky = sticky || (q & 1) != 0;
            q >>= 1;
            ++exponent;
        }
    } else {
        while (q < (top >> 1)) {
            r <<= 1;
            q <<= 1;
            if (r >= d) {
                r -= d;
                q |= 1;
            }
            --exponent;
        }
        sticky = r != 0;
    }
    const auto bits = static_cast<unsigned long long>(q) | (sticky ? 1ull : 0ull);
    const double m = std::ldexp(static_cast<double>(bits), exponent);
    return sum.i < 0 ? -m : m;
}

}  // namespace printdocs::detail
