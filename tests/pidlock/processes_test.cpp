// Lock files between real processes.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "pidlock/detail.hpp"
#include "pidlock/pidlock.hpp"
#include "tests/pidlock/helpers.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace pidlock;
using pidlocktest::Child;
using pidlocktest::LogCapture;
using testsupport::TempDir;

namespace {

std::string answer_text(const AcquireAnswer& a) { return a.first + "|" + a.second.value_or("-"); }

std::string own_content(long long pid) { return "{\"pid\": " + std::to_string(pid) + "}"; }

// Keeps the lock lines out of the test output.
class LockProcesses : public ::testing::Test {
protected:
    LogCapture log_;
};

}  // namespace

TEST_F(LockProcesses, ASecondProcessFindsTheDocumentLocked) {
    TempDir dir;
    const fs::path doc = dir / "Section Rosal.kvsf";
    ASSERT_EQ(acquire(doc).first, "ok");
    Child other([&] { return answer_text(acquire(doc)) + "|" + who_has(doc).value_or("-"); });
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

    ASSERT_EQ(acquire(link), AcquireAnswer("ok", std::nullopt));
    EXPECT_EQ(testsupport::read_bytes(lock), own_content(::getpid()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "desktop" / "Class 5A.kvsf.lock")));
    // Another instance finds it in use by either path, named as it was asked for.
    Child other([&] {
        return answer_text(acquire(real)) + "|" + answer_text(acquire(link)) + "|" + who_has(real).value_or("-");
    });
    EXPECT_EQ(other.report(), "locked|\"5A.kvsf" + in_use + "|locked|\"Class 5A.kvsf" + in_use + "|PID " + me);
    other.finish();

    // Released by the other path, and by the link when taken by the file's own path.
    release(real);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(detail::held().empty());
    ASSERT_EQ(acquire(real).first, "ok");
    release(link);
    EXPECT_FALSE(fs::exists(lock));
    ASSERT_EQ(acquire(link).first, "ok");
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
        return answer_text(acquire(doc)) + "|" + std::to_string(detail::held().size());
    });
    EXPECT_EQ(child.report(),
              "error|[Errno 27] File too large: " + common::quoted((dir / "doc.kvsf.lock").string()) + "|0");
    child.finish();
    EXPECT_TRUE(fs::is_empty(dir.path())) << "left behind: " << fs::directory_iterator(dir.path())->path();
    // The next lock of the document is taken as usual.
    EXPECT_EQ(acquire(doc), AcquireAnswer("ok", std::nullopt));
    release_all();
}

TEST_F(LockProcesses, TheLockOfAKilledProcessIsTakenOver) {
    TempDir dir;
    const fs::path doc = dir / "doc.kvsf";
    Child holder([&] { return acquire(doc).first; });
    ASSERT_EQ(holder.report(), "ok");
    EXPECT_EQ(acquire(doc).first, "locked");
    holder.kill();
    EXPECT_EQ(acquire(doc), AcquireAnswer("ok", std::nullopt));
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
                return acquire(doc).first + " " + std::to_string(::getpid());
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
        EXPECT_EQ(testsupport::read_bytes(dir / "doc.kvsf.lock"), "{\"pid\": " + winner + "}");
        for (auto& child : children) child->finish();
    }
}

TEST_F(LockProcesses, ReleaseAllRemovesOnlyThisProcesssFiles) {
    TempDir dir;
    ASSERT_EQ(acquire(dir / "mine-1.kvsf").first, "ok");
    ASSERT_EQ(acquire(dir / "mine-2.kvsf").first, "ok");
    ASSERT_EQ(acquire(dir / "taken.kvsf").first, "ok");
    Child other([&] {
        // Takes a document of its own, and one of ours as if our lock had gone stale.
        detail::silent_remove(dir / "taken.kvsf.lock");
        return acquire(dir / "theirs.kvsf").first + acquire(dir / "taken.kvsf").first;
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
