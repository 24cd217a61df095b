#pragma once
// The window's printing (GTK window only): the page's window.print() through the print dialog,
// the print into a file that print_to_pdf asks for, and what the exit needs to know of prints on
// their way. Everything here runs on the GUI thread unless it says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/json.hpp"
#include "window/window.hpp"

namespace window::gtk {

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

// The prints sent through the dialog and not yet handed over, and the private folders of those
// whose engine is still making their file: for the exit, which must neither lose a print nor
// leave its files behind (pending_prints.cpp). Any thread.
class PendingPrints {
public:
    void add();
    void remove();
    void add_folder(const std::string& folder);
    void remove_folder(const std::string& folder);
    bool any() const;
    // A print on its way went with the page's engine.
    void lose();
    // See Window::wait_for_prints: a print lost while it waits was not handed over.
    PrintsWaited wait(std::chrono::milliseconds bound);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
    unsigned lost_ = 0;
    std::set<std::string> folders_;
};

// The dialog's choices that the next print offers again (print_dialog.cpp): the printer, copies
// and collation, the paper where it was not the document's own, and the folder "Print to File"
// last printed into.
class LastingChoices {
public:
    LastingChoices() = default;
    LastingChoices(const LastingChoices&) = delete;
    LastingChoices& operator=(const LastingChoices&) = delete;
    ~LastingChoices();

    // The settings the dialog starts from, made from `given` (the engine's) before any print.
    GtkPrintSettings* settings_from(GtkPrintSettings* given) const;
    // The paper chosen the last time other than the document's; null for the document's.
    GtkPaperSize* paper() const { return paper_; }
    // The folder to propose for "Print to File", when it is still there.
    const char* print_folder() const;
    // Keeps the choices of a print sent: `settings` and `chosen` paper against `document_paper`,
    // and the file it prints into (empty for a printer).
    void keep(GtkPrintSettings* settings, GtkPaperSize* chosen, GtkPaperSize* document_paper, const std::string& file);

private:
    GtkPrintSettings* settings_ = nullptr;
    GtkPaperSize* paper_ = nullptr;
    std::string print_folder_;
};

struct DialogPrint;

// The prints of one window. Never freed while the process runs: the engine's and GTK's callbacks
// come back to it.
class WindowPrinting {
public:
    WindowPrinting(std::string fallback_title, PendingPrints& pending)
        : fallback_title_(std::move(fallback_title)), pending_(pending) {}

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
    bool on_its_way() const { return pending_.any(); }
    // Any thread; see Window::wait_for_prints.
    PrintsWaited wait_for_prints(std::chrono::milliseconds bound) { return pending_.wait(bound); }

private:
    void print_through_dialog(WebKitPrintOperation* op, bool document_has_setup);
    void end_file_print(const std::shared_ptr<FilePrint>& job, std::string error);
    void print_lost(DialogPrint& print);

    std::string fallback_title_;
    PendingPrints& pending_;
    LastingChoices lasting_;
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

}  // namespace window::gtk
