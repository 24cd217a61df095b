// The shell as a process of its own (the bridge driver: the program's start-up on the headless
// window layer): how it ends, and two instances with one section file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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
    docstore::write_document(path, "{}", docstore::SECTION, nullptr);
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
    docstore::write_document(path, R"({"pupils": []})", docstore::SECTION, nullptr);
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
    docstore::write_document(path, "{}", docstore::SECTION, nullptr);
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
        docstore::write_document(whole, "{}", docstore::SECTION, nullptr);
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
    docstore::write_document(real, R"({"pupils": []})", docstore::SECTION, nullptr);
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
    for (const std::string& p : {secret, locked, other}) docstore::write_document(p, R"({"pupils": []})", docstore::SECTION, nullptr);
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

// A lock of an earlier version names only a process id. Whatever that process runs (another instance
// of this program, or a `sleep`), the lock no one holds is stale and taken over: the kernel's lock
// decides who holds a file.
TEST_F(AsAnOrdinaryUser, ALockOfAnEarlierVersionThatNoOneHoldsIsTakenOver) {
    // Both run as the test's user, bounded and ended with the test.
    const std::unique_ptr<Driver> instance = other_instance();
    ASSERT_EQ(instance->started["started"], true);
    pidlocktest::Sleeper sleep;
    Driver d({}, runner());
    ASSERT_EQ(d.started["started"], true) << "the driver did not start as an ordinary user";
    const std::pair<const char*, long long> cases[] = {{"Kinder L.kvsf", instance->pid()}, {"Kinder M.kvsf", sleep.pid()}};
    for (const auto& [name, pid] : cases) {
        SCOPED_TRACE(name);
        const std::string path = doc(name), lock = path + ".lock";
        docstore::write_document(path, R"({"pupils": []})", docstore::SECTION, nullptr);
        give(path);
        testsupport::write_bytes(lock, "{\"pid\": " + std::to_string(pid) + "}");
        give(lock);  // as the user's earlier instance left it
        const Json taken = d.request("load_data_from_path", {path})["value"];
        EXPECT_EQ(taken["status"], "success") << taken.dump();
        EXPECT_EQ(testsupport::read_bytes(lock), platform::lock_content(d.pid(), platform::host_name()));
    }
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(30)), 0);
    for (const auto& [name, pid] : cases) EXPECT_FALSE(fs::exists(doc(name) + ".lock")) << name;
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

Json informed_in(Driver& d) {
    Json told = Json::array();
    const Json state = d.request("driver.state")["value"];
    for (const Json& dlg : state["dialogs"]) {
        if (dlg["kind"] == "info") told.push_back(dlg["text"]);
    }
    return told;
}

// A section "<stem>.kvsf" in `folder`, made the user's by `give`, with a second name "<stem> copy.kvsf"
// and a save of it cut short halfway by the driver started with `runner`; its journal lies beside it.
struct TornSection {
    fs::path file, other, journal;
};
TornSection torn_section(const fs::path& folder, const std::string& stem, const std::function<void(const fs::path&)>& give,
                         const std::vector<std::string>& runner) {
    TornSection t{folder / (stem + ".kvsf"), folder / (stem + " copy.kvsf"), {}};
    docstore::write_document(t.file, OLD_CLASS, docstore::SECTION, nullptr);
    give(t.file);
    save_cut_short(t.file, t.other, "file half written", runner);
    t.journal = platform::journal_path(t.file);
    return t;
}

// An open by `name` in the driver `d` that gives the old class, says it was put back, and leaves no
// journal.
void expect_put_back_by(Driver& d, const fs::path& name) {
    const Json opened = d.request("load_data_from_path", {name.string()})["value"];
    ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 400);
    EXPECT_TRUE(opened["content"] == OLD_CLASS);
    const Json informed = informed_in(d);
    EXPECT_EQ(informed, Json::array({logictest::put_back_told(name.filename().string())}));
    EXPECT_FALSE(fs::exists(platform::journal_path(name))) << "the journal stays though it was put back";
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

}  // namespace


