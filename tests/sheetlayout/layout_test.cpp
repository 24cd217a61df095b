// The layout record's number clamp and addresses, the block factory, the built-in designs
// and the picture loader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <unistd.h>

#include "sheetlayout/sheetlayout.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using common::dump_json;
using namespace sheetlayout;

namespace {

// The written form keeps the number kinds apart: 3 and 3.0 differ.
std::string js(const Json& v) { return dump_json(v, common::compact_form()); }

// From the cases: numeric strings may have surrounding spaces or underscores, and in-range results
// come out as floats (" 3 " gives 3.0, true gives 1.0, 25 gives 25.0). Values out of range clamp
// to the bound in that bound's own kind: false is 0 and becomes lo 2, and "1e999" becomes hi 420.
// Unreadable input ("12px", "nan", null, an array or an object) returns the fallback unchanged and
// of any type.
TEST(Num, ReadsClampsAndFallsBack) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Json value, lo, hi, fallback;
        const char* expected;
    } cases[] = {
        {"12.5", 0, 100, 7, "12.5"},
        {" 3 ", 0, 100, 7, "3.0"},
        {"12px", 0, 100, 7, "7"},
        {nullptr, 0, 100, 7, "7"},
        {Json::array(), 0, 100, 7, "7"},
        {"nan", 0, 100, 7, "7"},
        {"1_000", 0, 5000, 7, "1000.0"},
        {true, 0, 999, 1, "1.0"},
        {false, 2, 420.0, 40, "2"},  // the bound itself, with its own kind
        {"1e999", 2, 420, 40, "420"},
        {"-inf", -210.0, 420.0, 0, "-210.0"},
        {nullptr, 6.0, 13.0, 99, "99"},  // the fallback is not clamped
        {25, -210.0, 420.0, 0, "25.0"},
        {Json::object(), 0, 1, "keep", "\"keep\""},
        {inf, 2, 594.0, 10, "594.0"},  // too large for a double: only out of range
        {-inf, 0, 999, 1, "0"},
        {18446744073709551615ull, 0, 999, 1, "999"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(js(detail::num(c.value, c.lo, c.hi, c.fallback)), c.expected) << js(c.value);
}

// ADDR_RE must match the whole string. It accepts ordinals, rNcM grid addresses and lower-case
// anchors with colons and slashes up to 48 characters. It refuses upper case, a leading hyphen,
// digits followed by letters, a trailing newline, spaces and non-ASCII bytes.
TEST(AddrRe, AcceptsOrdinalsGridAddressesAndLowerCaseAnchors) {
    std::string anchor48 = "a" + std::string(47, 'b');
    for (std::string ok : std::vector<std::string>{"12", "r3c4", "gm", "sum:dom:gm:raw", "int:bosy/lab", anchor48})
        EXPECT_TRUE(detail::ADDR_RE.full_match(ok)) << ok;
    for (std::string bad : std::vector<std::string>{"Gm", "cov:nameCap", "-a", "3x", "", anchor48 + "b", "12\n", "a b", "r3c\xc3\xa9"})
        EXPECT_FALSE(detail::ADDR_RE.full_match(bad)) << bad;
}

// blk writes its keys in a fixed order and defaults z to 1. Only for exactly "domainFlow" does it
// add columns and domains. Extra keys from kw come last, except that a kw key already present
// replaces the value in its existing place.
TEST(Blk, BuildsBlocksInKeyOrder) {
    EXPECT_EQ(js(detail::blk("f", "domainFlow", 1, 2, 3, 4)),
              R"~({"id": "f", "type": "domainFlow", "x": 1, "y": 2, "w": 3, "h": 4, "z": 1, "style": {}, )~"
              R"~("fit": "shrink", "locked": false, "show": "all", "columns": 1, "domains": "*"})~");
    Json kw = Json::object();
    kw["domains"] = Json::array({"gm"});
    kw["text"] = "x";
    Json flow = detail::blk("f", "domainFlow", 1, 2, 3, 4, 5, kw);
    EXPECT_EQ(js(flow["domains"]), R"~(["gm"])~");
    EXPECT_EQ(flow["z"], 5);
    std::vector<std::string> keys;
    for (const auto& [k, v] : flow.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "x", "y", "w", "h", "z", "style", "fit", "locked", "show",
                                               "columns", "domains", "text"}));
    // Only the exact type gets the flow keys; values are stored as given.
    Json other = detail::blk("t", "DomainFlow", "5", 0, 1, 1, 1, Json::object({{"text", "t"}}));
    EXPECT_FALSE(other.contains("columns"));
    EXPECT_FALSE(other.contains("domains"));
    EXPECT_EQ(other["x"], "5");
    EXPECT_EQ(other.items().begin().key(), "id");
    EXPECT_EQ((--other.end()).key(), "text");
}

