// One section between two instances of the bridge driver that cannot see each other whole: another
// account, a pid namespace, a time namespace, a sandbox without /proc, /proc that hides other
// accounts' processes, another hard link of the file. The kernel's lock on the file decides: the
// second is refused, never both save; a holder killed leaves the file free at once.
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "docstore/docstore.hpp"
#include "platform/platform.hpp"
#include "tests/logic/driver.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace logictest;

namespace {

constexpr const char* CLASS = R"({"pupils": []})";
constexpr uid_t NOBODY = 65534;

// How an instance runs.
struct Way {
    const char* what;
    std::vector<std::string> runner;
    bool nobody = false;
};

const std::string AS_NOBODY = "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups ";

const std::vector<Way> WAYS = {
    {"another account", {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, true},
    {"a pid namespace", {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"}},
    {"a time namespace",
     {"/usr/bin/unshare", "--time", "--fork", "--boottime", "864000", "--monotonic", "864000", "--kill-child"}},
    {"a sandbox without /proc",
     {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
      // Where /proc tells no program's folder, the program looks in the folder it starts in.
      "mount -t tmpfs none /proc && cd \"${0%/*}\" && exec \"$0\" \"$@\""}},
    {"/proc that hides other accounts' processes",
     {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
      "mount -t proc -o hidepid=invisible proc /proc && exec " + AS_NOBODY + "\"$0\" \"$@\""},
     true},
};

// Drivers with folders of their own each, and a folder of sections every account may write to.
class Locks : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "namespaces and another account need the super-user";
        if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no unshare or setpriv";
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(dir_ / "docs");
        fs::permissions(dir_ / "docs", fs::perms::all);
    }
    std::unique_ptr<Driver> instance(const std::string& who, const Way& way = {"", {}}) const {
        const fs::path own = dir_ / who;
        for (const char* name : {"home", "local", "xdg"}) {
            fs::create_directories(own / name);
            if (way.nobody) {
                EXPECT_EQ(::chown((own / name).c_str(), NOBODY, NOBODY), 0);
            }
        }
        testsupport::EnvOverride home("HOME", (own / "home").string()), local("LOCALAPPDATA", (own / "local").string()),
            xdg("XDG_CONFIG_HOME", (own / "xdg").string());
        return std::make_unique<Driver>(std::vector<std::string>{}, way.runner);
    }
    std::string section(const std::string& name) const {
        const std::string path = (dir_ / "docs" / name).string();
        docstore::write_document(path, CLASS, docstore::SECTION, nullptr);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
        return path;
    }
    // Open and save refused; the section as it was.
    static void expect_shut(Driver& d, const std::string& path) {
        const std::string bytes = testsupport::read_bytes(path);
        const Json opened = d.request("load_data_from_path", {path})["value"];
        EXPECT_EQ(opened["status"], "locked") << opened.dump();
        const Json saved = d.request("save_data_to_path", {R"({"pupils": [1]})", path})["value"];
        EXPECT_EQ(saved["status"], "locked") << saved.dump();
        EXPECT_EQ(testsupport::read_bytes(path), bytes);
    }
    testsupport::TempDir dir_;
};

std::string in_use(const std::string& path, long long pid) {
    return "\"" + fs::path(path).filename().string() + "\" is already open in another instance of Kalvoro VUV "
           "Checklist (PID " + std::to_string(pid) + ").";
}

}  // namespace

// Each way round: the instance that runs that way holds the section and one outside is refused,
// and the other way. Killed, a holder leaves the file free at once: its lock file names this
// computer, and is taken over.
TEST_F(Locks, TheKernelsLockIsMetWhereverTheOtherInstanceRuns) {
    std::unique_ptr<Driver> outside = instance("outside");
    ASSERT_EQ(outside->started["started"], true) << outside->output;
    int n = 0;
    for (const Way& way : WAYS) {
        SCOPED_TRACE(way.what);
        std::unique_ptr<Driver> there = instance("there " + std::to_string(++n), way);
        if (there->started.is_null()) GTEST_SKIP() << way.what << " could not be made: " << there->output;
        ASSERT_EQ(there->started["started"], true) << there->output;
        const std::string held_there = section("There " + std::to_string(n) + ".kvsf");
        const std::string held_outside = section("Outside " + std::to_string(n) + ".kvsf");

        ASSERT_EQ(outside->request("load_data_from_path", {held_outside})["value"]["status"], "success");
        expect_shut(*there, held_outside);
        const Json told = there->request("load_data_from_path", {held_outside})["value"];
        EXPECT_EQ(told["message"], in_use(held_outside, outside->pid())) << told.dump();

        const Json opened = there->request("load_data_from_path", {held_there})["value"];
        ASSERT_EQ(opened["status"], "success") << opened.dump();
        expect_shut(*outside, held_there);

        ASSERT_TRUE(there->kill_and_wait_ended()) << "the killed driver did not end";
        there.reset();
        ASSERT_TRUE(fs::exists(held_there + ".lock"));
        const Json taken = outside->request("load_data_from_path", {held_there})["value"];
        EXPECT_EQ(taken["status"], "success") << taken.dump();
        EXPECT_EQ(common::parse_json(testsupport::read_bytes(held_there + ".lock")).value("pid", Json()), outside->pid());
        const Json saved = outside->request("save_data_to_path", {R"({"pupils": [2]})", held_there})["value"];
        EXPECT_EQ(saved["status"], "success") << saved.dump();
    }
}

// Another hard link of the file in another folder is the same file to the kernel.
TEST_F(Locks, AnotherHardLinkOfTheFileIsShutToo) {
    const std::string path = section("Kinder H.kvsf");
    fs::create_directory(dir_ / "desktop");
    const std::string other = (dir_ / "desktop" / "Class H.kvsf").string();
    fs::create_hard_link(path, other);
    std::unique_ptr<Driver> first = instance("first"), second = instance("second");
    ASSERT_EQ(first->request("load_data_from_path", {path})["value"]["status"], "success");
    expect_shut(*second, other);
    EXPECT_FALSE(fs::exists(other + ".lock"));
    ASSERT_TRUE(first->kill_and_wait_ended()) << "the killed driver did not end";
    EXPECT_EQ(second->request("load_data_from_path", {other})["value"]["status"], "success");
}