// Another program keeps the section locked (a record lock, as an office program keeps the files it
// has open): a save is answered at once, the file as it was, and the end of the program is not held
// up by it.
TEST_F(AsAnOrdinaryUser, ASaveIntoALockAnotherProgramKeepsIsAnsweredAndTheEndIsNotHeldUp) {
    const fs::path file = dir_ / "docs" / "Kinder D.kvsf";
    docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
    give(file);
    fs::create_hard_link(file, dir_ / "docs" / "Kinder D (second name).kvsf");
    const std::string before = testsupport::read_bytes(file);
    // Held by a process of its own: a record lock goes with any descriptor of the file its process
    // closes, so this one's reads would let it go.
    pidlocktest::Child holder([&] {
        const int held = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        return std::string(held >= 0 && ::fcntl(held, F_SETLK, &whole) == 0 ? "held" : std::strerror(errno));
    });
    ASSERT_EQ(holder.report(), "held");
    Driver d({}, runner());
    ASSERT_EQ(d.started["started"], true);
    const Json refused = d.request("save_data_to_path", {NEW_CLASS, file.string()})["value"];
    EXPECT_EQ(refused.dump(),
              Json({{"status", "locked"},
                    {"message", "\"Kinder D.kvsf\" is already open in another program or another instance of Kalvoro "
                                "VUV Checklist."}})
                  .dump());
    EXPECT_EQ(testsupport::read_bytes(file), before);
    // Ended while a second save is asked for.
    d.send("save_data_to_path", {NEW_CLASS, file.string()});
    d.signal(SIGTERM);
    d.wait_exit(std::chrono::seconds(45));
    EXPECT_TRUE(d.ended()) << "SIGTERM did not end the program within the end's bound";
    holder.finish();
    EXPECT_EQ(testsupport::read_bytes(file), before);
    EXPECT_FALSE(fs::exists(platform::journal_path(file)));
}

// A torn section the teacher may not write (read-only here, or not hers): told as torn, with where
// its old bytes are kept and why they are not put back; once it may be written, the next open puts
// it back and the journal goes.
TEST_F(AsAnOrdinaryUser, ATornSectionThatMayNotBeWrittenIsToldAndPutBackOnceItMayBe) {
    const auto [file, other, journal] = torn_section(dir_ / "docs", "Kinder R", [&](const fs::path& p) { give(p); }, runner());
    ASSERT_TRUE(fs::exists(journal));
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    const std::string torn = testsupport::read_bytes(file);
    {
        Driver d({}, runner());
        const Json opened = d.request("load_data_from_path", {file.string()})["value"];
        EXPECT_EQ(opened["status"], "error");
        EXPECT_EQ(opened["message"],
                  "The last save of \"Kinder R.kvsf\" was cut short and left the file damaged. The file as it was "
                  "before that save is kept in \"" + journal.string() + "\", but this program could not put it back: "
                  "it may not write the file (the file or its drive is read-only, or the file is not yours). It will be "
                  "put back the next time the file is opened where it can be written.");
        EXPECT_EQ(testsupport::read_bytes(file), torn);
        EXPECT_TRUE(fs::exists(journal));
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    Driver d({}, runner());
    expect_put_back_by(d, file);
}

// Putting a torn section back fails (a file-size limit here, a full disk elsewhere): the sentence
// says so, the file is left no shorter than it was, and the next open without the limit puts it back.
TEST_F(AsAnOrdinaryUser, ASectionThatCannotBePutBackIsToldSoAndPutBackLater) {
    const auto [file, other, journal] = torn_section(dir_ / "docs", "Kinder L", [&](const fs::path& p) { give(p); }, runner());
    ASSERT_TRUE(fs::exists(journal));
    const std::size_t torn = fs::file_size(file);
    ASSERT_LT(torn + 1000, OLD_CLASS.size());
    {
        Driver d({}, runner_limited_to(torn + 1000));
        ASSERT_EQ(d.started["started"], true) << "the driver did not start under prlimit";
        const Json opened = d.request("load_data_from_path", {file.string()})["value"];
        EXPECT_EQ(opened["status"], "error");
        EXPECT_EQ(opened["message"],
                  "The last save of \"Kinder L.kvsf\" was cut short and left the file damaged, and putting back the "
                  "file as it was before that save failed (File too large). It is kept in \"" + journal.string() +
                  "\" and will be put back the next time the file is opened.");
        EXPECT_GE(fs::file_size(file), torn) << "the failed put-back left the file shorter";
        EXPECT_TRUE(fs::exists(journal));
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
    Driver d({}, runner());
    expect_put_back_by(d, file);
}

// A put-back told in a refusal (the file put back is no class) is forgotten once the refusal
// reached the page that asked, or was told in a box where that page stopped; where the program
// ended first, the next open tells it again, as what is true then.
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
    const std::string not_a_class(40000, 'n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / "docs" / (std::string(c.stem) + ".kvsf");
        testsupport::write_bytes(file, not_a_class);
        give(file);
        save_cut_short(file, dir_ / "docs" / (std::string(c.stem) + " copy.kvsf"), "file half written", runner());
        const std::string name = file.filename().string();
        const std::string put_back = logictest::put_back_told(name);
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
                EXPECT_EQ(refused["status"], "error") << refused.dump();
                EXPECT_TRUE(refused["message"].get<std::string>().ends_with(put_back.substr(put_back.find('\n') + 1)))
                    << refused.dump();
                EXPECT_EQ(informed_in(d), c.ending == PAGE_STOPPED ? Json::array({put_back}) : Json::array());
                d.close_input();
                EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
            }
        }
        EXPECT_EQ(testsupport::read_bytes(file), not_a_class);
        Driver d({}, runner());
        const Json refused = d.request("load_data_from_path", {file.string()})["value"];
        EXPECT_EQ(refused["status"], "error");
        const std::string again = logictest::unfinished_told(name);
        EXPECT_EQ(refused["message"].get<std::string>().ends_with(again.substr(again.find('\n') + 1)),
                  c.ending == PROGRAM_ENDED)
            << refused.dump();
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
}


