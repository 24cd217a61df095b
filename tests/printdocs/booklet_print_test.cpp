// The booklet as headless Chromium prints it: one A4 portrait page per sheet, and payload
// text that prints as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printdocs/detail.hpp"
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

// A name-like text of exactly 60 characters.
std::string name60(const std::string& start) {
    std::string name = start + " Dela Cruz-Villanueva Santos Bautista Reyes Mendoza Aquino";
    name.resize(60);
    return name;
}

// A class with the longest data the booklet is made for: item texts of 77 to 120 characters,
// three notes of 200 characters per period, names of 60 characters.
Json long_class(int pupils, int periods) {
    Json payload = printfixture::payload(pupils, {13, 11, 27, 5, 8, 21, 24}, periods);
    for (Json& domain : payload["domains"]) {
        int i = 0;
        for (Json& item : domain["items"]) {
            item = printfixture::sentence(i % 3 == 0 ? 120 : 77 + static_cast<std::size_t>(i * 13) % 44, i);
            ++i;
        }
    }
    payload["school"]["school"] = name60("San Isidro Memorial Elementary School");
    payload["school"]["teacher"] = name60("Ana Maria");
    payload["school"]["principal"] = name60("Roberto");
    int seed = 0;
    for (Json& p : payload["pupils"]) {
        p["firstName"] = "Maria Angelica Josefina";
        p["middleName"] = "Bautista";
        p["lastName"] = "Dela Cruz-Villanueva Sa " + std::to_string(100 + seed);  // 60 with the rest
        p["address"] = name60("Purok 3, Barangay San Isidro, Lipa City, Batangas");
        p["father"]["name"] = name60("Jose Emmanuel");
        p["mother"]["name"] = name60("Maria Theresa");
        for (auto& [key, summary] : p["summaries"].items()) {
            summary["notes"] = Json::array();
            for (int n = 0; n < 3 - seed % 4 / 3; ++n) summary["notes"].push_back(printfixture::sentence(200, seed + n));
            summary["ageLabel"] = "5 years, 11 months";
        }
        ++seed;
    }
    return payload;
}

}  // namespace

// Every sheet prints at least one page, so when all the booklets printed together take as
// many pages as they have sheets, each sheet is one page: one browser run checks them all.
TEST(BookletPrint, LongestTextsOnePagePerSheet) {
    struct Doc {
        std::string name, html;
    };
    std::vector<Doc> docs;
    for (auto [pupils, periods] : {std::pair{1, 2}, {20, 3}, {21, 2}}) {
        Json payload = long_class(pupils, periods);
        ASSERT_EQ(printdocs::detail::full_name(payload["pupils"][0]).size(), 60u);
        docs.push_back({std::to_string(pupils) + " pupils, " + std::to_string(periods) + " periods",
                        printdocs::build_booklet(payload)});
    }
    std::string all;
    std::size_t sheets = 0;
    for (const auto& doc : docs) {
        all += doc.html;
        sheets += sheets_in(doc.html);
    }
    chromium::Pdf pdf = chromium::print_pdf(chromium::page_for(all));
    EXPECT_EQ(pdf.size_name, "A4");
    if (pdf.pages == static_cast<int>(sheets)) return;
    ADD_FAILURE() << pdf.pages << " pages for " << sheets << " sheets";
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.name);
        chromium::Pdf one = chromium::print_pdf(chromium::page_for(doc.html));
        EXPECT_EQ(one.pages, static_cast<int>(sheets_in(doc.html)));
    }
}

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
