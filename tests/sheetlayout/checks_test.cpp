// Design checks.
#include <gtest/gtest.h>

#include "sheetlayout/sheetlayout.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

// Writes one line per problem as sheet|block|message, so an empty string means no problems and a
// single comparison checks the order as well as the text.
std::string show(const std::vector<LayoutProblem>& problems) {
    std::string out;
    for (const auto& p : problems) out += p.sheet + "|" + p.block + "|" + p.message + "\n";
    return out;
}

Json one_sheet(const std::string& size, Json blocks) {
    // Builds a normalized layout with the given page size and one sheet keyed s, which is the
    // first field of every expected line in CheckFit.
    return normalize(Json::object({{"page", {{"size", size}}},
                                   {"sheets", Json::array({Json::object({{"key", "s"}, {"blocks", blocks}})})}}));
}

// On A4 portrait a block may reach 210.5 across and 297.5 down, half a unit past the 210 by 297
// page, yet a start of -0.1 is already off the page. 40 + 250 = 290 fits landscape but not
// portrait. One block can give all three problems, listed start, then right, then bottom.
TEST(CheckFit, ReportsBlocksOffThePaper) {
    struct Case {
        const char* size;
        double x, y, w, h;
        const char* expected;
    } cases[] = {
        {"A4-portrait", 0, 0, 40, 10, ""},
        {"A4-portrait", -1, 0, 40, 10, "s|b|starts off the page\n"},
        {"A4-portrait", 0, -0.1, 40, 10, "s|b|starts off the page\n"},
        {"A4-portrait", 200, 0, 10.4, 10, ""},
        {"A4-portrait", 200, 0, 10.5, 10, ""},
        {"A4-portrait", 200, 0, 10.6, 10, "s|b|runs past the right edge\n"},
        {"A4-portrait", 200, 0, 11, 10, "s|b|runs past the right edge\n"},
        {"A4-portrait", 0, 290, 40, 7.4, ""},
        {"A4-portrait", 0, 290, 40, 7.5, ""},
        {"A4-portrait", 0, 290, 40, 7.6, "s|b|runs past the bottom edge\n"},
        {"A4-portrait", 0, 290, 40, 8, "s|b|runs past the bottom edge\n"},
        {"A4-landscape", 40, 0, 250, 10, ""},
        {"A4-portrait", 40, 0, 250, 10, "s|b|runs past the right edge\n"},
        {"A4-portrait", -5, 0, 300, 10, "s|b|starts off the page\ns|b|runs past the right edge\n"},
        {"A4-portrait", -5, 290, 300, 10,
         "s|b|starts off the page\ns|b|runs past the right edge\ns|b|runs past the bottom edge\n"},
    };
    for (const auto& c : cases) {
        Json block = Json::object({{"id", "b"}, {"type", "box"}, {"x", c.x}, {"y", c.y}, {"w", c.w}, {"h", c.h}});
        EXPECT_EQ(show(check_fit(one_sheet(c.size, Json::array({block})))), c.expected)
            << c.size << " " << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
    // A null or empty layout gives no problems, and the shipped landscape design fits its page.
    EXPECT_TRUE(check_fit(nullptr).empty());
    EXPECT_TRUE(check_fit(Json::object()).empty());
    EXPECT_TRUE(check_fit(division_landscape_layout()).empty());

    // Sheet by sheet, block by block.
    Json l = default_layout();
    // In the default layout sheet 0 is cover and sheet 2 is domains; cover's block 0 is c-head and
    // block 6 is c-foot, as the expected ids show.
    l["sheets"][2]["blocks"][1]["x"] = -2;
    l["sheets"][0]["blocks"][6]["y"] = 295;
    l["sheets"][0]["blocks"][0]["w"] = 300;
    EXPECT_EQ(show(check_fit(l)),
              "cover|c-head|runs past the right edge\ncover|c-foot|runs past the bottom edge\n"
              "domains|d-foot|starts off the page\n");
}

// Builds a bare, unnormalized layout with one sheet per key, in the order given.
Json flows(std::initializer_list<std::pair<const char*, Json>> sheets_blocks) {
    Json sheets = Json::array();
    for (const auto& [key, blocks] : sheets_blocks)
        sheets.push_back(Json::object({{"key", key}, {"blocks", blocks}}));
    return Json::object({{"sheets", sheets}});
}
// A checklist flow block whose domains defaults to "*", the catch-all that takes every domain no
// other flow lists.
Json flow(const char* id, Json domains = "*") {
    return Json::object({{"id", id}, {"type", "domainFlow"}, {"domains", domains}});
}

TEST(CheckDomainsPlaced, ReportsASecondCatchAllAndUnprintedDomains) {
    Json domains = Json::parse(R"~([{"key": "gm", "name": "Gross Motor"}, {"key": "fm"},
                                   {"key": "sh", "name": "Self-Help", "label": "Self-Help (SH)"}, {"key": "se"}])~");
    // The default layout reports nothing when there are no domains, or when the list's entries are
    // not domain records. A layout with no flow block reports no unprinted domain at all.
    EXPECT_TRUE(check_domains_placed(default_layout()).empty());
    EXPECT_TRUE(check_domains_placed(default_layout(), Json::array({1, "gm"})).empty());
    EXPECT_TRUE(check_domains_placed(flows({{"a", Json::array({Json::object({{"type", "box"}})})}}), domains).empty());
    EXPECT_TRUE(check_domains_placed(default_layout(), domains).empty());
    EXPECT_TRUE(check_domains_placed(division_landscape_layout(), domains).empty());

    // Only the second catch-all is reported, and its message names the sheet of the first one.
    Json two = flows({{"cover", Json::array({flow("f1")})}, {"domains", Json::array({flow("f2")})}});
    EXPECT_EQ(show(check_domains_placed(two, domains)),
              "domains|f2|This prints no domain tables: the checklist block on Cover is also set to take everything "
              "not placed elsewhere, and the first one takes it all.\n");
    // f3's domains is neither "*" nor a list, so it is reported. f4 is a second catch-all and is
    // named on sheet x because that sheet's label is empty. f1, the first catch-all, and f2, a
    // list, pass.
    Json three = flows({{"x", Json::array({flow("f1"), flow("f2", Json::array({"gm"}))})},
                        {"y", Json::array({flow("f3", 5), flow("f4")})}});
    three["sheets"][0]["label"] = "";
    auto problems = check_domains_placed(three, domains);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].block, "f3");
    EXPECT_EQ(problems[1].block, "f4");
    EXPECT_NE(problems[1].message.find("block on x is also"), std::string::npos);

    // Between them the two lists place gm, fm and se, so only sh is unprinted. Its problem has
    // sheet "*" and no block, and it is named by its label before its name.
    Json listed = flows({{"a", Json::array({flow("f1", Json::array({"gm", "fm"}))})},
                         {"b", Json::array({flow("f2", Json::array({"se", "gm"}))})}});
    EXPECT_EQ(show(check_domains_placed(listed, domains)), "*||Self-Help (SH) is on no sheet - it would not be printed\n");
    // A domain with an empty name and label is named by its key, and a non-record entry such as 7
    // is skipped.
    Json more = Json::parse(R"~([{"key": "cg", "name": "Cognitive"}, {"key": "xx", "name": "", "label": ""}, 7])~");
    EXPECT_EQ(show(check_domains_placed(listed, more)),
              "*||Cognitive is on no sheet - it would not be printed\n*||xx is on no sheet - it would not be printed\n");
    // Only a text key names a domain a flow lists.
    EXPECT_EQ(show(check_domains_placed(listed, Json::parse(R"~([{"key": 5, "name": "Five"}, {"key": "gm"}])~"))),
              "*||Five is on no sheet - it would not be printed\n");
}