// A stick whose section's save was cut short is put into another port: the same file, mended at the
// next open through the other device.
TEST_F(AsAnOrdinaryUser, ASectionOnAStickPutIntoAnotherPortIsMended) {
    writes::LoopDisk stick(writes::LoopDisk::Kind::Ext4);
    if (!stick.mounted) GTEST_SKIP() << "no ext4 file system to make: " << stick.why;
    give(stick.mount);
    const auto [file, other, journal] = torn_section(stick.mount, "Kinder A", [&](const fs::path& p) { give(p); }, runner());
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(stick.attach_again()) << stick.why;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_NE(after.st_dev, before.st_dev) << "the stick came back through the same device: the case is not made";
    Driver d({}, runner());
    const Json opened = d.request("load_data_from_path", {file.string()})["value"];
    ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 400);
    EXPECT_TRUE(opened["content"] == OLD_CLASS);
    EXPECT_EQ(told_in(d), Json::array({logictest::put_back_told(file.filename().string())}));
    EXPECT_FALSE(fs::exists(journal));
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// Two sticks with one file system (the second a whole copy of the first) used in turn at one place,
// each holding its own class, a save on each cut short once the file was emptied (and, after a power
// cut, left as zeros): each stick carries its own journal, so each gives back its own class. A stick's
// numbers do not last, and an empty file or zeros prove nothing: the file is left, the class given
// beside it.
TEST_F(AsAnOrdinaryUser, TwoSticksUsedInTurnAtOnePlaceEachPutBackTheirOwnClass) {
    struct Row {
        const char* what;
        std::string left;  // what each stick's file holds after its save was cut
    };
    const Row rows[] = {
        {"the file emptied", ""},
        {"the file's length kept by a power cut, not its bytes", std::string(4096, '\0')},
    };
    const std::string twins = class_of("Twin");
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
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
        ASSERT_TRUE(first.take_out()) << first.why;
        ::sync();
        writes::LoopDisk& second =
            *sticks.emplace_back(std::make_unique<writes::LoopDisk>(writes::LoopDisk::Kind::ExfatFuse, first.image, at));
        if (!second.mounted) GTEST_SKIP() << "no second stick: " << second.why;
        docstore::write_document(file, twins, docstore::SECTION, nullptr);
        auto cut = [&] {
            save_cut_short(file, {}, "file emptied", runner());
            ASSERT_EQ(testsupport::read_bytes(file), "") << "the save did not empty the file: the case is not made";
            testsupport::write_bytes(file, r.left);
        };
        ASSERT_NO_FATAL_FAILURE(cut());
        ASSERT_TRUE(second.take_out()) << second.why;
        ASSERT_TRUE(first.put_in()) << first.why;
        ASSERT_NO_FATAL_FAILURE(cut());
        for (writes::LoopDisk* stick : {&first, &second}) {
            SCOPED_TRACE(stick == &first ? "the first stick" : "the second stick");
            if (stick == &second) {
                ASSERT_TRUE(first.take_out()) << first.why;
                ASSERT_TRUE(second.put_in()) << second.why;
            }
            Driver d({}, runner());
            const Json answer = d.request("load_data_from_path", {file.string()})["value"];
            const fs::path copy = at / "Class (before a save cut short).kvsf";
            EXPECT_EQ(answer["status"], "error");
            EXPECT_NE(answer.value("message", "").find("is not shown to be the one it wrote"), std::string::npos)
                << answer.dump().substr(0, 400);
            EXPECT_EQ(testsupport::read_bytes(file), r.left) << "bytes written into a file nothing proves";
            EXPECT_TRUE(docstore::read_document(copy) == (stick == &first ? OLD_CLASS : twins)) << "the other stick's class";
            d.close_input();
            EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
        }
    }
}

