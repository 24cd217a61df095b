// The sheet stylesheet, the page rule, block styles and the bundled web font.
#include <gtest/gtest.h>

#include "common/base64.hpp"

#include <fstream>

#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/support/support.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = std::min(text.find('\n', pos), text.size());
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Checks the stylesheet for the default layout: its fixed opening, a sample of the declarations it
// must contain, and that the relative sizes sit right before the closing tag.
TEST(Css, WritesTheSheetStylesheetOfTheStandardDesign) {
    std::string text = css(default_layout());
    // rfind with a start position of 0 can only match at position 0, so this passes only when the
    // text begins with this exact prefix.
    EXPECT_EQ(text.rfind("\n<style>\n\n#printContainer { font-family: 'Segoe UI', system-ui, sans-serif; color: #000000; }\n",
                         0),
              0u);
    EXPECT_TRUE(contains(text, "\n  width: 210mm; height: 297mm; min-height: 0; padding: 0;\n"));
    EXPECT_TRUE(contains(text, "\n  font-size: 9.5pt; --blk-size: 9.5pt;\n"));
    EXPECT_TRUE(contains(text, "\n  border-bottom: 1px solid #333333; padding: 0 0.3em;\n"));
    EXPECT_TRUE(contains(text, "\n  border: 1px solid #333333; padding: 0.6mm 1.2mm; vertical-align: middle;\n"));
    EXPECT_TRUE(contains(text, "\n#printContainer .blk h1, #printContainer .blk h2 { color: #000000; margin: 0; }\n"));
    EXPECT_TRUE(contains(text, "\n  height: 100%; column-fill: auto; column-gap: 4mm;\n"));
    EXPECT_TRUE(contains(text, "{ width: 13%; }\n" + detail::relative_sizes() + "\n</style>"));
    EXPECT_EQ(text.substr(text.size() - 8), "</style>");
    EXPECT_FALSE(contains(text, "%("));
    // The leading newline makes the first piece empty. The rest of the count follows
    // relative_sizes(), so editing that block alone does not change this expectation.
    EXPECT_EQ(lines_of(text).size(), 1 + 81 + lines_of(detail::relative_sizes()).size() - 1);
    // Every rule is scoped, so previews can re-scope the whole text.
    for (const auto& line : lines_of(text)) {
        // An @font-face rule is an at-rule and cannot carry a selector, so it is the one kind of
        // line exempt from the prefix check.
        if (contains(line, "{") && !contains(line, "@font-face")) {
            EXPECT_EQ(line.rfind("#printContainer", 0), 0u) << line;
        }
    }
}

TEST(Css, FollowsPaperThemeAndEscapesTags) {
    Json l = default_layout();
    l["page"]["size"] = "A4-landscape";
    l["theme"]["base"] = 10;
    l["theme"]["font"] = "a<b";
    l["theme"]["ink"] = "<</style>";
    std::string text = css(l);
    // A landscape paper swaps the A4 dimensions, so 210 × 297 becomes 297 × 210.
    EXPECT_TRUE(contains(text, "width: 297mm; height: 210mm;"));
    // The base size is always written with one decimal, so 10 becomes "10.0pt".
    EXPECT_TRUE(contains(text, "font-size: 10.0pt; --blk-size: 10.0pt;"));
    // A '<' becomes the CSS escape "\3c " with a trailing space that ends the escape. This keeps a
    // theme value from closing the style element early.
    EXPECT_TRUE(contains(text, "{ font-family: a\\3c b; color: \\3c \\3c /style>; }"));
    // Only the closing tag itself may contain "</style>", so its first occurrence must sit in the
    // last 8 characters.
    EXPECT_EQ(text.find("</style>"), text.size() - 8);

    Json broken = default_layout();
    // A missing theme key and an unknown paper size such as A5 both throw instead of producing a
    // partial stylesheet.
    broken["theme"].erase("rule");
    EXPECT_THROW(css(broken), common::ValueError);
    broken = default_layout();
    broken["page"]["size"] = "A5";
    EXPECT_THROW(css(broken), common::ValueError);
}

