// The real program under a display: the window's title, the splash replaced by the page, a page
// call answered through the real bridge, the page's own requests blocked, and the page ending
// the program.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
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
#include "tests/logic/own_network.hpp"
#include "tests/printdocs/fixture.hpp"
#include "tests/window/display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

// Every title the top-level windows of the display take, as the X server reports it: a title
// that shows for a moment is seen as well as one that stays.
class TitleWatch {
public:
    TitleWatch() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        // A window may go between its news and our question about it.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~TitleWatch() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    int fd() const { return ConnectionNumber(display_); }

    // Takes in what the server has sent, or (`all`) everything it holds for us so far.
    void read(std::vector<std::string>& titles, bool all = false) {
        if (all) XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == CreateNotify) {
                // Title changes from now on, and the title it may have got before.
                XSelectInput(display_, e.xcreatewindow.window, PropertyChangeMask);
                take(e.xcreatewindow.window, titles);
            } else if (e.type == PropertyNotify && e.xproperty.state == PropertyNewValue &&
                       (e.xproperty.atom == net_wm_name_ || e.xproperty.atom == XA_WM_NAME)) {
                take(e.xproperty.window, titles);
            }
        }
    }

private:
    // A window's title once for each time it takes it: two boxes of one title count twice.
    void take(Window window, std::vector<std::string>& titles) {
        std::string title = text_property(window, net_wm_name_, utf8_);
        if (title.empty()) title = text_property(window, XA_WM_NAME, XA_STRING);
        if (title.empty() || shown_[window] == title) return;
        shown_[window] = title;
        titles.push_back(title);
    }

    std::string text_property(Window window, Atom name, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(display_, window, name, 0, 1024, False, type, &actual, &format, &count, &left, &data) ==
                Success &&
            data) {
            if (actual == type && format == 8) text.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return text;
    }

    Display* display_;
    std::map<Window, std::string> shown_;
    Atom net_wm_name_ = None;
    Atom utf8_ = None;
};

// Runs a copy of the program whose page is `page`, in a folder of its own, until it ends (or,
// after a fault, a few minutes pass); collects the window titles shown meanwhile.
struct ProgramRun {
    std::vector<std::string> seen;  // every title a window took, in order
    pid_t pid = -1;
    int status = -1;
    bool saw(const std::string& name) const { return std::find(seen.begin(), seen.end(), name) != seen.end(); }
};

// Called with the program's process id and the titles seen so far, every time new ones come.
using TitlesSeen = std::function<void(pid_t, const std::vector<std::string>&)>;

