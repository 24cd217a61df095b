// The shell as a process of its own (the bridge driver: the program's start-up on the headless
// window layer): how it ends, and two instances with one section file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.hpp"
#include "platform/detail.hpp"
#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"
#include "logic/detail.hpp"
#include "tests/logic/driver.hpp"
#include "tests/logic/exports.hpp"
#include "tests/pidlock/helpers.hpp"
#include "tests/platform/writes.hpp"
#include "tests/logic/fixture.hpp"
#include "tests/logic/bridge_driver.hpp"

using namespace logictest;

namespace {

class Processes : public ::testing::Test {
protected:
    testsupport::SandboxHome home_;
    testsupport::TempDir docs_;
};

}  // namespace

TEST_F(Processes, ForceCloseEndsTheProcessAndReleasesItsLocks) {
    std::string path = (docs_ / "Kinder A.kvsf").string();
    docstore::write_document(path, "{}", docstore::SECTION, platform::KeptFolder::none());
    Driver d({path});
    ASSERT_EQ(d.started["started"], true);
    EXPECT_TRUE(d.started["boxes"].empty());
    EXPECT_EQ(d.output, "Opening file from arguments: " + path + "\n");
    EXPECT_TRUE(fs::exists(path + ".lock"));
    EXPECT_EQ(d.request("get_init_state")["value"]["current_file_path"], path);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(d.request("force_close").dump(), R"({"ok":true,"value":null})");
    int code = d.wait_exit(std::chrono::milliseconds(3000));
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(code, 0);
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_FALSE(fs::exists(path + ".lock"));
}

TEST_F(Processes, ASecondInstanceFindsTheFileInUseAndStartsWithout) {
    std::string path = (docs_ / "Kinder B.kvsf").string();
    docstore::write_document(path, R"({"pupils": []})", docstore::SECTION, platform::KeptFolder::none());
    Driver first({path});
    ASSERT_EQ(first.started["started"], true);
    std::string lock_before = testsupport::read_bytes(path + ".lock");

    Driver second({path});
    const Json& boxes = second.started["boxes"];
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["title"], "File In Use");
    std::string text = boxes[0]["text"].get<std::string>();
    EXPECT_EQ(text.rfind("\"Kinder B.kvsf\" is already open in another instance of Kalvoro VUV Checklist (PID ", 0), 0u);
    EXPECT_NE(text.find(").\n\nThe file will not be opened."), std::string::npos);
    EXPECT_EQ(second.request("get_init_state")["value"]["open_home"], true);
    EXPECT_EQ(second.request("load_data_from_path", {path})["value"]["status"], "locked");
    EXPECT_EQ(testsupport::read_bytes(path + ".lock"), lock_before);

    // Closing the first with "yes" frees the file for the second.
    first.request("driver.confirm", {true});
    first.request("driver.close");
    EXPECT_EQ(first.wait_exit(std::chrono::milliseconds(3000)), 0);
    EXPECT_FALSE(fs::exists(path + ".lock"));
    EXPECT_EQ(second.request("load_data_from_path", {path})["value"]["status"], "success");
}

TEST_F(Processes, TheEndOfInputReleasesTheLockAsTheProgramsCloseDoes) {
    std::string path = (docs_ / "Kinder C.kvsf").string();
    docstore::write_document(path, "{}", docstore::SECTION, platform::KeptFolder::none());
    Driver d({});
    ASSERT_EQ(d.started["started"], true);
    EXPECT_EQ(d.request("load_data_from_path", {path})["value"]["status"], "success");
    ASSERT_TRUE(fs::exists(path + ".lock"));
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::milliseconds(30000)), 0);
    EXPECT_FALSE(fs::exists(path + ".lock"));
}

namespace {

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

TEST_F(Processes, ARelativePathOnTheCommandLineIsMadeAbsoluteAtStartUp) {
    struct Case {
        const char* folder;  // the working folder, holding the section file
        bool opened;
    };
    // The second: a Latin-1 folder name, which the whole path then carries.
    const Case cases[] = {{"Kinder A", true}, {"Kl\xe4sse", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path folder = docs_ / c.folder;
        fs::create_directory(folder);
        const std::string whole = (folder / "Class.kvsf").string();
        docstore::write_document(whole, "{}", docstore::SECTION, platform::KeptFolder::none());
        Driver d({"Class.kvsf"}, {"/usr/bin/env", "-C", folder.string()});
        ASSERT_EQ(d.started["started"], true);
        const Json init = d.request("get_init_state")["value"];
        if (c.opened) {
            EXPECT_TRUE(d.started["boxes"].empty());
            EXPECT_EQ(init["current_file_path"], whole);
            EXPECT_EQ(init["config"]["recent_files"], Json::array({whole}));
            EXPECT_TRUE(fs::exists(whole + ".lock"));
        } else {
            EXPECT_EQ(d.started["boxes"],
                      Json::array({{{"title", "Cannot open this file"}, {"text", logic::detail::NAME_CANNOT_OPEN}}}));
            EXPECT_EQ(init["current_file_path"], nullptr);
            EXPECT_EQ(names_in(folder), std::set<std::string>{"Class.kvsf"});
        }
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::seconds(30)), 0);
    }
}

TEST_F(Processes, AWritePastTheFileSizeLimitIsAnErrorNamingTheChosenPath) {
    const std::string chosen = (docs_ / "Register.xls").string();
    testsupport::write_bytes(chosen, "the earlier register");
    // As `ulimit -f 64` would start it.
    Driver d({}, {"/usr/bin/prlimit", "--fsize=65536", "--"});
    ASSERT_EQ(d.started["started"], true);
    d.request("driver.save_answer", {chosen});
    const Json answer = d.request("save_export_dialog", {std::string(200000, 'x'), "Register.xls"});
    EXPECT_EQ(answer.dump(), Json({{"ok", false}, {"error", "[Errno 27] File too large: " + common::quoted(chosen)}}).dump());
    EXPECT_EQ(testsupport::read_bytes(chosen), "the earlier register");
    EXPECT_EQ(names_in(docs_.path()), std::set<std::string>{"Register.xls"});
}

TEST_F(Processes, ASignalDuringALargeExportEndsTheProgramWithTheFileWholeAndNoTemporaryFile) {
    const std::string chosen = (docs_ / "Register.xls").string();
    const std::string earlier = "the earlier register", big(48u << 20, 'x');
    testsupport::write_bytes(chosen, earlier);
    Driver d({});
    ASSERT_EQ(d.started["started"], true);
    d.request("driver.save_answer", {chosen});
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, docs_.path().c_str(), IN_CREATE), 0);
    d.send("save_export_dialog", {big, "Register.xls"});
    // The signal comes once the export's temporary file is there, while it is written.
    bool writing = false;
    while (!writing) {
        pollfd p{watch, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 120000), 1) << "the export never started";
        alignas(inotify_event) char buf[4096];
        const ssize_t n = ::read(watch, buf, sizeof buf);
        ASSERT_GT(n, 0);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->len > 0 && std::string(e->name) != "Register.xls") writing = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(watch);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(120)), 0);
    EXPECT_EQ(names_in(docs_.path()), std::set<std::string>{"Register.xls"});
    const std::string after = testsupport::read_bytes(chosen);
    EXPECT_TRUE(after == earlier || after == big) << "a file of " << after.size() << " bytes";
}

TEST_F(Processes, AFileOpenedThroughALinkIsInUseByItsOwnPathToo) {
    // The class file on a shared drive, and a link to it on the desktop.
    fs::create_directory(docs_ / "share");
    fs::create_directory(docs_ / "desktop");
    const std::string real = (docs_ / "share" / "5A.kvsf").string();
    const std::string link = (docs_ / "desktop" / "Class 5A.kvsf").string();
    docstore::write_document(real, R"({"pupils": []})", docstore::SECTION, platform::KeptFolder::none());
    fs::create_symlink("../share/5A.kvsf", link);
    // And a second hard link of it, in another folder.
    const std::string copy = (docs_ / "desktop" / "5A copy.kvsf").string();
    fs::create_hard_link(real, copy);

    Driver first({});
    ASSERT_EQ(first.request("load_data_from_path", {link})["value"]["status"], "success");
    Driver second({});
    const Json by_path = second.request("load_data_from_path", {real})["value"];
    EXPECT_EQ(by_path["status"], "locked");
    EXPECT_EQ(by_path["message"].get<std::string>().rfind("\"5A.kvsf\" is already open in another instance", 0), 0u)
        << by_path.dump();
    EXPECT_EQ(second.request("load_data_from_path", {link})["value"]["status"], "locked");
    const Json by_other_name = second.request("load_data_from_path", {copy})["value"];
    EXPECT_EQ(by_other_name["status"], "locked") << by_other_name.dump();
    EXPECT_FALSE(fs::exists(copy + ".lock"));

    // The save through the link reaches the file and keeps the link; the lock stays the first's.
    const std::string lock_before = testsupport::read_bytes(real + ".lock");
    EXPECT_EQ(first.request("save_data_to_path", {R"({"pupils": [1]})", link})["value"]["status"], "success");
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), "../share/5A.kvsf");
    EXPECT_EQ(docstore::read_document(real), R"({"pupils": [1]})");
    EXPECT_EQ(testsupport::read_bytes(real + ".lock"), lock_before);
    EXPECT_EQ(second.request("save_data_to_path", {"{}", real})["value"]["status"], "locked");
    EXPECT_EQ(docstore::read_document(real), R"({"pupils": [1]})");
}

namespace {

// The driver as an ordinary user, whose rights the file modes bind as they bind a teacher's: the
// super-user may write a read-only file and read any. As the super-user the driver runs as
// `nobody`, with its own folders and documents given to that user; otherwise as the user itself.
class AsAnOrdinaryUser : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = ::geteuid() == 0;
        if (root_ && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to start the driver as nobody";
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        for (const char* name : {"home", "local", "xdg", "docs"}) {
            fs::create_directory(dir_ / name);
            give(dir_ / name);
        }
    }
    // The user's own file from now on.
    void give(const fs::path& p) const {
        if (root_) {
            ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0) << p;
        }
    }
    std::vector<std::string> runner() const {
        if (!root_) return {};
        return {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    // The runner with a limit on the size of any file the driver writes, as a full stick would set.
    std::vector<std::string> runner_limited_to(std::size_t bytes) const {
        std::vector<std::string> limited = {"/usr/bin/prlimit", "--fsize=" + std::to_string(bytes)};
        for (const std::string& part : runner()) limited.push_back(part);
        return limited;
    }
    std::string doc(const std::string& name) const { return (dir_ / "docs" / name).string(); }
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // Another instance, run by the test's own user with folders of its own (started by `runner`,
    // from `program`): for the driver as nobody, another user's process, which it may not look into.
    std::unique_ptr<Driver> other_instance(const std::vector<std::string>& runner = {},
                                           const std::string& program = KALVORO_DRIVER) const {
        const fs::path own = dir_ / "other instance";
        for (const char* name : {"home", "local", "xdg"}) fs::create_directories(own / name);
        testsupport::EnvOverride home("HOME", (own / "home").string()), local("LOCALAPPDATA", (own / "local").string()),
            xdg("XDG_CONFIG_HOME", (own / "xdg").string());
        return std::make_unique<Driver>(std::vector<std::string>{}, runner, program);
    }

    static constexpr uid_t NOBODY = 65534;
    bool root_ = false;
    testsupport::TempDir dir_;
    testsupport::EnvOverride home_{"HOME", (dir_ / "home").string()};
    testsupport::EnvOverride local_{"LOCALAPPDATA", (dir_ / "local").string()};
    testsupport::EnvOverride xdg_{"XDG_CONFIG_HOME", (dir_ / "xdg").string()};
};

}  // namespace

