// Seals against Python: the password hash is hashlib's PBKDF2-HMAC-SHA256 and every seal is
// Python's HMAC-SHA256 over json.dumps(body, sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) with integral floats written as integers, so a seal made by another
// build with the same layout rules verifies here and the other way round.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "docseal/detail.hpp"
#include "docseal/docseal.hpp"
#include "tests/support/support.hpp"

using common::Json;

namespace {

// The oracle reads one JSON case per line and derives the hash with 200000 PBKDF2 iterations from
// the password and the hex salt. It then keys both seals with the stored hash rather than its own,
// so the hash and the seals are checked independently. plain() writes integral floats as integers,
// so 9.0 is serialised as 9. Header fields come from FIELDS[v], and any value that is not a string
// becomes "".
const char* ORACLE = R"PY(
import hashlib, hmac, json, sys

FIELDS = {1: ["region", "division", "district", "school", "schoolYear", "teacher", "principal"]}
FIELDS[2] = FIELDS[1] + ["address"]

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

def seal(key, body):
    text = json.dumps(plain(body), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hmac.new(key, text.encode("utf-8"), hashlib.sha256).hexdigest()

for line in sys.stdin.read().split("\n")[:-1]:
    case = json.loads(line)
    out = {"hash": hashlib.pbkdf2_hmac("sha256", case["password"].encode("utf-8"),
                                       bytes.fromhex(case["salt"]), 200000).hex()}
    key = bytes.fromhex(case["hash"])
    v = case["v"]
    out["design"] = seal(key, {"layout": case["layout"], "v": v})
    school = case["school"] or {}
    out["header"] = seal(key, {"school": {k: (school.get(k) if isinstance(school.get(k), str) else "")
                                          for k in FIELDS[v]}, "v": v})
    print(json.dumps(out))
)PY";

// One corpus entry: the password together with the document and its lock, so the oracle can derive
// everything again.
struct Sealed {
    std::string password;
    Json doc;
    Json lock;
};

// Documents with floats, non-ASCII text and control characters in both sealed parts.
std::vector<Sealed> corpus() {
    std::vector<Sealed> out;
    const auto add = [&](const std::string& password, const char* text) {
        Json doc = common::parse_json(text);
        // Every corpus document is sealed over both parts, with no sealer's name.
        Json lock = docseal::make(doc, password, "", true, true);
        out.push_back({password, doc, lock});
    };
    add("sampaguita", R"J({"school": {"region": "Region IV-A (CALABARZON)", "school": "Sto. Ni\u00f1o ES",
        "address": "Purok 3\nBrgy. San Isidro\t(\"Ilaya\") \\ /", "teacher": "Gng. Mar\u00eda \u2013 Adviser",
        "principal": "\u5e7c\u7a1a\u5712 \ud83d\ude00", "schoolYear": 2026, "division": null, "district": ["x"]},
        "layout": {"page": {"size": "A4-landscape", "margin": 7.25}, "theme": {"base": 8.5},
        "sheets": [{"key": "p\u00e1gina", "label": "Cover\u0007", "repeat": 1, "blocks": [
          {"id": "t", "type": "text", "x": 14.0, "y": 20.125, "w": 182.5, "h": 0.1, "z": 3.0, "rotate": -0.0,
           "opacity": 0.35, "text": "a\u0000b\u001fc\u007fd\u0085\u2028\u00e9\ud83d\ude00\b\f\r"},
          {"id": "img", "type": "image", "x": -3, "y": 1e-5, "w": 40, "h": 40, "src": "logo", "rotate": 1e20,
           "opacity": 1e-7, "style": {"border": "1px solid #000", "size": 9.0}}]}],
        "assets": {"logo": "data:image/png;base64,iVBORw0KGgo="}}})J");
    // Four blanks are accepted as a password; the oracle hashes them as they are.
    add("    ", R"J({"school": {"school": "\u0001\u001e control", "region": "\u00d1", "address": ""},
        "layout": {"sheets": [{"key": "d", "label": "Checklist", "repeat": true, "blocks": [
          {"id": "f", "type": "domainFlow", "x": 14, "y": 14, "w": 182, "h": 266, "columns": 3.0,
           "domains": ["gm", "fm", "\u00f1\u00f1"]},
          {"id": "k", "type": "field", "x": 1.5, "y": 2.5, "w": 3.5, "h": 4.5, "field": "school"}]}]}})J");
    // A password of multibyte characters is hashed as its UTF-8 bytes on both sides.
    add("\xc3\xb1" "and\xc3\xba \xe2\x98\xba", R"J({"layout": "not an object", "school": {}})J");
    add("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", R"J({"layout": {}})J");
    // The length argument keeps the NUL byte in the password; building from a plain C string would
    // stop at it.
    add(std::string("nul\0byte", 8), R"J({"layout": {"page": {"margin": 1e300}, "extra": [0.1, 2.0]}})J");
    // A version 1 record: no `v`, seven header fields.
    Sealed v1 = out[0];
    v1.lock.erase("v");
    // Resealing after the erase computes the seals under version 1 with its seven header fields,
    // while the salt and hash stay the same.
    v1.lock = docseal::reseal(v1.doc, v1.lock);
    out.push_back(v1);
    return out;
}

