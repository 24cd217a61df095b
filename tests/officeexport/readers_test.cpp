// The workbooks as other programs read them: python3-openpyxl, LibreOffice (CSV of every sheet),
// unzip and zipinfo, and an independent writer of the consolidated sheet in Python.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

// The class of the reports: 40 pupils, 3 periods, 7 domains, with a few values that test the
// text handling (an ampersand, an emoji, a formula-looking name, a missing LRN) and notes.
Json class_payload() {
    // Index 2 is pupil 3, so with last name "Garcia" the formula-like first name shows as "Garcia,
    // =SUM(A1:A9) S."; pupil 8, at index 7, has no MoSY summary.
    Json payload = oefixture::payload(40, 3, 7);
    payload["section"]["name"] = "Kinder A & B";
    payload["pupils"][2]["firstName"] = "=SUM(A1:A9)";
    payload["pupils"][3]["lastName"] = "Sm\xC3\xADle \xF0\x9F\x98\x80";
    payload["pupils"][4].erase("lrn");
    payload["pupils"][5]["summaries"]["mosy"]["notes"] = {"Needs help holding a pencil.", "Draws <circles> & \"lines\""};
    payload["pupils"][6]["summaries"]["eosy"]["standard"] = 101.5;
    payload["pupils"][6]["summaries"]["eosy"]["exact"] = false;
    payload["pupils"][7]["summaries"].erase("mosy");
    return payload;
}

// What a reader shows for a cell: numbers in their shortest form, texts as written.
std::string shown(const Cell& c) {
    // The variant index picks the reading: 1 is a tick (TICK when true, blank when false), 2 an
    // integer, 3 a double and 4 text; any other index shows blank.
    switch (c.value.index()) {
        case 1: return std::get<bool>(c.value) ? std::string(TICK) : std::string();
        case 2: return std::to_string(std::get<long long>(c.value));
        case 3: {
            std::string t = number_text(std::get<double>(c.value));
            // Strips a trailing ".0", so 3.0 shows as "3" while 2.5 stays "2.5".
            return t.size() > 2 && t.ends_with(".0") ? t.substr(0, t.size() - 2) : t;
        }
        case 4: {
            // Characters XML cannot carry (the emoji above) never reach the file.
            std::string out;
            for (char32_t ch : common::to_u32(std::get<std::string>(c.value)))
                if (ch < 0x10000 && ch != 0xFFFE && ch != 0xFFFF) common::append_utf8(out, ch);
            return out;
        }
        default: return {};
    }
}

// A sheet's cells as rows of shown texts, without trailing empty cells and rows.
Json grid(const Sheet& sheet) {
    // Trailing empty cells and rows are trimmed the same way the Python CSV reader below trims
    // them, so the two grids compare row for row.
    Json rows = Json::array();
    for (const Row& row : sheet.rows) {
        Json out = Json::array();
        for (const Cell& c : row.cells) out.push_back(shown(c));
        while (!out.empty() && out.back() == "") out.erase(out.end() - 1);
        rows.push_back(out);
    }
    while (!rows.empty() && rows.back().empty()) rows.erase(rows.end() - 1);
    return rows;
}

// Each test gets a new temporary folder with both workbooks built from the same class payload.
class Readers : public ::testing::Test {
protected:
    void SetUp() override {
        payload_ = class_payload();
        consolidated_ = dir_ / "consolidated.xlsx";
        progress_ = dir_ / "progress.xlsx";
        testsupport::write_bytes(consolidated_, officeexport::build("consolidated", "xlsx", payload_));
        testsupport::write_bytes(progress_, officeexport::build("progress", "xlsx", payload_));
    }
    testsupport::TempDir dir_;
    Json payload_;
    fs::path consolidated_, progress_;
};

TEST_F(Readers, OpenpyxlOpensTheConsolidatedWorkbook) {
    // The path comes on the first line of standard input. The frozen cell's row marks the first
    // pupil row, the total row is found by "Total pupils" in column A, and the Item responses rows
    // counted are those whose column C names a period.
    const std::string code = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.stdin.readline().strip())
