// Repair of any layout into its normal form.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/support/support.hpp"

using common::Json;
using common::dump_json;
using namespace sheetlayout;

namespace {

std::string js(const Json& v) { return dump_json(v, common::compact_form()); }

// The canonical text with whole-valued reals written as whole numbers: the form in which a
// design is compared and sealed, where 25 and 25.0 are the same length.
Json whole_numbers(const Json& v) {
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) return static_cast<long long>(d);
        return v;
    }
    if (v.is_array() || v.is_object()) {
        Json out = v;
        for (auto& item : out) item = whole_numbers(item);
        return out;
    }
    return v;
}
std::string canonical(const Json& v) { return dump_json(whole_numbers(v), common::canonical_form()); }

Json layout_with_blocks(const std::string& blocks_json, const std::string& size = "A4-portrait") {
    return Json::parse(R"~({"page": {"size": ")~" + size + R"~("}, "sheets": [{"key": "s", "blocks": )~" + blocks_json +
                       "}]}");
}
Json first_block(const std::string& block_json) {
    Json n = normalize(layout_with_blocks("[" + block_json + "]"));
    EXPECT_EQ(n["sheets"][0]["blocks"].size(), 1u) << block_json;
    return n["sheets"][0]["blocks"].empty() ? Json() : n["sheets"][0]["blocks"][0];
}

TEST(Normalize, NonObjectsGiveNullAndAnEmptyObjectTheStandardDesign) {
    for (const Json& v : {Json(nullptr), Json::array(), Json("layout"), Json(3)}) EXPECT_TRUE(normalize(v).is_null());
    EXPECT_EQ(js(normalize(Json::object())), js(default_layout()));
}

