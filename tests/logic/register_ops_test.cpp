// The register import and the text export as the page calls them, on a headless window with
// scripted dialog answers.
#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <filesystem>

#include "common/json.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "logic/register_ops.hpp"
#include "window/window.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ops = logic::register_ops;
using common::Json;

const std::string REGISTER_TYPES[] = {"DepEd School Form 1 (*.xls;*.xlsx)", "All files (*.*)"};

// The page that asked an export waits for its answer: no box tells it.
bool page_still_there() { return false; }

// Each test gets its own sandboxed home whose test.log takes the log, a temporary documents
// folder, and a headless window whose bridge handler answers every call with a null Json; dialog
// answers are queued on the window before the call that uses them.
class RegisterOps : public ::testing::Test {
protected:
    // The log is set up before each test and shut down after it, so log_text holds only what the
    // current test wrote, and an empty string means nothing was logged.
    void SetUp() override { common::log_setup(home_.root() / "test.log"); }
    void TearDown() override { common::log_shutdown(); }

    std::string log_text() const { return testsupport::read_bytes(home_.root() / "test.log"); }
    // A copy of one of the reader's seed registers in the documents folder.
    std::string register_file(const std::string& seed, const std::string& name) {
        // fs::copy_file with default options throws if the target exists, so each name can be used
        // once per test.
        fs::copy_file(std::string(ROSTER_SEEDS) + "/" + seed, docs_ / name);
        return (docs_ / name).string();
    }

    testsupport::SandboxHome home_;
    testsupport::TempDir docs_;
    window::HeadlessWindow window_{{}, [](const std::string&, const Json&) { return Json(); }, {}};
};

TEST_F(RegisterOps, ReadAddsPathAndName) {
    std::string path = register_file("register-xlwt.xls", "Kinder A register.xls");
    Json r = ops::read_sf1(path);
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    // The answer's keys must come in this order, with filepath and filename after the reader's own
    // keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "sheet", "looksLikeSf1", "header", "learners", "columns",
                                              "filepath", "filename"}));
    EXPECT_EQ(r["filepath"], path);
    EXPECT_EQ(r["filename"], "Kinder A register.xls");
    EXPECT_EQ(r["learners"].size(), 50u);
    EXPECT_EQ(log_text(), "");
}

TEST_F(RegisterOps, DialogChoosesOrCancels) {
    // Queued answers are taken in order: a dismissed dialog and an empty selection both give null,
    // and the third call reads the chosen file.
    window_.push_open_answer(std::nullopt);
    window_.push_open_answer(std::vector<std::string>{});
    window_.push_open_answer(std::vector<std::string>{register_file("register-openpyxl.xlsx", "r.xlsx")});
    EXPECT_TRUE(ops::read_sf1_dialog(&window_).is_null());
    EXPECT_TRUE(ops::read_sf1_dialog(&window_).is_null());
    Json r = ops::read_sf1_dialog(&window_);
    EXPECT_EQ(r["filename"], "r.xlsx");
    EXPECT_EQ(r["ok"], true);
    auto dialogs = window_.dialogs();
    // Every call opens a dialog, cancelled or not, so three are recorded.
    ASSERT_EQ(dialogs.size(), 3u);
    for (const auto& d : dialogs) {
        EXPECT_EQ(d.kind, "open");
        EXPECT_EQ(d.types, (window::FileTypes{REGISTER_TYPES[0], REGISTER_TYPES[1]}));
    }
    // Without a window the call throws instead of answering null.
    EXPECT_THROW(ops::read_sf1_dialog(nullptr), std::runtime_error);
}

TEST_F(RegisterOps, ReaderSentencesAreAnsweredNotLogged) {
    testsupport::write_bytes(docs_ / "notes.txt", "hello");
    Json r = ops::read_sf1((docs_ / "notes.txt").string());
    // Comparing the whole dump also checks that no path or name keys are added to a failed answer.
    EXPECT_EQ(r.dump(), R"({"ok":false,"message":"That is not a spreadsheet. Choose the .xls or .xlsx register that LIS gave you."})");
    Json missing = ops::read_sf1((docs_ / "gone.xlsx").string());
    EXPECT_EQ(missing["message"], "That file could not be opened as a spreadsheet: No such file or directory.");
    // Both failures have sentences of their own, so nothing reaches the log.
    EXPECT_EQ(log_text(), "");
}