ProgramRun run_program(const testsupport::TempDir& dir, const std::string& page, const std::vector<std::string>& args,
                       const TitlesSeen& seen = {}) {
    fs::copy_file(fs::path(KALVORO_PROGRAM), dir / "kalvoro-vuv");
    testsupport::write_bytes(dir / "ui2.production.html", page);
    ProgramRun run;
    TitleWatch watch;
    EXPECT_TRUE(watch.ok()) << "the display cannot be watched";
    if (!watch.ok()) return run;
    const testsupport::EngineOrphans orphans;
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
    run.pid = pid;
    // The limit only stops a hang: on a loaded machine the program takes many seconds to start.
    while (std::chrono::steady_clock::now() - started < std::chrono::minutes(3)) {
        pollfd p{watch.fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        const std::size_t before = run.seen.size();
        watch.read(run.seen);
        if (seen && run.seen.size() != before) seen(pid, run.seen);
        if (::waitpid(pid, &run.status, WNOHANG) == pid) {
            watch.read(run.seen, true);
            return run;
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    run.status = -1;
    return run;
}

std::string listing(const ProgramRun& run) {
    std::string all = "window titles:";
    for (const auto& s : run.seen) all += "\n  \"" + s + "\"";
    return all;
}

constexpr const char* APP = "  \u2014  Kalvoro VUV Checklist 1.7.5";

}  // namespace

TEST(Program, StartsWithItsPageAnswersThroughTheBridgeAndEndsWhenThePageSaysSo) {
    if (!testsupport::own_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    testsupport::ensure_display();
    testsupport::SandboxHome home;
    testsupport::TempDir dir;
    Listener listener;
    // A page that reports through the window's title, then ends the program. An answer comes
    // back through the window's loop, which sends what is pending to the X server on its way:
    // once the next call is answered the title is on the server.
    std::string page = R"(<!DOCTYPE html><html><body><script>
async function probe() {
  const version = await window.kalvoro.api.get_app_version();
  let net = "blocked";
  try { await fetch("http://127.0.0.1:)" + std::to_string(listener.port()) + R"(/x"); net = "fetched"; } catch (e) {}
  await window.kalvoro.api.set_window_title("probe " + version + " " + net + " " + location.protocol, false);
  await window.kalvoro.api.get_app_version();
}
function start() { probe().catch(e => window.kalvoro.api.set_window_title("probe failed: " + e.message, false))
                          .finally(() => window.kalvoro.api.force_close()); }
if (window.kalvoro) start(); else addEventListener("kalvoroready", start);
</script></body></html>)";
    std::string section = (dir / "Kinder A.kvsf").string();
    docstore::write_document(section, "{}", docstore::SECTION, nullptr);
    ProgramRun run = run_program(dir, page, {section});
    EXPECT_TRUE(run.saw("Kalvoro VUV Checklist 1.7.5")) << listing(run);
    EXPECT_TRUE(run.saw(std::string("probe 1.7.5 blocked kalvoro:") + APP)) << listing(run);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_FALSE(fs::exists(section + ".lock"));
}

TEST(Program, TheStandInPagePrintsAndChecksADesign) {
    if (!testsupport::own_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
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
    await window.kalvoro.api.get_app_version();
  }
  function start() { probe().catch(e => window.kalvoro.api.set_window_title("probe failed: " + e.message, false))
                            .finally(() => window.kalvoro.api.force_close()); }
  if (window.kalvoro) setTimeout(start, 0); else addEventListener("kalvoroready", () => setTimeout(start, 0));
})();
</script>)";
    page.insert(page.rfind("</body>"), probe);
    ProgramRun run = run_program(dir, page, {});
    EXPECT_TRUE(run.saw("probe " + std::to_string(sheets) + " 0 runs past the right edge" + APP)) << listing(run);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

namespace {

// The processes started by `parent` and by their children, with their names.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t parent) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    std::map<pid_t, std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = testsupport::read_bytes(entry.path() / "stat");
        } catch (...) {
            continue;  // gone meanwhile
        }
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const pid_t pid = std::stoi(name);
        // ") S ppid ..."
        all.emplace_back(pid, std::stoi(stat.substr(stat.find(' ', close + 2) + 1)));
        names[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::vector<std::pair<pid_t, std::string>> out;
    std::vector<pid_t> parents{parent};
    while (!parents.empty()) {
        const pid_t p = parents.back();
        parents.pop_back();
        for (const auto& [pid, ppid] : all) {
            if (ppid == p) {
                out.emplace_back(pid, names[pid]);
                parents.push_back(pid);
            }
        }
    }
    return out;
}

}  // namespace

