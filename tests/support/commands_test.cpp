// The tests' way of running outside programs: what it captures, and that a program that never
// ends, or leaves a process behind, is ended with all it started.
#include <charconv>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using testsupport::CommandResult;
using testsupport::run_command;

// Whether process `pid` (its number in `text`) has ended: it is gone, or only waits to be reaped
// by the system.
bool ended(const std::string& text) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || pid <= 0) {
        ADD_FAILURE() << "no process number in " << text;
        return false;
    }
    const std::string stat = testsupport::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

TEST(RunCommand, GivesInputAndKeepsOutputErrorsAndExitCodeApart) {
    const CommandResult r = run_command("read line; echo \"got $line\"; echo complaint >&2; exit 3", "a line\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "got a line\n");
    EXPECT_EQ(r.err, "complaint\n");
    EXPECT_FALSE(r.timed_out);
}

TEST(RunCommand, EndsWhatTheProgramLeftRunning) {
    const CommandResult r = run_command("sleep 1000 >/dev/null 2>&1 & echo $!");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(ended(r.out)) << "the process it left, " << r.out;
}

// A program that hangs with a process of its own, after a word on each output.
TEST(RunCommand, AProgramThatHangsIsEndedWithWhatItStartedAndTheTestToldWhich) {
    testsupport::TempDir dir;
    const std::filesystem::path program = dir / "hangs-forever";
    testsupport::write_bytes(program, "#!/bin/sh\n"
                                      "sleep 1000 >/dev/null 2>&1 &\n"
                                      "echo \"helper $!\"\n"
                                      "echo 'waiting for nothing' >&2\n"
                                      "exec sleep 1000\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    CommandResult r;
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        r = run_command(testsupport::shell_quote(program.string()) + " --quietly", "", std::chrono::seconds(2));
    }
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    ASSERT_EQ(failures.size(), 1);
    const std::string message = failures.GetTestPartResult(0).message();
    for (const char* part : {"hangs-forever did not end within 2 s", "--quietly", "helper ", "waiting for nothing"}) {
        EXPECT_NE(message.find(part), std::string::npos) << part << " in:\n" << message;
    }
    ASSERT_EQ(r.out.rfind("helper ", 0), 0u) << r.out;
    EXPECT_TRUE(ended(r.out.substr(7))) << "its helper, " << r.out;
}

}  // namespace
