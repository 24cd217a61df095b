// The window's printing. The engine prints the page into a PDF file, one copy of every page, each
// on the paper the document asks for; nothing else of a print is left to the engine. Its own
// copies come out in the wrong order, its pages per side crash it, and on other paper than the
// document's it splits every sheet over two pages.
//
// print_to_pdf's print stops at that file. A print sent through the dialog goes on from there as
// a document viewer prints a PDF file: a printer that takes PDF (CUPS) gets the file (only the
// sheets chosen, at the scale chosen) with the dialog's other choices as the job's options, and
// makes them itself, once; for any other ("Print to File") the window draws the file's sheets
// onto the printer's pages with cairo, making the copies, the page ranges, the order, the page
// set, the pages per side and the scale itself in the order a printer makes them
// (print_sides.hpp), each sheet scaled to fit the chosen paper. "Print to File" is drawn in memory
// and written as the user's other files are, whole or not at all.
#include "platform/gtk_print.hpp"

#include <gtk/gtkunixprint.h>
#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cups/cups.h>
#include <poppler.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/platform.hpp"
#include "platform/print_sides.hpp"
#include "platform/window.hpp"

namespace fs = std::filesystem;

namespace platform::gtkprint {

namespace {

const common::Logger& logger() {
    static const common::Logger log("window");
    return log;
}

const char* gtk_text(const char* text) { return g_dgettext("gtk30", text); }

constexpr const char* FAILED_TITLE = "Printing failed";
constexpr const char* ENGINE_STOPPED = "The page could not be printed: the page's engine stopped.";

// Papers the print dialog knows by name, portrait, in mm. A document size that matches one prints
// on it, so that the printer is asked for "A4" and not for a custom size.
struct NamedPaper {
    const char* name;
    double width, height;
};
constexpr NamedPaper PAPERS[] = {{"iso_a4", 210, 297},       {"iso_a5", 148, 210},       {"iso_a3", 297, 420},
                                 {"iso_b5", 176, 250},       {"iso_b4", 250, 353},       {"jis_b5", 182, 257},
                                 {"jis_b4", 257, 364},       {"na_letter", 215.9, 279.4}, {"na_legal", 215.9, 355.6},
                                 {"na_ledger", 279.4, 431.8}};

GtkPaperSize* paper_for(double width, double height) {
    for (const NamedPaper& p : PAPERS) {
        if (std::abs(p.width - width) < 0.5 && std::abs(p.height - height) < 0.5) return gtk_paper_size_new(p.name);
    }
    return gtk_paper_size_new_custom("custom-page", "Page", width, height, GTK_UNIT_MM);
}

// The page setup of a print: what the document's @page rules ask for, and always full scale; the
// engine would otherwise shrink a landscape sheet onto portrait paper. True when the document
// asked for a page setup.
bool set_up_print(WebKitPrintOperation* op, const Json& ask, GtkPrintSettings* settings) {
    gtk_print_settings_set_scale(settings, 100.0);
    GtkPageSetup* setup = asked_page_setup(ask, webkit_print_operation_get_page_setup(op), settings);
    if (!setup) return false;
    webkit_print_operation_set_page_setup(op, setup);
    g_object_unref(setup);
    return true;
}

// Settings that have the engine print into the PDF file at `uri`.
void into_pdf_file(GtkPrintSettings* settings, const std::string& uri) {
    gtk_print_settings_set_printer(settings, gtk_text("Print to File"));
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.c_str());
}

// Calls `done` once when the engine has ended a print, with its failure ("" when it printed). The
// engine says "finished" twice after some failures: the first one ends it.
void when_engine_done(WebKitPrintOperation* op, std::function<void(std::string)> done) {
    struct Watch {
        std::function<void(std::string)> done;
        std::string failure;
    };
    auto* watch = new Watch{std::move(done), {}};
    g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                         auto* w = static_cast<Watch*>(data);
                         if (w->failure.empty()) w->failure = error && error->message ? error->message : "no reason given";
                     }),
                     watch);
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* ended, gpointer data) {
                         g_signal_handlers_disconnect_by_data(ended, data);
                         std::unique_ptr<Watch> w(static_cast<Watch*>(data));
                         w->done(std::move(w->failure));
                         g_object_unref(ended);
                     }),
                     watch);
    g_object_ref(op);  // until "finished"
}

// Shows a print's failure in the window without waiting for the user.
void tell_failure(GtkWindow* parent, const std::string& text) {
    logger().warning("a print failed: " + text);
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                            "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), FAILED_TITLE);
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
}

std::string with_stop(std::string text) {
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

// The sentence for a print that could not be made ready to send.
std::string not_prepared(std::string_view reason) {
    return with_stop("The print could not be prepared: " + std::string(reason.empty() ? "no reason given" : reason));
}
std::string not_prepared(const GError* error) { return not_prepared(error && error->message ? error->message : ""); }

// The prints sent through the dialog and not yet handed over, and the private folders of those
// whose engine is still making their file: for the exit.
struct OnTheirWay {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    std::set<std::string> folders;
};
OnTheirWay& on_their_way() {
    static OnTheirWay* prints = new OnTheirWay();  // never freed: the exit may read it late
    return *prints;
}

// The choices made in the dialog, offered again at the next print while the program runs.
GtkPrintSettings* kept_settings = nullptr;
GtkPaperSize* kept_paper = nullptr;
std::string kept_folder;  // the folder "Print to File" last printed into

}  // namespace

// A print the user sent through the print dialog, from the dialog's answer until it is handed
// over (or fails, or is cancelled).
struct DialogPrint {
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
    bool ended = false;