TEST(Normalize, RepairsPageThemeAndAssets) {
    struct Case {
        const char* input;
        const char* pointer;
        const char* expected;
    } cases[] = {
        {R"~({"page": {"size": "a4-portrait"}})~", "/page/size", R"~("A4-portrait")~"},
        {R"~({"page": {"size": "A4"}})~", "/page/size", R"~("A4-portrait")~"},
        {R"~({"page": {"size": 4}})~", "/page/size", R"~("A4-portrait")~"},
        {R"~({"page": {"size": "A4-landscape", "margin": 3}})~", "/page", R"~({"size": "A4-landscape", "margin": 5.0})~"},
        {R"~({"page": {"margin": "30"}})~", "/page/margin", "25.0"},
        {R"~({"page": {"margin": 9}})~", "/page/margin", "9.0"},
        {R"~({"page": {}})~", "/page/margin", "14.0"},
        {R"~({"page": 0, "theme": "", "assets": []})~", "", nullptr},  // empty parts read as {}
        {R"~({"theme": {"font": "   "}})~", "/theme/font", R"~("'Segoe UI', system-ui, sans-serif")~"},
        {R"~({"theme": {"font": "  Georgia, serif  "}})~", "/theme/font", R"~("Georgia, serif")~"},
        {R"~({"theme": {"base": 20}})~", "/theme/base", "13.0"},
        {R"~({"theme": {"base": "x"}})~", "/theme/base", "9.5"},
        {R"~({"theme": {"periods": {"bosy": "  ", "xosy": "red", "eosy": " #abc "}}})~", "/theme/periods",
         R"~({"bosy": "", "mosy": "#D9EAD3", "eosy": "#abc"})~"},
        {R"~({"theme": {"ink": "rgb(10, 20, 30)", "rule": "hsl(120 50% 40% / 0.5)", "heading": "Navy"}})~", "/theme",
         R"~({"font": "'Segoe UI', system-ui, sans-serif", "base": 9.5, "ink": "rgb(10, 20, 30)", )~"
         R"~("rule": "hsl(120 50% 40% / 0.5)", "heading": "Navy", "periods": {"bosy": "#FFF200", "mosy": "#D9EAD3", )~"
         R"~("eosy": "#C7D9F1"}, "domainBands": "instrument"})~"},
        {R"~({"theme": {"extra": 1, "domainBands": "flat"}})~", "/theme/domainBands", R"~("flat")~"},
        {R"~({"assets": {"a": "DATA:IMAGE/png;base64,", "b": 5, "c": "data:image/png;base64,AA"}})~", "/assets",
         R"~({"c": "data:image/png;base64,AA"})~"},
        {R"~({"assets": "x"})~", "/assets", "{}"},
    };
    for (const auto& c : cases) {
        Json n = normalize(Json::parse(c.input));
        if (!c.expected) {
            EXPECT_EQ(js(n), js(default_layout())) << c.input;
            continue;
        }
        EXPECT_EQ(js(n.at(Json::json_pointer(c.pointer))), c.expected) << c.input;
    }
    // A 200-character font is cut to 120; asset names to 64, a later name cut alike replacing the earlier.
    Json theme = normalize(Json::parse(R"~({"theme": {"font": ")~" + std::string(200, 'f') + R"~("}})~"))["theme"];
    EXPECT_EQ(theme["font"], std::string(120, 'f'));
    Json assets = Json::object();
    assets[std::string(70, 'n')] = "data:image/png;base64,A";
    assets["z"] = "data:image/png;base64,Z";
    assets[std::string(64, 'n') + "x"] = "data:image/png;base64,B";
    Json kept = normalize(Json::object({{"assets", assets}}))["assets"];
    EXPECT_EQ(js(kept), R"~({")~" + std::string(64, 'n') + R"~(": "data:image/png;base64,B", "z": "data:image/png;base64,Z"})~");
}

TEST(Normalize, RefusesPartsThatAreNotRecords) {
    for (const char* bad : {R"~({"page": "x"})~", R"~({"theme": [1]})~", R"~({"theme": {"periods": "red"}})~",
                            R"~({"page": {"size": ["A4-portrait"]}})~", R"~({"page": {"size": {}}})~"})
        EXPECT_THROW(normalize(Json::parse(bad)), common::ValueError) << bad;
}

TEST(Normalize, ReadsTheSheetArrayForm) {
    auto keys_labels = [](const Json& n) {
        std::string out;
        for (const auto& s : n["sheets"])
            out += s["key"].get<std::string>() + "=" + s["label"].get<std::string>() + (s["repeat"] ? "+" : "-") + " ";
        return out;
    };
    struct Case {
        const char* sheets;
        const char* expected;
    } cases[] = {
        {"[]", "cover=Cover- profile=Profile & Summary- domains=Checklist+ "},
        {"[1, 2]", "cover=Cover- profile=Profile & Summary- domains=Checklist+ "},
        {"[5, {}]", "sheet2=sheet2+ "},
        {R"~([{"key": "cover"}, {"key": "cover"}, {"key": " cover "}])~", "cover=Cover+ cover_=cover_+ cover__=cover__+ "},
        {R"~([{"key": "a", "repeat": null}, {"key": "b", "repeat": 0}, {"key": "c", "repeat": false}])~",
         "a=a+ b=b+ c=c- "},
        {R"~([{"key": 7, "label": true}, {"key": 0, "label": 0}])~", "7=True+ sheet2=sheet2+ "},
        {R"~([{"key": "domains", "label": ""}])~", "domains=Checklist+ "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys_labels(normalize(Json::parse(std::string(R"~({"sheets": )~") + c.sheets + "}"))), c.expected)
            << c.sheets;
    Json long_key = normalize(Json::parse(R"~({"sheets": [{"key": ")~" + std::string(40, 'k') + R"~(", "label": ")~" +
                                          std::string(70, 'l') + R"~("}]})~"));
    EXPECT_EQ(long_key["sheets"][0]["key"], std::string(32, 'k'));
    EXPECT_EQ(long_key["sheets"][0]["label"], std::string(60, 'l'));
    EXPECT_EQ(long_key["sheets"][0]["blocks"], Json::array());
}

TEST(Normalize, ReadsTheRoleKeyedForm) {
    Json n = normalize(Json::parse(R"~({"sheets": {
        "cover": {"blocks": []},
        "domains": {"blocks": [{"type": "footer", "id": "f"}], "repeat": false, "label": "X"},
        "extra": {"blocks": [{"type": "text"}]}}})~"));
    Json standard = default_layout()["sheets"];
    ASSERT_EQ(n["sheets"].size(), 3u);
    EXPECT_EQ(js(n["sheets"][0]), R"~({"key": "cover", "label": "Cover", "repeat": false, "blocks": []})~");
    EXPECT_EQ(n["sheets"][1], standard[1]);
    EXPECT_EQ(n["sheets"][2]["label"], "Checklist");
    EXPECT_EQ(n["sheets"][2]["repeat"], true);
    EXPECT_EQ(n["sheets"][2]["blocks"][0]["id"], "f");

    Json dropped = normalize(Json::parse(R"~({"sheets": {"cover": {"blocks": [{"type": "Image"}, 5]}}})~"));
    EXPECT_EQ(js(dropped["sheets"]), js(standard));
}

