// Lock files within one process: judging existing files, releasing, the table of held locks and
// the log lines.
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "pidlock/detail.hpp"
#include "pidlock/pidlock.hpp"
#include "platform/process.hpp"
#include "tests/pidlock/helpers.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace pidlock;
using pidlocktest::LogCapture;
using testsupport::TempDir;

namespace {

const std::string EM = "\xe2\x80\x94";

std::string own() { return std::to_string(::getpid()); }
std::string own_content() { return "{\"pid\": " + own() + "}"; }
std::string q(const fs::path& p) { return common::quoted(p.string()); }

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

// Sets a file's modification time, as a lock file written at `when` would have it.
void set_mtime(const fs::path& p, Clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A live process that started now.
std::unique_ptr<pidlocktest::Child> young_process() {
    return std::make_unique<pidlocktest::Child>([] { return std::string(); });
}

class Locks : public ::testing::Test {
protected:
    void TearDown() override { release_all(); }
    TempDir dir_;
    LogCapture log_;
    fs::path doc(const std::string& name = "class 1.kvsf") const { return dir_ / name; }
    static fs::path lock_of(const fs::path& d) { return fs::path(d.string() + ".lock"); }
    // The folder of the locks by identity, as the per-user one.
    fs::path locks() const { return dir_ / "locks"; }
    std::set<std::string> locks_held() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(locks(), ec)) names.insert(e.path().filename().string());
        return names;
    }
    // The name of the lock by identity of the file at `p` as it is now.
    static std::string identity_name(const fs::path& p) {
        const auto id = detail::file_identity(p);
        return id ? detail::identity_lock_name(*id) : std::string("(no file)");
    }
    // A section file, as a teacher's folder holds one.
    static void make_file(const fs::path& p) { testsupport::write_bytes(p, "{\"pupils\": []}"); }
    // A save by rename: a new file takes the name, with an inode of its own.
    static void save_by_rename(const fs::path& p) {
        const fs::path tmp = p.string() + ".new";
        testsupport::write_bytes(tmp, "{\"pupils\": [1]}");
        fs::rename(tmp, p);
    }
    // What another instance is told for the file by the name `p`.
    std::string elsewhere(const fs::path& p) const {
        pidlocktest::Child other([&] {
            const AcquireAnswer a = acquire(p, locks());
            release(p);
            return a.first + "|" + a.second.value_or("-");
        });
        return other.report();
    }
};

}  // namespace

TEST_F(Locks, CreatesTheLockFileAndKeepsItOnASecondAcquire) {
    EXPECT_EQ(acquire(doc(), {}), AcquireAnswer("ok", std::nullopt));
    const std::string content = testsupport::read_bytes(lock_of(doc()));
    EXPECT_EQ(content, own_content());
    EXPECT_EQ(content.size(), 9 + own().size());
    EXPECT_EQ(acquire(doc(), {}), AcquireAnswer("ok", std::nullopt));
    EXPECT_EQ(detail::held(), (std::vector<std::pair<std::string, std::string>>{
                                  {doc().string(), lock_of(doc()).string()}}));
    const std::string log = log_.text();
    const std::string line = "INFO pidlock: acquire(" + q(doc()) + "): lock created at " + q(lock_of(doc())) + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "the second acquire writes nothing";
}