TEST_F(RegisterOps, OtherFailuresAreAnsweredAndLogged) {
    // A package whose worksheet is damaged XML: the reader has no sentence of its own for it.
    std::string path = (docs_ / "damaged.xlsx").string();
    // The package holds only a worksheet whose tags are never closed; sizeof xml - 1 leaves out
    // the terminating NUL.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    static const char xml[] = "<worksheet><sheetData>";
    zip_file_add(za, "xl/worksheets/sheet1.xml", zip_source_buffer(za, xml, sizeof xml - 1, 0), 0);
    ASSERT_EQ(zip_close(za), 0);
    Json r = ops::read_sf1(path);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["message"], "That register could not be read: The part xl/worksheets/sheet1.xml of the workbook is not "
                            "well-formed XML: Start-end tags mismatch.");
    std::string log = log_text();
    // The log line names the path quoted, and the log also carries the ValueError text.
    EXPECT_NE(log.find("ERROR ecd: read_sf1(" + common::quoted(path) + ") failed"), std::string::npos) << log;
    EXPECT_NE(log.find("ValueError"), std::string::npos) << log;

    // A path that is not text goes the same logged way, and the log shows the argument as it came,
    // 5.
    Json odd = ops::read_sf1(Json(5));
    EXPECT_EQ(odd["message"], "That register could not be read: The register's path must be text.");
    EXPECT_NE(log_text().find("read_sf1(5) failed"), std::string::npos);
}

TEST_F(RegisterOps, ExportFileTypesFollowTheSuggestedName) {
    // Only lowercase .xls and .csv names get filters of their own; .xlsx, uppercase .CSV and a
    // bare name fall back to all files.
    const std::pair<const char*, window::FileTypes> cases[] = {
        {"class.xls", {"Excel Files (*.xls)"}},
        {"class.csv", {"CSV Files (*.csv)", "All files (*.*)"}},
        {"class.xlsx", {"All files (*.*)"}},
        {"class.CSV", {"All files (*.*)"}},
        {"class", {"All files (*.*)"}},
    };
    for (const auto& [name, types] : cases) {
        // No save answer is queued, so the dialog is cancelled; the call also prints the suggested
        // name to standard output, which is captured here.
        testing::internal::CaptureStdout();
        EXPECT_EQ(ops::save_export_dialog(&window_, "x", name, page_still_there), "Cancelled");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Filename is : ") + name + "\n");
        auto d = window_.dialogs().back();
        EXPECT_EQ(d.kind, "save");
        EXPECT_EQ(d.types, types) << name;
        EXPECT_EQ(d.text, name);
    }
    // An empty chosen path counts as a cancel too.
    window_.push_save_answer(std::string());
    EXPECT_EQ(ops::save_export_dialog(&window_, "x", "a.csv", page_still_there), "Cancelled");
}

TEST_F(RegisterOps, ExportWritesTheTextWhole) {
    const std::string text = "LRN,Name\n136900010001,Pe\u00f1a, Jos\u00e9\n";
    // An existing file is replaced; a chosen name without an extension stays as chosen.
    testsupport::write_bytes(docs_ / "class.csv", "old");
    // The first pass replaces the existing "old" file, and the second writes to the chosen name
    // without adding an extension.
    for (const std::string name : {"class.csv", "no extension"}) {
        window_.push_save_answer((docs_ / name).string());
        EXPECT_EQ(ops::save_export_dialog(&window_, text, "class.csv", page_still_there), "Export Successful");
        EXPECT_EQ(testsupport::read_bytes(docs_ / name), text);  // UTF-8, line feeds as they came
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(docs_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"class.csv", "no extension"}));  // no temporary file left

    // A write that fails fails the call and leaves the old file as it was.
    fs::create_directory(docs_ / "folder.csv");
    // A folder standing where the file goes, then a path inside a folder that does not exist: each
    // write throws, and class.csv keeps the text from the first pass.
    window_.push_save_answer((docs_ / "folder.csv").string());
    EXPECT_THROW(ops::save_export_dialog(&window_, text, "class.csv", page_still_there), std::exception);
    window_.push_save_answer((docs_ / "missing" / "class.csv").string());
    EXPECT_THROW(ops::save_export_dialog(&window_, text, "class.csv", page_still_there), std::exception);
    EXPECT_EQ(testsupport::read_bytes(docs_ / "class.csv"), text);

    // Suggested names and content that are not text throw common::TypeError.
    EXPECT_THROW(ops::save_export_dialog(&window_, text, Json(3), page_still_there), common::TypeError);
    EXPECT_THROW(ops::save_export_dialog(&window_, Json(), "a.csv", page_still_there), common::TypeError);
}

}  // namespace
