// The page's network block: every http, https, ws and wss request of the page is refused.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "window/gtk_window.hpp"

namespace fs = std::filesystem;

namespace window::gtk {

namespace {

// Every http, https, ws and wss request of the page is blocked: the page is offline by design.
// The rule language has no alternation, hence one rule per scheme pair. The identifier names the
// compiled form kept in the storage folder; change it whenever the rules change.
constexpr const char* FILTER_ID = "kalvoro-offline-1";
constexpr const char* FILTER_RULES =
    R"([{"trigger":{"url-filter":"^https?:"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":"^wss?:"},"action":{"type":"block"}}])";

}  // namespace

// Loads the compiled network filter from `folder`, compiling and storing it first when it is
// not there. Waits in a nested loop: the filter must be in place before the first page loads.
WebKitUserContentFilter* network_filter(const fs::path& folder) {
    struct Wait {
        GMainLoop* loop = nullptr;
        WebKitUserContentFilter* filter = nullptr;
        std::string error;
    };
    std::error_code ec;
    fs::create_directories(folder, ec);
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
    Wait wait;
    wait.loop = g_main_loop_new(nullptr, FALSE);

    webkit_user_content_filter_store_load(
        store, FILTER_ID, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            w->filter = webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source),
                                                                      result, nullptr);
            g_main_loop_quit(w->loop);
        },
        &wait);
    g_main_loop_run(wait.loop);

    if (!wait.filter) {
        GBytes* rules = g_bytes_new_static(FILTER_RULES, std::char_traits<char>::length(FILTER_RULES));
        webkit_user_content_filter_store_save(
            store, FILTER_ID, rules, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                GError* error = nullptr;
                w->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source),
                                                                          result, &error);
                if (error) {
                    w->error = error->message;
                    g_error_free(error);
                }
                g_main_loop_quit(w->loop);
            },
            &wait);
        g_main_loop_run(wait.loop);
        g_bytes_unref(rules);
    }
    g_main_loop_unref(wait.loop);
    g_object_unref(store);
    if (!wait.filter) {
        throw std::runtime_error("The web view's network block could not be set up (" + wait.error + ").");
    }
    return wait.filter;
}

}  // namespace window::gtk
