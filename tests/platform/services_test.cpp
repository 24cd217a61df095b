// Services that need no display: file addresses for the window, and what a safe write leaves
// beside its file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
namespace tn = platform::tempnames;

namespace {

using std::chrono::minutes;

// Sets the modification time of `p` itself (not of what a link points to) to `age` ago.
void age_by(const fs::path& p, minutes age) {
    const auto then = std::chrono::system_clock::now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
    const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The name of the temporary file a write of `target` leaves when the file-size limit's signal
// kills it part-way, as a crash would.
std::string leftover_of(const fs::path& target, const char* suffix = ".part") {
    const std::set<std::string> before = names_in(target.parent_path());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit no_core{0, 0}, small{4096, 4096};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_DFL);
        try {
            platform::atomic_write(target, std::string(8192, 'x'), false, suffix);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    for (const std::string& name : names_in(target.parent_path())) {
        if (!before.count(name)) return name;
    }
    ADD_FAILURE() << "no temporary file left";
    return "none";
}

TEST(AtomicWrite, RemovesOnlyStaleTemporaryFilesOfTheFilesOfItsFolder) {
    // What killed saves of "Big.kvsf" and of other files beside it leave, and what merely looks
    // like it.
    enum class Kind { File, Link, Folder };
    struct Entry {
        std::string name;
        Kind kind;
        minutes age;
        bool removed;
    };
    testsupport::TempDir dir;
    const fs::path target = dir / "Big.kvsf", victim = dir / "victim.txt";
    testsupport::write_bytes(target, "old");
    testsupport::write_bytes(victim, "not yours");
    age_by(victim, minutes(60));
    const std::string left = leftover_of(target), young = leftover_of(target);
    const std::string gone_doc = leftover_of(dir / "Big.kvs");
    fs::remove(dir / gone_doc);
    // Files beside it saved before, one with a name so long that its temporary keeps only its start.
    const fs::path other = dir / "Other.kvsf", longest = dir / (std::string(240, 'L') + ".kvsf");
    const std::string other_left = leftover_of(other), long_left = leftover_of(longest);
    testsupport::write_bytes(other, "other");
    testsupport::write_bytes(longest, "long");
    ASSERT_FALSE(long_left.starts_with(longest.filename().string())) << long_left;
    ASSERT_EQ(long_left.compare(0, 200, longest.filename().string(), 0, 200), 0) << long_left;
    // A long name's temporary whose file was never named: its letters check against the start it keeps.
    const std::string never_named = leftover_of(dir / (std::string(240, 'N') + ".kvsf"));
    // The same name with one random letter changed: its check letters no longer fit.
    std::string forged = left;
    const std::size_t random_at = std::string("Big.kvsf.~").size();
    forged[random_at] = forged[random_at] == 'A' ? 'B' : 'A';
    const minutes stale = platform::STALE_TEMPORARY_AGE;
    const std::vector<Entry> entries{
        {left, Kind::File, minutes(60 * 24), true},
        // Young: perhaps a save still running.
        {young, Kind::File, stale - minutes(1), false},
        {forged, Kind::File, minutes(60), false},
        // Another file's of the folder: one read of it removes them all.
        {other_left, Kind::File, minutes(60), true},
        {long_left, Kind::File, minutes(60), true},
        {never_named, Kind::File, minutes(60), true},
        // Of a file no longer there: its check letters tie it to the program.
        {gone_doc, Kind::File, minutes(60), true},
        {"x" + left, Kind::File, minutes(60), false},
        {left + ".bak", Kind::File, minutes(60), false},
        // Earlier versions' form, which a person may give a file too.
        {"Big.kvsf.Ab3dEf9H.part", Kind::File, minutes(60 * 24), false},
        {"Big.kvsf.20250601.part", Kind::File, minutes(60 * 24), false},
        {"Big.kvsf.part", Kind::File, minutes(60), false},
    };
    std::set<std::string> kept{"Big.kvsf", "victim.txt", "Other.kvsf", longest.filename().string()};
    for (const Entry& e : entries) {
        const fs::path p = dir / e.name;
        if (!fs::exists(p)) testsupport::write_bytes(p, "left over");
        age_by(p, e.age);
        if (!e.removed) kept.insert(e.name);
    }
    platform::atomic_write(target, "new", false);
    EXPECT_EQ(names_in(dir.path()), kept);
    EXPECT_EQ(testsupport::read_bytes(target), "new");

    // Of the program's form, but no regular file: a link (never followed) and a folder stay.
    const std::string link = leftover_of(target), folder = leftover_of(target);
    for (const std::string& name : {link, folder}) fs::remove(dir / name);
    fs::create_symlink(victim, dir / link);
    fs::create_directory(dir / folder);
    testsupport::write_bytes(dir / folder / "inside", "x");
    for (const std::string& name : {link, folder}) age_by(dir / name, minutes(60));
    age_by(dir / folder / "inside", minutes(60));
    // The folder is read once a run: this is the next run's first write there.
    tn::detail::forget_tidied_folders();
    platform::atomic_write(target, "newer", false);
    EXPECT_EQ(testsupport::read_bytes(victim), "not yours");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / link)));
    EXPECT_EQ(names_in(dir / folder), std::set<std::string>{"inside"});
}

