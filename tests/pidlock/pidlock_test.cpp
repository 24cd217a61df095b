// The kernel's lock on a document and the lock file beside it: what the lock file says, in every form
// it was written in, and when it has its name, which lock files are stale, whom a sentence names,
// where none can be taken, readers, release, threads.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pidlock/detail.hpp"
#include "pidlock/pidlock.hpp"
#include "common/errors.hpp"
#include "platform/detail.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform.hpp"
#include "tests/pidlock/helpers.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using pidlock::LockResult;

namespace {

constexpr uid_t NOBODY = 65534;

const std::string HOST = platform::host_name().value_or("");

// The running kernel's boot id and this process's pid namespace, read here as the system tells them.
const std::string KERNEL = [] {
    std::string id = testsupport::read_bytes("/proc/sys/kernel/random/boot_id");
    return id.substr(0, id.find('\n'));
}();
const unsigned long long PID_NAMESPACE = [] {
    struct stat st {};
    return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0ULL;
}();

// The record of a holder `pid` on `host`, of this kernel and pid namespace unless told otherwise.
platform::LockRecord record(long long pid, const std::optional<std::string>& host,
                               const std::optional<std::string>& kernel = KERNEL,
                               std::optional<unsigned long long> pid_namespace = PID_NAMESPACE) {
    return {pid, host, kernel, pid_namespace};
}

class PidLock : public ::testing::Test {
protected:
    void TearDown() override { pidlock::release_all(); }
    std::string doc(const std::string& name, mode_t mode = 0644) const {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        testsupport::write_bytes(p, "{}");
        ::chmod(p.c_str(), mode);
        return p.string();
    }
    // Whether another open of `path` could take its write lock now, as another instance would.
    static bool free_elsewhere(const std::string& path) {
        const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        return fd && !platform::locked_elsewhere(fd.get());
    }
    // Another instance's hold: a lock on its own open of `path` (on `span`: a take-over's is another byte).
    static platform::Fd hold_as_another(const std::string& path, const std::string& content = "",
                                        platform::Span span = platform::Span::Holder) {
        platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!content.empty()) testsupport::write_bytes(path, content);
        EXPECT_TRUE(platform::lock_span(fd.get(), span, platform::Access::Write)) << path;
        return fd;
    }
    testsupport::TempDir dir_;
};

// The names that changed in `folder` since `watch` was set, each with what happened to it.
std::vector<std::pair<std::string, uint32_t>> changes(int watch) {
    std::vector<std::pair<std::string, uint32_t>> out;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->len > 0) out.emplace_back(e->name, e->mask);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return out;
}

}  // namespace

// The lock file names this process and computer and gets its name whole: the name is made once and
// never written through. Both files stay locked while held; release leaves the folder as it was.
TEST_F(PidLock, TheLockFileSaysWhoHoldsTheFileAndHasItsNameOnlyOnceWhole) {
    const std::string path = doc("Kinder A.kvsf"), lock = path + ".lock";
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(::inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    ASSERT_EQ(pidlock::acquire(path), pidlock::AcquireAnswer(LockResult::OK, std::nullopt));
    const auto changed = changes(watch);
    ::close(watch);
    std::vector<uint32_t> at_name;
    for (const auto& [name, mask] : changed) {
        if (name == "Kinder A.kvsf.lock") at_name.push_back(mask);
    }
    // Moved in from its temporary, whole: the name never holds a part of it.
    EXPECT_EQ(at_name, std::vector<uint32_t>{IN_MOVED_TO});
    EXPECT_EQ(testsupport::read_bytes(lock), "{\"pid\": " + std::to_string(::getpid()) + ", \"host\": \"" + HOST +
                                                 "\", \"kernel\": \"" + KERNEL + "\", \"pid_namespace\": " +
                                                 std::to_string(PID_NAMESPACE) + "}");
    EXPECT_FALSE(free_elsewhere(path));
    EXPECT_FALSE(free_elsewhere(lock));
    const auto hold = pidlock::lock_of(path);
    ASSERT_TRUE(hold);
    {
        std::lock_guard<std::mutex> guard(hold->mutex);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(hold->file.writable);
        EXPECT_EQ(hold->file.id.ino, st.st_ino);
    }
    pidlock::release(path);
    EXPECT_FALSE(pidlock::lock_of(path));
    EXPECT_TRUE(free_elsewhere(path));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"Kinder A.kvsf"});
}

