// A print's page setup: the paper, orientation and margins of the document's @page rules, and the
// width the document is laid out to so that it prints at its own size.
#include <algorithm>
#include <cmath>
#include <string>

#include "window/gtk_window.hpp"
#include "window/print_steps.hpp"

namespace window::gtk {

namespace {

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

}  // namespace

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

}  // namespace window::gtk
