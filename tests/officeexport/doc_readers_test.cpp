// The Word documents as other programs read them: python3-docx, LibreOffice (PDF, with pdfinfo
// and pdftotext looking at the pages), and an independent writer of the documents in Python.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "common/text.hpp"
#include "fixture.hpp"
#include "officeexport/detail.hpp"
#include "officeexport/officeexport.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace officeexport::detail;
using testsupport::python;
using testsupport::run_command;
using testsupport::shell_quote;

// The class: a few pupils over three periods and seven domains, with the values the readers
// are to show (a rise of 5, equal scores, an ISO birthdate, a handedness in capitals), text
// that needs escaping, a character XML cannot carry, notes, and a pupil without an EoSY.
Json class_payload(int pupils = 6, int periods = 3) {
    // Seven domains; the overrides below always touch the first four pupils, while the fifth
    // pupil's EoSY is dropped only when there are more than four.
    Json payload = oefixture::payload(pupils, periods, 7);
    // The ampersand and the angle brackets must come out escaped in the XML, yet read back as the
    // same text; the signature row expects "Ana <Reyes>".
    payload["section"]["name"] = "Kinder A & B";
    payload["school"]["principal"] = "Ana <Reyes>";
    // A draft payload makes the reports print "DRAFT NORM TABLES", which the LibreOffice check
    // looks for.
    payload["draft"] = true;
    for (Json& d : payload["domains"]) d["name"] = "Domain called " + d["key"].get<std::string>();
    Json& list = payload["pupils"];
    Json& first = list[0];
    // An ISO date, which the booklet profile should show as "March 5, 2024".
    first["birthdate"] = "2024-03-05";
    // Capitals on purpose: the profile is expected to read "Left".
    first["handedness"] = "LEFT";
    first["father"] = {{"name", "Jose \"Pepe\" Santos"}, {"occupation", "Farmer"}};
    // 90 at BoSY and 95 at EoSY give the "▲ +5" change expected in the progress report's first
    // row.
    first["summaries"]["bosy"]["standard"] = 90;
    first["summaries"]["eosy"]["standard"] = 95;
    // Equal first and last standards must print "no change" rather than "+0".
    list[1]["summaries"]["bosy"]["standard"] = 100;
    list[1]["summaries"]["eosy"]["standard"] = 100;
    list[2]["lastName"] = "Sm\xC3\xADle \xF0\x9F\x98\x80";
    // Notes with quotes, an ampersand and tag-like text, to test escaping inside the MoSY summary.
    list[3]["summaries"]["mosy"]["notes"] = {"Needs help holding a pencil.", "Draws <circles> & \"lines\""};
    // With no EoSY this pupil has no change, so the progress report shows "—" in its row.
    if (pupils > 4) list[4]["summaries"].erase("eosy");
    return payload;
}

// Each test gets its own temporary directory with the three documents written from one payload;
// the map keeps them in key order: booklet, consolidated, progress.
class DocReaders : public ::testing::Test {
protected:
    void SetUp() override {
        payload_ = class_payload();
        for (const char* kind : {"booklet", "consolidated", "progress"}) {
            paths_[kind] = dir_ / (std::string(kind) + ".docx");
            testsupport::write_bytes(paths_[kind], officeexport::build(kind, "docx", payload_));
        }
    }
    testsupport::TempDir dir_;
    Json payload_;
    std::map<std::string, fs::path> paths_;
};

