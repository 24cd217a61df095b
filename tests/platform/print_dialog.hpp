#pragma once
// The print dialog driven as a person drives it: the printer's row clicked in the list, for
// "Print to File" the output file chosen through its button and file chooser, then Print.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// While it lives, answers every print dialog the process shows, on the GUI thread, with the
// destination last given to `print_to` (a dialog shown without one is cancelled). Construct and
// destroy it on the GUI thread.
class PrintDialogDriver {
public:
    PrintDialogDriver();
    ~PrintDialogDriver();
    PrintDialogDriver(const PrintDialogDriver&) = delete;
    PrintDialogDriver& operator=(const PrintDialogDriver&) = delete;

    // The next dialog prints to the printer of this name; `file` names the output file of
    // "Print to File" (an absolute path). Any thread.
    void print_to(std::string printer, std::filesystem::path file = {});

    // Dialogs answered so far, and what went wrong on the way (a missing widget, say).
    int answered() const;
    std::vector<std::string> problems() const;

    // GTK's name for the printer that prints into a file.
    static std::string file_printer();

    // Used by the GUI thread's callbacks.
    struct Target {
        std::string printer;
        std::filesystem::path file;
    };
    Target take_target();
    void problem(std::string what);
    void count_answer();

private:
    unsigned long hook_ = 0;
    mutable std::mutex mutex_;
    Target target_;
    bool has_target_ = false;
    int answered_ = 0;
    std::vector<std::string> problems_;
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
    // began; false when `seconds` pass first (only a hang gets there).
    bool wait_for(const std::string& name, int seconds = 300);

private:
    int fd_ = -1;
};

}  // namespace testsupport
