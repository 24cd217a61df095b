#pragma once
// The window: one desktop window showing a web page, the page's bridge to the back end, the
// dialogs of that window and its printing.
//
// Two implementations share this interface: the GTK 3 + WebKitGTK one (`gtk_gui()`, in the
// library `window_gtk`) and a headless double for tests (`HeadlessGui`, below, in the library
// `window`) with scripted dialog answers that records titles, scripts and message boxes. The
// operating system's services around it (`exit_now`, `open_uri`, `file_uri`) are in `platform`.
//
// The page's side of the bridge (GTK window): the page is loaded under the base URI
// "kalvoro://app/" (a scheme that serves nothing). Before any script of the page runs,
// `window.kalvoro` holds `{ api: { <name>: (...args) => Promise, ... }, ready: true }` with one
// function per name of `WindowOptions::methods`; a promise resolves with the operation's answer or
// rejects with an Error carrying the exception's message. The event "kalvoroready" is dispatched
// on window when the DOM is ready, again for a page written over the first one with
// document.open/write/close; `window.kalvoro` itself survives that rewrite, so a page checks it
// first and otherwise waits for the event. Writing the page over the first one raises no second
// loaded event.
//
// Printing (GTK window): the page's window.print() prints on the paper, orientation and margins
// of the document's @page rules (margins 0 where they give none), at full scale, and shows the
// print dialog with that page setup; a document without @page rules starts from the dialog's
// defaults. While it prints, the document is laid out as wide as the printable area (in whole
// pixels, rounded up to where a sheet as tall as the area fits on one page), so text prints at its
// CSS size within a few tenths of a percent and a sheet of the paper's size takes one page; a
// wider document is shrunk to fit. Not on landscape paper whose left and right margins add up to
// other than its top and bottom ones: the engine lays the page out within the paper less the left
// and right margins but draws it across the paper less the top and bottom ones. Multi-column
// flows (class "flowcols") are laid out with size and layout containment while printing, without
// which the engine keeps only their first column's rows.
//
// What the user prints through the dialog is printed by the engine into a PDF file of the window's
// own, one copy of every page on the document's paper (for a document without @page rules, on the
// paper chosen). The file is read and its folder removed at once. A printer that takes PDF gets it
// (only the pages chosen, drawn at the scale chosen) with the dialog's other choices (copies,
// collation, order, page set, pages per side, paper) as the job's options, which it carries out
// once, sheets of another paper fitted to the chosen one.
// For "Print to File" the window draws the sheets onto the file's pages itself with those choices
// and the scale, as a printer orders them (the pages per side first, then the page set, the order
// and the copies on whole sides), each sheet scaled to fit the chosen paper; the file is written
// as replace_file writes, so a print that fails leaves what was there. The dialog offers the last
// print's printer, copies, collation and paper while the program runs (the pages, page set, order,
// pages per side and scale start afresh), and proposes a file named after the page's title in the
// folder last printed into. A print that fails, or that picks no page of the document, is told in a
// message box ("Printing failed") naming what failed, and for a file its path and the system's
// reason; a print that goes with the page's engine (it stops while the dialog is open or while it
// prints) is told in the box that tells of the stop.
//
// Every message box shows its kind's icon (error, warning, information, question). The text of
// every message box that has a button can be selected and copied (a path in it, say);
// the box opens with the focus on its button (a question's on No), its text not selected, and
// Enter answers with that button wherever the focus is in the box but on another button (in its
// text too). Every message box fits the screen whatever its text: a name too long for a line wraps
// anywhere, and a text taller than the screen scrolls.
//
// When the page's engine ends by itself, the window tells the user (WindowOptions) and loads the
// first page again; the loaded event follows as at the start. Each such end raises the window's
// page generation. After three ends within a minute the page is not loaded again: one message box
// lets the user try again or end the program (WindowEvents::on_exit).
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace window {

using common::Json;

// A page call: the operation's name and its arguments as a JSON array (an omitted argument is
// absent from the array, an explicit null is a null in it; undefined arrives as null, as JSON
// has it, so f(1, undefined) gives [1, null]). Keys keep the page's order both ways. The answer
// goes back to the page; an exception rejects the page's promise with the exception's message.
// The handler runs on a worker thread of its own for each call, never on the GUI thread, so
// calls run side by side and may block (for example on a dialog).
using BridgeHandler = std::function<Json(const std::string& name, const Json& args)>;

// What a page call's answer is to bring about once it has reached the page that asked, or where
// it cannot: what the answer tells the user is forgotten only once she could have seen it.
//
// Code running inside a page call, on its thread, attaches a pair with `after_answer`: `delivered`
// runs once the call's answer was handed to the page that asked while that page was still the
// window's; `undelivered` runs instead where it was not (the page stopped or was replaced
// meanwhile, the window went, the call failed). The GTK window runs neither on its GUI thread, so
// either may wait for the window (a message box). Outside a page call nothing is kept and the
// answer is false.
bool after_answer(std::function<void()> delivered, std::function<void()> undelivered);

// The pairs attached to one page call, for whoever hands its answer to the page (the window, its
// headless double, the bridge driver).
class AfterAnswer {
public:
    AfterAnswer() = default;
    AfterAnswer(AfterAnswer&&) = default;
    AfterAnswer& operator=(AfterAnswer&&) = default;

    bool empty() const { return pairs_.empty(); }
    // Runs one side of every pair, in the order attached, on this thread, and drops them all. What
    // one throws is logged.
    void run(bool delivered);
    // As `run`, on a thread of its own (from the GUI thread). Where no thread can start, none runs:
    // nothing was told, so nothing is forgotten.
    void run_apart(bool delivered);

    // While it lives, what this thread attaches with after_answer goes into `into`.
    class Collecting {
    public:
        explicit Collecting(AfterAnswer& into);
        ~Collecting();
        Collecting(const Collecting&) = delete;
        Collecting& operator=(const Collecting&) = delete;

    private:
        AfterAnswer* outer_;
    };

private:
    friend bool after_answer(std::function<void()>, std::function<void()>);
    std::vector<std::pair<std::function<void()>, std::function<void()>>> pairs_;
};

struct WindowOptions {
    std::string title;
    std::string html;        // the first page, as HTML text (the splash)
    int width = 1200;
    int height = 900;
    bool resizable = true;
    std::filesystem::path storage_dir;  // the web view's storage folder (private mode off)
    bool debug = false;                 // developer tools (the inspector)
    std::vector<std::string> methods;   // the operation names the page's bridge handle offers
    // When the page's engine ends by itself (a crash, its memory used up), a message box with this
    // title and text tells the user, and the first page is loaded again, as at the start. The
    // page's own state is gone with the engine; the back end's stays.
    std::string page_stopped_title;
    std::string page_stopped_text;
    // When it has ended three times within a minute, the title and text of the message box that
    // offers to try again or to exit, in place of the box above; the page is not loaded again
    // until the user chooses to try again.
    std::string page_halted_title;
    std::string page_halted_text;
};

struct WindowEvents {
    // Asked whenever the window is to close; true lets it close, false cancels the close.
    std::function<bool()> on_closing;
    // Every time the page in the window has finished loading.
    std::function<void()> on_loaded;
    // The user chose to end the program in a message box of the window (the page kept stopping);
    // called on the GUI thread. Without it the window goes, without asking on_closing.
    std::function<void()> on_exit;
};

// How the prints on their way came out of the exit's wait for them.
enum class PrintsWaited {
    HANDED_OVER,      // every one reached the printer (or none was going)
    LOST_WITH_PAGE,   // every one ended, one of them with the page's engine before it reached the printer
    NOT_HANDED_OVER,  // one was still on its way when the wait ran out
};

// A file type of a dialog: a label and a pattern in parentheses, "Kalvoro VUV Files (*.kvsf)".
using FileTypes = std::vector<std::string>;

// The services of the one application window. Every member may be called from any thread; the
// work runs on the GUI thread and the caller waits for it. After the window is gone, calls
// throw std::runtime_error.
class Window {
public:
    virtual ~Window() = default;
    virtual void set_title(const std::string& title) = 0;
    // Runs a script in the page; does not wait for its result.
    virtual void evaluate_js(const std::string& script) = 0;
    // Asks the window to close as a user's close does: `on_closing` decides, and when it grants
    // the close the window goes and the event loop ends.
    virtual void destroy() = 0;
    // The open dialog: the chosen paths, or nothing when cancelled.
    virtual std::optional<std::vector<std::string>> open_file_dialog(const FileTypes& types,
                                                                     bool allow_multiple = false) = 0;
    // The save dialog with a suggested file name: the chosen path, or nothing when cancelled.
    // Before an existing file is replaced, a question box ("Replace file?", on No) asks; a No is
    // told in a box ("File Not Saved") and answers as a cancel.
    virtual std::optional<std::string> save_file_dialog(const FileTypes& types,
                                                        const std::string& suggested_name) = 0;
    // A yes/no question; true for yes.
    virtual bool confirm(const std::string& title, const std::string& message) = 0;
    // A message box with one OK button and the error icon; returns when the user has closed it.
    virtual void tell(const std::string& title, const std::string& message) = 0;
    // As `tell`, with the information icon: for a box that only informs.
    virtual void inform(const std::string& title, const std::string& message) = 0;
    // As `tell`, with the warning icon: for a box that warns while what was asked goes on.
    virtual void warn(const std::string& title, const std::string& message) = 0;
    // A sentence that the box telling of the page's engine's last stop says at its end (where
    // changes the stop seemed to lose went); the box shows again with it once it has been closed.
    // Does not wait for the user.
    virtual void tell_with_stop(const std::string& sentence) = 0;
    // Prints the page as its window.print() does, on the paper its @page rules ask for, into a
    // PDF file at `path` instead of through the print dialog (for tests); returns when the file
    // is complete and throws std::runtime_error when the page did not print or the print failed.
    // A print the engine holds back until the page has loaded (its pictures) is waited for.
    virtual void print_to_pdf(const std::filesystem::path& path) = 0;
    // The page generation: 0 for the first page, raised each time the page's engine ends by itself
    // (before the page is loaded again). A call made in an earlier generation answers into a page
    // that is gone.
    virtual unsigned page_generation() const { return 0; }
    // Whether a print the user sent through the print dialog is still on its way to the printer
    // (the engine making its file, or the file being handed over).
    virtual bool print_on_its_way() const { return false; }
    // Waits, off the GUI thread, until no print is on its way or `bound` has passed, and then
    // removes the files of any print still going; says whether every print was handed over, and
    // if not, whether one was still going when the wait ran out or else one went with the page's
    // engine while it waited. For the exit, which must neither lose a print nor leave its files
    // behind, nor end without saying which. While a print is on its way, the window says that it
    // waits for it.
    virtual PrintsWaited wait_for_prints(std::chrono::milliseconds bound) {
        (void)bound;
        return PrintsWaited::HANDED_OVER;
    }
};

// The desktop: start-up services and the window's life.
class Gui {
public:
    virtual ~Gui() = default;
    // A modal error box before any window exists (title, text, error icon, one OK button); returns
    // when the user has dismissed it. Called on the GUI thread.
    virtual void error_box(const std::string& title, const std::string& text) = 0;
    // As `error_box`, with the information icon.
    virtual void info_box(const std::string& title, const std::string& text) = 0;
    // As `error_box`, with the warning icon.
    virtual void warn_box(const std::string& title, const std::string& text) = 0;
    // Creates the window (on the calling thread, which must be the one that runs `run`). One
    // window at a time: another may follow only once the first is gone.
    virtual Window& create_window(const WindowOptions& options, BridgeHandler handler,
                                  WindowEvents events) = 0;
    // Runs the event loop until the window is gone.
    virtual void run() = 0;
};

// The GTK 3 + WebKitGTK desktop. Initialises GTK on first use, on the thread that becomes the
// GUI thread; throws std::runtime_error when there is no display. The web view goes only to its
// own page (outside links followed by the user open in the system's browser instead) and every
// http, https, ws and wss request of the page is blocked.
Gui& gtk_gui();

// A window without a screen, for tests and the bridge driver: dialogs answer from scripted
// queues, and titles, scripts, dialogs and message boxes are recorded.
class HeadlessWindow : public Window {
public:
    HeadlessWindow(WindowOptions options, BridgeHandler handler, WindowEvents events);

    void set_title(const std::string& title) override;
    void evaluate_js(const std::string& script) override;
    void destroy() override;
    std::optional<std::vector<std::string>> open_file_dialog(const FileTypes& types,
                                                             bool allow_multiple) override;
    std::optional<std::string> save_file_dialog(const FileTypes& types,
                                                const std::string& suggested_name) override;
    bool confirm(const std::string& title, const std::string& message) override;
    void tell(const std::string& title, const std::string& message) override;
    // Recorded as a dialog of the kind "info".
    void inform(const std::string& title, const std::string& message) override;
    // Recorded as a dialog of the kind "warning".
    void warn(const std::string& title, const std::string& message) override;
    // Recorded as a dialog of the kind "stop".
    void tell_with_stop(const std::string& sentence) override;
    // Writes nothing.
    void print_to_pdf(const std::filesystem::path& path) override;
    unsigned page_generation() const override;
    // A print is on its way while set (set_print_on_its_way); a wait comes out as set for it: it
    // hands the print over at once, or loses it with the page, or, stuck, every wait runs out.
    bool print_on_its_way() const override;
    PrintsWaited wait_for_prints(std::chrono::milliseconds bound) override;

    // Scripted answers, taken in order; an empty queue answers "cancelled" (and "no").
    void push_open_answer(std::optional<std::vector<std::string>> answer);
    void push_save_answer(std::optional<std::string> answer);
    void push_confirm_answer(bool answer);

    // A page call through the same handler the page would reach, its answer taken as handed to the
    // page: what the call attached with after_answer runs here once it returns, as delivered while
    // the page that asked is still the window's, else (or when it throws) as not delivered.
    Json call(const std::string& name, const Json& args = Json::array());
    // As `call`, what it attached left in `after` for whoever hands the answer on (the bridge driver).
    Json call(const std::string& name, const Json& args, AfterAnswer& after);
    // Raises the window's events as the real window would.
    bool request_close();  // answer of on_closing; when true the window is gone
    void loaded();
    // The page's engine ends by itself: the page generation goes up (the page loaded again raises
    // `loaded` when the test calls it).
    void page_stopped();
    void set_print_on_its_way(bool going, PrintsWaited outcome = PrintsWaited::HANDED_OVER);

    struct DialogCall {
        std::string kind;  // "open", "save", "confirm", "message", "info", "warning" or "stop"
        FileTypes types;
        std::string text;  // the suggested name, or the box's title and text joined by "\n"
    };
    std::string title() const;
    std::vector<std::string> titles() const;
    std::vector<std::string> scripts() const;
    std::vector<DialogCall> dialogs() const;
    bool destroyed() const;
    // The bounds of every wait_for_prints, in order.
    std::vector<std::chrono::milliseconds> print_waits() const;
    const WindowOptions& options() const { return options_; }

private:
    WindowOptions options_;
    BridgeHandler handler_;
    WindowEvents events_;
    mutable std::mutex mutex_;
    std::vector<std::string> titles_;
    std::vector<std::string> scripts_;
    std::vector<DialogCall> dialogs_;
    std::deque<std::optional<std::vector<std::string>>> open_answers_;
    std::deque<std::optional<std::string>> save_answers_;
    std::deque<bool> confirm_answers_;
    bool destroyed_ = false;
    unsigned page_generation_ = 0;
    bool print_going_ = false;
    PrintsWaited print_outcome_ = PrintsWaited::HANDED_OVER;
    std::vector<std::chrono::milliseconds> print_waits_;
};

class HeadlessGui : public Gui {
public:
    struct Box {
        std::string title;
        std::string text;
        std::string kind = "error";  // or "info" or "warning"
    };
    void error_box(const std::string& title, const std::string& text) override;
    void info_box(const std::string& title, const std::string& text) override;
    void warn_box(const std::string& title, const std::string& text) override;
    Window& create_window(const WindowOptions& options, BridgeHandler handler,
                          WindowEvents events) override;
    // Returns at once: a headless window has no event loop of its own.
    void run() override;

    std::vector<Box> boxes() const;
    // The window made by create_window; null before.
    HeadlessWindow* window() const { return window_.get(); }

private:
    mutable std::mutex mutex_;
    std::vector<Box> boxes_;
    std::unique_ptr<HeadlessWindow> window_;
};

}  // namespace window
