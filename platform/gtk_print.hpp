#pragma once
// The window's printing (GTK window only): the page's window.print() through the print dialog,
// the print into a file that print_to_pdf asks for, and what the exit needs to know of prints on
// their way. Everything here runs on the GUI thread unless it says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/json.hpp"

namespace platform::gtkprint {

using common::Json;

// A print into a file (print_to_pdf) and the caller waiting for it.
struct FilePrint {
    std::string uri;
    bool asked = false;    // GUI thread: the page asked the engine to print
    bool started = false;  // GUI thread: the print operation has it

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string error;

    void finish(std::string why);
    bool finished();
};

struct DialogPrint;

// The prints of one window. Never freed while the process runs: the engine's and GTK's callbacks
// come back to it.
class WindowPrinting {
public:
    explicit WindowPrinting(std::string fallback_title) : fallback_title_(std::move(fallback_title)) {}

    // The window and its view, until the window goes (then null: nothing more is printed).
    void attach(GtkWindow* window, WebKitWebView* view) {
        window_ = window;
        view_ = view;
    }
    void window_gone();

    // Keeps the page setup the page handed over for its next print (`setup` as the bridge script's
    // pageSetup() gives it) and answers the width the document is to be laid out to on that paper,
    // as JSON text ({"width": pixels}).
    std::string take_setup(const Json& setup);

    // The view's print signal, while the page waits in window.print(): the file print that
    // print_to_pdf waits for, else the print dialog.
    void print(WebKitPrintOperation* op);

    // Starts print_to_pdf's print into the file at `uri` through the page's window.print();
    // throws std::runtime_error while another is on its way.
    std::shared_ptr<FilePrint> print_into_file(const std::string& uri);

    // The page's engine stopped: the page setup it handed over goes with it, and a print it was
    // making, or was asked for and had not begun, fails with that reason.
    void engine_stopped();

    // Called when a print sent through the dialog is lost with the page's engine (it stopped while
    // the dialog was open or while it printed); true when the window told the user so with the
    // stop. Otherwise the print's own message box tells it.
    void on_print_lost(std::function<bool()> tell) { tell_lost_ = std::move(tell); }

    // Any thread: whether a print sent through the dialog is on its way (see Window).
    static bool on_its_way();
    // Any thread; see Window::wait_for_prints.
    static bool wait_for_prints(std::chrono::milliseconds bound);

private:
    void print_through_dialog(WebKitPrintOperation* op, bool document_has_setup);
    void end_file_print(const std::shared_ptr<FilePrint>& job, std::string error);
    void print_lost(DialogPrint& print);

    std::string fallback_title_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    Json ask_;                             // the page setup handed over for the next print
    std::shared_ptr<FilePrint> file_job_;  // print_to_pdf's print, until it ends
    std::set<DialogPrint*> engine_prints_;  // dialog prints whose file the engine is making
    unsigned stops_ = 0;                    // the engine's stops so far
    std::function<bool()> tell_lost_;
};

// The page setup that the document's @page rules ask for (`ask` as the bridge script hands it
// over), on top of `given` (or the defaults); null when the document has none.
GtkPageSetup* asked_page_setup(const Json& ask, GtkPageSetup* given, GtkPrintSettings* settings);

// The width, in CSS pixels, to lay a document out to when it prints on `setup`.
int fit_width(GtkPageSetup* setup);

}  // namespace platform::gtkprint
