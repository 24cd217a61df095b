// Report texts and the proposed export file names.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "officeexport/detail.hpp"

namespace {

using namespace officeexport::detail;
using common::Json;

// Input is trimmed first. A YYYY-MM-DD date with month 1 to 12 becomes "Month D, YYYY" with no
// leading zero on the day. The day is not checked against the month, so February 31 passes. A bad
// month, a non-digit or another layout stays as typed. Null, false and "" give an empty string,
// and the number 2024 gives its text.
TEST(ReportTexts, LongDate) {
    const std::pair<Json, std::string> cases[] = {
        {"2024-03-05", "March 5, 2024"},       {" 2024-12-31 ", "December 31, 2024"},
        {"2024-13-01", "2024-13-01"},          {"2024-00-10", "2024-00-10"},
        {"2024-02-31", "February 31, 2024"},   {"2024-0a-05", "2024-0a-05"},
        {"05/03/2024", "05/03/2024"},          {nullptr, ""},
        {false, ""},                           {"", ""},
        {2024, "2024"},                        {"  as typed  ", "as typed"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(long_date(in), out) << common::dump_json(in);
}

// Parts are trimmed and joined first, middle, last by single spaces. Empty parts are dropped along
// with their space, so an empty middle name leaves "Juana Dela Cruz".
TEST(ReportTexts, NamesScoresAndLabels) {
    EXPECT_EQ(full_name({{"firstName", "Juana"}, {"middleName", "Sample"}, {"lastName", "Dela Cruz"}}),
              "Juana Sample Dela Cruz");
    EXPECT_EQ(full_name({{"firstName", " Juana "}, {"middleName", ""}, {"lastName", "Dela Cruz\t"}}), "Juana Dela Cruz");
    EXPECT_EQ(full_name(Json::object()), "");

    // standardText wins over standard. A number is written as its JSON text, so 85.0 keeps its
    // ".0" and 85.5 stays "85.5". A missing score gives "".
    EXPECT_EQ(std_text({{"standardText", "130+"}, {"standard", 131}}), "130+");
    EXPECT_EQ(std_text({{"standard", 85}}), "85");
    EXPECT_EQ(std_text({{"standard", 85.5}}), "85.5");
    EXPECT_EQ(std_text({{"standard", 85.0}}), "85.0");
    EXPECT_EQ(std_text(Json::object()), "");

    // An exact score stays a number and an inexact one becomes its text. A null standard becomes
    // the dash whatever exact says.
    EXPECT_EQ(std_value({{"exact", true}, {"standard", 92}}), Json(92));
    EXPECT_EQ(std_value({{"exact", false}, {"standard", 92}}), Json("92"));
    EXPECT_EQ(std_value({{"exact", true}, {"standard", nullptr}}), Json("\u2014"));

    EXPECT_EQ(interp_label(Json::object()), "");
    EXPECT_EQ(interp_label({{"interpretation", {{"label", "Average Overall Development"}}}}),
              "Average Overall Development");

    // A wrong kind inside an object is a ValueError, while a null where an object belongs is a
    // TypeError.
    EXPECT_THROW(std_text({{"standardText", 5}}), common::ValueError);
    EXPECT_THROW(std_text(nullptr), common::TypeError);
    EXPECT_THROW(full_name({{"lastName", 7}}), common::ValueError);
}

// Parentheses, slash, dot, colon, apostrophe and tab each become one underscore. Letters, digits,
// spaces, hyphens, commas and non-ASCII characters stay. A blank name falls back to a fixed text,
// and a long one is cut to 120 characters.
TEST(ReportTexts, SafeName) {
    const std::pair<std::string, std::string> cases[] = {
        {"K-1 (AM) - Class Consolidated Summary", "K-1 _AM_ - Class Consolidated Summary"},
        {"Grade 1/2", "Grade 1_2"},
        {"  ", "Kalvoro VUV"},
        {"Ni\xC3\xB1o, Jos\xC3\xA9", "Ni\xC3\xB1o, Jos\xC3\xA9"},
        {"x\xC2\xB2.y:z'\t", "x\xC2\xB2_y_z__"},
        {std::string(200, 'a'), std::string(120, 'a')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_name(in), out) << in;
}

TEST(ReportTexts, ExportName) {
    const Json pers = Json::array({{{"key", "bosy"}, {"label", "BoSY"}},
                                   {{"key", "mosy"}, {"label", "MoSY"}},
                                   {{"key", "eosy"}, {"label", "EoSY"}}});
    const Json section = {{"name", "Sample Section"}};
    const Json one = Json::array({{{"lastName", "Dela Cruz"}, {"firstName", "Juana"}}});
    const Json two = Json::array({Json::object(), Json::object()});
    struct Case {
        const char* kind;
        Json payload;
        std::string name;
    };
    // A single booklet pupil is named "Last First". Several pupils with no section use the word
    // "Section", while a blank section name leaves only the rest. Progress takes the first and
    // last period labels and reads "BoSY to EoSY" when there are none. An unknown kind gives just
    // the made-safe section name.
    const Case cases[] = {
        {"consolidated", {{"section", section}}, "Sample Section - Class Consolidated Summary"},
        {"booklet", {{"pupils", two}}, "Section - VUV Checklists"},
        {"booklet", {{"pupils", one}, {"section", section}}, "Dela Cruz Juana - Sample Section - VUV Checklist"},
        {"progress", {{"section", section}, {"periods", pers}}, "Sample Section - BoSY to EoSY Progress Report"},
        {"progress", {{"section", section}}, "Sample Section - BoSY to EoSY Progress Report"},
        {"booklet", {{"section", {{"name", "   "}}}}, "- VUV Checklists"},
        {"other", {{"section", {{"name", "Kinder/A"}}}}, "Kinder_A"},
    };
    for (const Case& c : cases) EXPECT_EQ(officeexport::export_name(c.kind, c.payload), c.name) << c.kind;
    // A null kind or a payload that is not an object is a TypeError.
    EXPECT_THROW(officeexport::export_name(nullptr, Json::object()), common::TypeError);
    EXPECT_THROW(officeexport::export_name("consolidated", Json::array()), common::TypeError);
}

TEST(ReportTexts, HeaderLines) {
    Json school = {{"region", "Region VII"},         {"division", "Cebu"},        {"district", "Mabini"},
                   {"school", "Mabini Elementary School"}, {"schoolYear", "2024-2025"}, {"teacher", "Juan Dela Cruz"}};
    Json section = {{"name", "Sample Section"}};
    // The four lines are the title; region, division and "District of" district; school and "S.Y."
    // year, joined by a wider separator; and section with "Teacher:" teacher.
    auto lines = header_lines(school, section, "Title");
    EXPECT_EQ(lines[0], "Title");
    EXPECT_EQ(lines[1], "Region VII \u00b7 Cebu \u00b7 District of Mabini");
    EXPECT_EQ(lines[2], "Mabini Elementary School  \u00b7  S.Y. 2024-2025");
    EXPECT_EQ(lines[3], "Sample Section \u00b7 Teacher: Juan Dela Cruz");

    // A missing or blank piece is dropped together with its separator, and all pieces missing
    // leave the three lines empty.
    Json no_school = school;
    no_school.erase("school");
    EXPECT_EQ(header_lines(no_school, section, "T")[2], "S.Y. 2024-2025");
    Json no_year = school;
    no_year["schoolYear"] = "  ";
    EXPECT_EQ(header_lines(no_year, section, "T")[2], "Mabini Elementary School");
    auto empty = header_lines(Json::object(), Json::object(), "T");
    EXPECT_EQ(empty[1] + empty[2] + empty[3], "");

    Json bad = school;
    bad["division"] = 12;
    EXPECT_THROW(header_lines(bad, section, "T"), common::ValueError);
}

}  // namespace