    DialogPrint() {
        auto& all = on_their_way();
        std::lock_guard lock(all.mutex);
        ++all.count;
    }
    ~DialogPrint() {
        if (device) g_object_unref(device);
        if (settings) g_object_unref(settings);
        if (setup) g_object_unref(setup);
        if (document) g_object_unref(document);
        if (bytes) g_bytes_unref(bytes);
        if (source >= 0) ::close(source);
        remove_folder();
        auto& all = on_their_way();
        {
            std::lock_guard lock(all.mutex);
            --all.count;
        }
        all.cv.notify_all();
    }

    fs::path file() const { return fs::path(folder) / "print.pdf"; }

    void remove_folder() {
        if (folder.empty()) return;
        std::error_code ec;
        fs::remove_all(folder, ec);
        auto& all = on_their_way();
        std::lock_guard lock(all.mutex);
        all.folders.erase(folder);
        folder.clear();
    }

    // The output file of "Print to File", or nothing for a printer.
    std::string output_file() const {
        if (printer != gtk_text("Print to File")) return {};
        const char* uri = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI);
        if (!uri) return {};
        char* name = g_filename_from_uri(uri, nullptr, nullptr);
        std::string out = name ? name : uri;
        g_free(name);
        return out;
    }

    void fail(const std::string& text) {
        if (parent && *parent) tell_failure(*parent, text);
        else logger().warning("a print failed: " + text);
    }

    // The sentence for a failure of the hand-over, naming the file or the printer.
    std::string handing_failure(const GError* error) const {
        const std::string reason = error && error->message ? error->message : "no reason given";
        const std::string file = output_file();
        if (!file.empty()) return with_stop("The print could not be saved to " + common::quoted(file) + ": " + reason);
        return with_stop("The printer " + common::quoted(printer) + " did not take the print: " + reason);
    }
};

