// Lock files within one process: judging existing files, releasing, the table of held locks and
// the log lines.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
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
std::string own_content() { return detail::lock_content(detail::owner_of(::getpid())); }
std::string q(const fs::path& p) { return common::quoted(p.string()); }

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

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
    // One line of JSON, the id first as other programs read it, then what proves its process, each
    // as the system tells it.
    const std::string content = testsupport::read_bytes(lock_of(doc()));
    EXPECT_EQ(content.rfind("{\"pid\": " + own() + ", \"host\": ", 0), 0u) << content;
    EXPECT_EQ(content.find('\n'), std::string::npos) << content;
    auto told = [](const char* file) {
        std::string text = testsupport::read_bytes(file);
        return text.substr(0, text.find('\n'));
    };
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
    const std::string stat = testsupport::read_bytes("/proc/self/stat");
    std::size_t field = stat.rfind(')');
    for (int f = 2; f < 22; ++f) field = stat.find(' ', field + 1);
    const common::Json expected = {{"pid", ::getpid()},
                                   {"host", host},
                                   // The keyed digest of the system's id (checked against python below).
                                   {"machine", platform::machine_id().value_or("")},
                                   {"boot", told("/proc/sys/kernel/random/boot_id")},
                                   {"pid_namespace", static_cast<unsigned long long>(ns.st_ino)},
                                   {"start", std::stoll(stat.substr(field + 1))}};
    EXPECT_EQ(common::parse_json(content), expected) << content;
    EXPECT_EQ(content.find(told("/etc/machine-id")), std::string::npos) << "the system's id lies in the lock file";
    EXPECT_EQ(acquire(doc(), {}), AcquireAnswer("ok", std::nullopt));
    EXPECT_EQ(detail::held(), (std::vector<std::pair<std::string, std::string>>{
                                  {doc().string(), lock_of(doc()).string()}}));
    const std::string log = log_.text();
    const std::string line = "INFO pidlock: acquire(" + q(doc()) + "): lock created at " + q(lock_of(doc())) + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "the second acquire writes nothing";
}

TEST_F(Locks, StaleLockFilesAreTakenOver) {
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
}

