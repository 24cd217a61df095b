// The export entry: refusal order, the sheets of each kind, reproducible packages.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "fixture.hpp"
#include "officeexport/detail.hpp"
#include "officeexport/officeexport.hpp"

namespace {

using common::Json;

// Turns one build call into a single string so the table below can hold every outcome: a TypeError
// message gets a "TypeError: " prefix, a ValueError message comes back bare, and a build that
// returns gives "built". Any other exception escapes and fails the test.
std::string failure(const Json& kind, const Json& fmt, const Json& payload) {
    try {
        officeexport::build(kind, fmt, payload);
    } catch (const common::TypeError& e) {
        return std::string("TypeError: ") + e.what();
    } catch (const common::ValueError& e) {
        return e.what();
    }
    return "built";
}

// Each case passes every earlier check and trips the next, which pins the order: argument types
// (kind, fmt, payload), then the format name, then the pupils, then the checklist, then whether
// the kind is known for that format. For example, "csv" with an empty object reports the format,
// not the missing pupils, and "summary" to Word without domains reports the checklist before the
// unknown kind.
TEST(Export, RefusalOrder) {
    const Json full = oefixture::payload(2, 2, 2);
    Json no_domains = full;
    // The pupils stay, so only the empty checklist can refuse this payload.
    no_domains["domains"] = Json::array();
    struct Case {
        Json kind, fmt, payload;
        std::string answer;
    };
    const Case cases[] = {
        {nullptr, "xlsx", full, "TypeError: The argument kind must be text, not null."},
        {"consolidated", 5, full, "TypeError: The argument fmt must be text, not a number."},
        {"consolidated", "xlsx", nullptr, "TypeError: The argument payload must be a JSON object, not null."},
        {"consolidated", "xlsx", Json::array(), "TypeError: The argument payload must be a JSON object, not a list."},
        {"consolidated", "XLSX", full, "Unknown export format 'XLSX'."},
        {"consolidated", "csv", Json::object(), "Unknown export format 'csv'."},
        {"summary", "docx", Json::object(), "There is no pupil to report on."},
        {"summary", "xlsx", {{"pupils", Json::array()}, {"domains", full["domains"]}}, "There is no pupil to report on."},
        {"consolidated", "xlsx", no_domains, "The checklist could not be read."},
        {"consolidated", "docx", no_domains, "The checklist could not be read."},
        {"summary", "xlsx", full, "Cannot export 'summary' to Excel."},
        {"summary", "docx", full, "Cannot export 'summary' to Word."},
        {"summary", "docx", Json{{"pupils", full["pupils"]}}, "The checklist could not be read."},
        {"booklet", "docx", full, "built"},
        {"consolidated", "docx", full, "built"},
        {"progress", "docx", full, "built"},
        {"progress", "xlsx", full, "built"},
    };
    // The dumped kind and fmt name the failing case, because several cases share one payload.
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.kind, c.fmt, c.payload), c.answer) << common::dump_json(c.kind) << " " << common::dump_json(c.fmt);
}

// The checks are on whole package bytes, so any time- or run-dependent value in the package would
// fail them.
TEST(Export, SheetsOfEachKindAndReproducibleBytes) {
    const Json payload = oefixture::payload(5, 3, 7);
    auto names = [](const std::string& package) {
        std::string book = oefixture::part(package, "xl/workbook.xml");
        std::vector<std::string> out;
        // Collects every name attribute in workbook.xml, in order; i + 6 skips the six characters
        // of name=" and the value runs to the next quote.
        for (std::size_t i = book.find("name=\""); i != std::string::npos; i = book.find("name=\"", i + 1))
            out.push_back(book.substr(i + 6, book.find('"', i + 6) - i - 6));
        return out;
    };
    const std::string consolidated = officeexport::build("consolidated", "xlsx", payload);
    EXPECT_EQ(names(consolidated), (std::vector<std::string>{"Consolidated", "Item responses"}));
    // A booklet to Excel gives the very bytes of the consolidated workbook, and a second
    // consolidated build matches the first.
    EXPECT_EQ(officeexport::build("booklet", "xlsx", payload), consolidated);
    EXPECT_EQ(officeexport::build("consolidated", "xlsx", payload), consolidated);
    const std::string progress = officeexport::build_workbook("progress", payload);
    EXPECT_EQ(names(progress), (std::vector<std::string>{"Progress", "Item responses"}));
    // The styles part must equal the shared constant byte for byte.
    EXPECT_EQ(oefixture::part(progress, "xl/styles.xml"), officeexport::detail::XLSX_STYLES);
}

TEST(Export, MalformedScoreFailsWholeExport) {
    Json payload = oefixture::payload(3, 2, 2);
    // A one-element list where a number belongs must refuse the whole export, not leave one blank
    // cell. Pupil 1 has last name lasts[1], "Santos", first name "Pupil1" and middle initial "S.",
    // which gives the name in the expected message.
    payload["pupils"][0]["summaries"]["eosy"]["domains"]["gm"]["scaled"] = Json::array({1});
    EXPECT_EQ(failure("progress", "xlsx", payload),
              "The EoSY GM scaled score of pupil 1 (Santos, Pupil1 S.) is a list, not a number.");
    // With the whole summary table made text, that error is raised instead, and the consolidated
    // kind checks it too.
    payload["pupils"][0]["summaries"] = "none";
    EXPECT_EQ(failure("consolidated", "xlsx", payload),
              "The summary table of pupil 1 (Santos, Pupil1 S.) is text, not a record.");
}

}  // namespace