TEST_F(DocReaders, PythonDocxReadsTheThreeDocuments) {
    // A second consolidated summary over two periods, for the other fitted grid.
    const fs::path two = dir_ / "consolidated-2.docx";
    // Two periods give a narrower table, so the column widths are fitted a second time.
    testsupport::write_bytes(two, officeexport::build("consolidated", "docx", class_payload(6, 2)));
    // The script takes the document paths as JSON on stdin and prints one JSON object; grid reads
    // the declared w:gridCol widths, rows gives each cell's text, and names and changes skip the
    // two heading rows.
    const std::string code = R"PY(
import json, sys, docx
from docx.oxml.ns import qn
paths = json.loads(sys.stdin.read())
def grid(table):
    return [int(c.get(qn("w:w"))) for c in table._tbl.tblGrid.findall(qn("w:gridCol"))]
def rows(table):
    return [[c.text for c in r.cells] for r in table.rows]
out = {}
for name in ("consolidated", "consolidated-2"):
    d = docx.Document(paths[name])
    t = d.tables[0]
    out[name] = {"rows": len(t.rows), "grid": grid(t), "head": [c.text for c in t.rows[0].cells],
                 "names": [r[1] for r in rows(t)[2:]]}
d = docx.Document(paths["progress"])
out["progress"] = {"title": d.paragraphs[2].text, "changes": [r[8] for r in rows(d.tables[0])[2:]],
                   "movement": rows(d.tables[1])}
d = docx.Document(paths["booklet"])
s = d.sections[0]
out["booklet"] = {"profile": rows(d.tables[0]), "tables": len(d.tables),
                  "page": [s.page_width.twips, s.page_height.twips, int(s.orientation), s.left_margin.twips],
                  "signatures": rows(d.tables[-1])}
s = docx.Document(paths["progress"]).sections[0]
out["landscape"] = [s.page_width.twips, s.page_height.twips, int(s.orientation)]
print(json.dumps(out))
)PY";
    Json request = {{"consolidated", paths_["consolidated"].string()}, {"consolidated-2", two.string()},
                    {"progress", paths_["progress"].string()}, {"booklet", paths_["booklet"].string()}};
    Json got = common::parse_json(python(code, common::dump_json(request)));

    // Relative widths: No. and name, then for each period 11 columns (a standard score, seven
    // domain scores, and three more), 35 in all for three periods.
    std::vector<double> relative = {22, 120};
    for (int k = 0; k < 3; ++k) relative.insert(relative.end(), {30, 22, 22, 22, 22, 22, 22, 22, 28, 34, 40});
    // The widths sum to 15398 twips, which the sum check below confirms for both grids.
    const Grid three = fit(relative, 15398);
    // Keeping No., name and two periods' 22 columns gives the two-period grid.
    relative.resize(2 + 2 * 11);
    const Grid two_periods = fit(relative, 15398);
    // Pins the rounding: the 24 shares sum to 714, so one unit is about 21.57 twips; 22 becomes
    // 474 and 120 becomes 2587 (truncated), the truncated widths total 15385, and the remaining 13
    // twips go to the last column (862 + 13 = 875).
    const Grid stated = {474, 2587, 646, 474, 474, 474, 474, 474, 474, 474, 603, 733, 862,
                         646, 474, 474, 474, 474, 474, 474, 474, 603, 733, 875};
    EXPECT_EQ(two_periods, stated);
    // Two heading rows above the six pupils.
    EXPECT_EQ(got["consolidated"]["rows"], 2 + 6);
    EXPECT_EQ(got["consolidated"]["grid"], Json(three));
    EXPECT_EQ(got["consolidated-2"]["grid"], Json(stated));
    for (const char* name : {"consolidated", "consolidated-2"}) {
        Grid g = got[name]["grid"].get<Grid>();
        EXPECT_EQ(std::accumulate(g.begin(), g.end(), 0LL), 15398) << name;
    }
    EXPECT_EQ(got["consolidated"]["names"][0], "Santos, Pupil1 S.");
    // The four-byte character is left out of the name, but the accented letter and the space
    // before it stay.
    EXPECT_EQ(got["consolidated"]["names"][2], "Sm\xC3\xADle , Pupil3 S.");  // the emoji cannot be written

    EXPECT_EQ(got["progress"]["title"], "BoSY to EoSY Progress Report");
    EXPECT_EQ(got["progress"]["changes"][0], "\u25b2 +5");
    EXPECT_EQ(got["progress"]["changes"][1], "no change");
    EXPECT_EQ(got["progress"]["changes"][4], "\u2014");
    // The last row of the movement table counts every pupil, including the one without an EoSY.
    EXPECT_EQ(got["progress"]["movement"].back(), Json::array({"Total pupils", "6"}));

    const Json& profile = got["booklet"]["profile"];
    EXPECT_EQ(profile[3], Json::array({"Date of Birth", "March 5, 2024"}));
    EXPECT_EQ(profile[5], Json::array({"Child's Handedness", "Left"}));
    EXPECT_EQ(profile[6], Json::array({"Father's Name", "Jose \"Pepe\" Santos"}));
    EXPECT_EQ(profile[7], Json::array({"Occupation / Educational Attainment", "Farmer"}));
    // Each of the six pupils adds the same number of tables, seven of them one per domain.
    EXPECT_EQ(got["booklet"]["tables"], 6 * (3 + 7 + 1));
    // A4 portrait in twips, orientation 0, and a left margin of 720 twips.
    EXPECT_EQ(got["booklet"]["page"], Json::array({11906, 16838, 0, 720}));
    EXPECT_EQ(got["booklet"]["signatures"][0], Json::array({"Juan Dela Cruz", "Ana <Reyes>"}));
    // The progress report is landscape: width and height are swapped and the orientation is 1.
    EXPECT_EQ(got["landscape"], Json::array({16838, 11906, 1}));
}