TEST(Normalize, CleansBlockGeometryAndFlags) {
    Json n = normalize(layout_with_blocks(R"~([{"type": "text"}, {"type": "Image"}, {"type": "box", "id": 0},
        {"type": "line", "id": "keep"}, {"type": "box", "id": ")~" + std::string(60, 'i') + R"~("}])~"));
    std::vector<std::string> ids;
    for (const auto& b : n["sheets"][0]["blocks"]) ids.push_back(b["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"b0", "b1", "keep", std::string(48, 'i')}));

    struct Case {
        const char* block;
        const char* key;
        const char* expected;
    } cases[] = {
        {R"~({"type": "box", "x": -1000})~", "x", "-210.0"},
        {R"~({"type": "box", "x": 25})~", "x", "25.0"},
        {R"~({"type": "box", "y": "12.5"})~", "y", "12.5"},
        {R"~({"type": "box", "w": 1})~", "w", "2"},
        {R"~({"type": "box"})~", "w", "40"},
        {R"~({"type": "box"})~", "h", "10"},
        {R"~({"type": "box", "h": 900})~", "h", "594.0"},
        {R"~({"type": "box", "z": 3.7})~", "z", "3"},
        {R"~({"type": "box", "z": -5})~", "z", "0"},
        {R"~({"type": "box", "z": 5000})~", "z", "999"},
        {R"~({"type": "box", "z": "x"})~", "z", "1"},
        {R"~({"type": "box", "fit": "clip"})~", "fit", R"~("clip")~"},
        {R"~({"type": "box", "fit": "Clip"})~", "fit", R"~("shrink")~"},
        {R"~({"type": "box", "locked": "yes"})~", "locked", "true"},
        {R"~({"type": "box", "locked": 0})~", "locked", "false"},
        {R"~({"type": "box", "everyPage": false})~", "show", R"~("first")~"},
        {R"~({"type": "box", "everyPage": 0})~", "show", R"~("all")~"},
        {R"~({"type": "box", "show": "last", "everyPage": false})~", "show", R"~("last")~"},
        {R"~({"type": "box", "style": {"a": null, "b": true, "c": 10, "d": 1.5, "e": ""}})~", "style",
         R"~({"b": "True", "c": "10", "d": "1.5", "e": ""})~"},
        {R"~({"type": "box", "style": "bold"})~", "style", "{}"},
        {R"~({"type": "domainFlow", "columns": 9})~", "columns", "4"},
        {R"~({"type": "domainFlow", "columns": 2.5})~", "columns", "2"},
        {R"~({"type": "domainFlow", "domains": []})~", "domains", R"~("*")~"},
        {R"~({"type": "domainFlow", "domains": ["gm", 5, "", "abcdefghijklmnopqrst", "gm"]})~", "domains",
         R"~(["gm", "", "abcdefghijklmnop", "gm"])~"},
        {R"~({"type": "domainFlow", "domains": "se"})~", "domains", R"~("*")~"},
        {R"~({"type": "text", "rich": 0})~", "rich", nullptr},
        {R"~({"type": "text", "rich": "<b>x</b><script>y</script>"})~", "rich", R"~("<b>x</b>")~"},
    };
    for (const auto& c : cases) {
        Json b = first_block(c.block);
        if (!c.expected) EXPECT_FALSE(b.contains(c.key)) << c.block;
        else EXPECT_EQ(js(b[c.key]), c.expected) << c.block;
    }

    // Carried keys come back as they were, in the documented order.
    Json b = first_block(R"~({"rotate": [1], "rich": "<i>r</i>", "src": null, "text": {"t": 1}, "type": "text",
                            "opacity": "0.5", "cells": {"1": "c"}, "merges": [{"at": "1", "cols": 2}], "zzz": 1})~");
    std::vector<std::string> keys;
    for (const auto& [k, v] : b.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "x", "y", "w", "h", "z", "style", "fit", "locked", "show",
                                               "text", "src", "opacity", "rotate", "cells", "merges", "rich"}));
    EXPECT_EQ(js(b["text"]), R"~({"t": 1})~");
    EXPECT_TRUE(b["src"].is_null());
}