// A write with a suffix of its own removes those of its suffix and the program's every other kind
// (a save's, a journal's, a lock file's), not another writer's.
TEST(AtomicWrite, AWriteWithAnotherSuffixRemovesThoseOfItsOwnSuffixAndEveryKind) {
    testsupport::TempDir dir;
    const fs::path target = dir / "config.json";
    const std::string mine = leftover_of(target, ".tmp"), another = leftover_of(target, ".old");
    for (const std::string& name : {mine, another, leftover_of(target, ".part"), leftover_of(target, ".journal~"),
                                    leftover_of(target, ".lock~")}) {
        age_by(dir / name, minutes(60));
    }
    platform::atomic_write(target, "{}", true, ".tmp");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"config.json", another}));
}

// A process that holds a file open until this object ends it: `hold`, run in it, opens and keeps
// what it holds and gives the file's name.
class Holder {
public:
    explicit Holder(const std::function<std::string()>& hold) {
        int told[2];
        if (::pipe(told) != 0) throw std::runtime_error("no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(60);
            ::close(told[0]);
            const std::string name = hold() + "\n";
            if (::write(told[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(told[1]);
        char c;
        while (::read(told[0], &c, 1) == 1 && c != '\n') name_ += c;
        ::close(told[0]);
    }
    ~Holder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    // Empty when the process ended before it held anything.
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// What killed writes left is looked for where a save has a reason to: once a run in each folder,
// whatever the number of saves there or of threads saving at once.
TEST(StaleTemporaries, AFolderIsReadOnceARun) {
    testsupport::TempDir dir, other;
    const fs::path a = dir / "A.kvsf", b = dir / "B.kvsf";
    const std::size_t before = tn::detail::folder_reads();
    platform::replace_file(a, "a", false);
    EXPECT_EQ(tn::detail::folder_reads(), before + 1);
    // A temporary left by a write killed since, stale: this run has looked already.
    const fs::path left = dir / tn::temporary_name("B.kvsf", tn::random_letters(), ".part");
    testsupport::write_bytes(left, "left by a killed save");
    age_by(left, minutes(60));
    for (int round = 0; round < 3; ++round) {
        platform::replace_file(a, "a", true);
        platform::replace_file(b, "b", true);
        platform::atomic_write(dir / "C.json", "{}", true);
    }
    EXPECT_EQ(tn::detail::folder_reads(), before + 1);
    EXPECT_TRUE(fs::exists(left));
    // Another suffix is looked for once too.
    for (int round = 0; round < 2; ++round) platform::atomic_write(dir / "config.json", "{}", true, ".tmp");
    EXPECT_EQ(tn::detail::folder_reads(), before + 2);

    // Threads saving into another folder at once: one of them reads it.
    std::vector<std::thread> savers;
    for (int t = 0; t < 8; ++t) {
        savers.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                platform::replace_file(other / ("S" + std::to_string(t) + ".kvsf"), "s", false);
            }
        });
    }
    for (std::thread& t : savers) t.join();
    EXPECT_EQ(tn::detail::folder_reads(), before + 3);

    // The next run's first save there removes it.
    tn::detail::forget_tidied_folders();
    platform::replace_file(a, "a", false);
    EXPECT_EQ(tn::detail::folder_reads(), before + 4);
    EXPECT_FALSE(fs::exists(left));
}

// A stale temporary file whose lock another process holds stays: a write of the program still
// running there (stuck on a drive that stopped answering), a copy it is making, or another
// program's hold. Once the holder has gone, the next run's first save removes it.
TEST(StaleTemporaries, ASaveLeavesWhatAnotherProcessHoldsLocked) {
    testsupport::TempDir dir;
    const fs::path target = dir / "Class.kvsf";
    testsupport::write_bytes(target, "old");
    // Held with the kernel's lock by another process, with the suffixes a save looks for.
    auto locked = [&](std::string_view suffix) {
        return [&, suffix] {
            const std::string name = tn::temporary_name("Class.kvsf", tn::random_letters(), suffix);
            testsupport::write_bytes(dir / name, "held");
            const int fd = ::open((dir / name).c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || !platform::lock_span(fd, platform::Span::Writing, platform::Access::Write)) return std::string();
            return name;
        };
    };
    // A write of the program, its temporary file made and being filled.
    auto writing = [&] {
        fs::path made;
        const int fd = tn::create_temporary(dir.path(), target, ".part", 0644, made);
        if (fd < 0 || ::write(fd, "half", 4) != 4) return std::string();
        return made.filename().string();
    };
    std::vector<std::unique_ptr<Holder>> holders;
    holders.push_back(std::make_unique<Holder>(locked(".part")));
    holders.push_back(std::make_unique<Holder>(writing));
    std::set<std::string> held, all{"Class.kvsf"};
    for (const auto& h : holders) {
        ASSERT_FALSE(h->name().empty()) << "a holder did not start";
        held.insert(h->name());
    }
    // The same, left by processes that ended.
    for (std::string_view suffix : {std::string_view(".part")}) {
        const std::string name = tn::temporary_name("Class.kvsf", tn::random_letters(), suffix);
        testsupport::write_bytes(dir / name, "left");
        all.insert(name);
    }
    all.insert(held.begin(), held.end());
    for (const std::string& name : all) {
        if (name != "Class.kvsf") age_by(dir / name, minutes(60));
    }
    platform::replace_file(target, "new", false);
    std::set<std::string> expected = held;
    expected.insert("Class.kvsf");
    EXPECT_EQ(names_in(dir.path()), expected);

    holders.clear();
    tn::detail::forget_tidied_folders();
    platform::replace_file(target, "newer", false);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Class.kvsf"});
    EXPECT_EQ(testsupport::read_bytes(target), "newer");
}

TEST(AtomicWrite, NamesOfEveryLengthTheSystemTakes) {
    testsupport::TempDir dir;
    for (std::size_t length : {1u, 200u, 241u, 242u, 250u, 251u, 254u, 255u}) {
        // Two-byte letters, so that some lengths cut the temporary name inside one.
        std::string name;
        while (name.size() + 2 <= length) name += "\xc3\xa9";
        if (name.size() < length) name += "n";
        const fs::path target = dir / name;
        platform::atomic_write(target, "first", true);
        platform::replace_file(target, "second", true);
        EXPECT_EQ(testsupport::read_bytes(target), "second") << length;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name}) << length;
        fs::remove(target);
    }
}