TEST_F(Locks, StaleOrUnreadableLockFilesAreTakenOver) {
    const std::string dead = std::to_string(pidlocktest::dead_pid());
    struct Case {
        std::string content;
        std::string log_part;  // the line logged while judging
    };
    const std::vector<Case> cases = {
        {"{}", "INFO pidlock: acquire(P): stale lock from dead pid=0 " + EM + " removing"},
        {"{\"pid\": " + dead + "}", "stale lock from dead pid=" + dead + " " + EM + " removing"},
        {"{\"pid\": \"" + dead + "\"}", "stale lock from dead pid=" + dead + " "},
        {"{\"pid\": " + dead + ".75, \"other\": true}", "stale lock from dead pid=" + dead + " "},
        {"[]", "WARNING pidlock: acquire(P): could not read lock file " + EM},
        {"", "could not read lock file " + EM},
        {"not json at all", "could not read lock file " + EM},
        {"{\"pid\": null}", "could not read lock file " + EM},
        {"{\"pid\": \"twelve\"}", "could not read lock file " + EM},
        {"\xef\xbb\xbf{\"pid\": 1}", "could not read lock file " + EM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        testsupport::write_bytes(lock_of(doc()), c.content);
        EXPECT_EQ(acquire(doc(), {}), AcquireAnswer("ok", std::nullopt));
        EXPECT_EQ(testsupport::read_bytes(lock_of(doc())), own_content());
        std::string expected = c.log_part;
        if (auto p = expected.find("(P)"); p != std::string::npos) expected.replace(p, 3, "(" + q(doc()) + ")");
        EXPECT_NE(log_.text().find(expected), std::string::npos) << log_.text();
        release(doc());
        EXPECT_FALSE(fs::exists(lock_of(doc())));
    }
    EXPECT_NE(log_.text().find(EM + " treating as stale\n"), std::string::npos);
}

// Only a live instance of this program keeps the document: the window program or the driver, from
// whatever folder it runs, or this very program. A live process that runs another program has the
// number of a writer that ended (a lock copied from another computer, or left before a restart).
TEST_F(Locks, OnlyALiveInstanceOfThisProgramKeepsTheDocument) {
    pidlocktest::copy_sleep(dir_ / "bin" / "kalvoro-vuv");
    pidlocktest::copy_sleep(dir_ / "another folder" / "kalvoro-bridge-driver");
    // The driver calls itself otherwise: only its executable and its command name, which the
    // kernel cuts to 15 bytes, tell it.
    pidlocktest::Sleeper sleep, window(dir_ / "bin" / "kalvoro-vuv"),
        driver(dir_ / "another folder" / "kalvoro-bridge-driver", "driver");
    auto copy = young_process();
    struct Case {
        const char* what;
        pid_t pid;
        bool locked;
    };
    const std::vector<Case> cases = {
        {"a sleep", sleep.pid(), false},
        {"the window program", window.pid(), true},
        {"the driver", driver.pid(), true},
        {"another copy of this program", copy->pid(), true},
    };
    for (const Case& c : cases) {
        const std::string n = std::to_string(c.pid);
        // Its id as a number or as a text of digits.
        for (const std::string& content : {"{\"pid\": " + n + "}", "{\"pid\": \"" + n + "\"}"}) {
            SCOPED_TRACE(std::string(c.what) + " " + content);
            testsupport::write_bytes(lock_of(doc()), content);
            const std::size_t before = log_.text().size();
            if (c.locked) {
                EXPECT_EQ(who_has(doc()), "PID " + n);
                EXPECT_EQ(acquire(doc(), {}),
                          AcquireAnswer("locked", "\"class 1.kvsf\" is already open in another instance of Kalvoro "
                                                  "VUV Checklist (PID " + n + ")."));
                EXPECT_EQ(testsupport::read_bytes(lock_of(doc())), content);
                EXPECT_TRUE(detail::held().empty());
                EXPECT_NE(log_.text().find("WARNING pidlock: acquire(" + q(doc()) + "): LOCKED by pid=" + n + "\n",
                                           before),
                          std::string::npos);
                release_all();
                EXPECT_TRUE(fs::exists(lock_of(doc())));
            } else {
                EXPECT_EQ(who_has(doc()), std::nullopt);
                EXPECT_EQ(acquire(doc(), {}), AcquireAnswer("ok", std::nullopt));
                EXPECT_EQ(testsupport::read_bytes(lock_of(doc())), own_content());
                EXPECT_EQ(who_has(doc()), "PID " + own());
                EXPECT_NE(log_.text().find("INFO pidlock: acquire(" + q(doc()) + "): stale lock from pid=" + n +
                                           " of another program ('sleep') " + EM + " removing\n",
                                           before),
                          std::string::npos)
                    << log_.text();
                release_all();
                EXPECT_FALSE(fs::exists(lock_of(doc())));
            }
        }
    }
    // Another user's process, whose executable this user may not read, is told by its other names:
    // the driver by its command name alone.
    if (::geteuid() != 0) return;
    pidlocktest::Child user([&] {
        if (!testsupport::drop_privileges(dir_.path())) return std::string("could not drop rights");
        std::string out = platform::process_names(sleep.pid()).value_or(platform::ProcessNames{}).executable;
        for (pid_t pid : {sleep.pid(), driver.pid()}) {
            testsupport::write_bytes(lock_of(doc()), "{\"pid\": " + std::to_string(pid) + "}");
            const std::string holder = who_has(doc()).value_or("-");
            out += "|" + holder + "|" + acquire(doc(), {}).first;
            release_all();
        }
        return out;
    });
    EXPECT_EQ(user.report(), "|-|ok|PID " + std::to_string(driver.pid()) + "|locked");
}

TEST_F(Locks, ALockWrittenBeforeItsProcessStartedIsStale) {
    // After a crash and a restart the id in a lock file may name another, younger process; a
    // process that started after the file was written cannot be the one that wrote it.
    auto child = young_process();
    const std::string kid = std::to_string(child->pid());
    const auto born = platform::process_start_time(child->pid());
    ASSERT_TRUE(born.has_value());
    struct Case {
        std::string pid;
        Clock::time_point written;
        bool stale;
    };
    const std::vector<Case> cases = {
        {kid, *born - std::chrono::hours(3), true},
        {kid, *born - seconds(10), true},
        {own(), *platform::process_start_time(::getpid()) - std::chrono::hours(3), true},
        // A lock of before the last restart, and process 1 runs since.
        {"1", *platform::process_start_time(1) - std::chrono::hours(1), true},
        // Written after the process started: its own lock.
        {kid, Clock::now(), false},
        {own(), Clock::now(), false},
        // Start times are good to about a second: a start just after the file is not judged.
        {kid, *born - std::chrono::milliseconds(900), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid + (c.stale ? " stale" : " live"));
        const fs::path d = doc();
        testsupport::write_bytes(lock_of(d), "{\"pid\": " + c.pid + "}");
        set_mtime(lock_of(d), c.written);
        const std::string line = "INFO pidlock: acquire(" + q(d) + "): stale lock from reused pid=" + c.pid + " " + EM +
                                 " removing\n";
        const std::size_t before = log_.text().size();
        auto answer = acquire(d, {});
        const std::string logged = log_.text().substr(before);
        if (c.stale) {
            EXPECT_EQ(answer, AcquireAnswer("ok", std::nullopt));
            EXPECT_EQ(testsupport::read_bytes(lock_of(d)), own_content());
            EXPECT_NE(logged.find(line), std::string::npos) << logged;
            // Taken over, so this process gives it back.
            EXPECT_EQ(detail::held().size(), 1u);
            release_all();
            EXPECT_FALSE(fs::exists(lock_of(d)));
        } else {
            EXPECT_EQ(answer.first, c.pid == own() ? "ok" : "locked");
            EXPECT_EQ(logged.find("reused"), std::string::npos) << logged;
            EXPECT_EQ(who_has(d), "PID " + c.pid);
            release_all();
            detail::silent_remove(lock_of(d));
        }
    }
    // The judging leaves nothing beside the document.
    for (const auto& entry : fs::directory_iterator(dir_.path())) ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(Locks, CreationFailuresAnswerError) {
    fs::create_directory(lock_of(doc()));  // the lock's name is taken by a folder
    auto [status, message] = acquire(doc(), {});
    EXPECT_EQ(status, "error");
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find("File exists"), std::string::npos) << *message;
    EXPECT_TRUE(detail::held().empty());
    EXPECT_NE(log_.text().find("ERROR pidlock: acquire(" + q(doc()) + "): could not write lock " + EM + " " + *message),
              std::string::npos);

    auto missing = acquire(dir_ / "no such folder" / "a.kvsf", {});
    EXPECT_EQ(missing.first, "error");
    EXPECT_NE(missing.second.value_or("").find("No such file or directory"), std::string::npos);

    // A read-only folder, for a process without the super-user's rights.
    fs::path ro = dir_ / "ro";
    fs::create_directory(ro);
    pidlocktest::Child child([&] {
        if (!testsupport::drop_privileges(ro)) return std::string("could not drop rights");
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        auto answer = acquire(ro / "a.kvsf", {});
        return answer.first + "|" + answer.second.value_or("") + "|" + std::to_string(detail::held().size());
    });
    EXPECT_EQ(child.report(), "error|[Errno 13] Permission denied: " + q(ro / "a.kvsf.lock") + "|0");
    EXPECT_FALSE(fs::exists(ro / "a.kvsf.lock"));
}

TEST_F(Locks, ReleaseRemovesOnlyThisProcesssFile) {
    // Held by us, then taken by a live process: left in place, forgotten all the same.
    ASSERT_EQ(acquire(doc("a.kvsf"), {}).first, "ok");
    testsupport::write_bytes(lock_of(doc("a.kvsf")), "{\"pid\": 1}");
    release(doc("a.kvsf"));
    EXPECT_TRUE(fs::exists(lock_of(doc("a.kvsf"))));
    EXPECT_TRUE(detail::held().empty());

    // Never locked here, but naming us: removed.
    testsupport::write_bytes(lock_of(doc("b.kvsf")), own_content());
    release(doc("b.kvsf"));
    EXPECT_FALSE(fs::exists(lock_of(doc("b.kvsf"))));
    EXPECT_NE(log_.text().find("INFO pidlock: release(" + q(doc("b.kvsf")) + "): lock removed\n"), std::string::npos);

    // An unreadable file stays, with a warning.
    testsupport::write_bytes(lock_of(doc("c.kvsf")), "garbage");
    release(doc("c.kvsf"));
    EXPECT_TRUE(fs::exists(lock_of(doc("c.kvsf"))));
    EXPECT_NE(log_.text().find("WARNING pidlock: release(" + q(doc("c.kvsf")) + "): "), std::string::npos);

    // No lock file: nothing happens and nothing is logged.
    const std::string before = log_.text();
    release(doc("d.kvsf"));
    EXPECT_EQ(log_.text(), before);
}

TEST_F(Locks, ReleaseAllReleasesTheTableAndLogsOnce) {
    release_all();
    EXPECT_NE(log_.text().find("INFO pidlock: release_all(): all locks released\n"), std::string::npos);
    EXPECT_EQ(log_.text().find("release("), std::string::npos);

    for (const char* name : {"x.kvsf", "y.kvsf", "z.kvsf"}) ASSERT_EQ(acquire(doc(name), {}).first, "ok");
    // A lock that already named us when taken is not in the table and stays.
    testsupport::write_bytes(lock_of(doc("w.kvsf")), own_content());
    ASSERT_EQ(acquire(doc("w.kvsf"), {}).first, "ok");
    ASSERT_EQ(detail::held().size(), 3u);
    release_all();
    EXPECT_TRUE(detail::held().empty());
    for (const char* name : {"x.kvsf", "y.kvsf", "z.kvsf"}) EXPECT_FALSE(fs::exists(lock_of(doc(name)))) << name;
    EXPECT_TRUE(fs::exists(lock_of(doc("w.kvsf"))));
}

TEST_F(Locks, PathsAreMadeAbsoluteAndNormal) {
    fs::create_directories(dir_ / "a" / "b");
    const fs::path messy = dir_.path().string() + "/a//b/.././class.kvsf";
    ASSERT_EQ(acquire(messy, {}).first, "ok");
    EXPECT_TRUE(fs::exists(dir_ / "a" / "class.kvsf.lock"));
    EXPECT_EQ(detail::held().at(0).first, (dir_ / "a" / "class.kvsf").string());
    EXPECT_EQ(who_has(dir_ / "a" / "class.kvsf"), "PID " + own());

    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir_ / "a" / "b");
    auto relative = acquire("../rel.kvsf", {});
    fs::current_path(old_cwd);
    EXPECT_EQ(relative.first, "ok");
    EXPECT_TRUE(fs::exists(dir_ / "a" / "rel.kvsf.lock"));
}