namespace {

// The ranges as the dialog's Pages field shows them: "1,3-4".
std::string ranges_text(const std::vector<SheetRange>& ranges) {
    std::string text;
    for (const SheetRange& r : ranges) {
        if (!text.empty()) text += ',';
        text += std::to_string(r.first + 1);
        if (r.last > r.first) text += '-' + std::to_string(r.last + 1);
    }
    return text;
}

// The ranges chosen in `settings` ("Pages"); none for every sheet.
std::vector<SheetRange> ranges_of(GtkPrintSettings* settings) {
    std::vector<SheetRange> out;
    if (gtk_print_settings_get_print_pages(settings) != GTK_PRINT_PAGES_RANGES) return out;
    gint count = 0;
    GtkPageRange* ranges = gtk_print_settings_get_page_ranges(settings, &count);
    for (gint i = 0; i < count; ++i) out.push_back({ranges[i].start, ranges[i].end});
    g_free(ranges);
    return out;
}

// The sentence for a range that picks no sheet of a document of `pages` sheets.
std::string no_sheet_chosen(int pages, const std::vector<SheetRange>& ranges) {
    return "Nothing was printed: the document has " + std::to_string(pages) + (pages == 1 ? " page" : " pages") +
           ", none of them in the pages chosen (" + ranges_text(ranges) + ").";
}

// What the dialog's choices on `job` leave to the window to make (a printer's backend keeps for
// the printer what it does itself), with `per_side` sheets to a side.
PrintChoices choices_of(GtkPrintJob* job, int per_side) {
    PrintChoices choices;
    if (gtk_print_job_get_pages(job) == GTK_PRINT_PAGES_RANGES) {
        gint count = 0;
        const GtkPageRange* ranges = gtk_print_job_get_page_ranges(job, &count);
        for (gint i = 0; i < count; ++i) choices.ranges.push_back({ranges[i].start, ranges[i].end});
    }
    choices.per_side = per_side;
    const GtkPageSet set = gtk_print_job_get_page_set(job);
    choices.sides = set == GTK_PAGE_SET_ODD ? SideSet::odd : set == GTK_PAGE_SET_EVEN ? SideSet::even : SideSet::all;
    choices.reverse = gtk_print_job_get_reverse(job);
    choices.copies = std::max(1, gtk_print_job_get_num_copies(job));
    choices.collate = gtk_print_job_get_collate(job);
    return choices;
}

// Columns and rows of `n` pages on one side, for a portrait side.
std::pair<int, int> grid_of(int n) {
    switch (n) {
        case 2: return {1, 2};
        case 4: return {2, 2};
        case 6: return {2, 3};
        case 9: return {3, 3};
        case 16: return {4, 4};
        default: return {1, 1};
    }
}

// Draws the sheets of the engine's file onto `surface`, one side a page: each side's sheets in
// reading order on a grid of `grid` (columns, rows) places, the paper turned as the side's first
// sheet fits best. A sheet is scaled to fit its place and centred in it, then drawn `scale_asked`
// times that size about the same centre, as a printer scales a page: what then lies beyond its
// place (beyond the paper, for one sheet a side) is cut off, never drawn over a neighbour. The
// surface is finished; its status (or the drawing's) is returned, so that a failed write is told.
cairo_status_t draw_sheets(cairo_surface_t* surface, PopplerDocument* document, GtkPageSetup* setup,
                           const std::vector<std::vector<int>>& sides, std::pair<int, int> grid, double scale_asked) {
    const auto [cols0, rows0] = grid;
    const int per_side = cols0 * rows0;
    GtkPaperSize* paper = gtk_page_setup_get_paper_size(setup);
    const double short_side = std::min(gtk_paper_size_get_width(paper, GTK_UNIT_POINTS),
                                       gtk_paper_size_get_height(paper, GTK_UNIT_POINTS));
    const double long_side = std::max(gtk_paper_size_get_width(paper, GTK_UNIT_POINTS),
                                      gtk_paper_size_get_height(paper, GTK_UNIT_POINTS));
    const cairo_surface_type_t type = cairo_surface_get_type(surface);
    cairo_t* cr = cairo_create(surface);
    for (const std::vector<int>& side : sides) {
        double width = 0, height = 0;
        PopplerPage* lead = side.empty() ? nullptr : poppler_document_get_page(document, side.front());
        if (lead) {
            poppler_page_get_size(lead, &width, &height);
            g_object_unref(lead);
        }
        // The side is turned so that its places have the sheets' own shape as nearly as can be.
        const bool sheet_landscape = width > height;
        bool landscape = sheet_landscape;
        int cols = cols0, rows = rows0;
        if (cols0 != rows0) {
            // Two portrait sheets go side by side on a landscape side, two landscape ones one
            // above the other on a portrait side; six likewise.
            landscape = !sheet_landscape;
            if (landscape) std::swap(cols, rows);
        }
        const double side_w = landscape ? long_side : short_side, side_h = landscape ? short_side : long_side;
        if (type == CAIRO_SURFACE_TYPE_PDF) cairo_pdf_surface_set_size(surface, side_w, side_h);
        else if (type == CAIRO_SURFACE_TYPE_PS) cairo_ps_surface_set_size(surface, side_w, side_h);
        const double cell_w = side_w / cols, cell_h = side_h / rows;
        for (std::size_t k = 0; k < side.size(); ++k) {
            PopplerPage* page = poppler_document_get_page(document, side[k]);
            if (!page) continue;
            double w = 0, h = 0;
            poppler_page_get_size(page, &w, &h);
            if (w > 0 && h > 0) {
                double scale = std::min(cell_w / w, cell_h / h);
                // The same paper in other units: no shrinking by a rounding.
                if (per_side == 1 && std::abs(scale - 1.0) < 1e-3) scale = 1.0;
                scale *= scale_asked;
                const int col = static_cast<int>(k) % cols, row = static_cast<int>(k) / cols;
                cairo_save(cr);
                if (w * scale > cell_w + 0.01 || h * scale > cell_h + 0.01) {
                    cairo_rectangle(cr, col * cell_w, row * cell_h, cell_w, cell_h);
                    cairo_clip(cr);
                }
                cairo_translate(cr, col * cell_w + (cell_w - w * scale) / 2, row * cell_h + (cell_h - h * scale) / 2);
                cairo_scale(cr, scale, scale);
                cairo_rectangle(cr, 0, 0, w, h);
                cairo_clip(cr);
                poppler_page_render_for_printing(page, cr);
                cairo_restore(cr);
            }
            g_object_unref(page);
        }
        cairo_show_page(cr);
    }
    const cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    return drawn != CAIRO_STATUS_SUCCESS ? drawn : cairo_surface_status(surface);
}

// Sends a job made ready (`ready`, else `error` says why) and takes `job`, `print` and `error`; the
// print ends once the printer's backend has the job.
void send_job(GtkPrintJob* job, std::unique_ptr<DialogPrint> print, bool ready, GError* error) {
    if (!ready) {
        print->fail(print->handing_failure(error));
        if (error) g_error_free(error);
        g_object_unref(job);
        return;
    }
    gtk_print_job_send(
        job,
        [](GtkPrintJob*, gpointer data, const GError* sent) {
            auto* p = static_cast<DialogPrint*>(data);
            if (sent) p->fail(p->handing_failure(sent));
        },
        print.release(), [](gpointer data) { delete static_cast<DialogPrint*>(data); });
    g_object_unref(job);
}

// The engine's file, read, as a descriptor of its own for a job to send (kept by `print`); -1,
// the failure told, when there is none.
int engine_file(DialogPrint& print) {
    int fd = ::memfd_create("print.pdf", MFD_CLOEXEC);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(print.bytes, &size));
    bool written = fd >= 0;
    for (gsize done = 0; written && done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<gsize>(n);
    }
    if (!written || ::lseek(fd, 0, SEEK_SET) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        print.fail(not_prepared(std::strerror(err)));
        return -1;
    }
    print.source = fd;
    return fd;
}

// The sheets `picked` of the engine's file, each on a page of its own paper, drawn at `scale`
// about its middle, as a descriptor of its own for a job to send (kept by `print`); -1, the
// failure told, when it cannot be made.
int picked_file(DialogPrint& print, const std::vector<int>& picked, double scale) {
    int fd = ::memfd_create("print.pdf", MFD_CLOEXEC);
    if (fd < 0) {
        print.fail(not_prepared(std::strerror(errno)));
        return -1;
    }
    print.source = fd;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
        [](void* out, const unsigned char* data, unsigned int length) {
            const int to = *static_cast<int*>(out);
            while (length > 0) {
                const ssize_t n = ::write(to, data, length);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
                data += n;
                length -= static_cast<unsigned int>(n);
            }
            return CAIRO_STATUS_SUCCESS;
        },
        &print.source, 1, 1);
    cairo_t* cr = cairo_create(surface);
    for (int sheet : picked) {
        PopplerPage* page = poppler_document_get_page(print.document, sheet);
        if (!page) continue;
        double w = 0, h = 0;
        poppler_page_get_size(page, &w, &h);
        if (w > 0 && h > 0) {
            cairo_pdf_surface_set_size(surface, w, h);
            cairo_save(cr);
            cairo_rectangle(cr, 0, 0, w, h);
            cairo_clip(cr);
            cairo_translate(cr, w * (1 - scale) / 2, h * (1 - scale) / 2);
            cairo_scale(cr, scale, scale);
            poppler_page_render_for_printing(page, cr);
            cairo_restore(cr);
            cairo_show_page(cr);
        }
        g_object_unref(page);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS || ::lseek(fd, 0, SEEK_SET) != 0) {
        print.fail(not_prepared(status != CAIRO_STATUS_SUCCESS ? cairo_status_to_string(status) : std::strerror(errno)));
        return -1;
    }
    return fd;
}

