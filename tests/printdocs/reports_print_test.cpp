// The class reports as headless Chromium prints them: one A4 landscape page per sheet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printdocs/printdocs.hpp"
#include "tests/printdocs/chromium.hpp"
#include "tests/printdocs/fixture.hpp"

using common::Json;

namespace {

std::size_t sheets_in(const std::string& html) {
    std::size_t n = 0;
    for (std::size_t pos = html.find("\n<div class=\"sheet land\">"); pos != std::string::npos;
         pos = html.find("\n<div class=\"sheet land\">", pos + 1))
        ++n;
    return n;
}

void expect_one_landscape_page_per_sheet(const std::string& html) {
    std::size_t sheets = sheets_in(html);
    ASSERT_GT(sheets, 0u);
    chromium::Pdf pdf = chromium::print_pdf(chromium::page_for(html));
    EXPECT_EQ(pdf.pages, static_cast<int>(sheets));
    EXPECT_EQ(pdf.size_name, "A4");
    EXPECT_GT(pdf.width, pdf.height);
}

// A full class: long names, the longest age labels and all seven domains, printed as a draft.
Json class_of(int pupils, int periods) {
    Json payload = printfixture::payload(pupils, {10, 10, 10, 10, 10, 10, 10}, periods);
    payload["draft"] = true;
    for (Json& p : payload["pupils"]) {
        p["lastName"] = "Dela Cruz-Villanueva " + p["lastName"].get<std::string>();
        p["firstName"] = "Maria Angelica Josefina";
        for (auto& [key, summary] : p["summaries"].items()) summary["ageLabel"] = "5 yrs 11 mos";
    }
    return payload;
}

// The same class with the longest realistic texts: 60-character names of pupils, school,
// section, teacher and principal, and scores outside the norm tables printed as text.
Json long_class(int pupils, int periods) {
    Json payload = class_of(pupils, periods);
    auto name60 = [](std::string name) {
        name += " Dela Cruz-Villanueva Santos Bautista Reyes Mendoza Aquino";
        name.resize(60);
        return name;
    };
    payload["school"]["school"] = name60("San Isidro Memorial Elementary School");
    payload["school"]["teacher"] = name60("Ana Maria");
    payload["school"]["principal"] = name60("Roberto");
    payload["section"]["name"] = name60("Kindergarten 1 - Sampaguita");
    int n = 0;
    for (Json& p : payload["pupils"]) {
        p["middleName"] = "Bautista";
        p["lastName"] = "Dela Cruz-Villanueva Santos " + std::to_string(100 + n);  // 60 with the rest
        // Most of the class scored outside the norm tables: the score cells take two lines.
        for (auto& [key, summary] : p["summaries"].items())
            if (n % 4 != 3) summary["standardText"] = n % 2 ? "above 155" : "below 37";
        ++n;
    }
    return payload;
}

}  // namespace

// Every sheet is at least one page, so the pages of all the reports printed together equal
// their sheets only when each sheet is exactly one page: one browser run checks every class.
TEST(ReportPrint, EverySheetIsOneLandscapePage) {
    struct Doc {
        std::string name, html;
    };
    std::vector<Doc> docs;
    for (int pupils : {1, 16, 20, 21, 40, 41})
        for (int periods : {2, 3}) {
            Json payload = class_of(pupils, periods);
            std::string cls = std::to_string(pupils) + " pupils, " + std::to_string(periods) + " periods";
            docs.push_back({"consolidated summary of " + cls, printdocs::build_consolidated(payload)});
            docs.push_back({"progress report of " + cls, printdocs::build_progress(payload)});
        }
    for (int pupils : {1, 13, 20, 21, 33, 40})
        for (int periods : {2, 3}) {
            Json payload = long_class(pupils, periods);
            std::string cls = std::to_string(pupils) + " pupils with long texts, " + std::to_string(periods) + " periods";
            docs.push_back({"consolidated summary of " + cls, printdocs::build_consolidated(payload)});
            docs.push_back({"progress report of " + cls, printdocs::build_progress(payload)});
        }
    std::string all;
    std::size_t sheets = 0;
    for (const auto& doc : docs) {
        all += doc.html;
        sheets += sheets_in(doc.html);
    }
    chromium::Pdf pdf = chromium::print_pdf(chromium::page_for(all));
    EXPECT_EQ(pdf.size_name, "A4");
    EXPECT_GT(pdf.width, pdf.height);
    if (pdf.pages == static_cast<int>(sheets)) return;
    ADD_FAILURE() << pdf.pages << " pages for " << sheets << " sheets";
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.name);
        expect_one_landscape_page_per_sheet(doc.html);
    }
}

TEST(ReportPrintSafety, PupilNamedLikeMarkupPrintsAsTextAndRunsNothing) {
    const std::string attack = "<img src=x onerror=alert(1)>";
    Json payload = class_of(2, 2);
    payload["pupils"][0]["lastName"] = attack;
    payload["periods"][0]["label"] = attack;
    std::string dom = chromium::dom_after_inner_html(printdocs::build_consolidated(payload) +
                                                     printdocs::build_progress(payload));
    ASSERT_NE(dom.find("id=\"printContainer\""), std::string::npos) << "Chromium gave no DOM";
    EXPECT_NE(dom.find("<title>clean</title>"), std::string::npos);
    EXPECT_EQ(dom.find("<img"), std::string::npos);
    EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}