TEST(PidAlive, ProbesTheSystem) {
    EXPECT_FALSE(detail::pid_alive(0));
    EXPECT_FALSE(detail::pid_alive(-5));
    EXPECT_FALSE(detail::pid_alive(pidlocktest::dead_pid()));
    EXPECT_FALSE(detail::pid_alive(1LL << 40));
    EXPECT_TRUE(detail::pid_alive(::getpid()));
    EXPECT_TRUE(detail::pid_alive(1));
    // A process we may not signal is alive all the same.
    TempDir dir;
    const pid_t parent = ::getpid();
    pidlocktest::Child child([&] {
        if (!testsupport::drop_privileges(dir.path())) return std::string("could not drop rights");
        return std::string(detail::pid_alive(parent) ? "alive" : "dead");
    });
    EXPECT_EQ(child.report(), "alive");
}

TEST(ProcessStartTime, ReadsTheSystemsRecord) {
    const auto before = Clock::now();
    auto child = young_process();
    const auto after = Clock::now();
    const auto born = platform::process_start_time(child->pid());
    ASSERT_TRUE(born.has_value());
    // The boot time is kept in whole seconds.
    EXPECT_GT(*born, before - seconds(2));
    EXPECT_LT(*born, after + seconds(2));
    const auto init = platform::process_start_time(1);
    ASSERT_TRUE(init.has_value());
    EXPECT_LE(*init, *born);
    for (long long pid : {0LL, -5LL, static_cast<long long>(pidlocktest::dead_pid()), 1LL << 40}) {
        EXPECT_EQ(platform::process_start_time(pid), std::nullopt) << pid;
    }
}

