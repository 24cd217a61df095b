// The drawing of a print's sheets with poppler and cairo: onto the sides of "Print to File" or of
// a printer that does not take PDF, and the sheets chosen for a printer that does.
#include <cairo-pdf.h>
#include <cairo-ps.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "window/gtk_window.hpp"
#include "window/print_steps.hpp"

namespace window::gtk {

// Draws the sheets of the engine's file onto `surface`, one side a page: each side's sheets in
// `order` on the places of the side order's grid for `per_side` sheets, the paper turned as
// the side's first sheet fits best. A sheet is scaled to fit its place and centred in it, then drawn `scale_asked`
// times that size about the same centre, as a printer scales a page: what then lies beyond its
// place (beyond the paper, for one sheet a side) is cut off, never drawn over a neighbour. The
// surface is finished; its status (or the drawing's) is returned, so that a failed write is told.
cairo_status_t draw_sheets(cairo_surface_t* surface, PopplerDocument* document, GtkPageSetup* setup,
                           const std::vector<std::vector<int>>& sides, int per_side, detail::PlaceOrder order,
                           double scale_asked) {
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
        const detail::SideGrid grid = detail::side_grid(per_side, width > height);
        const int cols = grid.columns, rows = grid.rows;
        const double side_w = grid.landscape ? long_side : short_side, side_h = grid.landscape ? short_side : long_side;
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
                const detail::Place place = detail::place_of(grid, static_cast<int>(k), order);
                const int col = place.column, row = place.row;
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

// "Print to File": the sides drawn into a PDF file in memory (into `out`), as GTK's file printer
// makes one; the drawing's status.
cairo_status_t draw_pdf(const DialogPrint& print, const std::vector<std::vector<int>>& sides, int per_side,
                        detail::PlaceOrder order, double scale, std::string& out) {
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
    const cairo_status_t status = draw_sheets(surface, print.document, print.setup, sides, per_side, order, scale);
    cairo_surface_destroy(surface);
    return status;
}

}  // namespace window::gtk