// A printer that takes PDF gets the engine's file with the choices of the dialog as the job's
// options: it makes the copies, the order, the page set and the pages per side, once, and fits the
// sheets to the chosen paper. GTK would otherwise draw each landscape sheet turned onto the portrait
// paper itself. The printer counts a range on the sides it makes and knows no scale, so for those
// it is sent the sheets chosen, drawn at the scale chosen.
void send_to_printer(std::unique_ptr<DialogPrint> print) {
    const double scale = gtk_print_settings_get_scale(print->settings) / 100.0;
    int fd = -1;
    if (gtk_print_settings_get_print_pages(print->settings) == GTK_PRINT_PAGES_RANGES || (scale > 0 && scale != 1.0)) {
        GError* error = nullptr;
        print->document = poppler_document_new_from_bytes(print->bytes, nullptr, &error);
        if (!print->document) {
            print->fail(not_prepared(error));
            if (error) g_error_free(error);
            return;
        }
        const int pages = poppler_document_get_n_pages(print->document);
        const std::vector<SheetRange> ranges = ranges_of(print->settings);
        const std::vector<int> picked = chosen_sheets(pages, ranges);
        if (picked.empty()) {
            print->fail(no_sheet_chosen(pages, ranges));
            return;
        }
        fd = picked_file(*print, picked, scale > 0 ? scale : 1.0);
    } else {
        fd = engine_file(*print);
    }
    if (fd < 0) return;
    GtkPrintSettings* options = gtk_print_settings_copy(print->settings);
    gtk_print_settings_set_print_pages(options, GTK_PRINT_PAGES_ALL);
    gtk_print_settings_set_scale(options, 100.0);
    // Sheets of another paper are scaled to fit the one chosen, as a viewer's "fit to page".
    if (print->other_paper) gtk_print_settings_set(options, "cups-print-scaling", "fit");
    GtkPrintJob* job = gtk_print_job_new(print->title.c_str(), print->device, options, print->setup);
    g_object_unref(options);
    // GTK sets the job's options for pages it would draw itself: the order of the pages on a side
    // after the paper chosen, and the order out only for a printer with a driver file. CUPS's
    // filter reads the order out with or without one, and lays landscape sheets several to a side
    // turned, so that an order from bottom to top reads from left to right once the side is turned.
    GtkPrintSettings* told = gtk_print_job_get_settings(job);
    if (gtk_print_settings_get_number_up(print->settings) > 1) {
        gtk_print_settings_set(told, "cups-number-up-layout", print->landscape ? "btlr" : "lrtb");
    }
    if (gtk_print_settings_get_reverse(print->settings)) gtk_print_settings_set(told, "cups-OutputOrder", "Reverse");
    GError* error = nullptr;
    const bool ready = gtk_print_job_set_source_fd(job, fd, &error);
    send_job(job, std::move(print), ready, error);
}

// "Print to File": the sides drawn into a PDF file in memory (into `out`), as GTK's file printer
// makes one; the drawing's status.
cairo_status_t draw_pdf(const DialogPrint& print, const std::vector<std::vector<int>>& sides, std::pair<int, int> grid,
                        double scale, std::string& out) {
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
        [](void* into, const unsigned char* data, unsigned int length) {
            try {
                static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(data), length);
                return CAIRO_STATUS_SUCCESS;
            } catch (...) {
                return CAIRO_STATUS_NO_MEMORY;
            }
        },
        &out, gtk_page_setup_get_paper_width(print.setup, GTK_UNIT_POINTS),
        gtk_page_setup_get_paper_height(print.setup, GTK_UNIT_POINTS));
    const double dpi = 2.0 * gtk_print_settings_get_printer_lpi(print.settings);
    cairo_surface_set_fallback_resolution(surface, dpi, dpi);
    const cairo_status_t status = draw_sheets(surface, print.document, print.setup, sides, grid, scale);
    cairo_surface_destroy(surface);
    return status;
}

// Writes a print's file as every file the user keeps is written: into a new file beside it, moved
// over the chosen name once whole, so that a print that fails (a full drive) leaves what was
// there. Off the GUI thread, for a slow drive; the print ends when the file is written.
void save_file(std::unique_ptr<DialogPrint> print, std::string file, std::string bytes) {
    struct Saving {
        std::unique_ptr<DialogPrint> print;
        std::string file;
        std::string bytes;
        std::string failure;
    };
    auto* saving = new Saving{std::move(print), std::move(file), std::move(bytes), {}};
    GTask* task = g_task_new(nullptr, nullptr,
                             [](GObject*, GAsyncResult*, gpointer data) {
                                 std::unique_ptr<Saving> s(static_cast<Saving*>(data));
                                 if (!s->failure.empty()) {
                                     s->print->fail(with_stop("The print could not be saved to " + common::quoted(s->file) +
                                                              ": " + s->failure));
                                     return;
                                 }
                                 // Among the desktop's recent files, as GTK's own print into a file puts it.
                                 if (gchar* uri = g_filename_to_uri(s->file.c_str(), nullptr, nullptr)) {
                                     gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uri);
                                     g_free(uri);
                                 }
                             },
                             saving);
    g_task_set_task_data(task, saving, nullptr);
    g_task_run_in_thread(task, [](GTask* done, gpointer, gpointer data, GCancellable*) {
        auto* s = static_cast<Saving*>(data);
        try {
            replace_file(s->file, s->bytes, true);
        } catch (const fs::filesystem_error& e) {
            s->failure = e.code() ? e.code().message() : std::string(e.what());
        } catch (const std::exception& e) {
            s->failure = e.what();
        } catch (...) {
            s->failure = "no reason given";
        }
        s->bytes = std::string();
        g_task_return_boolean(done, TRUE);
    });
    g_object_unref(task);
}