TEST(WhoHas, NamesOnlyALiveHolder) {
    TempDir dir;
    const fs::path d = dir / "doc.kvsf";
    EXPECT_EQ(who_has(d), std::nullopt);
    testsupport::write_bytes(dir / "doc.kvsf.lock", "{\"pid\": " + std::to_string(pidlocktest::dead_pid()) + "}");
    EXPECT_EQ(who_has(d), std::nullopt);
    testsupport::write_bytes(dir / "doc.kvsf.lock", "{oops");
    EXPECT_EQ(who_has(d), std::nullopt);
    testsupport::write_bytes(dir / "doc.kvsf.lock", "{\"pid\": " + own() + ".9}");
    EXPECT_EQ(who_has(d), "PID " + own());
    // This process started long after a lock file of last year: not its lock.
    set_mtime(dir / "doc.kvsf.lock", Clock::now() - std::chrono::hours(24 * 365));
    EXPECT_EQ(who_has(d), std::nullopt);
}

TEST(LockTable, ThreadsMayLockAndReleaseAtOnce) {
    TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                fs::path d = dir / ("doc" + std::to_string(t) + "-" + std::to_string(i % 5) + ".kvsf");
                acquire(d, {});
                if (i % 3 == 0) release(d);
                if (t == 0 && i % 10 == 0) release_all();
            }
        });
    }
    for (auto& th : threads) th.join();
    release_all();
    EXPECT_TRUE(detail::held().empty());
    for (const auto& entry : fs::directory_iterator(dir.path())) ADD_FAILURE() << "left behind: " << entry.path();
}

