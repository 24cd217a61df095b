// The end of the session, a shutdown or Ctrl+C end the program as a forced close: every lock
// file of the process is gone and the process has ended. Checked on the bridge driver (the
// program's start-up without a screen) and on the real program under a display.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.hpp"
#include "tests/logic/fixture.hpp"
#include "tests/logic/own_network.hpp"
#include "tests/window/display.hpp"

using namespace logictest;
using Steady = std::chrono::steady_clock;

namespace {

// Starts `program` with `args`, its standard input and output as pipes held by the caller; the
// three signals start with their default action, or ignored when `ignored`.
pid_t spawn(const char* program, const std::vector<std::string>& args, int& to, int& from, int ignored = 0) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        for (int signo : {SIGTERM, SIGHUP, SIGINT}) ::signal(signo, signo == ignored ? SIG_IGN : SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
    return pid;
}

// Waits for the child to end, at most `limit`; its wait status, or nothing when it still runs.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // No process descriptors on this kernel: the end is looked for every few milliseconds.
        for (auto until = Steady::now() + limit; Steady::now() < until;) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    if (ready <= 0 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
    return status;
}

// The next line of the driver that is a JSON object: its state after start-up, or a reply.
Json next_reply(int from) {
    std::string line;
    char c;
    while (::read(from, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && line[0] == '{') return common::parse_json(line);
        line.clear();
    }
    return nullptr;
}

// A child process that is killed and reaped when the test leaves early.
struct Running {
    pid_t pid = -1;
    int to = -1, from = -1;
    ~Running() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (to >= 0) ::close(to);
        if (from >= 0) ::close(from);
    }
    // Sends `signo` and waits for the end; the time it took and the wait status.
    std::pair<Steady::duration, std::optional<int>> end_with(int signo, std::chrono::milliseconds limit) {
        auto sent = Steady::now();
        ::kill(pid, signo);
        std::optional<int> status = wait_exit(pid, limit);
        auto took = Steady::now() - sent;
        if (status) pid = -1;
        return {took, status};
    }
};

// What a process does with SIGHUP, SIGINT and SIGTERM, as the system records it.
std::string dispositions(pid_t pid) {
    std::string status = testsupport::read_bytes("/proc/" + std::to_string(pid) + "/status");
    auto mask = [&](const std::string& key) {
        std::size_t at = status.find("\n" + key + ":\t");
        return at == std::string::npos ? 0ULL : std::stoull(status.substr(at + key.size() + 3, 16), nullptr, 16);
    };
    const unsigned long long ignored = mask("SigIgn"), caught = mask("SigCgt");
    std::string out;
    for (auto [signo, name] : {std::pair{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}}) {
        const unsigned long long bit = 1ULL << (signo - 1);
        out += std::string(out.empty() ? "" : ", ") + name +
               ((ignored & bit) ? " ignored" : (caught & bit) ? " caught" : " default");
    }
    return out;
}

constexpr auto BOUND = std::chrono::milliseconds(2000);

std::string log_file_text() {
    std::error_code ec;
    return fs::exists(config::log_path(), ec) ? testsupport::read_bytes(config::log_path()) : std::string();
}

class Signals : public ::testing::Test {
protected:
    testsupport::SandboxHome home_;
    testsupport::TempDir docs_;
};

}  // namespace

