#pragma once
// The print dialog driven as a person drives it: the printer's row clicked in the list, the
// options set in the dialog's own widgets, for "Print to File" the output file chosen through its
// button and file chooser, then Print.

#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// What a person sets in the dialog beyond the printer; the unset ones stay as the dialog offers.
struct PrintOptions {
    int copies = 0;
    std::optional<bool> collate;
    std::string ranges;    // "2-3": "Pages" chosen with this text
    bool reverse = false;
    std::string page_set;  // "odd" or "even" sheets only
    int number_up = 0;     // pages per side
    std::string page_ordering;  // "Page Ordering" for them, by its keyword: "rltb"
    std::string paper;     // GTK's paper name, "na_letter"
    double scale = 0;      // per cent
    std::string orientation;  // "portrait" or "landscape" chosen for the paper
    // Every option set, the ones not named above to their plain value (1 copy, all pages in
    // order, one per side, full scale, A4): the dialog offers the last print's choices again.
    bool all = true;
};

// What a dialog showed when it came up, before anything was touched.
struct DialogView {
    std::string printer;      // the selected printer's name
    int copies = 0;           // the copies' spin button
    std::string paper;        // the page setup's paper name
    std::string output_file;  // for "Print to File": the file it proposes
    bool collate = false, reverse = false;
    bool all_pages = false;   // "All Pages" chosen
    std::string page_set;     // "all", "even" or "odd" sheets
    std::string number_up;    // pages per side
    double scale = 0;         // per cent
};

// A message box of the program's (not of the print dialog's) that showed while the driver lived.
struct MessageBox {
    std::string title, text;  // text: the primary and the secondary text
    std::string parent;       // the title of the window it is transient for
};

// While it lives, answers every print dialog the process shows, on the GUI thread, with the
// destination last given to `print_to` (a dialog shown without one is cancelled). Message boxes
// that show meanwhile outside a print dialog are recorded and answered. Construct and destroy it
// on the GUI thread.
class PrintDialogDriver {
public:
    PrintDialogDriver();
    ~PrintDialogDriver();
    PrintDialogDriver(const PrintDialogDriver&) = delete;
    PrintDialogDriver& operator=(const PrintDialogDriver&) = delete;

    // Used by the GUI thread's callbacks.
    struct Target {
        std::string printer;
        std::filesystem::path file;
        PrintOptions options;
        // Called on the GUI thread just before Print is pressed, and just after.
        std::function<void()> before_print, after_print;
        // When set, Print is pressed only once a message box of the program with this title has
        // shown over the dialog (recorded and answered as any other); before_print is called
        // before the wait for it.
        std::string print_after_box;
        // Instead of printing: reads the dialog once it has a printer with its details, then cancels.
        bool look = false;
        // The file is there already: the question whether to replace it is answered Replace.
        bool replace = false;
    };

    // The next dialog prints to the printer of this name; `file` names the output file of
    // "Print to File" (an absolute path). Any thread.
    void print_to(std::string printer, std::filesystem::path file = {}, PrintOptions options = {});
    void print_to(Target target);
    // The next dialog is read as it comes up and cancelled; or every dialog from now on.
    void look_at_next();
    void look_at_every_dialog();

    // Dialogs answered so far, and what went wrong on the way (a missing widget, say).
    int answered() const;
    std::vector<std::string> problems() const;
    // What the looked-at dialogs showed, in order.
    std::vector<DialogView> views() const;
    // The program's message boxes seen, in order.
    std::vector<MessageBox> message_boxes() const;
    // Waits, off the GUI thread, until `count` message boxes with this title have shown; false
    // when they have not by `seconds` (only a hang gets there).
    bool wait_for_message_boxes(const std::string& title, std::size_t count, int seconds = 120) const;
    // What the driver is doing or waiting for, for a test that hangs.
    std::string account() const;

    // GTK's name for the printer that prints into a file.
    static std::string file_printer();

    Target take_target();
    void problem(std::string what);
    void count_answer();
    void waiting_for(std::string what);
    void seen(DialogView view);
    void seen(MessageBox box);

private:
    unsigned long hook_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Target target_;
    bool has_target_ = false;
    bool look_always_ = false;
    int answered_ = 0;
    std::string waiting_;
    std::vector<std::string> problems_;
    std::vector<DialogView> views_;
    std::vector<MessageBox> boxes_;
};

// Watches a folder from its construction on for a file that is written and closed there, or
// moved in, whatever thread then waits for it.
class FolderWatch {
public:
    explicit FolderWatch(const std::filesystem::path& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // True once a file of that name has been closed after writing, or moved in, since the watch
    // began; false when `seconds` pass first (only a hang gets there) or `give_up` (a file
    // descriptor, an eventfd say) is readable.
    bool wait_for(const std::string& name, int seconds = 300, int give_up = -1);

private:
    int fd_ = -1;
};

}  // namespace testsupport