// A field block prints blank when it has no field, names a period not in periods, or names a
// domain not in domains. Other block types and pupil fields pass, and one block can give both a
// period and a domain problem.
TEST(CheckFields, ReportsFieldsThatWouldPrintBlank) {
    Json blocks = Json::parse(R"~([
        {"id": "none", "type": "field"},
        {"id": "box", "type": "box"},
        {"id": "name", "type": "field", "field": "pupil.lastName"},
        {"id": "std", "type": "field", "field": "result.mosy.standard"},
        {"id": "raw", "type": "field", "field": "result.mosy.domain.xx.raw"},
        {"id": "ok", "type": "field", "field": "result.bosy.domain.gm.scaled"}])~");
    Json l = one_sheet("A4-portrait", blocks);
    Json periods = Json::parse(R"~([{"key": "bosy", "label": "BoSY"}, {"key": "eosy"}, "x"])~");
    Json domains = Json::parse(R"~([{"key": "gm"}, {"key": "fm"}])~");
    EXPECT_EQ(show(check_fields(l, periods, domains)),
              "s|none|No field chosen - pick one in the panel on the right\n"
              "s|std|MoSY is not on this form, so this prints blank\n"
              "s|raw|MoSY is not on this form, so this prints blank\n"
              "s|raw|That domain is not in this checklist\n");
    // Leaving out domains skips the domain check; leaving out periods as well skips the period
    // check.
    EXPECT_EQ(show(check_fields(l, periods)),
              "s|none|No field chosen - pick one in the panel on the right\n"
              "s|std|MoSY is not on this form, so this prints blank\n"
              "s|raw|MoSY is not on this form, so this prints blank\n");
    EXPECT_EQ(show(check_fields(l)), "s|none|No field chosen - pick one in the panel on the right\n");
    // Periods without keys match no field.
    EXPECT_EQ(check_fields(l, Json::parse(R"~([{"label": "BoSY"}])~")).size(), 4u);
    EXPECT_EQ(check_fields(l, periods, Json::parse(R"~([{"key": 7}])~")).size(), 5u);
    EXPECT_TRUE(check_fields(default_layout(), periods, domains).empty());
}

// sheet_label returns the key for sheet a, for sheet b whose label was emptied, and for a key
// naming no sheet. flow_blocks lists domainFlow blocks in layout order with their sheet key,
// skipping other blocks and empty sheets. Each block pointer refers into the given layout itself.
TEST(CheckHelpers, LabelsAndFlowBlocks) {
    Json l = normalize(flows({{"a", Json::array({flow("f1"), Json::object({{"type", "box"}}), flow("f2")})},
                              {"b", Json::array()}}));
    l["sheets"][1]["label"] = "";
    EXPECT_EQ(detail::sheet_label(l, "a"), "a");
    EXPECT_EQ(detail::sheet_label(l, "b"), "b");
    EXPECT_EQ(detail::sheet_label(default_layout(), "profile"), "Profile & Summary");
    EXPECT_EQ(detail::sheet_label(default_layout(), "nope"), "nope");
    auto pairs = detail::flow_blocks(l);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].sheet, "a");
    EXPECT_EQ((*pairs[1].block)["id"], "f2");
    EXPECT_EQ(pairs[0].block, &l["sheets"][0]["blocks"][0]);
    EXPECT_TRUE(detail::flow_blocks(Json::object()).empty());
}

}  // namespace