TEST_F(Signals, EndTheDriverAsAForcedClose) {
    for (auto [signo, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        std::string path = (docs_ / (std::string("Kinder ") + name + ".kvsf")).string();
        docstore::write_document(path, "{}", docstore::SECTION, nullptr);
        Running driver;
        driver.pid = spawn(KALVORO_DRIVER, {path}, driver.to, driver.from);
        Json started = next_reply(driver.from);
        ASSERT_EQ(started["started"], true);
        ASSERT_TRUE(fs::exists(path + ".lock"));
        EXPECT_EQ(dispositions(driver.pid), "SIGHUP caught, SIGINT caught, SIGTERM caught");

        auto [took, status] = driver.end_with(signo, BOUND);
        ASSERT_TRUE(status.has_value()) << "still running " << BOUND.count() << " ms after " << name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_FALSE(fs::exists(path + ".lock"));
        EXPECT_NE(log_file_text().find(std::string("INFO ecd: ") + name + " received: closing without a question"),
                  std::string::npos)
            << log_file_text();
        std::printf("%s: ended %lld ms after the signal\n", name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

TEST_F(Signals, ASignalIgnoredFromTheStartStaysIgnored) {
    // As under `nohup`: the hang-up passes, the end of the session still ends the driver.
    std::string path = (docs_ / "Kinder A.kvsf").string();
    docstore::write_document(path, "{}", docstore::SECTION, nullptr);
    Running driver;
    driver.pid = spawn(KALVORO_DRIVER, {path}, driver.to, driver.from, SIGHUP);
    ASSERT_EQ(next_reply(driver.from)["started"], true);
    EXPECT_EQ(dispositions(driver.pid), "SIGHUP ignored, SIGINT caught, SIGTERM caught");
    auto [took, status] = driver.end_with(SIGTERM, BOUND);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(fs::exists(path + ".lock"));
}

TEST_F(Signals, AFolderNamedAsASectionFileInTheDriver) {
    std::string folder = (docs_ / "Kinder A.kvsf").string();
    fs::create_directory(folder);
    Running driver;
    driver.pid = spawn(KALVORO_DRIVER, {folder}, driver.to, driver.from);
    Json started = next_reply(driver.from);
    ASSERT_EQ(started["started"], true);
    EXPECT_EQ(started["boxes"],
              common::parse_json(
                  R"([{"title": "Cannot open this file", "text": "That file is not a Kalvoro VUV section file."}])"));
    EXPECT_FALSE(fs::exists(folder + ".lock"));
    auto [took, status] = driver.end_with(SIGTERM, BOUND);
    EXPECT_TRUE(status.has_value());
}

TEST_F(Signals, EndTheProgramUnderADisplay) {
    if (!testsupport::own_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    testsupport::ensure_display();
    testsupport::TempDir dir;
    fs::copy_file(fs::path(KALVORO_PROGRAM), dir / "kalvoro-vuv");
    // The page says through the window's title that it runs and reached the bridge.
    testsupport::write_bytes(dir / "ui2.production.html", R"(<!DOCTYPE html><html><body><script>
async function ready() { await window.kalvoro.api.set_window_title("page ready", false); }
if (window.kalvoro) ready(); else addEventListener("kalvoroready", ready);
</script></body></html>)");
    std::string path = (docs_ / "Kinder A.kvsf").string();
    docstore::write_document(path, "{}", docstore::SECTION, nullptr);

    const testsupport::EngineOrphans orphans;
    Running program;
    std::string exe = (dir / "kalvoro-vuv").string();
    program.pid = spawn(exe.c_str(), {path}, program.to, program.from);
    // Waits for the page: the window, its web view and the bridge all run by then.
    bool ready = false;
    for (auto until = Steady::now() + std::chrono::seconds(90); !ready && Steady::now() < until;) {
        ready = testsupport::run_command("xwininfo -root -tree 2>/dev/null").out.find("\"page ready  \u2014  ") !=
                std::string::npos;
        if (!ready) {
            ASSERT_FALSE(wait_exit(program.pid, std::chrono::milliseconds(50)).has_value()) << "the program ended";
        }
    }
    ASSERT_TRUE(ready) << "the page did not show";
    ASSERT_TRUE(fs::exists(path + ".lock"));

    auto [took, status] = program.end_with(SIGTERM, BOUND);
    ASSERT_TRUE(status.has_value()) << "still running " << BOUND.count() << " ms after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(fs::exists(path + ".lock"));
    std::printf("SIGTERM: the program ended %lld ms after the signal\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}