c, ir = wb["Consolidated"], wb["Item responses"]
first = c.freeze_panes and c[c.freeze_panes].row
total = next(r for r in range(1, c.max_row + 1) if c.cell(r, 1).value == "Total pupils")
data = [r for r in range(ir[ir.freeze_panes].row, ir.max_row + 1) if ir.cell(r, 3).value in ("BoSY", "MoSY", "EoSY")]
print(json.dumps({
  "sheets": wb.sheetnames,
  "A1": c["A1"].value,
  "first_name": c.cell(first, 2).value,
  "third_name": c.cell(first + 2, 2).value,
  "third_type": c.cell(first + 2, 2).data_type,
  "totals": [c.cell(total, k).value for k in range(5, 8)],
  "freeze": [c.freeze_panes, ir.freeze_panes],
  "merged": sorted(str(m) for m in c.merged_cells.ranges),
  "ir_columns": ir.max_column,
  "ir_rows": len(data),
  "selected": [ws.sheet_view.tabSelected for ws in wb.worksheets],
}))
)PY";
    Json got = common::parse_json(python(code, consolidated_.string() + "\n"));
    Sheet model = consolidated_sheet(payload_);
    std::vector<std::string> merges = model.merges;
    std::sort(merges.begin(), merges.end());
    EXPECT_EQ(got["sheets"], Json::array({"Consolidated", "Item responses"}));
    EXPECT_EQ(got["A1"], "Class Consolidated Summary");
    EXPECT_EQ(got["first_name"], "Santos, Pupil1 S.");
    EXPECT_EQ(got["third_name"], "Garcia, =SUM(A1:A9) S.");
    EXPECT_EQ(got["third_type"], "s");  // a name that looks like a formula stays text
    // Columns 5 to 7 of the total row must each count all 40 pupils.
    EXPECT_EQ(got["totals"], Json::array({40, 40, 40}));
    EXPECT_EQ(got["freeze"], Json::array({"C8", "B7"}));
    EXPECT_EQ(got["merged"], Json(merges));
    EXPECT_GT(std::count_if(merges.begin(), merges.end(), [](auto& m) { return m == "E6:O6" || m == "P6:Z6"; }), 0);
    // Five leading columns, one per domain (7), and one per item (109): 121.
    EXPECT_EQ(got["ir_columns"], 5 + 7 + 109);
    // A row for each pupil and period, 40 × 3, so pupil 8 still has a MoSY row.
    EXPECT_EQ(got["ir_rows"], 120);
    // Only the first tab is selected (openpyxl reads the absent flag as null).
    EXPECT_EQ(got["selected"][0], true);
    EXPECT_NE(got["selected"][1], true);
}

TEST_F(Readers, UnzipAndZipinfoSeeTheFixedHeaders) {
    auto test = run_command("unzip -t " + shell_quote(consolidated_.string()) + " 2>&1");
    EXPECT_EQ(test.exit_code, 0) << test.out;
    EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;

    auto info = run_command("zipinfo " + shell_quote(consolidated_.string()));
    ASSERT_EQ(info.exit_code, 0) << info.out;
    std::istringstream lines(info.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // zipinfo starts each entry line with its mode string; lines that match none of the three
        // patterns are headers or totals and are skipped.
        if (line.rfind("-rw", 0) != 0 && line.rfind("?rw", 0) != 0 && line.find(" unx ") == std::string::npos) continue;
        EXPECT_EQ(line.substr(1, 9), "rw-------") << line;
        EXPECT_NE(line.find(" unx "), std::string::npos) << line;
        EXPECT_NE(line.find(" defN "), std::string::npos) << line;
        EXPECT_NE(line.find(" 26-Jan-01 00:00 "), std::string::npos) << line;
        // The name is the last field, and the list below fixes the order of the parts in the
        // package.
        names.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                               "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                               "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}));
}

TEST_F(Readers, LibreOfficeReadsEverySheet) {
    // One LibreOffice run for both workbooks, each sheet to its own CSV file (UTF-8).
    const fs::path profile = dir_ / "lo-profile";
    const fs::path out = dir_ / "csv";
    // The filter options ask for comma-separated, double-quoted UTF-8 text and, through the final
    // -1, one file per sheet named after the workbook and the sheet. The separate profile folder
    // keeps the run apart from any existing LibreOffice settings.
    std::string cmd = "soffice -env:UserInstallation=file://" + profile.string() +
                      " --headless --convert-to " +
                      shell_quote("csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1") +
                      " --outdir " + shell_quote(out.string()) + " " + shell_quote(consolidated_.string()) + " " +
                      shell_quote(progress_.string());
    auto run = run_command(cmd);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    // Cuts each row after its last non-empty field and drops trailing empty rows, as grid does.
    const std::string reader = R"PY(
import csv, json, sys
rows = list(csv.reader(open(sys.stdin.readline().strip(), encoding="utf-8", newline="")))
rows = [r[:max([i + 1 for i, v in enumerate(r) if v] or [0])] for r in rows]
while rows and not rows[-1]:
    rows.pop()
print(json.dumps(rows))
)PY";
    // Both workbooks hold an Item responses sheet built from the same payload, so both are checked
    // against one model.
    const std::pair<std::string, Sheet> sheets[] = {
        {"consolidated-Consolidated.csv", consolidated_sheet(payload_)},
        {"consolidated-Item responses.csv", responses_sheet(payload_)},
        {"progress-Progress.csv", progress_sheet(payload_)},
        {"progress-Item responses.csv", responses_sheet(payload_)},
    };
    for (const auto& [file, sheet] : sheets) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(fs::exists(out / file));
        Json got = common::parse_json(python(reader, (out / file).string() + "\n"));
        Json want = grid(sheet);
        // Row counts are compared first, so the loop never indexes past got.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ(got[r], want[r]) << "row " << r + 1;
    }
}

