#pragma once
// The desktop window's insides (GTK window only): one GtkWindow holding a WebKitWebView, the
// page's bridge to the back end, the window's dialogs and its printing. Each part is in a file of
// its own; this is what they share. Everything here runs on the GUI thread unless it says
// otherwise.
//
// The page is loaded as HTML text under "kalvoro://app/". The scheme is registered, so the page
// has a proper, secure origin and its storage lasts between runs, but serves nothing; it only
// takes the page setup of a print from the bridge script.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "window/printing.hpp"
#include "window/window.hpp"

namespace window::gtk {

constexpr const char* SCHEME = "kalvoro";
constexpr const char* BASE_URI = "kalvoro://app/";
constexpr const char* CHANNEL = "kalvoro";
constexpr const char* MESSAGE_SIGNAL = "script-message-with-reply-received::kalvoro";
// Where the bridge script hands over the page setup of a print, followed by its JSON text.
constexpr std::string_view PRINT_SETUP = "kalvoro://app/print-setup?";

inline const common::Logger& logger() {
    static const common::Logger log("window");
    return log;
}

// GTK's own words for its buttons, in the user's language.
inline const char* gtk_text(const char* text) { return g_dgettext("gtk30", text); }

inline std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// Runs a dialog modally and destroys it afterwards. `read` takes the answer while the dialog
// still exists. The extra reference keeps the dialog valid when its parent goes meanwhile.
template <class Read>
auto run_dialog(GtkWidget* dialog, Read read) {
    g_object_ref(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    auto answer = read(response);
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return answer;
}

// Shows a message box's icon by its kind: error, warning, information or question (dialogs.cpp).
void show_kind_icon(GtkWidget* box);

// Readies a message box before it shows: its icon by its kind; its text selectable, so that the user can copy a path
// from it; wrapped anywhere in a name too long for a line, and scrolled where taller than the
// screen, so that the box fits the screen whatever its text; `answer` its default, which Enter
// gives wherever the focus is but on another button; and the focus on the button of `answer`: a
// selectable text that took the focus as the box opens would be selected, and take the user's
// selection elsewhere (dialogs.cpp).
void ready_message_box(GtkWidget* box, int answer);

// Adds `fn(data)` to the GUI thread's queue. Never runs it on the calling thread, even when no
// loop is running yet (g_main_context_invoke would). Any thread.
void post_to_main(GSourceFunc fn, gpointer data);

// The bridge's page side for this window, its channel kept by `token` (bridge_script.cpp).
std::string bridge_script(const std::string& token, const std::vector<std::string>& methods);
// A token no other page can guess.
std::string random_token();

// Whether GL would paint on the processor; asked before GTK starts (engine_health.cpp).
bool software_gl();

// The compiled network block kept in `folder` (network_filter.cpp).
WebKitUserContentFilter* network_filter(const std::filesystem::path& folder);

class GtkAppWindow;

// A piece of work for the GUI thread and the caller waiting for it.
struct MainCall {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;

    void finish(std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            error = std::move(e);
            done = true;
        }
        cv.notify_all();
    }
};

// One page call on its way: taken on the GUI thread, run on a worker, answered on the GUI thread.
struct PageCall {
    GtkAppWindow* window = nullptr;
    WebKitScriptMessageReply* reply = nullptr;  // our reference
    std::string method;
    Json args;
    std::string answer;  // {"ok":true,"value":...} or {"ok":false,"error":"..."}
    // The ASCII characters of the answer's long texts, and the JSON text of their places (see
    // take_long_texts).
    std::vector<std::string> long_texts;
    std::string places;
    unsigned generation = 0;  // the page generation that asked
    // What the answer brings about once sent to that page; where it never is, as not delivered.
    AfterAnswer after;

    ~PageCall() {
        after.run_apart(false);
        if (reply) webkit_script_message_reply_unref(reply);
    }
};

// Takes the long texts of an answer out of `value` into `call`, to cross beside its JSON text
// (long_texts.cpp).
void take_long_texts(Json& value, Json& path, Json& places, PageCall& call);

class GtkDesktop;

class GtkAppWindow final : public Window {
public:
    GtkAppWindow(GtkDesktop& desktop, const WindowOptions& options, BridgeHandler handler, WindowEvents events);

