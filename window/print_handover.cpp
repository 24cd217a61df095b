// The hand-over of a print sent through the dialog once the engine has made its file: to a
// printer that takes PDF as it is, else drawn as a printer would make the dialog's choices.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "window/gtk_window.hpp"
#include "window/print_steps.hpp"

namespace window::gtk {

namespace {

// What the dialog's choices on `job` leave to the window to make (a printer's backend keeps for
// the printer what it does itself), with `per_side` sheets to a side.
detail::PrintChoices choices_of(GtkPrintJob* job, int per_side) {
    detail::PrintChoices choices;
    if (gtk_print_job_get_pages(job) == GTK_PRINT_PAGES_RANGES) {
        gint count = 0;
        const GtkPageRange* ranges = gtk_print_job_get_page_ranges(job, &count);
        for (gint i = 0; i < count; ++i) choices.ranges.push_back({ranges[i].start, ranges[i].end});
    }
    choices.per_side = per_side;
    const GtkPageSet set = gtk_print_job_get_page_set(job);
    choices.sides = set == GTK_PAGE_SET_ODD ? detail::SideSet::odd : set == GTK_PAGE_SET_EVEN ? detail::SideSet::even : detail::SideSet::all;
    choices.reverse = gtk_print_job_get_reverse(job);
    choices.copies = std::max(1, gtk_print_job_get_num_copies(job));
    choices.collate = gtk_print_job_get_collate(job);
    return choices;
}

}  // namespace

// Draws the engine's file onto the chosen printer's pages, or hands it to a printer that takes PDF.
void hand_over(std::unique_ptr<DialogPrint> print) {
    // The file is read whole and its folder goes at once: nothing with the pupils' names stays in
    // the temporary folder while the printer takes its time.
    gchar* bytes = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(print->file().c_str(), &bytes, &size, &error)) {
        // The engine said it printed, but made nothing: it stopped on the way.
        if (error && error->code == G_FILE_ERROR_NOENT) print->pending.lose();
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
    if (!print->open_document()) return;
    const int pages = poppler_document_get_n_pages(print->document);
    if (pages <= 0) {
        print->fail(not_prepared("the page printed no pages"));
        return;
    }
    // A file the user may not write is refused before anything is drawn, naming the file and why.
    if (const std::string file = print->output_file(); !file.empty() && !may_write(*print, file)) return;

    GtkPrintJob* job = gtk_print_job_new(print->title.c_str(), print->device, print->settings, print->setup);
    const int per_side = detail::side_grid(static_cast<int>(std::max(1u, gtk_print_job_get_n_up(job))), false).places();
    const detail::PrintChoices choices = choices_of(job, per_side);
    const std::vector<std::vector<int>> sides = detail::printed_sides(pages, choices);
    if (sides.empty()) {
        g_object_unref(job);
        print->fail(detail::chosen_sheets(pages, choices.ranges).empty()
                        ? no_sheet_chosen(pages, choices.ranges)
                        : std::string("Nothing was printed: none of the pages chosen is on an ") +
                              (choices.sides == detail::SideSet::odd ? "odd" : "even") + " side.");
        return;
    }
    const double scale = gtk_print_job_get_scale(job) > 0 ? gtk_print_job_get_scale(job) : 1.0;
    const detail::PlaceOrder order = place_order_of(print->settings);
    // Every sheet once, in order, one to a side on its own paper: that is the engine's file as
    // it is, which goes out unchanged.
    bool unchanged = !print->other_paper && per_side == 1 && scale == 1.0 &&
                     sides.size() == static_cast<std::size_t>(pages);
    for (std::size_t i = 0; unchanged && i < sides.size(); ++i) unchanged = sides[i] == std::vector<int>{static_cast<int>(i)};
    if (const std::string file = print->output_file(); !file.empty()) {
        g_object_unref(job);
        std::string bytes;
        if (unchanged) {
            gsize size = 0;
            const char* data = static_cast<const char*>(g_bytes_get_data(print->bytes, &size));
            bytes.assign(data, size);
        } else if (const cairo_status_t status = draw_pdf(*print, sides, per_side, order, scale, bytes); status != CAIRO_STATUS_SUCCESS) {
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
    if (const cairo_status_t status = draw_sheets(surface, print->document, print->setup, sides, per_side, order, scale);
        status != CAIRO_STATUS_SUCCESS) {
        g_object_unref(job);
        print->fail(not_prepared(cairo_status_to_string(status)));
        return;
    }
    send_job(job, std::move(print), true, nullptr);
}

}  // namespace window::gtk