TEST_F(AsAnOrdinaryUser, PrivateReadOnlyAndUnreadableFilesAreKeptAsTheUserSetThem) {
    const std::string secret = doc("5A marks.kvsf"), locked = doc("5B final.kvsf"), other = doc("staff.kvsf");
    for (const std::string& p : {secret, locked, other}) docstore::write_document(p, R"({"pupils": []})", docstore::SECTION, platform::KeptFolder::none());
    give(secret);
    give(locked);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    // Someone else's private file; without the super-user, one the user has shut for everyone.
    ASSERT_EQ(::chmod(other.c_str(), root_ ? 0600 : 0000), 0);
    const std::string locked_bytes = testsupport::read_bytes(locked);

    Driver d({}, runner());
    ASSERT_EQ(d.started["started"], true) << "the driver did not start as an ordinary user";
    EXPECT_EQ(d.request("load_data_from_path", {other}).dump(),
              Json({{"ok", true},
                    {"value", {{"status", "error"}, {"message", "[Errno 13] Permission denied: '" + other + "'"}}}})
                  .dump());

    ASSERT_EQ(d.request("load_data_from_path", {secret})["value"]["status"], "success");
    EXPECT_EQ(d.request("save_data_to_path", {R"({"pupils": [1]})", secret})["value"]["status"], "success");
    EXPECT_EQ(docstore::read_document(secret), R"({"pupils": [1]})");
    EXPECT_EQ(mode_of(secret), 0600u);

    const Json refused = d.request("save_data_to_path", {R"({"pupils": [2]})", locked})["value"];
    EXPECT_EQ(refused.dump(),
              Json({{"status", "error"},
                    {"message", "The file could not be saved because you do not have permission to change it. "
                                "Choose another name or folder."}})
                  .dump());
    EXPECT_EQ(testsupport::read_bytes(locked), locked_bytes);
    EXPECT_EQ(mode_of(locked), 0444u);

    // The window kept its file; closing leaves the folder as it was.
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::milliseconds(30000)), 0);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "docs")) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"5A marks.kvsf", "5B final.kvsf", "staff.kvsf"}));
}

// A lock of an earlier version names only a process id. Whatever program that process runs (another
// instance, whoever runs it, or a `sleep`), it keeps the section closed, with the way on.
TEST_F(AsAnOrdinaryUser, OnlyALockOfAnInstanceThatRunsKeepsTheSectionClosed) {
    const std::string path = doc("Kinder L.kvsf");
    docstore::write_document(path, R"({"pupils": []})", docstore::SECTION, platform::KeptFolder::none());
    give(path);
    // Both run as the test's user, bounded and ended with the test.
    const std::unique_ptr<Driver> instance = other_instance();
    ASSERT_EQ(instance->started["started"], true);
    pidlocktest::Sleeper sleep;
    const std::string lock = path + ".lock";

    Driver d({}, runner());
    ASSERT_EQ(d.started["started"], true) << "the driver did not start as an ordinary user";
    for (const pid_t holder : {static_cast<pid_t>(instance->pid()), sleep.pid()}) {
        const std::string of_holder = "{\"pid\": " + std::to_string(holder) + "}";
        testsupport::write_bytes(lock, of_holder);
        const Json kept = d.request("load_data_from_path", {path})["value"];
        EXPECT_EQ(kept["status"], "locked") << kept.dump();
        EXPECT_EQ(kept.value("message", ""), "\"Kinder L.kvsf\" may be open in process " + std::to_string(holder) +
                                                 " on this computer, which its lock names. If it is no longer open "
                                                 "there, delete the file \"" + lock + "\", then open \"Kinder L.kvsf\" again.");
        EXPECT_EQ(testsupport::read_bytes(lock), of_holder);
    }
    fs::remove(lock);
    const Json opened = d.request("load_data_from_path", {path})["value"];
    EXPECT_EQ(opened["status"], "success") << opened.dump();
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(30)), 0);
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(AsAnOrdinaryUser, AnExportKeepsTheFilesAndFoldersTheUserMayNotWrite) {
    struct Case {
        const char* what;
        const char* chosen;  // in the documents folder, with the export's extension
        const char* file;    // the file written or kept, when there is one
        mode_t mode;         // of that file
        bool written;
    };
    const Case cases[] = {
        {"a private file", "private", "private", 0600, true},
        {"a read-only file", "final", "final", 0444, false},
        {"a link to a read-only file", "link", "kept/final", 0444, false},
        {"a new file in a read-only folder", "closed/new", nullptr, 0, false},
    };
    fs::create_directory(dir_ / "docs" / "kept");
    fs::create_directory(dir_ / "docs" / "closed");
    give(dir_ / "docs" / "kept");
    give(dir_ / "docs" / "closed");
    ASSERT_EQ(::chmod(doc("closed").c_str(), 0555), 0);

    Driver d({}, runner());
    ASSERT_EQ(d.started["started"], true) << "the driver did not start as an ordinary user";
    for (const Exporter& x : exporters()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(x.method + " " + x.ext + " over " + c.what);
            const std::string chosen = doc(c.chosen + x.ext);
            const std::string file = c.file ? doc(c.file + x.ext) : std::string();
            const bool link = c.file && file != chosen;
            if (c.file) {
                testsupport::write_bytes(file, "the earlier report");
                give(file);
                ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
            }
            if (link) fs::create_symlink(c.file + x.ext, chosen);
            std::set<std::string> before;
            for (const auto& e : fs::recursive_directory_iterator(dir_ / "docs")) before.insert(e.path().string());

            d.request("driver.save_answer", {chosen});
            const Json answer = d.request(x.method, x.args);
            if (c.written) {
                EXPECT_EQ(answer.dump(), x.saved(chosen).dump());
            } else {
                EXPECT_EQ(answer.dump(), x.failed("[Errno 13] Permission denied: " + common::quoted(chosen)).dump());
            }
            if (c.file) {
                EXPECT_EQ(held(file, x), c.written ? "the export" : "the earlier report");
                EXPECT_EQ(mode_of(file), c.mode);
            }
            std::set<std::string> after;
            for (const auto& e : fs::recursive_directory_iterator(dir_ / "docs")) after.insert(e.path().string());
            EXPECT_EQ(after, before);
            if (link) {
                EXPECT_TRUE(fs::is_symlink(fs::symlink_status(chosen)));
            }
            if (c.file) fs::remove(file);
            fs::remove(chosen);
        }
    }
}

namespace {

std::string put_back_sentence(const std::string& name) {
    return "File put back\nThe last save of \"" + name +
           "\" was cut short, so the file as it was before that save has been put back. The changes made in that "
           "save are not in it.";
}

std::string unfinished_sentence(const std::string& name) {
    return "Last save not finished\nThe last save of \"" + name +
           "\" did not finish; the file is as it was before that save.";
}

Json informed_in(Driver& d) {
    Json told = Json::array();
    const Json state = d.request("driver.state")["value"];
    for (const Json& dlg : state["dialogs"]) {
        if (dlg["kind"] == "info") told.push_back(dlg["text"]);
    }
    return told;
}

// A section "<stem>.kvsf" in `folder`, made the user's by `give`, with a second name "<stem> copy.kvsf"
// and a save of it cut short halfway by the driver started with `runner`; its copy lies beside it.
struct TornSection {
    fs::path file, other;
    std::vector<fs::path> copies;
};
TornSection torn_section(const fs::path& folder, const std::string& stem, const std::function<void(const fs::path&)>& give,
                         const std::vector<std::string>& runner) {
    TornSection t{folder / (stem + ".kvsf"), folder / (stem + " copy.kvsf"), {}};
    docstore::write_document(t.file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
    give(t.file);
    save_cut_short(t.file, t.other, "file half written", runner);
    t.copies = testsupport::kept_copies(folder);
    return t;
}

// An open by `name` in the driver `d` that gives the old class, says it was put back, and leaves no copy.
void expect_put_back_by(Driver& d, const fs::path& name) {
    const Json opened = d.request("load_data_from_path", {name.string()})["value"];
    ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 400);
    EXPECT_TRUE(opened["content"] == OLD_CLASS);
    const Json informed = informed_in(d);
    EXPECT_EQ(informed, Json::array({put_back_sentence(name.filename().string())}));
    EXPECT_TRUE(testsupport::kept_copies(name.parent_path()).empty()) << "the copy stays though it was put back";
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

}  // namespace

TEST_F(AsAnOrdinaryUser, ASaveCutShortAtAnyStepOfAWriteInPlaceLosesNothing) {
    struct Step {
        const char* name;
        bool copy;  // a copy is left for the next open
        std::string (*told)(const std::string& name);  // what the next open says of the save, if anything
        bool saved; // the new text was whole when the program ended
    };
    const Step steps[] = {
        {"copy made", false, nullptr, false},           {"copy synced", true, unfinished_sentence, false},
        {"file emptied", true, put_back_sentence, false}, {"file half written", true, put_back_sentence, false},
        {"file written", true, nullptr, true},
    };
    enum Where { BESIDE, BY_OTHER_NAME, OWN_FOLDER };
    const fs::path own = dir_ / "local" / std::string(config::APP_SLUG) / "kept";
    fs::create_directory(dir_ / "tmp");
    give(dir_ / "tmp");
    const testsupport::EnvOverride tmpdir("TMPDIR", (dir_ / "tmp").string());
    int n = 0;
    for (Where where : {BESIDE, BY_OTHER_NAME, OWN_FOLDER}) {
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string("killed at ") + s.name +
                         (where == BESIDE          ? ", the copy beside the file"
                          : where == BY_OTHER_NAME ? ", opened through its other name in another folder"
                                                   : ", the copy in the program's folder"));
            const fs::path folder = dir_ / "docs" / ("class" + std::to_string(++n)), elsewhere = folder.string() + " shared";
            fs::create_directory(folder);
            fs::create_directory(elsewhere);
            give(folder);
            give(elsewhere);
            const fs::path file = folder / "Kinder A.kvsf", other = elsewhere / "Kinder A copy.kvsf";
            docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
            give(file);
            // A second name keeps the save in place, and so does a folder the user may not add to
            // (the super-user may add to any: the driver runs as nobody then).
            if (where == OWN_FOLDER) {
                ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
            } else {
                fs::create_hard_link(file, other);
            }
            {
                const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", s.name);
                Driver d({}, runner());
                ASSERT_EQ(d.started["started"], true);
                d.send("save_data_to_path", {NEW_CLASS, file.string()});
                EXPECT_EQ(d.wait_exit(std::chrono::minutes(2)), -1);
                EXPECT_EQ(d.ended_by, SIGKILL) << "the driver was not killed at the step";
            }
            EXPECT_EQ(testsupport::kept_copies(where == OWN_FOLDER ? own : folder).size(), s.copy ? 1u : 0u)
                << "the copy is not where a restart finds it";
            // A restart empties the temporary folder.
            for (const auto& e : fs::directory_iterator(dir_ / "tmp")) fs::remove_all(e.path());

            // The next open: the page's for a file beside its copy, the command line's for one in
            // a folder the user may not add to (the page's open needs a lock file beside it).
            const fs::path opened_as = where == BY_OTHER_NAME ? other : file;
            Driver d(where == OWN_FOLDER ? std::vector<std::string>{file.string()} : std::vector<std::string>{}, runner());
            ASSERT_EQ(d.started["started"], true);
            Json told = Json::array();
            if (where != OWN_FOLDER) {
                const Json opened = d.request("load_data_from_path", {opened_as.string()})["value"];
                ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 500);
                EXPECT_TRUE(opened["content"] == (s.saved ? NEW_CLASS : OLD_CLASS)) << "neither the old nor the new text whole";
                told = told_in(d);
                // What was put back, or a save that did not finish, only informs.
                EXPECT_EQ(informed_in(d), told);
            } else {
                // Such a folder takes no lock file, so the window does not keep the file; it is
                // mended all the same.
                EXPECT_TRUE(docstore::read_document(file) == (s.saved ? NEW_CLASS : OLD_CLASS));
                for (const Json& box : d.started["boxes"]) told.push_back(box["title"].get<std::string>() + "\n" + box["text"].get<std::string>());
            }
            EXPECT_EQ(told, s.told ? Json::array({s.told(opened_as.filename().string())}) : Json::array());
            EXPECT_TRUE(testsupport::kept_copies(folder).empty());
            EXPECT_TRUE(testsupport::kept_copies(own).empty());
            if (where != OWN_FOLDER) {
                EXPECT_EQ(testsupport::read_bytes(other), testsupport::read_bytes(file));
            }
            d.close_input();
            EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
            ::chmod(folder.c_str(), 0755);
        }
    }
}

