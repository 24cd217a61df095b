// Presets, page templates and block defaults.
#include <gtest/gtest.h>

#include "sheetlayout/sheetlayout.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

// The first preset is compared as a whole dump, so its keys must stay in the order key, name,
// note; the second is checked field by field.
TEST(Presets, ListsTheTwoBuiltInDesigns) {
    Json p = presets();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].dump(), R"~({"key":"standard","name":"Standard DepEd form","note":"A4 portrait. Cover, profile and summary, then the checklist across as many sheets as it needs."})~");
    EXPECT_EQ(p[1]["key"], "division-landscape");
    EXPECT_EQ(p[1]["name"], "Landscape form (2 sheets)");

    EXPECT_EQ(preset("division-landscape"), division_landscape_layout());
    EXPECT_EQ(preset("standard"), default_layout());
    // Lookup is exact and case-sensitive: "Standard", a number and null all fall back to the
    // default layout rather than failing.
    for (const Json& other : {Json("Standard"), Json(""), Json(3), Json(nullptr)}) EXPECT_EQ(preset(other), default_layout());
}

TEST(PageTemplates, OffersEverySheetOfTheDesignsOnThatPaper) {
    Json portrait = page_templates();
    // Calling with no argument is the same as asking for A4 portrait.
    EXPECT_EQ(portrait, page_templates("A4-portrait"));
    ASSERT_EQ(portrait.size(), 3u);
    const char* ids[] = {"standard/cover", "standard/profile", "standard/domains"};
    const char* labels[] = {"Cover", "Profile & Summary", "Checklist"};
    Json standard = normalize(default_layout());
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : portrait[i].items()) keys.push_back(k);
        // The key order is asserted, so each template must be built with id, form, label, sheet
        // and assets inserted in that sequence.
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "form", "label", "sheet", "assets"}));
        EXPECT_EQ(portrait[i]["id"], ids[i]);
        EXPECT_EQ(portrait[i]["label"], labels[i]);
        EXPECT_EQ(portrait[i]["form"], "Standard DepEd form");
        EXPECT_EQ(portrait[i]["assets"], Json::object());
        // Template i carries sheet i of the normalized default layout, so templates follow the
        // design's sheet order.
        EXPECT_EQ(portrait[i]["sheet"], standard["sheets"][i]);
    }

    Json landscape = page_templates("A4-landscape");
    ASSERT_EQ(landscape.size(), 2u);
    EXPECT_EQ(landscape[0]["id"], "division-landscape/cover");
    EXPECT_EQ(landscape[1]["id"], "division-landscape/domains");
    EXPECT_EQ(landscape[1]["assets"], Json::object());
    std::vector<std::string> names;
    for (const auto& [k, v] : landscape[0]["assets"].items()) names.push_back(k);
    // Only the landscape cover has assets, and their names come out in this order; every portrait
    // template has an empty object.
    EXPECT_EQ(names, (std::vector<std::string>{"cover-art", "deped-logo", "school-logo"}));

    // Paper names must match exactly; a partial or lowercase name or null yields an empty array,
    // unlike preset, which falls back.
    for (const Json& none : {Json("A4"), Json(""), Json("a4-portrait"), Json(nullptr)})
        EXPECT_EQ(page_templates(none), Json::array()) << none;

    // Results share nothing.
    portrait[0]["sheet"]["blocks"].clear();
    // Clearing blocks on a returned template leaves later calls untouched; the first standard
    // sheet still has its 7 blocks.
    EXPECT_EQ(page_templates()[0]["sheet"]["blocks"].size(), 7u);
}

// x, y, w, h of an entry as numbers.
std::vector<double> box(const Json& e) { return {e["x"], e["y"], e["w"], e["h"]}; }

