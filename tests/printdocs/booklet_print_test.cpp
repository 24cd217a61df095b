// The booklet as headless Chromium prints it: one A4 portrait page per sheet, and payload
// text that prints as text.
#include <gtest/gtest.h>

#include <string>

#include "printdocs/printdocs.hpp"
#include "tests/printdocs/chromium.hpp"
#include "tests/printdocs/fixture.hpp"

using common::Json;

namespace {

std::size_t sheets_in(const std::string& html) {
    std::size_t n = 0;
    for (std::size_t pos = html.find("\n<div class=\"sheet"); pos != std::string::npos;
         pos = html.find("\n<div class=\"sheet", pos + 1))
        ++n;
    return n;
}

void expect_one_portrait_page_per_sheet(const Json& payload, std::size_t sheets) {
    std::string html = printdocs::build_booklet(payload);
    ASSERT_EQ(sheets_in(html), sheets);
    chromium::Pdf pdf = chromium::print_pdf(chromium::page_for(html));
    EXPECT_EQ(pdf.pages, static_cast<int>(sheets));
    EXPECT_EQ(pdf.size_name, "A4");
    EXPECT_LT(pdf.width, pdf.height);
}

}  // namespace

TEST(BookletPrint, TwoPeriodsOnePagePerSheet) {
    // Two pupils: cover, profile and two checklist sheets each (13 + 11 items, then 27).
    expect_one_portrait_page_per_sheet(printfixture::payload(2, {13, 11, 27}, 2), 8);
}

TEST(BookletPrint, ThreePeriodsFullChecklistAndDraftOnePagePerSheet) {
    // The fullest sheets: three periods with notes on the profile, and domains that fill the
    // 29 rows of a three-period checklist sheet exactly.
    Json payload = printfixture::payload(1, {26, 24, 26, 23, 26, 21, 10}, 3);
    payload["draft"] = true;
    payload["pupils"][0]["summaries"]["mosy"]["notes"] = {"The child was assessed in two sittings.",
                                                           "The norm tables for this age are a draft."};
    payload["pupils"][0]["summaries"]["eosy"]["standardText"] = "below 37";
    expect_one_portrait_page_per_sheet(payload, 2 + 7);
}

TEST(BookletPrint, PupilNamedLikeMarkupPrintsAsTextAndRunsNothing) {
    const std::string attack = "<img src=x onerror=alert(1)>";
    Json payload = printfixture::payload(1, {3}, 2);
    payload["pupils"][0]["firstName"] = attack;
    payload["school"]["school"] = attack;
    std::string dom = chromium::dom_after_inner_html(printdocs::build_booklet(payload));
    ASSERT_NE(dom.find("id=\"printContainer\""), std::string::npos) << "Chromium gave no DOM";
    EXPECT_NE(dom.find("<title>clean</title>"), std::string::npos);
    EXPECT_EQ(dom.find("<img"), std::string::npos);
    EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt; Sample Dela Cruz 0"), std::string::npos);

    // The same harness does catch a handler that runs.
    dom = chromium::dom_after_inner_html("<div class=\"sheet\">" + attack + "</div>");
    EXPECT_NE(dom.find("<title>SCRIPT RAN</title>"), std::string::npos);
}
