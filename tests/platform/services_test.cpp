// Services that need no display: file addresses for the window, and what a safe write leaves
// beside its file.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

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

TEST(AtomicWrite, RemovesOnlyItsOwnStaleTemporaryFiles) {
    // What killed saves of "Big.kvsf" leave, and what merely looks like it.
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
    const std::string other_doc = leftover_of(dir / "Big.kvs");
    fs::remove(dir / other_doc);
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
        // Another document's.
        {other_doc, Kind::File, minutes(60), false},
        {"x" + left, Kind::File, minutes(60), false},
        {left + ".bak", Kind::File, minutes(60), false},
        // Earlier versions' form, which a person may give a file too.
        {"Big.kvsf.Ab3dEf9H.part", Kind::File, minutes(60 * 24), false},
        {"Big.kvsf.20250601.part", Kind::File, minutes(60 * 24), false},
        {"Big.kvsf.part", Kind::File, minutes(60), false},
    };
    std::set<std::string> kept{"Big.kvsf", "victim.txt"};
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
    platform::atomic_write(target, "newer", false);
    EXPECT_EQ(testsupport::read_bytes(victim), "not yours");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / link)));
    EXPECT_EQ(names_in(dir / folder), std::set<std::string>{"inside"});
}

TEST(AtomicWrite, AWriteWithAnotherSuffixRemovesThoseOfItsOwnSuffix) {
    testsupport::TempDir dir;
    const fs::path target = dir / "config.json";
    const std::string tmp = leftover_of(target, ".tmp"), part = leftover_of(target, ".part");
    for (const std::string& name : {tmp, part}) age_by(dir / name, minutes(60));
    platform::atomic_write(target, "{}", true, ".tmp");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"config.json", part}));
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
        platform::replace_file(target, "second", true, platform::KeptFolder::none());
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

// A folder lock that another program keeps is waited for within bounds, then not held: the
// instances' judging of lock files goes on, as it does where a folder cannot be locked at all.
TEST(FolderLock, ALockAnotherProgramKeepsIsWaitedForWithinBounds) {
    testsupport::TempDir dir;
    const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    {
        const platform::FolderLock lock(dir.path());
        EXPECT_FALSE(lock.held());
    }
    ::close(other);
    const platform::FolderLock lock(dir.path());
    EXPECT_TRUE(lock.held());
}
