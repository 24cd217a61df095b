// The health of the page's engine: whether GL would paint in software (then the view paints
// without it), and the engine's stops: the user told, the page loaded again, and after too many
// stops a brake until the user chooses.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "window/gtk_window.hpp"

namespace fs = std::filesystem;

namespace window::gtk {

namespace {

// Before the stop's own text, when a print went with the page.
constexpr const char* PRINT_LOST_TEXT = "The page could not be printed.";

// What the GL driver names its renderer, asked of EGL without a window in a child process that
// ends at once, so that this process never loads the driver (nor starts its threads). Empty when
// the child could not tell; nullopt when it crashed or hung on the way.
std::optional<std::string> probe_renderer() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::string();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::string();
    }
    if (child == 0) {
        // Only the loader and EGL from here on: the process had no other thread busy with them
        // (GTK is not started yet).
        ::close(out[0]);
        std::string renderer;
        if (void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL)) {
            auto proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(::dlsym(egl, "eglGetProcAddress"));
            auto display_of = proc ? reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(proc("eglGetPlatformDisplayEXT"))
                                   : nullptr;
            auto init = proc ? reinterpret_cast<PFNEGLINITIALIZEPROC>(proc("eglInitialize")) : nullptr;
            auto bind = proc ? reinterpret_cast<PFNEGLBINDAPIPROC>(proc("eglBindAPI")) : nullptr;
            auto create = proc ? reinterpret_cast<PFNEGLCREATECONTEXTPROC>(proc("eglCreateContext")) : nullptr;
            auto make_current = proc ? reinterpret_cast<PFNEGLMAKECURRENTPROC>(proc("eglMakeCurrent")) : nullptr;
            using GetString = const unsigned char* (*)(unsigned);
            auto get_string = proc ? reinterpret_cast<GetString>(proc("glGetString")) : nullptr;
            EGLDisplay display =
                display_of ? display_of(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr) : EGL_NO_DISPLAY;
            EGLint major = 0, minor = 0;
            const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
            if (display != EGL_NO_DISPLAY && init && init(display, &major, &minor) && bind && create &&
                make_current && get_string && bind(EGL_OPENGL_ES_API)) {
                EGLContext context = create(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
                if (context != EGL_NO_CONTEXT && make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                    constexpr unsigned GL_RENDERER_NAME = 0x1F01;
                    if (const unsigned char* name = get_string(GL_RENDERER_NAME)) {
                        renderer = reinterpret_cast<const char*>(name);
                    }
                }
            }
        }
        ssize_t written = ::write(out[1], renderer.data(), renderer.size());
        (void)written;
        ::_exit(0);
    }
    ::close(out[1]);
    std::string renderer;
    bool hung = false;
    // A driver that takes longer than this to start is not one to paint with.
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    for (;;) {
        const gint64 left = (deadline - g_get_monotonic_time()) / 1000;
        pollfd p{out[0], POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            hung = true;
            ::kill(child, SIGKILL);
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        renderer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (hung || !WIFEXITED(status)) return std::nullopt;
    return renderer;
}

// Ends of the page's engine within this time count towards not loading it again.
constexpr gint64 STOPS_SPAN_US = 60 * G_USEC_PER_SEC;
constexpr std::size_t STOPS_BEFORE_HALT = 3;
// The answers of the box offering to try again or to exit.
constexpr int TRY_AGAIN = 1;
constexpr int EXIT = 2;

}  // namespace

// Whether GL would paint on the processor: with no DRM render node, or with a driver that gives
// a software renderer (a virtual GPU without 3-D has a node and still renders in software). That
// driver's crashes take the page with them, and it is no faster than painting without GL.
bool software_gl() {
    bool node = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) node = true;
    }
    if (!node) return true;
    std::optional<std::string> renderer = probe_renderer();
    if (!renderer) return true;  // the driver fell over before it could name itself
    std::string name = *renderer;
    for (char& c : name) c = static_cast<char>(g_ascii_tolower(c));
    return name.find("llvmpipe") != std::string::npos || name.find("softpipe") != std::string::npos ||
           name.find("swrast") != std::string::npos;
}

