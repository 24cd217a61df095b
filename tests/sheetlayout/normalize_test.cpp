// Repair of any layout into its normal form.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/support/support.hpp"

using common::Json;
using common::dump_json;
using namespace sheetlayout;

namespace {

// Every comparison in this file goes through this text, so two results count as equal only when
// their written JSON matches character for character, key order included; an integer 25 and a real
// 25.0 write differently here.
std::string js(const Json& v) { return dump_json(v, common::compact_form()); }

// Whole-valued reals written as whole numbers, as a design is sealed: 25 and 25.0 alike.
Json whole_numbers(const Json& v) {
    // Only reals are folded; an integer, string, bool or null falls through to the last return
    // unchanged.
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The bound keeps the cast exact and inside long long: 25.0 becomes 25, 12.5 stays real,
        // and 1e300, the infinities and NaN stay as they are.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) return static_cast<long long>(d);
        return v;
    }
    if (v.is_array() || v.is_object()) {
        // Works on a copy, so the argument is untouched; iterating an object visits its values, so
        // keys and their order are kept while each value is folded in turn.
        Json out = v;
        for (auto& item : out) item = whole_numbers(item);
        return out;
    }
    return v;
}
// How a normalised layout is compared with its next normalisation: its exact JSON text (key
// order, every character) except that a whole-valued real reads as that whole number. A number
// read from the input comes out as a real (25 as 25.0) while a default stays whole (a missing
// width is 40), so the number kinds settle only on the second pass; a seal writes both alike.
std::string settled(const Json& v) { return js(whole_numbers(v)); }

// Builds one layout text with the given page size and a single sheet keyed "s"; blocks_json is
// spliced in as raw text, so it must itself be a JSON array or the parse throws.
Json layout_with_blocks(const std::string& blocks_json, const std::string& size = "A4-portrait") {
    return Json::parse(R"~({"page": {"size": ")~" + size + R"~("}, "sheets": [{"key": "s", "blocks": )~" + blocks_json +
                       "}]}");
}
Json first_block(const std::string& block_json) {
    // The block is wrapped in a one-element array, so the test sees how normalisation treats that
    // block on its own.
    Json n = normalize(layout_with_blocks("[" + block_json + "]"));
    EXPECT_EQ(n["sheets"][0]["blocks"].size(), 1u) << block_json;
    // When the block was dropped, the expectation above has already failed; returning null keeps
    // the caller's lookups from indexing an empty array.
    return n["sheets"][0]["blocks"].empty() ? Json() : n["sheets"][0]["blocks"][0];
}

TEST(Normalize, NonObjectsGiveNullAndAnEmptyObjectTheStandardDesign) {
    // Null, an array, a string and a number are not objects, and each gives null instead of a
    // repaired layout.
    for (const Json& v : {Json(nullptr), Json::array(), Json("layout"), Json(3)}) EXPECT_TRUE(normalize(v).is_null());
    // An empty object has every part missing, and its result must write exactly as the standard
    // design.
    EXPECT_EQ(js(normalize(Json::object())), js(default_layout()));
}

// The cases pin the repair's ranges with numbers: a margin of 3 becomes 5.0, "30" becomes 25.0 and
// a missing margin gives 14.0; a base of 20 becomes 13.0 and "x" falls back to 9.5. Among the
// periods, the unknown "xosy" is dropped, a blank "bosy" stays as "" and the missing "mosy" takes
// its standard colour.
TEST(Normalize, RepairsPageThemeAndAssets) {
    // A case names an input, a JSON pointer into its normalised result and the compact text
    // expected there; a null expected means the whole result must equal the standard design.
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
    // The 70-character name and the 65-character name both cut to the same 64 'n' characters, and
    // the later one's value B replaces A; "z" is short and passes as it stands.
    Json assets = Json::object();
    assets[std::string(70, 'n')] = "data:image/png;base64,A";
    assets["z"] = "data:image/png;base64,Z";
    assets[std::string(64, 'n') + "x"] = "data:image/png;base64,B";
    Json kept = normalize(Json::object({{"assets", assets}}))["assets"];
    EXPECT_EQ(js(kept), R"~({")~" + std::string(64, 'n') + R"~(": "data:image/png;base64,B", "z": "data:image/png;base64,Z"})~");
}

// Here a page given as a string, a theme given as an array, periods given as a string, and a size
// held in an array or object throw ValueError. Above, by contrast, a page of 0 and a theme of ""
// read as empty and a size of 4 is repaired.
TEST(Normalize, RefusesPartsThatAreNotRecords) {
    for (const char* bad : {R"~({"page": "x"})~", R"~({"theme": [1]})~", R"~({"theme": {"periods": "red"}})~",
                            R"~({"page": {"size": ["A4-portrait"]}})~", R"~({"page": {"size": {}}})~"})
        EXPECT_THROW(normalize(Json::parse(bad)), common::ValueError) << bad;
}

TEST(Normalize, ReadsTheSheetArrayForm) {
    // Renders each sheet as key=label followed by "+" when repeat is truthy and "-" otherwise, so
    // a single string shows the whole sheet list.
    auto keys_labels = [](const Json& n) {
        std::string out;
        for (const auto& s : n["sheets"])
            out += s["key"].get<std::string>() + "=" + s["label"].get<std::string>() + (s["repeat"] ? "+" : "-") + " ";
        return out;
    };
    // An empty array, or one holding no object, falls back to the standard three sheets. In [5,
    // {}] the object is second, so its missing key becomes "sheet2". A duplicate key gains
    // underscores while the key is taken, and " cover " is trimmed before the check, giving
    // "cover__". repeat is false only for false itself: null and 0 read as true. Key 7 writes as
    // "7", label true as "True" and key 0 as missing, and an empty label for the domains role
    // takes "Checklist".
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
    // The key is cut to 32 characters and the label to 60; a sheet without blocks gets an empty
    // array.
    Json long_key = normalize(Json::parse(R"~({"sheets": [{"key": ")~" + std::string(40, 'k') + R"~(", "label": ")~" +
                                          std::string(70, 'l') + R"~("}]})~"));
    EXPECT_EQ(long_key["sheets"][0]["key"], std::string(32, 'k'));
    EXPECT_EQ(long_key["sheets"][0]["label"], std::string(60, 'l'));
    EXPECT_EQ(long_key["sheets"][0]["blocks"], Json::array());
}