// Every form a lock file was written in reads back as what it says, and this version writes it so;
// a field of the wrong kind makes it no lock file.
TEST_F(PidLock, ALockFileReadsInEveryFormItWasWrittenIn) {
    using Record = platform::LockRecord;
    struct Case {
        const char* what;
        std::string text;
        std::optional<Record> read;  // none: no lock file
        bool written_so = false;
    };
    const std::vector<Case> cases = {
        {"an old one, its pid alone", "{\"pid\": 12}", Record{12, {}, {}, {}}, true},
        {"an old one with its host", "{\"pid\": 12, \"host\": \"lab-07\"}", Record{12, "lab-07", {}, {}}, true},
        {"with its kernel and pid namespace",
         "{\"pid\": 12, \"host\": \"lab-07\", \"kernel\": \"k-1\", \"pid_namespace\": 4026531836}",
         Record{12, "lab-07", "k-1", 4026531836ULL}, true},
        {"with a key it does not know", "{\"seen\": [1], \"kernel\": \"k-1\", \"pid\": 12}", Record{12, {}, "k-1", {}}},
        {"a host that is no text", "{\"pid\": 12, \"host\": null}", std::nullopt},
        {"a kernel that is no text", "{\"pid\": 12, \"kernel\": 5}", std::nullopt},
        {"a pid namespace that is no number", "{\"pid\": 12, \"pid_namespace\": \"4026531836\"}", std::nullopt},
        {"a negative pid namespace", "{\"pid\": 12, \"pid_namespace\": -1}", std::nullopt},
        {"a pid namespace with a fraction", "{\"pid\": 12, \"pid_namespace\": 1.5}", std::nullopt},
    };
    const std::string lock = (dir_ / "Kinder F.kvsf.lock").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_bytes(lock, c.text);
        const platform::Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        if (!c.read) {
            EXPECT_THROW(platform::read_lock_record(fd.get()), common::ValueError);
            continue;
        }
        const Record r = platform::read_lock_record(fd.get());
        EXPECT_EQ(r.pid, c.read->pid);
        EXPECT_EQ(r.host, c.read->host);
        EXPECT_EQ(r.kernel, c.read->kernel);
        EXPECT_EQ(r.pid_namespace, c.read->pid_namespace);
        if (c.written_so) {
            EXPECT_EQ(platform::lock_content(r), c.text);
        }
    }
}