// GTK reports no refusal of a job by the queue (it only hears the connection's errors), so a queue
// that takes no jobs is asked about first. The question goes over the network, to a server that
// may be far away or stuck: it is asked on a thread of its own, and the print goes on on the GUI
// thread once the answer is there.
void ask_and_send(std::unique_ptr<DialogPrint> print) {
    struct Ask {
        std::unique_ptr<DialogPrint> print;
        std::string printer;
        bool refuses = false;
    };
    auto* ask = new Ask{std::move(print), {}, false};
    ask->printer = ask->print->printer;
    constexpr GSourceFunc answered = [](gpointer data) -> gboolean {
        std::unique_ptr<Ask> a(static_cast<Ask*>(data));
        if (a->refuses) {
            a->print->fail("The printer " + common::quoted(a->printer) + " did not take the print: it is not accepting jobs.");
        } else {
            send_to_printer(std::move(a->print));
        }
        return G_SOURCE_REMOVE;
    };
    try {
        std::thread([ask, answered] {
            try {
                if (cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, ask->printer.c_str(), nullptr)) {
                    const char* accepting = cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
                    ask->refuses = accepting && std::string_view(accepting) == "false";
                    cupsFreeDests(1, dest);
                }
            } catch (...) {
                logger().error("asking whether the printer takes jobs failed");
            }
            g_idle_add(answered, ask);
        }).detach();
    } catch (const std::system_error& e) {
        logger().exception("the printer could not be asked whether it takes jobs", e);
        answered(ask);
    }
}

// Draws the engine's file onto the chosen printer's pages, or hands it to a printer that takes PDF.
void hand_over(std::unique_ptr<DialogPrint> print) {
    // The file is read whole and its folder goes at once: nothing with the pupils' names stays in
    // the temporary folder while the printer takes its time.
    gchar* bytes = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(print->file().c_str(), &bytes, &size, &error)) {
        // The engine said it printed, but made nothing: it stopped on the way.
        print->fail(error && error->code == G_FILE_ERROR_NOENT
                        ? std::string("The page could not be printed: the page's engine made no printout.")
                        : not_prepared(error));
        if (error) g_error_free(error);
        return;
    }
    print->remove_folder();
    print->bytes = g_bytes_new_take(bytes, size);
    if (!gtk_printer_is_virtual(print->device) && gtk_printer_accepts_pdf(print->device)) {
        ask_and_send(std::move(print));
        return;
    }
    print->document = poppler_document_new_from_bytes(print->bytes, nullptr, &error);
    if (!print->document) {
        print->fail(not_prepared(error));
        if (error) g_error_free(error);
        return;
    }
    const int pages = poppler_document_get_n_pages(print->document);
    if (pages <= 0) {
        print->fail(not_prepared("the page printed no pages"));
        return;
    }
    // A file the user may not write is refused before anything is drawn, naming the file and why.
    if (const std::string file = print->output_file(); !file.empty()) {
        const fs::path path(file);
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        int rc = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS);
        if (rc != 0 && errno == ENOENT) rc = ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS);
        if (rc != 0) {
            const int err = errno;
            print->fail(with_stop("The print could not be saved to " + common::quoted(file) + ": " + std::strerror(err)));
            return;
        }
    }

    GtkPrintJob* job = gtk_print_job_new(print->title.c_str(), print->device, print->settings, print->setup);
    const std::pair<int, int> grid = grid_of(static_cast<int>(std::max(1u, gtk_print_job_get_n_up(job))));
    const PrintChoices choices = choices_of(job, grid.first * grid.second);
    const std::vector<std::vector<int>> sides = printed_sides(pages, choices);
    if (sides.empty()) {
        g_object_unref(job);
        print->fail(chosen_sheets(pages, choices.ranges).empty()
                        ? no_sheet_chosen(pages, choices.ranges)
                        : std::string("Nothing was printed: none of the pages chosen is on an ") +
                              (choices.sides == SideSet::odd ? "odd" : "even") + " side.");
        return;
    }
    const double scale = gtk_print_job_get_scale(job) > 0 ? gtk_print_job_get_scale(job) : 1.0;
    // Every sheet once, in order, one to a side on its own paper: that is the engine's file as
    // it is, which goes out unchanged.
    bool unchanged = !print->other_paper && grid.first * grid.second == 1 && scale == 1.0 &&
                     sides.size() == static_cast<std::size_t>(pages);
    for (std::size_t i = 0; unchanged && i < sides.size(); ++i) unchanged = sides[i] == std::vector<int>{static_cast<int>(i)};
    if (const std::string file = print->output_file(); !file.empty()) {
        g_object_unref(job);
        std::string bytes;
        if (unchanged) {
            gsize size = 0;
            const char* data = static_cast<const char*>(g_bytes_get_data(print->bytes, &size));
            bytes.assign(data, size);
        } else if (const cairo_status_t status = draw_pdf(*print, sides, grid, scale, bytes); status != CAIRO_STATUS_SUCCESS) {
            print->fail(not_prepared(cairo_status_to_string(status)));
            return;
        }
        save_file(std::move(print), file, std::move(bytes));
        return;
    }
    if (unchanged) {
        const int fd = engine_file(*print);
        if (fd < 0) {
            g_object_unref(job);
            return;
        }
        const bool ready = gtk_print_job_set_source_fd(job, fd, &error);
        send_job(job, std::move(print), ready, error);
        return;
    }
    cairo_surface_t* surface = gtk_print_job_get_surface(job, &error);
    if (!surface) {
        send_job(job, std::move(print), false, error);
        return;
    }
    if (const cairo_status_t status = draw_sheets(surface, print->document, print->setup, sides, grid, scale);
        status != CAIRO_STATUS_SUCCESS) {
        g_object_unref(job);
        print->fail(not_prepared(cairo_status_to_string(status)));
        return;
    }
    send_job(job, std::move(print), true, nullptr);
}

