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

#include "printdocs/printdocs.hpp"
#include "tests/logic/fixture.hpp"
#include "tests/printdocs/fixture.hpp"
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

// Runs a copy of the program whose page is `page`, in a folder of its own, until it ends or
// 40 s pass; collects the window names seen meanwhile.
struct ProgramRun {
    std::vector<std::string> seen;  // every distinct listing of window names
    int status = -1;
    bool saw(const std::string& name) const {
        for (const auto& s : seen)
            if (s.find("\"" + name + "\"") != std::string::npos) return true;
        return false;
    }
};

ProgramRun run_program(const testsupport::TempDir& dir, const std::string& page, const std::vector<std::string>& args) {
    fs::copy_file(fs::path(KALVORO_PROGRAM), dir / "kalvoro-vuv");
    testsupport::write_bytes(dir / "ui2.production.html", page);
    ProgramRun run;
    auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string program = (dir / "kalvoro-vuv").string();
        std::vector<char*> argv{program.data()};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        std::string names = window_names();
        if (run.seen.empty() || run.seen.back() != names) run.seen.push_back(names);
        if (::waitpid(pid, &run.status, WNOHANG) == pid) return run;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    run.status = -1;
    return run;
}

std::string listing(const ProgramRun& run) {
    std::string all;
    for (const auto& s : run.seen) all += s;
    return all;
}

constexpr const char* APP = "  \u2014  Kalvoro VUV Checklist 1.7.5";

}  // namespace

TEST(Program, StartsWithItsPageAnswersThroughTheBridgeAndEndsWhenThePageSaysSo) {
    if (!own_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    testsupport::ensure_display();
    testsupport::SandboxHome home;
    testsupport::TempDir dir;
    Listener listener;
    // A page that reports through the window's title.
    std::string page = R"(<!DOCTYPE html><html><body><script>
async function probe() {
  const version = await window.kalvoro.api.get_app_version();
  let net = "blocked";
  try { await fetch("http://127.0.0.1:)" + std::to_string(listener.port()) + R"(/x"); net = "fetched"; } catch (e) {}
  await window.kalvoro.api.set_window_title("probe " + version + " " + net + " " + location.protocol, false);
  setTimeout(() => window.kalvoro.api.force_close(), 3000);
}
if (window.kalvoro) probe(); else addEventListener("kalvoroready", probe);
</script></body></html>)";
    std::string section = (dir / "Kinder A.kvsf").string();
    docstore::write_document(section, "{}");
    ProgramRun run = run_program(dir, page, {section});
    EXPECT_TRUE(run.saw("Kalvoro VUV Checklist 1.7.5")) << listing(run);
    EXPECT_TRUE(run.saw(std::string("probe 1.7.5 blocked kalvoro:") + APP)) << listing(run);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_FALSE(fs::exists(section + ".lock"));
}

TEST(Program, TheStandInPagePrintsAndChecksADesign) {
    if (!own_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    testsupport::ensure_display();
    testsupport::SandboxHome home;
    testsupport::TempDir dir;
    // The stand-in page itself, with a probe that uses its print path and reports the sheets
    // it received and the design problems for a block 0.4 mm and 0.6 mm past the right edge.
    Json payload = printfixture::payload(2, {13, 11, 27}, 2);
    std::string expected_html = printdocs::build_booklet(payload);
    std::size_t sheets = 0;
    for (std::size_t at = 0; (at = expected_html.find("<div class=\"sheet", at)) != std::string::npos; ++at) ++sheets;
    std::string page = testsupport::read_bytes(fs::path(KALVORO_PROGRAM).parent_path() / "ui2.production.html");
    std::string probe = R"(<script>
(function () {
  function layout(x) {
    return { version: 2, sheets: [{ key: "cover", label: "Cover",
      blocks: [{ id: "edge", type: "text", x: x, y: 10, w: 50, h: 10, text: "x" }] }] };
  }
  async function probe() {
    document.getElementById("doc").value = )" + common::dump_json(common::dump_json(payload)) + R"(;
    const sheets = await window.standIn.render("booklet");
    const inside = await window.kalvoro.api.check_layout(layout(160.4));
    const past = await window.kalvoro.api.check_layout(layout(160.6));
    await window.kalvoro.api.set_window_title("probe " + sheets + " " + inside.problems.length + " " +
      past.problems.map(p => p.why).join("/"), false);
    setTimeout(() => window.kalvoro.api.force_close(), 3000);
  }
  if (window.kalvoro) setTimeout(probe, 0); else addEventListener("kalvoroready", () => setTimeout(probe, 0));
})();
</script>)";
    page.insert(page.rfind("</body>"), probe);
    ProgramRun run = run_program(dir, page, {});
    EXPECT_TRUE(run.saw("probe " + std::to_string(sheets) + " 0 runs past the right edge" + APP)) << listing(run);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}