// A lock file no open holds: stale whatever it says, also where it names another running instance of this program (a
// process id alone is a guess; the kernel's lock decides), taken over and named anew. Something that is no file is not
// made a lock file: the document's own lock holds it. The clean-up of a folder removes only a record of this program's.
TEST_F(PidLock, ALockFileNoOneHoldsIsTakenOverWhateverItNames) {
    const pidlocktest::Sleeper runs;
    // A copy of `sleep` under this program's name runs as another instance of it would.
    fs::create_directory(dir_ / "bin");
    const fs::path twin_program = dir_ / "bin" / fs::read_symlink("/proc/self/exe").filename();
    fs::copy_file("/usr/bin/sleep", twin_program);
    const pidlocktest::Sleeper twin(twin_program);
    // A copy of this program that has ended and is not yet reaped.
    struct Zombie {
        pid_t pid = ::fork();
        ~Zombie() { ::waitpid(pid, nullptr, 0); }
    } ended_twin;
    if (ended_twin.pid == 0) ::_exit(0);
    siginfo_t ended {};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended_twin.pid), &ended, WEXITED | WNOWAIT), 0);
    const pid_t gone = pidlocktest::dead_pid(), me = ::getpid();
    auto text = [](std::string content) { return [content](const std::string& l) { testsupport::write_bytes(l, content); }; };
    enum class Then { TakenOver, Left };
    struct Case {
        const char* what;
        std::function<void(const std::string& lock)> make;
        Then then = Then::TakenOver;
        bool cleaned = true;  // removed by the clean-up of its folder
    };
    const std::string name = "Kinder B.kvsf", path = doc(name), lock = path + ".lock";
    auto of = [](const platform::LockRecord& r) {
        return [content = platform::lock_content(r)](const std::string& l) { testsupport::write_bytes(l, content); };
    };
    const std::vector<Case> cases = {
        {"this computer, whatever boot", text("{\"pid\": 1, \"host\": \"" + HOST + "\", \"boot\": \"x\"}")},
        {"this host name, another kernel", of(record(runs.pid(), HOST, "another boot"))},
        {"this running kernel, another host name", of(record(runs.pid(), "classroom-box"))},
        {"this running kernel, another pid namespace and no host", of(record(runs.pid(), std::nullopt, KERNEL, 1))},
        {"an old one of a process gone", text("{\"pid\": " + std::to_string(gone) + "}")},
        {"an old one of a process that runs another program", text("{\"pid\": " + std::to_string(runs.pid()) + "}")},
        {"an old one of another instance", text("{\"pid\": " + std::to_string(twin.pid()) + "}")},
        {"an old one of this very process", text("{\"pid\": " + std::to_string(me) + "}")},
        {"this running kernel, this very process", of(record(me, HOST))},
        {"this running kernel, another instance of this program", of(record(twin.pid(), HOST))},
        {"this running kernel, another instance in another pid namespace", of(record(twin.pid(), HOST, KERNEL, 1))},
        {"this running kernel, another instance that ended, not yet reaped", of(record(ended_twin.pid, HOST))},
        {"another host name and no kernel, as a sandbox without /proc writes",
         text("{\"pid\": " + std::to_string(twin.pid()) + ", \"host\": \"box2\"}")},
        {"another computer", text("{\"pid\": 7, \"host\": \"lab-07\"}")},
        {"another computer's kernel", of(record(7, "lab-07", "another boot"))},
        // Cut before its first byte where a stick has it made at its name; in a folder, anything that is not a
        // record of this program's may be another program's.
        {"empty", text(""), Then::TakenOver, false},
        {"not JSON", text("pid 7"), Then::TakenOver, false},
        {"no pid", text("{\"host\": \"" + HOST + "\"}"), Then::TakenOver, false},
        {"a kernel that is no text", text("{\"pid\": 7, \"host\": \"" + HOST + "\", \"kernel\": 7}"), Then::TakenOver, false},
        {"a folder", [](const std::string& l) { fs::create_directory(l); }, Then::Left, false},
        {"a pipe", [](const std::string& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0644), 0); }, Then::Left, false},
        {"a link", [&](const std::string& l) { fs::create_symlink(path, l); }, Then::Left, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(lock);
        struct stat before {};
        ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
        {
            const platform::Fd fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            EXPECT_EQ(fd && platform::stale_lock_file(fd.get()), c.cleaned);
        }
        const pidlock::AcquireAnswer got = pidlock::acquire(path);
        struct stat after {};
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
        EXPECT_EQ(got.first, LockResult::OK) << got.second.value_or("");
        EXPECT_TRUE(pidlock::lock_of(path));
        if (c.then == Then::TakenOver) {
            EXPECT_EQ(testsupport::read_bytes(lock), platform::lock_content(::getpid(), HOST));
        } else {
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        pidlock::release(path);
        fs::remove(lock);
        ASSERT_FALSE(fs::exists(fs::symlink_status(lock)));
    }
    const std::string fresh = (dir_ / "New.kvsf").string();
    testsupport::write_bytes(fresh + ".lock", platform::lock_content(twin.pid(), HOST));
    // A new name, which has nothing else to lock, is taken the same way.
    EXPECT_EQ(pidlock::acquire(fresh).first, LockResult::OK);
    EXPECT_EQ(testsupport::read_bytes(fresh + ".lock"), platform::lock_content(::getpid(), HOST));
    pidlock::release(fresh);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(fresh + ".lock"));
}

