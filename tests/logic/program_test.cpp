// The real program under a display: the window's title, the splash replaced by the page, a page
// call answered through the real bridge, the page's own requests blocked, and the page ending
// the program.
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/logic/fixture.hpp"
#include "tests/platform/display.hpp"

using namespace logictest;

namespace {

// A listener on the loopback that counts the connections it is offered.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    int connections() {
        int n = 0;
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
        return n;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The program checks for updates once its page has loaded; the test runs it in a network of its
// own, holding only the loopback, so nothing leaves the machine.
bool own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    return up;
}

// The names of the top-level windows on the display.
std::string window_names() { return testsupport::run_command("xwininfo -root -tree 2>/dev/null").out; }

}  // namespace

TEST(Program, StartsWithItsPageAnswersThroughTheBridgeAndEndsWhenThePageSaysSo) {
    if (!own_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    testsupport::ensure_display();
    testsupport::SandboxHome home;
    testsupport::TempDir dir;
    Listener listener;
    // The program takes its page from its own folder: a copy of it with a page that reports
    // through the window's title.
    fs::copy_file(fs::path(KALVORO_PROGRAM), dir / "kalvoro-vuv");
    testsupport::write_bytes(dir / "ui2.production.html", R"(<!DOCTYPE html><html><body><script>
async function probe() {
  const version = await window.kalvoro.api.get_app_version();
  let net = "blocked";
  try { await fetch("http://127.0.0.1:)" + std::to_string(listener.port()) + R"(/x"); net = "fetched"; } catch (e) {}
  await window.kalvoro.api.set_window_title("probe " + version + " " + net + " " + location.protocol, false);
  setTimeout(() => window.kalvoro.api.force_close(), 1500);
}
if (window.kalvoro) probe(); else addEventListener("kalvoroready", probe);
</script></body></html>)");
    std::string section = (dir / "Kinder A.kvsf").string();
    docstore::write_document(section, "{}");

    auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string program = (dir / "kalvoro-vuv").string();
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(program.c_str(), program.c_str(), section.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool splash_title = false, probed = false;
    std::string names;
    int status = -1;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(40)) {
        names = window_names();
        splash_title = splash_title || names.find("\"Kalvoro VUV Checklist 1.7.5\"") != std::string::npos;
        probed = probed || names.find("\"probe 1.7.5 blocked kalvoro:  \u2014  Kalvoro VUV Checklist 1.7.5\"") !=
                               std::string::npos;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(splash_title) << names;
    EXPECT_TRUE(probed) << names;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_FALSE(fs::exists(section + ".lock"));
}