TEST(Normalize, CleansCellOverridesAndMerges) {
    Json b = first_block(R"~({"type": "summaryTable", "cells": {
        "3": "plain <b>text</b>",
        "Gm": "capital",
        "r1c2": null,
        "sum:x": {"fill": ""},
        "4": {"text": ""},
        "5": {"style": "italic", "text": 12, "font": "'Segoe UI'", "fill": "red;x", "ink": "url(x)", "bt": "1px solid"},
        "6": 7,
        "7": {"zz": 1}}})~");
    EXPECT_EQ(js(b["cells"]), R"~({"3": {"text": "plain <b>text</b>"}, "4": {"text": ""}, )~"
                              R"~("5": {"text": "12", "bt": "1px solid", "font": "'Segoe UI'", "style": "italic"}, )~"
                              R"~("6": {"text": "7"}})~");
    EXPECT_FALSE(first_block(R"~({"type": "box", "cells": {"A": "x"}})~").contains("cells"));

    struct Case {
        const char* cols;
        const char* expected;  // nullptr: the merge is dropped
    } cases[] = {
        {R"~("3")~", "3"}, {"2.9", "2"}, {"100", "64"}, {"0", "1"}, {"[]", "1"}, {"-3", "1"}, {R"~(" 1_0 ")~", "10"},
        {"true", "1"},   {R"~("2.5")~", nullptr}, {"[1]", nullptr}, {R"~({"a": 1})~", nullptr}, {R"~("x")~", nullptr},
        {"1e300", "64"},
    };
    for (const auto& c : cases) {
        Json m = first_block(std::string(R"~({"type": "box", "merges": [{"at": "r0c0", "rows": 2, "cols": )~") + c.cols +
                             "}]}");
        if (!c.expected) EXPECT_FALSE(m.contains("merges")) << c.cols;
        else EXPECT_EQ(js(m["merges"][0]), std::string(R"~({"at": "r0c0", "cols": )~") + c.expected + R"~(, "rows": 2})~");
    }
    EXPECT_FALSE(first_block(R"~({"type": "box", "merges": [{"at": "1"}, {"at": "2", "cols": 1, "rows": 1}]})~")
                     .contains("merges"));
    EXPECT_FALSE(first_block(R"~({"type": "box", "merges": [{"at": "A1", "cols": 2}, 5]})~").contains("merges"));

    // Only the first 64 merges are looked at.
    Json merges = Json::array();
    for (int i = 0; i < 70; ++i) merges.push_back(Json::object({{"at", std::to_string(i)}, {"cols", 2}}));
    Json many = first_block(js(Json::object({{"type", "box"}, {"merges", merges}})));
    EXPECT_EQ(many["merges"].size(), 64u);
    EXPECT_EQ(many["merges"][63]["at"], "63");

    // An infinite span is only out of range.
    Json inf = Json::object({{"type", "box"},
                             {"merges", Json::array({Json::object({{"at", "1"},
                                                                   {"cols", std::numeric_limits<double>::infinity()},
                                                                   {"rows", -std::numeric_limits<double>::infinity()}}),
                                                     Json::object({{"at", "2"}, {"cols", NAN}, {"rows", 2}})})}});
    Json lay = Json::object({{"sheets", Json::array({Json::object({{"blocks", Json::array({inf})}})})}});
    EXPECT_EQ(js(normalize(lay)["sheets"][0]["blocks"][0]["merges"]), R"~([{"at": "1", "cols": 64, "rows": 1}])~");
}

TEST(Normalize, CleansFieldBlocks) {
    struct Case {
        const char* block;
        const char* expected;
    } cases[] = {
        {R"~({"type": "field", "field": "pupil.nickname"})~",
         R"~({"field": "", "format": "asis", "case": "", "underline": false})~"},
        {R"~({"type": "field", "field": "pupil.fullName", "format": "long", "case": "upper", "underline": 1})~",
         R"~({"field": "pupil.fullName", "format": "first-last", "case": "upper", "underline": true})~"},
        {R"~({"type": "field", "field": "result.bosy.dateAssessed", "format": "iso", "case": "Title"})~",
         R"~({"field": "result.bosy.dateAssessed", "format": "iso", "case": "", "underline": false})~"},
        {R"~({"type": "field", "field": 5, "format": "asis", "case": "title"})~",
         R"~({"field": "", "format": "asis", "case": "title", "underline": false})~"},
    };
    for (const auto& c : cases) {
        Json b = first_block(c.block);
        Json tail = Json::object();
        for (const char* k : {"field", "format", "case", "underline"}) tail[k] = b[k];
        EXPECT_EQ(js(tail), c.expected) << c.block;
        EXPECT_EQ((--b.end()).key(), "underline");
    }
}

TEST(Sheets, AccessorsReachTheLayoutItself) {
    Json l = Json::parse(R"~({"sheets": [{"key": "a", "n": 1}, {"key": "a", "n": 2}, {"key": 1}]})~");
    EXPECT_EQ(&sheets(l), &l["sheets"]);
    EXPECT_EQ(sheet_by_key(l, "a")["n"], 1);
    EXPECT_TRUE(sheet_by_key(l, "b").is_null());
    EXPECT_EQ(sheets(Json()).size(), 0u);
    EXPECT_EQ(sheets(Json::parse(R"~({"sheets": {}})~")).size(), 0u);
    EXPECT_THROW(sheets(Json::array({1})), common::ValueError);
    EXPECT_THROW(sheet_by_key(Json::parse(R"~({"sheets": [{"n": 1}]})~"), "a"), common::ValueError);
}

