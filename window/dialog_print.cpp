// A print sent through the dialog: its life among the prints on their way, its private folder,
// and the sentences that tell its failures.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/json.hpp"
#include "window/gtk_window.hpp"
#include "window/print_steps.hpp"

namespace fs = std::filesystem;

namespace window::gtk {

namespace {

constexpr const char* FAILED_TITLE = "Printing failed";

// Shows a print's failure in the window without waiting for the user.
void tell_failure(GtkWindow* parent, const std::string& text) {
    logger().warning("a print failed: " + text);
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                            "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), FAILED_TITLE);
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    // Destroyed on its own response, as nothing waits on the box: gtk_widget_destroy gets the box
    // as its first argument.
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    ready_message_box(box, GTK_RESPONSE_OK);
    gtk_widget_show(box);
}

// The ranges as the dialog's Pages field shows them: "1,3-4".
std::string ranges_text(const std::vector<detail::SheetRange>& ranges) {
    std::string text;
    for (const detail::SheetRange& r : ranges) {
        if (!text.empty()) text += ',';
        // Sheets count from 0 and the Pages field from 1: ranges {0,0} and {2,3} give "1,3-4", a
        // one-sheet range showing a single number.
        text += std::to_string(r.first + 1);
        if (r.last > r.first) text += '-' + std::to_string(r.last + 1);
    }
    return text;
}

}  // namespace

std::string sentence(std::string text) {
    // Only a text not already ending in a full stop gets one; an empty text stays empty.
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

std::string not_prepared(std::string_view reason) {
    return sentence("The print could not be prepared: " + std::string(reason.empty() ? "no reason given" : reason));
}
// A null error or one without a message falls through to "no reason given".
std::string not_prepared(const GError* error) { return not_prepared(error && error->message ? error->message : ""); }

std::string no_sheet_chosen(int pages, const std::vector<detail::SheetRange>& ranges) {
    // With 1 page the sentence says "1 page", with any other count "N pages".
    return "Nothing was printed: the document has " + std::to_string(pages) + (pages == 1 ? " page" : " pages") +
           ", none of them in the pages chosen (" + ranges_text(ranges) + ").";
}

// Counted among the pending prints here and taken off in the destructor, so the count follows the
// live DialogPrint objects.
DialogPrint::DialogPrint(PendingPrints& pending) : pending(pending) { pending.add(); }

DialogPrint::~DialogPrint() {
    if (device) g_object_unref(device);
    if (settings) g_object_unref(settings);
    if (setup) g_object_unref(setup);
    if (document) g_object_unref(document);
    if (bytes) g_bytes_unref(bytes);
    // A negative source means no descriptor is held.
    if (source >= 0) ::close(source);
    remove_folder();
    pending.remove();
}

bool DialogPrint::make_folder() {
    GError* error = nullptr;
    // The folder's name is copied into folder and registered with pending, so it is known there
    // until remove_folder.
    char* made = g_dir_make_tmp("kalvoro-print-XXXXXX", &error);
    if (!made) {
        // Reported before the error is freed, since not_prepared reads its message.
        fail(not_prepared(error));
        if (error) g_error_free(error);
        return false;
    }
    folder = made;
    g_free(made);
    pending.add_folder(folder);
    return true;
}

bool DialogPrint::open_document() {
    GError* error = nullptr;
    document = poppler_document_new_from_bytes(bytes, nullptr, &error);
    if (!document) {
        fail(not_prepared(error));
        if (error) g_error_free(error);
        return false;
    }
    return true;
}

void DialogPrint::remove_folder() {
    // An empty folder means none was made or it is already removed, so a second call does nothing.
    if (folder.empty()) return;
    std::error_code ec;
    // The error_code form does not throw; a failed removal still unregisters and clears the
    // folder.
    fs::remove_all(folder, ec);
    pending.remove_folder(folder);
    folder.clear();
}

std::string DialogPrint::output_file() const {
    // Only the printer named as gtk_text gives "Print to File" writes a file; any other yields an
    // empty name.
    if (printer != gtk_text("Print to File")) return {};
    const char* uri = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI);
    if (!uri) return {};
    char* name = g_filename_from_uri(uri, nullptr, nullptr);
    // A URI that is no local file name is kept as it stands.
    std::string out = name ? name : uri;
    g_free(name);
    return out;
}

void DialogPrint::fail(const std::string& text) {
    // Without a window to show it in, the failure only goes to the log.
    if (parent && *parent) tell_failure(*parent, text);
    else logger().warning("a print failed: " + text);
}

std::string DialogPrint::handing_failure(const GError* error) const {
    const std::string reason = error && error->message ? error->message : "no reason given";
    const std::string file = output_file();
    // A non-empty output file picks the wording about saving; otherwise the printer is named.
    if (!file.empty()) return sentence("The print could not be saved to " + common::quoted(file) + ": " + reason);
    return sentence("The printer " + common::quoted(printer) + " did not take the print: " + reason);
}

}  // namespace window::gtk
