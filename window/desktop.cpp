// The desktop: GTK started once, on the thread that becomes the GUI thread, and the one window at
// a time that it shows.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "window/gtk_window.hpp"

namespace window {

namespace gtk {

namespace {

// A box of its own, before any window: in the middle of the screen.
void run_box(GtkMessageType type, const std::string& title, const std::string& text) {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    ready_message_box(box, GTK_RESPONSE_OK);
    run_dialog(box, [](int) { return 0; });
}

}  // namespace

void GtkDesktop::error_box(const std::string& title, const std::string& text) {
    require_main_thread();
    run_box(GTK_MESSAGE_ERROR, title, text);
}

void GtkDesktop::info_box(const std::string& title, const std::string& text) {
    require_main_thread();
    run_box(GTK_MESSAGE_INFO, title, text);
}

void GtkDesktop::warn_box(const std::string& title, const std::string& text) {
    require_main_thread();
    run_box(GTK_MESSAGE_WARNING, title, text);
}

Window& GtkDesktop::create_window(const WindowOptions& options, BridgeHandler handler, WindowEvents events) {
    require_main_thread();
    if (current_ && current_->alive()) throw std::runtime_error("The application window is already open.");
    // Windows are never freed: a worker thread may still hold one and must find it saying "gone".
    windows_.push_back(std::make_unique<GtkAppWindow>(*this, options, std::move(handler), std::move(events)));
    current_ = windows_.back().get();
    return *current_;
}

void GtkDesktop::run() {
    require_main_thread();
    if (current_ && current_->alive()) gtk_main();
}

void GtkDesktop::require_main_thread() const {
    if (!on_main_thread()) throw std::runtime_error("The window is driven from the thread that opened the display.");
}

}  // namespace gtk

Gui& gtk_gui() {
    static std::mutex mutex;
    static gtk::GtkDesktop* desktop = nullptr;  // never freed: detached call threads may outlive main
    std::lock_guard lock(mutex);
    if (!desktop) {
        // Painting without GL in both processes when GL would run in software: the engine's
        // DMA-BUF renderer and GDK would otherwise each load the software driver here. A setting
        // the user made stays.
        const bool gl_in_software = gtk::software_gl();
        if (gl_in_software) {
            g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
            g_setenv("GDK_GL", "disable", FALSE);
        }
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("There is no display to show the window on.");
        desktop = new gtk::GtkDesktop(gl_in_software);
    }
    return *desktop;
}

}  // namespace window