// Another open holding the document or its lock file: shut, told from a lock file whose holder byte is held. A pid is
// named only where it is a running process of this kernel and pid namespace: not that of a holder in a pid namespace
// of its own, nor that of a stale lock file being taken over (only its take-over byte held), whether its process
// ended or its pid is now another's; a take-over is told as another instance's, of whichever computer. Another
// computer is named only where the record names another kernel, whatever its host name.
TEST_F(PidLock, ADocumentHeldElsewhereIsShutAndToldByItsHeldLockFile) {
    const pidlocktest::Sleeper runs;
    const std::string pid = std::to_string(runs.pid()), gone = std::to_string(pidlocktest::dead_pid());
    const std::string name = "Kinder C.kvsf", path = doc(name), lock = path + ".lock";
    const std::string absent = (dir_ / "New.kvsf").string();
    const std::string here = "\"Kinder C.kvsf\" is already open in another instance of Kalvoro VUV Checklist";
    using platform::lock_content;
    struct Case {
        const char* what;
        std::string document;  // held elsewhere unless it does not exist
        std::string content;   // of its held lock file; none when empty
        std::string told;
        platform::Span held = platform::Span::Holder;  // the lock file's byte held
    };
    const std::vector<Case> cases = {
        {"an instance here", path, lock_content(runs.pid(), HOST), here + " (PID " + pid + ")."},
        {"an instance here with a host name of its own", path, lock_content(record(runs.pid(), "classroom-box")),
         here + " (PID " + pid + ")."},
        {"an instance in a pid namespace of its own", path, lock_content(record(1, HOST, KERNEL, PID_NAMESPACE + 1)),
         here + " on this computer."},
        {"an instance that wrote no kernel", path, lock_content(record(runs.pid(), HOST, std::nullopt, std::nullopt)),
         here + " on this computer."},
        {"an instance taking over a stale lock file of a process that ended", path,
         "{\"pid\": " + gone + ", \"host\": \"" + HOST + "\"}", here + ".", platform::Span::Taking},
        {"an instance taking over a stale lock file whose pid is now another program's", path,
         lock_content(runs.pid(), HOST), here + ".", platform::Span::Taking},
        {"an instance taking over an old one", path, "{\"pid\": " + gone + "}", here + ".",
         platform::Span::Taking},
        {"an instance of another host name and kernel", path, lock_content(record(4321, "lab-07", "another boot")),
         "\"Kinder C.kvsf\" is already open in Kalvoro VUV Checklist on the computer \"lab-07\"."},
        {"a sandbox without /proc, with a host name of its own", path, "{\"pid\": 2, \"host\": \"box2\"}",
         here + " on this computer."},
        {"another program", path, "",
         "\"Kinder C.kvsf\" is already open in another program or another instance of Kalvoro VUV Checklist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Fd held_doc, held_lock;
        if (fs::exists(c.document)) held_doc = hold_as_another(c.document);
        if (!c.content.empty()) held_lock = hold_as_another(c.document + ".lock", c.content, c.held);
        EXPECT_EQ(pidlock::acquire(c.document), pidlock::AcquireAnswer(LockResult::LOCKED, c.told));
        EXPECT_FALSE(pidlock::lock_of(c.document));
        if (!c.content.empty()) {
            EXPECT_EQ(testsupport::read_bytes(c.document + ".lock"), c.content);
        }
        held_doc = {};
        held_lock = {};
        // Once let go, a lock file left on this local disk is stale.
        EXPECT_EQ(pidlock::acquire(c.document).first, LockResult::OK);
        pidlock::release(c.document);
        fs::remove(c.document + ".lock");
    }
    // A new name shuts nothing, whatever lock file stands there held: the new file is named only where the name is
    // free, and that lock file stays as it is.
    const std::string content = lock_content(runs.pid(), HOST);
    const platform::Fd held_lock = hold_as_another(absent + ".lock", content, platform::Span::Holder);
    EXPECT_EQ(pidlock::acquire(absent).first, LockResult::OK);
    EXPECT_EQ(testsupport::read_bytes(absent + ".lock"), content);
    pidlock::release(absent);
    EXPECT_EQ(testsupport::read_bytes(absent + ".lock"), content);
}

// A lock file is made readable by every account that may read the document, whatever the umask, and
// made whole before it has its name: new, and over a stale one taken over.
TEST_F(PidLock, ALockFileIsReadableByEveryAccountWhateverTheUmask) {
    // What stands at the lock file's name at each step of its write.
    static std::vector<std::string> steps;
    static std::string watched;
    platform::detail::set_write_step_hook([](const char* step) {
        steps.push_back(std::string(step) + ": " +
                        (fs::exists(fs::symlink_status(watched)) ? testsupport::read_bytes(watched) : "nothing"));
    });
    struct Restored {
        mode_t mask;
        ~Restored() {
            ::umask(mask);
            platform::detail::set_write_step_hook(nullptr);
        }
    } restored{::umask(077)};
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "over a stale one" : "new");
        const std::string path = doc(stale ? "Kinder S.kvsf" : "Kinder N.kvsf");
        watched = path + ".lock";
        const std::string before = "{\"pid\": " + std::to_string(pidlocktest::dead_pid()) + "}";
        if (stale) testsupport::write_bytes(watched, before);
        steps.clear();
        ASSERT_EQ(pidlock::acquire(path).first, LockResult::OK);
        struct stat st {};
        ASSERT_EQ(::stat(watched.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        const std::vector<std::string> expected =
            stale ? std::vector<std::string>{"stale lock file held: " + before, "lock file whole: " + before}
                  : std::vector<std::string>{"lock file whole: nothing"};
        EXPECT_EQ(steps, expected);
        EXPECT_EQ(testsupport::read_bytes(watched), platform::lock_content(::getpid(), HOST));
        pidlock::release(path);
    }
}

// A name too long for its lock file: the kernel's lock on the document holds it all the same, but a
// new name, which has nothing else to lock, is answered with the system's error and not taken. A
// folder where the document should be holds nothing to lock: its name is taken as a new file's
// would be, and the read refuses it.
TEST_F(PidLock, WhereNoLockFileCanBeMadeTheDocumentsOwnLockDecides) {
    const std::string long_name = doc(std::string(250, 'k') + ".kvsf");
    const std::string new_long_name = (dir_ / (std::string(250, 'n') + ".kvsf")).string();
    fs::create_directory(dir_ / "Folder.kvsf");
    const std::string folder = (dir_ / "Folder.kvsf").string();
    EXPECT_EQ(pidlock::acquire(long_name), pidlock::AcquireAnswer(LockResult::OK, std::nullopt));
    EXPECT_FALSE(free_elsewhere(long_name));
    pidlock::release(long_name);
    EXPECT_TRUE(free_elsewhere(long_name));
    EXPECT_EQ(pidlock::acquire(new_long_name),
              pidlock::AcquireAnswer(LockResult::ERROR, "[Errno 36] File name too long: '" + new_long_name + ".lock'"));
    EXPECT_TRUE(pidlock::detail::held().empty());
    EXPECT_EQ(pidlock::acquire(folder), pidlock::AcquireAnswer(LockResult::OK, std::nullopt));
    pidlock::release(folder);
    EXPECT_TRUE(pidlock::detail::held().empty());
    EXPECT_FALSE(fs::exists(folder + ".lock"));
}

// Other names of a file held here (a hard link in another folder, a symbolic link) answer OK and
// share its hold; the kernel lock goes with the last of them.
TEST_F(PidLock, OtherNamesOfAFileHeldHereShareItsHold) {
    const std::string path = doc("Kinder D.kvsf");
    fs::create_directory(dir_ / "desktop");
    const std::string hard = (dir_ / "desktop" / "D copy.kvsf").string(), soft = (dir_ / "desktop" / "D.kvsf").string();
    fs::create_hard_link(path, hard);
    fs::create_symlink(path, soft);
    ASSERT_EQ(pidlock::acquire(path).first, LockResult::OK);
    for (const std::string& other : {hard, soft}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(pidlock::acquire(other).first, LockResult::OK);
        EXPECT_EQ(pidlock::lock_of(other), pidlock::lock_of(path));
    }
    EXPECT_TRUE(fs::exists(hard + ".lock"));
    EXPECT_FALSE(fs::exists(soft + ".lock"));  // its lock file is the file's own, beside it
    pidlock::release(path);
    EXPECT_FALSE(free_elsewhere(path));
    EXPECT_TRUE(pidlock::lock_of(hard));
    pidlock::release(hard);
    EXPECT_TRUE(free_elsewhere(path));
    EXPECT_FALSE(fs::exists(hard + ".lock"));
}

// Release removes the lock file only where its name still names the one made here.
TEST_F(PidLock, ReleaseRemovesOnlyItsOwnLockFile) {
    const std::string path = doc("Kinder E.kvsf"), lock = path + ".lock";
    ASSERT_EQ(pidlock::acquire(path).first, LockResult::OK);
    testsupport::write_bytes(lock + ".other", "{\"pid\": 1, \"host\": \"lab-07\"}");
    fs::rename(lock + ".other", lock);
    pidlock::release(path);
    EXPECT_EQ(testsupport::read_bytes(lock), "{\"pid\": 1, \"host\": \"lab-07\"}");
    EXPECT_TRUE(free_elsewhere(path));
    fs::remove(lock);
    ASSERT_EQ(pidlock::acquire(path).first, LockResult::OK);
    fs::remove(lock);
    pidlock::release(path);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(free_elsewhere(path));
}

// Threads of one process taking and letting go of documents at once, some the same: every answer
// OK, and nothing left held or lying in the folder.
TEST_F(PidLock, ThreadsTakingAndReleasingAtOnceLeaveNothingBehind) {
    std::vector<std::string> docs;
    for (int i = 0; i < 4; ++i) docs.push_back(doc("Kinder T" + std::to_string(i) + ".kvsf"));
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const std::string& p = docs[static_cast<std::size_t>((t + round) % 4)];
                if (pidlock::acquire(p).first != LockResult::OK) ++refused;
                if (auto hold = pidlock::lock_of(p)) std::lock_guard<std::mutex> writing(hold->mutex);
                pidlock::release(p);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(pidlock::detail::held().empty());
    for (const std::string& p : docs) EXPECT_TRUE(free_elsewhere(p)) << p;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);
}