TEST(Normalize, ReadsTheRoleKeyedForm) {
    // In the role-keyed form only the cover, profile and domains roles come out, in that order,
    // and "extra" is ignored. A role's label and repeat come from the standard design: domains
    // keeps "Checklist" and true despite "X" and false. Its blocks come from the input.
    Json n = normalize(Json::parse(R"~({"sheets": {
        "cover": {"blocks": []},
        "domains": {"blocks": [{"type": "footer", "id": "f"}], "repeat": false, "label": "X"},
        "extra": {"blocks": [{"type": "text"}]}}})~"));
    Json standard = default_layout()["sheets"];
    ASSERT_EQ(n["sheets"].size(), 3u);
    EXPECT_EQ(js(n["sheets"][0]), R"~({"key": "cover", "label": "Cover", "repeat": false, "blocks": []})~");
    // A role the input leaves out is filled with the standard design's sheet as it stands.
    EXPECT_EQ(n["sheets"][1], standard[1]);
    EXPECT_EQ(n["sheets"][2]["label"], "Checklist");
    EXPECT_EQ(n["sheets"][2]["repeat"], true);
    EXPECT_EQ(n["sheets"][2]["blocks"][0]["id"], "f");

    // "Image" is not a known type, because type names are matched with their case, and 5 is not an
    // object, so both blocks drop; the sheet list then writes exactly as the standard one.
    Json dropped = normalize(Json::parse(R"~({"sheets": {"cover": {"blocks": [{"type": "Image"}, 5]}}})~"));
    EXPECT_EQ(js(dropped["sheets"]), js(standard));
}

TEST(Normalize, CleansBlockGeometryAndFlags) {
    // Of these five blocks, "Image" is dropped. A missing id, or an id of 0, becomes "b" plus the
    // block's index among the kept blocks, so the text block gets b0 and the box with id 0 gets
    // b1. The 60-character id is cut to 48.
    Json n = normalize(layout_with_blocks(R"~([{"type": "text"}, {"type": "Image"}, {"type": "box", "id": 0},
        {"type": "line", "id": "keep"}, {"type": "box", "id": ")~" + std::string(60, 'i') + R"~("}])~"));
    std::vector<std::string> ids;
    for (const auto& b : n["sheets"][0]["blocks"]) ids.push_back(b["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"b0", "b1", "keep", std::string(48, 'i')}));

    // The cases trace the clamps: x of -1000 rises to -210.0, w of 1 rises to 2 and h of 900 falls
    // to 594.0. z is truncated and held in 0..999, with 1 for unreadable text. A number read from
    // the input comes out real, while the defaults w 40 and h 10 stay whole. everyPage false means
    // show "first", but 0 is not false and gives "all", and an explicit show wins.
    struct Case {
        // The later cases show style values written as text (true as "True", null dropped) and
        // columns capped at 4 and truncated. They also show domains losing non-strings, being cut
        // to 16 characters, or being replaced by "*" when empty or not an array.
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
        // A null expected means the key must be gone from the block, as happens when rich is not a
        // string.
        if (!c.expected) EXPECT_FALSE(b.contains(c.key)) << c.block;
        else EXPECT_EQ(js(b[c.key]), c.expected) << c.block;
    }

    // Carried keys come back as they were, in the documented order.
    Json b = first_block(R"~({"rotate": [1], "rich": "<i>r</i>", "src": null, "text": {"t": 1}, "type": "text",
                            "opacity": "0.5", "cells": {"1": "c"}, "merges": [{"at": "1", "cols": 2}], "zzz": 1})~");
    std::vector<std::string> keys;
    for (const auto& [k, v] : b.items()) keys.push_back(k);
    // Defaults are filled in as well: x, y, w, h, z, style, fit, locked and show appear although
    // the input had none of them, while the unknown "zzz" is dropped.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "x", "y", "w", "h", "z", "style", "fit", "locked", "show",
                                               "text", "src", "opacity", "rotate", "cells", "merges", "rich"}));
    EXPECT_EQ(js(b["text"]), R"~({"t": 1})~");
    EXPECT_TRUE(b["src"].is_null());
}

TEST(Normalize, CleansCellOverridesAndMerges) {
    // A plain string override becomes {"text": ...} with its allowed markup kept. "Gm", a null,
    // "sum:x" with only a blank fill, and "7" with only an unknown key are all dropped, while "4"
    // with empty text stays. In "5" the number 12 becomes "12", fill "red;x" and ink "url(x)" are
    // refused, and the kept keys are written as text, bt, font, style.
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
    // A box whose only override has the address "A" ends with no cells key at all, not an empty
    // object.
    EXPECT_FALSE(first_block(R"~({"type": "box", "cells": {"A": "x"}})~").contains("cells"));

    // Strings and numbers are read and truncated (2.9 to 2) and capped at 64 (100 and 1e300).
    // Zero, a negative, an empty array and true are raised to 1, and " 1_0 " reads as 10. A string
    // "2.5", an array with an entry, an object or "x" drops the merge.
    struct Case {
        const char* cols;
        const char* expected;  // nullptr: the merge is dropped
    } cases[] = {
        {R"~("3")~", "3"}, {"2.9", "2"}, {"100", "64"}, {"0", "1"}, {"[]", "1"}, {"-3", "1"}, {R"~(" 1_0 ")~", "10"},
        {"true", "1"},   {R"~("2.5")~", nullptr}, {"[1]", nullptr}, {R"~({"a": 1})~", nullptr}, {R"~("x")~", nullptr},
        {"1e300", "64"},
    };
    for (const auto& c : cases) {
        // Each case merges two rows at r0c0 with the given cols; the result's keys are written in
        // the order at, cols, rows.
        Json m = first_block(std::string(R"~({"type": "box", "merges": [{"at": "r0c0", "rows": 2, "cols": )~") + c.cols +
                             "}]}");
        if (!c.expected) EXPECT_FALSE(m.contains("merges")) << c.cols;
        else EXPECT_EQ(js(m["merges"][0]), std::string(R"~({"at": "r0c0", "cols": )~") + c.expected + R"~(, "rows": 2})~");
    }
    // {"at": "1"} and an explicit 1-by-1 merge are both dropped, and with no merge left the merges
    // key is gone.
    EXPECT_FALSE(first_block(R"~({"type": "box", "merges": [{"at": "1"}, {"at": "2", "cols": 1, "rows": 1}]})~")
                     .contains("merges"));
    // The address "A1" is refused and 5 is not an object, so this block also loses its merges.
    EXPECT_FALSE(first_block(R"~({"type": "box", "merges": [{"at": "A1", "cols": 2}, 5]})~").contains("merges"));

    // Only the first 64 merges are looked at.
    Json merges = Json::array();
    // Seventy merges at addresses "0" to "69", each two columns wide; only the first 64 survive,
    // the last of them at "63".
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
    // The block is built as a value instead of being parsed, because JSON text cannot hold an
    // infinity or NaN; the layout has no page, theme or sheet key.
    Json lay = Json::object({{"sheets", Json::array({Json::object({{"blocks", Json::array({inf})}})})}});
    // An infinite cols clamps to 64 and a negative infinite rows to 1, while a NaN cols drops the
    // second merge.
    EXPECT_EQ(js(normalize(lay)["sheets"][0]["blocks"][0]["merges"]), R"~([{"at": "1", "cols": 64, "rows": 1}])~");
}