TEST_F(DocReaders, LibreOfficeLaysOutThePages) {
    // One LibreOffice run converts the three documents.
    const fs::path profile = dir_ / "lo-profile";
    const fs::path out = dir_ / "pdf";
    std::string cmd = "soffice -env:UserInstallation=file://" + profile.string() + " --headless --convert-to pdf --outdir " +
                      shell_quote(out.string());
    // The PDFs are named after the inputs, e.g. booklet.docx becomes pdf/booklet.pdf, which info
    // and page_text depend on.
    for (const auto& [kind, path] : paths_) cmd += " " + shell_quote(path.string());
    auto run = run_command(cmd);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    auto info = [&](const std::string& kind) {
        auto r = run_command("pdfinfo " + shell_quote((out / (kind + ".pdf")).string()));
        EXPECT_EQ(r.exit_code, 0) << kind;
        return r.out;
    };
    // Returns "" when pdfinfo prints no such field, so a missing page count makes std::stoi throw
    // below.
    auto field = [](const std::string& text, const std::string& name) {
        std::smatch m;
        std::regex re(name + ":\\s+(.*)");
        return std::regex_search(text, m, re) ? m[1].str() : std::string();
    };
    // Text of one page as laid out, white space collapsed.
    auto page_text = [&](const std::string& kind, int page) {
        auto r = run_command("pdftotext -layout -enc UTF-8 -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                             shell_quote((out / (kind + ".pdf")).string()) + " -");
        return common::collapse_space(r.out);
    };

    // The booklet: A4 portrait; per pupil one page for the head, profile, summary and legend,
    // then one page for each domain's checklist.
    const std::string booklet = info("booklet");
    EXPECT_EQ(field(booklet, "Page size"), "595.304 x 841.89 pts (A4)");
    const int pages = std::stoi(field(booklet, "Pages"));
    // Eight pages per pupil: one for the head, profile, summary and legend, and one for each of
    // the seven domains.
    ASSERT_EQ(pages, 6 * 8);
    for (int pupil = 0; pupil < 6; ++pupil) {
        const int start = 1 + pupil * 8;
        // rfind with position 0 tests only whether the page starts with this text.
        EXPECT_EQ(page_text("booklet", start).rfind("Region VII \u00b7 Cebu Mabini Elementary School VUV CHECKLIST", 0), 0u)
            << "page " << start;
        for (int d = 0; d < 7; ++d) {
            const std::string text = page_text("booklet", start + 1 + d);
            const std::string key = payload_["domains"][d]["key"];
            EXPECT_EQ(text.rfind("Domain " + key + " BoSY MoSY EoSY 1 Item 1 of " + key, 0), 0u)
                << "page " << start + 1 + d << ": " << text.substr(0, 80);
        }
        // The signature line comes at the end of the last domain page, not on a page of its own.
        EXPECT_NE(page_text("booklet", start + 7).find("Teacher Principal"), std::string::npos);
    }

    for (const char* kind : {"consolidated", "progress"}) {
        SCOPED_TRACE(kind);
        const std::string report = info(kind);
        EXPECT_EQ(field(report, "Page size"), "841.89 x 595.304 pts (A4)");
        std::string all;
        // The pages are joined with spaces so that the legend is found even if it runs onto a
        // second page.
        for (int page = 1; page <= std::stoi(field(report, "Pages")); ++page) all += page_text(kind, page) + " ";
        EXPECT_NE(all.find("Interpretation: SD = Significant Delay \u00b7 SL = Slight Delay \u00b7 AV = Average \u00b7 "
                           "SA = Slightly Advanced \u00b7 HA = Highly Advanced \u00b7 \u2014 = not assessed or outside "
                           "the table"),
                  std::string::npos)
            << all;
        EXPECT_NE(all.find("DRAFT NORM TABLES"), std::string::npos);
    }
}

TEST_F(DocReaders, IndependentWriterGivesTheSameDocuments) {
    // The script gets the payload and the package paths on stdin and must print exactly "OK" and a
    // newline.
    const fs::path script = fs::path(KALVORO_TEST_DATA) / "officeexport" / "reference_docx.py";
    Json packages = Json::object();
    for (const auto& [kind, path] : paths_) packages[kind] = path.string();
    Json request = {{"payload", payload_}, {"packages", packages}};
    auto run = run_command(std::string(testsupport::PYTHON) + " " + shell_quote(script.string()),
                           common::dump_json(request));
    // EXPECT rather than ASSERT, so a failure reports both the error output and the printed
    // result.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "OK\n");
}

}  // namespace
