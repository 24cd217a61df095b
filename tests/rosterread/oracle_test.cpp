// The readers against independent readers: the same synthetic register written by
// python3-openpyxl (.xlsx), python3-xlwt (.xls in both date systems) and converted by LibreOffice
// (formulas with their computed results, as .xls and .xlsx); our grid must equal python3-xlrd's
// (.xls) and python3-openpyxl's (.xlsx) cell for cell, in order.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/json.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"
#include "tests/support/support.hpp"

namespace {

using common::Json;
namespace fs = std::filesystem;

// Builds one synthetic register once per suite in four forms with make_register.py, then has
// LibreOffice convert the formula form to .xls and .xlsx so that computed results are stored. The
// tests read those files with our reader and check three things: the grid against grid_oracle.py's
// JSON cell for cell, a few known cells, and the learners from every file against each other. The
// temporary directory is shared by all tests; SetUpTestSuite creates it, TearDownTestSuite deletes
// it, and path() maps each kind to a file inside it.
const std::string HERE = ROSTER_TESTS;

class Registers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        for (const char* kind : {"xlsx", "xls", "xls1904", "formulas"}) {
            std::string out = path(kind);
            auto r = testsupport::run_command(std::string(testsupport::PYTHON) + " " + testsupport::shell_quote(HERE + "/make_register.py") +
                                              " " + kind + " " + testsupport::shell_quote(out));
            ASSERT_EQ(r.exit_code, 0) << kind << "\n" << r.err;
        }
        // LibreOffice computes the formulas and stores their results.
        std::string profile = "file://" + (dir_->path() / ("lo-" + std::to_string(::getpid()))).string();
        for (const char* to : {"xls", "xlsx"}) {
            auto r = testsupport::run_command("soffice -env:UserInstallation=" + profile + " --headless --convert-to " + to +
                                              " --outdir " + testsupport::shell_quote((dir_->path() / "lo").string()) + " " +
                                              testsupport::shell_quote(path("formulas")));
            ASSERT_EQ(r.exit_code, 0) << to << "\n" << r.out << r.err;
        }
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::string path(const std::string& kind) {
        if (kind == "lo-xls") return (dir_->path() / "lo" / "formulas.xls").string();
        if (kind == "lo-xlsx") return (dir_->path() / "lo" / "formulas.xlsx").string();
        // Kinds starting with "xls", other than "xlsx" itself, get .xls: "xls1904" gives
        // xls1904.xls, while "formulas" gives formulas.xlsx.
        return (dir_->path() / (kind + (kind.rfind("xls", 0) == 0 && kind != "xlsx" ? ".xls" : ".xlsx"))).string();
    }

    static Json ours(const std::string& file) {
        rosterread::detail::Sheet s = rosterread::detail::load(file);
        Json cells = Json::array();
        // Each entry becomes [row, col, text] in the grid's own order, so comparing the arrays
        // checks the order as well as the contents.
        for (const auto& e : s.grid.entries()) cells.push_back(Json::array({e.row, e.col, e.text}));
        return Json{{"sheet", s.name}, {"cells", cells}};
    }
    static Json theirs(const std::string& file) {
        auto r = testsupport::run_command(std::string(testsupport::PYTHON) + " " + testsupport::shell_quote(HERE + "/grid_oracle.py") +
                                          " " + testsupport::shell_quote(file));
        // EXPECT rather than ASSERT, since gtest's ASSERT only works in functions returning void;
        // on failure the output is still parsed.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return common::parse_json(r.out);
    }

    static testsupport::TempDir* dir_;
};
testsupport::TempDir* Registers::dir_ = nullptr;

TEST_F(Registers, GridEqualsTheIndependentReaders) {
    for (const char* kind : {"xlsx", "xls", "xls1904", "lo-xls", "lo-xlsx"}) {
        Json a = ours(path(kind)), b = theirs(path(kind));
        EXPECT_EQ(a["sheet"], b["sheet"]) << kind;
        // More than 550 cells rules out two nearly empty grids matching each other by accident.
        ASSERT_GT(a["cells"].size(), 550u) << kind;
        ASSERT_EQ(a["cells"].size(), b["cells"].size()) << kind;
        for (std::size_t i = 0; i < a["cells"].size(); ++i) EXPECT_EQ(a["cells"][i], b["cells"][i]) << kind << " #" << i;
    }
}

TEST_F(Registers, KnownCells) {
    auto at = [](const Json& g, int row, int col) -> std::string {
        for (const Json& c : g["cells"])
            if (c[0] == row && c[1] == col) return c[2];
        return "<none>";
    };
    for (const char* kind : {"xlsx", "xls", "xls1904", "lo-xls", "lo-xlsx"}) {
        Json g = ours(path(kind));
        EXPECT_EQ(at(g, 7, 0), "136900010001") << kind;  // an LRN stored as a number
        EXPECT_EQ(at(g, 7, 7), "2019-01-01") << kind;    // a birth date stored as a date cell
    }
    // Only the LibreOffice conversions hold computed formula results.
    for (const char* kind : {"lo-xls", "lo-xlsx"}) {
        Json g = ours(path(kind));
        EXPECT_EQ(at(g, 7, 9), "5") << kind;  // =2+3, its stored result
        EXPECT_EQ(at(g, 62, 3), "Mabini") << kind;
        EXPECT_EQ(at(g, 62, 5), "1") << kind;
    }
}

TEST_F(Registers, SameLearnersFromEveryFile) {
    Json first;
    for (const char* kind : {"xlsx", "xls", "xls1904", "lo-xls", "lo-xlsx"}) {
        Json r = rosterread::read(path(kind));
        ASSERT_EQ(r["learners"].size(), 50u) << kind;
        // The first file, the .xlsx, is checked against known values; every later file must give
        // exactly the same header and learners.
        if (first.is_null()) {
            first = r;
            EXPECT_EQ(r["learners"][3]["lastName"], "Dela Cruz");
            EXPECT_EQ(r["learners"][3]["firstName"], "Juan Jr.");
            EXPECT_EQ(r["learners"][3]["middleName"], "Santos");
            EXPECT_EQ(r["learners"][24]["sex"], "Male");
            EXPECT_EQ(r["learners"][25]["sex"], "Female");
            EXPECT_EQ(r["header"]["region"], "Region IV-A");
            continue;
        }
        EXPECT_EQ(r["header"], first["header"]) << kind;
        EXPECT_EQ(r["learners"], first["learners"]) << kind;
    }
}

}  // namespace