// An unknown field name becomes "" and format "long" reads as "first-last". Case "Title" is
// refused because case values match exactly, underline 1 reads as true, and a non-string field
// becomes "".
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
        // Only the four field keys are compared, copied into a fresh object in a fixed order.
        for (const char* k : {"field", "format", "case", "underline"}) tail[k] = b[k];
        EXPECT_EQ(js(tail), c.expected) << c.block;
        // underline must also be the block's last key, so the field keys close the block's key
        // order.
        EXPECT_EQ((--b.end()).key(), "underline");
    }
}

TEST(Sheets, AccessorsReachTheLayoutItself) {
    // Two sheets share key "a" and one has a numeric key, which tests which match wins and what
    // the search passes over.
    Json l = Json::parse(R"~({"sheets": [{"key": "a", "n": 1}, {"key": "a", "n": 2}, {"key": 1}]})~");
    // sheets() hands back a reference into the layout itself, so edits made through it change l.
    EXPECT_EQ(&sheets(l), &l["sheets"]);
    // The first sheet with a matching key wins, and no match gives null, even with a numeric key
    // passed over on the way.
    EXPECT_EQ(sheet_by_key(l, "a")["n"], 1);
    EXPECT_TRUE(sheet_by_key(l, "b").is_null());
    // A null layout, and a sheets value that is an object, both read as no sheets. An array layout
    // throws, and so does a search that meets a sheet with no key at all.
    EXPECT_EQ(sheets(Json()).size(), 0u);
    EXPECT_EQ(sheets(Json::parse(R"~({"sheets": {}})~")).size(), 0u);
    EXPECT_THROW(sheets(Json::array({1})), common::ValueError);
    EXPECT_THROW(sheet_by_key(Json::parse(R"~({"sheets": [{"n": 1}]})~"), "a"), common::ValueError);
}

// ---- Idempotence and determinism ---------------------------------------------------------

std::vector<Json> fixtures() {
    // Five seeds for the randomised tests: an empty layout and both built-in designs, plus a
    // role-keyed layout with numbers given as text. The fifth is an array-form layout with a
    // theme, a refused asset, rich text with inline style, overrides, merges, a field and an
    // image.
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
    // The junk covers each JSON kind plus values that exercise the repair: huge and negative
    // numbers, blanks, a page size, script markup, a nested text block and an empty data URL.
    static const Json junk[] = {nullptr, true, false, 0, -1e9, 2.5, 1e300, "x", "  ", "12px", "A4-landscape",
                                Json::array(), Json::object(), Json::array({1, "a", nullptr}), "<script>x</script>",
                                Json::object({{"type", "text"}, {"rich", "<b onclick=x>y</b>"}}), "data:image/png;base64,"};
    const std::size_t n_junk = std::size(junk);
    // Scalars and empty containers have no entry to pick, so they are left as they are; this check
    // also ends the recursion.
    if (!(v.is_object() || v.is_array()) || v.empty()) return;
    std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
    std::size_t i = pick(rng);
    // advance works on both object and array iterators and lands on the i-th entry in stored
    // order.
    auto it = v.begin();
    std::advance(it, static_cast<long>(i));
    // Of ten outcomes, 0-4 descend into a non-empty child (up to depth 8) and otherwise fall
    // through, and 0-7 replace the entry with junk. 8 erases from an object; the rest add. An
    // object gets one of the named keys, each tried with one chance in three and possibly none. An
    // array gets junk pushed, which is also where 8 lands for an array.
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
    // The copy lets the test check that normalize leaves its argument unchanged.
    Json copy = input;
    Json once;
    try {
        once = normalize(input);
    } catch (const common::ValueError&) {
        // Only ValueError is taken as a refusal; any other exception escapes and fails the test.
        return false;
    }
    EXPECT_EQ(input, copy) << "the argument changed";
    // Normalising the same input twice must write the same text, so the result depends on nothing
    // but the input.
    EXPECT_EQ(js(normalize(input)), js(once)) << "not deterministic";
    // A null result comes from a non-object input and has nothing further to check.
    if (once.is_null()) return true;
    Json twice = normalize(once);
    // The second pass may still turn reals into integers, so this comparison allows that through
    // settled; the next line demands exact equality.
    EXPECT_EQ(settled(twice), settled(once)) << js(input);
    // From the second pass on the kinds settle too.
    EXPECT_EQ(js(normalize(twice)), js(twice)) << js(input);
    return true;
}

TEST(Normalize, IsIdempotentAndDeterministicOverFixtures) {
    // Each fixture must normalise without a refusal and be stable.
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
    // The fixed seed makes the damaged layouts the same on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(20261214);
    auto base = fixtures();
    int normalised = 0;
    for (int round = 0; round < 400; ++round) {
        Json v = base[static_cast<std::size_t>(round) % base.size()];
        // Each round damages a fresh copy of a fixture, taken in turn, one to six times.
        int hits = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < hits; ++k) damage(v, rng);
        normalised += expect_stable(v) ? 1 : 0;
        // Stops at the first failure, so one fault does not flood the output with near-identical
        // reports.
        if (testing::Test::HasFailure()) break;
    }
    // More than 300 of the 400 rounds must normalise, so refusals stay a minority and the
    // stability checks actually run.
    EXPECT_GT(normalised, 300);
}

// The reference repair steps, then `driver`, as one program for the reference interpreter.
std::string reference_program(const std::string& driver) {
    // Reads the two reference sources and appends the driver; the drivers here use json, sys and
    // run without importing them, so they rely on those sources to provide them.
    const std::string dir = std::string(KALVORO_TEST_DATA) + "/sheetlayout/";
    return testsupport::read_bytes(dir + "reference_sanitize.py") + testsupport::read_bytes(dir + "reference_normalize.py") +
           driver;
}

