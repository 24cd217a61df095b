// The print dialog: offered on the document's page setup with the choices the last print kept,
// and what the user chose there handed to the engine to print into a file of the window's own.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/process.hpp"
#include "window/gtk_window.hpp"
#include "window/print_steps.hpp"

namespace fs = std::filesystem;

namespace window::gtk {

namespace {

// A name for "Print to File" to propose: the document's title, without what a file name cannot hold.
std::string file_base_name(const std::string& title) {
    std::string name;
    for (char c : title) name += (c == '/' || (static_cast<unsigned char>(c) < 0x20)) ? '_' : c;
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
    if (name.empty()) name = "print";
    return name;
}

// The Pages field as typed, when one of its ranges runs backwards ("7-5"), and the same with each
// such range turned round ("5-7"); empty otherwise. The dialog reads such a range as its first
// page alone, as GTK's own print of it does.
std::pair<std::string, std::string> backward_ranges(GtkWidget* dialog) {
    GObject* entry = gtk_widget_get_template_child(dialog, GTK_TYPE_PRINT_UNIX_DIALOG, "page_range_entry");
    if (!entry || !GTK_IS_ENTRY(entry)) return {};
    const std::string typed = gtk_entry_get_text(GTK_ENTRY(entry));
    auto number = [](std::string_view text, std::size_t& at) {
        while (at < text.size() && text[at] == ' ') ++at;
        const std::size_t start = at;
        long value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value < 1000000) value = value * 10 + (text[at++] - '0');
        const bool found = at > start;
        while (at < text.size() && text[at] == ' ') ++at;
        return found ? value : -1L;
    };
    std::string turned;
    bool backward = false;
    for (std::size_t begin = 0; begin <= typed.size();) {
        std::size_t end = typed.find(',', begin);
        if (end == std::string::npos) end = typed.size();
        const std::string_view part = std::string_view(typed).substr(begin, end - begin);
        std::size_t at = 0;
        const long first = number(part, at);
        long last = -1;
        if (first >= 0 && at < part.size() && part[at] == '-') last = number(part, ++at);
        if (first >= 0 && last >= 0 && at == part.size() && last < first) {
            backward = true;
            turned += std::to_string(last) + "-" + std::to_string(first);
        } else {
            turned += part;
        }
        if (end < typed.size()) turned += ',';
        begin = end + 1;
    }
    if (!backward) return {};
    return {typed, turned};
}

}  // namespace

detail::PlaceOrder place_order_of(GtkPrintSettings* settings) {
    const char* chosen = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_NUMBER_UP_LAYOUT);
    return detail::place_order(chosen ? chosen : "");
}

LastingChoices::~LastingChoices() {
    if (settings_) g_object_unref(settings_);
    if (paper_) gtk_paper_size_free(paper_);
}

GtkPrintSettings* LastingChoices::settings_from(GtkPrintSettings* given) const {
    return gtk_print_settings_copy(settings_ ? settings_ : given);
}

const char* LastingChoices::print_folder() const {
    // A folder gone since (a stick taken out) is not proposed.
    const bool there = !print_folder_.empty() && g_file_test(print_folder_.c_str(), G_FILE_TEST_IS_DIR);
    return there ? print_folder_.c_str() : nullptr;
}

void LastingChoices::keep(GtkPrintSettings* settings, GtkPaperSize* chosen, GtkPaperSize* document_paper,
                          const std::string& file) {
    if (settings_) g_object_unref(settings_);
    settings_ = gtk_print_settings_copy(settings);
    // The paper is kept where the teacher chose another than the document's own.
    if (paper_) gtk_paper_size_free(std::exchange(paper_, nullptr));
    if (!gtk_paper_size_is_equal(chosen, document_paper)) paper_ = gtk_paper_size_copy(chosen);
    if (!file.empty()) print_folder_ = fs::path(file).parent_path().string();
}