// A save by rename gives the file a new inode, and a Save As makes a file that had none when its
// lock was taken: the lock by identity moves to the file as it is, so a hard link made since is
// in use too, and nothing is left under the old identity.
TEST_F(Locks, TheLockByIdentityFollowsTheFile) {
    struct Case {
        const char* what;
        bool existed;  // the file was there when its lock was taken
    };
    const std::string in_use = "\" is already open in another instance of Kalvoro VUV Checklist (PID " + own() + ").";
    for (const Case& c : {Case{"a save by rename", true}, Case{"a save as a new file", false}}) {
        SCOPED_TRACE(c.what);
        const fs::path d = doc(std::string(c.what) + ".kvsf");
        if (c.existed) make_file(d);
        const std::string before = identity_name(d);
        ASSERT_EQ(acquire(d, locks()), AcquireAnswer("ok", std::nullopt));
        EXPECT_EQ(locks_held(), c.existed ? std::set<std::string>{before} : std::set<std::string>{});

        save_by_rename(d);
        const std::string now = identity_name(d);
        ASSERT_NE(now, before);
        follow(d);
        EXPECT_EQ(locks_held(), std::set<std::string>{now});
        EXPECT_EQ(detail::held_identity(d), locks() / now);
        const auto [owner, file] = detail::read_identity_lock(locks() / now);
        EXPECT_TRUE(detail::is_this_process(owner));
        EXPECT_EQ(file, detail::file_identity(d));
        // Followed again with nothing changed: the same lock.
        follow(d);
        EXPECT_EQ(locks_held(), std::set<std::string>{now});

        fs::create_directories(dir_ / "desktop");
        const fs::path link = dir_ / "desktop" / (std::string(c.what) + " copy.kvsf");
        fs::create_hard_link(d, link);
        EXPECT_EQ(elsewhere(link), "locked|\"" + link.filename().string() + in_use);
        EXPECT_FALSE(fs::exists(lock_of(link)));

        release(d);
        EXPECT_EQ(locks_held(), std::set<std::string>{});
        EXPECT_EQ(elsewhere(link), "ok|-");
    }
    EXPECT_NE(log_.text().find("): lock by identity now at "), std::string::npos) << log_.text();
}