// A name for "Print to File" to propose: the document's title, without what a file name cannot hold.
std::string file_base_name(const std::string& title) {
    std::string name;
    for (char c : title) name += (c == '/' || (static_cast<unsigned char>(c) < 0x20)) ? '_' : c;
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
    if (name.empty()) name = "print";
    return name;
}

}  // namespace

void FilePrint::finish(std::string why) {
    {
        std::lock_guard lock(mutex);
        if (done) return;
        error = std::move(why);
        done = true;
    }
    cv.notify_all();
}

bool FilePrint::finished() {
    std::lock_guard lock(mutex);
    return done;
}

GtkPageSetup* asked_page_setup(const Json& ask, GtkPageSetup* given, GtkPrintSettings* settings) {
    if (!ask.is_object()) return nullptr;
    GtkPageSetup* setup = given ? gtk_page_setup_copy(given) : gtk_page_setup_new();
    auto positive = [](const Json& v) { return v.is_number() && v.get<double>() > 0; };
    const Json& size = common::member(ask, "size");
    const Json& orientation = common::member(ask, "orientation");
    if (size.is_array() && size.size() == 2 && positive(size[0]) && positive(size[1])) {
        const double width = size[0].get<double>(), height = size[1].get<double>();
        GtkPaperSize* paper = paper_for(std::min(width, height), std::max(width, height));
        gtk_page_setup_set_paper_size(setup, paper);
        if (settings) gtk_print_settings_set_paper_size(settings, paper);
        gtk_paper_size_free(paper);
        gtk_page_setup_set_orientation(setup, width > height ? GTK_PAGE_ORIENTATION_LANDSCAPE
                                                              : GTK_PAGE_ORIENTATION_PORTRAIT);
    } else if (orientation == "landscape" || orientation == "portrait") {
        gtk_page_setup_set_orientation(setup, orientation == "landscape" ? GTK_PAGE_ORIENTATION_LANDSCAPE
                                                                         : GTK_PAGE_ORIENTATION_PORTRAIT);
    }
    if (settings) gtk_print_settings_set_orientation(settings, gtk_page_setup_get_orientation(setup));
    const Json& margins = common::member(ask, "margins");
    auto margin = [&](std::size_t side) {
        if (!margins.is_array() || side >= margins.size() || !margins[side].is_number()) return 0.0;
        return std::max(0.0, margins[side].get<double>());
    };
    gtk_page_setup_set_top_margin(setup, margin(0), GTK_UNIT_MM);
    gtk_page_setup_set_right_margin(setup, margin(1), GTK_UNIT_MM);
    gtk_page_setup_set_bottom_margin(setup, margin(2), GTK_UNIT_MM);
    gtk_page_setup_set_left_margin(setup, margin(3), GTK_UNIT_MM);
    return setup;
}

// The engine takes the printable area in points (paper less the left and right, and the top and
// bottom margins), lays out 1.25 pixels a point wide, or as wide as the document in whole pixels
// up to twice that, makes each page floor(width x area's height / area's width) pixels tall and
// prints the page's width across the area's: the smallest width in whole pixels that is at least
// the area's and whose page is at least as tall as the area's, so that the document prints at its
// own size (a CSS pixel is 0.75 pt) and a sheet as tall as the printable area fits on one page.
int fit_width(GtkPageSetup* setup) {
    const float width = static_cast<float>(gtk_page_setup_get_paper_width(setup, GTK_UNIT_POINTS) -
                                           gtk_page_setup_get_left_margin(setup, GTK_UNIT_POINTS) -
                                           gtk_page_setup_get_right_margin(setup, GTK_UNIT_POINTS));
    const float height = static_cast<float>(gtk_page_setup_get_paper_height(setup, GTK_UNIT_POINTS) -
                                            gtk_page_setup_get_top_margin(setup, GTK_UNIT_POINTS) -
                                            gtk_page_setup_get_bottom_margin(setup, GTK_UNIT_POINTS));
    if (!(width > 1 && height > 1)) return 0;
    constexpr double PX_PER_PT = 96.0 / 72.0;
    const float ratio = height / width;
    // Layout sizes are kept in 1/64 pixel.
    const double tall = std::ceil(height * PX_PER_PT - 1.0 / 64);
    int fit = static_cast<int>(std::ceil(width * PX_PER_PT - 1.0 / 64));
    while (std::floor(static_cast<float>(fit) * ratio) < tall) ++fit;
    return fit;
}

std::string WindowPrinting::take_setup(const Json& setup) {
    ask_ = setup;
    // The page's print is on its way, though the engine holds it back while the page still loads
    // (pictures, say).
    if (file_job_ && !file_job_->started) file_job_->asked = true;
    GtkPageSetup* page = asked_page_setup(ask_, nullptr, nullptr);
    if (!page) page = gtk_page_setup_new();
    std::string answer = common::dump_json(Json{{"width", fit_width(page)}});
    g_object_unref(page);
    return answer;
}

