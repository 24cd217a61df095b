// Sums, differences and means of payload numbers against the reference interpreter, whose
// integers never overflow and whose true division of integers rounds once.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "printdocs/reports.hpp"
#include "tests/support/support.hpp"

using common::Json;
namespace pd = printdocs::detail;

TEST(ExactNumbers, AgreeWithTheReference) {
    std::mt19937_64 rng(20240611);
    auto number = [&rng]() -> Json {
        switch (rng() % 6) {
            case 0: return static_cast<long long>(rng());                      // any signed 64-bit value
            case 1: return static_cast<unsigned long long>(rng() | (1ull << 63));  // beyond the signed range
            case 2: return static_cast<long long>(rng() % 41) - 20;          // realistic scores
            case 3: return static_cast<long long>((rng() >> 10) - (1ull << 53));  // around 2^53
            case 4: return static_cast<double>(static_cast<long long>(rng() % 2001) - 1000) / 8;
            default: return static_cast<long long>(rng() % 3) - 1 + (rng() % 2 ? 9223372036854775807LL : -9223372036854775807LL);
        }
    };
    // Each case: a list of differences (b - a) whose sum is divided by their count.
    Json cases = Json::array();
    std::string got;
    for (int n = 0; n < 1500; ++n) {
        Json pairs = Json::array();
        pd::Exact sum;
        const std::size_t count = 1 + rng() % 5;
        for (std::size_t k = 0; k < count; ++k) {
            Json a = number(), b = number();
            pd::Exact delta = pd::exact_of(b) - pd::exact_of(a);
            got += pd::text_of(delta) + " " + std::to_string(pd::sign_of(delta)) + "\n";
            sum = sum + delta;
            pairs.push_back(Json::array({a, b}));
        }
        got += pd::text_of(sum) + " " + common::float_repr(pd::mean_of(sum, count)) + "\n";
        cases.push_back(pairs);
    }
    std::string want = testsupport::python(R"PY(
import json, sys
for pairs in json.loads(sys.stdin.read()):
    deltas = [b - a for a, b in pairs]
    for d in deltas:
        print(repr(d), (d > 0) - (d < 0))
    print(repr(sum(deltas)), repr(sum(deltas) / len(deltas)))
)PY", common::dump_json(cases));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
}