// The page's engine ended by itself: the user hears of it, and the first page comes back as at the
// start. Whatever waited on the old page (an answer, a print) is let go by the engine with it.
// A page that keeps ending its engine is not loaded again until the user says so: reloading it
// would only end it again, with a message each time.
void GtkAppWindow::on_engine_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !w->view_) return;
    logger().error(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the page's engine ran out of memory"
                                                                       : "the page's engine stopped");
    ++w->page_generation_;
    w->printing_.engine_stopped();
    if (w->script_context_) g_object_unref(std::exchange(w->script_context_, nullptr));
    const gint64 now = g_get_monotonic_time();
    w->engine_stops_.push_back(now);
    while (now - w->engine_stops_.front() > STOPS_SPAN_US) w->engine_stops_.pop_front();
    if (w->engine_stops_.size() >= STOPS_BEFORE_HALT) {
        logger().error("the page's engine stopped " + std::to_string(w->engine_stops_.size()) +
                       " times within a minute: the page is not loaded again unless the user asks");
        w->tell_page_stopped(true);
        return;
    }
    if (!w->options_.page_stopped_text.empty()) w->tell_page_stopped(false);
    w->load_first_page();
}

void GtkAppWindow::load_first_page() {
    first_load_pending_ = true;
    webkit_web_view_load_html(view_, options_.html.c_str(), BASE_URI);
}

// The text of the box that tells of a stop: a print that went with the page before it, where
// changes went after it.
std::string GtkAppWindow::stop_text(bool halted, bool print_lost) const {
    std::string text = halted ? options_.page_halted_text : options_.page_stopped_text;
    if (print_lost) text = std::string(PRINT_LOST_TEXT) + " " + text;
    if (!stop_note_.empty()) text += (text.empty() ? "" : " ") + stop_note_;
    return text;
}

void GtkAppWindow::tell_with_stop(const std::string& sentence) {
    on_main([&] {
        stop_note_ += (stop_note_.empty() ? "" : " ") + sentence;
        if (stop_box_) {
            g_object_set(stop_box_, "text", stop_text(stop_box_halted_, stop_box_print_lost_).c_str(), nullptr);
        } else {
            tell_page_stopped(false);
        }
    });
}

// One box at a time, not waited for: the page loads again behind the plain one, which a later end
// leaves as it is; the one that offers a choice takes its place.
void GtkAppWindow::tell_page_stopped(bool halted, bool print_lost) {
    auto text_of = [&](bool lost) { return stop_text(halted, lost); };
    if (stop_box_ && (stop_box_halted_ || !halted)) {
        if (print_lost && !stop_box_print_lost_) {
            halted = stop_box_halted_;
            stop_box_print_lost_ = true;
            g_object_set(stop_box_, "text", text_of(true).c_str(), nullptr);
        }
        return;
    }
    print_lost = print_lost || (stop_box_ && stop_box_print_lost_);
    if (stop_box_) gtk_widget_destroy(stop_box_);
    const std::string text = text_of(print_lost);
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                            halted ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), (halted ? options_.page_halted_title : options_.page_stopped_title).c_str());
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    stop_box_ = box;
    stop_box_halted_ = halted;
    stop_box_print_lost_ = print_lost;
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer self) {
                         auto* w = static_cast<GtkAppWindow*>(self);
                         if (w->stop_box_ != gone) return;
                         w->stop_box_ = nullptr;
                         w->stop_note_.clear();
                     }),
                     this);
    if (!halted) {
        g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    } else {
        gtk_dialog_add_buttons(GTK_DIALOG(box), "_Try Again", TRY_AGAIN, "_Exit", EXIT, nullptr);
        // Only a choice ends the box; closing it chooses nothing.
        g_signal_connect(box, "delete-event", G_CALLBACK(gtk_true), nullptr);
        g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer self) {
                             auto* w = static_cast<GtkAppWindow*>(self);
                             if (response != TRY_AGAIN && response != EXIT) return;
                             gtk_widget_destroy(GTK_WIDGET(dialog));
                             if (!w->view_) return;
                             if (response == TRY_AGAIN) {
                                 w->load_first_page();
                             } else if (w->events_.on_exit) {
                                 try {
                                     w->events_.on_exit();
                                 } catch (const std::exception& e) {
                                     logger().exception("the window's exit handler failed", e);
                                 }
                             } else {
                                 gtk_widget_destroy(w->window_);
                             }
                         }),
                         this);
    }
    ready_message_box(box, halted ? TRY_AGAIN : GTK_RESPONSE_OK);
    gtk_widget_show(box);
}

}  // namespace window::gtk
