// Lock files within one process: judging existing files, releasing, the table of held locks and
// the log lines.
#include <chrono>
#include <filesystem>
#include <memory>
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
};

}  // namespace

TEST_F(Locks, CreatesTheLockFileAndKeepsItOnASecondAcquire) {
    EXPECT_EQ(acquire(doc()), AcquireAnswer("ok", std::nullopt));
    const std::string content = testsupport::read_bytes(lock_of(doc()));
    EXPECT_EQ(content, own_content());
    EXPECT_EQ(content.size(), 9 + own().size());
    EXPECT_EQ(acquire(doc()), AcquireAnswer("ok", std::nullopt));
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
        EXPECT_EQ(acquire(doc()), AcquireAnswer("ok", std::nullopt));
        EXPECT_EQ(testsupport::read_bytes(lock_of(doc())), own_content());
        std::string expected = c.log_part;
        if (auto p = expected.find("(P)"); p != std::string::npos) expected.replace(p, 3, "(" + q(doc()) + ")");
        EXPECT_NE(log_.text().find(expected), std::string::npos) << log_.text();
        release(doc());
        EXPECT_FALSE(fs::exists(lock_of(doc())));
    }
    EXPECT_NE(log_.text().find(EM + " treating as stale\n"), std::string::npos);
}

TEST_F(Locks, ALiveOwnerKeepsTheDocument) {
    // Process 1 always runs; its id as a number or as a text of digits.
    for (const std::string content : {"{\"pid\": 1}", "{\"pid\": \"1\"}"}) {
        testsupport::write_bytes(lock_of(doc()), content);
        EXPECT_EQ(acquire(doc()),
                  AcquireAnswer("locked", "\"class 1.kvsf\" is already open in another instance of Kalvoro VUV "
                                          "Checklist (PID 1)."));
        EXPECT_EQ(testsupport::read_bytes(lock_of(doc())), content);
        EXPECT_TRUE(detail::held().empty());
        EXPECT_EQ(who_has(doc()), "PID 1");
    }
    EXPECT_NE(log_.text().find("WARNING pidlock: acquire(" + q(doc()) + "): LOCKED by pid=1\n"), std::string::npos);
    release_all();
    EXPECT_TRUE(fs::exists(lock_of(doc())));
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
        {"1", Clock::now(), false},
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
        auto answer = acquire(d);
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
    auto [status, message] = acquire(doc());
    EXPECT_EQ(status, "error");
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find("File exists"), std::string::npos) << *message;
    EXPECT_TRUE(detail::held().empty());
    EXPECT_NE(log_.text().find("ERROR pidlock: acquire(" + q(doc()) + "): could not write lock " + EM + " " + *message),
              std::string::npos);

    auto missing = acquire(dir_ / "no such folder" / "a.kvsf");
    EXPECT_EQ(missing.first, "error");
    EXPECT_NE(missing.second.value_or("").find("No such file or directory"), std::string::npos);

    // A read-only folder, for a process without the super-user's rights.
    fs::path ro = dir_ / "ro";
    fs::create_directory(ro);
    pidlocktest::Child child([&] {
        if (!testsupport::drop_privileges(ro)) return std::string("could not drop rights");
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        auto answer = acquire(ro / "a.kvsf");
        return answer.first + "|" + answer.second.value_or("") + "|" + std::to_string(detail::held().size());
    });
    EXPECT_EQ(child.report(), "error|[Errno 13] Permission denied: " + q(ro / "a.kvsf.lock") + "|0");
    EXPECT_FALSE(fs::exists(ro / "a.kvsf.lock"));
}

TEST_F(Locks, ReleaseRemovesOnlyThisProcesssFile) {
    // Held by us, then taken by a live process: left in place, forgotten all the same.
    ASSERT_EQ(acquire(doc("a.kvsf")).first, "ok");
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

    for (const char* name : {"x.kvsf", "y.kvsf", "z.kvsf"}) ASSERT_EQ(acquire(doc(name)).first, "ok");
    // A lock that already named us when taken is not in the table and stays.
    testsupport::write_bytes(lock_of(doc("w.kvsf")), own_content());
    ASSERT_EQ(acquire(doc("w.kvsf")).first, "ok");
    ASSERT_EQ(detail::held().size(), 3u);
    release_all();
    EXPECT_TRUE(detail::held().empty());
    for (const char* name : {"x.kvsf", "y.kvsf", "z.kvsf"}) EXPECT_FALSE(fs::exists(lock_of(doc(name)))) << name;
    EXPECT_TRUE(fs::exists(lock_of(doc("w.kvsf"))));
}

TEST_F(Locks, PathsAreMadeAbsoluteAndNormal) {
    fs::create_directories(dir_ / "a" / "b");
    const fs::path messy = dir_.path().string() + "/a//b/.././class.kvsf";
    ASSERT_EQ(acquire(messy).first, "ok");
    EXPECT_TRUE(fs::exists(dir_ / "a" / "class.kvsf.lock"));
    EXPECT_EQ(detail::held().at(0).first, (dir_ / "a" / "class.kvsf").string());
    EXPECT_EQ(who_has(dir_ / "a" / "class.kvsf"), "PID " + own());

    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir_ / "a" / "b");
    auto relative = acquire("../rel.kvsf");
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
    testsupport::write_bytes(dir / "doc.kvsf.lock", "{\"pid\": 1.9}");
    EXPECT_EQ(who_has(d), "PID 1");
    // Process 1 started long after a lock file of last year: not its lock.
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
                acquire(d);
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