// Whatever stands at the lock's name that this process cannot read or judge is never stale: a
// half-written or foreign record, a field of another type, a folder, a pipe, a link, another
// account's private lock. The document stays shut, the thing is left as it is, and the sentence
// names it whole.
TEST_F(Locks, ALockThatCannotBeReadOrJudgedKeepsTheDocumentShut) {
    const fs::path lock = lock_of(doc());
    const std::string told = "\"class 1.kvsf\" is kept shut by the lock file \"" + lock.string() +
                             "\", which this program cannot read as a lock. If \"class 1.kvsf\" is no longer open "
                             "anywhere, delete the file \"" + lock.string() + "\", then open \"class 1.kvsf\" again.";
    const std::string live = "{\"pid\": " + own() + ", \"start\": ";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    auto text = [&](std::string content) { return [&, content] { testsupport::write_bytes(lock, content); }; };
    const std::vector<Case> cases = {
        {"a list", text("[]")},
        {"nothing yet", text("")},
        {"cut short", text(live)},
        {"no JSON", text("not json at all")},
        {"no id", text("{\"pid\": null}")},
        {"an id of letters", text("{\"pid\": \"twelve\"}")},
        {"a byte-order mark", text("\xef\xbb\xbf{\"pid\": 1}")},
        {"a start of letters", text(live + "\"t\"}")},
        {"a folder", [&] { fs::create_directory(lock); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
        {"a link to a lock of this process", [&] {
             testsupport::write_bytes(dir_ / "elsewhere", own_content());
             fs::create_symlink(dir_ / "elsewhere", lock);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        struct stat before {};
        ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
        EXPECT_EQ(acquire(doc(), {}), AcquireAnswer("locked", told));
        EXPECT_EQ(who_has(doc()), std::nullopt);
        struct stat after {};
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        EXPECT_TRUE(detail::held().empty());
        fs::remove(lock);
    }
    EXPECT_NE(log_.text().find("WARNING pidlock: acquire(" + q(doc()) + "): LOCKED by a lock that cannot be judged " + EM),
              std::string::npos);
    EXPECT_EQ(fs::directory_iterator(dir_.path())->path().filename(), "elsewhere") << "nothing left beside it";

    // Another account's private lock (its umask 077), in a folder every account may write to,
    // with and without the sticky bit: not read, not removed, not replaced.
    if (::geteuid() != 0) GTEST_SKIP() << "another account's lock needs the super-user";
    for (const fs::perms sticky : {fs::perms::none, fs::perms::sticky_bit}) {
        SCOPED_TRACE(sticky == fs::perms::none ? "0777" : "1777");
        testsupport::write_bytes(lock, own_content());
        ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
        fs::permissions(dir_.path(), fs::perms::all | sticky);
        pidlocktest::Child other([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                return std::string("could not become nobody");
            }
            const AcquireAnswer a = acquire(doc(), {});
            return a.first + "|" + a.second.value_or("-");
        });
        EXPECT_EQ(other.report(), "locked|" + told);
        EXPECT_EQ(testsupport::read_bytes(lock), own_content());
        fs::permissions(dir_.path(), fs::perms::owner_all);
        fs::remove(lock);
    }
}

// A lock is taken over only on proof that its process is gone, whatever program that process runs
// (here a real `sleep`): of this computer, boot and pid namespace, a process that ended or another
// process with its id; a process of an earlier boot; a pid namespace that holds no such process.
// A lock of another computer keeps the document shut and says where it is open and how to go on.
// A lock of an earlier version tells only the id: it is stale only where no process has that id
// (for one that started after the lock was written, see LocksOnDisks).
TEST_F(Locks, ALockIsTakenOverOnlyOnProofThatItsProcessIsGone) {
    pidlocktest::Sleeper sleep;
    const detail::Owner here = detail::owner_of(sleep.pid());
    ASSERT_TRUE(here.start && here.boot && here.pid_namespace && here.host && here.machine)
        << "the system does not tell a process apart";
    const std::string s = std::to_string(sleep.pid()), d = std::to_string(pidlocktest::dead_pid());
    auto with = [&](auto change) {
        detail::Owner o = here;
        change(o);
        return detail::lock_content(o);
    };
    const std::string zero_boot = "00000000-0000-0000-0000-000000000000";
    const std::string other_machine = "0123456789abcdef0123456789abcdef";
    // No pid namespace has this inode number.
    constexpr unsigned long long NO_NAMESPACE = 12345;
    const std::string in_use =
        "\"class 1.kvsf\" is already open in another instance of Kalvoro VUV Checklist (PID " + s + ").";
    const std::string way_on = " If it is no longer open there, delete the file \"" + lock_of(doc()).string() +
                               "\", then open \"class 1.kvsf\" again.";
    const std::string runs = "\"class 1.kvsf\" may be open in process " + s + " (\"sleep\") on this computer, which its "
                             "lock names." + way_on;
    struct Case {
        const char* what;
        std::string content;
        std::string told;    // the sentence of a lock that keeps the document; empty for a stale one
        std::string holder;  // what who_has answers
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"a process of this computer that ended", with([&](detail::Owner& o) { o.pid = std::stoll(d); }), "", "",
         "INFO pidlock: acquire(P): stale lock from dead pid=" + d + " " + EM + " removing\n"},
        {"another process with its id", with([](detail::Owner& o) { *o.start += 1; }), "", "",
         "stale lock from reused pid=" + s + " " + EM},
        {"its process, which runs", with([](detail::Owner&) {}), in_use, "PID " + s,
         "WARNING pidlock: acquire(P): LOCKED by pid=" + s + "\n"},
        // Changed since this boot began: a computer copied from one image, whose identity and name
        // are this one's (an earlier boot, see LocksOnDisks).
        {"another boot of a computer of this identity and name", with([&](detail::Owner& o) { o.boot = zero_boot; }),
         "\"class 1.kvsf\" is already open in Kalvoro VUV Checklist on another computer." + way_on,
         "PID " + s + " on another computer", "LOCKED by pid=" + s + " on another computer\n"},
        {"another computer",
         with([&](detail::Owner& o) {
             o.boot = zero_boot;
             o.machine = other_machine;
             o.host = "LAB-PC-2";
         }),
         "\"class 1.kvsf\" is already open in Kalvoro VUV Checklist on the computer \"LAB-PC-2\"." + way_on,
         "PID " + s + " on the computer \"LAB-PC-2\"", "LOCKED by pid=" + s + " on another computer 'LAB-PC-2'\n"},
        {"another computer that tells no name",
         with([&](detail::Owner& o) {
             o.boot = zero_boot;
             o.machine = other_machine;
             o.host.reset();
         }),
         "\"class 1.kvsf\" is already open in Kalvoro VUV Checklist on another computer." + way_on,
         "PID " + s + " on another computer", "LOCKED by pid=" + s + " on another computer\n"},
        // Computers copied from one image share their identity, not their names.
        {"a copy of this computer's system under another name",
         with([&](detail::Owner& o) {
             o.boot = zero_boot;
             o.host = "LAB-PC-2";
         }),
         "\"class 1.kvsf\" is already open in Kalvoro VUV Checklist on the computer \"LAB-PC-2\"." + way_on,
         "PID " + s + " on the computer \"LAB-PC-2\"", "LOCKED by pid=" + s + " on another computer 'LAB-PC-2'\n"},
        {"a pid namespace that holds no such process",
         with([&](detail::Owner& o) {
             o.pid = std::stoll(d);
             o.pid_namespace = NO_NAMESPACE;
         }),
         "", "", "stale lock from pid=" + d + " of a pid namespace where it no longer runs " + EM},
        {"an earlier version's lock of a process that ended", "{\"pid\": " + d + "}", "", "",
         "stale lock from dead pid=" + d + " " + EM},
        // Nothing proves it an instance: it is named as the system shows it.
        {"an earlier version's lock of a process that runs", "{\"pid\": " + s + "}", runs, "PID " + s,
         "LOCKED by pid=" + s + " 'sleep', not proven its writer\n"},
        {"the same with its id as a text of digits", "{\"pid\": \"" + s + "\"}", runs, "PID " + s,
         "LOCKED by pid=" + s + " 'sleep', not proven its writer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.content);
        testsupport::write_bytes(lock_of(doc()), c.content);
        const std::size_t before = log_.text().size();
        EXPECT_EQ(who_has(doc()).value_or(""), c.holder);
        const AcquireAnswer answer = acquire(doc(), {});
        std::string logged = c.logged;
        if (auto p = logged.find("(P)"); p != std::string::npos) logged.replace(p, 3, "(" + q(doc()) + ")");
        EXPECT_NE(log_.text().find(logged, before), std::string::npos) << log_.text().substr(before);
        if (c.told.empty()) {
            EXPECT_EQ(answer, AcquireAnswer("ok", std::nullopt));
            EXPECT_EQ(testsupport::read_bytes(lock_of(doc())), own_content());
            EXPECT_EQ(who_has(doc()), "PID " + own());
            release_all();
            EXPECT_FALSE(fs::exists(lock_of(doc())));
        } else {
            EXPECT_EQ(answer, AcquireAnswer("locked", c.told));
            EXPECT_EQ(testsupport::read_bytes(lock_of(doc())), c.content);
            EXPECT_TRUE(detail::held().empty());
            release(doc());
            EXPECT_TRUE(fs::exists(lock_of(doc()))) << "released by a process that did not hold it";
        }
    }

    // A sandbox this process may not look into: a process of the super-user's, "PID 1" in a pid
    // namespace of its own, judged by a process without the rights over it.
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "a sandbox needs the super-user";
    const pid_t unshare = ::fork();
    if (unshare == 0) {
        ::execl("/usr/bin/unshare", "unshare", "--pid", "--fork", "--kill-child", "/usr/bin/sleep", "600", nullptr);
        ::_exit(127);
    }
    struct Ended {
        pid_t pid;
        ~Ended() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ended{unshare};
    // Its child runs once its id is listed and its namespace is no longer unshare's.
    const std::string children = "/proc/" + std::to_string(unshare) + "/task/" + std::to_string(unshare) + "/children";
    struct stat outer {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &outer), 0);
    pid_t inner = 0;
    struct stat ns {};
    for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
        const std::string listed = testsupport::read_bytes(children);
        inner = listed.empty() ? 0 : static_cast<pid_t>(std::stol(listed));
        if (inner > 0 && ::stat(("/proc/" + std::to_string(inner) + "/ns/pid").c_str(), &ns) == 0 &&
            ns.st_ino != outer.st_ino) {
            break;
        }
        inner = 0;
        std::this_thread::yield();
    }
    ASSERT_GT(inner, 0) << "unshare started no process in a pid namespace of its own";
    detail::Owner sandboxed = detail::owner_of(inner);
    ASSERT_TRUE(sandboxed.start.has_value());
    sandboxed.pid = 1;
    sandboxed.pid_namespace = static_cast<unsigned long long>(ns.st_ino);
    testsupport::write_bytes(lock_of(doc()), detail::lock_content(sandboxed));
    pidlocktest::Child unprivileged([&] {
        if (!testsupport::drop_privileges(dir_.path())) return std::string("could not drop rights");
        const std::string holder = who_has(doc()).value_or("-");
        const AcquireAnswer answer = acquire(doc(), {});
        return holder + "|" + answer.first + "|" + answer.second.value_or("-");
    });
    EXPECT_EQ(unprivileged.report(), "PID 1 in a sandbox|locked|\"class 1.kvsf\" is already open in another instance "
                                     "of Kalvoro VUV Checklist, in a sandbox on this computer." + way_on);
    EXPECT_EQ(testsupport::read_bytes(lock_of(doc())), detail::lock_content(sandboxed));
}

TEST_F(Locks, CreationFailuresAnswerError) {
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
    // A process of this id before this one: not its lock.
    detail::Owner before = detail::owner_of(::getpid());
    *before.start -= 1;
    testsupport::write_bytes(dir / "doc.kvsf.lock", detail::lock_content(before));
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

// Only a lock by identity made for that very file by another instance that may still run keeps a
// file closed: one whose file is gone, or whose process is proven gone, is stale and taken over; one
// whose process cannot be proven gone (it tells no start, or is of another computer) keeps it.
// Locks of earlier versions, which name the file system by its device alone and are named after it,
// are read as well.
TEST_F(Locks, ALockByIdentityIsStaleOnlyWhereItsFileOrItsProcessIsProvenGone) {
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
    // As an earlier version wrote it: no computer, no file system, no name.
    auto earlier = [&](auto change) {
        common::Json j = common::parse_json(with(change));
        for (const char* key : {"host", "machine", "file_system", "name"}) j.erase(key);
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
        // Written since this boot began: a computer copied from one image.
        {"a process of another boot of a computer of this identity",
         with([](detail::Owner& o, auto&) { o.boot = "00000000-0000-0000-0000-000000000000"; }), true, {}},
        {"a process of a pid namespace that holds no such process",
         with([](detail::Owner& o, auto&) { *o.pid_namespace += 1; }), false, {}},
        // Its id runs a process that started before the lock was written.
        {"a process that tells no start", with([](detail::Owner& o, auto&) { o.start.reset(); }), true, {}},
        {"a process of another computer",
         with([](detail::Owner& o, auto&) {
             o.boot = "00000000-0000-0000-0000-000000000000";
             o.machine = "0123456789abcdef0123456789abcdef";
             o.host = "LAB-PC-2";
         }),
         true, {}},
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
            const std::string way_on = " If it is no longer open there, delete the file \"" + c.at.string() +
                                       "\", then open \"class 1.kvsf\" again.";
            const std::string pid = std::to_string(child->pid());
            std::string told = "\"class 1.kvsf\" is already open in another instance of Kalvoro VUV Checklist (PID " +
                               pid + ").";
            if (c.content.find("LAB-PC-2") != std::string::npos) {
                told = "\"class 1.kvsf\" is already open in Kalvoro VUV Checklist on the computer \"LAB-PC-2\"." + way_on;
            } else if (c.content.find("00000000-") != std::string::npos) {
                told = "\"class 1.kvsf\" is already open in Kalvoro VUV Checklist on another computer." + way_on;
            } else if (c.content.find("\"start\": null") != std::string::npos) {
                // Nothing proves the process the lock's: it is named as the system shows it.
                told = "\"class 1.kvsf\" may be open in process " + pid + " (\"" +
                       platform::process_name(child->pid()).value_or("?") + "\") on this computer, which its lock names." +
                       way_on;
            }
            EXPECT_EQ(answer, AcquireAnswer("locked", told));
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
    // A keyed digest of the system's id for this program, never the id itself (python's hmac as
    // the reference).
    const std::string system_id = testsupport::read_bytes("/etc/machine-id").substr(0, 32);
    const std::string expected = testsupport::python(
        "import hmac, hashlib, sys\n"
        "key = sys.stdin.read()\n"
        "print(hmac.new(key.encode(), b'" + std::string(platform::MACHINE_ID_PURPOSE) +
            "', hashlib.sha256).hexdigest()[:32], end='')\n",
        system_id);
    EXPECT_EQ(platform::machine_id(), expected);
    EXPECT_EQ(expected.find(system_id), std::string::npos);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(platform::host_name(), std::string(host));
    // A child of this process is of its computer, boot and namespace, and runs; once it ends it
    // does not.
    TempDir dir;
    const detail::Owner o = detail::owner_of(child->pid());
    testsupport::write_bytes(dir / "a.lock", detail::lock_content(o));
    EXPECT_EQ(detail::judge(o, dir / "a.lock").verdict, detail::Judgement::Verdict::HERE);
    EXPECT_EQ(detail::judge(o, dir / "a.lock").pid, child->pid());
    EXPECT_FALSE(detail::is_this_process(o));
    EXPECT_TRUE(detail::is_this_process(detail::owner_of(::getpid())));
    child->kill();
    EXPECT_EQ(detail::judge(o, dir / "a.lock").verdict, detail::Judgement::Verdict::STALE);
}
