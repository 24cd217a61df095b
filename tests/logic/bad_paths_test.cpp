// Paths that hold no document (a folder, a pipe) named as one, from the page and on the command
// line: the document store's sentence, and no lock file left by the failed open.
#include <sys/stat.h>

#include "pidlock/detail.hpp"
#include "tests/logic/fixture.hpp"

using namespace logictest;

namespace {

const std::string NOT_A_DOCUMENT = "That file is not a Kalvoro VUV section file.";

class BadPaths : public ShellTest {
protected:
    // Each kind of path that is no file, under `name`.
    std::vector<std::string> no_files(const std::string& stem, const std::string& ext) {
        std::vector<std::string> paths;
        fs::create_directory(doc(stem + ext));
        paths.push_back(doc_path(stem + ext));
        fs::create_directory(doc(stem + " target"));
        fs::create_directory_symlink(doc(stem + " target"), doc(stem + " link" + ext));
        paths.push_back(doc_path(stem + " link" + ext));
        EXPECT_EQ(::mkfifo(doc(stem + " pipe" + ext).c_str(), 0600), 0);
        paths.push_back(doc_path(stem + " pipe" + ext));
        return paths;
    }
    // No lock file among the documents.
    void expect_no_lock_files() {
        for (const auto& entry : fs::directory_iterator(docs_)) {
            EXPECT_NE(entry.path().extension(), ".lock") << entry.path();
        }
    }
};

}  // namespace

TEST_F(BadPaths, FromThePage) {
    // The window has a file whose lock stays through the failed opens.
    fs::create_directory(doc("open"));
    std::string current = section("open/current.kvsf");
    ASSERT_EQ(call("load_data_from_path", {current})["status"], "success");
    for (const std::string& path : no_files("Kinder A", ".kvsf")) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call("load_data_from_path", {path}), Json({{"status", "error"}, {"message", NOT_A_DOCUMENT}}));
        EXPECT_FALSE(fs::exists(path + ".lock"));
        window().push_open_answer(std::vector<std::string>{path});
        EXPECT_EQ(call("open_file_dialog"), Json({{"status", "error"}, {"message", NOT_A_DOCUMENT}}));
        EXPECT_EQ(api().current_locked_path(), current);
    }
    for (const std::string& path : no_files("Form", ".kvsft")) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call("load_template", {path}), Json({{"status", "error"}, {"message", NOT_A_DOCUMENT}}));
        EXPECT_EQ(call("use_template", {"file", path}), Json({{"status", "error"}, {"message", NOT_A_DOCUMENT}}));
        EXPECT_EQ(call("template_preview", {"file", path}), Json({{"ok", false}, {"message", NOT_A_DOCUMENT}}));
        EXPECT_EQ(call("import_template", {path}), Json({{"status", "error"}, {"message", NOT_A_DOCUMENT}}));
    }
    expect_no_lock_files();
    EXPECT_TRUE(our_lock(current));
    // The store's own sentence is a user's matter, not a fault to log.
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

TEST_F(BadPaths, OnTheCommandLine) {
    struct Case {
        std::string arg;
        const char* box_title;
    };
    std::vector<Case> cases;
    for (const std::string& path : no_files("Kinder A", ".kvsf")) cases.push_back({path, "Cannot open this file"});
    for (const std::string& path : no_files("Form", ".kvsft")) cases.push_back({path, "Cannot open this template"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        window::HeadlessGui gui;
        testing::internal::CaptureStdout();
        logic::Api& started = logic::start_app(gui, {c.arg});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(gui.boxes().size(), 1u);
        EXPECT_EQ(gui.boxes()[0].title, c.box_title);
        EXPECT_EQ(gui.boxes()[0].text, NOT_A_DOCUMENT);
        EXPECT_FALSE(started.init_file_path || started.init_file_content || started.init_from_template);
        EXPECT_EQ(started.current_locked_path(), std::nullopt);
        EXPECT_NE(gui.window(), nullptr);
    }
    expect_no_lock_files();
    EXPECT_TRUE(pidlock::detail::held().empty());
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

TEST_F(BadPaths, AnyFailedReadOnTheCommandLineGivesItsLockBack) {
    // Too large to be a document: not the store's own error, so only logged, but the lock taken
    // for the open goes all the same.
    std::string huge = doc_path("huge.kvsf");
    testsupport::write_bytes(huge, "");
    fs::resize_file(huge, std::uintmax_t{1} << 30);
    window::HeadlessGui gui;
    testing::internal::CaptureStdout();
    logic::Api& started = logic::start_app(gui, {huge});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error loading file from args: That file is too large.\n");
    EXPECT_TRUE(gui.boxes().empty());
    EXPECT_FALSE(started.init_file_path.has_value());
    EXPECT_FALSE(fs::exists(huge + ".lock"));
    EXPECT_TRUE(pidlock::detail::held().empty());
    EXPECT_NE(log_text().find("ERROR ecd: opening " + common::quoted(huge) + " from the command line failed"),
              std::string::npos)
        << log_text();
}
