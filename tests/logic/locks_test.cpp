// Section locks between instances of the bridge driver that cannot see each other whole: computers
// copied from one image, another account's private lock, a holder in a pid namespace without a
// /proc of its own, and an instance in a sandbox of its own.
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "docstore/docstore.hpp"
#include "pidlock/detail.hpp"
#include "platform/platform.hpp"
#include "tests/logic/driver.hpp"
#include "tests/pidlock/helpers.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace logictest;

namespace {

constexpr const char* CLASS = R"({"pupils": []})";
constexpr uid_t NOBODY = 65534;

// Drivers with folders of their own each, and a folder of sections they share. Every case here
// needs the super-user (namespaces, another account).
class Locks : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "namespaces and another account need the super-user";
        if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no unshare or setpriv";
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(dir_ / "docs");
    }
    // A driver started by `runner`, with folders of its own named `who`.
    std::unique_ptr<Driver> instance(const std::string& who, const std::vector<std::string>& runner = {},
                                     bool as_nobody = false) const {
        const fs::path own = dir_ / who;
        for (const char* name : {"home", "local", "xdg"}) {
            fs::create_directories(own / name);
            if (as_nobody) {
                EXPECT_EQ(::chown((own / name).c_str(), NOBODY, NOBODY), 0);
            }
        }
        testsupport::EnvOverride home("HOME", (own / "home").string()), local("LOCALAPPDATA", (own / "local").string()),
            xdg("XDG_CONFIG_HOME", (own / "xdg").string());
        return std::make_unique<Driver>(std::vector<std::string>{}, runner);
    }
    std::string section(const std::string& name) const {
        const std::string path = (dir_ / "docs" / name).string();
        docstore::write_document(path, CLASS, docstore::SECTION, nullptr);
        return path;
    }
    static std::string way_on(const std::string& path) {
        const std::string name = fs::path(path).filename().string();
        return " If it is no longer open there, delete the file \"" + path + ".lock\", then open \"" + name + "\" again.";
    }
    // Open and save both refused with `told`; the section and its lock as they were.
    static void expect_shut(Driver& d, const std::string& path, const std::string& told) {
        const std::string lock = testsupport::read_bytes(path + ".lock"), bytes = testsupport::read_bytes(path);
        const Json opened = d.request("load_data_from_path", {path})["value"];
        EXPECT_EQ(opened, Json({{"status", "locked"}, {"message", told}}));
        const Json saved = d.request("save_data_to_path", {R"({"pupils": [1]})", path})["value"];
        EXPECT_EQ(saved, Json({{"status", "locked"}, {"message", told}}));
        EXPECT_EQ(testsupport::read_bytes(path + ".lock"), lock);
        EXPECT_EQ(testsupport::read_bytes(path), bytes);
    }
    static void end(std::unique_ptr<Driver>& d) {
        EXPECT_TRUE(d->kill_and_wait_ended()) << "a killed driver did not end";
        d.reset();
    }
    testsupport::TempDir dir_;
};

}  // namespace

