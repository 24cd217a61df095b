// The page's own scheme: it serves nothing but takes the page setup of a print from the bridge
// script.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "window/gtk_window.hpp"

namespace window::gtk {

namespace {

// Requests for the page's own scheme: there is nothing to serve, the page is loaded as text.
void refuse_request(WebKitURISchemeRequest* request, gpointer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nothing is served here.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace

// Requests for our scheme: the page setup of a print from our page, otherwise nothing is served.
void GtkAppWindow::on_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(PRINT_SETUP) || webkit_uri_scheme_request_get_web_view(request) != w->view_) {
        refuse_request(request, nullptr);
        return;
    }
    const std::string answer = w->take_print_setup(uri.substr(PRINT_SETUP.size()));
    GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(answer.c_str()),
                                                               static_cast<gssize>(answer.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(answer.size()), "application/json");
    g_object_unref(stream);
}

// Keeps the page setup for the print that follows and answers the width the document is to be
// laid out to on that paper ({"width": pixels}); a request without our token leaves none and gets
// nothing.
std::string GtkAppWindow::take_print_setup(std::string_view query) {
    std::optional<Json> setup;
    char* text = g_uri_unescape_segment(query.data(), query.data() + query.size(), nullptr);
    try {
        const Json message = text ? common::parse_json(text) : Json();
        if (common::member(message, "token") == token_) {
            setup = common::member(message, "setup");
        } else if (text) {
            logger().warning("a page setup from outside the application's page was refused");
        }
    } catch (const std::exception&) {
        // printed on the dialog's defaults
    }
    g_free(text);
    if (!setup) {
        printing_.take_setup(nullptr);
        return {};
    }
    return printing_.take_setup(*setup);
}

}  // namespace window::gtk