// ---- Idempotence and determinism ---------------------------------------------------------

std::vector<Json> fixtures() {
    return {
        Json::object(),
        default_layout(),
        division_landscape_layout(),
        Json::parse(R"~({"version": 1, "page": {"size": "A4-landscape", "margin": "8"},
            "sheets": {"cover": {"blocks": [{"type": "coverTitle", "x": "12", "y": 5.25, "w": 100}]},
                       "domains": {"blocks": [{"type": "domainFlow", "columns": "3", "domains": ["gm", "fm"]}]}}})~"),
        Json::parse(R"~({"theme": {"font": "Georgia, 'Times New Roman', serif", "base": 11, "periods": {"mosy": "teal"}},
            "assets": {"pic": "data:image/png;base64,AA", "bad": "http://x"},
            "sheets": [{"key": "front", "label": "Front", "repeat": false, "blocks": [
                {"id": "t", "type": "text", "rich": "<p style='color:blue'>Hi</p>", "style": {"size": 12, "ink": "red"},
                 "cells": {"1": {"text": "<b>x</b>", "fill": "#eee"}}, "merges": [{"at": "r0c0", "cols": 2, "rows": "3"}]},
                {"id": "f", "type": "field", "field": "result.eosy.domain.gm.raw", "underline": true},
                {"type": "image", "src": "pic", "opacity": 0.5, "rotate": -10}]}]})~"),
    };
}

// Damages a layout in place: replaces, removes or adds values at random places.
void damage(Json& v, std::mt19937& rng, int depth = 0) {
    static const Json junk[] = {nullptr, true, false, 0, -1e9, 2.5, 1e300, "x", "  ", "12px", "A4-landscape",
                                Json::array(), Json::object(), Json::array({1, "a", nullptr}), "<script>x</script>",
                                Json::object({{"type", "text"}, {"rich", "<b onclick=x>y</b>"}}), "data:image/png;base64,"};
    const std::size_t n_junk = std::size(junk);
    if (!(v.is_object() || v.is_array()) || v.empty()) return;
    std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
    std::size_t i = pick(rng);
    auto it = v.begin();
    std::advance(it, static_cast<long>(i));
    int action = static_cast<int>(rng() % 10);
    if (action < 5 && depth < 8 && (it->is_object() || it->is_array()) && !it->empty()) {
        damage(*it, rng, depth + 1);
    } else if (action < 8) {
        *it = junk[rng() % n_junk];
    } else if (action == 8 && v.is_object()) {
        v.erase(it);
    } else if (v.is_object()) {
        for (const char* key : {"blocks", "type", "cells", "merges", "style", "sheets", "key", "x", "columns"})
            if (rng() % 3 == 0) {
                v[key] = junk[rng() % n_junk];
                break;
            }
    } else {
        v.push_back(junk[rng() % n_junk]);
    }
}

// True when the layout normalised (it may be refused: page, theme or periods not records).
bool expect_stable(const Json& input) {
    Json copy = input;
    Json once;
    try {
        once = normalize(input);
    } catch (const common::ValueError&) {
        return false;
    }
    EXPECT_EQ(input, copy) << "the argument changed";
    EXPECT_EQ(js(normalize(input)), js(once)) << "not deterministic";
    if (once.is_null()) return true;
    Json twice = normalize(once);
    EXPECT_EQ(canonical(twice), canonical(once)) << js(input);
    // From the second pass on the kinds settle too.
    EXPECT_EQ(js(normalize(twice)), js(twice)) << js(input);
    return true;
}

TEST(Normalize, IsIdempotentAndDeterministicOverFixtures) {
    for (const auto& f : fixtures()) EXPECT_TRUE(expect_stable(f));
    // The built-in designs' block styles pass unchanged.
    Json l = division_landscape_layout();
    Json n = normalize(l);
    for (std::size_t s = 0; s < l["sheets"].size(); ++s)
        for (std::size_t b = 0; b < l["sheets"][s]["blocks"].size(); ++b)
            EXPECT_EQ(n["sheets"][s]["blocks"][b]["style"], l["sheets"][s]["blocks"][b]["style"]);
    EXPECT_EQ(n["assets"], l["assets"]);
}

TEST(Normalize, IsIdempotentAndDeterministicOverDamagedLayouts) {
    std::mt19937 rng(20261214);
    auto base = fixtures();
    int normalised = 0;
    for (int round = 0; round < 400; ++round) {
        Json v = base[static_cast<std::size_t>(round) % base.size()];
        int hits = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < hits; ++k) damage(v, rng);
        normalised += expect_stable(v) ? 1 : 0;
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_GT(normalised, 300);
}

