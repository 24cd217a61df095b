#pragma once
// A real window on a test page, run until the page says it is done.

#include <atomic>
#include <mutex>
#include <vector>

#include "window/window.hpp"

namespace testsupport {

// Opens a window with `options`, adding the operations "report" (its arguments are recorded) and
// "done" (closes the window); every other operation goes to `handler`. Runs the GUI until the
// window is gone. A watchdog closes it after five minutes (or as set), only so that a hang fails
// instead of blocking, within CTest's ten: a machine loaded several times over takes a minute and
// more to start a web view and run a short page. While the watchdog closes it, the page's closing
// event is not asked.
class PageWindow {
public:
    // False when the watchdog had to close the window.
    bool run(window::Gui& gui, window::WindowOptions options, window::BridgeHandler handler,
             window::WindowEvents events = {});

    std::vector<common::Json> reports() const;

    // The window of the last run; its calls fail once it is gone.
    window::Window* window() const { return window_; }

    // The watchdog's time, for pages that print many pages several times over.
    void set_watchdog(unsigned seconds) { watchdog_seconds_ = seconds; }

private:
    window::Window* window_ = nullptr;
    std::atomic<bool> timed_out_{false};
    unsigned watchdog_seconds_ = 300;
    mutable std::mutex mutex_;
    std::vector<common::Json> reports_;
};

}  // namespace testsupport