// The lock by identity goes with the file's last name held here, whatever its inode is by then.
TEST_F(Locks, ReleaseFreesTheIdentityThatWasLockedAndReleaseAllLeavesNone) {
    fs::create_directories(dir_ / "desktop");
    const fs::path a = doc("a.kvsf"), a2 = dir_ / "desktop" / "a.kvsf", b = doc("b.kvsf"), c = doc("c.kvsf");
    make_file(a);
    fs::create_hard_link(a, a2);
    make_file(b);
    make_file(c);
    const std::string identity_a = identity_name(a);
    ASSERT_EQ(acquire(a, locks()).first, "ok");
    ASSERT_EQ(acquire(a2, locks()).first, "ok");
    ASSERT_EQ(acquire(b, locks()).first, "ok");
    ASSERT_EQ(acquire(c, locks()).first, "ok");
    ASSERT_EQ(acquire(doc("new.kvsf"), locks()).first, "ok");
    EXPECT_EQ(locks_held(), (std::set<std::string>{identity_a, identity_name(b), identity_name(c)}));
    EXPECT_EQ(detail::held_identity(a), detail::held_identity(a2));

    // Another program saved b by rename since: its lock is still the one that was taken.
    const std::string identity_b = identity_name(b);
    save_by_rename(b);
    release(b);
    EXPECT_EQ(locks_held(), (std::set<std::string>{identity_a, identity_name(c)}));

    // One name of a goes; the other keeps the file in use.
    release(a);
    EXPECT_EQ(locks_held(), (std::set<std::string>{identity_a, identity_name(c)}));
    EXPECT_EQ(elsewhere(a).substr(0, 7), "locked|");

    // Saved since: c by rename, the new file made.
    save_by_rename(c);
    follow(c);
    make_file(doc("new.kvsf"));
    follow(doc("new.kvsf"));
    EXPECT_EQ(locks_held().size(), 3u);
    release_all();
    EXPECT_EQ(locks_held(), std::set<std::string>{});
    EXPECT_TRUE(detail::held().empty());
}