// The default paper yields the 14 blocks, none of them domainFlow and none carrying a style.
TEST(BlockDefaults, CopiesOrFitsEveryContentBlock) {
    Json portrait = block_defaults();
    EXPECT_EQ(portrait, block_defaults("A4-portrait"));
    EXPECT_EQ(portrait.size(), 14u);
    EXPECT_FALSE(portrait.contains("domainFlow"));
    for (const auto& [k, v] : portrait.items()) EXPECT_FALSE(v.contains("style")) << k;
    EXPECT_EQ(box(portrait["footer"]), (std::vector<double>{14, 284, 182, 8}));
    EXPECT_EQ(box(portrait["profileIdentity"]), (std::vector<double>{14, 12, 182, 29}));
    EXPECT_EQ(portrait.begin().key(), "depedHeader");

    Json landscape = block_defaults("A4-landscape");
    std::vector<std::string> order;
    for (const auto& [k, v] : landscape.items()) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"profileIdentity", "handedness", "parents", "summaryTable", "interpTable",
                                               "legendTable", "depedHeader", "coverTitle", "coverSub", "coverName",
                                               "coverMeta", "coverSign", "footer", "caveats"}));
    // Numbers dump as doubles with ".0", and the style size is a string, not a number.
    EXPECT_EQ(landscape["depedHeader"].dump(), R"({"x":221.0,"y":6.0,"w":47.0,"h":33.0,"style":{"size":"5.5"}})");
    EXPECT_EQ(box(landscape["footer"]), (std::vector<double>{7, 195, 283, 8}));
    EXPECT_EQ(box(landscape["caveats"]), (std::vector<double>{7, 190, 283, 13}));
    EXPECT_FALSE(landscape["footer"].contains("style"));

    // Any other paper name gets fitted geometry rather than an empty result: the footer rises from
    // 284 to 275 and profileIdentity drops from 12 to 14.
    for (const Json& other : {Json("A5"), Json("")}) {
        Json fitted = block_defaults(other);
        EXPECT_EQ(fitted.size(), 14u);
        EXPECT_EQ(box(fitted["footer"]), (std::vector<double>{14, 275, 182, 8}));
        EXPECT_EQ(box(fitted["profileIdentity"]), (std::vector<double>{14, 14, 182, 29}));
        EXPECT_EQ(box(fitted["coverTitle"]), (std::vector<double>{15, 68, 180, 31}));
    }
}

TEST(BlockDefaults, FitsGeometryFromTheOtherPaper) {
    // Arguments after the block are the source width and margin, then the target width, height and
    // margin.
    auto fit = [](double x, double y, double w, double h) {
        Json b = Json::object({{"x", x}, {"y", y}, {"w", w}, {"h", h}});
        // From A4 portrait at 14 mm (content width 182) onto A4 landscape at 7 mm.
        return box(detail::fit_block(b, 210, 14, 297, 210, 7.0));
    };
    // Width 181.5 is within 1 mm of the 182 content width, so it snaps to the landscape content
    // width 297 - 14 = 283 at x = 7.
    EXPECT_EQ(fit(14, 20, 181.5, 10), (std::vector<double>{7, 20, 283, 10}));   // within 1 mm: full width
    // A gap of exactly 1 mm is not snapped, so snapping needs a gap strictly below 1 mm.
    EXPECT_EQ(fit(20, 20, 181, 10), (std::vector<double>{20, 20, 181, 10}));    // exactly 1 mm narrower: kept
    // The right edge 250 + 100 = 350 passes 297 - 7 = 290, so x moves back to 290 - 100 = 190.
    EXPECT_EQ(fit(250, 20, 100, 10), (std::vector<double>{190, 20, 100, 10}));  // pulled back onto the page
    // Height 300 is cut to the content height 210 - 14 = 196, and x and y are raised to the 7 mm
    // margin.
    EXPECT_EQ(fit(2, 1, 50, 300), (std::vector<double>{7, 7, 50, 196}));        // taller than the content area
    // From A4 landscape at 7 mm onto A4 portrait at 14 mm: wider than the content width is cut.
    Json wide = Json::object({{"x", 7.0}, {"y", 6.0}, {"w", 250.0}, {"h", 20.0}});
    // Width 250 is cut to the portrait content width 182, and x and y are both raised to the 14 mm
    // margin.
    EXPECT_EQ(box(detail::fit_block(wide, 297, 7, 210, 297, 14.0)), (std::vector<double>{14, 14, 182, 20}));
}

}  // namespace
