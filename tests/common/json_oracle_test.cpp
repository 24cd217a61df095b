// Generated JSON texts read by our reader and by the reference reader (Python's json.loads),
// compared through the writer (checked against the reference's json.dumps elsewhere): key order,
// keys given more than once (also spelled with different escapes), integers and floats,
// nesting. The seed is fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tests/support/support.hpp"

using common::Json;

namespace {

class TextGen {
public:
    explicit TextGen(std::uint64_t seed) : rng_(seed) {}

    std::string text() { return blank() + value(0) + blank(); }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }

    std::string blank() {
        static const char* BLANKS[] = {"", "", "", " ", "\n", "\t", "  \r\n "};
        return BLANKS[pick(7)];
    }

    // Keys from a small pool, so objects repeat them; some pool entries are one key written
    // two ways (an escape and the character itself).
    std::string key(int pool) {
        static const char* SPELLED[] = {R"(\u00e9)", "\xC3\xA9", R"(a\"b)", R"(\n)", R"(\ud83d\ude00)",
                                        "\xF0\x9F\x98\x80", "", R"(\/)", "/", "A", "a"};
        int k = pick(pool);
        if (k < static_cast<int>(std::size(SPELLED)) && chance(30)) return SPELLED[k];
        return "k" + std::to_string(k);
    }

    std::string number() {
        switch (pick(8)) {
            case 0: return std::to_string(pick(1000) - 500);
            case 1: return chance(50) ? "9223372036854775807" : "-9223372036854775808";
            case 2: return "18446744073709551615";
            case 3: return std::to_string(rng_() >> pick(64));
            case 4: return chance(50) ? "-0" : "0";
            case 5: return std::to_string(pick(2000) - 1000) + "." + std::to_string(pick(1000));
            case 6: return std::to_string(pick(100)) + (chance(50) ? "e" : "E") + (chance(50) ? "-" : "+") +
                           std::to_string(pick(300));
            default: return chance(50) ? "-0.0" : "85.0";
        }
    }

    std::string string_value() {
        static const char* PIECES[] = {"x", " ", "Ni\xC3\xB1o", R"(\u0041)", R"(\t)", R"(\\)", R"(\")",
                                       R"(\ud834\udd1e)", "\xE5\xB9\xBC", R"(\u0000)"};
        std::string s = "\"";
        for (int i = pick(6); i > 0; --i) s += PIECES[pick(10)];
        return s + "\"";
    }

    std::string value(int depth) {
        int k = pick(depth < 4 ? 10 : 6);
        if (k == 0) return chance(50) ? "null" : (chance(50) ? "true" : "false");
        if (k < 3) return number();
        if (k < 6) return string_value();
        if (k < 8) return array(depth);
        return object(depth);
    }

    std::string array(int depth) {
        std::string s = "[" + blank();
        for (int i = pick(5); i > 0; --i) s += value(depth + 1) + blank() + (i > 1 ? "," + blank() : "");
        return s + "]";
    }

    // Mostly small objects; some past a few dozen keys, where duplicates are found another way
    // (the largest only near the top, to keep the texts short).
    std::string object(int depth) {
        int n = chance(80) ? pick(9) : depth > 1 || chance(80) ? 17 + pick(30) : 300 + pick(300);
        int pool = std::max(1, chance(50) ? n / 2 : n * 2);
        std::string s = "{" + blank();
        for (int i = 0; i < n; ++i) {
            if (i) s += "," + blank();
            s += "\"" + key(pool) + "\"" + blank() + ":" + blank() + value(depth + 1);
        }
        return s + blank() + "}";
    }

    std::mt19937_64 rng_;
};

}  // namespace

TEST(JsonReaderOracle, GeneratedTextsReadAsTheReferenceReadsThem) {
    TextGen gen(8675309);
    std::vector<std::string> texts;
    for (int i = 0; i < 4000; ++i) texts.push_back(gen.text());
    const char* oracle = R"PY(
import json, sys
sys.stdout.write(json.dumps([json.dumps(json.loads(t)) for t in json.load(sys.stdin)]))
)PY";
    Json expected = common::parse_json(testsupport::python(oracle, common::dump_json(Json(texts))));
    ASSERT_EQ(expected.size(), texts.size());
    int mismatches = 0, objects = 0;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        std::string ours;
        try {
            Json v = common::parse_json(texts[k]);
            objects += v.is_object();
            ours = common::dump_json(v);
        } catch (const std::exception& e) {
            ours = std::string("error: ") + e.what();
        }
        if (ours != expected[k].get<std::string>() && ++mismatches <= 5)
            ADD_FAILURE() << texts[k].substr(0, 400) << "\n  reference " << expected[k].get<std::string>().substr(0, 400)
                          << "\n  ours      " << ours.substr(0, 400);
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(objects, 500);
}