// The repair steps written out in the reference language, with the cleaning of block styles
// and theme values that this program adds. Reads [standard design, inputs...] and writes one
// normalised layout (or "ERROR") per input.
const char* const REFERENCE_NORMALIZE = R"PY(
import html, json, re, sys, unicodedata

MM_PAGE = {"A4-portrait": (210.0, 297.0), "A4-landscape": (297.0, 210.0)}
ROLES = ["cover", "profile", "domains"]
LEGACY = {"cover": "Cover", "profile": "Profile & Summary", "domains": "Checklist"}
TYPES = ["depedHeader", "coverTitle", "coverSub", "coverName", "coverMeta", "coverSign", "profileIdentity",
         "handedness", "parents", "summaryTable", "interpTable", "legendTable", "caveats", "footer", "domainFlow",
         "image", "text", "box", "line", "field"]
ADDR = re.compile(r"^(\d+|r\d+c\d+|[a-z][a-z0-9:_/.-]{0,47})$")
OVR = ["fill", "ink", "size", "weight", "align", "padding", "bt", "br", "bb", "bl", "font", "style"]
KINDS = {"pupil.lastName": "text", "pupil.firstName": "text", "pupil.middleName": "text",
         "pupil.middleInitial": "text", "pupil.fullName": "name", "pupil.lrn": "lrn", "pupil.sex": "sex",
         "pupil.birthdate": "date", "pupil.address": "text", "pupil.handedness": "hand",
         "pupil.father.name": "text", "pupil.father.occupation": "text", "pupil.father.education": "text",
         "pupil.mother.name": "text", "pupil.mother.occupation": "text", "pupil.mother.education": "text",
         "school.region": "text", "school.division": "text", "school.district": "text", "school.school": "text",
         "school.schoolYear": "text", "section.name": "text", "school.teacher": "text", "school.principal": "text"}
RESULT_KIND = {"dateAssessed": "date", "age": "text", "sumScaled": "number", "standard": "number",
               "interpretation": "text"}
RESULT_RE = re.compile(r"^result\.(bosy|mosy|eosy)\.(dateAssessed|age|sumScaled|standard|interpretation)$")
SCORE_RE = re.compile(r"^result\.(bosy|mosy|eosy)\.domain\.([A-Za-z0-9_-]{1,16})\.(raw|scaled)$")
FORMATS = {"text": ["asis"], "number": ["asis"], "name": ["first-last", "last-first", "last-first-mi"],
           "date": ["long", "numeric", "iso"], "lrn": ["digits", "boxes"], "sex": ["word", "letter"], "hand": ["word"]}

def text_form(v):
    return v if isinstance(v, str) else str(v)

def num(v, lo, hi, fb):
    if isinstance(v, (bool, int, float)):
        d = float(v)
    elif isinstance(v, str):
        try:
            d = float(v)
        except ValueError:
            return fb
    else:
        return fb
    if d != d:
        return fb
    r = d if d < hi else hi
    return r if r > lo else lo

def css_value(v, cap):
    t = re.sub(r"\s+", " ", text_form(v)).strip()
    if any(c in ";{}()<>\\" for c in t) or "url" in t.lower() or "expression" in t.lower():
        return ""
    return t[:cap]

def is_font(s):
    return all(c.isalpha() or unicodedata.category(c)[0] == "N" or c in " ,'\"._-" for c in s)

def is_colour(s):
    return bool(re.fullmatch(r"#([0-9A-Fa-f]{3}|[0-9A-Fa-f]{4}|[0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})", s)) or \
        s.lower() in ("teal", "red", "navy", "black", "white")

def field_kind(key):
    key = key if isinstance(key, str) else ""
    if key in KINDS:
        return KINDS[key]
    m = RESULT_RE.fullmatch(key)
    if m:
        return RESULT_KIND[m.group(2)]
    return "number" if SCORE_RE.fullmatch(key) else None

def span(v):
    return max(1, min(64, int(v or 1)))

def blk(bid, t, x, y, w, h, z):
    b = {"id": bid, "type": t, "x": x, "y": y, "w": w, "h": h, "z": z, "style": {}, "fit": "shrink",
         "locked": False, "show": "all"}
    if t == "domainFlow":
        b["columns"] = 1
        b["domains"] = "*"
    return b