// Only another instance that runs, holding that very file, keeps a file closed by its identity:
// a lock whose process or file cannot be proved is stale and taken over. Locks of earlier versions,
// which name the file system by its device alone and are named after it, are read as well.
TEST_F(Locks, ALockByIdentityThatCannotProveItsProcessOrItsFileIsStale) {
    auto child = young_process();
    const fs::path d = doc();
    make_file(d);
    const auto file = detail::file_identity(d);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->birth_ns || file->generation) << "the file system tells neither birth nor generation";
    const detail::Owner live = detail::owner_of(child->pid());
    ASSERT_TRUE(live.start && live.boot && live.pid_namespace) << "the system does not tell a process apart";
    auto with = [&](auto change) {
        detail::Owner o = live;
        detail::FileIdentity f = *file;
        change(o, f);
        return detail::identity_content(o, f);
    };
    // As an earlier version wrote it: no file system, no name.
    auto earlier = [&](auto change) {
        common::Json j = common::parse_json(with(change));
        j.erase("file_system");
        j.erase("name");
        return common::dump_json(j);
    };
    const fs::path identity = locks() / detail::identity_lock_name(*file);
    const fs::path by_device = locks() / (std::to_string(file->device) + "-" + std::to_string(file->inode) + ".lock");
    struct Case {
        const char* what;
        std::string content;
        bool locked;
        fs::path at;
    };
    const std::vector<Case> cases = {
        {"another instance that runs", with([](auto&, auto&) {}), true, {}},
        {"a process that had the same id", with([](detail::Owner& o, auto&) { *o.start += 1; }), false, {}},
        {"a process of another boot",
         with([](detail::Owner& o, auto&) { o.boot = "00000000-0000-0000-0000-000000000000"; }), false, {}},
        {"a process of another pid namespace", with([](detail::Owner& o, auto&) { *o.pid_namespace += 1; }), false, {}},
        {"a process that cannot be told apart", with([](detail::Owner& o, auto&) { o.start.reset(); }), false, {}},
        {"an earlier file with the same inode number",
         with([](auto&, detail::FileIdentity& f) {
             if (f.birth_ns) *f.birth_ns -= 1000000000;
             if (f.generation) *f.generation += 1;
         }),
         false, {}},
        {"the lock of an earlier version", "{\"pid\": " + std::to_string(child->pid()) + "}", false, {}},
        {"a dead process", with([](detail::Owner& o, auto&) { o.pid = pidlocktest::dead_pid(); }), false, {}},
        {"an earlier version's lock of another instance that runs", earlier([](auto&, auto&) {}), true, by_device},
        {"an earlier version's lock of a dead process",
         earlier([](detail::Owner& o, auto&) { o.pid = pidlocktest::dead_pid(); }), false, by_device},
        {"an earlier version's lock of an earlier file with the same inode number",
         earlier([](auto&, detail::FileIdentity& f) {
             if (f.birth_ns) *f.birth_ns -= 1000000000;
             if (f.generation) *f.generation += 1;
         }),
         false, by_device},
    };
    fs::create_directories(locks());
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        if (c.at.empty()) c.at = identity;
        testsupport::write_bytes(c.at, c.content);
        const AcquireAnswer answer = acquire(d, locks());
        if (c.locked) {
            EXPECT_EQ(answer, AcquireAnswer("locked", "\"class 1.kvsf\" is already open in another instance of Kalvoro "
                                                      "VUV Checklist (PID " + std::to_string(child->pid()) + ")."));
            EXPECT_EQ(testsupport::read_bytes(c.at), c.content);
            EXPECT_FALSE(fs::exists(lock_of(d)));
            fs::remove(c.at);
        } else {
            EXPECT_EQ(answer, AcquireAnswer("ok", std::nullopt));
            EXPECT_TRUE(detail::is_this_process(detail::read_identity_lock(identity).first));
            release(d);
            EXPECT_EQ(locks_held(), std::set<std::string>{});
        }
    }
    EXPECT_NE(log_.text().find("stale lock by identity from pid=" + std::to_string(child->pid()) + " " + EM + " removing"),
              std::string::npos)
        << log_.text();
}

TEST(ProcessRecord, TellsTheBootTheNamespaceAndTheExactStart) {
    auto child = young_process();
    const auto ticks = platform::process_start_ticks(child->pid());
    ASSERT_TRUE(ticks.has_value());
    EXPECT_LE(platform::process_start_ticks(1), ticks);
    EXPECT_LE(platform::process_start_ticks(::getpid()), ticks);
    EXPECT_EQ(platform::process_start_ticks(pidlocktest::dead_pid()), std::nullopt);
    const auto boot = platform::boot_id();
    ASSERT_TRUE(boot.has_value());
    EXPECT_EQ(boot->size(), 36u) << *boot;
    EXPECT_TRUE(platform::pid_namespace().has_value());
    // A child of this process is of its boot and namespace, and runs; once it ends it does not.
    const detail::Owner o = detail::owner_of(child->pid());
    EXPECT_TRUE(detail::runs(o));
    EXPECT_FALSE(detail::is_this_process(o));
    EXPECT_TRUE(detail::is_this_process(detail::owner_of(::getpid())));
    child->kill();
    EXPECT_FALSE(detail::runs(o));
}
