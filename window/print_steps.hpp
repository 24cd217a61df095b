#pragma once
// The steps of a print sent through the dialog (GTK window only), each in a file of its own. The
// engine prints the page into a PDF file, one copy of every page, each on the paper the document
// asks for; nothing else of a print is left to the engine. Its own copies come out in the wrong
// order, its pages per side crash it, and on other paper than the document's it splits every
// sheet over two pages.
//
// print_to_pdf's print stops at that file. A print sent through the dialog goes on from there as
// a document viewer prints a PDF file: a printer that takes PDF (CUPS) gets the file (only the
// sheets chosen, at the scale chosen) with the dialog's other choices as the job's options, and
// makes them itself, once (print_cups.cpp); for any other ("Print to File") the window draws the
// file's sheets onto the printer's pages with cairo (print_drawing.cpp), making the copies, the
// page ranges, the order, the page set, the pages per side in the order chosen and the scale itself
// in the order a printer makes them (the side order, detail.hpp), each sheet scaled to fit the chosen paper.
// "Print to File" is drawn in memory and written as the user's other files are, whole or not at
// all (print_to_file.cpp).
#include <gtk/gtkunixprint.h>
#include <cairo.h>
#include <poppler.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "window/detail.hpp"
#include "window/printing.hpp"

namespace window::gtk {

constexpr const char* ENGINE_STOPPED = "The page could not be printed: the page's engine stopped.";

// A print the user sent through the print dialog, from the dialog's answer until it is handed
// over (or fails, or is cancelled); counted among the prints on their way while it lives
// (dialog_print.cpp).
struct DialogPrint {
    explicit DialogPrint(PendingPrints& pending);
    ~DialogPrint();
    DialogPrint(const DialogPrint&) = delete;
    DialogPrint& operator=(const DialogPrint&) = delete;

    PendingPrints& pending;
    GtkWindow** parent = nullptr;           // the window's, null once it is gone
    GtkPrinter* device = nullptr;           // the printer chosen
    GtkPrintSettings* settings = nullptr;   // the dialog's, with the printer chosen
    GtkPageSetup* setup = nullptr;          // the dialog's
    std::string printer;
    std::string title;
    bool other_paper = false;  // the sheets are made for another paper than the one chosen
    bool landscape = false;    // the sheets are landscape
    std::string folder;  // the engine's file is made here, and the folder goes as soon as it is read
    bool engine_stopped = false;
    GBytes* bytes = nullptr;  // the engine's file, read
    int source = -1;          // the file as the printer is sent it (the job reads it, not owns it)
    PopplerDocument* document = nullptr;

    std::filesystem::path file() const { return std::filesystem::path(folder) / "print.pdf"; }
    // Makes the private folder the engine prints into; false, the failure told, when it cannot.
    bool make_folder();
    void remove_folder();
    // Opens the engine's file as `document` for drawing; false, the failure told, when it cannot.
    bool open_document();
    // The output file of "Print to File", or nothing for a printer.
    std::string output_file() const;
    // Tells the failure in the window (without waiting for the user), or logs it once it is gone.
    void fail(const std::string& text);
    // The sentence for a failure of the hand-over, naming the file or the printer.
    std::string handing_failure(const GError* error) const;
};

// `text` as a sentence: with a full stop at its end.
std::string sentence(std::string text);
// The sentence for a print that could not be made ready to send.
std::string not_prepared(std::string_view reason);
std::string not_prepared(const GError* error);
// The sentence for a range that picks no sheet of a document of `pages` sheets.
std::string no_sheet_chosen(int pages, const std::vector<detail::SheetRange>& ranges);

// The dialog's "Page Ordering" in `settings`: reading order when none is chosen.
detail::PlaceOrder place_order_of(GtkPrintSettings* settings);

// print_setup.cpp: the page setup of a print: what the document's @page rules ask for, and
// always full scale. True when the document asked for a page setup.
bool set_up_print(WebKitPrintOperation* op, const Json& ask, GtkPrintSettings* settings);

// print_engine.cpp: settings that have the engine print into the PDF file at `uri`.
void into_pdf_file(GtkPrintSettings* settings, const std::string& uri);
// Calls `done` once when the engine has ended a print, with its failure ("" when it printed).
void when_engine_done(WebKitPrintOperation* op, std::function<void(std::string)> done);

// print_handover.cpp: draws the engine's file onto the chosen printer's pages, or hands it to a
// printer that takes PDF.
void hand_over(std::unique_ptr<DialogPrint> print);

// print_cups.cpp: asks the queue whether it takes jobs, then sends it the print.
void ask_and_send(std::unique_ptr<DialogPrint> print);
// Sends a job made ready (`ready`, else `error` says why) and takes `job`, `print` and `error`; the
// print ends once the printer's backend has the job.
void send_job(GtkPrintJob* job, std::unique_ptr<DialogPrint> print, bool ready, GError* error);

// print_drawing.cpp: the engine's file, read, as a descriptor of its own for a job to send (kept
// by `print`); -1, the failure told, when there is none.
int engine_file(DialogPrint& print);
// The sheets `picked` of the engine's file, each on a page of its own paper, drawn at `scale`
// about its middle, as a descriptor of its own for a job to send (kept by `print`); -1, the
// failure told, when it cannot be made.
int picked_file(DialogPrint& print, const std::vector<int>& picked, double scale);
// Draws the sheets of the engine's file onto `surface`, one side a page, `per_side` to a side in
// `order`.
cairo_status_t draw_sheets(cairo_surface_t* surface, PopplerDocument* document, GtkPageSetup* setup,
                           const std::vector<std::vector<int>>& sides, int per_side, detail::PlaceOrder order,
                           double scale_asked);
// "Print to File": the sides drawn into a PDF file in memory (into `out`); the drawing's status.
cairo_status_t draw_pdf(const DialogPrint& print, const std::vector<std::vector<int>>& sides, int per_side,
                        detail::PlaceOrder order, double scale, std::string& out);

// print_to_file.cpp: whether the user may write `file`; when not, the failure is told.
bool may_write(DialogPrint& print, const std::string& file);
// Writes "Print to File"'s bytes as the user's other files are written; the print ends then.
void save_file(std::unique_ptr<DialogPrint> print, std::string file, std::string bytes);

}  // namespace window::gtk