def clean_blocks(blocks, pw, ph):
    out = []
    for el in blocks:
        if not isinstance(el, dict):
            continue
        t = el.get("type")
        if not isinstance(t, str) or t not in TYPES:
            continue
        z = num(el.get("z"), 0, 999, 1)
        b = blk(text_form(el.get("id") or "b%d" % len(out))[:48], t, num(el.get("x"), -pw, pw * 2, 0),
                num(el.get("y"), -ph, ph * 2, 0), num(el.get("w"), 2, pw * 2, 40), num(el.get("h"), 2, ph * 2, 10),
                int(z))
        b["fit"] = el["fit"] if el.get("fit") in ("shrink", "clip", "flow", "auto") else "shrink"
        b["locked"] = bool(el.get("locked"))
        style = el.get("style") or {}
        if isinstance(style, dict):
            st = {}
            for k, v in style.items():
                if v is None:
                    continue
                value = text_form(v)[:200]
                cleaned = css_value(value, 200)
                if not cleaned and value.strip():
                    continue
                st[text_form(k)[:32]] = cleaned
            b["style"] = st
        for k in ("text", "src", "opacity", "rotate"):
            if k in el:
                b[k] = el[k]
        cells = el.get("cells")
        if isinstance(cells, dict):
            c = {}
            for addr, v in cells.items():
                if v is None or not ADDR.fullmatch(text_form(addr)):
                    continue
                if not isinstance(v, dict):
                    c[addr] = {"text": sanitize(text_form(v))}
                    continue
                o = {}
                if v.get("text") is not None:
                    o["text"] = sanitize(text_form(v["text"]))
                for k in OVR:
                    e = v.get(k)
                    if e is None or e == "":
                        continue
                    cv = css_value(e, 200 if k == "font" else 40)
                    if cv:
                        o[k] = cv
                if o:
                    c[addr] = o
            if c:
                b["cells"] = c
        merges = el.get("merges")
        if isinstance(merges, list):
            ms = []
            for m in merges[:64]:
                if not isinstance(m, dict):
                    continue
                at = text_form(m.get("at") or "")[:64]
                if not ADDR.fullmatch(at):
                    continue
                try:
                    cols, rows = span(m.get("cols")), span(m.get("rows"))
                except (ValueError, TypeError):
                    continue
                if cols == 1 and rows == 1:
                    continue
                ms.append({"at": at, "cols": cols, "rows": rows})
            if ms:
                b["merges"] = ms
        show = el.get("show")
        if isinstance(show, str) and show in ("all", "first", "last"):
            b["show"] = show
        else:
            b["show"] = "first" if el.get("everyPage") is False else "all"
        if "rich" in el:
            r = sanitize(el["rich"] or "")
            if r:
                b["rich"] = r
        if t == "domainFlow":
            b["columns"] = int(num(el.get("columns"), 1, 4, 1))
            d = el.get("domains")
            keys = [x[:16] for x in d if isinstance(x, str)] if isinstance(d, list) else []
            b["domains"] = keys or "*"
        if t == "field":
            kind = field_kind(el.get("field"))
            b["field"] = el.get("field") if kind else ""
            fmts = FORMATS[kind or "text"]
            f = el.get("format")
            b["format"] = f if isinstance(f, str) and f in fmts else fmts[0]
            c = el.get("case")
            b["case"] = c if isinstance(c, str) and c in ("", "upper", "title") else ""
            b["underline"] = bool(el.get("underline"))
        out.append(b)
    return out

def normalize(layout, standard):
    if not isinstance(layout, dict):
        return None
    out = json.loads(json.dumps(standard))
    page = layout.get("page") or {}
    if not isinstance(page, dict):
        raise ValueError
    size = page.get("size")
    if isinstance(size, (list, dict)):
        raise ValueError
    if isinstance(size, str) and size in MM_PAGE:
        out["page"]["size"] = size
    out["page"]["margin"] = num(page.get("margin"), 5.0, 25.0, 14.0)
    theme = layout.get("theme") or {}
    if not isinstance(theme, dict):
        raise ValueError
    for k in ("font", "ink", "rule", "heading", "domainBands"):
        v = theme.get(k)
        if isinstance(v, str) and v.strip():
            s = v.strip()[:120]
            if (k == "font" and not is_font(s)) or (k in ("ink", "rule", "heading") and not is_colour(s)):
                continue
            out["theme"][k] = s
    out["theme"]["base"] = num(theme.get("base"), 6.0, 13.0, 9.5)
    periods = theme.get("periods") or {}
    if not isinstance(periods, dict):
        raise ValueError
    for k, v in periods.items():
        if k in out["theme"]["periods"] and isinstance(v, str):
            s = v.strip()[:32]
            if not s or is_colour(s):
                out["theme"]["periods"][k] = s
    assets = layout.get("assets") or {}
    if isinstance(assets, dict):
        for k, v in assets.items():
            if isinstance(v, str) and v.startswith("data:image/"):
                out["assets"][text_form(k)[:64]] = v
    pw, ph = MM_PAGE[out["page"]["size"]]
    sheets = layout.get("sheets")
    if isinstance(sheets, list):
        result, taken, pos = [], set(), 0
        for el in sheets:
            pos += 1
            if not isinstance(el, dict):
                continue
            key = text_form(el.get("key") or "")[:32].strip()
            if not key:
                key = "sheet%d" % pos
            while key in taken:
                key += "_"
            taken.add(key)
            label = el.get("label") or LEGACY.get(key, key)
            blocks = el.get("blocks")
            result.append({"key": key, "label": text_form(label)[:60], "repeat": el.get("repeat") is not False,
                           "blocks": clean_blocks(blocks, pw, ph) if isinstance(blocks, list) else []})
        if result:
            out["sheets"] = result
    elif isinstance(sheets, dict):
        standard_sheets, result = out["sheets"], []
        for i, role in enumerate(ROLES):
            entry = sheets.get(role)
            blocks = entry.get("blocks") if isinstance(entry, dict) else None
            if not isinstance(blocks, list):
                result.append(standard_sheets[i])
                continue
            cleaned = clean_blocks(blocks, pw, ph)
            if not cleaned and blocks:
                result.append(standard_sheets[i])
                continue
            result.append({"key": role, "label": LEGACY[role], "repeat": role == "domains", "blocks": cleaned})
        out["sheets"] = result
    return out

