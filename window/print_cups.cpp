// A print sent to a CUPS queue that takes PDF: the queue asked whether it takes jobs, and the
// engine's file sent with the dialog's choices as the job's options.
#include <cups/cups.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "window/gtk_window.hpp"
#include "window/print_steps.hpp"

namespace window::gtk {

namespace {

// The ranges chosen in `settings` ("Pages"); none for every sheet.
std::vector<detail::SheetRange> ranges_of(GtkPrintSettings* settings) {
    std::vector<detail::SheetRange> out;
    if (gtk_print_settings_get_print_pages(settings) != GTK_PRINT_PAGES_RANGES) return out;
    gint count = 0;
    GtkPageRange* ranges = gtk_print_settings_get_page_ranges(settings, &count);
    for (gint i = 0; i < count; ++i) out.push_back({ranges[i].start, ranges[i].end});
    g_free(ranges);
    return out;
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
        if (!print->open_document()) return;
        const int pages = poppler_document_get_n_pages(print->document);
        const std::vector<detail::SheetRange> ranges = ranges_of(print->settings);
        const std::vector<int> picked = detail::chosen_sheets(pages, ranges);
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
    // turned, so the order chosen is asked turned with them (the side order's printer_order).
    GtkPrintSettings* job_settings = gtk_print_job_get_settings(job);
    if (gtk_print_settings_get_number_up(print->settings) > 1) {
        gtk_print_settings_set(job_settings, "cups-number-up-layout",
                               detail::keyword(detail::printer_order(place_order_of(print->settings), print->landscape)));
    }
    if (gtk_print_settings_get_reverse(print->settings)) gtk_print_settings_set(job_settings, "cups-OutputOrder", "Reverse");
    GError* error = nullptr;
    const bool ready = gtk_print_job_set_source_fd(job, fd, &error);
    send_job(job, std::move(print), ready, error);
}

}  // namespace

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

}  // namespace window::gtk
