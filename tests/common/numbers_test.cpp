// Number formats and lenient number parsing, checked against the reference (Python).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "tests/support/support.hpp"

using common::Json;

namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Ties such as 0.5, 2.5 and -2.5, decimal texts like 2.675 whose nearest double is not an exact
// tie, the boundaries where repr switches to exponent form, the largest and smallest doubles, and
// the non-finite values.
const std::vector<double> VALUES = {
    0.0, -0.0, 0.1, 0.5, 1.5, 2.5, 3.5, -0.5, -2.5, 0.125, 0.375, 1.005, 2.675, 0.045, 0.055, 2.345,
    7.0, 12.0, 85.5, 100000.0, 1e15, 1e16, 9999999999999998.0, 1.5e16, 1e22, 1e308, 1.7976931348623157e308,
    5e-324, 1e-05, 0.0001, 0.00011, 1.5e-07, 123456789.123, 1234.5678, -1234.5678, 2.0 / 3.0, 1e100,
    0.95, 0.05, -0.05, 99.995, 6.0221409e+23, 2.2694241405656123e+18, 5.472138964412723e+23,
    6.361100486766165e+271, -1.1207356326635275e+27, 4.0, -4.0, 15.0, 25.0, -35.0, 149.99999999999997, INF, -INF, NaN};

// Negative digit counts for round(x, n): tens up to the largest power of ten a double holds.
const std::vector<int> NEGATIVE_DIGITS = {-1, -2, -6, -18, -22, -23, -100, -271, -308, -309, -400};

// Rebuilds each double from its 64-bit pattern and emits one object per value. Integer conversions
// and rounding run only for finite values and are None otherwise; each rneg entry is None where
// round raises.
const char* FORMAT_ORACLE = R"PY(
import json, struct, sys
def rounded(x, n):
    try:
        return repr(round(x, n))
    except (OverflowError, ValueError):
        return None  # beyond the double range, or not finite
data = json.load(sys.stdin)
NEGATIVE_DIGITS = data["digits"]
out = []
for bits in data["bits"]:
    x = struct.unpack("<d", struct.pack("<Q", bits))[0]
    finite = x == x and abs(x) != float("inf")
    out.append({
        "repr": repr(x), "f2": "%.2f" % x, "f0": "%.0f" % x, "f1s": "%+.1f" % x, "g": "%g" % x,
        "g3": "%.3g" % x,
        "d": ("%d" % x) if finite else None,
        "r0": str(round(x)) if finite else None,
        "r2": repr(round(x, 2)) if finite else None,
        "rneg": [rounded(x, n) for n in NEGATIVE_DIGITS],
    })
sys.stdout.write(json.dumps(out))
)PY";

}  // namespace

TEST(NumberFormat, MatchesReferenceOnEdgeValues) {
    Json bits = Json::array();
    // Doubles travel as their bit patterns so that -0.0, NaN and the infinities, which a JSON
    // number cannot carry, reach the script unchanged.
    for (double v : VALUES) bits.push_back(std::bit_cast<std::uint64_t>(v));
    Json input = {{"bits", bits}, {"digits", NEGATIVE_DIGITS}};
    // The script reads the dumped input from standard input, and the JSON list it prints is parsed
    // back as the expected answers.
    Json expected = common::parse_json(testsupport::python(FORMAT_ORACLE, common::dump_json(input)));
    ASSERT_EQ(expected.size(), VALUES.size());
    for (std::size_t i = 0; i < VALUES.size(); ++i) {
        double x = VALUES[i];
        const Json& e = expected[i];
        // Labels every failure below with the value's repr, since one loop covers all values.
        SCOPED_TRACE(e["repr"].get<std::string>());
        EXPECT_EQ(common::float_repr(x), e["repr"].get<std::string>());
        // fixed matches %.2f and %.0f, signed_fixed matches %+.1f, and general matches %g and
        // %.3g.
        EXPECT_EQ(common::fixed(x, 2), e["f2"].get<std::string>());
        EXPECT_EQ(common::fixed(x, 0), e["f0"].get<std::string>());
        EXPECT_EQ(common::signed_fixed(x, 1), e["f1s"].get<std::string>());
        EXPECT_EQ(common::general(x), e["g"].get<std::string>());
        EXPECT_EQ(common::general(x, 3), e["g3"].get<std::string>());
        // A null "d" marks infinity or NaN; the integer and rounding checks are skipped for those.
        if (!e["d"].is_null()) {
            // "%d" truncates toward zero, so -2.5 must give "-2" and 1.5 must give "1".
            EXPECT_EQ(common::trunc_digits(x), e["d"].get<std::string>());
            // Whole-number rounding is half to even: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
            EXPECT_EQ(common::trunc_digits(common::round_half_even(x)), e["r0"].get<std::string>());
            EXPECT_EQ(common::float_repr(common::round_half_even(x, 2)), e["r2"].get<std::string>());
            for (std::size_t k = 0; k < NEGATIVE_DIGITS.size(); ++k) {
                const Json& r = e["rneg"][k];
                // A negative count rounds to tens, hundreds and so on, half to even: 15.0 at -1
                // gives 20.0, 25.0 at -1 also gives 20.0, and -35.0 gives -40.0.
                double got = common::round_half_even(x, NEGATIVE_DIGITS[k]);
                // Where the reference raises (the rounded value is beyond the double range), infinity.
                if (r.is_null()) EXPECT_TRUE(std::isinf(got)) << "round to " << NEGATIVE_DIGITS[k];
                else EXPECT_EQ(common::float_repr(got), r.get<std::string>()) << "round to " << NEGATIVE_DIGITS[k];
            }
        }
    }
}