TEST(Normalize, AgreesWithTheReferenceStepsOverDamagedLayouts) {
    std::mt19937 rng(42);
    auto base = fixtures();
    // Element 0 is the standard design, which the driver passes to run along with each input.
    Json data = Json::array({default_layout()});
    std::vector<Json> inputs;
    for (int round = 0; round < 600; ++round) {
        Json v = base[static_cast<std::size_t>(round) % base.size()];
        // The first rounds take each fixture undamaged; the later rounds damage a copy one to six
        // times.
        if (round >= static_cast<int>(base.size()))
            for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) damage(v, rng);
        inputs.push_back(v);
        data.push_back(v);
    }
    // Reads [standard design, inputs...] and writes one normalised layout (or "ERROR") per input.
    Json expected = Json::parse(testsupport::python(reference_program("data = json.loads(sys.stdin.read())\n"
                                                                      "sys.stdout.write(json.dumps([run(v, data[0]) "
                                                                      "for v in data[1:]]))\n"),
                                                    data.dump()));
    // The results are one per input, in order; a count mismatch would misalign every comparison
    // after it.
    ASSERT_EQ(expected.size(), inputs.size());
    int differ = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string got;
        try {
            got = js(normalize(inputs[i]));
        } catch (const common::ValueError&) {
            // A refusal is written as "ERROR", the same marker the reference writes, so both sides
            // must refuse the same inputs.
            got = "ERROR";
        }
        // Every difference is counted, but only the first three are reported in full.
        if (got != expected[i].get<std::string>() && ++differ <= 3)
            ADD_FAILURE() << js(inputs[i]) << "\n got " << got << "\nwant " << expected[i].get<std::string>();
    }
    EXPECT_EQ(differ, 0);
}

TEST(Normalize, LeavesNoScriptInAHostileTemplate) {
    // The attack text mixes script elements, event attributes, a javascript link and a style url.
    const std::string attack = R"~(<script>alert(1)</script><img src=x onerror=alert(2)><svg onload=alert(3)></svg>)~"
                               R"~(<a href="javascript:alert(4)">x</a><span style="background:url(javascript:alert(5))">s</span>)~";
    // The same hostile text also goes into a plain override and into an override's text, while the
    // style and theme values carry CSS that tries to break out of its declaration.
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
    // The whole result is lowercased and searched, so a banned word anywhere in a key or value, in
    // any case, fails the test.
    std::string text = common::lower(js(n));
    for (const char* bad : {"<script", "onerror", "onload", "javascript:", "url(", "expression", "<svg", "alert"})
        EXPECT_EQ(text.find(bad), std::string::npos) << bad << " in " << text;
    // Every theme entry is refused, so the theme comes back whole as the default; of the block's
    // style only size survives, still as text.
    EXPECT_EQ(n["theme"], DEFAULT_THEME);
    EXPECT_EQ(js(n["sheets"][0]["blocks"][0]["style"]), R"~({"size": "9"})~");
}

// ---- Fixed points, bounded work and valid text -------------------------------------------

// Every text and every name in the value is valid UTF-8.
bool valid_text(const Json& v) {
    // A text passes when valid_utf8 gives it back unchanged.
    auto ok = [](const std::string& t) { return common::valid_utf8(t) == t; };
    if (v.is_string()) return ok(v.get_ref<const std::string&>());
    bool all = true;
    // Object keys are checked as well as values, since names also come from the input.
    if (v.is_object())
        for (const auto& [k, item] : v.items()) all = all && ok(k) && valid_text(item);
    if (v.is_array())
        for (const auto& item : v) all = all && valid_text(item);
    return all;
}

TEST(Normalize, TrimsAgainWhatACutLeavesEndingInABlank) {
    // Trimmed, then cut on a blank: the next normalisation trimmed once more, so a template
    // loaded and saved again looked changed to its seal.
    const std::string a119(119, 'a');
    // Each value here cuts or cleans to something ending in a blank. "<x> " loses its tag and
    // leaves a space, and a tab between font tags or a space after a comment is all that remains
    // of those overrides.
    Json layout = Json::parse(R"~({"theme": {}, "sheets": [{"key": "s", "blocks": [
        {"type": "text", "rich": "<x> "},
        {"type": "text"},
        {"type": "summaryTable", "cells": {"1": "<font>\t</font>", "2": {"text": "<!-- c --> "}, "3": {}}}]}]})~");
    layout["sheets"][0]["blocks"][1]["rich"] = "<span style=\"font-size: " + std::string(79, '9') + " x\">t";
    // 119 'a', a blank and "b": the cut at 120 ends on the blank, which must then be trimmed.
    // domainBands does the same with an ideographic space, so trimming covers that blank too.
    layout["theme"]["font"] = a119 + " b";
    layout["theme"]["domainBands"] = a119 + "\u3000b";
    // The ink cap of 40 and the font cap of 200 land on the blank that follows 39 'i' and 199 'f'.
    layout["sheets"][0]["blocks"][2]["cells"]["3"] =
        Json::object({{"ink", std::string(39, 'i') + " b"}, {"font", std::string(199, 'f') + "  x"}});
    Json n = normalize(layout);
    // After the cut, trimming leaves exactly the 119 'a'.
    EXPECT_EQ(n["theme"]["font"], a119);
    EXPECT_EQ(n["theme"]["domainBands"], a119);
    const Json& blocks = n["sheets"][0]["blocks"];
    // Rich text that cleans to blank is removed, not kept empty, whereas blank override text stays
    // as "".
    EXPECT_FALSE(blocks[0].contains("rich"));
    // The style declaration is rewritten without the space after the colon and without the
    // trailing " x".
    EXPECT_EQ(blocks[1]["rich"], "<span style=\"font-size:" + std::string(79, '9') + "\">t");
    EXPECT_EQ(js(blocks[2]["cells"]), R"~({"1": {"text": ""}, "2": {"text": ""}, "3": {"ink": ")~" + std::string(39, 'i') +
                                          R"~(", "font": ")~" + std::string(199, 'f') + R"~("}})~");
    // A second pass must change nothing but number kinds.
    EXPECT_EQ(settled(normalize(n)), settled(n));
}

TEST(Normalize, MakesSheetKeysUniqueByAppendingUnderscores) {
    // The rule as written: cut to 32, "sheet" and the position when empty, "_" while taken.
    auto by_rule = [](const std::vector<std::string>& keys) {
        std::vector<std::string> out;
        std::set<std::string> taken;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Keys are cut by bytes with substr, which matches characters here since every
            // alphabet entry is ASCII. Positions count from 1, and the cut comes first, so
            // appended underscores may take a key past 32.
            std::string k = keys[i].substr(0, 32);
            if (k.empty()) k = "sheet" + std::to_string(i + 1);
            while (taken.count(k)) k += "_";
            taken.insert(k);
            out.push_back(k);
        }
        return out;
    };
    // The alphabet meets every collision: keys that already end in underscores, and an empty key
    // whose generated name "sheet2" may also be given literally. It also holds a 33-character key
    // that cuts to the same 32 'k' as another key.
    const std::string alphabet[] = {"a", "a_", "a__", "a___", "b", "b_", "", "sheet2", "sheet2_", "sheet3",
                                    std::string(32, 'k'), std::string(32, 'k') + "_", std::string(33, 'k')};
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        // At most 40 sheets, fewer than the hundred kept, so every sheet stays and the rule alone
        // decides the keys.
        std::vector<std::string> keys(1 + rng() % 40);
        Json sheets = Json::array();
        for (auto& k : keys) {
            k = alphabet[rng() % std::size(alphabet)];
            sheets.push_back(Json::object({{"key", k}}));
        }
        std::vector<std::string> got;
        const Json n = normalize(Json::object({{"sheets", sheets}}));
        for (const auto& sh : n["sheets"]) got.push_back(sh["key"]);
        ASSERT_EQ(got, by_rule(keys)) << js(sheets);
    }
}