void WindowPrinting::print(WebKitPrintOperation* op) {
    const Json ask = std::exchange(ask_, Json());
    GtkPrintSettings* given = webkit_print_operation_get_print_settings(op);
    GtkPrintSettings* settings = given ? gtk_print_settings_copy(given) : gtk_print_settings_new();
    const bool document_has_setup = set_up_print(op, ask, settings);
    std::shared_ptr<FilePrint> job = file_job_ && !file_job_->started ? file_job_ : nullptr;
    if (job) {
        job->started = true;
        into_pdf_file(settings, job->uri);
    }
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    if (!job) {
        print_through_dialog(op, document_has_setup);
        return;
    }
    when_engine_done(op, [this, job](std::string failure) {
        end_file_print(job, failure.empty() ? std::string() : with_stop("The print failed: " + failure));
    });
    webkit_print_operation_print(op);
}

// The print dialog on the page setup the document asks for, with the choices of the last print;
// what the user chooses there prints as this file's head says. Within the page's window.print(),
// so the page waits for the dialog and for the engine's part of the print.
void WindowPrinting::print_through_dialog(WebKitPrintOperation* op, bool document_has_setup) {
    if (!window_) return;
    GtkPageSetup* document_setup = webkit_print_operation_get_page_setup(op);
    GtkPageSetup* offered = document_setup ? gtk_page_setup_copy(document_setup) : gtk_page_setup_new();
    GtkPaperSize* document_paper = gtk_paper_size_copy(gtk_page_setup_get_paper_size(offered));
    GtkPrintSettings* settings = kept_settings ? gtk_print_settings_copy(kept_settings)
                                               : gtk_print_settings_copy(webkit_print_operation_get_print_settings(op));
    if (kept_paper) gtk_page_setup_set_paper_size(offered, kept_paper);
    gtk_print_settings_set_paper_size(settings, gtk_page_setup_get_paper_size(offered));
    gtk_print_settings_set_orientation(settings, gtk_page_setup_get_orientation(offered));
    // What is chosen for one document starts afresh with the next: the pages, which sides, their
    // order, so many to a side and the scale. The printer, copies, collation and paper stay.
    gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_ALL);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_PAGE_RANGES, nullptr);
    gtk_print_settings_set_page_set(settings, GTK_PAGE_SET_ALL);
    gtk_print_settings_set_reverse(settings, FALSE);
    gtk_print_settings_set_number_up(settings, 1);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_NUMBER_UP_LAYOUT, nullptr);
    // A queue's dialog offers its own pages per side again from these.
    gtk_print_settings_set(settings, "cups-number-up", nullptr);
    gtk_print_settings_set(settings, "cups-number-up-layout", nullptr);
    gtk_print_settings_set_scale(settings, 100.0);
    const char* page_title = view_ ? webkit_web_view_get_title(view_) : nullptr;
    const std::string title = page_title && *page_title ? page_title : fallback_title_;
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, nullptr);
    // A folder gone since (a stick taken out) is not proposed.
    const bool folder_there = !kept_folder.empty() && g_file_test(kept_folder.c_str(), G_FILE_TEST_IS_DIR);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_DIR, folder_there ? kept_folder.c_str() : nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME, file_base_name(title).c_str());
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");

    GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, window_);
    auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_print_unix_dialog_set_page_setup(unix_dialog, offered);
    gtk_print_unix_dialog_set_settings(unix_dialog, settings);
    gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, TRUE);
    g_object_unref(settings);
    g_object_unref(offered);
    // What the window does itself for a printer that does not (the pages per side always in reading
    // order); a file is only ever a PDF.
    gtk_print_unix_dialog_set_manual_capabilities(
        unix_dialog, GtkPrintCapabilities(GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE |
                                          GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                                          GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_GENERATE_PDF));

    g_object_ref(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    const unsigned stops = stops_;
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::unique_ptr<DialogPrint> print;
    GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog);
    if (response == GTK_RESPONSE_OK && printer) {
        print = std::make_unique<DialogPrint>();
        print->parent = &window_;
        print->device = GTK_PRINTER(g_object_ref(printer));
        print->printer = gtk_printer_get_name(printer);
        print->settings = gtk_print_unix_dialog_get_settings(unix_dialog);
        gtk_print_settings_set_printer(print->settings, print->printer.c_str());
        print->setup = gtk_page_setup_copy(gtk_print_unix_dialog_get_page_setup(unix_dialog));
        print->title = title;
        if (kept_settings) g_object_unref(kept_settings);
        kept_settings = gtk_print_settings_copy(print->settings);
        // The paper is kept where the teacher chose another than the document's own.
        if (kept_paper) gtk_paper_size_free(std::exchange(kept_paper, nullptr));
        GtkPaperSize* chosen = gtk_page_setup_get_paper_size(print->setup);
        if (!gtk_paper_size_is_equal(chosen, document_paper)) kept_paper = gtk_paper_size_copy(chosen);
        if (const std::string file = print->output_file(); !file.empty()) kept_folder = fs::path(file).parent_path().string();
    }
    gtk_paper_size_free(document_paper);
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    if (!print) return;
    // The engine stopped while the dialog was open: the page it would print is gone.
    if (stops_ != stops) {
        print_lost(*print);
        return;
    }

    GError* error = nullptr;
    char* folder = g_dir_make_tmp("kalvoro-print-XXXXXX", &error);
    if (!folder) {
        print->fail(not_prepared(error));
        if (error) g_error_free(error);
        return;
    }
    print->folder = folder;
    g_free(folder);
    {
        auto& all = on_their_way();
        std::lock_guard lock(all.mutex);
        all.folders.insert(print->folder);
    }

    // The engine prints every page once, one to a side, on the document's own paper (or, for a
    // document that asks for none, on the paper chosen); the rest is done on its file.
    GtkPrintSettings* plain = gtk_print_settings_copy(print->settings);
    into_pdf_file(plain, file_uri(print->file()));
    gtk_print_settings_set_n_copies(plain, 1);
    gtk_print_settings_set_collate(plain, FALSE);
    gtk_print_settings_set_reverse(plain, FALSE);
    gtk_print_settings_set_print_pages(plain, GTK_PRINT_PAGES_ALL);
    gtk_print_settings_set_page_set(plain, GTK_PAGE_SET_ALL);
    gtk_print_settings_set_number_up(plain, 1);
    gtk_print_settings_set_scale(plain, 100.0);
    if (!document_has_setup) {
        webkit_print_operation_set_page_setup(op, print->setup);
    }
    gtk_print_settings_set_paper_size(plain, gtk_page_setup_get_paper_size(webkit_print_operation_get_page_setup(op)));
    gtk_print_settings_set_orientation(plain, gtk_page_setup_get_orientation(webkit_print_operation_get_page_setup(op)));
    webkit_print_operation_set_print_settings(op, plain);
    g_object_unref(plain);
    print->landscape = gtk_page_setup_get_orientation(webkit_print_operation_get_page_setup(op)) == GTK_PAGE_ORIENTATION_LANDSCAPE;
    print->other_paper = !gtk_paper_size_is_equal(gtk_page_setup_get_paper_size(webkit_print_operation_get_page_setup(op)),
                                                  gtk_page_setup_get_paper_size(print->setup));

    DialogPrint* raw = print.release();
    when_engine_done(op, [this, raw](std::string failure) {
        engine_prints_.erase(raw);
        std::unique_ptr<DialogPrint> print(raw);
        std::error_code ec;
        // An engine that ends during a print may say it printed, having made nothing in its folder
        // (the exit removes the folder of a print it does not wait for).
        const bool made_nothing = failure.empty() && fs::exists(print->folder, ec) && !fs::exists(print->file(), ec);
        if (print->engine_stopped) {
            // told with the stop
        } else if (made_nothing) {
            print_lost(*print);
        } else if (!failure.empty()) {
            print->fail(with_stop("The page could not be printed: " + failure));
        } else {
            hand_over(std::move(print));
        }
    });
    engine_prints_.insert(raw);
    webkit_print_operation_print(op);
}