// The print dialog on the page setup the document asks for, with the choices of the last print;
// what the user chooses there prints as this file's head says. Within the page's window.print(),
// so the page waits for the dialog and for the engine's part of the print.
void WindowPrinting::print_through_dialog(WebKitPrintOperation* op, bool document_has_setup) {
    if (!window_) return;
    GtkPageSetup* document_setup = webkit_print_operation_get_page_setup(op);
    GtkPageSetup* offered = document_setup ? gtk_page_setup_copy(document_setup) : gtk_page_setup_new();
    GtkPaperSize* document_paper = gtk_paper_size_copy(gtk_page_setup_get_paper_size(offered));
    GtkPrintSettings* settings = lasting_.settings_from(webkit_print_operation_get_print_settings(op));
    if (lasting_.paper()) gtk_page_setup_set_paper_size(offered, lasting_.paper());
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
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_DIR, lasting_.print_folder());
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME, file_base_name(title).c_str());
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");

    GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, window_);
    auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_print_unix_dialog_set_page_setup(unix_dialog, offered);
    gtk_print_unix_dialog_set_settings(unix_dialog, settings);
    gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, TRUE);
    // A document with a page rule of its own prints on the sheets that rule makes, each side turned
    // to fit them (the side order): a turn chosen here could only shrink them onto the paper or turn
    // them back, so none is offered. Without one the engine lays the page out on the paper as turned
    // here.
    if (document_has_setup) {
        for (const char* name : {"orientation_combo_label", "orientation_combo"}) {
            GObject* part = gtk_widget_get_template_child(dialog, GTK_TYPE_PRINT_UNIX_DIALOG, name);
            if (part && GTK_IS_WIDGET(part)) gtk_widget_hide(GTK_WIDGET(part));
        }
    }
    g_object_unref(settings);
    g_object_unref(offered);
    // What the window does itself for a printer that does not; a file is only ever a PDF.
    gtk_print_unix_dialog_set_manual_capabilities(
        unix_dialog, GtkPrintCapabilities(GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
                                          GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE |
                                          GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                                          GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_GENERATE_PDF));

    g_object_ref(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    const unsigned stops = stops_;
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::unique_ptr<DialogPrint> print;
    std::pair<std::string, std::string> backward;
    GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog);
    if (response == GTK_RESPONSE_OK && printer) {
        print = std::make_unique<DialogPrint>(pending_);
        print->parent = &window_;
        print->device = GTK_PRINTER(g_object_ref(printer));
        print->printer = gtk_printer_get_name(printer);
        print->settings = gtk_print_unix_dialog_get_settings(unix_dialog);
        gtk_print_settings_set_printer(print->settings, print->printer.c_str());
        print->setup = gtk_page_setup_copy(gtk_print_unix_dialog_get_page_setup(unix_dialog));
        print->title = title;
        lasting_.keep(print->settings, gtk_page_setup_get_paper_size(print->setup), document_paper, print->output_file());
        if (gtk_print_settings_get_print_pages(print->settings) == GTK_PRINT_PAGES_RANGES) backward = backward_ranges(dialog);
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
    // Printed as GTK reads it, a range that runs backwards gives its first page alone: the user is
    // asked to choose it the other way round instead.
    if (!backward.first.empty()) {
        print->fail("Nothing was printed: the pages chosen (" + backward.first + ") run backwards. Choose them from the "
                    "first page to the last (" + backward.second + ").");
        return;
    }

    if (!print->make_folder()) return;

    // The engine prints every page once, one to a side, on the document's own paper (or, for a
    // document that asks for none, on the paper chosen); the rest is done on its file.
    GtkPrintSettings* plain = gtk_print_settings_copy(print->settings);
    into_pdf_file(plain, platform::file_uri(print->file()));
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
            print->fail(sentence("The page could not be printed: " + failure));
        } else {
            hand_over(std::move(print));
        }
    });
    engine_prints_.insert(raw);
    webkit_print_operation_print(op);
}

}  // namespace window::gtk
