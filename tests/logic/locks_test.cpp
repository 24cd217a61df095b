// One section between two instances of the bridge driver that cannot see each other whole: another
// account, a pid namespace, a time namespace, a sandbox without /proc, /proc that hides other
// accounts' processes, a host name of its own, another hard link of the file, a folder reached by a
// link and "..". The kernel's lock on the file decides: the
// second is refused, never both save, and told a pid only where it is the holder's; a holder killed
// leaves the file free at once. Two instances racing for one new name beside a stale lock file, and
// one opening a file while another takes its stale lock file over; lock files no one holds, stale
// whatever they name; a stale lock file this account may not replace; another computer's, held and let
// go, on a local disk and on a file system another computer may reach; a reader that may make no lock file; two accounts
// sharing a folder through a group, one of them with umask 077.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include "docstore/docstore.hpp"
#include "pidlock/detail.hpp"
#include "platform/platform.hpp"
#include "tests/logic/account_database.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/logic/driver.hpp"
#include "tests/pidlock/helpers.hpp"
#include "tests/platform/writes.hpp"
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
    bool pids_shared = true;  // whether its pids are those the other instance sees
};

const std::string AS_NOBODY = "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups ";

const std::vector<Way> WAYS = {
    {"another account", {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, true},
    {"a pid namespace", {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"}, false, false},
    {"a time namespace",
     {"/usr/bin/unshare", "--time", "--fork", "--boottime", "864000", "--monotonic", "864000", "--kill-child"}},
    {"a sandbox without /proc",
     {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
      // Where /proc tells no program's folder, the program looks in the folder it starts in.
      "mount -t tmpfs none /proc && cd \"${0%/*}\" && exec \"$0\" \"$@\""},
     false, false},
    {"/proc that hides other accounts' processes",
     {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
      "mount -t proc -o hidepid=invisible proc /proc && exec " + AS_NOBODY + "\"$0\" \"$@\""},
     true},
    {"a host name of its own",
     {"/usr/bin/unshare", "--uts", "/bin/sh", "-c", "hostname classroom-box && exec \"$0\" \"$@\""}},
    // Its lock file names no kernel, and a computer that is not this one's name.
    {"a sandbox without /proc with a host name of its own",
     {"/usr/bin/unshare", "--mount", "--uts", "/bin/sh", "-c",
      "mount -t tmpfs none /proc && hostname box2 && cd \"${0%/*}\" && exec \"$0\" \"$@\""},
     false, false},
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

// The same where the holder's pid is not one this instance sees.
std::string in_use_here(const std::string& path) {
    return "\"" + fs::path(path).filename().string() + "\" is already open in another instance of Kalvoro VUV "
           "Checklist on this computer.";
}

// The same while another instance takes a stale lock file over: of whichever computer reaches the disk.
std::string being_taken(const std::string& path) {
    return "\"" + fs::path(path).filename().string() + "\" is already open in another instance of Kalvoro VUV "
           "Checklist.";
}

// The pid the lock file beside `path` names.
long long pid_in_lock(const std::string& path) {
    return common::parse_json(testsupport::read_bytes(path + ".lock")).value("pid", 0LL);
}

}  // namespace

// Each way round: the instance that runs that way holds the section and one outside is refused,
// and the other way, each told the other's pid only where it sees the same pids (not across a pid
// namespace, nor where one has no /proc to tell its own), and as on this computer whatever host
// name the holder has. Killed, a holder leaves the file free at once: its lock file names this
// running kernel, or, written without /proc, is on a local disk no other computer reaches, and is
// taken over.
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
        EXPECT_EQ(told["message"], way.pids_shared ? in_use(held_outside, outside->pid()) : in_use_here(held_outside))
            << told.dump();

        const Json opened = there->request("load_data_from_path", {held_there})["value"];
        ASSERT_EQ(opened["status"], "success") << opened.dump();
        expect_shut(*outside, held_there);
        const Json told_outside = outside->request("load_data_from_path", {held_there})["value"];
        EXPECT_EQ(told_outside["message"],
                  way.pids_shared ? in_use(held_there, pid_in_lock(held_there)) : in_use_here(held_there))
            << told_outside.dump();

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

// A folder reached by a link and "..": the kernel's path is one class, the path read as text another.
// The lock, the lock file, the read and the write all go to the class the kernel opens, so two
// instances never hold one class, and the class at the path read as text opens beside it. A save onto
// the path read as text is another file: the window lets the first class go. Where no folder is at the
// path read as text, the odd path opens the class it names.
TEST_F(Locks, AFolderReachedByALinkAndDotDotIsTheFolderTheKernelOpens) {
    const fs::path docs = dir_ / "docs", real = docs / "real" / "deep" / "A";
    fs::create_directories(real);
    fs::create_directories(docs / "x" / "A");
    fs::create_directory_symlink(real, docs / "x" / "L");
    const std::string odd = (docs / "x" / "L" / ".." / "A" / "Class.kvsf").string();
    const std::string kernels = (real / "Class.kvsf").string(), texts = (docs / "x" / "A" / "Class.kvsf").string();
    const std::string theirs = R"({"pupils": ["the kernel's"]})", other = R"({"pupils": ["the text's"]})";
    docstore::write_document(kernels, theirs, docstore::SECTION, nullptr);
    docstore::write_document(texts, other, docstore::SECTION, nullptr);
    std::unique_ptr<Driver> first = instance("first"), second = instance("second"), third = instance("third");

    const Json opened = first->request("load_data_from_path", {odd})["value"];
    ASSERT_EQ(opened["status"], "success") << opened.dump();
    EXPECT_EQ(opened["content"], theirs);
    EXPECT_EQ(pid_in_lock(kernels), first->pid());
    EXPECT_FALSE(fs::exists(texts + ".lock"));
    expect_shut(*second, kernels);
    EXPECT_EQ(second->request("load_data_from_path", {kernels})["value"]["message"], in_use(kernels, first->pid()));
    const Json beside = third->request("load_data_from_path", {texts})["value"];
    ASSERT_EQ(beside["status"], "success") << beside.dump();
    EXPECT_EQ(beside["content"], other);
    const Json saved = first->request("save_data_to_path", {R"({"pupils": [1]})", odd})["value"];
    EXPECT_EQ(saved["status"], "success") << saved.dump();
    EXPECT_EQ(docstore::read_document(kernels), R"({"pupils": [1]})");
    EXPECT_EQ(docstore::read_document(texts), other);
    ASSERT_TRUE(third->kill_and_wait_ended()) << "the killed driver did not end";

    const Json saved_as = first->request("save_data_to_path", {R"({"pupils": [2]})", texts})["value"];
    EXPECT_EQ(saved_as["status"], "success") << saved_as.dump();
    EXPECT_EQ(docstore::read_document(texts), R"({"pupils": [2]})");
    const Json let_go = second->request("load_data_from_path", {kernels})["value"];
    EXPECT_EQ(let_go["status"], "success") << let_go.dump();
    ASSERT_TRUE(first->kill_and_wait_ended() && second->kill_and_wait_ended()) << "a killed driver did not end";

    fs::remove_all(docs / "x" / "A");
    const std::unique_ptr<Driver> fourth = instance("fourth");
    const Json no_text_folder = fourth->request("load_data_from_path", {odd})["value"];
    ASSERT_EQ(no_text_folder["status"], "success") << no_text_folder.dump();
    EXPECT_EQ(no_text_folder["content"], R"({"pupils": [1]})");
    EXPECT_EQ(pid_in_lock(kernels), fourth->pid());
}

namespace {

// A file's owner, group and mode.
struct Owned {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Owned&) const = default;
};
Owned owned(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

}  // namespace

// Two instances saving one new name beside a stale lock file, the first held up between taking the
// stale lock over and naming its own: the second is refused, never both answered "success", and
// told of no process that has ended; once the first saved, of the first. A file another program
// names meanwhile is never replaced: the save is refused as in use.
TEST_F(Locks, TwoInstancesSavingOneNewNameNeverBothSave) {
    const std::string path = (dir_ / "docs" / "New.kvsf").string();
    testsupport::write_bytes(path + ".lock",
                             platform::lock_content(pidlocktest::dead_pid(), platform::host_name()));
    std::unique_ptr<Driver> first;
    {
        const testsupport::EnvOverride stop("KALVORO_STOP_AT_WRITE_STEP", "stale lock file held");
        first = instance("first");
    }
    first->send("save_data_to_path", {R"({"pupils": [1]})", path});
    ASSERT_TRUE(first->wait_stopped()) << "the first save did not stop where it holds the stale lock";
    std::unique_ptr<Driver> second = instance("second");
    const Json refused = second->request("save_data_to_path", {R"({"pupils": [2]})", path})["value"];
    EXPECT_EQ(refused["status"], "locked") << refused.dump();
    EXPECT_EQ(refused["message"], being_taken(path));
    first->resume();
    const Json done = first->reply()["value"];
    EXPECT_EQ(done["status"], "success") << done.dump();
    EXPECT_EQ(docstore::read_document(path), R"({"pupils": [1]})");
    EXPECT_EQ(pid_in_lock(path), first->pid());
    expect_shut(*second, path);
    EXPECT_EQ(second->request("save_data_to_path", {R"({"pupils": [2]})", path})["value"]["message"],
              in_use(path, first->pid()));

    const std::string other = (dir_ / "docs" / "Other.kvsf").string();
    std::unique_ptr<Driver> third;
    {
        const testsupport::EnvOverride stop("KALVORO_STOP_AT_WRITE_STEP", "new file whole");
        third = instance("third");
    }
    third->send("save_data_to_path", {R"({"pupils": [3]})", other});
    ASSERT_TRUE(third->wait_stopped()) << "the save did not stop before it named its new file";
    testsupport::write_bytes(other, "another program's notes");
    third->resume();
    const Json in_use = third->reply()["value"];
    EXPECT_EQ(in_use["status"], "error");
    EXPECT_EQ(in_use.value("message", ""), "The file \"Other.kvsf\" could not be saved because another program is "
                                           "using it. Close that program, then save again.");
    EXPECT_EQ(testsupport::read_bytes(other), "another program's notes");
}

// A section opened while another instance holds its stale lock file to take it over: refused naming
// no process, neither one that has ended nor a live program that has the stale record's pid now (a
// `sleep`); once the taker has it, the taker is named, and once the taker is killed the file opens.
// An instance killed where its lock file is whole but not yet named leaves nothing at that name.
TEST_F(Locks, AFileWhoseStaleLockFileIsBeingTakenOverNamesNoProcessOfTheStaleRecord) {
    const pidlocktest::Sleeper sleep;
    const std::unique_ptr<Driver> second = instance("second");
    const std::pair<const char*, long long> stale_pids[] = {{"its process ended", pidlocktest::dead_pid()},
                                                            {"its pid now a sleep's", sleep.pid()}};
    int n = 0;
    for (const auto& [what, stale_pid] : stale_pids) {
        SCOPED_TRACE(what);
        const std::string path = section("Kinder T" + std::to_string(++n) + ".kvsf");
        testsupport::write_bytes(path + ".lock", platform::lock_content(stale_pid, platform::host_name()));
        std::unique_ptr<Driver> taker;
        {
            const testsupport::EnvOverride stop("KALVORO_STOP_AT_WRITE_STEP", "stale lock file held");
            taker = instance("taker " + std::to_string(n));
        }
        taker->send("load_data_from_path", {path});
        ASSERT_TRUE(taker->wait_stopped()) << "the open did not stop where it holds the stale lock file";
        const Json refused = second->request("load_data_from_path", {path})["value"];
        EXPECT_EQ(refused["status"], "locked") << refused.dump();
        EXPECT_EQ(refused["message"], being_taken(path));
        taker->resume();
        const Json taken = taker->reply()["value"];
        ASSERT_EQ(taken["status"], "success") << taken.dump();
        EXPECT_EQ(second->request("load_data_from_path", {path})["value"]["message"], in_use(path, taker->pid()));
        ASSERT_TRUE(taker->kill_and_wait_ended()) << "the killed driver did not end";
        EXPECT_EQ(second->request("load_data_from_path", {path})["value"]["status"], "success");
    }

    const std::string other = section("Kinder W.kvsf");
    {
        const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", "lock file whole");
        const std::unique_ptr<Driver> killed = instance("killed");
        killed->send("load_data_from_path", {other});
        EXPECT_EQ(killed->wait_exit(Driver::REPLY_BOUND), -1);
        EXPECT_EQ(killed->ended_by, SIGKILL) << "the open was not cut where its lock file is whole";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(other + ".lock")));
    EXPECT_EQ(second->request("load_data_from_path", {other})["value"]["status"], "success");
}

// Another computer's lock file, one that names another kernel. Held, it names that computer, on a local
// disk and on FUSE (as a share) alike: the record says where it was written. Let go, it is stale wherever
// it is: the kernel's lock decides, not the name it carries. A new name beside one no one holds is saved, and the
// clean-up of the folder at that first save removes the other.
TEST_F(Locks, AnotherComputersLockFileIsNamedWhileHeldAndStaleOnceLetGo) {
    constexpr const char* RECORD = R"({"pid": 7, "host": "lab-07", "kernel": "another boot"})";
    writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
    const std::unique_ptr<Driver> d = instance("saver");
    const std::pair<fs::path, bool> places[] = {{dir_ / "docs", false}, {stick.mount, true}};
    for (const auto& [folder, shared] : places) {
        SCOPED_TRACE(shared ? "on a stick through FUSE" : "on a local disk");
        if (shared && !stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
        // Held there: the file and its lock file, each under its holder lock.
        const std::string held = (folder / "Held.kvsf").string();
        docstore::write_document(held, CLASS, docstore::SECTION, nullptr);
        testsupport::write_bytes(held + ".lock", RECORD);
        {
            platform::Fd holds[2];
            for (int i = 0; i < 2; ++i) {
                holds[i] = platform::Fd(::open((held + (i ? ".lock" : "")).c_str(), O_RDWR | O_CLOEXEC));
                ASSERT_TRUE(platform::lock_span(holds[i].get(), platform::Span::Holder, platform::Access::Write));
            }
            const Json told = d->request("load_data_from_path", {held})["value"];
            EXPECT_EQ(told["status"], "locked") << told.dump();
            EXPECT_EQ(told["message"], "\"Held.kvsf\" is already open in Kalvoro VUV Checklist on the computer \"lab-07\".");
        }

        const std::string path = (folder / "New.kvsf").string(), lock = path + ".lock";
        testsupport::write_bytes(lock, RECORD);
        const Json saved = d->request("save_data_to_path", {CLASS, path})["value"];
        EXPECT_EQ(saved["status"], "success") << saved.dump();
        EXPECT_EQ(docstore::read_document(path), CLASS);
        EXPECT_EQ(pid_in_lock(path), d->pid());
        EXPECT_FALSE(fs::exists(held + ".lock"));
    }
}

// A lock file no one holds beside a section is stale whatever it names: the opener's own pid (in the
// old form too), another running instance of the program on this kernel, a `sleep`, a sandbox's
// record. The kernel's lock decides who holds a file; the lock file is taken over.
TEST_F(Locks, ALockFileNoOneHoldsNeverKeepsTheFileShut) {
    const std::unique_ptr<Driver> opener = instance("opener"), other = instance("other");
    ASSERT_EQ(other->started["started"], true) << other->output;
    const pidlocktest::Sleeper sleep;
    const std::optional<std::string> host = platform::host_name();
    const std::string records[] = {
        "{\"pid\": " + std::to_string(opener->pid()) + "}",
        platform::lock_content(opener->pid(), host),
        platform::lock_content(other->pid(), host),
        platform::lock_content(sleep.pid(), host),
        "{\"pid\": " + std::to_string(sleep.pid()) + ", \"host\": \"box2\"}",
    };
    int n = 0;
    for (const std::string& record : records) {
        SCOPED_TRACE(record);
        const std::string path = section("Kinder J" + std::to_string(++n) + ".kvsf"), lock = path + ".lock";
        testsupport::write_bytes(lock, record);
        const Json opened = opener->request("load_data_from_path", {path})["value"];
        EXPECT_EQ(opened["status"], "success") << opened.dump();
        EXPECT_EQ(pid_in_lock(path), opener->pid());
    }
}

// A stale lock file that another account left in a folder every account may write (sticky), which
// this account may not replace: the document's own lock decides and the lock file is left as it is,
// in either form; a new name beside one is saved, its making naming it only where the name is free.
TEST_F(Locks, AStaleLockFileThisAccountMayNotReplaceLeavesTheFileToItsOwnLock) {
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::pair<const char*, std::string> forms[] = {
        {"of this computer", platform::lock_content(pidlocktest::dead_pid(), platform::host_name())},
        {"of an earlier version, its process gone", "{\"pid\": " + std::to_string(pidlocktest::dead_pid()) + "}"},
    };
    int n = 0;
    for (const auto& [what, content] : forms) {
        SCOPED_TRACE(what);
        const std::string path = (shared / ("Kinder " + std::to_string(++n) + ".kvsf")).string();
        const std::string fresh = (shared / ("New " + std::to_string(n) + ".kvsf")).string();
        docstore::write_document(path, CLASS, docstore::SECTION, nullptr);
        ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
        for (const std::string& doc : {path, fresh}) {
            testsupport::write_bytes(doc + ".lock", content);
            ASSERT_EQ(::chown((doc + ".lock").c_str(), 1, 1), 0);
            ASSERT_EQ(::chmod((doc + ".lock").c_str(), 0644), 0);
        }
        const std::unique_ptr<Driver> d = instance("nobody " + std::to_string(n), WAYS[0]);
        EXPECT_EQ(d->request("load_data_from_path", {path})["value"]["status"], "success");
        const Json saved = d->request("save_data_to_path", {R"({"pupils": [5]})", path})["value"];
        EXPECT_EQ(saved["status"], "success") << saved.dump();
        EXPECT_EQ(docstore::read_document(path), R"({"pupils": [5]})");
        EXPECT_EQ(testsupport::read_bytes(path + ".lock"), content);
        EXPECT_EQ(owned(path + ".lock"), (Owned{1, 1, 0644}));
        const Json fresh_saved = d->request("save_data_to_path", {CLASS, fresh})["value"];
        EXPECT_EQ(fresh_saved["status"], "success") << fresh_saved.dump();
        EXPECT_EQ(docstore::read_document(fresh), CLASS);
        EXPECT_EQ(testsupport::read_bytes(fresh + ".lock"), content);
    }
}

// A reader needs no lock file: a file she may only read, one in a folder that takes no new file and
// one on a read-only drive open to be seen; each save is refused, saying why, and nothing is written
// there; the way on, Save As into a folder she may write, saves her class there.
TEST_F(Locks, AFileSheMayOnlyReadOpensAndItsSaveGoesOnInAFolderSheMayWrite) {
    const fs::path mine = dir_ / "mine";
    fs::create_directory(mine);
    ASSERT_EQ(::chown(mine.c_str(), NOBODY, NOBODY), 0);
    struct Case {
        const char* what;
        const char* folder;
        uid_t folder_owner;
        mode_t file_mode;
        bool read_only_drive;
        std::string refused;
    };
    const Case cases[] = {
        {"a file she may only read", "read-only file", NOBODY, 0444, false,
         "The file could not be saved because you do not have permission to change it. Choose another name or folder."},
        {"a folder that takes no new file", "shut folder", 0, 0666, false,
         "The file could not be saved because you do not have permission to save in that folder. Choose another "
         "folder."},
        {"a read-only drive", "read-only drive", NOBODY, 0644, true,
         "The file could not be saved because that drive is read-only. Choose another drive or folder."},
    };
    const std::string hers = R"({"pupils": ["hers"]})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir_ / c.folder, file = folder / "Kinder R.kvsf";
        fs::create_directory(folder);
        docstore::write_document(file, CLASS, docstore::SECTION, nullptr);
        ASSERT_EQ(::chown(file.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        Way way = WAYS[0];
        if (c.read_only_drive) {
            // The folder as a drive mounted read-only, in a mount namespace of the instance's own.
            way.runner = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                          "mount --bind \"" + folder.string() + "\" \"" + folder.string() + "\" && mount -o remount,ro,bind \"" +
                              folder.string() + "\" && exec " + AS_NOBODY + "\"$0\" \"$@\""};
        }
        const std::string before = testsupport::read_bytes(file);
        const std::set<std::string> names = [&] {
            std::set<std::string> out;
            for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
            return out;
        }();
        const std::unique_ptr<Driver> d = instance(std::string("reader ") + c.folder, way);
        ASSERT_EQ(d->started["started"], true) << d->output;
        const Json opened = d->request("load_data_from_path", {file.string()})["value"];
        ASSERT_EQ(opened["status"], "success") << opened.dump();
        EXPECT_EQ(opened["content"], CLASS);
        const Json refused = d->request("save_data_to_path", {hers, file.string()})["value"];
        EXPECT_EQ(refused["status"], "error");
        EXPECT_EQ(refused.value("message", ""), c.refused);
        const fs::path elsewhere = mine / (std::string(c.folder) + ".kvsf");
        d->request("driver.save_answer", {elsewhere.string()});
        const Json saved = d->request("save_file_as_dialog", {hers})["value"];
        EXPECT_EQ(saved["status"], "success") << saved.dump();
        d->close_input();
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
        EXPECT_EQ(docstore::read_document(elsewhere), hers);
        EXPECT_EQ(testsupport::read_bytes(file), before);
        std::set<std::string> after;
        for (const auto& e : fs::directory_iterator(folder)) after.insert(e.path().filename().string());
        EXPECT_EQ(after, names);
    }
}

// A colleague whose umask is 077 opens the owner's section in a folder both may write: her lock file
// is 0644 all the same, so once she is killed the owner reads it as stale, and opens and saves the
// file (the lock file, hers, is left to her; the file's own lock holds it meanwhile).
TEST_F(Locks, ALockFileMadeUnderUmask077ShutsNoOneOutOnceItsInstanceIsKilled) {
    const std::string path = section("Kinder U.kvsf");
    ASSERT_EQ(::chown(path.c_str(), 1, 1), 0);
    auto account = [&](const std::string& who, uid_t uid, const std::string& first) {
        for (const char* name : {"home", "local", "xdg"}) {
            fs::create_directories(dir_ / who / name);
            EXPECT_EQ(::chown((dir_ / who / name).c_str(), uid, uid), 0);
        }
        const std::string id = std::to_string(uid);
        return instance(who, Way{"", {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/sh",
                                      "-c", first + "exec \"$0\" \"$@\""}});
    };
    const std::unique_ptr<Driver> colleague = account("colleague", 2, "umask 077 && ");
    const Json opened_by_her = colleague->request("load_data_from_path", {path})["value"];
    ASSERT_EQ(opened_by_her["status"], "success") << opened_by_her.dump();
    EXPECT_EQ(owned(path + ".lock"), (Owned{2, 2, 0644}));
    ASSERT_TRUE(colleague->kill_and_wait_ended()) << "the killed driver did not end";
    const std::unique_ptr<Driver> owner = account("owner", 1, "");
    const Json opened = owner->request("load_data_from_path", {path})["value"];
    EXPECT_EQ(opened["status"], "success") << opened.dump();
    const Json saved = owner->request("save_data_to_path", {R"({"pupils": [7]})", path})["value"];
    EXPECT_EQ(saved["status"], "success") << saved.dump();
    EXPECT_EQ(docstore::read_document(path), R"({"pupils": [7]})");
}

// Two accounts that share a folder through a group, without the folder's setgid bit: a save the
// colleague cut short leaves a journal of the file's group and mode, which the file's owner decides;
// a journal she cannot read, and another file at the journal's name, refuse her save saying so.
TEST_F(Locks, AColleaguesCutSaveInASharedFolderIsDecidedByTheOwner) {
    constexpr gid_t STAFF = 4242;
    const fs::path folder = dir_ / "staff";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 0, STAFF), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
    const fs::path file = folder / "Kinder G.kvsf", journal = platform::journal_path(file);
    docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
    ASSERT_EQ(::chown(file.c_str(), 1, STAFF), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    fs::create_hard_link(file, folder / "Kinder G (second name).kvsf");
    // The staff's group is the colleague's in the account database the owner's instance reads.
    const logictest::AccountDatabase db(dir_.path(), {logictest::Account{"bin", 2, 2, "4242"}});
    auto as = [&](uid_t uid) {
        return Way{"", db.runner({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                  "--groups=" + std::to_string(STAFF)}), false};
    };
    auto account = [&](const std::string& who, uid_t uid) {
        for (const char* name : {"home", "local", "xdg"}) {
            fs::create_directories(dir_ / who / name);
            EXPECT_EQ(::chown((dir_ / who / name).c_str(), uid, uid), 0);
        }
        return instance(who, as(uid));
    };
    auto cut_by_colleague = [&] {
        const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", "file half written");
        const std::unique_ptr<Driver> colleague = account("colleague", 2);
        colleague->send("save_data_to_path", {NEW_CLASS, file.string()});
        EXPECT_EQ(colleague->wait_exit(std::chrono::minutes(2)), -1);
        EXPECT_EQ(colleague->ended_by, SIGKILL) << "the colleague's save was not cut short";
    };
    cut_by_colleague();
    ASSERT_TRUE(fs::exists(journal));
    EXPECT_EQ(owned(journal), (Owned{2, STAFF, 0660}));
    {
        const std::unique_ptr<Driver> owner = account("owner", 1);
        const Json opened = owner->request("load_data_from_path", {file.string()})["value"];
        ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 500);
        EXPECT_TRUE(opened["content"] == OLD_CLASS);
        EXPECT_EQ(told_in(*owner), Json::array({put_back_told("Kinder G.kvsf")}));
        EXPECT_FALSE(fs::exists(journal));
    }
    const std::string nothing = " Nothing was written. To keep your changes, choose Save As and save them in another folder.";
    const std::string unreadable = "The file \"Kinder G.kvsf\" could not be saved because what an earlier save cut "
                                   "short left beside it, \"" + journal.string() + "\", cannot be read by this account "
                                   "(Permission denied), and it may hold the only copy of the file as it was. The account "
                                   "\"bin\", which owns it, can decide it by opening \"Kinder G.kvsf\"." + nothing;
    const std::string in_the_way = "The file \"Kinder G.kvsf\" could not be saved because another file, \"" +
                                   journal.string() + "\", owned by the account \"root\", has the name this program "
                                   "gives the record it keeps beside a file while saving it. Move that file away, then "
                                   "save again." + nothing;
    const std::pair<std::string, std::function<void()>> refusals[] = {
        {unreadable, [&] {
             cut_by_colleague();
             ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
         }},
        {in_the_way, [&] {
             fs::remove(journal);
             testsupport::write_bytes(journal, "notes of another program");
         }},
    };
    for (const auto& [said, make] : refusals) {
        make();
        const std::string before = testsupport::read_bytes(file);
        const std::unique_ptr<Driver> owner = account("owner", 1);
        const Json refused = owner->request("save_data_to_path", {R"({"pupils": []})", file.string()})["value"];
        EXPECT_EQ(refused["status"], "error");
        EXPECT_EQ(refused.value("message", ""), said);
        EXPECT_EQ(testsupport::read_bytes(file), before);
    }
}