std::shared_ptr<FilePrint> WindowPrinting::print_into_file(const std::string& uri) {
    if (file_job_) throw std::runtime_error("Another print is on its way.");
    if (!view_) throw std::runtime_error("The application window is gone.");
    auto job = std::make_shared<FilePrint>();
    job->uri = uri;
    file_job_ = job;
    // The page's own print, so the page hands over its paper as for the user's print. The
    // engine's print has been handled by the time the script ends, unless the engine holds it
    // back until the page has loaded (its pictures, say); a page that did not ask the engine to
    // print by then will not print. Ending a held-back print's job here would leave that print
    // to the dialog, which keeps the page waiting in window.print(), and every later script and
    // call with it, until someone answers.
    struct Watch {
        WindowPrinting* printing;
        std::shared_ptr<FilePrint> job;
    };
    webkit_web_view_evaluate_javascript(
        view_, "window.print()", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Watch> w(static_cast<Watch*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (value) g_object_unref(value);
            if (!w->job->started && !w->job->asked) w->printing->end_file_print(w->job, "The page did not print.");
        },
        new Watch{this, job});
    return job;
}

void WindowPrinting::end_file_print(const std::shared_ptr<FilePrint>& job, std::string error) {
    if (file_job_ == job) file_job_.reset();
    job->finish(std::move(error));
}

void WindowPrinting::engine_stopped() {
    ask_ = nullptr;
    ++stops_;
    for (DialogPrint* print : engine_prints_) print->engine_stopped = true;
    if (!engine_prints_.empty() && (!tell_lost_ || !tell_lost_())) {
        for (DialogPrint* print : engine_prints_) print->fail(ENGINE_STOPPED);
    }
    // The page that asked for it is gone, and the next page's print is not for that file.
    if (std::shared_ptr<FilePrint> job = file_job_) end_file_print(job, ENGINE_STOPPED);
}

void WindowPrinting::print_lost(DialogPrint& print) {
    if (!tell_lost_ || !tell_lost_()) print.fail(ENGINE_STOPPED);
}

void WindowPrinting::window_gone() {
    if (std::shared_ptr<FilePrint> job = file_job_) end_file_print(job, "The application window is gone.");
    window_ = nullptr;
    view_ = nullptr;
}

bool WindowPrinting::on_its_way() {
    auto& all = on_their_way();
    std::lock_guard lock(all.mutex);
    return all.count > 0;
}

bool WindowPrinting::wait_for_prints(std::chrono::milliseconds bound) {
    auto& all = on_their_way();
    if (g_main_context_is_owner(g_main_context_default())) {
        // On the GUI thread, which does the printing: the loop runs while it waits.
        bool late = false;
        const guint timer = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(0, bound.count())),
                                          [](gpointer flag) -> gboolean {
                                              *static_cast<bool*>(flag) = true;
                                              return G_SOURCE_REMOVE;
                                          },
                                          &late);
        while (on_its_way() && !late) g_main_context_iteration(nullptr, TRUE);
        if (!late) g_source_remove(timer);
        bound = std::chrono::milliseconds(0);
    }
    std::unique_lock lock(all.mutex);
    if (all.cv.wait_for(lock, bound, [&] { return all.count == 0; })) return true;
    // Ending without them: at least nothing of theirs stays behind.
    for (const std::string& folder : all.folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    all.folders.clear();
    return false;
}

}  // namespace platform::gtkprint