// After a save cut short, the file was changed by someone else, or the open that mended it was cut
// short itself: nothing nobody has a copy of is lost, and the user is told.
TEST_F(AsAnOrdinaryUser, WhatAnOpenFindsAfterASaveCutShortIsKeptOrTold) {
    auto cut_short = [&](const fs::path& file) {
        fs::create_directory(file.parent_path());
        give(file.parent_path());
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
        give(file);
        fs::create_hard_link(file, file.string() + " (second name)");
        const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", "file half written");
        Driver d({}, runner());
        ASSERT_EQ(d.started["started"], true);
        d.send("save_data_to_path", {NEW_CLASS, file.string()});
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(2)), -1);
        ASSERT_EQ(d.ended_by, SIGKILL);
    };
    {
        SCOPED_TRACE("other bytes written into the file before the open");
        const fs::path file = dir_ / "docs" / "B" / "Kinder B.kvsf";
        cut_short(file);
        const std::vector<fs::path> copies = testsupport::kept_copies(file.parent_path());
        ASSERT_EQ(copies.size(), 1u);
        const std::string notes(2400, 'x');
        testsupport::write_bytes(file, notes);
        Driver d({}, runner());
        const Json opened = d.request("load_data_from_path", {file.string()})["value"];
        EXPECT_EQ(opened["status"], "error");
        // The file was written over by someone else: that is the refusal's own cause, and the cut
        // save is told beside it.
        const std::string told =
            "That file is not a Kalvoro VUV section file. "
            "The last save of \"Kinder B.kvsf\" was cut short, and this program cannot tell what it left in the file, "
            "so the file is left as it is. The file as it was before that save is kept at \"" + copies[0].string() +
            "\". To go on from that copy, choose Open, set the file type to \"All files\" and open it, then choose "
            "Save As, type the whole name \"" + file.string() + "\" and replace the file.";
        EXPECT_EQ(opened["message"], told) << "the refusal does not give both causes, or no way out";
        EXPECT_EQ(testsupport::read_bytes(file), notes);
        EXPECT_EQ(testsupport::kept_copies(file.parent_path()), copies);
        EXPECT_EQ(docstore::read_document(copies[0]), OLD_CLASS);
        // Told again at the next open, while the file is as it is.
        EXPECT_EQ(d.request("load_data_from_path", {file.string()})["value"]["message"], told);
        // The way out, as the teacher follows its words: the copy opened through the Open box, then
        // the whole name it gives typed into the Save As box.
        d.request("driver.open_answer", Json::array({Json::array({copies[0].string()})}));
        const Json from_copy = d.request("open_file_dialog")["value"];
        ASSERT_TRUE(from_copy.is_object()) << from_copy.dump().substr(0, 300);
        ASSERT_EQ(from_copy["status"], "success") << from_copy.dump().substr(0, 300);
        EXPECT_TRUE(from_copy["content"] == OLD_CLASS);
        const std::string typed = whole_name_in(told);
        ASSERT_EQ(typed, file.string()) << "the sentence names no whole path to save as";
        d.request("driver.save_answer", {typed});
        const Json saved = d.request("save_file_as_dialog", Json::array({from_copy["content"]}));
        ASSERT_TRUE(saved["value"].is_object()) << saved.dump().substr(0, 300);
        ASSERT_EQ(saved["value"]["status"], "success") << saved.dump().substr(0, 300);
        EXPECT_EQ(saved["value"]["filepath"], file.string()) << "the way out ended elsewhere";
        const Json boxes_before = told_in(d);
        const Json again = d.request("load_data_from_path", {file.string()})["value"];
        ASSERT_EQ(again["status"], "success") << again.dump().substr(0, 300);
        EXPECT_TRUE(again["content"] == OLD_CLASS);
        EXPECT_EQ(told_in(d), boxes_before) << "the copy is still told of after a whole save";
        EXPECT_EQ(testsupport::kept_copies(file.parent_path()), copies) << "the copy she was told of went";
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
    {
        SCOPED_TRACE("the open that put the old bytes back cut short before it told: told as put back");
        const fs::path file = dir_ / "docs" / "C" / "Kinder C.kvsf";
        cut_short(file);
        {
            const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", "file put back");
            Driver d({}, runner());
            d.send("load_data_from_path", {file.string()});
            EXPECT_EQ(d.wait_exit(std::chrono::minutes(2)), -1);
            ASSERT_EQ(d.ended_by, SIGKILL) << "the open was not killed as it put the file back";
        }
        fs::remove(file.string() + ".lock");
        Driver d({}, runner());
        const Json opened = d.request("load_data_from_path", {file.string()})["value"];
        ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 300);
        EXPECT_TRUE(opened["content"] == OLD_CLASS);
        EXPECT_EQ(told_in(d), Json::array({put_back_sentence("Kinder C.kvsf")}));
        EXPECT_TRUE(testsupport::kept_copies(file.parent_path()).empty());
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
}

namespace {

// A small class whose token ends as `padding` says ("=", "==" or ""), so that a put-back cut short
// leaves the old token followed by more of the torn file.
std::string small_class_ending(const std::string& padding) {
    for (std::size_t n = 0; n < 64; ++n) {
        const std::string text = R"({"pupils": [{"firstName": "Small"}], "note": ")" + std::string(n, 'a') + "\"}";
        const std::string bytes = docstore::encrypt_document(text, docstore::SECTION);
        const std::size_t pads = bytes.size() - bytes.find_last_not_of('=') - 1;
        if (pads == padding.size()) return text;
    }
    ADD_FAILURE() << "no class found whose token ends with \"" << padding << "\"";
    return {};
}

}  // namespace

// The open that puts a torn section back is cut short itself, before it wrote anything or once the
// old bytes were back but before the length was cut (the old token then stands before the rest of
// the torn file, and a reader that stops at the token's end would open it as if nothing happened):
// the next open finishes the put-back and says so, whatever the token ends with. A whole save after
// it, and a save of another class then cut once the file was emptied, put that class back alone.
TEST_F(AsAnOrdinaryUser, APutBackCutShortIsFinishedAndToldByTheNextOpen) {
    int row = 0;
    for (const std::string padding : {"=", "==", ""}) {
        for (const char* step : {"put-back begun", "old bytes written back"}) {
            for (const bool open_first : {true, false}) {
                SCOPED_TRACE(std::string("token ending \"") + padding + "\", cut at " + step +
                             (open_first ? ", opened before the next save" : ", saved over without an open"));
                const std::string old_class = small_class_ending(padding);
                const fs::path folder = dir_ / "docs" / ("putback" + std::to_string(++row));
                fs::create_directory(folder);
                give(folder);
                const fs::path file = folder / "Kinder P.kvsf";
                docstore::write_document(file, old_class, docstore::SECTION, platform::KeptFolder::none());
                give(file);
                const std::string old_bytes = testsupport::read_bytes(file);
                save_cut_short(file, folder / "Kinder P copy.kvsf", "file half written", runner());
                ASSERT_GT(fs::file_size(file), old_bytes.size()) << "the torn file is no longer than the old one";
                {
                    const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", step);
                    Driver d({}, runner());
                    d.send("load_data_from_path", {file.string()});
                    EXPECT_EQ(d.wait_exit(std::chrono::minutes(2)), -1);
                    ASSERT_EQ(d.ended_by, SIGKILL) << "the open was not cut short at " << step;
                }
                fs::remove(file.string() + ".lock");
                if (std::string_view(step) == "old bytes written back") {
                    const std::string left = testsupport::read_bytes(file);
                    ASSERT_GT(left.size(), old_bytes.size());
                    ASSERT_EQ(left.substr(0, old_bytes.size()), old_bytes) << "the old bytes are not back";
                }
                Driver d({}, runner());
                if (open_first) {
                    const Json opened = d.request("load_data_from_path", {file.string()})["value"];
                    ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 300);
                    EXPECT_TRUE(opened["content"] == old_class);
                    EXPECT_EQ(informed_in(d), Json::array({put_back_sentence(file.filename().string())}));
                    EXPECT_EQ(testsupport::read_bytes(file), old_bytes) << "the put-back was not finished";
                    EXPECT_TRUE(testsupport::kept_copies(folder).empty());
                }
                const std::string third = class_of("Third");
                const Json saved = d.request("save_data_to_path", {third, file.string()})["value"];
                ASSERT_EQ(saved["status"], "success") << saved.dump().substr(0, 300);
                d.close_input();
                EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
                ASSERT_TRUE(docstore::read_document(file) == third);

                fs::remove(folder / "Kinder P copy.kvsf");
                save_cut_short(file, folder / "Kinder P copy.kvsf", "file emptied", runner());
                Driver again({}, runner());
                const Json reopened = again.request("load_data_from_path", {file.string()})["value"];
                ASSERT_EQ(reopened["status"], "success") << reopened.dump().substr(0, 400);
                EXPECT_TRUE(reopened["content"] == third) << "not the class saved last";
                EXPECT_EQ(told_in(again), Json::array({put_back_sentence(file.filename().string())}));
                EXPECT_TRUE(testsupport::kept_copies(folder).empty()) << "a copy of an earlier save stays";
                again.close_input();
                EXPECT_EQ(again.wait_exit(std::chrono::minutes(1)), 0);
            }
        }
    }
    EXPECT_TRUE(testsupport::kept_records(dir_ / "local" / std::string(config::APP_SLUG) / "kept").empty())
        << "a record outlived its save";
}

