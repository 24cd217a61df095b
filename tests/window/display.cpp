#include "tests/window/display.hpp"

#include <cerrno>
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

#include "tests/support/support.hpp"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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

// The end of what the server wrote to `fd`, for a message.
std::string output_of(int fd) {
    std::string text(4000, '\0');
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t from = size > static_cast<off_t>(text.size()) ? size - static_cast<off_t>(text.size()) : 0;
    const ssize_t n = ::pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text.empty() ? "(nothing)" : text;
}

// The screen's size and depth; a program may ask for another (a small laptop's, say).
#ifndef KALVORO_TEST_SCREEN
#define KALVORO_TEST_SCREEN "1280x1024x24"
#endif

// How long Xvfb may take to accept clients: seconds on a loaded machine; the limit only stops a hang.
constexpr int XVFB_START_MS = 120000;

enum class Start { started, taken, hung };

// Starts Xvfb on `display`; it writes the number to `-displayfd` once it accepts clients. `taken`
// when it ends first (the number is in use after all), `hung` when it neither starts nor ends in
// time; either way with what happened and its output in `error`.
Start start_xvfb(int display, std::string& error) {
    int fds[2];
    if (::pipe(fds) != 0) return Start::taken;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // Its output, kept for a message in a file that has no name.
    char log_name[] = "/tmp/kvtest-xvfb-XXXXXX";
    const int log = ::mkostemp(log_name, O_CLOEXEC);
    if (log >= 0) ::unlink(log_name);
    const std::string fd = std::to_string(fds[1]);
    const std::string name = ":" + std::to_string(display);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The server goes with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) ::dup2(null, 0);
        if (log >= 0 || null >= 0) {
            ::dup2(log >= 0 ? log : null, 1);
            ::dup2(log >= 0 ? log : null, 2);
        }
        // No reset when the last client leaves: a reset compiles the keymap again, and a client
        // that comes meanwhile (a window listing, the program under test) waits for it.
        ::execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", fd.c_str(), "-noreset", "-screen", "0", KALVORO_TEST_SCREEN,
                 "-nolisten", "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        if (log >= 0) ::close(log);
        return Start::taken;
    }
    // The number comes when the server is ready, end of file when it fails.
    std::string number;
    bool ended = false;
    pollfd p{fds[0], POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, XVFB_START_MS);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char c;
        if (::read(fds[0], &c, 1) != 1) ended = true;
        if (ended || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    Start outcome = Start::started;
    if (number != std::to_string(display)) {
        outcome = ended ? Start::taken : Start::hung;
        ::kill(pid, outcome == Start::hung ? SIGKILL : SIGTERM);
        ::waitpid(pid, nullptr, 0);
        error = (outcome == Start::hung ? "Xvfb did not accept clients on " + name + " within " +
                                              std::to_string(XVFB_START_MS / 1000) + " s and was stopped"
                                        : "Xvfb ended on start-up on " + name) +
                ". The end of its output:\n" + (log >= 0 ? output_of(log) : "(not kept)");
    }
    if (log >= 0) ::close(log);
    return outcome;
}

// A display of our own: the first number from a place of this process's own that we can
// claim and start a server on; empty, with the reason in `error`, when there is none.
std::string own_display(std::string& error) {
    const int offset = static_cast<int>(::getpid() % DISPLAY_COUNT);
    for (int i = 0; i < DISPLAY_COUNT; ++i) {
        int display = FIRST_DISPLAY + (offset + i) % DISPLAY_COUNT;
        if (!claim(display)) continue;
        const Start start = start_xvfb(display, error);
        if (start == Start::started) {
            // Freed once this process has ended, however it ends (its server ends with it); not
            // before, so that no other process claims the number while it may still be in use.
            remove_when_this_process_ends(lock_path(display));
            return ":" + std::to_string(display);
        }
        ::unlink(lock_path(display).c_str());
        if (start == Start::hung) return {};
    }
    error = "no display number from " + std::to_string(FIRST_DISPLAY) + " to " +
            std::to_string(FIRST_DISPLAY + DISPLAY_COUNT - 1) + " could be claimed and served" +
            (error.empty() ? std::string() : "; the last: " + error);
    return {};
}

}  // namespace

void ensure_display() {
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        // No accessibility bus and no settings store in tests: the dialogs would write the
        // user's settings, and both only add start-up time and warnings.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        std::string display = own_display(error);
        if (display.empty()) return;
        error.clear();
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    });
    ASSERT_TRUE(error.empty()) << "Xvfb could not be started for the window tests: " << error;
}

namespace {

// The test's own connection to the display, for the test extension's input.
Display* input_display() {
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

}  // namespace

void click_on_screen(int x, int y) {
    Display* display = input_display();
    ASSERT_NE(display, nullptr);
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
}

void press_on_screen(unsigned long keysym, bool control) {
    Display* display = input_display();
    ASSERT_NE(display, nullptr);
    const KeyCode code = XKeysymToKeycode(display, keysym);
    ASSERT_NE(code, 0) << "the display's keymap has no key for the symbol " << keysym;
    // The symbol on the key's second level needs Shift.
    const bool shift = XkbKeycodeToKeysym(display, code, 0, 0) != keysym;
    const KeyCode control_key = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode shift_key = XKeysymToKeycode(display, XK_Shift_L);
    if (control) XTestFakeKeyEvent(display, control_key, True, 0);
    if (shift) XTestFakeKeyEvent(display, shift_key, True, 0);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    if (shift) XTestFakeKeyEvent(display, shift_key, False, 0);
    if (control) XTestFakeKeyEvent(display, control_key, False, 0);
    XFlush(display);
}

void type_on_screen(const std::string& text) {
    // Printable ASCII characters are their own key symbols.
    for (char c : text) {
        ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "cannot type the character " << int(static_cast<unsigned char>(c));
        press_on_screen(static_cast<unsigned long>(c));
    }
}

}  // namespace testsupport
