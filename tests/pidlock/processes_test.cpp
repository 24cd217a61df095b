// Lock files between real processes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "pidlock/detail.hpp"
#include "pidlock/pidlock.hpp"
#include "platform/process.hpp"
#include "tests/pidlock/helpers.hpp"
#include "tests/platform/writes.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace pidlock;
using pidlocktest::Child;
using pidlocktest::LogCapture;
using testsupport::TempDir;

namespace {

std::string answer_text(const AcquireAnswer& a) { return a.first + "|" + a.second.value_or("-"); }

// The lock file content of the live process `pid`.
std::string own_content(long long pid) { return detail::lock_content(detail::owner_of(pid)); }

// Keeps the lock lines out of the test output.
class LockProcesses : public ::testing::Test {
protected:
    LogCapture log_;
};

}  // namespace

TEST_F(LockProcesses, ASecondProcessFindsTheDocumentLocked) {
    TempDir dir;
    const fs::path doc = dir / "Section Rosal.kvsf";
    ASSERT_EQ(acquire(doc, {}).first, "ok");
    Child other([&] { return answer_text(acquire(doc, {})) + "|" + who_has(doc).value_or("-"); });
    const std::string me = std::to_string(::getpid());
    EXPECT_EQ(other.report(), "locked|\"Section Rosal.kvsf\" is already open in another instance of Kalvoro VUV "
                              "Checklist (PID " + me + ").|PID " + me);
    other.finish();
    EXPECT_EQ(testsupport::read_bytes(dir / "Section Rosal.kvsf.lock"), own_content(::getpid()));
    release_all();
    EXPECT_FALSE(fs::exists(dir / "Section Rosal.kvsf.lock"));
}

TEST_F(LockProcesses, AFileReachedThroughALinkHasTheLockOfTheFileItself) {
    // A class file on a shared drive, opened through a link on the desktop and by its own path.
    TempDir dir;
    fs::create_directory(dir / "desktop");
    fs::create_directory(dir / "share");
    const fs::path real = dir / "share" / "5A.kvsf", link = dir / "desktop" / "Class 5A.kvsf";
    testsupport::write_bytes(real, "{}");
    fs::create_symlink("../share/5A.kvsf", link);
    const fs::path lock = dir / "share" / "5A.kvsf.lock";
    const std::string me = std::to_string(::getpid());
    const std::string in_use = "\" is already open in another instance of Kalvoro VUV Checklist (PID " + me + ").";

    ASSERT_EQ(acquire(link, {}), AcquireAnswer("ok", std::nullopt));
    EXPECT_EQ(testsupport::read_bytes(lock), own_content(::getpid()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "desktop" / "Class 5A.kvsf.lock")));
    // Another instance finds it in use by either path, named as it was asked for.
    Child other([&] {
        return answer_text(acquire(real, {})) + "|" + answer_text(acquire(link, {})) + "|" + who_has(real).value_or("-");
    });
    EXPECT_EQ(other.report(), "locked|\"5A.kvsf" + in_use + "|locked|\"Class 5A.kvsf" + in_use + "|PID " + me);
    other.finish();

    // Released by the other path, and by the link when taken by the file's own path.
    release(real);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(detail::held().empty());
    ASSERT_EQ(acquire(real, {}).first, "ok");
    release(link);
    EXPECT_FALSE(fs::exists(lock));
    ASSERT_EQ(acquire(link, {}).first, "ok");
    release_all();
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
}

TEST_F(LockProcesses, ALockThatCannotBeWrittenLeavesNoFile) {
    // A disk that takes no more bytes: the file-size limit fails the write as a full disk does.
    TempDir dir;
    const fs::path doc = dir / "doc.kvsf";
    Child child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit none{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return std::string("no file-size limit");
        return answer_text(acquire(doc, {})) + "|" + std::to_string(detail::held().size());
    });
    EXPECT_EQ(child.report(),
              "error|[Errno 27] File too large: " + common::quoted((dir / "doc.kvsf.lock").string()) + "|0");
    child.finish();
    EXPECT_TRUE(fs::is_empty(dir.path())) << "left behind: " << fs::directory_iterator(dir.path())->path();
    // The next lock of the document is taken as usual.
    EXPECT_EQ(acquire(doc, {}), AcquireAnswer("ok", std::nullopt));
    release_all();
}