// Another program keeps the section locked: a save is answered within its bound, the file as it
// was, and the end of the program is not held up by it.
TEST_F(AsAnOrdinaryUser, ASaveIntoALockAnotherProgramKeepsIsAnsweredAndTheEndIsNotHeldUp) {
    const fs::path file = dir_ / "docs" / "Kinder D.kvsf";
    docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
    give(file);
    fs::create_hard_link(file, dir_ / "docs" / "Kinder D (second name).kvsf");
    const std::string before = testsupport::read_bytes(file);
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Driver d({}, runner());
    ASSERT_EQ(d.started["started"], true);
    const Json refused = d.request("save_data_to_path", {NEW_CLASS, file.string()})["value"];
    EXPECT_EQ(refused.dump(),
              Json({{"status", "error"},
                    {"message", "The file \"Kinder D.kvsf\" could not be saved because another program is using it. "
                                "Close that program, then save again."}})
                  .dump());
    EXPECT_EQ(testsupport::read_bytes(file), before);
    // Ended while a second save waits for the lock.
    d.send("save_data_to_path", {NEW_CLASS, file.string()});
    d.signal(SIGTERM);
    d.wait_exit(std::chrono::seconds(45));
    EXPECT_TRUE(d.ended()) << "SIGTERM did not end the program within the end's bound";
    ::close(held);
    EXPECT_EQ(testsupport::read_bytes(file), before);
    EXPECT_TRUE(testsupport::kept_copies(file.parent_path()).empty());
}