// Every block lies wholly on its paper.
void expect_on_paper(const Json& layout, double pw, double ph) {
    for (const auto& s : layout["sheets"])
        for (const auto& b : s["blocks"]) {
            // Reading into double accepts stored integers and floats alike. The 1e-9 tolerance
            // allows for rounding in x + w.
            double x = b["x"], y = b["y"], w = b["w"], h = b["h"];
            EXPECT_GE(x, 0) << b["id"];
            EXPECT_GE(y, 0) << b["id"];
            EXPECT_LE(x + w, pw + 1e-9) << b["id"];
            EXPECT_LE(y + h, ph + 1e-9) << b["id"];
        }
}

// The default layout is the same on every call. It is A4 portrait with a 14 mm margin and three
// sheets of 7, 8 and 2 blocks, and only the last sheet repeats.
TEST(DefaultLayout, IsTheStandardThreeSheetDesign) {
    Json a = default_layout();
    EXPECT_EQ(a, default_layout());
    EXPECT_EQ(js(a["page"]), R"~({"size": "A4-portrait", "margin": 14.0})~");
    EXPECT_EQ(a["theme"], DEFAULT_THEME);
    EXPECT_EQ(js(a["theme"]), R"~({"font": "'Segoe UI', system-ui, sans-serif", "base": 9.5, "ink": "#000000", )~"
                              R"~("rule": "#333333", "heading": "#000000", "periods": {"bosy": "#FFF200", )~"
                              R"~("mosy": "#D9EAD3", "eosy": "#C7D9F1"}, "domainBands": "instrument"})~");
    EXPECT_EQ(a["assets"], Json::object());
    ASSERT_EQ(a["sheets"].size(), 3u);
    const std::pair<const char*, std::size_t> expected[] = {{"cover", 7}, {"profile", 8}, {"domains", 2}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a["sheets"][i]["key"], expected[i].first);
        EXPECT_EQ(a["sheets"][i]["blocks"].size(), expected[i].second);
        EXPECT_EQ(a["sheets"][i]["repeat"], i == 2);
    }
    EXPECT_EQ(a["sheets"][1]["label"], "Profile & Summary");
    EXPECT_EQ(js(a["sheets"][2]["blocks"][0]),
              R"~({"id": "d-flow", "type": "domainFlow", "x": 14, "y": 14, "w": 182, "h": 266, "z": 1, "style": {}, )~"
              R"~("fit": "flow", "locked": false, "show": "all", "columns": 1, "domains": "*"})~");
    // 210 by 297 is the portrait A4 size in millimetres that the page record names.
    expect_on_paper(a, 210, 297);

    // Results are independent of each other and of the theme table.
    a["theme"]["periods"]["bosy"] = "red";
    a["sheets"][0]["blocks"][0]["style"]["size"] = "9";
    Json b = default_layout();
    EXPECT_EQ(b["theme"]["periods"]["bosy"], "#FFF200");
    EXPECT_EQ(b["sheets"][0]["blocks"][0]["style"], Json::object());
    EXPECT_EQ(DEFAULT_THEME["periods"]["bosy"], "#FFF200");
}

