// Where the page may go: its own page only; a link to the outside goes to the system's browser.
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "window/gtk_window.hpp"

namespace window::gtk {

namespace {

// A link the system's browser or mail program should open instead of the web view.
bool is_outside_link(const char* uri) {
    char* scheme = g_uri_parse_scheme(uri);
    if (!scheme) return false;
    std::string s(scheme);
    g_free(scheme);
    for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s == "http" || s == "https" || s == "mailto";
}

}  // namespace

// Only our page may show: its first load, moves to a fragment of it and history steps within
// it. The page written over the first one with document.open/write/close is no navigation.
bool GtkAppWindow::own_page_navigation(std::string_view uri, WebKitNavigationType type) {
    if (without_fragment(uri) != BASE_URI) return false;
    if (first_load_pending_) {
        first_load_pending_ = false;
        return true;
    }
    return uri.find('#') != std::string_view::npos || type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
}

gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* w = static_cast<GtkAppWindow*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) uri = "";
    WebKitNavigationType nav = webkit_navigation_action_get_navigation_type(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->own_page_navigation(uri, nav)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A followed link or a new window to the outside goes to the system's browser or mail program;
    // loads that scripts or frames start on their own are only refused.
    bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || nav == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (followed && is_outside_link(uri) && !platform::open_uri(uri)) {
        logger().warning("the link " + common::quoted(uri) + " could not be handed to the system");
    }
    return TRUE;
}

}  // namespace window::gtk