// After a save cut short, the file's names change, a record is spoiled, a power cut tears a block,
// the copy goes or another program holds the file: the next open acts only for the file the copy
// was made for, and says what it found.
TEST_F(AsAnOrdinaryUser, WhatASaveCutShortLeftActsOnlyForItsOwnFileAndIsTold) {
    const std::string THESIS = "a thesis nobody may lose\n";
    struct Names {
        fs::path file, other, copy, kept, thesis, record;
    };
    struct Row {
        const char* what;
        const char* step;                     // where the save was cut short
        std::function<void(Names&)> then;     // done after the cut, as another program or the teacher would
        bool save_new_class;                  // the teacher then saves a new class under the old name
        bool open_other;                      // the open is through the other name, else the old one
        const char* status;                   // the open's answer
        const std::string* content;           // the class it gives, on success
        std::function<std::string(const Names&)> said;  // what the answer or the box says ("" nothing)
        bool copy_stays;
    };
    auto zeros_after_a_sector = [](Names& n) {
        std::string bytes = testsupport::read_bytes(n.file);
        const std::size_t from = bytes.size() / 2 / 4096 * 4096 + 4096 + 1024;
        for (std::size_t i = from; i < bytes.size(); ++i) bytes[i] = '\0';
        testsupport::write_bytes(n.other, bytes);
    };
    auto spoil_record = [](Names& n) {
        common::Json r = common::parse_json(testsupport::read_bytes(n.record));
        r["copy"] = n.thesis.string();
        testsupport::write_bytes(n.record, common::dump_json(r));
    };
    auto put_back = [](const Names& n) { return put_back_sentence(n.other.filename().string()); };
    auto missing = [](const std::string& name, const fs::path& copy, bool folder_moved) {
        return "The last save of \"" + name + "\" was cut short, so the file is left as it is. The copy of the file as "
               "it was before that save was kept at \"" + copy.string() + "\" and is not there now: " +
               (folder_moved ? "it may have been moved with its folder, or removed." : "it has been removed or renamed.");
    };
    auto not_used = [](const Names& n, const std::string& why, bool way_out) {
        return "The last save of \"" + n.other.filename().string() + "\" was cut short. The copy of the file as it was "
               "before that save, at \"" + n.copy.string() + "\", " + why + ", so this program left it alone: nothing "
               "was put back and the file is left as it is." +
               (way_out ? " To go on from that copy, choose Open, set the file type to \"All files\" and open it, then "
                          "choose Save As, type the whole name \"" + n.other.string() + "\" and replace the file."
                        : std::string());
    };
    const std::vector<Row> rows = {
        {"the file moved to another folder, a new class saved under its old name", "file half written",
         [](Names& n) { fs::rename(n.file, n.other.parent_path() / "Moved.kvsf"); }, true, true, "success", &OLD_CLASS,
         put_back, false},
        {"its old name deleted, a new class saved under it", "file half written", [](Names& n) { fs::remove(n.file); },
         true, true, "success", &OLD_CLASS, put_back, false},
        {"both names deleted and an empty file made under the old one", "file half written",
         [](Names& n) {
             fs::remove(n.file);
             fs::remove(n.other);
             testsupport::write_bytes(n.file, "");
             ::chown(n.file.c_str(), 65534, 65534);
         },
         false, false, "error", nullptr,
         [](const Names& n) {
             return "That file is empty. A copy that an earlier save of this file may have left is at " +
                    copy_named(n.copy, OLD_HOLDS) + "; open it to see whether it holds your work." +
                    way_on("it", n.file);
         },
         true},
        {"a record naming another file, the section whole", "copy synced", spoil_record, false, true, "success",
         &OLD_CLASS, [](const Names&) { return std::string(); }, true},
        {"a record naming another file, the section torn", "file half written", spoil_record, false, true, "error",
         nullptr,
         [](const Names&) {
             return std::string(
                 "This program's record of an earlier save of this file is damaged, so nothing was put back from it.");
         },
         true},
        {"a power cut that kept some sectors of a block", "file written", zeros_after_a_sector, false, true, "success",
         &OLD_CLASS, put_back, false},
        // A start of the new bytes inside the first sector, proven the save's by the start its record keeps.
        {"a power cut that kept only a start of the file's first sector", "file half written",
         [](Names& n) { fs::resize_file(n.file, 449); }, false, true, "success", &OLD_CLASS, put_back, false},
        {"its copy gone", "file half written", [](Names& n) { fs::remove(n.copy); }, false, true, "error", nullptr,
         [&](const Names& n) { return missing(n.other.filename().string(), n.copy, false); }, false},
        {"its folder snapshotted with links", "file half written",
         [](Names& n) {
             ASSERT_EQ(std::system(("cp -al '" + n.file.parent_path().string() + "' '" +
                                    n.file.parent_path().string() + " snapshot'").c_str()),
                       0);
         },
         false, true, "error", nullptr,
         [&](const Names& n) {
             return not_used(n, "has another name as well (a link to it, as a copy of its folder made with links has)",
                             true);
         },
         true},
        {"a pipe at its copy's name", "file half written",
         [](Names& n) {
             fs::remove(n.copy);
             ASSERT_EQ(::mkfifo(n.copy.c_str(), 0600), 0);
         },
         false, true, "error", nullptr, [&](const Names& n) { return not_used(n, "is not a file", false); }, true},
        {"its copy made unreadable", "file half written",
         [](Names& n) { ASSERT_EQ(::chmod(n.copy.c_str(), 0), 0); }, false, true, "error", nullptr,
         [&](const Names& n) { return not_used(n, "cannot be read (Permission denied)", false); }, true},
        {"its copy gone after a save that never touched the file", "copy synced", [](Names& n) { fs::remove(n.copy); },
         false, true, "success", &OLD_CLASS,
         [](const Names& n) { return unfinished_sentence(n.other.filename().string()); }, false},
        // Not the old bytes followed by what that save had left: nothing proves the tail the save's, so
        // nothing is cut off. The section opens (its reader stops where its token ends), but it is no
        // longer one token alone, as the save found it: the copy is named, and kept.
        {"100 bytes appended by another program to the old class the save never touched", "copy synced",
         [](Names& n) {
             std::ofstream out(n.file, std::ios::binary | std::ios::app);
             out << std::string(100, 'x');
         },
         false, true, "success", &OLD_CLASS,
         [](const Names& n) {
             return "Copy of the file kept\nThe last save of \"" + n.other.filename().string() + "\" was cut short, and this program cannot "
                    "tell what it left in the file, so the file is left as it is. The file as it was before that save "
                    "is kept at \"" + n.copy.string() + "\". To go on from that copy, choose Open, set the file type to "
                    "\"All files\" and open it, then choose Save As, type the whole name \"" + n.other.string() +
                    "\" and replace the file.";
         },
         true},
        {"its copy saved into since", "file half written",
         [](Names& n) {
             docstore::write_document(n.copy, R"({"pupils": [{"firstName": "Edited"}]})", docstore::SECTION, platform::KeptFolder::none());
             ::chown(n.copy.c_str(), 65534, 65534);
         },
         false, true, "error", nullptr,
         [](const Names& n) {
             // The section cannot be opened: the copy is the one that may hold the work.
             return "The last save of \"" + n.other.filename().string() + "\" was cut short, and the file cannot be "
                    "opened. The copy of the file as it was before that save, at \"" + n.copy.string() + "\", has "
                    "been changed since, so nothing was put back; it is the one that may hold your work. To go on "
                    "from that copy, choose Open, set the file type to \"All files\" and open it, then choose Save "
                    "As, type the whole name \"" + n.other.string() + "\" and replace the file.";
         },
         true},
        {"its folder renamed, opened through a name in another folder", "file half written",
         [](Names& n) { fs::rename(n.file.parent_path(), n.file.parent_path().string() + "2"); }, false, true, "error",
         nullptr, [&](const Names& n) { return missing(n.other.filename().string(), n.copy, true); }, false},
        {"its folder renamed, opened through the name beside the copy", "file half written",
         [](Names& n) {
             const fs::path moved = n.file.parent_path().string() + "2";
             fs::rename(n.file.parent_path(), moved);
             n.file = moved / n.file.filename();
             n.copy = moved / n.copy.filename();
         },
         false, false, "success", &OLD_CLASS,
         [](const Names& n) { return put_back_sentence(n.file.filename().string()); }, false},
    };
    const fs::path kept = dir_ / "local" / std::string(config::APP_SLUG) / "kept";
    int row = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const fs::path base = dir_ / "docs" / ("case" + std::to_string(++row));
        Names n{base / "A" / "Kinder A.kvsf", base / "B" / "Kinder A copy.kvsf", {}, kept, base / "thesis.txt", {}};
        for (const fs::path& folder : {base, base / "A", base / "B"}) {
            fs::create_directory(folder);
            give(folder);
        }
        testsupport::write_bytes(n.thesis, THESIS);
        docstore::write_document(n.file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
        give(n.file);
        // The records of earlier rows' files stay in the program's folder, as they would.
        const std::vector<fs::path> records_before = testsupport::kept_records(kept);
        save_cut_short(n.file, n.other, r.step, runner());
        const std::vector<fs::path> copies = testsupport::kept_copies(n.file.parent_path());
        ASSERT_EQ(copies.size(), 1u);
        n.copy = copies[0];
        for (const fs::path& record : testsupport::kept_records(kept)) {
            if (std::find(records_before.begin(), records_before.end(), record) == records_before.end()) n.record = record;
        }
        ASSERT_FALSE(n.record.empty()) << "the save left no record";
        r.then(n);
        Driver d({}, runner());
        ASSERT_EQ(d.started["started"], true);
        if (r.save_new_class) {
            const Json saved = d.request("save_data_to_path", {R"({"pupils": []})", n.file.string()})["value"];
            ASSERT_EQ(saved["status"], "success") << saved.dump();
            EXPECT_EQ(testsupport::kept_copies(n.file.parent_path()), copies) << "the save of another file took the copy";
        }
        const fs::path opened = r.open_other ? n.other : n.file;
        const std::string before = testsupport::read_bytes(opened);
        const Json answer = d.request("load_data_from_path", {opened.string()})["value"];
        ASSERT_EQ(answer["status"], r.status) << answer.dump().substr(0, 400);
        const std::string said = r.said(n);
        if (r.content) {
            EXPECT_TRUE(answer["content"] == *r.content) << "not the class from before the save";
            EXPECT_EQ(told_in(d), said.empty() ? Json::array() : Json::array({said}));
        } else {
            const std::string message = answer["message"].get<std::string>();
            EXPECT_TRUE(message.ends_with(said)) << message;
            // Where the cut save is the cause, nothing else is blamed.
            if (said.starts_with("The last save")) {
                EXPECT_EQ(message, said);
            }
        }
        if (!said.starts_with("File put back")) {
            EXPECT_EQ(testsupport::read_bytes(opened), before) << "the file was written";
        }
        EXPECT_EQ(testsupport::read_bytes(n.thesis), THESIS);
        EXPECT_EQ(testsupport::kept_copies(n.file.parent_path()).size(), r.copy_stays ? 1u : 0u);
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
}

// A torn section the teacher may not write (read-only here, or not hers): told as torn, with where
// its old bytes are kept and why they are not put back; once it may be written, the next open puts
// it back and the copy goes with its use.
TEST_F(AsAnOrdinaryUser, ATornSectionThatMayNotBeWrittenIsToldAndPutBackOnceItMayBe) {
    const auto [file, other, copies] = torn_section(dir_ / "docs", "Kinder R", [&](const fs::path& p) { give(p); }, runner());
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    const std::string torn = testsupport::read_bytes(file);
    {
        Driver d({}, runner());
        const Json opened = d.request("load_data_from_path", {file.string()})["value"];
        EXPECT_EQ(opened["status"], "error");
        EXPECT_EQ(opened["message"],
                  "The last save of \"Kinder R.kvsf\" was cut short and left the file damaged. The file as it was "
                  "before that save is kept at \"" + copies[0].string() + "\", but this program could not put it back: "
                  "it may not write the file (the file or its drive is read-only, or the file is not yours). It will be "
                  "put back the next time the file is opened where it can be written.");
        EXPECT_EQ(testsupport::read_bytes(file), torn);
        EXPECT_EQ(testsupport::kept_copies(file.parent_path()), copies);
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    Driver d({}, runner());
    expect_put_back_by(d, other);
}

// Putting a torn section back fails (a file-size limit here, a full disk elsewhere): the sentence
// says so, the file is left no shorter than it was, and the next open without the limit puts it back.
TEST_F(AsAnOrdinaryUser, ASectionThatCannotBePutBackIsToldSoAndPutBackLater) {
    const auto [file, other, copies] = torn_section(dir_ / "docs", "Kinder L", [&](const fs::path& p) { give(p); }, runner());
    ASSERT_EQ(copies.size(), 1u);
    const std::size_t torn = fs::file_size(file);
    ASSERT_LT(torn + 1000, OLD_CLASS.size());
    {
        Driver d({}, runner_limited_to(torn + 1000));
        ASSERT_EQ(d.started["started"], true) << "the driver did not start under prlimit";
        const Json opened = d.request("load_data_from_path", {file.string()})["value"];
        EXPECT_EQ(opened["status"], "error");
        EXPECT_EQ(opened["message"],
                  "The last save of \"Kinder L.kvsf\" was cut short and left the file damaged, and putting back the "
                  "file as it was before that save failed (File too large). The file as it was before that save is "
                  "kept at \"" + copies[0].string() + "\"; it will be put back the next time the file is opened.");
        EXPECT_GE(fs::file_size(file), torn) << "the failed put-back left the file shorter";
        EXPECT_EQ(testsupport::kept_copies(file.parent_path()), copies);
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
    Driver d({}, runner());
    expect_put_back_by(d, file);
}

// The program's folder refuses to mark a copy as told of (it was read-only at that open): the open
// says so, and the copy the teacher was told of is kept all the same when the section is next saved
// whole, the folder writable again by then, by a rename or in place.
TEST_F(AsAnOrdinaryUser, ACopyWhoseToldMarkCannotBeMadeIsKept) {
    struct Row {
        const char* what;
        const char* stem;
        bool one_name;  // the second name removed before the save: a new file renamed over the old one
    };
    const Row rows[] = {
        {"saved by a rename", "Kinder M", true},
        {"saved in place through the name kept", "Kinder N", false},
    };
    const fs::path kept = dir_ / "local" / std::string(config::APP_SLUG) / "kept";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const fs::path folder = dir_ / "docs" / r.stem;
        fs::create_directory(folder);
        give(folder);
        const auto [file, other, copies] = torn_section(folder, r.stem, [&](const fs::path& p) { give(p); }, runner());
        ASSERT_EQ(copies.size(), 1u);
        testsupport::write_bytes(file, std::string(2400, 'x'));
        ASSERT_EQ(::chmod(kept.c_str(), 0500), 0);
        Driver d({}, runner());
        const Json opened = d.request("load_data_from_path", {file.string()})["value"];
        EXPECT_NE(opened["message"].get<std::string>().find(
                      "The file as it was before that save is at \"" + copies[0].string() +
                      "\". This program could not note in its own folder that you were told of this, so it will tell "
                      "you again at the next open. The copy stays where it is: a save removes a copy only once the "
                      "file holds the same bytes." + way_on("that copy", file)),
                  std::string::npos)
            << opened.dump();
        ASSERT_EQ(::chmod(kept.c_str(), 0700), 0);
        if (r.one_name) fs::remove(other);
        const Json saved = d.request("save_data_to_path", {R"({"pupils": []})", file.string()})["value"];
        EXPECT_EQ(saved["status"], "success") << saved.dump();
        EXPECT_EQ(testsupport::kept_copies(file.parent_path()), copies) << "the copy she was told of went";
        EXPECT_TRUE(docstore::read_document(copies[0]) == OLD_CLASS);
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
        ::chmod(kept.c_str(), 0700);
    }
}

// A section named on the command line is put back at the start and then found in use by another
// instance: the box that refuses it also says it was put back, and once that box was seen, the next
// open says nothing more.
TEST_F(AsAnOrdinaryUser, APutBackAtTheStartIntoAFileInUseIsTold) {
    const fs::path file = torn_section(dir_ / "docs", "Kinder U", [&](const fs::path& p) { give(p); }, runner()).file;
    // Another running instance holds it.
    const std::unique_ptr<Driver> holder = other_instance();
    ASSERT_EQ(holder->started["started"], true);
    testsupport::write_bytes(file.string() + ".lock", "{\"pid\": " + std::to_string(holder->pid()) + "}");
    {
        Driver d({file.string()}, runner());
        ASSERT_EQ(d.started["started"], true);
        ASSERT_EQ(d.started["boxes"].size(), 1u) << d.started.dump();
        EXPECT_EQ(d.started["boxes"][0]["title"], "File In Use");
        const std::string text = d.started["boxes"][0]["text"].get<std::string>();
        const std::string put_back = put_back_sentence(file.filename().string());
        EXPECT_NE(text.find(put_back.substr(put_back.find('\n') + 1)), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("\n\nThe file will not be opened.")) << text;
        EXPECT_TRUE(docstore::read_document(file) == OLD_CLASS);
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
    fs::remove(file.string() + ".lock");
    Driver d({}, runner());
    const Json opened = d.request("load_data_from_path", {file.string()})["value"];
    ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 400);
    EXPECT_EQ(told_in(d), Json::array()) << "what the box told is told again";
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// A put-back told in the reply to an open that finds the file in use is heard once that reply is out
// to the page that asked: the next open says nothing of it. A page that stops before the reply
// reached it hears it in a box instead; where the program ends before either, nothing was heard
// and the next open tells it again.
TEST_F(AsAnOrdinaryUser, APutBackToldInAReplyIsForgottenOnlyOnceItWasHeard) {
    enum Ending { REPLY_READ, PAGE_STOPPED, PROGRAM_ENDED };
    struct Case {
        const char* what;
        const char* stem;
        Ending ending;
    };
    const Case cases[] = {
        {"the reply reached the page", "Kinder V", REPLY_READ},
        {"the page stopped before the reply reached it", "Kinder W", PAGE_STOPPED},
        {"the program ended writing the reply to a page that went", "Kinder X", PROGRAM_ENDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = torn_section(dir_ / "docs", c.stem, [&](const fs::path& p) { give(p); }, runner()).file;
        const std::string put_back = put_back_sentence(file.filename().string());
        // Another running instance holds it.
        const std::unique_ptr<Driver> holder = other_instance();
        ASSERT_EQ(holder->started["started"], true);
        testsupport::write_bytes(file.string() + ".lock", "{\"pid\": " + std::to_string(holder->pid()) + "}");
        {
            Driver d({}, runner());
            ASSERT_EQ(d.started["started"], true);
            if (c.ending == PROGRAM_ENDED) {
                d.close_output();
                d.send("load_data_from_path", {file.string()});
                EXPECT_EQ(d.wait_exit(std::chrono::minutes(2)), -1);
                EXPECT_EQ(d.ended_by, SIGPIPE);
            } else {
                if (c.ending == PAGE_STOPPED) d.request("driver.stop_before_reply");
                const Json refused = d.request("load_data_from_path", {file.string()})["value"];
                EXPECT_EQ(refused["status"], "locked") << refused.dump();
                EXPECT_TRUE(refused["message"].get<std::string>().ends_with(put_back.substr(put_back.find('\n') + 1)))
                    << refused.dump();
                EXPECT_EQ(informed_in(d), c.ending == PAGE_STOPPED ? Json::array({put_back}) : Json::array());
                d.close_input();
                EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
            }
        }
        EXPECT_TRUE(docstore::read_document(file) == OLD_CLASS);
        fs::remove(file.string() + ".lock");
        Driver d({}, runner());
        const Json opened = d.request("load_data_from_path", {file.string()})["value"];
        ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 400);
        const Json told = told_in(d);
        if (c.ending == PROGRAM_ENDED) {
            // Told again of that save (the file is already as before it, so not as put back now).
            ASSERT_EQ(told.size(), 1u) << "the cut save is not told again";
            EXPECT_NE(told[0].get<std::string>().find("The last save of \"" + file.filename().string() + "\""),
                      std::string::npos)
                << told.dump();
        } else {
            EXPECT_EQ(told, Json::array()) << "told again though it was heard";
        }
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
}

// Where the file system keeps no birth time, an unrelated file that gets the inode of a section whose
// save was cut short is not filled with the old class.
TEST_F(AsAnOrdinaryUser, AnInodeReusedOnAFileSystemWithoutBirthTimesIsNotFilledWithTheOldClass) {
    const writes::LoopDisk disk(writes::LoopDisk::Kind::Ext4WithoutBirthTimes);
    if (!disk.mounted) GTEST_SKIP() << "no ext4 file system to make: " << disk.why;
    give(disk.mount);
    const auto [file, other, copies] = torn_section(disk.mount, "Kinder A", [&](const fs::path& p) { give(p); }, runner());
    ASSERT_EQ(copies.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const ino_t old_inode = st.st_ino;
    fs::remove(file);
    fs::remove(other);
    testsupport::write_bytes(file, "");
    give(file);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, old_inode) << "the file system gave the new file another inode: the case is weaker";
    Driver d({}, runner());
    const Json answer = d.request("load_data_from_path", {file.string()})["value"];
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(testsupport::read_bytes(file), "");
    EXPECT_EQ(testsupport::kept_copies(disk.mount), copies);
    EXPECT_EQ(docstore::read_document(copies[0]), OLD_CLASS);
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// A stick whose section's save was cut short is put into another port: the same file, mended at the
// next open through the other device.
TEST_F(AsAnOrdinaryUser, ASectionOnAStickPutIntoAnotherPortIsMended) {
    writes::LoopDisk stick(writes::LoopDisk::Kind::Ext4);
    if (!stick.mounted) GTEST_SKIP() << "no ext4 file system to make: " << stick.why;
    give(stick.mount);
    const auto [file, other, made] = torn_section(stick.mount, "Kinder A", [&](const fs::path& p) { give(p); }, runner());
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(stick.attach_again()) << stick.why;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_NE(after.st_dev, before.st_dev) << "the stick came back through the same device: the case is not made";
    Driver d({}, runner());
    const Json opened = d.request("load_data_from_path", {other.string()})["value"];
    ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 400);
    EXPECT_TRUE(opened["content"] == OLD_CLASS);
    EXPECT_EQ(told_in(d), Json::array({put_back_sentence(other.filename().string())}));
    EXPECT_TRUE(testsupport::kept_copies(stick.mount).empty());
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// On an exFAT stick through FUSE, whose file numbers are handed out afresh at every mount, a section
// whose save was cut short is mended at the next open by the name it was saved through once the stick
// is put back, or by its number under the name it was renamed to; a put-back that fails is told and
// done at a later open. The stick's files are all the mounter's, so the teacher's save is in place and
// its copy goes to the program's folder.
TEST_F(AsAnOrdinaryUser, ASectionOnAStickWhoseNumbersDoNotLastIsMendedAfterAReplugOrARename) {
    struct Row {
        const char* what;
        bool replug;              // the stick taken out and put back before each open
        const char* renamed;      // the name the file is given on the stick after the cut, if any
        bool put_back_fails;      // the first open runs under a file-size limit
    };
    const Row rows[] = {
        {"the stick put back into its port", true, nullptr, false},
        {"a put-back that fails, the stick put back before each open", true, nullptr, true},
        {"the file renamed on the stick", false, "Kinder B.kvsf", false},
    };
    const fs::path own = dir_ / "local" / std::string(config::APP_SLUG) / "kept";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
        if (!stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
        const fs::path file = stick.mount / "Kinder A.kvsf", notes = stick.mount / "notes.txt";
        // The mounter's, as every file there.
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
        testsupport::write_bytes(notes, "looked at first after a replug\n");
        save_cut_short(file, {}, "file half written", runner());
        const std::vector<fs::path> copies = testsupport::kept_copies(own);
        ASSERT_EQ(copies.size(), 1u) << "the save was not in place, or its copy is not in the program's folder";
        ASSERT_EQ(testsupport::kept_records(own).size(), 1u);
        const std::size_t torn = fs::file_size(file);
        ASSERT_LT(torn + 1000, OLD_CLASS.size());
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        fs::path opened = file;
        if (r.renamed) {
            opened = stick.mount / r.renamed;
            fs::rename(file, opened);
            struct stat st {};
            ASSERT_EQ(::stat(opened.c_str(), &st), 0);
            ASSERT_EQ(st.st_ino, before.st_ino) << "the rename gave the section another number: the case is not made";
        }
        // The stick put back: another file is looked at first, so the section gets another number.
        auto replug = [&] {
            ASSERT_TRUE(stick.mount_again()) << stick.why;
            struct stat st {};
            ASSERT_EQ(::stat(notes.c_str(), &st), 0);
            ASSERT_EQ(::stat(opened.c_str(), &st), 0);
            ASSERT_NE(st.st_ino, before.st_ino) << "the stick gave the section its number again: the case is not made";
        };
        if (r.replug) {
            ASSERT_NO_FATAL_FAILURE(replug());
        }
        if (r.put_back_fails) {
            Driver d({}, runner_limited_to(torn + 1000));
            ASSERT_EQ(d.started["started"], true) << "the driver did not start under prlimit";
            const Json refused = d.request("load_data_from_path", {opened.string()})["value"];
            EXPECT_EQ(refused["status"], "error");
            EXPECT_EQ(refused["message"],
                      "The last save of \"Kinder A.kvsf\" was cut short and left the file damaged, and putting back "
                      "the file as it was before that save failed (File too large). The file as it was before that "
                      "save is kept at \"" + copies[0].string() + "\"; it will be put back the next time the file is "
                      "opened.");
            EXPECT_GE(fs::file_size(opened), torn) << "the failed put-back left the file shorter";
            EXPECT_EQ(testsupport::kept_copies(own), copies);
            d.close_input();
            EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
            ASSERT_NO_FATAL_FAILURE(replug());
        }
        {
            Driver d({}, runner());
            expect_put_back_by(d, opened);
        }
        EXPECT_TRUE(testsupport::kept_copies(own).empty()) << "the copy stays though it was put back";
        EXPECT_TRUE(testsupport::kept_records(own).empty()) << "the record stays though the put-back was told";
        // Nothing more is said at the next open, the stick put back once more or not.
        if (r.replug) {
            ASSERT_NO_FATAL_FAILURE(replug());
        }
        Driver d({}, runner());
        const Json again = d.request("load_data_from_path", {opened.string()})["value"];
        ASSERT_EQ(again["status"], "success") << again.dump().substr(0, 400);
        EXPECT_TRUE(again["content"] == OLD_CLASS);
        EXPECT_EQ(told_in(d), Json::array()) << "told again though it was heard";
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
}

namespace {

// The number a record in the program's folder ties its file by: its name is
// "<device>-<number>-<letters>" and its mark.
ino_t number_of(const fs::path& record) {
    const std::string name = record.filename().string();
    const std::size_t from = name.find('-') + 1;
    return static_cast<ino_t>(std::stoull(name.substr(from, name.find('-', from) - from)));
}

// What an open says of copies found by their records alone beside a file that cannot be read.
std::string may_hold_sentence(const fs::path& copy, const fs::path& file) {
    return "A copy that an earlier save of this file may have left is at " + copy_named(copy, OLD_HOLDS) +
           "; open it to see whether it holds your work." + way_on("it", file);
}

}  // namespace

// A section on an exFAT stick through FUSE whose save was cut short at home is saved whole on another
// computer, whose program keeps its own folder: back home, it opens as it was saved there, and the
// record kept at home says nothing of it, puts nothing back and loses nothing.
TEST_F(AsAnOrdinaryUser, ASectionOnAStickSavedWholeOnAnotherComputerOpensAsItIsBackHome) {
    writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
    if (!stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
    const fs::path own = dir_ / "local" / std::string(config::APP_SLUG) / "kept", file = stick.mount / "Kinder A.kvsf";
    docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
    save_cut_short(file, {}, "file half written", runner());
    const std::vector<fs::path> copies = testsupport::kept_copies(own), records = testsupport::kept_records(own);
    ASSERT_EQ(copies.size(), 1u) << "the save was not in place, or its copy is not in the program's folder";
    ASSERT_EQ(records.size(), 1u);
    // Taken to the other computer.
    ASSERT_TRUE(stick.mount_again()) << stick.why;
    const std::string elsewhere = class_of("Elsewhere");
    {
        const std::unique_ptr<Driver> there = other_instance();
        ASSERT_EQ(there->started["started"], true);
        const Json saved = there->request("save_data_to_path", {elsewhere, file.string()})["value"];
        ASSERT_EQ(saved["status"], "success") << saved.dump();
        there->close_input();
        EXPECT_EQ(there->wait_exit(std::chrono::minutes(1)), 0);
    }
    const std::string saved = testsupport::read_bytes(file);
    // Back home.
    ASSERT_TRUE(stick.mount_again()) << stick.why;
    Driver d({}, runner());
    const Json opened = d.request("load_data_from_path", {file.string()})["value"];
    ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 400);
    EXPECT_TRUE(opened["content"] == elsewhere) << "not the class saved on the other computer";
    EXPECT_EQ(told_in(d), Json::array());
    EXPECT_EQ(testsupport::read_bytes(file), saved);
    EXPECT_EQ(testsupport::kept_copies(own), copies) << "the copy kept at home went";
    EXPECT_EQ(testsupport::kept_records(own), records) << "the record kept at home went or was marked";
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// On an exFAT stick through FUSE, the number a cut section had is handed to another file after a
// replug while the section still goes by the name its save was made through: that number ties
// nothing. Neither an empty file nor a backup holding the class's old bytes is written, told of a
// save, or rid of the copy; the section itself is then put back by its name.
TEST_F(AsAnOrdinaryUser, AnotherFileGivenACutSectionsNumberOnAStickIsLeftAlone) {
    writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
    if (!stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
    const fs::path own = dir_ / "local" / std::string(config::APP_SLUG) / "kept", file = stick.mount / "Class.kvsf";
    docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
    const std::string old_bytes = testsupport::read_bytes(file);
    {
        // Held while its save is cut: a file the kernel forgets gets another number.
        const platform::Fd held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.get(), 0);
        save_cut_short(file, {}, "file half written", runner());
    }
    const std::vector<fs::path> copies = testsupport::kept_copies(own), records = testsupport::kept_records(own);
    ASSERT_EQ(copies.size(), 1u) << "the save was not in place, or its copy is not in the program's folder";
    ASSERT_EQ(records.size(), 1u);
    const std::string torn = testsupport::read_bytes(file);
    struct Row {
        const char* name;
        std::string bytes;
        const std::string* content;  // the class it opens with, else it is refused
        std::string refused;         // the refusal's whole sentence
    };
    const Row rows[] = {
        {"Other.kvsf", "", nullptr, "That file is empty. " + may_hold_sentence(copies[0], stick.mount / "Other.kvsf")},
        {"Class backup.kvsf", old_bytes, &OLD_CLASS, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path other = stick.mount / r.name;
        testsupport::write_bytes(other, r.bytes);
        // Looked up first on the new mount, and held so that it keeps that number. Another process
        // that looks at the mount first (a busy machine) takes the number: mounted again, a few times.
        platform::Fd held;
        struct stat st {};
        for (int tries = 0; tries < 5 && st.st_ino != number_of(records[0]); ++tries) {
            held = platform::Fd();
            ASSERT_TRUE(stick.mount_again()) << stick.why;
            held = platform::Fd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::fstat(held.get(), &st), 0);
        }
        ASSERT_EQ(st.st_ino, number_of(records[0])) << "the file did not get the cut section's number: the case is not made";
        Driver d({}, runner());
        const Json answer = d.request("load_data_from_path", {other.string()})["value"];
        if (r.content) {
            ASSERT_EQ(answer["status"], "success") << answer.dump().substr(0, 400);
            EXPECT_TRUE(answer["content"] == *r.content);
        } else {
            EXPECT_EQ(answer.dump(), Json({{"status", "error"}, {"message", r.refused}}).dump());
        }
        EXPECT_EQ(told_in(d), Json::array());
        EXPECT_EQ(testsupport::read_bytes(other), r.bytes) << "the file was written";
        EXPECT_EQ(testsupport::read_bytes(file), torn);
        EXPECT_EQ(testsupport::kept_copies(own), copies) << "the copy went";
        EXPECT_EQ(testsupport::kept_records(own), records) << "the record went or was marked";
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
    ASSERT_TRUE(stick.mount_again()) << stick.why;
    {
        Driver d({}, runner());
        expect_put_back_by(d, file);
    }
    EXPECT_TRUE(testsupport::kept_copies(own).empty()) << "the copy stays though it was put back";
    EXPECT_TRUE(testsupport::kept_records(own).empty()) << "the record stays though the put-back was told";
}

// A torn section renamed on an exFAT stick through FUSE, whose number a replug then changed: nothing
// ties it to the record of its save, so it is refused for what it is, naming the copy that save kept
// of a file in its folder.
TEST_F(AsAnOrdinaryUser, ATornSectionRenamedOnAStickAndPutBackIntoItsPortNamesItsCopy) {
    writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
    if (!stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
    const fs::path own = dir_ / "local" / std::string(config::APP_SLUG) / "kept", file = stick.mount / "Kinder A.kvsf",
                   renamed = stick.mount / "Kinder B.kvsf", notes = stick.mount / "notes.txt";
    docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
    testsupport::write_bytes(notes, "looked at first after a replug\n");
    save_cut_short(file, {}, "file half written", runner());
    const std::vector<fs::path> copies = testsupport::kept_copies(own), records = testsupport::kept_records(own);
    ASSERT_EQ(copies.size(), 1u) << "the save was not in place, or its copy is not in the program's folder";
    ASSERT_EQ(records.size(), 1u);
    fs::rename(file, renamed);
    const std::string torn = testsupport::read_bytes(renamed);
    ASSERT_TRUE(stick.mount_again()) << stick.why;
    struct stat st {};
    ASSERT_EQ(::stat(notes.c_str(), &st), 0);
    ASSERT_EQ(::stat(renamed.c_str(), &st), 0);
    ASSERT_NE(st.st_ino, number_of(records[0])) << "the stick gave the section its number again: the case is not made";
    Driver d({}, runner());
    const Json answer = d.request("load_data_from_path", {renamed.string()})["value"];
    EXPECT_EQ(answer.dump(),
              Json({{"status", "error"},
                    {"message", "This VUV file could not be opened. It may have been edited outside the app, or "
                                "saved by a different version. " + may_hold_sentence(copies[0], renamed)}})
                  .dump());
    EXPECT_EQ(testsupport::read_bytes(renamed), torn);
    EXPECT_EQ(testsupport::kept_copies(own), copies);
    EXPECT_EQ(testsupport::kept_records(own), records);
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// Two sticks with one file system (the second a whole copy of the first) used in turn at one place,
// a save of the class on each cut short once the file was emptied (and, after a power cut, left as
// zeros): such a file could be what either save left, so the open of either stick puts nothing back,
// removes nothing, and names both copies.
TEST_F(AsAnOrdinaryUser, TwoSticksUsedInTurnAtOnePlaceWithBothSavesCutShortPutNothingBack) {
    struct Row {
        const char* what;
        std::string left;  // what each stick's file holds after its save was cut
    };
    const Row rows[] = {
        {"the file emptied", ""},
        {"the file's length kept by a power cut, not its bytes", std::string(4096, '\0')},
    };
    const fs::path own = dir_ / "local" / std::string(config::APP_SLUG) / "kept";
    // Every row's sticks stay attached, so that no row's stick comes through a device an earlier
    // row's used: another stick in the same port is another case.
    std::vector<std::unique_ptr<writes::LoopDisk>> sticks;
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const fs::path at = dir_ / ("stick " + std::to_string(++n)), file = at / "Class.kvsf";
        writes::LoopDisk& first =
            *sticks.emplace_back(std::make_unique<writes::LoopDisk>(writes::LoopDisk::Kind::ExfatFuse, fs::path(), at));
        if (!first.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << first.why;
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
        ASSERT_TRUE(first.take_out()) << first.why;
        ::sync();
        writes::LoopDisk& second =
            *sticks.emplace_back(std::make_unique<writes::LoopDisk>(writes::LoopDisk::Kind::ExfatFuse, first.image, at));
        if (!second.mounted) GTEST_SKIP() << "no second stick: " << second.why;
        const std::vector<fs::path> before = testsupport::kept_copies(own);
        auto cut = [&] {
            save_cut_short(file, {}, "file emptied", runner());
            ASSERT_EQ(testsupport::read_bytes(file), "") << "the save did not empty the file: the case is not made";
            testsupport::write_bytes(file, r.left);
        };
        auto made_since = [&](const std::vector<fs::path>& earlier) {
            std::vector<fs::path> out;
            for (const fs::path& c : testsupport::kept_copies(own)) {
                if (std::find(earlier.begin(), earlier.end(), c) == earlier.end()) out.push_back(c);
            }
            return out;
        };
        ASSERT_NO_FATAL_FAILURE(cut());
        const std::vector<fs::path> seconds = made_since(before);
        ASSERT_EQ(seconds.size(), 1u) << "the save was not in place, or its copy is not in the program's folder";
        ASSERT_TRUE(second.take_out()) << second.why;
        ASSERT_TRUE(first.put_in()) << first.why;
        ASSERT_NO_FATAL_FAILURE(cut());
        const std::vector<fs::path> copies = made_since(before);
        ASSERT_EQ(copies.size(), 2u);
        const fs::path firsts = copies[0] == seconds[0] ? copies[1] : copies[0];
        const std::size_t records = testsupport::kept_records(own).size();
        // The newer save's copy first, each with when its save was (checked with the way on) and
        // what it holds.
        auto named = [](const fs::path& copy, const std::string& said) {
            const std::string from = "\"" + copy.string() + "\" (from a save on ";
            const std::size_t at = said.find(from);
            if (at == std::string::npos) return from + "?; " + OLD_HOLDS + ")";
            return said.substr(at, said.find(';', at) - at) + "; " + OLD_HOLDS + ")";
        };
        auto several = [&](const std::string& said) {
            return "A save of \"Class.kvsf\" was cut short, and this program cannot tell which of 2 copies kept by "
                   "cut saves holds the file as it was, so nothing was put back and the file is left as it is. The "
                   "copies are kept at " + named(firsts, said) + " and " + named(seconds[0], said) + "." +
                   way_on("one of them", file);
        };
        for (writes::LoopDisk* stick : {&first, &second}) {
            SCOPED_TRACE(stick == &first ? "the first stick" : "the second stick");
            if (stick == &second) {
                ASSERT_TRUE(first.take_out()) << first.why;
                ASSERT_TRUE(second.put_in()) << second.why;
            }
            Driver d({}, runner());
            const Json answer = d.request("load_data_from_path", {file.string()})["value"];
            EXPECT_EQ(answer["status"], "error");
            const std::string said = answer.value("message", std::string());
            EXPECT_EQ(said, several(said));
            EXPECT_EQ(testsupport::read_bytes(file), r.left) << "something was put back";
            EXPECT_EQ(made_since(before), copies);
            EXPECT_EQ(testsupport::kept_records(own).size(), records);
            d.close_input();
            EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
        }
    }
}

// Two exFAT sticks through FUSE, which carry no id the program can read, each mounted in a folder
// named after it, one after the other in the same port: the save on the first was cut once the file
// was emptied. The second stick's own class, emptied by a save cut elsewhere, has the number the
// first's had, and the first's name names no file only because that stick is out: nothing ties
// that record to the second stick's file, which is neither filled with the first's class nor rid
// the first of its copy.
TEST_F(AsAnOrdinaryUser, AnotherStickInTheSamePortIsNotMendedFromTheFirstsCopy) {
    const fs::path own = dir_ / "local" / std::string(config::APP_SLUG) / "kept";
    std::vector<fs::path> copies, records;
    std::string port;
    {
        writes::LoopDisk first(writes::LoopDisk::Kind::ExfatFuse, {}, dir_ / "STICK A");
        if (!first.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << first.why;
        const fs::path file = first.mount / "Class.kvsf";
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
        save_cut_short(file, {}, "file emptied", runner());
        copies = testsupport::kept_copies(own);
        records = testsupport::kept_records(own);
        ASSERT_EQ(copies.size(), 1u) << "the save was not in place, or its copy is not in the program's folder";
        ASSERT_EQ(records.size(), 1u);
        port = first.loop;
    }
    writes::LoopDisk second(writes::LoopDisk::Kind::ExfatFuse, {}, dir_ / "STICK B", port);
    if (!second.mounted) GTEST_SKIP() << "no second stick: " << second.why;
    if (second.loop != port) GTEST_SKIP() << "the second stick came through another device: the case is not made";
    const fs::path file = second.mount / "Class.kvsf";
    testsupport::write_bytes(file, "");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_EQ(st.st_ino, number_of(records[0])) << "the file did not get the first stick's number: the case is not made";
    Driver d({}, runner());
    const Json answer = d.request("load_data_from_path", {file.string()})["value"];
    EXPECT_EQ(answer["status"], "error") << answer.dump().substr(0, 400);
    EXPECT_TRUE(answer.value("message", std::string()).starts_with("That file is empty.")) << answer.dump().substr(0, 400);
    EXPECT_EQ(told_in(d), Json::array());
    EXPECT_EQ(testsupport::read_bytes(file), "") << "the first stick's class was written into the second's file";
    EXPECT_EQ(testsupport::kept_copies(own), copies) << "the first stick's copy went";
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// Another program holds a section whose save was cut short: the open says so within the lock's
// bound, and changes nothing.
TEST_F(AsAnOrdinaryUser, ATornSectionAnotherProgramHoldsIsToldAsHeld) {
    const fs::path file = dir_ / "docs" / "Kinder E.kvsf";
    docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
    give(file);
    save_cut_short(file, dir_ / "docs" / "Kinder E (second name).kvsf", "file half written", runner());
    const std::string torn = testsupport::read_bytes(file);
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Driver d({}, runner());
    const Json answer = d.request("load_data_from_path", {file.string()})["value"];
    ::close(held);
    EXPECT_EQ(answer.dump(), Json({{"status", "error"},
                                   {"message", "The file \"Kinder E.kvsf\" could not be opened because another program "
                                               "is using it. Close that program, then open it again."}})
                                 .dump());
    EXPECT_EQ(testsupport::read_bytes(file), torn);
    EXPECT_EQ(testsupport::kept_copies(file.parent_path()).size(), 1u);
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// A save that must keep its copy in the program's own folder, which refuses it: the answer names that
// folder, says the section is untouched and how to keep the changes.
TEST_F(AsAnOrdinaryUser, ASaveThatTheProgramsOwnFolderRefusesNamesItAndLeavesTheSection) {
    const fs::path folder = dir_ / "docs" / "shut", file = folder / "Kinder F.kvsf";
    fs::create_directory(folder);
    docstore::write_document(file, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
    give(file);
    give(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const fs::path own = dir_ / "local" / std::string(config::APP_SLUG);
    fs::create_directory(own);
    give(own);
    testsupport::write_bytes(own / "kept", "not a folder");
    give(own / "kept");
    const std::string before = testsupport::read_bytes(file);
    Driver d({}, runner());
    const Json answer = d.request("save_data_to_path", {NEW_CLASS, file.string()})["value"];
    EXPECT_EQ(answer.dump(), Json({{"status", "error"},
                                   {"message", "The file \"Kinder F.kvsf\" could not be saved because the program's own "
                                               "folder \"" + (own / "kept").string() +
                                                   "\" could not be written (Not a directory). The file is untouched. "
                                                   "To keep your changes, save them with Save As as a new file in a "
                                                   "folder on this computer."}})
                                 .dump());
    EXPECT_EQ(testsupport::read_bytes(file), before);
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    ::chmod(folder.c_str(), 0755);
}

// A template named on the command line whose last save was cut short, and which another program
// wrote over since: it is looked at once, and the copy kept is named once.
TEST_F(Processes, ATemplateOnTheCommandLineIsMendedAndToldOnce) {
    const fs::path tpl = docs_ / "Form.kvsft";
    docstore::write_document(tpl, R"({"layout": {"old": true}})", docstore::TEMPLATE, platform::KeptFolder::none());
    fs::create_hard_link(tpl, docs_ / "Form (second name).kvsft");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        platform::detail::set_write_step_hook([](const char* step) {
            if (std::string_view(step) == "file emptied") ::raise(SIGKILL);
        });
        platform::replace_file(tpl, "the new bytes of the template", true, platform::KeptFolder(config::kept_dir()));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save was not cut short";
    testsupport::write_bytes(tpl, "notes typed over the template");
    const std::vector<fs::path> copies = testsupport::kept_copies(docs_.path());
    ASSERT_EQ(copies.size(), 1u);

    Driver d({tpl.string()});
    ASSERT_EQ(d.started["started"], true);
    ASSERT_EQ(d.started["boxes"].size(), 1u) << d.started.dump();
    const std::string text = d.started["boxes"][0]["text"].get<std::string>();
    const std::string named = "is kept at \"" + copies[0].string() + "\"";
    EXPECT_NE(text.find(named), std::string::npos) << text;
    EXPECT_EQ(text.find(named), text.rfind(named)) << "the copy is named twice: " << text;
    EXPECT_EQ(testsupport::read_bytes(tpl), "notes typed over the template");
    EXPECT_EQ(testsupport::kept_copies(docs_.path()), copies);
}

namespace {

// What a driver run under strace did while it opened and saved two sections (one saved by rename,
// one in place through its second name) in `folder`, twice each: the calls that look a file up or
// open it, and the reads of `folder` to their end. Lookups -1 where strace cannot follow a process
// here.
struct Calls {
    long lookups = -1;
    long folder_reads = 0;
};

Calls file_lookups(const fs::path& folder, const fs::path& log) {
    const fs::path renamed = folder / "Kinder A.kvsf", in_place = folder / "Kinder B.kvsf";
    docstore::write_document(renamed, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
    docstore::write_document(in_place, OLD_CLASS, docstore::SECTION, platform::KeptFolder::none());
    fs::create_hard_link(in_place, folder / "Kinder B (second name).kvsf");
    Calls out;
    {
        // A log for each thread (-ff), so that no call is split over two lines; descriptors with
        // their paths (-y), so that the reads of the folder are told apart.
        Driver d({}, {"/usr/bin/strace", "-ff", "-y", "-qq", "-o", log.string(), "-e",
                      "trace=open,openat,openat2,stat,lstat,fstat,newfstatat,statx,access,faccessat,faccessat2,"
                      "readlink,readlinkat,unlink,unlinkat,getdents64"});
        if (d.started.is_null() || d.started["started"] != true) return out;
        for (const fs::path& file : {renamed, in_place}) {
            for (int round = 0; round < 2; ++round) {
                EXPECT_EQ(d.request("load_data_from_path", {file.string()})["value"]["status"], "success");
                EXPECT_EQ(d.request("save_data_to_path", {NEW_CLASS, file.string()})["value"]["status"], "success");
            }
        }
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
    out.lookups = 0;
    const std::string of_folder = "<" + fs::canonical(folder).string() + ">";
    for (const auto& entry : fs::directory_iterator(log.parent_path())) {
        if (!entry.path().filename().string().starts_with(log.filename().string() + ".")) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            // A read takes more calls in a bigger folder: only its last one, that finds nothing
            // more, is counted.
            if (line.starts_with("getdents64(")) {
                if (line.find(of_folder) != std::string::npos && line.ends_with(" = 0")) ++out.folder_reads;
                continue;
            }
            ++out.lookups;
        }
        in.close();
        fs::remove(entry.path());
    }
    return out;
}

}  // namespace

// The opens and saves of a section look at the same number of files whatever else is in its
// folder: names are matched before anything is looked up, and the folder is read once a run, at
// the first save there, for what killed saves left.
TEST_F(Processes, ASaveAndAnOpenLookAtNoMoreFilesInAFullFolder) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace to count the calls";
    fs::create_directory(docs_ / "few");
    fs::create_directory(docs_ / "many");
    for (int i = 0; i < 10000; ++i) testsupport::write_bytes(docs_ / "many" / ("pupil photo " + std::to_string(i) + ".jpg"), "");
    // A first run makes the program's own folders; each counted run then starts with no recent files,
    // whose list the program looks up at every open.
    fs::create_directory(docs_ / "first");
    if (file_lookups(docs_ / "first", docs_ / "first.log").lookups < 0) GTEST_SKIP() << "strace cannot follow a process here";
    fs::remove(config::config_path());
    const Calls few = file_lookups(docs_ / "few", docs_ / "few.log");
    fs::remove(config::config_path());
    const Calls many = file_lookups(docs_ / "many", docs_ / "many.log");
    // No call for any other file: the same count, but for a rare retry.
    EXPECT_LT(many.lookups - few.lookups, 10)
        << few.lookups << " calls beside 10 files, " << many.lookups << " beside 10,000";
    // Four saves and four opens there: one read of the folder.
    EXPECT_EQ(few.folder_reads, 1);
    EXPECT_EQ(many.folder_reads, 1);
}

// A template under a name of another kind, named on the command line after a save of it was cut
// short: its kind shows only once it is mended, so it is mended first, then opened as a template.
TEST_F(Processes, ATemplateByAnotherNameOnTheCommandLineIsMended) {
    const fs::path tpl = docs_ / "Form for Grade 1.dat";
    docstore::write_document(tpl, R"({"layout": {"old": true}})", docstore::TEMPLATE, platform::KeptFolder::none());
    const std::string old_bytes = testsupport::read_bytes(tpl);
    fs::create_hard_link(tpl, docs_ / "Form (second name).dat");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        platform::detail::set_write_step_hook([](const char* step) {
            if (std::string_view(step) == "file emptied") ::raise(SIGKILL);
        });
        platform::replace_file(tpl, docstore::encrypt_document(R"({"layout": {"new": true}})", docstore::TEMPLATE), true,
                               platform::KeptFolder(config::kept_dir()));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save was not cut short";
    ASSERT_EQ(testsupport::read_bytes(tpl), "") << "the case is not made: the template was not emptied";

    Driver d({tpl.string()});
    ASSERT_EQ(d.started["started"], true);
    ASSERT_EQ(d.started["boxes"].size(), 1u) << d.started.dump();
    EXPECT_EQ(d.started["boxes"][0]["title"], "File put back");
    EXPECT_EQ(testsupport::read_bytes(tpl), old_bytes);
    const Json init = d.request("get_init_state")["value"];
    // Opened as the template it is.
    EXPECT_NE(init.dump().find(tpl.filename().string()), std::string::npos) << init.dump().substr(0, 400);
    EXPECT_EQ(init["current_file_path"], nullptr);
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// A template named on the command line, whose save was cut short, is put back to bytes that are no
// template (their text is not an object): the box that refuses it says it was put back too, and
// once that box was seen, the next start refuses it without that sentence.
TEST_F(Processes, ATemplatePutBackAtTheStartThatCannotBeUsedIsToldWithItsPutBack) {
    const fs::path tpl = docs_ / "Form for Grade 2.kvsft";
    docstore::write_document(tpl, "[1, 2]", docstore::TEMPLATE, platform::KeptFolder::none());
    const std::string old_bytes = testsupport::read_bytes(tpl);
    fs::create_hard_link(tpl, docs_ / "Form (second name).kvsft");
    ASSERT_TRUE(writes::killed_at("file half written", writes::ROOT, tpl, config::kept_dir()))
        << "the save was not cut short";
    ASSERT_NE(testsupport::read_bytes(tpl), old_bytes) << "the case is not made: the template was not torn";
    const Json refused = {{"title", "Cannot open this template"},
                          {"text", "That template could not be read. The last save of \"Form for Grade 2.kvsft\" was "
                                   "cut short, so the file as it was before that save has been put back. The changes "
                                   "made in that save are not in it."}};
    const Json refused_alone = {{"title", "Cannot open this template"}, {"text", "That template could not be read."}};
    for (const Json& box : {refused, refused_alone}) {
        Driver d({tpl.string()});
        ASSERT_EQ(d.started["started"], true);
        EXPECT_EQ(d.started["boxes"], Json::array({box}));
        EXPECT_EQ(testsupport::read_bytes(tpl), old_bytes);
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
}

// The program's own folder is a link to a folder of the user's: a start removes nothing there but
// what the program itself left half-made, once stale.
TEST_F(Processes, AStartRemovesNothingOfTheUsersWhereTheProgramsFolderLinksTo) {
    const fs::path kept = config::kept_dir(), theirs = docs_ / "synced";
    fs::create_directories(kept.parent_path());
    fs::create_directory(theirs);
    fs::create_directory_symlink(theirs, kept);
    const std::vector<std::string> users = {"essay.bak~", "draft.rec.~1.part", "notes.part",
                                            "Class.kvsf.~ABCDEFGHIJabcdef.bak~"};
    for (const std::string& name : users) testsupport::write_bytes(theirs / name, "the user's " + name);
    namespace tn = platform::tempnames;
    const fs::path half_made = theirs / tn::temporary_name("Class.kvsf", "ABCDEFGHIJ", tn::MAKING_SUFFIX);
    testsupport::write_bytes(half_made, "left by a write cut short");
    fs::last_write_time(half_made, fs::file_time_type::clock::now() - platform::STALE_TEMPORARY_AGE - std::chrono::minutes(1));
    Driver d({});
    ASSERT_EQ(d.started["started"], true);
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    for (const std::string& name : users) EXPECT_EQ(testsupport::read_bytes(theirs / name), "the user's " + name) << name;
    EXPECT_FALSE(fs::exists(half_made)) << "what the program left half-made stays";
    EXPECT_TRUE(fs::is_symlink(kept));
}