TEST_F(LockProcesses, TheLockOfAKilledProcessIsTakenOver) {
    TempDir dir;
    const fs::path doc = dir / "doc.kvsf";
    Child holder([&] { return acquire(doc, {}).first; });
    ASSERT_EQ(holder.report(), "ok");
    EXPECT_EQ(acquire(doc, {}).first, "locked");
    holder.kill();
    EXPECT_EQ(acquire(doc, {}), AcquireAnswer("ok", std::nullopt));
    EXPECT_EQ(testsupport::read_bytes(dir / "doc.kvsf.lock"), own_content(::getpid()));
    release_all();
}

TEST_F(LockProcesses, OfTwentyProcessesRacingForAStaleLockExactlyOneWins) {
    constexpr int kProcesses = 20;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const fs::path doc = dir / "doc.kvsf";
        testsupport::write_bytes(dir / "doc.kvsf.lock", own_content(pidlocktest::dead_pid()));
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<std::unique_ptr<Child>> children;
        for (int i = 0; i < kProcesses; ++i) {
            children.push_back(std::make_unique<Child>([&] {
                ::close(start[1]);
                char c;
                while (::read(start[0], &c, 1) > 0) {  // all start together once the pipe closes
                }
                return acquire(doc, {}).first + " " + std::to_string(::getpid());
            }));
        }
        ::close(start[0]);
        ::close(start[1]);
        int winners = 0;
        std::string winner;
        for (auto& child : children) {
            std::string report = child->report();
            std::string status = report.substr(0, report.find(' '));
            EXPECT_TRUE(status == "ok" || status == "locked" || status == "error") << report;
            if (status == "ok") {
                ++winners;
                winner = report.substr(report.find(' ') + 1);
            }
        }
        EXPECT_EQ(winners, 1);
        EXPECT_EQ(testsupport::read_bytes(dir / "doc.kvsf.lock"), own_content(std::stoll(winner)));
        for (auto& child : children) child->finish();
    }
}

TEST_F(LockProcesses, ReleaseAllRemovesOnlyThisProcesssFiles) {
    TempDir dir;
    ASSERT_EQ(acquire(dir / "mine-1.kvsf", {}).first, "ok");
    ASSERT_EQ(acquire(dir / "mine-2.kvsf", {}).first, "ok");
    ASSERT_EQ(acquire(dir / "taken.kvsf", {}).first, "ok");
    Child other([&] {
        // Takes a document of its own, and one of ours as if our lock had gone stale.
        detail::silent_remove(dir / "taken.kvsf.lock");
        return acquire(dir / "theirs.kvsf", {}).first + acquire(dir / "taken.kvsf", {}).first;
    });
    ASSERT_EQ(other.report(), "okok");
    release_all();
    EXPECT_FALSE(fs::exists(dir / "mine-1.kvsf.lock"));
    EXPECT_FALSE(fs::exists(dir / "mine-2.kvsf.lock"));
    EXPECT_EQ(testsupport::read_bytes(dir / "theirs.kvsf.lock"), own_content(other.pid()));
    EXPECT_EQ(testsupport::read_bytes(dir / "taken.kvsf.lock"), own_content(other.pid()));
    other.finish();
}