TEST(Normalize, KeepsTheFirstHundredSheetsAndThousandBlocksOfASheet) {
    // Eight thousand sheets sharing one key once took 22 s to normalise.
    Json many = Json::array();
    // Eight thousand sheets, all keyed "a".
    for (int i = 0; i < 8000; ++i) many.push_back(Json::object({{"key", "a"}}));
    Json n = normalize(Json::object({{"sheets", many}}));
    ASSERT_EQ(n["sheets"].size(), MAX_SHEETS);
    // Sheet i gets i underscores, "a", "a_", "a__" and so on up to the cap, so dropped sheets
    // never take a key.
    for (std::size_t i = 0; i < MAX_SHEETS; ++i) ASSERT_EQ(n["sheets"][i]["key"], "a" + std::string(i, '_'));

    // The first thousand blocks that are kept stay; dropped ones do not count.
    Json blocks = Json::array({Json::object({{"type", "Image"}}), 5});
    for (int i = 0; i < 100000; ++i) blocks.push_back(Json::object({{"type", "box"}, {"x", i % 200}}));
    Json one = Json::object({{"key", "s"}, {"blocks", blocks}});
    n = normalize(Json::object({{"sheets", Json::array({one})}}));
    const Json& kept = n["sheets"][0]["blocks"];
    ASSERT_EQ(kept.size(), MAX_BLOCKS);
    EXPECT_EQ(kept[0]["id"], "b0");
    EXPECT_EQ(kept[999]["id"], "b999");
    EXPECT_EQ(kept[999]["x"], 199.0);
    EXPECT_EQ(settled(normalize(n)), settled(n));

    // Both caps at once, and in the role-keyed form.
    blocks.erase(blocks.begin() + 1500, blocks.end());
    // Trimmed to 1500 entries, 1498 of them boxes, which is still over the block cap.
    one["blocks"] = blocks;
    Json wide = Json::object({{"sheets", Json::array()}});
    // 120 copies exceed the sheet cap too, so both caps apply at once.
    for (int i = 0; i < 120; ++i) wide["sheets"].push_back(one);
    n = normalize(wide);
    ASSERT_EQ(n["sheets"].size(), MAX_SHEETS);
    for (const auto& sh : n["sheets"]) ASSERT_EQ(sh["blocks"].size(), MAX_BLOCKS);
    // The role-keyed form applies the same block cap.
    Json roles = Json::object({{"cover", Json::object({{"blocks", blocks}})}});
    EXPECT_EQ(normalize(Json::object({{"sheets", roles}}))["sheets"][0]["blocks"].size(), MAX_BLOCKS);

    // Objects of a hundred thousand entries: set key by key, an ordered object made them
    // quadratic. (Built here by appending, which setting keys one by one would be, too.) Of a
    // block's overrides and style entries only the first ones are looked at.
    Json cells = Json::object(), style = Json::object(), assets = Json::object();
    // Emplaces straight into the object's container, skipping the key lookup that operator[] does;
    // it never checks for a duplicate, so callers give distinct keys.
    auto append = [](Json& o, std::string k, Json v) {
        static_cast<Json::object_t::Container&>(o.get_ref<Json::object_t&>()).emplace_back(std::move(k), std::move(v));
    };
    for (int i = 0; i < 100000; ++i) {
        const std::string k = std::to_string(i);
        append(cells, k, "c");
        append(style, "s" + k, "1px");
        append(assets, "a" + k, "data:image/png;base64,AA");
    }
    Json big = Json::object({{"type", "box"}, {"cells", cells}, {"style", style}});
    n = normalize(Json::object({{"assets", assets}, {"sheets", Json::array({Json::object({{"blocks", Json::array({big})}})})}}));
    // Assets have no count cap, so all 100000 pass, while cells and style stop at their caps.
    EXPECT_EQ(n["assets"].size(), 100000u);
    EXPECT_EQ(n["assets"]["a99999"], "data:image/png;base64,AA");
    EXPECT_EQ(n["sheets"][0]["blocks"][0]["cells"].size(), MAX_CELLS);
    EXPECT_EQ(n["sheets"][0]["blocks"][0]["style"].size(), MAX_STYLE_ENTRIES);
    EXPECT_EQ(n["sheets"][0]["blocks"][0]["style"]["s199"], "1px");
}

TEST(Normalize, LooksAtTheFirstPartsOfABlockUpToItsCaps) {
    // Each cap counts the entries looked at, skipped ones included, in stored order; a block
    // within every cap keeps all it had.
    auto append = [](Json& o, std::string k, Json v) {
        static_cast<Json::object_t::Container&>(o.get_ref<Json::object_t&>()).emplace_back(std::move(k), std::move(v));
    };
    // extra 0 puts each part exactly at its cap; 1 and 7 go over it.
    for (std::size_t extra : {0, 1, 7}) {
        Json cells = Json::object(), style = Json::object(), merges = Json::array(), domains = Json::array();
        // Each part starts with entries that are dropped: the address "Bad", a null override, a
        // null style entry, a number among the merges and a null domain.
        append(cells, "Bad", "dropped");
        append(cells, "0", nullptr);
        // Cells are "Bad", "0" and "2" to MAX_CELLS+extra-1. Only the first MAX_CELLS are looked
        // at, the two bad ones included, so MAX_CELLS-2 survive, from "2" to MAX_CELLS-1, whatever
        // extra is. Style, merges and domains lead with a single bad entry, so the same arithmetic
        // leaves one fewer than each cap.
        for (std::size_t i = 2; i < MAX_CELLS + extra; ++i) append(cells, std::to_string(i), "c" + std::to_string(i));
        append(style, "a", nullptr);
        for (std::size_t i = 1; i < MAX_STYLE_ENTRIES + extra; ++i) append(style, "s" + std::to_string(i), "1px");
        merges.push_back(5);
        for (std::size_t i = 1; i < MAX_MERGES + extra; ++i)
            merges.push_back(Json::object({{"at", std::to_string(i)}, {"cols", 2}}));
        domains.push_back(nullptr);
        for (std::size_t i = 1; i < MAX_DOMAINS + extra; ++i) domains.push_back("d" + std::to_string(i));
        Json block = Json::object({{"type", "domainFlow"}, {"cells", cells}, {"style", style}, {"merges", merges},
                                   {"domains", domains}});
        const Json b = normalize(Json::object({{"sheets", Json::array({Json::object({{"blocks", Json::array({block})}})})}}))
                           ["sheets"][0]["blocks"][0];
        SCOPED_TRACE(extra);
        ASSERT_EQ(b["cells"].size(), MAX_CELLS - 2);
        EXPECT_EQ(b["cells"].begin().key(), "2");
        EXPECT_EQ(b["cells"].back()["text"], "c" + std::to_string(MAX_CELLS - 1));
        ASSERT_EQ(b["style"].size(), MAX_STYLE_ENTRIES - 1);
        EXPECT_EQ(b["style"].items().begin().key(), "s1");
        EXPECT_TRUE(b["style"].contains("s" + std::to_string(MAX_STYLE_ENTRIES - 1)));
        ASSERT_EQ(b["merges"].size(), MAX_MERGES - 1);
        EXPECT_EQ(b["merges"].back()["at"], std::to_string(MAX_MERGES - 1));
        ASSERT_EQ(b["domains"].size(), MAX_DOMAINS - 1);
        EXPECT_EQ(b["domains"].back(), "d" + std::to_string(MAX_DOMAINS - 1));
    }
}

