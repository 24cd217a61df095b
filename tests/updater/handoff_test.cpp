// The hand-over to a verified installer, in a child process because it ends that process.
#include <chrono>
#include <filesystem>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "pidlock/pidlock.hpp"
#include "tests/updater/net_fixture.hpp"

namespace fs = std::filesystem;
using common::Json;
using updatertest::NetTest;
using updatertest::Release;
namespace detail = updater::detail;

TEST_F(NetTest, TheHandOverStartsTheOpenerReleasesTheLocksAndEndsTheProcess) {
    Release r;
    publish(r);
    // The opener records the one argument it was given, whatever it holds.
    const fs::path record = files_ / "opened with";
    const fs::path opener = files_ / "test opener";
    // The opener is a shell script that writes its first argument into record. After set_opener
    // below, record ends up holding the installer path the updater handed over.
    testsupport::write_bytes(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    const fs::path doc = files_ / "Kinder A.kvsf";
    testsupport::write_bytes(doc, "");
    const fs::path closed = files_ / "close allowed";
    const fs::path window_closed = files_ / "window closed";

    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child does everything that ends a process, so the test binary survives. alarm(60) kills
    // the child if the hand-over hangs.
    if (pid == 0) {
        ::close(channel[0]);
        ::alarm(60);
        std::string reply = "setup failed";
        try {
            detail::set_opener(opener.string());
            updater::set_allow_close_hook([&] { testsupport::write_bytes(closed, "yes"); });
            // Takes a document lock so the test can later see that the hand-over released it. Exit
            // code 91 marks a failed acquire.
            if (pidlock::acquire(doc).first != "ok") ::_exit(91);
            window::WindowEvents events;
            events.on_closing = [&] {
                testsupport::write_bytes(window_closed, "yes");
                return true;
            };
            // Static because the child never returns from this block, so the window stays alive
            // until the updater ends the process.
            static window::HeadlessWindow window(window::WindowOptions{}, {}, events);
            updater::init(&window);
            detail::wait_for_workers();
            if (updater::start_download()["ok"] == true) detail::wait_for_workers();
            reply = updater::get_update_state()["status"] == "ready" ? updater::open_installer().dump() : "not ready";
        } catch (const std::exception& e) {
            reply = e.what();
        }
        reply += "\n";
        if (::write(channel[1], reply.data(), reply.size()) < 0) ::_exit(92);
        // If the child returned, it would go on running the rest of the test suite. Only the
        // updater may end it.
        for (;;) ::pause();  // the updater ends this process
    }
    ::close(channel[1]);
    std::string reply;
    char c = 0;
    while (::read(channel[0], &c, 1) == 1 && c != '\n') reply += c;
    ::close(channel[0]);
    // Timing starts once the reply has arrived, which is after open_installer has returned.
    const auto opened_at = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const auto took = std::chrono::steady_clock::now() - opened_at;

    EXPECT_EQ(reply, R"({"ok":true})");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // 1.5 s to the quit, then 2 s to the end: never sooner.
    EXPECT_GE(took, std::chrono::milliseconds(3000));

    // record holds exactly the path the opener received.
    const fs::path installer = testsupport::read_bytes(record);
    EXPECT_EQ(installer.filename(), r.installer_name);
    // The installer sits in its own folder one level below updates_dir.
    EXPECT_EQ(installer.parent_path().parent_path(), config::updates_dir());
    EXPECT_EQ(updatertest::sha256_hex(testsupport::read_bytes(installer)), updatertest::sha256_hex(r.installer));
    EXPECT_NE(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::exists(closed));
    EXPECT_TRUE(fs::exists(window_closed));
    // The document's lock file, named after the document plus ".lock", must be gone.
    EXPECT_FALSE(fs::exists(files_ / "Kinder A.kvsf.lock"));
    EXPECT_TRUE(log_.has("release_all(): all locks released"));
}
