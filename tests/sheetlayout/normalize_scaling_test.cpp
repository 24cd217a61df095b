// The largest layouts the JSON reader accepts, one of each shape: every one must normalise
// quickly, so a template near the reader's size cap cannot freeze the program. No timings
// here: the CTest timeout of this program catches a normalisation that takes too long.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "sheetlayout/sheetlayout.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

// Just under the reader's size cap.
constexpr std::size_t SIZE = common::ParseLimits{}.max_bytes - 64 * 1024;

// `head`, then items 0, 1, 2 ... joined by ", " while the text is under SIZE, then `tail`.
std::string grown(const std::string& head, const std::function<std::string(std::size_t)>& item,
                  const std::string& tail) {
    std::string s = head;
    s.reserve(SIZE + tail.size() + 1024);
    for (std::size_t i = 0; s.size() + tail.size() < SIZE; ++i) {
        if (i) s += ", ";
        s += item(i);
    }
    return s + tail;
}

// A layout of one sheet whose one block is `{` + `members` + `}`, grown as above.
std::string one_block(const std::string& members, const std::function<std::string(std::size_t)>& item,
                      const std::string& close) {
    return grown(R"({"sheets": [{"key": "s", "blocks": [{)" + members, item, close + "}]}]}");
}

Json normalized(const std::string& text) {
    EXPECT_GT(text.size(), SIZE - 1024);
    return normalize(common::parse_json(text));
}

const Json& only_block(const Json& n) {
    EXPECT_EQ(n["sheets"].size(), 1u);
    EXPECT_EQ(n["sheets"][0]["blocks"].size(), 1u);
    return n["sheets"][0]["blocks"][0];
}

std::string n(std::size_t i) { return std::to_string(i); }

}  // namespace

TEST(NormalizeScaling, ManyCellOverrides) {
    Json b = only_block(normalized(one_block(R"("type": "summaryTable", "cells": {)",
                                             [](std::size_t i) { return "\"" + n(i) + "\": \"x\""; }, "}")));
    ASSERT_EQ(b["cells"].size(), MAX_CELLS);
    EXPECT_EQ(b["cells"][n(MAX_CELLS - 1)]["text"], "x");
}

TEST(NormalizeScaling, ManyCellOverridesWithTextAndStyle) {
    Json b = only_block(normalized(one_block(R"("type": "summaryTable", "cells": {)", [](std::size_t i) {
        return "\"r" + n(i) + "c1\": {\"text\": \"<b>x</b>\", \"fill\": \"#eee\", \"font\": \"Arial\", \"bt\": \"1px solid\"}";
    }, "}")));
    ASSERT_EQ(b["cells"].size(), MAX_CELLS);
    EXPECT_EQ(common::dump_json(b["cells"]["r0c1"]), R"({"text": "<b>x</b>", "fill": "#eee", "bt": "1px solid", "font": "Arial"})");
}

TEST(NormalizeScaling, OneLongOverrideTextAndOneLongRichText) {
    // Markup throughout: a tag every few characters.
    auto markup = [](std::size_t) { return std::string("<b>ab</b>"); };
    Json b = only_block(normalized(one_block(R"("type": "text", "cells": {"1": ")", markup, "\"}")));
    EXPECT_EQ(b["cells"]["1"]["text"].get<std::string>().substr(0, 20), "<b>ab</b>, <b>ab</b>");
    b = only_block(normalized(one_block(R"("type": "text", "rich": ")", markup, "\"")));
    EXPECT_LE(common::cp_length(b["rich"].get<std::string>()), 20000u);
}

TEST(NormalizeScaling, ManyStyleEntries) {
    Json b = only_block(normalized(one_block(R"("type": "box", "style": {)",
                                             [](std::size_t i) { return "\"s" + n(i) + "\": \"1px solid\""; }, "}")));
    ASSERT_EQ(b["style"].size(), MAX_STYLE_ENTRIES);
    EXPECT_EQ(b["style"]["s" + n(MAX_STYLE_ENTRIES - 1)], "1px solid");
}