TEST(Normalize, CleansRichTextFromItsFirstCharacters) {
    // A script element whose closing tag ends on the last character looked at is removed whole;
    // one character later its closing tag is cut, so only the opening tag goes and the text in
    // it stays. Characters count as characters: a two-byte letter or an invalid byte is one.
    const std::string before = "shown", open = "<script>", close = "</script>";
    // The fillers are an ASCII letter, a two-byte letter and a lone invalid byte; each counts as
    // one character, so the cut falls at the same place.
    for (const std::string filler : {"a", "\xC3\xA9", "\xFF"}) {
        for (std::size_t late : {0, 1}) {
            std::string text = before + open;
            // The loop starts past "shown", "<script>" and "</script>", so the text totals exactly
            // MAX_RICH_SOURCE characters, or one more when late is 1.
            for (std::size_t i = before.size() + open.size() + close.size(); i < MAX_RICH_SOURCE + late; ++i)
                text += filler;
            text += close;
            // The same text goes into rich, a plain override and an override's text, so all three
            // are cleaned under the same limit.
            Json cells = Json::object({{"1", text}, {"2", Json::object({{"text", text}})}});
            Json block = Json::object({{"type", "text"}, {"rich", text}, {"cells", cells}});
            const Json n = normalize(Json::object({{"sheets", Json::array({Json::object({{"blocks", Json::array({block})}})})}}));
            const Json& b = n["sheets"][0]["blocks"][0];
            SCOPED_TRACE(common::quoted(filler) + (late ? " late" : " in time"));
            ASSERT_TRUE(b.contains("rich"));
            for (const Json* cleaned : {&b["rich"], &b["cells"]["1"]["text"], &b["cells"]["2"]["text"]}) {
                const std::string& t = cleaned->get_ref<const std::string&>();
                if (late) {
                    EXPECT_EQ(t.substr(0, 5), before);
                    // Late, 20000 characters remain in all, counted as characters and not bytes.
                    EXPECT_EQ(common::cp_length(t), 20000u);
                } else {
                    EXPECT_EQ(t, before);
                }
            }
        }
    }
}

TEST(Normalize, ReadsInvalidUtf8AsReplacementCharacters) {
    // Each invalid byte reads as U+FFFD, as the JSON writer writes it; addresses, colours and
    // field keys that hold one are refused like any other, instead of failing the pattern.
    const std::string bad = "\xff", bad2 = "\xe2\x82";
    // bad is a lone invalid byte; bad2 is a cut-short sequence of two bytes, which reads as two
    // replacement characters, as the label shows.
    Json block = Json::object({{"id", "i" + bad},
                               {"type", "field"},
                               {"field", "pupil.lrn" + bad},
                               {"style", Json::object({{"k" + bad, "v" + bad}})},
                               {"text", Json::object({{"t" + bad, Json::array({"x" + bad2})}})},
                               {"cells", Json::object({{"1" + bad, "x"}, {"2", "y" + bad}, {"3", Json::object({{"fill", "red" + bad}})}})},
                               {"merges", Json::array({Json::object({{"at", "1" + bad}, {"cols", 2}}),
                                                       Json::object({{"at", "2"}, {"cols", 2}})})}});
    Json flow = Json::object({{"type", "domainFlow"}, {"domains", Json::array({"gm" + bad})}});
    Json layout = Json::object(
        {{"theme", Json::object({{"font", "Georgia" + bad}, {"ink", "#abc" + bad}, {"domainBands", "flat" + bad},
                                 {"periods", Json::object({{"bosy", "red" + bad}})}})},
         {"assets", Json::object({{"p" + bad, "data:image/png;base64," + bad}})},
         {"sheets", Json::array({Json::object({{"key", "k" + bad}, {"label", "l" + bad2}, {"blocks", Json::array({block, flow})}})})}});
    Json n;
    // Invalid bytes must not make normalisation throw.
    ASSERT_NO_THROW(n = normalize(layout));
    EXPECT_TRUE(valid_text(n));
    const std::string fffd = "\xef\xbf\xbd";
    // A font, colour or period colour holding a replacement character is refused and falls back to
    // the theme default, while domainBands keeps it.
    EXPECT_EQ(n["theme"]["font"], DEFAULT_THEME["font"]);
    EXPECT_EQ(n["theme"]["ink"], DEFAULT_THEME["ink"]);
    EXPECT_EQ(n["theme"]["domainBands"], "flat" + fffd);
    EXPECT_EQ(n["theme"]["periods"]["bosy"], DEFAULT_THEME["periods"]["bosy"]);
    // Asset names and values are compared as written text, where the writer has replaced invalid
    // bytes the same way on both sides.
    EXPECT_EQ(js(n["assets"]), js(layout["assets"]));
    const Json& sheet = n["sheets"][0];
    EXPECT_EQ(sheet["key"], "k" + fffd);
    EXPECT_EQ(sheet["label"], "l" + fffd + fffd);
    const Json& b = sheet["blocks"][0];
    EXPECT_EQ(b["id"], "i" + fffd);
    // A field key with an invalid byte is refused like any unknown field.
    EXPECT_EQ(b["field"], "");
    // Style and carried text pass unchanged apart from the replacement.
    EXPECT_EQ(js(b["style"]), js(block["style"]));
    EXPECT_EQ(js(b["text"]), js(block["text"]));
    // The address "1" followed by an invalid byte is refused, so that override and the first merge
    // are dropped, while values may keep a replacement character.
    EXPECT_EQ(js(b["cells"]), R"~({"2": {"text": "y\ufffd"}, "3": {"fill": "red\ufffd"}})~");
    EXPECT_EQ(js(b["merges"]), R"~([{"at": "2", "cols": 2, "rows": 1}])~");
    EXPECT_EQ(js(sheet["blocks"][1]["domains"]), R"~(["gm\ufffd"])~");
    EXPECT_EQ(settled(normalize(n)), settled(n));
}