// Whole numbers as the page sends them (read from JSON text, so unsigned), one of them past the
// signed 64-bit range: openpyxl reads them back as the same integers, LibreOffice as numbers.
TEST(WholeNumbers, OtherProgramsReadThemBack) {
    // Two pupils, two periods and one domain, so the Progress sheet stays small enough to address
    // cells by name.
    Json built = oefixture::payload(2, 2, 1);
    Json& first = built["pupils"][0]["summaries"];
    first["bosy"]["standard"] = 88;
    first["eosy"]["standard"] = 100;
    built["pupils"][1]["summaries"]["bosy"]["standard"] = Json(18446744073709551615ULL);
    built["pupils"][1]["summaries"]["eosy"]["standard"] = 100;
    // Goes through JSON text so the whole numbers come back unsigned, as they do from the page;
    // the assertion checks that this took place.
    const Json payload = common::parse_json(common::dump_json(built));
    ASSERT_TRUE(payload["pupils"][0]["summaries"]["eosy"]["standard"].is_number_unsigned());
    testsupport::TempDir dir;
    const fs::path book = dir / "progress.xlsx";
    testsupport::write_bytes(book, officeexport::build("progress", "xlsx", payload));

    // Rows 8 and 9 are the pupils; D is the BoSY Std, H the change (two periods).
    const std::string code = R"PY(
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.stdin.readline().strip())["Progress"]
print(json.dumps([[ws[c].value, type(ws[c].value).__name__] for c in ("H8", "D9", "H9")]))
)PY";
    // H8 is 100 - 88 = 12, and H9 is 100 - 18446744073709551615 = -18446744073709551515; reading
    // these back as exact ints shows the values went into the file without rounding.
    EXPECT_EQ(common::parse_json(python(code, book.string() + "\n")),
              common::parse_json(R"([[12, "int"], [18446744073709551615, "int"], [-18446744073709551515, "int"]])"));

    const fs::path profile = dir / "lo-profile";
    const fs::path out = dir / "csv";
    auto run = run_command("soffice -env:UserInstallation=file://" + profile.string() + " --headless --convert-to " +
                           shell_quote("csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1") +
                           " --outdir " + shell_quote(out.string()) + " " + shell_quote(book.string()));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string reader = R"PY(
import csv, json, sys
rows = list(csv.reader(open(sys.stdin.readline().strip(), encoding="utf-8", newline="")))
print(json.dumps([rows[7][7], float(rows[8][3]) / 18446744073709551615, float(rows[8][7]) / -18446744073709551515]))
)PY";
    Json got = common::parse_json(python(reader, (out / "progress-Progress.csv").string() + "\n"));
    EXPECT_EQ(got[0], "12");
    // A spreadsheet holds a double: the large values to its precision.
    EXPECT_NEAR(got[1].get<double>(), 1.0, 1e-12);
    EXPECT_NEAR(got[2].get<double>(), 1.0, 1e-12);
}

// The script receives the payload and the package path as JSON on standard input; the test passes
// only when it exits with 0 and prints "OK".
TEST_F(Readers, IndependentWriterGivesTheSameConsolidatedSheet) {
    Json payload = payload_;
    payload["draft"] = true;
    const fs::path package = dir_ / "reference.xlsx";
    testsupport::write_bytes(package, officeexport::build("consolidated", "xlsx", payload));
    const fs::path script = fs::path(KALVORO_TEST_DATA) / "officeexport" / "reference_consolidated.py";
    Json request = {{"payload", payload}, {"package", package.string()}};
    auto run = run_command(std::string(testsupport::PYTHON) + " " + shell_quote(script.string()),
                           common::dump_json(request));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "OK\n");
}

}  // namespace