// A class file with a second hard link in another folder (a teacher's copy on the desktop that is
// the same file): open by one name, it is in use by the other, across instances.
TEST_F(LockProcesses, AFileIsInUseByEveryNameOfIt) {
    TempDir dir;
    fs::create_directory(dir / "share");
    fs::create_directory(dir / "desktop");
    const fs::path real = dir / "share" / "5A.kvsf", other = dir / "desktop" / "Class 5A.kvsf";
    testsupport::write_bytes(real, "{}");
    fs::create_hard_link(real, other);
    const fs::path locks = dir / "locks";
    const std::string me = std::to_string(::getpid());

    ASSERT_EQ(acquire(real, locks), AcquireAnswer("ok", std::nullopt));
    Child elsewhere([&] { return answer_text(acquire(other, locks)); });
    EXPECT_EQ(elsewhere.report(), "locked|\"Class 5A.kvsf\" is already open in another instance of Kalvoro VUV "
                                  "Checklist (PID " + me + ").");
    elsewhere.finish();
    EXPECT_FALSE(fs::exists(dir / "desktop" / "Class 5A.kvsf.lock"));

    // This instance may hold both names; the file stays in use until the last one goes.
    ASSERT_EQ(acquire(other, locks).first, "ok");
    release(real);
    Child while_one_name([&] { return acquire(real, locks).first; });
    EXPECT_EQ(while_one_name.report(), "locked");
    while_one_name.finish();
    release(other);
    Child after([&] {
        const std::string answer = acquire(real, locks).first;
        release_all();
        return answer;
    });
    EXPECT_EQ(after.report(), "ok");
    after.finish();
    EXPECT_TRUE(fs::is_empty(dir / "locks"));
    // The locks of an instance that was killed are taken over.
    Child killed([&] { return acquire(real, locks).first; });
    EXPECT_EQ(killed.report(), "ok");
    killed.kill();
    EXPECT_FALSE(fs::is_empty(dir / "locks"));
    EXPECT_EQ(acquire(other, locks).first, "ok");
    release_all();
    EXPECT_TRUE(fs::is_empty(dir / "locks"));
}

// Locks by identity on file systems of their own: a stick attached again through another device, a
// copy of a whole file system mounted beside its original, and an exFAT stick whose file numbers
// come anew with each mount.
class LocksOnDisks : public LockProcesses {
protected:
    TempDir dir_;
    fs::path locks() const { return dir_ / "locks"; }
    std::set<std::string> locks_held() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(locks(), ec)) names.insert(e.path().filename().string());
        return names;
    }
    // What another instance is told for the file by the name `p`; it lets the file go at once.
    std::string elsewhere(const fs::path& p) const {
        Child other([&] {
            const std::string answer = answer_text(acquire(p, locks()));
            release(p);
            return answer;
        });
        return other.report();
    }
    std::string in_use(const fs::path& p) const {
        return "locked|\"" + p.filename().string() + "\" is already open in another instance of Kalvoro VUV Checklist "
                                                     "(PID " + std::to_string(::getpid()) + ").";
    }
    // A class file and a second hard link of it, as a teacher's stick holds them.
    static void make_files(const writes::LoopDisk& disk) {
        testsupport::write_bytes(disk.mount / "5A.kvsf", "{\"pupils\": []}");
        fs::create_hard_link(disk.mount / "5A.kvsf", disk.mount / "5A link.kvsf");
    }
};

TEST_F(LocksOnDisks, AStickAttachedAgainThroughAnotherDeviceIsTheSameFileSystem) {
    writes::LoopDisk stick(writes::LoopDisk::Kind::Ext4);
    if (!stick.mounted) GTEST_SKIP() << "no ext4 stick to make: " << stick.why;
    make_files(stick);
    const fs::path file = stick.mount / "5A.kvsf", link = stick.mount / "5A link.kvsf";
    const auto before = detail::file_identity(file);
    ASSERT_TRUE(before.has_value());
    ASSERT_FALSE(before->file_system.empty()) << "ext4 carries no id here";
    ASSERT_EQ(acquire(file, locks()), AcquireAnswer("ok", std::nullopt));
    ASSERT_TRUE(stick.attach_again()) << stick.why;
    const auto now = detail::file_identity(link);
    ASSERT_TRUE(now.has_value());
    ASSERT_NE(now->device, before->device) << "attached again through the same device number: the case proves nothing";
    EXPECT_EQ(elsewhere(link), in_use(link));
    release_all();
    EXPECT_EQ(locks_held(), std::set<std::string>{});
    EXPECT_EQ(elsewhere(link), "ok|-");
}

