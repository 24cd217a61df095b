#include "tests/platform/display.hpp"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace testsupport {

namespace {

// Display numbers are claimed with the X server's own lock file ("/tmp/.X<n>-lock"), which every
// server on the machine sees. Servers that pick their number themselves (-displayfd) take the
// first one whose socket they can bind, from 0 up, and do not look at lock files; in a network
// namespace of its own each of them finds 0 free. Two servers on one number share the socket
// file and the compiled keymap file, and one of them dies on start-up or on a reset, its clients
// falling over to the other. Hence numbers far above those, and locks.
constexpr int FIRST_DISPLAY = 100;
constexpr int DISPLAY_COUNT = 400;

std::string lock_path(int display) { return "/tmp/.X" + std::to_string(display) + "-lock"; }

// Takes `display` for this process: its lock file holds our process number (ten characters
// and a newline, as the X server writes it), so that others skip the number while we live and
// may take it over afterwards.
bool claim(int display) {
    const std::string path = lock_path(display);
    struct stat st;
    if (::stat(("/tmp/.X11-unix/X" + std::to_string(display)).c_str(), &st) == 0) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) return false;
    std::string pid = std::to_string(::getpid());
    std::string text = std::string(pid.size() < 10 ? 10 - pid.size() : 0, ' ') + pid + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) ::unlink(path.c_str());
    return ok;
}

int claimed_display = -1;

void release_claim() {
    if (claimed_display >= 0) ::unlink(lock_path(claimed_display).c_str());
}

// Starts Xvfb on `display`; it writes the number to `-displayfd` once it accepts clients. False
// when it ends first (the number is in use after all).
bool start_xvfb(int display) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    const std::string name = ":" + std::to_string(display);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The server goes with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // No reset when the last client leaves: a reset compiles the keymap again, and a client
        // that comes meanwhile (a window listing, the program under test) waits for it.
        ::execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "1280x1024x24",
                 "-nolisten", "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    // The number comes when the server is ready, end of file when it fails. The limit only
    // stops a hang; a loaded machine takes seconds.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 120000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number == std::to_string(display)) return true;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return false;
}

// A display of our own: the first number from a place of this process's own that we can
// claim and start a server on.
std::string own_display() {
    const int offset = static_cast<int>(::getpid() % DISPLAY_COUNT);
    for (int i = 0; i < DISPLAY_COUNT; ++i) {
        int display = FIRST_DISPLAY + (offset + i) % DISPLAY_COUNT;
        if (!claim(display)) continue;
        claimed_display = display;
        if (start_xvfb(display)) {
            std::atexit(release_claim);
            return ":" + std::to_string(display);
        }
        release_claim();
        claimed_display = -1;
    }
    return {};
}

}  // namespace

void ensure_display() {
    static std::once_flag once;
    static bool ok = true;
    std::call_once(once, [] {
        // No accessibility bus and no settings store in tests: the dialogs would write the
        // user's settings, and both only add start-up time and warnings.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        std::string display = own_display();
        if (display.empty()) {
            ok = false;
            return;
        }
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    });
    ASSERT_TRUE(ok) << "Xvfb could not be started for the window tests";
}

void click_on_screen(int x, int y) {
    static Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
}

}  // namespace testsupport
