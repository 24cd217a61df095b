/*
 * Runs a page in a real window until the page calls "done", answering "report" and "done" itself
 * and passing every other operation to the caller's handler. A GLib timer closes the window if the
 * page never finishes, and run's result tells whether it did. Reports are appended under a mutex,
 * so reports() can copy them while the bridge adds more.
 */
#include "tests/window/page_window.hpp"

#include <gtk/gtk.h>

namespace testsupport {

bool PageWindow::run(window::Gui& gui, window::WindowOptions options, window::BridgeHandler handler,
                     window::WindowEvents events) {
    options.methods.push_back("report");
    options.methods.push_back("done");
    auto bridge = [this, handler](const std::string& name, const common::Json& args) -> common::Json {
        if (name == "report") {
            std::lock_guard lock(mutex_);
            reports_.push_back(args);
            return nullptr;
        }
        if (name == "done") {
            window_->destroy();
            return nullptr;
        }
        return handler(name, args);
    };
    auto closing = events.on_closing;
    // A watchdog close is always allowed. Otherwise the caller's on_closing decides, and without
    // one closing is allowed.
    events.on_closing = [this, closing] { return timed_out_ || !closing || closing(); };
    timed_out_ = false;
    window_ = &gui.create_window(options, bridge, events);
    guint watchdog = g_timeout_add_seconds(
        watchdog_seconds_,
        [](gpointer self) -> gboolean {
            auto* page = static_cast<PageWindow*>(self);
            page->timed_out_ = true;
            page->window_->destroy();
            return G_SOURCE_REMOVE;
        },
        this);
    gui.run();
    // After a timeout the timer has already removed itself by returning G_SOURCE_REMOVE, so it is
    // removed here only when the page finished first.
    if (!timed_out_) g_source_remove(watchdog);
    return !timed_out_;
}

std::vector<common::Json> PageWindow::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

}  // namespace testsupport
