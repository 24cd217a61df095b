// The canonical text against Python's json.dumps with sort_keys, compact separators and
// ensure_ascii off, over the plain form (integral floats as integers).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/canonical.hpp"
#include "common/json.hpp"
#include "tests/support/support.hpp"

using common::canonical_text;
using common::Json;

namespace {

// Python reads each value from our compact text (floats stay floats there), turns integral
// floats into integers and writes the canonical form; the hex of its UTF-8 bytes comes back.
TEST(CanonicalText, MatchesPythonOverACorpus) {
    const std::vector<Json> corpus = {
        common::parse_json(R"J({"layout": {"page": {"size": "A4-portrait", "margin": 14.0}, "theme": {"base": 9.5},
            "sheets": [{"key": "cover", "label": "Cover", "repeat": false, "blocks": [{"id": "b1", "x": 14.0,
            "y": 20.25, "w": 182, "h": 0.1, "z": 1, "rotate": -0.0, "opacity": 0.35, "text": "Ni\u00f1o"}]}]}, "v": 2})J"),
        common::parse_json(R"J({"school": {"region": "Region IV-A (CALABARZON)", "school": "Sto. Ni\u00f1o ES",
            "teacher": "Gng. Mar\u00eda Dela Cruz \u2013 Adviser", "address": "Purok 3\nBrgy. San Isidro\t(\"Ilaya\")",
            "principal": "\u5e7c\u7a1a\u5712 \ud83d\ude00", "division": "a\u0000b\u0001c\u001fd\u007fe\u0085\u2028\u2029"},
            "v": 2})J"),
        common::parse_json(R"J([1e20, 1e23, 1e300, -1e16, 2.5e-7, 5e-05, 0.0001, 1e-4, 123456789.125, 1e-320, -0.0,
            9007199254740993, 18446744073709551615, -9223372036854775808, 3.0, 0.30000000000000004])J"),
        common::parse_json(R"J({"\u00e4": 1, "a": 2, "A": {"z": [{"k2": 1, "k1": 2}], "Z": []}, "_": {},
            "\ud83d\ude00": 3, "\uffff": 4, "\u00e0": "\\/\b\f"})J"),
        [] {
            std::string all;  // every control character, DEL and the first C1 control
            for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
            return Json{{all, all + "\x7f\xc2\x80"}};
        }(),
        Json::array({std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}),
    };
    std::string input;
    for (const auto& v : corpus) input += common::dump_json(v) + "\n";
    const std::string out = testsupport::python(R"PY(
import json, sys
def plain(v):
    if isinstance(v, bool):
        return v
    if isinstance(v, float) and v.is_integer():
        return int(v)
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v
for line in sys.stdin.read().split("\n")[:-1]:
    v = plain(json.loads(line))
    print(json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8").hex())
)PY",
                                                input);
    std::size_t pos = 0;
    for (const auto& v : corpus) {
        std::size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string expected = out.substr(pos, nl - pos);
        pos = nl + 1;
        std::string hex;
        for (unsigned char c : canonical_text(v)) {
            const char* d = "0123456789abcdef";
            hex += d[c >> 4];
            hex += d[c & 15];
        }
        EXPECT_EQ(hex, expected) << common::dump_json(v);
    }
}

}  // namespace
