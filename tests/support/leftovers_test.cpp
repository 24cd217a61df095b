// A test's folders go however its process ends: a process killed in the middle of a test (as a
// test runner ends one that timed out, with everything it started) leaves nothing in the
// temporary folder once it has ended.
#include <cstdlib>
#include <string>

#include <signal.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

// Run only by the test below, in a process of its own: makes its folders, with a read-only one
// inside, and is killed.
TEST(KilledChild, MakesFoldersAndIsKilled) {
    if (!std::getenv("KALVORO_KILLED_CHILD")) GTEST_SKIP() << "run by Leftovers.AKilledTestProcessLeavesNoFolder";
    const testsupport::TempDir dir;
    const testsupport::SandboxHome home;
    fs::create_directory(dir / "locked");
    testsupport::write_bytes(dir / "locked" / "Kinder A.kvsf", "{}");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    ::kill(::getpid(), SIGKILL);
}

// Whether `folder` is empty, waiting for it to become so (an entry removed) up to `limit`.
bool empties(const fs::path& folder, int inotify, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (fs::is_empty(folder)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{inotify, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            if (::read(inotify, events, sizeof events) < 0) return false;
        }
    }
}

TEST(Leftovers, AKilledTestProcessLeavesNoFolder) {
    const testsupport::TempDir tmp;
    const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify, 0);
    ASSERT_GE(::inotify_add_watch(inotify, tmp.path().c_str(), IN_DELETE | IN_MOVED_FROM), 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const testsupport::CommandResult r =
        testsupport::run_command("KALVORO_KILLED_CHILD=1 TMPDIR=" + testsupport::shell_quote(tmp.path().string()) +
                                 " exec " + testsupport::shell_quote(self) +
                                 " --gtest_filter=KilledChild.MakesFoldersAndIsKilled");
    EXPECT_NE(r.exit_code, 0) << r.out;
    // It made its folders there, and was killed in the middle.
    EXPECT_EQ(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
    EXPECT_TRUE(empties(tmp.path(), inotify, std::chrono::seconds(60)))
        << "left in " << tmp.path() << ": " << (fs::is_empty(tmp.path()) ? "" : fs::begin(fs::directory_iterator(tmp.path()))->path().string());
    ::close(inotify);
}

}  // namespace