    void set_title(const std::string& title) override {
        on_main([&] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
    }

    void evaluate_js(const std::string& script) override {
        on_main([&] {
            webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }

    void destroy() override {
        on_main([&] {
            if (closing_allowed()) gtk_widget_destroy(window_);
        });
    }

    // The window's dialogs (dialogs.cpp).
    std::optional<std::vector<std::string>> open_file_dialog(const FileTypes& types, bool allow_multiple) override;
    std::optional<std::string> save_file_dialog(const FileTypes& types, const std::string& suggested_name) override;
    bool confirm(const std::string& title, const std::string& message) override;
    void tell(const std::string& title, const std::string& message) override;
    void inform(const std::string& title, const std::string& message) override;
    void warn(const std::string& title, const std::string& message) override;

    // engine_health.cpp
    void tell_with_stop(const std::string& sentence) override;

    void print_to_pdf(const std::filesystem::path& path) override;
    bool print_on_its_way() const override { return printing_.on_its_way(); }
    PrintsWaited wait_for_prints(std::chrono::milliseconds bound) override;

    unsigned page_generation() const override { return page_generation_; }

    bool alive() const {
        std::lock_guard lock(mutex_);
        return !gone_;
    }

private:
    template <class F>
    std::invoke_result_t<F> on_main(F work) {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            post_and_wait(std::function<void()>(std::move(work)));
        } else {
            std::optional<R> result;
            post_and_wait([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    void post_and_wait(std::function<void()> work);
    void execute(const std::shared_ptr<MainCall>& call);
    bool closing_allowed();
    void gone();
    // navigation.cpp
    bool own_page_navigation(std::string_view uri, WebKitNavigationType type);
    // page_scheme.cpp
    std::string take_print_setup(std::string_view query);
    // page_calls.cpp
    void receive(JSCValue* value, WebKitScriptMessageReply* reply);
    std::string parse_call(JSCValue* value, PageCall& call) const;
    void answer(std::unique_ptr<PageCall> call);
    void keep_context(JSCContext* context);
    void send_answer(PageCall& call, JSCContext* context);
    void run_call(PageCall& call) const noexcept;
    // engine_health.cpp
    void load_first_page();
    void tell_page_stopped(bool halted, bool print_lost = false);
    std::string stop_text(bool halted, bool print_lost) const;

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        return static_cast<GtkAppWindow*>(self)->closing_allowed() ? FALSE : TRUE;
    }
    static void on_destroy(GtkWidget*, gpointer self) { static_cast<GtkAppWindow*>(self)->gone(); }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_engine_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_print(WebKitWebView*, WebKitPrintOperation* op, gpointer self) {
        static_cast<GtkAppWindow*>(self)->printing_.print(op);
        return TRUE;
    }
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        static_cast<GtkAppWindow*>(self)->receive(value, reply);
        return TRUE;
    }

    GtkDesktop& desktop_;
    WindowOptions options_;
    BridgeHandler handler_;
    WindowEvents events_;
    std::set<std::string, std::less<>> methods_;
    std::string token_ = random_token();

    // GUI thread only. The web context and content manager are kept for the life of the process:
    // the view does not own them.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    bool first_load_pending_ = true;
    WindowPrinting printing_;
    JSCContext* script_context_ = nullptr;  // the engine's context for script values last seen in use
    gint64 script_context_seen_ = 0;        // when, in microseconds of the monotonic clock
    std::deque<gint64> engine_stops_;       // when the page's engine ended by itself, within the last minute
    GtkWidget* stop_box_ = nullptr;         // the box telling of it, while it shows
    bool stop_box_halted_ = false;          // the box offers to try again or to exit
    bool stop_box_print_lost_ = false;      // the box says that a print went with the page
    std::string stop_note_;                 // what the box says of changes that went elsewhere
    GtkWidget* wait_box_ = nullptr;         // the box telling that the exit waits for a print
    std::atomic<unsigned> page_generation_{0};

    mutable std::mutex mutex_;
    bool gone_ = false;                               // written on the GUI thread only
    std::set<std::shared_ptr<MainCall>> pending_;     // posted, not yet started
};

// The one desktop of the process (desktop.cpp). Never freed: detached call threads may outlive
// main, and so may prints on their way.
class GtkDesktop final : public Gui {
public:
    explicit GtkDesktop(bool gl_in_software) : main_thread_(std::this_thread::get_id()), gl_in_software_(gl_in_software) {}

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // GL would paint on the processor: the web view paints without it.
    bool gl_in_software() const { return gl_in_software_; }
    // The prints of every window of the process that are on their way, for the exit.
    PendingPrints& pending_prints() { return pending_prints_; }

    void error_box(const std::string& title, const std::string& text) override;
    void info_box(const std::string& title, const std::string& text) override;
    void warn_box(const std::string& title, const std::string& text) override;
    Window& create_window(const WindowOptions& options, BridgeHandler handler, WindowEvents events) override;
    void run() override;

private:
    void require_main_thread() const;

    std::thread::id main_thread_;
    bool gl_in_software_;
    PendingPrints pending_prints_;
    std::vector<std::unique_ptr<GtkAppWindow>> windows_;
    GtkAppWindow* current_ = nullptr;
};

}  // namespace window::gtk