// Lab computers cloned from one image share their machine id and their name, not their boot: in
// namespaces of their own, with a boot id each, both "PID 1", neither takes the other's lock for
// one of an earlier boot of its own.
TEST_F(Locks, ComputersClonedFromOneImageKeepEachOthersSectionShut) {
    const std::string path = section("Kinder Q.kvsf");
    testsupport::write_bytes(dir_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
    auto clone = [&](const std::string& who, const std::string& boot) {
        testsupport::write_bytes(dir_ / (who + "-boot_id"), boot + "\n");
        return instance(who, {"/usr/bin/unshare", "--uts", "--mount", "--pid", "--fork", "--mount-proc", "--kill-child",
                              "/bin/sh", "-c",
                              "hostname lab-pc && mount --bind " + testsupport::shell_quote((dir_ / (who + "-boot_id")).string()) +
                                  " /proc/sys/kernel/random/boot_id && mount --bind " +
                                  testsupport::shell_quote((dir_ / "machine-id").string()) +
                                  " /etc/machine-id && exec \"$0\" \"$@\""});
    };
    std::unique_ptr<Driver> first = clone("first", "11111111-1111-4111-8111-111111111111");
    if (first->started.is_null()) GTEST_SKIP() << "the namespaces could not be made: " << first->output;
    std::unique_ptr<Driver> second = clone("second", "22222222-2222-4222-8222-222222222222");
    ASSERT_EQ(second->started["started"], true) << second->output;
    ASSERT_EQ(first->request("load_data_from_path", {path})["value"]["status"], "success");
    const Json record = common::parse_json(testsupport::read_bytes(path + ".lock"));
    ASSERT_EQ(record.value("pid", Json()), 1);
    ASSERT_EQ(record.value("host", Json()), "lab-pc");
    expect_shut(*second, path, "\"Kinder Q.kvsf\" is already open in Kalvoro VUV Checklist on another computer." +
                                   way_on(path));
    // The other way round, once the first has let it go.
    first->close_input();
    ASSERT_TRUE(first->wait_output_closed());
    ASSERT_FALSE(fs::exists(path + ".lock"));
    ASSERT_EQ(second->request("load_data_from_path", {path})["value"]["status"], "success");
    first = clone("first", "11111111-1111-4111-8111-111111111111");
    expect_shut(*first, path, "\"Kinder Q.kvsf\" is already open in Kalvoro VUV Checklist on another computer." +
                                  way_on(path));
}

// Another account's lock that this one may not read (its holder's umask 077) keeps the section
// shut in a folder every account may write to, sticky or not: not taken for stale, not removed,
// and no save goes on without a lock of its own.
TEST_F(Locks, AnotherAccountsPrivateLockKeepsTheSectionShut) {
    const std::string path = section("Kinder R.kvsf");
    ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
    pidlocktest::Sleeper holder;
    testsupport::write_bytes(path + ".lock", pidlock::detail::lock_content(pidlock::detail::owner_of(holder.pid())));
    ASSERT_EQ(::chmod((path + ".lock").c_str(), 0600), 0);
    std::unique_ptr<Driver> d =
        instance("nobody", {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, true);
    ASSERT_EQ(d->started["started"], true) << d->output;
    const std::string told = "\"Kinder R.kvsf\" is kept shut by the lock file \"" + path +
                             ".lock\", which this program cannot read as a lock. If \"Kinder R.kvsf\" is no longer "
                             "open anywhere, delete the file \"" + path + ".lock\", then open \"Kinder R.kvsf\" again.";
    for (const mode_t mode : {0777, 01777}) {
        SCOPED_TRACE(mode == 0777 ? "0777" : "1777");
        ASSERT_EQ(::chmod((dir_ / "docs").c_str(), mode), 0);
        expect_shut(*d, path, told);
    }
}

// A holder in a pid namespace whose /proc is the outer one (pid 1, and pid 2 under a shell) cannot
// read its own start there: its lock says so, and an instance outside, which finds that process
// running, keeps the section shut; once the holder is gone, it takes the lock.
TEST_F(Locks, AHolderWithoutAProcOfItsOwnKeepsItsSectionShutUntilItEnds) {
    struct Case {
        const char* what;
        std::vector<std::string> runner;
        int pid;
    };
    const std::vector<Case> cases = {
        {"pid 1", {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"}, 1},
        {"pid 2", {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"}, 2},
    };
    std::unique_ptr<Driver> outside = instance("outside");
    ASSERT_EQ(outside->started["started"], true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = section(std::string("Kinder S ") + c.what + ".kvsf");
        std::unique_ptr<Driver> holder = instance(std::string("holder ") + c.what, c.runner);
        if (holder->started.is_null()) GTEST_SKIP() << "unshare could not start the driver: " << holder->output;
        ASSERT_EQ(holder->request("load_data_from_path", {path})["value"]["status"], "success");
        const Json record = common::parse_json(testsupport::read_bytes(path + ".lock"));
        EXPECT_EQ(record.value("pid", Json()), c.pid);
        EXPECT_EQ(record.value("own_proc", Json()), false);
        EXPECT_FALSE(record.contains("start")) << record.dump();
        // The driver as the machine numbers it: the only grandchild or great-grandchild of unshare.
        std::string below = std::to_string(holder->pid());
        for (int level = 0; level < c.pid; ++level) {
            below = testsupport::read_bytes("/proc/" + below + "/task/" + below + "/children");
            below = below.substr(0, below.find(' '));
        }
        const std::string name = fs::path(path).filename().string();
        expect_shut(*outside, path, "\"" + name + "\" may be open in process " + below + " (\"" +
                                        platform::process_name(std::stoll(below)).value_or("?") +
                                        "\") on this computer, which its lock names." + way_on(path));
        end(holder);
        const Json taken = outside->request("load_data_from_path", {path})["value"];
        EXPECT_EQ(taken["status"], "success") << taken.dump();
    }
}

// An instance in a sandbox of its own cannot see every process: an earlier version's lock of a
// live process outside is never stale for it, and another instance outside is told as such.
TEST_F(Locks, ASandboxedInstanceTakesNoLockOfAProcessItCannotSee) {
    const std::string old_form = section("Kinder T.kvsf"), held = section("Kinder U.kvsf");
    pidlocktest::Sleeper outside_process;
    const std::string pid = std::to_string(outside_process.pid());
    testsupport::write_bytes(old_form + ".lock", "{\"pid\": " + pid + "}");
    std::unique_ptr<Driver> outside = instance("outside");
    ASSERT_EQ(outside->request("load_data_from_path", {held})["value"]["status"], "success");
    std::unique_ptr<Driver> sandboxed =
        instance("sandboxed", {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
    if (sandboxed->started.is_null()) GTEST_SKIP() << "unshare could not start the driver: " << sandboxed->output;
    expect_shut(*sandboxed, old_form, "\"Kinder T.kvsf\" may be open in process " + pid +
                                          ", which its lock names and this program cannot look for from where it runs." +
                                          way_on(old_form));
    expect_shut(*sandboxed, held, "\"Kinder U.kvsf\" is already open in Kalvoro VUV Checklist on this computer, "
                                  "outside the sandbox this program runs in." + way_on(held));
}