TEST(SealOracle, HashAndSealsMatchPython) {
    const std::vector<Sealed> cases = corpus();
    std::string input;
    for (const auto& c : cases) {
        // The version tells the oracle which header field list to use; a lock with no v reads as
        // 1.
        const long long v = docseal::detail::seal_version(c.lock);
        Json line = {{"password", c.password}, {"salt", c.lock["salt"]}, {"hash", c.lock["hash"]}, {"v", v},
                     {"layout", docseal::detail::canonical_layout(c.doc)}, {"school", common::member(c.doc, "school")}};
        // One JSON object per line, which the oracle reads back in the same order.
        input += common::dump_json(line) + "\n";
    }
    const std::string out = testsupport::python(ORACLE, input);
    std::size_t pos = 0;
    for (const auto& c : cases) {
        std::size_t nl = out.find('\n', pos);
        // Stops the test if the oracle printed fewer lines than there are cases.
        ASSERT_NE(nl, std::string::npos);
        const Json expected = common::parse_json(out.substr(pos, nl - pos));
        pos = nl + 1;
        SCOPED_TRACE(common::dump_json(c.doc));
        EXPECT_EQ(c.lock["hash"], expected["hash"]);
        EXPECT_EQ(c.lock["seals"]["design"], expected["design"]);
        EXPECT_EQ(c.lock["seals"]["header"], expected["header"]);
        // Proving the password as well shows that the derivation from the salt agrees on both
        // sides.
        EXPECT_TRUE(docseal::verify(c.lock, c.password));
    }
}

TEST(SealOracle, HexTextReadsAsBytesFromhex) {
    // Probes which blanks are skipped and where, odd digit counts, a pair split by a blank,
    // non-ASCII text, a sign and a prefix; hex_bytes must accept and refuse exactly what
    // bytes.fromhex does.
    const std::vector<std::string> inputs = {
        "", "00ff", "00FF", "aB9c", " 0a 0b ", "\t0a\n\x0b" "0b\x0c\r", "0 a", "0", "0g", "0a0",
        "\xc3\xa9" "0", "0a\xc2\xa0" "0b", "\x1c" "0a", "  ", "0a\x00" "0b", "+0a", "0x0a",
    };
    std::string input;
    for (const auto& s : inputs) {
        input += common::dump_json(Json(std::string(s))) + "\n";
    }
    const std::string out = testsupport::python(R"PY(
import json, sys
for line in sys.stdin.read().split("\n")[:-1]:
    try:
        print(bytes.fromhex(json.loads(line)).hex())
    except ValueError:
        print("error")
)PY",
                                                input);
    std::size_t pos = 0;
    for (const auto& s : inputs) {
        std::size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string expected = out.substr(pos, nl - pos);
        pos = nl + 1;
        std::string got;
        // The bytes are turned back into lower-case hex to compare with Python's .hex(), and a
        // ValueError becomes "error", just as the oracle's except clause does.
        try {
            for (unsigned char b : docseal::detail::hex_bytes(Json(s))) {
                got += "0123456789abcdef"[b >> 4];
                got += "0123456789abcdef"[b & 15];
            }
        } catch (const common::ValueError&) {
            got = "error";
        }
        EXPECT_EQ(got, expected) << common::dump_json(Json(s));
    }
}

}  // namespace