TEST(FileUri, PercentEncodesEveryByteOutsideTheUnreservedSetAndSlash) {
    struct Case {
        const char* path;
        const char* uri;
    } cases[] = {
        {"/tmp/a b/ñ.html", "file:///tmp/a%20b/%C3%B1.html"},
        {"/", "file:///"},
        {"/AZaz09-._~/x", "file:///AZaz09-._~/x"},
        {"/a%b#c?d", "file:///a%25b%23c%3Fd"},
        {"/q+r;s=t&u:v@w,x!y'z(1)*$", "file:///q%2Br%3Bs%3Dt%26u%3Av%40w%2Cx%21y%27z%281%29%2A%24"},
        {"/help/Gabay – Guro.html", "file:///help/Gabay%20%E2%80%93%20Guro.html"},
        {"/x/\xff\x80", "file:///x/%FF%80"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::file_uri(c.path), c.uri) << c.path;
}

TEST(FileUri, RelativePathsStartAtTheWorkingFolder) {
    EXPECT_EQ(platform::file_uri("docs/a b.html"), platform::file_uri(fs::current_path() / "docs/a b.html"));
}

TEST(FileUri, AgreesWithThePythonReferenceOnEveryByte) {
    std::string path = "/t/";
    for (int b = 1; b < 256; ++b) {
        if (b != '/') path += static_cast<char>(b);
    }
    std::string expected = testsupport::python(
        "import sys, urllib.parse\n"
        "sys.stdout.write('file://' + urllib.parse.quote_from_bytes(sys.stdin.buffer.read(), safe='/'))\n",
        path);
    EXPECT_EQ(platform::file_uri(path), expected);
}

}  // namespace