TEST(DivisionLandscapeLayout, PlacesNineteenCoverBlocksAndTheFlow) {
    Json l = division_landscape_layout();
    EXPECT_EQ(js(l["page"]), R"~({"size": "A4-landscape", "margin": 7.0})~");
    // The landscape theme has its own base size while DEFAULT_THEME keeps 9.5, so the change is
    // made on a copy.
    EXPECT_EQ(js(l["theme"]["base"]), "7.5");
    EXPECT_EQ(js(DEFAULT_THEME["base"]), "9.5");
    std::vector<std::string> names;
    for (const auto& [k, v] : l["assets"].items()) {
        names.push_back(k);
        EXPECT_EQ(v.get<std::string>().rfind("data:image/webp;base64,UklGR", 0), 0u) << k;  // "RIFF"
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cover-art", "deped-logo", "school-logo"}));
    ASSERT_EQ(l["sheets"].size(), 2u);
    const Json& cover = l["sheets"][0]["blocks"];
    // Cover blocks are checked by position, so the order in which blocks are placed is part of the
    // expected result.
    ASSERT_EQ(cover.size(), 19u);
    EXPECT_EQ(js(cover[0]),
              R"~({"id": "f-se", "type": "domainFlow", "x": 7.0, "y": 6, "w": 91.0, "h": 192, "z": 1, )~"
              R"~("style": {"size": "6.5"}, "fit": "flow", "locked": false, "show": "all", "columns": 1, "domains": ["se"]})~");
    EXPECT_EQ(js(cover[1]),
              R"~({"id": "p-head", "type": "text", "x": 103.0, "y": 6, "w": 91.0, "h": 5, "z": 1, )~"
              R"~("style": {"align": "center", "weight": "700", "size": "8"}, "fit": "shrink", "locked": false, )~"
              R"~("show": "all", "text": "PUPIL'S SOCIO-DEMOGRAPHIC PROFILE"})~");
    EXPECT_EQ(js(cover[10]["x"]), "221.0");
    EXPECT_EQ(js(cover[11]),
              R"~({"id": "c-sch", "type": "image", "x": 270.0, "y": 6.5, "w": 20, "h": 12, "z": 1, "style": {}, )~"
              R"~("fit": "shrink", "locked": false, "show": "all", "src": "school-logo"})~");
    EXPECT_EQ(js(cover[17]["style"]), R"~({"align": "justify", "size": "7", "border": "1px solid #1f7a1f", )~"
                                      R"~("padding": "2mm", "lineHeight": "1.35"})~");
    EXPECT_EQ(cover[17]["text"], std::string(detail::DIVISION_DESC));
    EXPECT_EQ(js(l["sheets"][1]),
              R"~({"key": "domains", "label": "Checklist", "repeat": true, "blocks": [{"id": "d-flow", )~"
              R"~("type": "domainFlow", "x": 7.0, "y": 6, "w": 283.0, "h": 192, "z": 1, "style": {"size": "6.5"}, )~"
              R"~("fit": "flow", "locked": false, "show": "all", "columns": 3, "domains": "*"}]})~");
    // In landscape, width and height swap, giving 297 by 210.
    expect_on_paper(l, 297, 210);
}

// The MIME type comes from the extension, ignoring case. A gif file, a file with no extension and
// a name that is only ".webp" all fall back to png. An empty file gives just the data-URL prefix,
// and a missing file or a folder gives "".
TEST(Art, TypesByExtensionAndEncodesTheBytes) {
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "a.PNG", "\x89PNG");
    testsupport::write_bytes(dir / "b.gif", "GIF8");
    testsupport::write_bytes(dir / "noext", "x");
    testsupport::write_bytes(dir / ".webp", "x");
    testsupport::write_bytes(dir / "c.svg", "<svg/>");
    testsupport::write_bytes(dir / "d.jpeg", "");
    testsupport::write_bytes(dir / "e.webp", "");
    fs::create_directory(dir / "f.png");
    EXPECT_EQ(detail::read_art(dir.path(), "a.PNG"), "data:image/png;base64,iVBORw==");
    EXPECT_EQ(detail::read_art(dir.path(), "b.gif"), "data:image/png;base64,R0lGOA==");
    EXPECT_EQ(detail::read_art(dir.path(), "noext"), "data:image/png;base64,eA==");
    EXPECT_EQ(detail::read_art(dir.path(), ".webp"), "data:image/png;base64,eA==");
    EXPECT_EQ(detail::read_art(dir.path(), "c.svg"), "data:image/svg+xml;base64,PHN2Zy8+");
    EXPECT_EQ(detail::read_art(dir.path(), "d.jpeg"), "data:image/jpeg;base64,");
    EXPECT_EQ(detail::read_art(dir.path(), "e.webp"), "data:image/webp;base64,");
    EXPECT_EQ(detail::read_art(dir.path(), "missing.webp"), "");
    EXPECT_EQ(detail::read_art(dir.path(), "f.png"), "");  // a folder in the file's place
}

TEST(Art, RemembersEveryNameForTheProcess) {
    // The process id keeps the probe name apart from other test runs that share the picture
    // folder.
    std::string name = "probe-" + std::to_string(::getpid()) + ".png";
    fs::path file = detail::ART_DIR / name;
    EXPECT_EQ(art(name), "");
    testsupport::write_bytes(file, "x");
    // The first miss is cached, so the file written afterwards is never read under this name.
    EXPECT_EQ(art(name), "");  // a failure is remembered like a success
    fs::remove(file);

    // Concurrent first uses all answer the same text.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    // Eight threads load the same name at the same time. Their results must all be equal and must
    // match a direct read_art of the file.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = art("deped-logo.webp"); });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(seen[0].empty());
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(art("deped-logo.webp"),
              detail::read_art(detail::ART_DIR, "deped-logo.webp"));
}

}  // namespace
