// The desktop window: its making, the calls of other threads run on the GUI thread, its close
// and its end, and the exit's wait for prints on their way.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "platform/process.hpp"
#include "window/gtk_window.hpp"

namespace fs = std::filesystem;

namespace window::gtk {

namespace {

// The text of the modal box that wait_for_prints shows while a print still holds up the exit.
constexpr const char* PRINT_WAIT_TEXT =
    "A print is on its way to the printer. The application ends once it has been handed over.";

// Uses the same sentence that gone() gives every waiting call, so a caller sees one
// std::runtime_error whether the window went before its call or during it.
[[noreturn]] void window_gone() { throw std::runtime_error("The application window is gone."); }

}  // namespace

// Adds `fn(data)` to the GUI thread's queue. Never runs it on the calling thread, even when no
// loop is running yet (g_main_context_invoke would).
void post_to_main(GSourceFunc fn, gpointer data) {
    // The priority is raised to the default, so the work runs in turn with other default events
    // instead of after them. Once the source is attached, the default context holds the only
    // reference. A callback that returns G_SOURCE_REMOVE, as the one in post_and_wait does, runs
    // once.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

// Builds the engine pieces in dependency order: data manager, context with its scheme, content
// manager with filter, message handler and bridge script, settings, view, window, printing. The
// HTML loads last, once every handler and script is in place for the page's first run.
GtkAppWindow::GtkAppWindow(GtkDesktop& desktop, const WindowOptions& options, BridgeHandler handler,
                           WindowEvents events)
    : desktop_(desktop), options_(options), handler_(std::move(handler)), events_(std::move(events)),
      methods_(options.methods.begin(), options.methods.end()), printing_(options_.title, desktop.pending_prints()) {
    // This is checked before any object is made, so a failure here leaves nothing to free.
    if (options_.storage_dir.empty()) throw std::runtime_error("The web view needs a storage folder.");
    const fs::path& storage = options_.storage_dir;

    WebKitUserContentFilter* filter = network_filter(storage / "content-filters");

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", storage.c_str(), "base-cache-directory", (storage / "cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, SCHEME, on_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), SCHEME);

    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_add_filter(content_, filter);
    webkit_user_content_filter_unref(filter);
    // With a reply, the page's postMessage returns a promise for the handler's answer, and the
    // bridge script's call awaits that promise.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, CHANNEL, nullptr);
    g_signal_connect(content_, MESSAGE_SIGNAL, G_CALLBACK(on_message), this);
    const std::string source = bridge_script(token_, options_.methods);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings =
        webkit_settings_new_with_settings("enable-developer-extras", gboolean(options_.debug ? TRUE : FALSE), nullptr);
    if (desktop_.gl_in_software()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "print", G_CALLBACK(on_print), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_engine_ended), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    if (!options_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), options_.width, options_.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    gtk_widget_show_all(window_);
    printing_.attach(GTK_WINDOW(window_), view_);
    // A print that went with the page's engine is told in the box that tells of the stop.
    printing_.on_print_lost([this] {
        if (!view_ || options_.page_stopped_text.empty()) return false;
        tell_page_stopped(false, true);
        return true;
    });

    webkit_web_view_load_html(view_, options_.html.c_str(), BASE_URI);
}

// On the GUI thread the work runs at once, because posting and then waiting would block the very
// loop that has to run it. Any other thread registers the call, posts a ticket and sleeps until
// the call is finished; the work's exception is rethrown here. Both pending_ and the ticket hold
// the MainCall, so it lives until the last of them lets go.
void GtkAppWindow::post_and_wait(std::function<void()> work) {
    if (desktop_.on_main_thread()) {
        if (!alive()) window_gone();
        work();
        return;
    }
    auto call = std::make_shared<MainCall>();
    call->work = std::move(work);
    {
        std::lock_guard lock(mutex_);
        // gone_ is checked and the call inserted under the same lock gone() takes. So each call is
        // either failed by gone() or still pending for execute, and none is left waiting after the
        // window went.
        if (gone_) window_gone();
        pending_.insert(call);
    }
    struct Ticket {
        GtkAppWindow* window;
        std::shared_ptr<MainCall> call;
    };
    post_to_main(
        [](gpointer data) -> gboolean {
            // The ticket is owned here for its single run and freed afterwards.
            std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
            ticket->window->execute(ticket->call);
            return G_SOURCE_REMOVE;
        },
        new Ticket{this, call});
    std::unique_lock lock(call->mutex);
    call->cv.wait(lock, [&] { return call->done; });
    if (call->error) std::rethrow_exception(call->error);
}

