// Services that need no display: file addresses for the window, and what a safe write leaves
// beside its file.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/window.hpp"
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

TEST(AtomicWrite, RemovesOnlyItsOwnStaleTemporaryFiles) {
    // What killed saves of "Big.kvsf" leave, and what merely looks like it.
    enum class Kind { File, Link, Folder };
    struct Entry {
        const char* name;
        Kind kind;
        minutes age;
        bool removed;
    };
    const minutes stale = platform::STALE_TEMPORARY_AGE;
    const Entry entries[] = {
        {"Big.kvsf.Ab3dEf9H.part", Kind::File, minutes(60 * 24), true},
        {"Big.kvsf.zzzzzzzz.part", Kind::File, stale + minutes(1), true},
        {"Big.kvsf.00000000.part", Kind::File, stale + minutes(1), true},
        // Young: perhaps a save still running.
        {"Big.kvsf.Qw3rTy7U.part", Kind::File, minutes(0), false},
        {"Big.kvsf.aaaaaaaa.part", Kind::File, stale - minutes(1), false},
        // Not of this pattern.
        {"Big.kvsf.Ab3dEf9.part", Kind::File, minutes(60), false},
        {"Big.kvsf.Ab3dEf9HJ.part", Kind::File, minutes(60), false},
        {"Big.kvsf.Ab3d-f9H.part", Kind::File, minutes(60), false},
        {"Big.kvsf.Ab3d.f9H.part", Kind::File, minutes(60), false},
        {"Big.kvsf.Ab3dEf9H.tmp", Kind::File, minutes(60), false},
        {"Big.kvsf.Ab3dEf9H.part.bak", Kind::File, minutes(60), false},
        {"Big.kvsf.Ab3dEf9H", Kind::File, minutes(60), false},
        {"Big.kvsf.part", Kind::File, minutes(60), false},
        {"Big.kvsfAAb3dEf9H.part", Kind::File, minutes(60), false},
        // Another document's.
        {"Big.kvsf2.Ab3dEf9H.part", Kind::File, minutes(60), false},
        {"Big.kvs.Ab3dEf9H.part", Kind::File, minutes(60), false},
        {"big.kvsf.Ab3dEf9H.part", Kind::File, minutes(60), false},
        {"xBig.kvsf.Ab3dEf9H.part", Kind::File, minutes(60), false},
        {"Big.kvsf.Ab3dEf9H.kvsf.Ab3dEf9H.part", Kind::File, minutes(60), false},
        // Of the pattern, but no regular file.
        {"Big.kvsf.L1nkL1nk.part", Kind::Link, minutes(60), false},
        {"Big.kvsf.F0lderXy.part", Kind::Folder, minutes(60), false},
    };
    testsupport::TempDir dir;
    const fs::path target = dir / "Big.kvsf", victim = dir / "victim.txt";
    testsupport::write_bytes(target, "old");
    testsupport::write_bytes(victim, "not yours");
    age_by(victim, minutes(60));
    std::set<std::string> kept{"Big.kvsf", "victim.txt"};
    for (const Entry& e : entries) {
        const fs::path p = dir / e.name;
        if (e.kind == Kind::File) testsupport::write_bytes(p, "left over");
        if (e.kind == Kind::Link) fs::create_symlink(victim, p);
        if (e.kind == Kind::Folder) {
            fs::create_directory(p);
            testsupport::write_bytes(p / "inside", "x");
            age_by(p / "inside", minutes(60));
        }
        age_by(p, e.age);
        if (!e.removed) kept.insert(e.name);
    }
    platform::atomic_write(target, "new", false);
    EXPECT_EQ(names_in(dir.path()), kept);
    EXPECT_EQ(testsupport::read_bytes(target), "new");
    EXPECT_EQ(testsupport::read_bytes(victim), "not yours");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "Big.kvsf.L1nkL1nk.part")));
    EXPECT_EQ(names_in(dir / "Big.kvsf.F0lderXy.part"), std::set<std::string>{"inside"});
}

TEST(AtomicWrite, AWriteWithAnotherSuffixRemovesThoseOfItsOwnSuffix) {
    testsupport::TempDir dir;
    const fs::path target = dir / "config.json";
    for (const char* name : {"config.json.Ab3dEf9H.tmp", "config.json.Ab3dEf9H.part"}) {
        testsupport::write_bytes(dir / name, "left over");
        age_by(dir / name, minutes(60));
    }
    platform::atomic_write(target, "{}", true, ".tmp");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"config.json", "config.json.Ab3dEf9H.part"}));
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