// Layouts built to meet the edges of the repair: cuts that end on a blank, white space of
// several kinds, invalid UTF-8, markup that cleans to blank, keys that are taken or cut alike.
class LayoutMaker {
public:
    // The fixed seed keeps the built layouts the same on every run.
    explicit LayoutMaker(std::uint32_t seed) : rng_(seed) {}

    // Each part appears with a set chance; page size and margin are picked from valid, miscased,
    // wrong-kind and null values.
    Json layout() {
        Json l = Json::object();
        if (chance(70)) l["page"] = Json::object({{"size", pick({"A4-landscape", "A4-portrait", "a4", nullptr, 5})},
                                                  {"margin", pick({nullptr, 3, "30", 12.5, true})}});
        if (chance(80)) l["theme"] = theme();
        if (chance(50)) {
            Json assets = Json::object();
            for (int i = below(4); i > 0; --i)
                assets[name(64)] = pick({Json("data:image/png;base64,AA" + text(8)), Json("DATA:IMAGE/png"), Json(5)});
            l["assets"] = assets;
        }
        if (chance(85)) {
            Json sheets = Json::array();
            // About one sheet in ten is a bare number, which must be dropped.
            for (int i = below(6); i > 0; --i) sheets.push_back(chance(90) ? sheet() : Json(i));
            l["sheets"] = sheets;
        } else if (chance(70)) {
            // Some of the layouts without an array get the role-keyed form instead, sometimes with
            // an "extra" role.
            Json roles = Json::object();
            for (const char* role : {"cover", "profile", "domains", "extra"})
                if (chance(60)) roles[role] = Json::object({{"blocks", blocks()}});
            l["sheets"] = roles;
        }
        return l;
    }

private:
    std::mt19937 rng_;
    // Counts up over the maker's life, so each name or key holding an invalid byte is distinct.
    int serial_ = 0;

    // Gives 0 to n-1; n must be positive.
    int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    // Returns a copy of one option chosen by position.
    Json pick(std::initializer_list<Json> options) { return *(options.begin() + below(static_cast<int>(options.size()))); }

    // A short run of pieces, or a text of about `limit` characters that the cut may end on a blank.
    std::string text(int limit) {
        // The pieces mix ASCII and several kinds of blank (space, tab, no-break space, ideographic
        // space, newline) with multibyte letters and malformed byte sequences. They also hold
        // tags, a comment, entities and style attributes, plus words that are also colours or
        // sheet keys.
        static const char* const pieces[] = {
            "a", "B", "7", "-", "_", ".", ",", "'", " ", " ", "\t", "\xc2\xa0", "\xe3\x80\x80", "\n", "\xc3\xa9",
            "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80",
            "<x>", "<x> ", "<b>", "</b>", "<i >", "<!-- c -->", "<script>s</script>", "<", ">", ";", "&amp;", "&quot;",
            "<span style='font-size: 9pt ; color: red'>", "<p style=\"font-family: 'A B',  serif\">", "url", "(",
            "#abc", "red", "teal", "cover", "sheet2"};
        std::string s;
        // Just over half the time the text is one to five random pieces.
        if (chance(55)) {
            for (int i = below(5); i >= 0; --i) s += pieces[below(static_cast<int>(std::size(pieces)))];
            return s;
        }
        // Otherwise the text grows to within two characters either side of limit, mostly 'a' with
        // spaces and a two-byte letter, so a cut at limit can fall on a blank. A trailing space
        // and up to two pieces may follow.
        const int target = limit + below(5) - 2;
        while (static_cast<int>(common::cp_length(s)) < target) s += chance(20) ? " " : chance(10) ? "\xc3\xa9" : "a";
        if (chance(50)) s += " ";
        for (int i = below(3); i > 0; --i) s += pieces[below(static_cast<int>(std::size(pieces)))];
        return s;
    }
    // A name: plain, cut alike with another, or holding invalid UTF-8 (never two that repair alike).
    std::string name(int limit) {
        switch (below(4)) {
            // This case gives limit 'n' plus one digit, so every such name cuts to the same limit
            // characters. Case 1 is made distinct by the serial, and the other two cases pick
            // common names.
            case 0: return std::string(static_cast<std::size_t>(limit), 'n') + std::to_string(below(3));
            case 1: return "n\xff" + std::to_string(++serial_);
            default: return pick({"size", "font", "ink", "fill", "a", "b"}).get<std::string>();
        }
    }
    Json colour() {
        // The colours include padded, mixed-case and blank values, a five-digit hex, a tab, and an
        // invalid byte. There are also one padded inside by 40 spaces, a number, and random text.
        return pick({"#abc", " red ", "Teal", "navy  ", "#12345", "", "   ", "#AABBCC\t", "#ab\xff",
                     Json("red" + std::string(40, ' ') + "x"), Json(7), Json(text(32))});
    }
    Json theme() {
        Json t = Json::object();
        // Font text of about 120 characters meets the font cut.
        if (chance(70)) t["font"] = chance(70) ? Json(text(120)) : pick({"Georgia, serif", "  ", "x\xff", 5});
        for (const char* k : {"ink", "rule", "heading"})
            if (chance(40)) t[k] = colour();
        if (chance(50)) t["domainBands"] = text(120);
        // base picks an integer, a number as text, one above the range seen earlier, or null.
        if (chance(40)) t["base"] = pick({11, "7.5", 100, nullptr});
        if (chance(50)) {
            Json p = Json::object();
            // "xosy" is not a period name, so the repair must drop it.
            for (const char* k : {"bosy", "mosy", "eosy", "xosy"})
                if (chance(50)) p[k] = colour();
            t["periods"] = p;
        }
        return t;
    }
    Json sheet() {
        Json s = Json::object();
        // Keys meet the uniqueness rule with duplicates, a padded key and "sheet2", which may
        // clash with a generated name, and also with numbers, a bool, an array and null.
        if (chance(85))
            s["key"] = pick({Json("a"), Json("a"), Json("a_"), Json(" a "), Json("cover"), Json(""), Json(0), Json(7),
                             Json(true), Json("sheet2"), Json(text(32)), Json("k\xff" + std::to_string(++serial_)),
                             Json::array({1}), Json(nullptr)});
        if (chance(60)) s["label"] = pick({Json(nullptr), Json(""), Json(text(60)), Json("x"), Json(5)});
        if (chance(40)) s["repeat"] = pick({false, 0, nullptr, true});
        // One sheet in ten has its blocks given as a string.
        s["blocks"] = chance(90) ? blocks() : Json("none");
        return s;
    }
    Json blocks() {
        Json out = Json::array();
        for (int i = below(6); i > 0; --i) out.push_back(chance(92) ? block() : Json(i));
        return out;
    }
    Json address() {
        return pick({Json("1"), Json("r0c1"), Json("sum:x"), Json("Gm"), Json("\xd9\xa3"), Json("c\xff"), Json(" 2"),
                     Json("x" + std::to_string(++serial_))});
    }
    Json block() {
        // "Image" is a miscased type that must be dropped.
        static const char* const types[] = {"text", "box", "image", "line", "field", "domainFlow", "summaryTable",
                                            "footer", "Image"};
        Json b = Json::object({{"type", types[below(static_cast<int>(std::size(types)))]}});
        if (chance(60)) b["id"] = pick({Json(nullptr), Json(""), Json(text(48)), Json(0), Json("b1"), Json("i\xff")});
        // Each geometry key and columns gets, with a chance of 30 in 100, a value of a random
        // kind, including out-of-range and unreadable ones.
        for (const char* k : {"x", "y", "w", "h", "z", "columns"})
            if (chance(30)) b[k] = pick({nullptr, 5, 12.5, "7", -1000, 1e300, "x", true, 2.9});
        if (chance(50)) {
            Json style = Json::object();
            for (int i = below(4); i > 0; --i)
                style[name(32)] = pick({Json(nullptr), Json(true), Json(10), Json(text(200)), Json("1px solid"),
                                        Json("red;x"), Json("")});
            b["style"] = style;
        }
        if (chance(40)) {
            Json cells = Json::object();
            for (int i = below(4); i > 0; --i) {
                Json o = Json::object();
                if (chance(70)) o["text"] = text(40);
                for (const char* k : {"fill", "ink", "font", "bt"})
                    if (chance(40)) o[k] = text(std::string_view(k) == "font" ? 200 : 40);
                // Addresses include several that are refused; three overrides in ten are a plain
                // string in place of an object.
                cells[address().get<std::string>()] = chance(30) ? Json(text(10)) : o;
            }
            b["cells"] = cells;
        }
        if (chance(25)) {
            Json merges = Json::array();
            for (int i = below(3); i > 0; --i)
                merges.push_back(Json::object({{"at", address()}, {"cols", pick({2, "3", 1, 100})}, {"rows", pick({1, 2})}}));
            b["merges"] = merges;
        }
        if (chance(40)) b["rich"] = text(chance(50) ? 80 : 20);
        if (chance(30)) b["domains"] = Json::array({text(16), text(16), 5});
        if (chance(30)) b["field"] = pick({"pupil.lrn", "result.bosy.age", "x\xff", "result.bosy.domain.gm.raw"});
        // Carried objects get a key holding an invalid byte and a unique serial, and must come
        // back as they stand.
        for (const char* k : {"text", "src"})
            if (chance(20)) b[k] = Json::object({{"t" + std::to_string(++serial_) + "\xff", Json::array({text(5), 1})}});
        return b;
    }
};