TEST(NormalizeScaling, ManyMergesAndDomains) {
    Json b = only_block(normalized(one_block(R"("type": "box", "merges": [)", [](std::size_t i) {
        return "{\"at\": \"" + n(i) + "\", \"cols\": 2, \"rows\": 3}";
    }, "]")));
    ASSERT_EQ(b["merges"].size(), MAX_MERGES);
    b = only_block(normalized(one_block(R"("type": "domainFlow", "domains": [)",
                                        [](std::size_t i) { return "\"d" + n(i % 100) + "\""; }, "]")));
    ASSERT_EQ(b["domains"].size(), MAX_DOMAINS);
    EXPECT_EQ(b["domains"].back(), "d" + n(MAX_DOMAINS - 1));
}

TEST(NormalizeScaling, ACarriedValueOfManyKeys) {
    // `text` is carried as it stands, however large.
    Json b = only_block(normalized(one_block(R"("type": "text", "text": {)",
                                             [](std::size_t i) { return "\"t" + n(i) + "\": [" + n(i) + ", \"x\"]"; }, "}")));
    EXPECT_GT(b["text"].size(), 2'000'000u);
    EXPECT_EQ(b["text"]["t1999999"], Json::array({1999999, "x"}));
}

TEST(NormalizeScaling, ManyPicturesAndManyBlocks) {
    // Pictures are all kept; sheets and blocks within their caps.
    Json l = normalized(grown(R"({"assets": {)", [](std::size_t i) {
        return "\"p" + n(i) + "\": \"data:image/png;base64,iVBORw0KGgo=\"";
    }, "}}"));
    EXPECT_GT(l["assets"].size(), 1'000'000u);
    EXPECT_EQ(l["assets"]["p999999"], "data:image/png;base64,iVBORw0KGgo=");
    l = normalized(grown(R"({"sheets": [{"blocks": [)", [](std::size_t i) {
        return (i % 1500 == 1499 ? "{\"type\": \"box\"}]}, {\"blocks\": [" : "") +
               std::string("{\"type\": \"text\", \"x\": 5, \"style\": {\"fill\": \"red\"}, \"rich\": \"<b>x</b>\"}");
    }, "]}]}"));
    ASSERT_EQ(l["sheets"].size(), MAX_SHEETS);
    for (const auto& sheet : l["sheets"]) ASSERT_EQ(sheet["blocks"].size(), MAX_BLOCKS);
}

TEST(NormalizeScaling, RichTextsFullOfLessThanSigns) {
    // Every "<" is looked at by the cleaner: the most work per byte of rich text.
    const std::string lts(600, '<');
    Json l = normalized(grown(R"({"sheets": [{"blocks": [)", [&](std::size_t i) {
        return std::string(i % MAX_BLOCKS == MAX_BLOCKS - 1 ? "{\"type\": \"box\"}]}, {\"blocks\": [" : "") +
               "{\"type\": \"text\", \"rich\": \"" + lts + "\"}";
    }, "]}]}"));
    ASSERT_EQ(l["sheets"].size(), MAX_SHEETS);
    for (const auto& sheet : l["sheets"]) ASSERT_EQ(sheet["blocks"].size(), MAX_BLOCKS);
    std::string escaped;
    for (std::size_t k = 0; k < lts.size(); ++k) escaped += "&lt;";
    EXPECT_EQ(l["sheets"][99]["blocks"][998]["rich"], escaped);

    const std::string big(30000, '<');
    Json b = only_block(normalized(one_block(R"("type": "summaryTable", "cells": {)",
                                             [&](std::size_t i) {
        std::string item = "\"";
        item += n(i);
        item += "\": \"";
        item += big;
        return item += '"';
    }, "}")));
    ASSERT_EQ(b["cells"].size(), MAX_CELLS);
    std::string cut;
    for (int k = 0; k < 5000; ++k) cut += "&lt;";
    EXPECT_EQ(b["cells"][n(MAX_CELLS - 1)]["text"], cut);
}
