/*
 * Checks the two exported print stylesheets. Each must be a <style> block framed by newlines and
 * hold only flat rules. Every rule must be scoped under #printContainer, except a leading
 * container rule or @page rule. rules_of splits a sheet into selector lists and bodies, and the
 * tests compare rule counts, the first rule and the bodies that other components read back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "printdocs/printdocs.hpp"

namespace {

// One rule as read back: each comma-separated selector stripped, and the stripped text between the
// braces.
struct Rule {
    std::vector<std::string> selectors;
    std::string body;
};

// Reads a stylesheet the way the layout model does: comments dropped, flat rules only.
std::vector<Rule> rules_of(const std::string& sheet) {
    // The offset 7 is the length of the opening tag, so the text starts right after it; the next
    // line cuts everything from the closing tag on.
    std::string css = sheet.substr(sheet.find("<style>") + 7);
    css = css.substr(0, css.find("</style>"));
    std::string text;
    for (std::size_t i = 0; i < css.size();) {
        // A comment is skipped whole, to just past its closing marker; any other character is
        // copied one at a time.
        if (css.compare(i, 2, "/*") == 0) {
            i = css.find("*/", i) + 2;
        } else {
            text += css[i++];
        }
    }
    std::vector<Rule> rules;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = text.find('{', pos);
        if (open == std::string::npos) break;
        std::size_t close = text.find('}', open);
        // A second opening brace before this rule's close would mean a nested block such as a
        // media query, which this reader does not model.
        EXPECT_EQ(text.find('{', open + 1) < close, false) << "nested block";
        Rule r;
        // Selector text runs from the end of the previous rule to this brace, so whitespace
        // between rules falls in here and is stripped below.
        std::string sel = text.substr(pos, open - pos);
        std::size_t start = 0;
        while (true) {
            std::size_t comma = sel.find(',', start);
            // When no comma is left, comma is npos and the substring takes the rest; "a, b" yields
            // "a" then "b".
            r.selectors.push_back(common::strip(sel.substr(start, comma - start)));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        r.body = common::strip(text.substr(open + 1, close - open - 1));
        rules.push_back(r);
        pos = close + 1;
    }
    // Text after the last closing brace would be a rule without a body, so only whitespace may
    // remain.
    EXPECT_EQ(common::strip(text.substr(pos)), "");
    return rules;
}

}  // namespace

TEST(PrintStyles, FramedScopedFlatRules) {
    for (const std::string* sheet : {&printdocs::PRINT_CSS, &printdocs::LANDSCAPE_CSS}) {
        // rfind from position 0 matches only at the start, so the sheet must begin with a newline
        // and the tag.
        EXPECT_EQ(sheet->rfind("\n<style>", 0), 0u);
        EXPECT_EQ(sheet->substr(sheet->size() - 9), "</style>\n");
    }
    auto print = rules_of(printdocs::PRINT_CSS);
    // ASSERT ends the test here, so the indexing below never runs past a shorter list.
    ASSERT_EQ(print.size(), 72u);
    EXPECT_EQ(print[0].selectors, std::vector<std::string>{"#printContainer"});
    EXPECT_EQ(print[0].body, "font-family: 'Segoe UI', system-ui, sans-serif; color: #000;");
    // Every later rule, and every selector of a grouped rule, must begin with the container id and
    // a space.
    for (std::size_t i = 1; i < print.size(); ++i)
        for (const auto& s : print[i].selectors) EXPECT_EQ(s.rfind("#printContainer ", 0), 0u) << s;

    auto land = rules_of(printdocs::LANDSCAPE_CSS);
    ASSERT_EQ(land.size(), 36u);
    EXPECT_EQ(land[0].selectors, std::vector<std::string>{"@page"});
    EXPECT_EQ(land[0].body, "size: A4 landscape; margin: 0;");
    for (std::size_t i = 1; i < land.size(); ++i)
        for (const auto& s : land[i].selectors) EXPECT_EQ(s.rfind("#printContainer ", 0), 0u) << s;

}

TEST(PrintStyles, RulesOtherComponentsReadBack) {
    auto print = rules_of(printdocs::PRINT_CSS);
    // Returns the body of the rule whose whole selector list is this one scoped selector, so
    // grouped rules never match; a marker text stands for absence and makes the comparison fail
    // visibly.
    auto body_of = [&](const std::string& selector) {
        for (const auto& r : print)
            if (r.selectors == std::vector<std::string>{"#printContainer " + selector}) return r.body;
        return std::string("<missing>");
    };
    EXPECT_EQ(body_of(".sheet"),
              "width: 190mm; min-height: 276mm; margin: 0 auto; padding: 10mm 10mm; page-break-after: always; "
              "break-after: page; position: relative;");
    EXPECT_EQ(body_of("table.dom th.per.eosy"), "background: #fff9c4;");
    EXPECT_EQ(body_of("table.sum th.eosy"), "background: #c7d9f1;");
    EXPECT_EQ(body_of(".sheet > table.interp"), "margin-top: 4mm;");
    EXPECT_EQ(body_of(".foot"),
              "position: absolute; bottom: 6mm; left: 10mm; right: 10mm; font-size: 8pt; color: #555; "
              "display: flex; justify-content: space-between;");
}
