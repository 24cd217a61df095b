// The private CUPS server of the print tests: a job sent to its queue stays in the spool as sent,
// and GTK's print support in this process sees the queue and prints into it.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <cairo-pdf.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <gtest/gtest.h>

#include "tests/window/cups_server.hpp"
#include "tests/window/display.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using testsupport::PrivateCups;

namespace {

// The value of a "Name: value" line of pdfinfo's report on `pdf`, or "" when it has none.
std::string pdfinfo(const fs::path& pdf, const std::string& name) {
    const std::string out = testsupport::run_command("pdfinfo " + testsupport::shell_quote(pdf.string())).out;
    const std::string key = "\n" + name + ":";
    const std::size_t at = ("\n" + out).find(key);
    if (at == std::string::npos) return "";
    const std::size_t begin = out.find_first_not_of(' ', at + key.size() - 1);
    return out.substr(begin, out.find('\n', begin) - begin);
}

// A PDF of `pages` A4 pages, each with a line of text.
void make_pdf(const fs::path& path, int pages) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595.276, 841.89);
    cairo_t* cr = cairo_create(surface);
    for (int i = 0; i < pages; ++i) {
        cairo_move_to(cr, 72, 72);
        cairo_show_text(cr, "Kalvoro");
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

class PrivateCupsTest : public ::testing::Test {
protected:
    // The program's one server (window_main.cpp): libcups in GTK's thread keeps the first server
    // it was shown.
    void SetUp() override { ASSERT_NE(server_ = PrivateCups::program(), nullptr); }

    static void init_gtk() {
        testsupport::ensure_display();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    PrivateCups* server_ = nullptr;
};

TEST_F(PrivateCupsTest, KeepsASubmittedPdfInTheSpoolAsSent) {
    testsupport::TempDir dir;
    const fs::path pdf = dir / "two pages.pdf";
    make_pdf(pdf, 2);
    testsupport::CommandResult lp =
        testsupport::run_command("lp -h " + testsupport::shell_quote(server_->socket().string()) + " -d " +
                                 PrivateCups::QUEUE + " " + testsupport::shell_quote(pdf.string()) + " 2>&1");
    ASSERT_EQ(lp.exit_code, 0) << lp.out;

    std::optional<testsupport::SpooledJob> job = server_->wait_for_job();
    ASSERT_TRUE(job);
    ASSERT_EQ(job->documents.size(), 1u);
    const fs::path& spooled = job->documents[0];
    EXPECT_EQ(testsupport::read_bytes(spooled), testsupport::read_bytes(pdf));
    EXPECT_EQ(pdfinfo(spooled, "Pages"), "2");
    const std::vector<fs::path> all = server_->spooled_documents();
    EXPECT_NE(std::find(all.begin(), all.end(), spooled), all.end());
}

TEST_F(PrivateCupsTest, GtkSeesTheQueueAsTheDefaultA4Printer) {
    init_gtk();
    // Static: GTK may call back after a failed check has left the test.
    static struct Search {
        GtkPrinter* printer = nullptr;
        bool listed = false;       // the listing is over
        bool details_came = false;
        bool details = false;
        bool timed_out = false;
    } search;
    search = {};
    // The limit only stops a hang: each wait below ends on its event.
    const guint limit = g_timeout_add_seconds(60, [](gpointer) -> gboolean {
        search.timed_out = true;
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_enumerate_printers(
        [](GtkPrinter* printer, gpointer) -> gboolean {
            if (std::string(gtk_printer_get_name(printer)) != PrivateCups::QUEUE) return FALSE;
            search.printer = GTK_PRINTER(g_object_ref(printer));
            return TRUE;
        },
        nullptr, [](gpointer) { search.listed = true; }, FALSE);
    while (!search.printer && !search.listed && !search.timed_out) g_main_context_iteration(nullptr, TRUE);
    ASSERT_NE(search.printer, nullptr) << "GTK does not list " << PrivateCups::QUEUE;

    EXPECT_TRUE(gtk_printer_is_default(search.printer));
    EXPECT_TRUE(gtk_printer_is_accepting_jobs(search.printer));
    EXPECT_TRUE(gtk_printer_is_paused(search.printer));

    if (!gtk_printer_has_details(search.printer)) {
        g_signal_connect(search.printer, "details-acquired", G_CALLBACK(+[](GtkPrinter*, gboolean ok, gpointer) {
                             search.details_came = true;
                             search.details = ok;
                         }),
                         nullptr);
        gtk_printer_request_details(search.printer);
        while (!search.details_came && !search.timed_out) g_main_context_iteration(nullptr, TRUE);
        ASSERT_TRUE(search.details) << "GTK got no details of " << PrivateCups::QUEUE;
    }
    if (!search.timed_out) g_source_remove(limit);
    GtkPageSetup* setup = gtk_printer_get_default_page_size(search.printer);
    ASSERT_NE(setup, nullptr);
    EXPECT_STREQ(gtk_paper_size_get_name(gtk_page_setup_get_paper_size(setup)), GTK_PAPER_NAME_A4);
    g_object_unref(setup);
}

TEST_F(PrivateCupsTest, GtkPrintsAPdfIntoTheSpool) {
    init_gtk();
    GtkPrintOperation* op = gtk_print_operation_new();
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, PrivateCups::QUEUE);
    gtk_print_operation_set_print_settings(op, settings);
    gtk_print_operation_set_n_pages(op, 3);
    g_signal_connect(op, "draw-page", G_CALLBACK(+[](GtkPrintOperation*, GtkPrintContext* context, int, gpointer) {
                         cairo_t* cr = gtk_print_context_get_cairo_context(context);
                         cairo_move_to(cr, 20, 20);
                         cairo_show_text(cr, "Kalvoro");
                     }),
                     nullptr);
    GError* error = nullptr;
    // Without a dialog and not asynchronous, the run returns once the job is sent.
    GtkPrintOperationResult result = gtk_print_operation_run(op, GTK_PRINT_OPERATION_ACTION_PRINT, nullptr, &error);
    EXPECT_EQ(result, GTK_PRINT_OPERATION_RESULT_APPLY) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(settings);
    g_object_unref(op);

    std::optional<testsupport::SpooledJob> job = server_->wait_for_job();
    ASSERT_TRUE(job);
    ASSERT_EQ(job->documents.size(), 1u);
    EXPECT_EQ(testsupport::read_bytes(job->documents[0]).substr(0, 5), "%PDF-");
    EXPECT_EQ(pdfinfo(job->documents[0], "Pages"), "3");
}

}  // namespace