// Returns the "rchar:" counter from Linux /proc/self/io, the bytes this process has read so far.
// It returns 0 when the file or the key is absent.
std::size_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::size_t value = 0;
    // The file holds "name: number" pairs, so alternate extraction of a word and a number walks
    // it.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST(Fonts, EmbedsTheBundledFontOnceItIsNamed) {
    const std::string file = testsupport::read_bytes(detail::FONT_DIR / "UnifrakturMaguntia.woff2");
    // Every woff2 file starts with the signature "wOF2". ASSERT stops the test here, so the rest
    // never runs without the font.
    ASSERT_EQ(file.substr(0, 4), "wOF2") << "run scripts/setup to install the web font";
    const std::string uri = "data:font/woff2;base64," + common::base64(file);
    const std::string rule = "@font-face{font-family:'UnifrakturMaguntia';font-style:normal;font-weight:400;"
                             "font-display:block;src:url(" + uri + ") format('woff2');}";

    Json l = default_layout();
    l["theme"]["font"] = "'UnifrakturMaguntia', serif";
    std::size_t before = bytes_read();
    EXPECT_EQ(font_data("UnifrakturMaguntia"), uri);
    std::size_t after_first = bytes_read();
    std::string text = css(l);
    // The growth in bytes read since the first font_data call must stay below one copy of the font
    // file, so the repeated calls cannot have reread it from disk.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(font_face(l), rule);
    // Read once per process: later stylesheets take the cached text.
    EXPECT_LT(bytes_read() - after_first, file.size());
    (void)before;
    // Piece 0 is the empty text before the leading newline and piece 1 is "<style>", so the font
    // rule takes piece 2.
    EXPECT_EQ(lines_of(text)[2], rule);

    // Any mention counts, here in a cell override; one rule however often it is named.
    Json cell = default_layout();
    // The font is named only in a cell override and a sheet label, yet it still yields exactly one
    // rule.
    cell["sheets"][0]["blocks"][0]["cells"] = Json::object({{"1", {{"font", "UnifrakturMaguntia"}}}});
    cell["sheets"][0]["label"] = "UnifrakturMaguntia";
    EXPECT_EQ(font_face(cell), rule);
    EXPECT_EQ(font_face(default_layout()), "");
    // A bare JSON string is searched as well, not only objects.
    EXPECT_EQ(font_face(Json("UnifrakturMaguntia")), rule);
    EXPECT_EQ(font_data("Comic Sans"), "");
}

TEST(PageCss, FollowsThePaperOrTheAskedOrientation) {
    Json portrait = default_layout();
    Json landscape = division_landscape_layout();
    const std::string P = "<style>@page { size: A4 portrait; margin: 0; }</style>";
    const std::string L = "<style>@page { size: A4 landscape; margin: 0; }</style>";
    struct Case {
        Json layout, paper;
        std::string expected;
    } cases[] = {
        {landscape, "printer", "<style>@page { margin: 0; }</style>"},
        {nullptr, "printer", "<style>@page { margin: 0; }</style>"},
        {portrait, "landscape", L},
        {landscape, "portrait", P},
        {landscape, "auto", L},
        {landscape, nullptr, L},
        {landscape, "", L},
        {landscape, "A4", L},
        {landscape, "Landscape", L},
        {portrait, "auto", P},
        {nullptr, "auto", P},
        {Json::object(), "auto", P},
        {Json::object({{"page", "x"}}), "auto", P},
    };
    // "printer" drops the size whatever the layout says. Exact "landscape" or "portrait" override
    // the layout. Every other value, including "Landscape" with a capital, "A4", "" and null,
    // follows the layout's page. A missing or malformed layout falls back to portrait.
    for (const auto& c : cases) EXPECT_EQ(page_css(c.layout, c.paper), c.expected) << c.layout << " " << c.paper;
    // Leaving out the paper argument behaves like "auto".
    EXPECT_EQ(page_css(landscape), L);
}