TEST_F(LocksOnDisks, ACopyOfAFileSystemMountedBesideItIsAnotherFileSystem) {
    writes::LoopDisk original(writes::LoopDisk::Kind::Ext4);
    if (!original.mounted) GTEST_SKIP() << "no ext4 stick to make: " << original.why;
    make_files(original);
    ASSERT_EQ(testsupport::run_command("timeout 60 sync -f " + testsupport::shell_quote(original.mount.string())).exit_code,
              0)
        << "sync -f failed";
    writes::LoopDisk copy(writes::LoopDisk::Kind::Ext4, original.image);
    if (!copy.mounted) GTEST_SKIP() << "the copy could not be mounted: " << copy.why;
    const fs::path file = original.mount / "5A.kvsf", link = original.mount / "5A link.kvsf";
    const fs::path copied = copy.mount / "5A.kvsf", copied_link = copy.mount / "5A link.kvsf";
    // Only the device the file system is attached through tells the two files apart.
    auto a = detail::file_identity(file), b = detail::file_identity(copied);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->device, b->device);
    b->device = a->device;
    ASSERT_EQ(a, b);

    ASSERT_EQ(acquire(file, locks()), AcquireAnswer("ok", std::nullopt));
    EXPECT_EQ(elsewhere(copied_link), "ok|-");
    // Opening the copy left the original's lock, and a copy's file held here is found by its
    // other name too.
    EXPECT_EQ(elsewhere(link), in_use(link));
    ASSERT_EQ(acquire(copied, locks()), AcquireAnswer("ok", std::nullopt));
    EXPECT_EQ(elsewhere(copied_link), in_use(copied_link));
    EXPECT_EQ(locks_held().size(), 2u);
    release(file);
    EXPECT_EQ(elsewhere(link), "ok|-");
    EXPECT_EQ(elsewhere(copied_link), in_use(copied_link));
    release_all();
    EXPECT_EQ(locks_held(), std::set<std::string>{});
}

// exFAT keeps neither birth times nor generations, and its file numbers are given anew at each mount:
// after the stick is put back, another file may have the number the held one had. The lock by
// identity then holds for the name it was taken through only.
TEST_F(LocksOnDisks, OnAStickThatTellsFilesApartByNothingButTheirNumberALockByIdentityHoldsForItsNameOnly) {
    writes::LoopDisk stick(writes::LoopDisk::Kind::Exfat);
    if (!stick.mounted) GTEST_SKIP() << "no exFAT stick to make: " << stick.why;
    const fs::path p = stick.mount / "P.kvsf", q = stick.mount / "Q.kvsf";
    testsupport::write_bytes(p, "{\"pupils\": []}");
    const auto held = detail::file_identity(p);
    ASSERT_TRUE(held.has_value());
    if (held->birth_ns || held->generation) GTEST_SKIP() << "the exFAT driver here tells files apart by more";
    ASSERT_EQ(acquire(p, locks()), AcquireAnswer("ok", std::nullopt));
    testsupport::write_bytes(q, "{\"pupils\": [1]}");
    // Through the name it was taken by, the lock by identity holds even without the lock beside.
    const fs::path beside = stick.mount / "P.kvsf.lock", aside = dir_ / "P.kvsf.lock";
    fs::copy_file(beside, aside);
    fs::remove(beside);
    EXPECT_EQ(elsewhere(p), in_use(p));
    fs::copy_file(aside, beside);

    ASSERT_TRUE(stick.mount_again()) << stick.why;
    // Q is looked at first on the new mount, so it takes the first number given, as P did.
    const auto now = detail::file_identity(q);
    ASSERT_TRUE(now.has_value());
    const bool reused = now->device == held->device && now->inode == held->inode;
    EXPECT_EQ(elsewhere(q), "ok|-");
    // P keeps its lock beside it, and the lock by identity of P stays for this instance.
    EXPECT_EQ(elsewhere(p), in_use(p));
    EXPECT_EQ(locks_held(), std::set<std::string>{detail::identity_lock_name(*held)});
    release_all();
    EXPECT_EQ(locks_held(), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(beside));
    if (!reused) {
        GTEST_SKIP() << "the exFAT driver here gave Q another number than P had (" << now->inode << " for "
                     << held->inode << "), so the lock of P never named Q: the case is weaker";
    }
}

