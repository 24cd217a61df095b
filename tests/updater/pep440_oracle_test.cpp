// Version parsing and order checked against python3-packaging on generated versions.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/support/support.hpp"
#include "updater/detail.hpp"

using common::Json;

namespace {

// Versions in many spellings, from a small pool of parts so that equal and neighbouring
// versions meet often; some are mangled into what may or may not still be a version.
class VersionMaker {
public:
    explicit VersionMaker(unsigned seed) : gen_(seed) {}

    std::string make() {
        std::string v;
        if (chance(5)) v += pick({" ", "\t", "\n"});
        if (chance(20)) v += pick({"v", "V"});
        if (chance(10)) v += pick({"0", "1", "2", "01"}) + "!";
        int segments = 1 + static_cast<int>(gen_() % 4);
        for (int i = 0; i < segments; ++i) {
            if (i) v += ".";
            v += pick({"0", "1", "1", "2", "5", "7", "8", "10", "00", "007", "99999999999999999999"});
        }
        if (chance(35)) {
            v += sep() + pick({"a", "b", "c", "rc", "alpha", "beta", "pre", "preview", "A", "RC", "Beta", "PREview"}) + sep();
            if (chance(70)) v += number();
        }
        if (chance(25)) {
            if (chance(30)) v += "-" + number();
            else v += sep() + pick({"post", "rev", "r", "POST", "Rev"}) + sep() + (chance(70) ? number() : "");
        }
        if (chance(25)) v += sep() + pick({"dev", "DEV", "Dev"}) + sep() + (chance(70) ? number() : "");
        if (chance(20)) {
            v += "+" + pick({"abc", "1", "01", "ubuntu", "2a", "Z", "0"});
            while (chance(40)) v += pick({".", "-", "_"}) + pick({"abc", "1", "01", "ubuntu", "2a", "Z", "10"});
        }
        if (chance(5)) v += pick({" ", "\n", "\r\n"});
        if (chance(12)) mangle(v);
        return v;
    }

private:
    bool chance(unsigned percent) { return gen_() % 100 < percent; }
    std::string pick(std::initializer_list<const char*> options) {
        auto it = options.begin();
        std::advance(it, gen_() % options.size());
        return *it;
    }
    std::string sep() { return chance(60) ? "" : pick({".", "-", "_"}); }
    std::string number() { return pick({"0", "1", "2", "3", "10", "01", "20"}); }
    void mangle(std::string& v) {
        std::size_t at = v.empty() ? 0 : gen_() % v.size();
        if (chance(50) && !v.empty()) v.erase(at, 1);
        else v.insert(at, pick({".", "-", "_", "+", "!", "x", " ", "v", "a", "0"}));
    }

    std::mt19937 gen_;
};

}  // namespace

TEST(UpdaterPep440Oracle, ParsingAndOrderAgreeWithPythonPackaging) {
    VersionMaker maker(20261214);
    std::vector<std::string> versions;
    for (int i = 0; i < 3000; ++i) versions.push_back(maker.make());

    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        if (updater::detail::parse_version(versions[i])) valid.push_back(i);
    }
    ASSERT_GT(valid.size(), 1500u);
    std::mt19937 gen(7);
    Json pairs = Json::array();
    for (int i = 0; i < 4000; ++i) {
        pairs.push_back(Json::array({valid[gen() % valid.size()], valid[gen() % valid.size()]}));
    }
    // Neighbours in our own order are the pairs that tell orders apart, equal ones included.
    std::vector<std::size_t> sorted = valid;
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
        return updater::detail::compare_versions(versions[a], versions[b]) < 0;
    });
    for (std::size_t k = 0; k + 1 < sorted.size(); ++k) pairs.push_back(Json::array({sorted[k + 1], sorted[k]}));

    const std::string out = testsupport::python(R"(
import json, sys
from packaging.version import Version, InvalidVersion
data = json.load(sys.stdin)
def parse(s):
    try:
        return Version(s)
    except InvalidVersion:
        return None
parsed = [parse(s) for s in data["versions"]]
def cmp(a, b):
    return (a > b) - (a < b)
print(json.dumps({"valid": [p is not None for p in parsed],
                  "order": [cmp(parsed[i], parsed[j]) for i, j in data["pairs"]]}))
)",
                                                Json{{"versions", versions}, {"pairs", pairs}}.dump());
    const Json want = Json::parse(out);

    int disagreements = 0;
    for (std::size_t i = 0; i < versions.size() && disagreements < 20; ++i) {
        bool mine = updater::detail::parse_version(versions[i]).has_value();
        if (mine != want["valid"][i].get<bool>()) {
            ++disagreements;
            ADD_FAILURE() << Json(versions[i]).dump() << ": parsed " << mine;
        }
    }
    int equal = 0;
    for (std::size_t k = 0; k < pairs.size() && disagreements < 20; ++k) {
        const std::string& a = versions[pairs[k][0].get<std::size_t>()];
        const std::string& b = versions[pairs[k][1].get<std::size_t>()];
        int mine = updater::detail::compare_versions(a, b);
        equal += mine == 0;
        if (mine != want["order"][k].get<int>()) {
            ++disagreements;
            ADD_FAILURE() << Json(a).dump() << " vs " << Json(b).dump() << ": " << mine << ", reference "
                          << want["order"][k];
        }
    }
    // Equal versions in different spellings met too.
    EXPECT_GT(equal, 100);
}