// The path is made absolute before it becomes a file URI, and the job is made on the GUI thread.
// On that thread the loop is turned by hand until the job finishes, since blocking would stop the
// very print it waits for. Any other thread sleeps on the job's condition instead. A non-empty
// error text fails the call.
void GtkAppWindow::print_to_pdf(const fs::path& path) {
    const std::string uri = platform::file_uri(fs::absolute(path));
    std::shared_ptr<FilePrint> job;
    on_main([&] { job = printing_.print_into_file(uri); });
    if (desktop_.on_main_thread()) {
        while (!job->finished()) g_main_context_iteration(nullptr, TRUE);
    } else {
        std::unique_lock lock(job->mutex);
        job->cv.wait(lock, [&] { return job->done; });
    }
    if (!job->error.empty()) throw std::runtime_error(job->error);
}

// The user sees why the window stays while it waits.
PrintsWaited GtkAppWindow::wait_for_prints(std::chrono::milliseconds bound) {
    auto show = [this] {
        // Shows at most one box, and none when no print is on its way. With no buttons, and its
        // delete-event answered by gtk_true, the box cannot be closed by the user. Its destroy
        // handler clears wait_box_ even when the box goes with its parent.
        if (wait_box_ || !printing_.on_its_way()) return;
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                                GTK_BUTTONS_NONE, "%s", PRINT_WAIT_TEXT);
        gtk_window_set_title(GTK_WINDOW(box), options_.title.c_str());
        gtk_window_set_modal(GTK_WINDOW(box), TRUE);
        show_kind_icon(box);
        g_signal_connect(box, "delete-event", G_CALLBACK(gtk_true), nullptr);
        g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer self) {
                             auto* w = static_cast<GtkAppWindow*>(self);
                             if (w->wait_box_ == gone) w->wait_box_ = nullptr;
                         }),
                         this);
        wait_box_ = box;
        gtk_widget_show(box);
    };
    // A std::runtime_error here means no box was shown; the wait below happens anyway.
    try {
        on_main(show);
    } catch (const std::runtime_error&) {
        // the window is gone: nobody to show it to
    }
    const PrintsWaited waited = printing_.wait_for_prints(bound);
    try {
        on_main([this] {
            if (wait_box_) gtk_widget_destroy(wait_box_);
        });
    } catch (const std::runtime_error&) {
    }
    return waited;
}

void GtkAppWindow::execute(const std::shared_ptr<MainCall>& call) {
    {
        std::lock_guard lock(mutex_);
        // Not pending any more: the window went and the caller has had its answer.
        if (pending_.erase(call) == 0) return;
    }
    // Whatever the work throws is handed to the waiting thread through finish, instead of escaping
    // into the GLib loop.
    try {
        call->work();
        call->finish(nullptr);
    } catch (...) {
        call->finish(std::current_exception());
    }
}

// Marks the window gone and takes every pending call under the lock, then fails those calls
// outside the lock. From then on post_and_wait refuses new calls, and execute drops any ticket
// still queued. It also leaves the innermost GTK loop if one runs.
void GtkAppWindow::gone() {
    std::set<std::shared_ptr<MainCall>> orphans;
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
        orphans.swap(pending_);
    }
    for (const auto& call : orphans) {
        call->finish(std::make_exception_ptr(std::runtime_error("The application window is gone.")));
    }
    printing_.window_gone();
    if (script_context_) g_object_unref(std::exchange(script_context_, nullptr));
    window_ = nullptr;
    view_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
}

// With no handler, the window may close. A handler that throws keeps the window open, and the
// failure is logged.
bool GtkAppWindow::closing_allowed() {
    if (!events_.on_closing) return true;
    try {
        return events_.on_closing();
    } catch (const std::exception& e) {
        logger().exception("the window's closing handler failed", e);
    } catch (...) {
        logger().error("the window's closing handler failed");
    }
    return false;
}

void GtkAppWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    // Only a finished load calls on_loaded. A handler's exception is logged here rather than
    // passing through the GTK signal.
    if (event != WEBKIT_LOAD_FINISHED || !w->events_.on_loaded) return;
    try {
        w->events_.on_loaded();
    } catch (const std::exception& e) {
        logger().exception("the window's loaded handler failed", e);
    } catch (...) {
        logger().error("the window's loaded handler failed");
    }
}

}  // namespace window::gtk