TEST(BlockStyle, WritesBoxTypeAndLook) {
    auto block = [](Json extra) {
        // The position arguments 14, 14, 182 and 266 are the millimetre values that appear in
        // `box`.
        Json b = detail::blk("b", "text", 14, 14, 182, 266);
        for (const auto& [k, v] : extra.items()) b[k] = v;
        return b;
    };
    const std::string box = "left:14mm;top:14mm;width:182mm;height:266mm;z-index:1";
    struct Case {
        Json extra;
        std::string expected;
    } cases[] = {
        {Json::object(), box},
        {{{"x", 12.5}, {"y", -3.25}, {"w", 40.0}, {"z", 7}}, "left:12.5mm;top:-3.25mm;width:40mm;height:266mm;z-index:7"},
        {{{"style", {{"ink", "red"}, {"size", "10"}, {"font", "Georgia"}}}},
         box + ";font-family:Georgia;--blk-size:10pt;font-size:10pt;color:red"},
        {{{"style", {{"size", "9.5"}}}}, box + ";--blk-size:9.5pt;font-size:9.5pt"},
        {{{"style", {{"size", "10pt"}}}}, box + ";font-size:10pt"},
        {{{"style", {{"size", "1.2.3"}}}}, box + ";font-size:1.2.3"},
        {{{"style", {{"radius", "2"}}}}, box + ";border-radius:2mm"},
        {{{"style", {{"radius", "2px"}, {"fill", ""}, {"other", "x"}}}}, box + ";border-radius:2px"},
        {{{"style", {{"font", "\"Segoe UI\", 'Arial'"}}}}, box + ";font-family:&quot;Segoe UI&quot;, 'Arial'"},
        {{{"style", {{"border", "1px solid <b>&"}}}}, box + ";border:1px solid &lt;b&gt;&amp;"},
        {{{"style", {{"lineHeight", "1.35"}, {"padding", "2mm"}, {"weight", "700"}, {"align", "center"}}}},
         box + ";text-align:center;font-weight:700;padding:2mm;line-height:1.35"},
        {{{"opacity", 0}}, box + ";opacity:0"},
        {{{"opacity", 0.25}}, box + ";opacity:0.25"},
        {{{"opacity", 5}}, box + ";opacity:1"},
        {{{"opacity", "abc"}}, box + ";opacity:1"},
        {{{"opacity", nullptr}}, box},
        {{{"rotate", 0}}, box},
        {{{"rotate", ""}}, box},
        {{{"rotate", "0"}}, box + ";transform:rotate(0deg)"},
        {{{"rotate", 200}}, box + ";transform:rotate(180deg)"},
        {{{"rotate", "-30"}}, box + ";transform:rotate(-30deg)"},
        {{{"rotate", 12.5}, {"opacity", 0.5}}, box + ";opacity:0.5;transform:rotate(12.5deg)"},
    };
    // A plain numeric size sets both --blk-size and font-size in pt, while one with a unit or an
    // unparsable one is passed through as font-size only. A numeric radius gets mm, and empty or
    // unknown style keys are dropped. Text is HTML-escaped for the attribute. Opacity is clamped
    // to 0..1, a non-number becomes 1 and null is omitted. A rotate of number 0 or "" is omitted
    // but the string "0" is kept, and 200 is capped at 180.
    for (const auto& c : cases) EXPECT_EQ(block_style(block(c.extra)), c.expected) << c.extra;
    Json bad = block(Json::object());
    // A block without its width cannot be placed, so the call throws.
    bad.erase("w");
    EXPECT_THROW(block_style(bad), common::ValueError);
}

TEST(RelativeSizes, ScalesThePrintStylesheetToTheBlockTypeSize) {
    // Sizes scale from the 9.5pt base: 11.5 / 9.5 = 1.2105.
    EXPECT_EQ(detail::pt_to_calc("11.5"), "calc(var(--blk-size) * 1.2105)");
    EXPECT_EQ(detail::pt_to_calc("9.5"), "calc(var(--blk-size) * 1.0000)");
    // 4mm is 4 × 72 / 25.4 = 11.3386pt, and 11.3386 / 9.5 = 1.1935.
    EXPECT_EQ(detail::mm_to_calc("4"), "calc(var(--blk-size) * 1.1935)");
    EXPECT_EQ(detail::mm_to_calc("0.5", true), "calc(var(--blk-size) * -0.1492)");

    const std::string text = detail::relative_sizes();
    auto lines = lines_of(text);
    EXPECT_EQ(lines.size(), 65u);
    EXPECT_EQ(lines[0],
              "#printContainer .blk .draft-mark { position: absolute; inset: 0; display: flex; align-items: center; "
              "justify-content: center; pointer-events: none; z-index: 10; }");
    EXPECT_EQ(lines[2],
              "#printContainer .blk .dep-head { text-align: center; font-size: calc(var(--blk-size) * 1.2105); "
              "line-height: 1.5; }");
    for (const auto& line : lines) {
        // Every rule is scoped under ".blk" and never under ".sheet". No fixed pt length may
        // survive the rewrite.
        EXPECT_EQ(line.rfind("#printContainer .blk ", 0), 0u) << line;
        EXPECT_FALSE(contains(line, ".sheet")) << line;
        EXPECT_FALSE(contains(line, "-calc(")) << line;
        EXPECT_FALSE(contains(line, "pt;")) << line;
    }
    // Both selectors of a shared rule get the same declarations; px lengths stay.
    EXPECT_TRUE(contains(text, "#printContainer .blk table.sum th { border: 1px solid #000; padding: "
                               "calc(var(--blk-size) * 0.2089) calc(var(--blk-size) * 0.5968); text-align: center; }\n"
                               "#printContainer .blk table.sum td { border: 1px solid #000;"));
    // Pixel lengths are left as they are, unlike pt and mm.
    EXPECT_TRUE(contains(text, "font-size: 46px;"));
    EXPECT_TRUE(contains(text, "vertical-align: calc(var(--blk-size) * -0.1492);"));
}

}  // namespace