def run(layout, standard):
    try:
        return json.dumps(normalize(layout, standard))
    except ValueError:
        return "ERROR"

data = json.loads(sys.stdin.read())
sys.stdout.write(json.dumps([run(v, data[0]) for v in data[1:]]))
)PY";

TEST(Normalize, AgreesWithTheReferenceStepsOverDamagedLayouts) {
    std::mt19937 rng(42);
    auto base = fixtures();
    Json data = Json::array({default_layout()});
    std::vector<Json> inputs;
    for (int round = 0; round < 600; ++round) {
        Json v = base[static_cast<std::size_t>(round) % base.size()];
        if (round >= static_cast<int>(base.size()))
            for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) damage(v, rng);
        inputs.push_back(v);
        data.push_back(v);
    }
    Json expected = Json::parse(testsupport::python(testsupport::read_bytes(std::string(KALVORO_TEST_DATA) + "/sheetlayout/reference_sanitize.py") + REFERENCE_NORMALIZE, data.dump()));
    ASSERT_EQ(expected.size(), inputs.size());
    int differ = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string got;
        try {
            got = js(normalize(inputs[i]));
        } catch (const common::ValueError&) {
            got = "ERROR";
        }
        if (got != expected[i].get<std::string>() && ++differ <= 3)
            ADD_FAILURE() << js(inputs[i]) << "\n got " << got << "\nwant " << expected[i].get<std::string>();
    }
    EXPECT_EQ(differ, 0);
}

TEST(Normalize, LeavesNoScriptInAHostileTemplate) {
    const std::string attack = R"~(<script>alert(1)</script><img src=x onerror=alert(2)><svg onload=alert(3)></svg>)~"
                               R"~(<a href="javascript:alert(4)">x</a><span style="background:url(javascript:alert(5))">s</span>)~";
    Json block = Json::object({{"id", "t"}, {"type", "text"}, {"rich", attack}});
    block["style"] = Json::object({{"fill", "red;background:url(javascript:alert(6))"},
                                   {"ink", "expression(alert(7))"},
                                   {"font", "x} body{background:url(x)"},
                                   {"size", "9"}});
    block["cells"] = Json::object({{"1", attack},
                                   {"2", Json::object({{"text", attack},
                                                       {"fill", "url(javascript:alert(8))"},
                                                       {"font", "a;onerror=alert(9)"}})}});
    Json theme = Json::object({{"font", "x</style><script>alert(10)</script>"},
                               {"ink", "red;background:url(javascript:alert(11))"},
                               {"rule", "</style><svg onload=alert(12)>"},
                               {"heading", "javascript:alert(13)"},
                               {"periods", Json::object({{"bosy", "url(x)"}, {"mosy", "<script>"}})}});
    Json layout = Json::object({{"theme", theme},
                                {"sheets", Json::array({Json::object({{"key", "s"}, {"blocks", Json::array({block})}})})}});
    Json n = normalize(layout);
    std::string text = common::lower(js(n));
    for (const char* bad : {"<script", "onerror", "onload", "javascript:", "url(", "expression", "<svg", "alert"})
        EXPECT_EQ(text.find(bad), std::string::npos) << bad << " in " << text;
    EXPECT_EQ(n["theme"], DEFAULT_THEME);
    EXPECT_EQ(js(n["sheets"][0]["blocks"][0]["style"]), R"~({"size": "9"})~");
}

}  // namespace