TEST(Normalize, IsAFixedPointOverLayoutsBuiltToMeetTheCuts) {
    // Against the reference steps: with this program's trimming after cuts they give exactly our
    // result; without it (the plain steps) they give our result wherever their own result was
    // already a fixed point, so only results that would have changed on a second pass changed.
    LayoutMaker maker(20270321);
    std::vector<Json> inputs;
    Json data = Json::array({default_layout()});
    for (int i = 0; i < 1500; ++i) {
        inputs.push_back(maker.layout());
        data.push_back(inputs.back());
    }
    // The driver runs the reference twice per input. With FIXED_POINT on it runs through run; with
    // it off it normalises twice. plain holds the first result only when both passes agree after
    // whole-valued reals are folded, as settled does here.
    const std::string driver = R"PY(
def whole(v):
    if isinstance(v, float) and v == int(v):
        return int(v)
    if isinstance(v, list):
        return [whole(x) for x in v]
    if isinstance(v, dict):
        return {k: whole(x) for k, x in v.items()}
    return v

data = json.loads(sys.stdin.read())
out = []
for v in data[1:]:
    FIXED_POINT = True
    ours = run(v, data[0])
    FIXED_POINT = False
    once = normalize(v, data[0])
    twice = normalize(once, data[0])
    plain = json.dumps(once) if json.dumps(whole(once)) == json.dumps(whole(twice)) else None
    out.append([ours, plain])
sys.stdout.write(json.dumps(out))
)PY";
    // The writer reads invalid UTF-8 as U+FFFD; so does normalisation.
    Json expected = Json::parse(testsupport::python(reference_program(driver), dump_json(data)));
    // One pair per input: the result with trimming, then the plain result or null.
    ASSERT_EQ(expected.size(), inputs.size());
    int differ = 0, plain_fixed = 0;
    // Stops after three differences.
    for (std::size_t i = 0; i < inputs.size() && differ < 3; ++i) {
        const Json& input = inputs[i];
        Json once, twice;
        try {
            once = normalize(input);
            twice = normalize(once);
        } catch (const std::exception& e) {
            // Any exception counts as a failure here, since these layouts only ever give page,
            // theme and periods as objects.
            ADD_FAILURE() << e.what() << " on " << js(input);
            ++differ;
            continue;
        }
        const std::string got = js(once);
        // ok needs valid UTF-8, settling on the second pass, exact stability from the third pass
        // on, and the reference's trimmed result.
        bool ok = valid_text(once) && settled(twice) == settled(once) && js(normalize(twice)) == js(twice) &&
                  got == expected[i][0].get<std::string>();
        // Where the plain steps reached a fixed point, our result must equal theirs as well.
        if (!expected[i][1].is_null()) {
            ++plain_fixed;
            ok = ok && got == expected[i][1].get<std::string>();
        }
        if (!ok && ++differ <= 3)
            ADD_FAILURE() << js(input) << "\n   got " << got << "\n twice " << js(twice) << "\n  want " << expected[i];
    }
    EXPECT_EQ(differ, 0);
    // Most layouts already normalised to a fixed point by the plain steps; some did not.
    EXPECT_GT(plain_fixed, 1000);
    // At least 1001 and at most 1449 of the 1500 layouts reach a plain fixed point: the cuts are
    // met often enough that trimming after them matters for at least 51 layouts.
    EXPECT_LT(plain_fixed, static_cast<int>(inputs.size()) - 50);
}

}  // namespace