// A template named on the command line whose last save was cut short, and which another program
// wrote over since: it is looked at once, and the copy kept is named once.
TEST_F(Processes, ATemplateOnTheCommandLineIsMendedAndToldOnce) {
    const fs::path tpl = docs_ / "Form.kvsft";
    docstore::write_document(tpl, R"({"layout": {"old": true}})", docstore::TEMPLATE, nullptr);
    fs::create_hard_link(tpl, docs_ / "Form (second name).kvsft");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        platform::detail::set_write_step_hook([](const char* step) {
            if (std::string_view(step) == "file emptied") ::raise(SIGKILL);
        });
        platform::replace_file(tpl, "the new bytes of the template", true);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save was not cut short";
    testsupport::write_bytes(tpl, "notes typed over the template");
    const fs::path copy = docs_ / "Form (before a save cut short).kvsft";

    Driver d({tpl.string()});
    ASSERT_EQ(d.started["started"], true);
    ASSERT_EQ(d.started["boxes"].size(), 1u) << d.started.dump();
    const std::string text = d.started["boxes"][0]["text"].get<std::string>();
    const std::string named = "is now at \"" + copy.string() + "\"";
    EXPECT_NE(text.find(named), std::string::npos) << text;
    EXPECT_EQ(text.find(named), text.rfind(named)) << "the copy is named twice: " << text;
    EXPECT_EQ(testsupport::read_bytes(tpl), "notes typed over the template");
    EXPECT_EQ(docstore::read_document(copy), R"({"layout": {"old": true}})");
    EXPECT_FALSE(fs::exists(platform::journal_path(tpl)));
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
    const fs::path renamed = folder / "Kinder A.kvsf", in_place = folder / "Kinder B.kvsf",
                   linked_away = folder / "Kinder C.kvsf", away = folder.parent_path() / (folder.filename().string() + " links");
    docstore::write_document(renamed, OLD_CLASS, docstore::SECTION, nullptr);
    docstore::write_document(in_place, OLD_CLASS, docstore::SECTION, nullptr);
    docstore::write_document(linked_away, OLD_CLASS, docstore::SECTION, nullptr);
    fs::create_hard_link(in_place, folder / "Kinder B (second name).kvsf");
    fs::create_directories(away);
    fs::create_hard_link(linked_away, away / "Kinder C.kvsf");
    Calls out;
    {
        // A log for each thread (-ff), so that no call is split over two lines; descriptors with
        // their paths (-y), so that the reads of the folder are told apart.
        Driver d({}, {"/usr/bin/strace", "-ff", "-y", "-qq", "-o", log.string(), "-e",
                      "trace=open,openat,openat2,stat,lstat,fstat,newfstatat,statx,access,faccessat,faccessat2,"
                      "readlink,readlinkat,unlink,unlinkat,getdents64"});
        if (d.started.is_null() || d.started["started"] != true) return out;
        for (const fs::path& file : {renamed, in_place, linked_away}) {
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
// folder: names are matched before anything is looked up. The folder is read once a run, at the
// first save there, for what killed programs left, and at each open and save of a file with a second
// name for its names, whose journals are looked for beside each of them, also where that name is in
// another folder.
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
    // Six saves and six opens there, two of each of the two files with two names, and the clean-up.
    EXPECT_EQ(few.folder_reads, 9);
    EXPECT_EQ(many.folder_reads, 9);
}

// A template under a name of another kind, named on the command line after a save of it was cut
// short: its kind shows only once it is mended, so it is mended first, then opened as a template.
TEST_F(Processes, ATemplateByAnotherNameOnTheCommandLineIsMended) {
    const fs::path tpl = docs_ / "Form for Grade 1.dat";
    docstore::write_document(tpl, R"({"layout": {"old": true}})", docstore::TEMPLATE, nullptr);
    const std::string old_bytes = testsupport::read_bytes(tpl);
    fs::create_hard_link(tpl, docs_ / "Form (second name).dat");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        platform::detail::set_write_step_hook([](const char* step) {
            if (std::string_view(step) == "file emptied") ::raise(SIGKILL);
        });
        platform::replace_file(tpl, docstore::encrypt_document(R"({"layout": {"new": true}})", docstore::TEMPLATE), true);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save was not cut short";
    ASSERT_EQ(testsupport::read_bytes(tpl), "") << "the case is not made: the template was not emptied";

    Driver d({tpl.string()});
    ASSERT_EQ(d.started["started"], true);
    ASSERT_EQ(d.started["boxes"].size(), 1u) << d.started.dump();
    EXPECT_EQ(d.started["boxes"][0]["title"], "File Put Back");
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
    docstore::write_document(tpl, "[1, 2]", docstore::TEMPLATE, nullptr);
    const std::string old_bytes = testsupport::read_bytes(tpl);
    fs::create_hard_link(tpl, docs_ / "Form (second name).kvsft");
    ASSERT_TRUE(writes::killed_at("file half written", writes::ROOT, tpl))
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