// A lock of an earlier version tells only the id. Left on a disk before a restart, it names a
// process that started after the lock file was last changed, whatever program that is: that one
// cannot have written it, and the lock is taken over. One changed after its process started keeps
// the file.
TEST_F(LocksOnDisks, AnEarlierVersionsLockIsStaleWhereItsIdRunsAProcessThatStartedAfterIt) {
    writes::LoopDisk disk(writes::LoopDisk::Kind::Ext4);
    if (!disk.mounted) GTEST_SKIP() << "no ext4 disk to make: " << disk.why;
    if (!fs::exists("/usr/sbin/debugfs")) GTEST_SKIP() << "no debugfs to set a change time";
    pidlocktest::Sleeper sleep;
    const std::string n = std::to_string(sleep.pid());
    const fs::path doc = disk.mount / "5A.kvsf", lock = disk.mount / "5A.kvsf.lock";
    const auto started = platform::process_start_time(sleep.pid());
    ASSERT_TRUE(started.has_value());
    const long long at = std::chrono::duration_cast<std::chrono::seconds>(started->time_since_epoch()).count();
    struct Case {
        const char* what;
        long long changed;  // seconds since the epoch; 0: as written now
        bool stale;
    };
    for (const Case& c : {Case{"changed an hour before its process started", at - 3600, true},
                          Case{"written after its process started", 0, false}}) {
        SCOPED_TRACE(c.what);
        testsupport::write_bytes(lock, "{\"pid\": " + n + "}");
        if (c.changed != 0) {
            ASSERT_TRUE(disk.set_change_time("/5A.kvsf.lock", c.changed)) << disk.why;
        }
        const std::size_t before = log_.text().size();
        const AcquireAnswer answer = acquire(doc, {});
        if (c.stale) {
            EXPECT_EQ(answer, AcquireAnswer("ok", std::nullopt));
            EXPECT_EQ(testsupport::read_bytes(lock), own_content(::getpid()));
            EXPECT_NE(log_.text().find("): stale lock from reused pid=" + n + " ", before), std::string::npos)
                << log_.text().substr(before);
        } else {
            // Nothing proves it an instance: it is named as the system shows it.
            EXPECT_EQ(answer, AcquireAnswer("locked", "\"5A.kvsf\" may be open in process " + n + " (\"sleep\") on this "
                                                      "computer, which its lock names. If it is no longer open there, "
                                                      "delete the file \"" + lock.string() + "\", then open \"5A.kvsf\" again."));
            EXPECT_EQ(who_has(doc), "PID " + n);
        }
        release_all();
        detail::silent_remove(lock);
    }
    // Judging leaves nothing beside the document.
    for (const auto& entry : fs::directory_iterator(disk.mount)) {
        if (entry.path().filename() != "lost+found") ADD_FAILURE() << "left behind: " << entry.path();
    }
}

// A lock of another boot of a computer with this identity and name is of an earlier boot of this
// one only where it was last changed before this boot began; one changed since is another
// computer's, copied from the same image, and keeps the file shut.
TEST_F(LocksOnDisks, AnotherBootsLockIsStaleOnlyWhereItWasChangedBeforeThisBoot) {
    writes::LoopDisk disk(writes::LoopDisk::Kind::Ext4);
    if (!disk.mounted) GTEST_SKIP() << "no ext4 disk to make: " << disk.why;
    if (!fs::exists("/usr/sbin/debugfs")) GTEST_SKIP() << "no debugfs to set a change time";
    const fs::path doc = disk.mount / "5B.kvsf", lock = disk.mount / "5B.kvsf.lock";
    const std::string stat = testsupport::read_bytes("/proc/stat");
    const long long boot = std::stoll(stat.substr(stat.find("\nbtime ") + 7));
    detail::Owner clone = detail::owner_of(::getpid());
    clone.boot = "00000000-0000-0000-0000-000000000000";
    clone.pid = 4242;
    struct Case {
        const char* what;
        long long changed;  // seconds since the epoch; 0: as written now
        bool stale;
    };
    for (const Case& c : {Case{"changed an hour before this boot", boot - 3600, true},
                          Case{"changed since this boot began", boot + 60, false},
                          Case{"written now", 0, false}}) {
        SCOPED_TRACE(c.what);
        testsupport::write_bytes(lock, detail::lock_content(clone));
        if (c.changed != 0) {
            ASSERT_TRUE(disk.set_change_time("/5B.kvsf.lock", c.changed)) << disk.why;
        }
        const std::size_t before = log_.text().size();
        const AcquireAnswer answer = acquire(doc, {});
        if (c.stale) {
            EXPECT_EQ(answer, AcquireAnswer("ok", std::nullopt));
            EXPECT_NE(log_.text().find("): stale lock from pid=4242 of an earlier boot ", before), std::string::npos)
                << log_.text().substr(before);
        } else {
            EXPECT_EQ(answer, AcquireAnswer("locked", "\"5B.kvsf\" is already open in Kalvoro VUV Checklist on another "
                                                      "computer. If it is no longer open there, delete the file \"" +
                                                          lock.string() + "\", then open \"5B.kvsf\" again."));
            EXPECT_EQ(testsupport::read_bytes(lock), detail::lock_content(clone));
        }
        release_all();
        detail::silent_remove(lock);
    }
}