TEST(NumberFormat, TextFormOfJsonNumbers) {
    EXPECT_EQ(common::text_form(Json(85)), "85");
    // An integer JSON prints with no point, while a float JSON keeps repr form, so 85.0 keeps ".0"
    // and 1e16 turns into exponent form.
    EXPECT_EQ(common::text_form(Json(85.0)), "85.0");
    EXPECT_EQ(common::text_form(Json(-3)), "-3");
    EXPECT_EQ(common::text_form(Json(1e16)), "1e+16");
    EXPECT_EQ(common::text_form(Json(1e-05)), "1e-05");
    // trunc_digits refuses infinity by throwing rather than returning text.
    EXPECT_THROW(common::trunc_digits(INF), std::exception);
}

TEST(NumberParse, MatchesReferenceReaders) {
    const std::vector<std::string> texts = {
        "42", " 42 ", "+7", "-0", "007", "1_000", "1__0", "_1", "1_", "+_1", "- 5", "0x10", "12.0", "", " ",
        "\xD9\xA3\xD9\xA4",              // Arabic-Indic 34
        "\xEF\xBC\x91\xEF\xBC\x92",      // fullwidth 12
        "\xC2\xA0" "12\xE2\x80\x83",     // no-break space, em space
        "\x1c" "5\x1f", "\xC2\x85" "9",  // NEL is white space here, the information separators are not
        "\xE2\x80\x8B" "5",              // zero-width space is not
        "1e5", "1E-3", ".5", "5.", ".", "1e", "e5", "inf", "-Infinity", "nAn", "+nan", "1_0.5", "1._5", "1_.5",
        "1e1_0", "1e_10", "\xD9\xA1.\xD9\xA5", "1e400", "-1e400", "1e-400", "  3.25  ", "+.5e+2", "infinity1",
        "1.5.2", "0x1p3", "1 2", "\xC2\xB2",  // superscript two is a digit but not decimal
        "-9223372036854775808", "9223372036854775807", "00000000000000000000000000000012.5e-1",
        "0.000000000000000000000000000000000000000000000000001e360",
        // Long zero runs around the first digit, with values that overflow or underflow.
        std::string(400, '0') + "1e-400", "-" + std::string(400, '0') + "1e-400", std::string(400, '0') + "1e-330",
        std::string(400, '0') + "1e300", std::string(400, '0') + "1e400", "0." + std::string(400, '0') + "1e400",
        "0." + std::string(400, '0') + "1e-100", "1" + std::string(400, '0') + "e-400", "1" + std::string(400, '0') + "e-700",
        std::string(400, '0') + "." + std::string(400, '0') + "e999", "0e99999999999999999999", "1e-99999999999999999999",
        "2.4703282292062328e-324", "2.4703282292062327e-324", "4.9406564584124654e-324", "1.7976931348623158e308",
        "1.7976931348623159e308"};
    // For each text, int() gives the value, or "big" outside the signed 64-bit range, or None when
    // refused; float() gives its repr or None.
    const char* oracle = R"PY(
import json, sys
out = []
for t in json.load(sys.stdin):
    try:
        i = int(t)
        i = i if -2**63 <= i < 2**63 else "big"
    except ValueError:
        i = None
    try:
        f = repr(float(t))
    except ValueError:
        f = None
    out.append([i, f])
sys.stdout.write(json.dumps(out))
)PY";
    Json expected = common::parse_json(testsupport::python(oracle, common::dump_json(Json(texts))));
    for (std::size_t k = 0; k < texts.size(); ++k) {
        SCOPED_TRACE(common::quoted(texts[k]));
        auto i = common::parse_int(texts[k]);
        const Json& ei = expected[k][0];
        // A "big" answer is a string, neither null nor a number, so parse_int is not checked here
        // for those; the saturation test covers them.
        if (ei.is_null()) EXPECT_FALSE(i.has_value());
        else if (ei.is_number()) {
            ASSERT_TRUE(i.has_value());
            EXPECT_EQ(*i, ei.get<long long>());
        }
        auto f = common::parse_float(texts[k]);
        const Json& ef = expected[k][1];
        if (ef.is_null()) EXPECT_FALSE(f.has_value());
        else {
            ASSERT_TRUE(f.has_value());
            // Results are compared as repr text, so -0.0 differs from 0.0 and NaN equals NaN,
            // which a numeric comparison would get wrong.
            EXPECT_EQ(common::float_repr(*f), ef.get<std::string>());
        }
    }
}

TEST(NumberParse, WholeNumbersBeyondRangeSaturate) {
    // Whole numbers past the long long range clamp to its limits instead of being refused.
    EXPECT_EQ(common::parse_int("99999999999999999999"), std::numeric_limits<long long>::max());
    EXPECT_EQ(common::parse_int("-99999999999999999999"), std::numeric_limits<long long>::min());
}