namespace {

// The same, taken by `nobody` in children of their own that live until the test lets them go.
class AsAnotherAccount : public PidLock {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs the super-user";
        ::chmod(dir_.path().c_str(), 0755);
    }
    static std::unique_ptr<pidlocktest::Child> as_nobody(const std::function<std::string()>& body) {
        return std::make_unique<pidlocktest::Child>([body] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) return std::string("no setuid");
            return body();
        });
    }
    static std::string told(const pidlock::AcquireAnswer& a) { return a.first + ": " + a.second.value_or(""); }
};

}  // namespace

// A lock file this account may neither read nor replace, in a sticky, a shut and an open folder: no one holds it, so it
// keeps nothing shut. A new name goes on (its making names it only where the name is free), as an existing document
// goes on under its own lock; the lock file stays as it was.
TEST_F(AsAnotherAccount, ALockFileThisAccountMayNotReplaceKeepsNothingShut) {
    const uid_t other = 1;
    struct Case {
        const char* folder;
        mode_t mode;
        bool lock_file;  // another account's private, unreadable lock file
        bool named;      // the document exists
    };
    const std::vector<Case> cases = {
        {"sticky", 01777, true, false}, {"shut", 0755, true, false}, {"open", 0777, true, false},
        {"read-only", 0755, false, true}, {"document", 0777, true, true},
    };
    for (const Case& c : cases) {
        const fs::path folder = dir_ / c.folder;
        const std::string path = c.named ? doc(std::string(c.folder) + "/A.kvsf", 0666) : (folder / "A.kvsf").string();
        fs::create_directories(folder);
        const std::string lock = path + ".lock";
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.lock_file) {
            testsupport::write_bytes(lock, "{\"pid\": 7}");
            ASSERT_EQ(::chown(lock.c_str(), other, other), 0);
            ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
        }
    }
    auto child = as_nobody([&] {
        std::string out;
        for (const Case& c : cases) out += told(pidlock::acquire((dir_ / c.folder / "A.kvsf").string())) + "\n";
        return out;
    });
    EXPECT_EQ(child->report(), "ok: \nok: \nok: \nok: \nok: \n");
    for (const Case& c : cases) {
        const fs::path lock = dir_ / c.folder / "A.kvsf.lock";
        EXPECT_EQ(fs::exists(lock), c.lock_file) << c.folder;
        if (c.lock_file) {
            EXPECT_EQ(testsupport::read_bytes(lock), "{\"pid\": 7}") << c.folder;
        }
    }
}

// A file the account may only read is held with a read lock: two such readers both show it, a
// writer meets them, and takes it once they are gone.
TEST_F(AsAnotherAccount, AFileThatMayOnlyBeReadIsSharedByReadersAndShutToAWriter) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    const std::string path = doc("Kinder R.kvsf", 0644);
    auto reader = [&] {
        const pidlock::AcquireAnswer a = pidlock::acquire(path);
        const auto hold = pidlock::lock_of(path);
        return told(a) + (hold && !hold->file.writable ? " read" : "");
    };
    auto first = as_nobody(reader);
    EXPECT_EQ(first->report(), "ok:  read");
    auto second = as_nobody(reader);
    EXPECT_EQ(second->report(), "ok:  read");
    const pidlock::AcquireAnswer writer = pidlock::acquire(path);
    EXPECT_EQ(writer.first, LockResult::LOCKED);
    EXPECT_TRUE(writer.second.value_or("").starts_with("\"Kinder R.kvsf\" is already open in another instance"))
        << writer.second.value_or("");
    first->finish();
    second->finish();
    EXPECT_EQ(pidlock::acquire(path).first, LockResult::OK);
}