// Measuring the file system's clock makes a file beside the lock; a process killed at any moment
// of it leaves nothing there, and a probe an earlier version left under its id blocks nothing.
TEST_F(LocksOnDisks, TheClockProbeLeavesNothingWhereverItsProcessIsKilled) {
    writes::LoopDisk disk(writes::LoopDisk::Kind::Ext4);
    if (!disk.mounted) GTEST_SKIP() << "no ext4 disk to make: " << disk.why;
    if (!fs::exists("/usr/sbin/debugfs")) GTEST_SKIP() << "no debugfs to set a change time";
    pidlocktest::Sleeper sleep;
    const fs::path lock = disk.mount / "5C.kvsf.lock";
    testsupport::write_bytes(lock, "{\"pid\": " + std::to_string(sleep.pid()) + "}");
    const auto started = platform::process_start_time(sleep.pid());
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(disk.set_change_time("/5C.kvsf.lock",
                                     std::chrono::duration_cast<std::chrono::seconds>(started->time_since_epoch()).count() -
                                         3600))
        << disk.why;
    // Judged again and again, each judgement told through a pipe, and killed after the n-th.
    for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        int told[2];
        ASSERT_EQ(::pipe(told), 0);
        const pid_t judge = ::fork();
        if (judge == 0) {
            ::close(told[0]);
            for (;;) {
                const char proven = detail::started_after(sleep.pid(), lock) ? 'y' : 'n';
                if (::write(told[1], &proven, 1) != 1) ::_exit(1);
            }
        }
        ::close(told[1]);
        std::string heard;
        char c;
        while (static_cast<int>(heard.size()) < n % 7 + 1 && ::read(told[0], &c, 1) == 1) heard += c;
        ::kill(judge, SIGKILL);
        ::waitpid(judge, nullptr, 0);
        ::close(told[0]);
        EXPECT_EQ(heard, std::string(static_cast<std::size_t>(n % 7 + 1), 'y'));
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(disk.mount)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"lost+found", "5C.kvsf.lock"}));
    }
    testsupport::write_bytes(disk.mount / ("5C.kvsf.lock." + std::to_string(::getpid()) + "-0.probe"), "");
    EXPECT_TRUE(detail::started_after(sleep.pid(), lock));
}

// Another program that keeps the document's folder locked past the bound stops the lock: nothing
// is judged or written, and the answer says why.
TEST_F(LockProcesses, AFolderAnotherProgramKeepsLockedStopsTheLock) {
    testsupport::TempDir dir_;
    const fs::path doc = dir_ / "5D.kvsf";
    const std::string stale = "{\"pid\": " + std::to_string(pidlocktest::dead_pid()) + "}";
    testsupport::write_bytes(doc.string() + ".lock", stale);
    const int other = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    pidlocktest::Child refused([&] {
        const AcquireAnswer a = acquire(doc, {});
        return a.first + "|" + a.second.value_or("-");
    });
    EXPECT_EQ(refused.report(), "locked|\"5D.kvsf\" cannot be opened or saved now: another program keeps the folder \"" +
                                    dir_.path().string() + "\" locked. Try again in a moment.");
    EXPECT_EQ(testsupport::read_bytes(doc.string() + ".lock"), stale) << "judged all the same";
    refused.finish();  // its copy of the folder's descriptor holds the lock too
    ::close(other);
    EXPECT_EQ(acquire(doc, {}), AcquireAnswer("ok", std::nullopt));
    release(doc);
}