// The page's engine killed under a running program with an open section file, once and at every
// load: the teacher is told; after one stop the page comes back with the file as last saved and
// its lock still the program's; a page that stops at every load is loaded again at most twice and
// then waits, with one message that offers the choice, until the program is ended.
TEST(Program, APageWhoseEngineStopsIsLoadedAgainWithTheFileAsLastSaved) {
    if (!testsupport::own_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    testsupport::ensure_display();
    // The page counts its loads in its storage, which outlives its engine, saves the file at its
    // first load and names in the title the file and content it was given.
    const std::string page = R"(<!DOCTYPE html><html><body><script>
async function probe() {
  const loads = Number(localStorage.getItem("loads") || 0) + 1;
  localStorage.setItem("loads", String(loads));
  const state = await window.kalvoro.api.get_init_state();
  const path = state.current_file_path;
  if (loads === 1 && path) await window.kalvoro.api.save_data_to_path('{"saved": 1}', path);
  const version = await window.kalvoro.api.get_app_version();
  await window.kalvoro.api.set_window_title("loaded " + loads + " " + version + " " +
    (path ? path.split("/").pop() + " " + state.current_file_content : "no file"), false);
  await window.kalvoro.api.get_app_version();
}
function start() { probe().catch(e => window.kalvoro.api.set_window_title("probe failed: " + e.message, false)); }
if (window.kalvoro) start(); else addEventListener("kalvoroready", start);
</script></body></html>)";
    const std::string first = std::string("loaded 1 1.7.5 Kinder A.kvsf {}") + APP;
    const std::string second = std::string("loaded 2 1.7.5 Kinder A.kvsf {\"saved\": 1}") + APP;
    for (const bool every_load : {false, true}) {
        SCOPED_TRACE(every_load ? "stopped at every load" : "stopped once");
        testsupport::SandboxHome home;
        testsupport::TempDir dir;
        const std::string section = (dir / "Kinder A.kvsf").string();
        docstore::write_document(section, "{}", docstore::SECTION, nullptr);
        std::vector<std::string> engines, loads;
        std::size_t killed = 0, boxes = 0, choices = 0, taken = 0;
        std::string lock_after;
        ProgramRun run = run_program(dir, page, {section}, [&](pid_t program, const std::vector<std::string>& seen) {
            for (; taken < seen.size(); ++taken) {
                const std::string& title = seen[taken];
                if (title == "Kalvoro VUV Checklist") ++boxes;
                if (title == "The Page Keeps Stopping" && ++choices == 1) ::kill(program, SIGTERM);
                if (!title.starts_with("loaded ")) continue;
                loads.push_back(title);
                if (loads.size() == 2) lock_after = testsupport::read_bytes(section + ".lock");
                // Loaded again past the brake: ended rather than waited for.
                if (loads.size() > 3) ::kill(program, SIGTERM);
                if (loads.size() == 2 && !every_load) {
                    // The program ends as a session's end ends it.
                    ::kill(program, SIGTERM);
                    continue;
                }
                engines.clear();
                for (const auto& [pid, name] : descendants(program)) {
                    engines.push_back(name);
                    if (name.starts_with("WebKitWebProces")) {
                        ::kill(pid, SIGKILL);
                        ++killed;
                    }
                }
            }
        });
        ASSERT_GE(killed, 1u) << "processes of the program: " << Json(engines).dump() << "\n" << listing(run);
        ASSERT_GE(loads.size(), 2u) << "the page did not come back; " << listing(run);
        EXPECT_EQ(loads[0], first);
        EXPECT_EQ(loads[1], second);
        EXPECT_EQ(common::parse_json(lock_after).value("pid", Json()), run.pid) << lock_after;
        EXPECT_EQ(boxes, 1u) << listing(run);
        if (every_load) {
            EXPECT_EQ(loads.size(), 3u) << listing(run);
            EXPECT_EQ(choices, 1u) << listing(run);
        } else {
            EXPECT_EQ(choices, 0u) << listing(run);
        }
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << listing(run);
        EXPECT_FALSE(fs::exists(section + ".lock"));
    }
}

// `scripts/run`, called from the folder of her class with its name relative to it: the program
// starts there and the window shows that class, as the page names it in the title.
TEST(Program, TheRunScriptOpensAClassNamedFromTheFolderItWasCalledFrom) {
    testsupport::ensure_display();
    testsupport::SandboxHome home;
    testsupport::TempDir dir;
    docstore::write_document(dir / "Kinder A.kvsf", R"({"section": {"name": "Kinder A"}})", docstore::SECTION, nullptr);
    TitleWatch watch;
    ASSERT_TRUE(watch.ok()) << "the display cannot be watched";
    const std::string shown = std::string("Kinder A.kvsf") + APP;
    std::vector<std::string> seen;
    const testsupport::EngineOrphans orphans;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        ::setenv("BUILD_DIR", KALVORO_BUILD_DIR, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        const std::string script = std::string(KALVORO_SOURCE_DIR) + "/scripts/run";
        ::execl("/bin/bash", "bash", script.c_str(), "Kinder A.kvsf", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    bool ended = false;
    // The limit only stops a hang: the script looks at the build first, and a loaded machine starts slowly.
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < std::chrono::minutes(5)) {
        pollfd p{watch.fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        watch.read(seen);
        if (std::ranges::find(seen, shown) != seen.end()) break;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        ::kill(-pid, SIGTERM);
        ::waitpid(pid, &status, 0);
    }
    std::string titles;
    for (const auto& s : seen) titles += "\n  \"" + s + "\"";
    EXPECT_NE(std::ranges::find(seen, shown), seen.end()) << "window titles:" << titles;
    EXPECT_FALSE(ended) << "the script ended by itself, status " << status;
    EXPECT_FALSE(fs::exists(dir / "Kinder A.kvsf.lock")) << "the program did not let its class go";
}
