// The page's calls: taken from the page's messages on the GUI thread, run on a worker thread of
// their own, answered into the page's waiting promise.
#include <pthread.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/json.hpp"
#include "window/gtk_window.hpp"

namespace window::gtk {

namespace {

// Well within the ten seconds after which the engine renews an idle context for script values.
constexpr gint64 CONTEXT_FRESH_US = 5 * G_USEC_PER_SEC;

constexpr const char* REFUSED_CALL = "This page may not call the application.";

std::string error_answer(std::string_view message) {
    return R"({"ok":false,"error":)" + common::dump_json(Json(std::string(message))) + "}";
}

// A text member of a message, or nothing.
std::optional<std::string> text_member(JSCValue* message, const char* name) {
    if (!jsc_value_is_object(message)) return std::nullopt;
    JSCValue* member = jsc_value_object_get_property(message, name);
    std::optional<std::string> out;
    if (member && jsc_value_is_string(member)) {
        char* text = jsc_value_to_string(member);
        if (text) out = text;
        g_free(text);
    }
    if (member) g_object_unref(member);
    return out;
}

}  // namespace

// Reads one message of the page; an empty result means it is a call to run.
std::string GtkAppWindow::parse_call(JSCValue* value, PageCall& call) const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri || without_fragment(uri) != BASE_URI) return REFUSED_CALL;
    auto token = text_member(value, "token");
    if (!token || *token != token_) {
        logger().warning("a page call from outside the application's page was refused");
        return REFUSED_CALL;
    }
    auto method = text_member(value, "method");
    if (!method || !methods_.count(*method)) {
        return "The application has no operation " + (method ? common::quoted(*method) : std::string("of that name")) + ".";
    }
    auto args = text_member(value, "args");
    if (!args) return "The call's arguments cannot be sent to the application.";
    try {
        call.args = common::parse_json(*args);
    } catch (const std::exception&) {
        return "The call's arguments cannot be sent to the application.";
    }
    if (!call.args.is_array()) return "The call's arguments are not a list.";
    call.method = std::move(*method);
    return {};
}

void GtkAppWindow::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto call = std::make_unique<PageCall>();
    call->window = this;
    call->reply = webkit_script_message_reply_ref(reply);
    call->generation = page_generation_;
    keep_context(jsc_value_get_context(value));
    std::string refusal = parse_call(value, *call);
    if (!refusal.empty()) {
        call->answer = error_answer(refusal);
        answer(std::move(call));
        return;
    }
    // Owned by the worker from here on; back here when the worker cannot start.
    PageCall* raw = call.release();
    try {
        std::thread([raw] {
            pthread_setname_np(pthread_self(), "page-call");
            raw->window->run_call(*raw);
            post_to_main(
                [](gpointer data) -> gboolean {
                    std::unique_ptr<PageCall> done(static_cast<PageCall*>(data));
                    done->window->answer(std::move(done));
                    return G_SOURCE_REMOVE;
                },
                raw);
        }).detach();
    } catch (const std::system_error& e) {
        std::unique_ptr<PageCall> back(raw);
        logger().exception("a page call could not be started", e);
        back->answer = error_answer("The application is too busy to answer.");
        answer(std::move(back));
    }
}

// On a worker thread: the handler's answer, or its exception's message as a refusal.
void GtkAppWindow::run_call(PageCall& call) const noexcept {
    Json value;
    try {
        if (!handler_) throw std::runtime_error("The application does not answer the page.");
        const AfterAnswer::Collecting collecting(call.after);
        value = handler_(call.method, call.args);
    } catch (const std::exception& e) {
        // The refusal carries nothing of what the call meant to tell.
        call.after.run_apart(false);
        call.answer = error_answer(e.what());
        return;
    } catch (...) {
        call.after.run_apart(false);
        call.answer = error_answer("The operation failed.");
        return;
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["value"] = std::move(value);
    Json path = Json::array(), places = Json::array();
    take_long_texts(reply, path, places, call);
    call.answer = common::dump_json(reply);
    if (!call.long_texts.empty()) call.places = common::dump_json(places);
}

// On the GUI thread: hands the answer to the page's waiting promise. The engine reads an answer
// in the context it holds for script values at that moment, and renews that context after ten idle
// seconds; an answer built in an earlier one mixes two engines' strings, and the engine later
// frees some of them twice. So an answer goes out in the context last seen in use while that is
// recent, and otherwise in the one a trivial script's result comes back in.
void GtkAppWindow::answer(std::unique_ptr<PageCall> call) {
    if (script_context_ && g_get_monotonic_time() - script_context_seen_ < CONTEXT_FRESH_US) {
        send_answer(*call, script_context_);
        return;
    }
    if (!view_) return;  // the page is gone; the engine answers it with nothing
    webkit_web_view_evaluate_javascript(
        view_, "null", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (!value) return;
            call->window->keep_context(jsc_value_get_context(value));
            call->window->send_answer(*call, call->window->script_context_);
            g_object_unref(value);
        },
        call.release());
}

void GtkAppWindow::keep_context(JSCContext* context) {
    if (context != script_context_) {
        g_object_ref(context);
        if (script_context_) g_object_unref(script_context_);
        script_context_ = context;
    }
    script_context_seen_ = g_get_monotonic_time();
}

void GtkAppWindow::send_answer(PageCall& call, JSCContext* context) {
    JSCValue* reply = nullptr;
    if (call.long_texts.empty()) {
        reply = jsc_value_new_string(context, call.answer.c_str());
    } else {
        // [the JSON text, the JSON text of the places, the ASCII texts]
        GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
        g_ptr_array_add(items, jsc_value_new_string(context, call.answer.c_str()));
        g_ptr_array_add(items, jsc_value_new_string(context, call.places.c_str()));
        for (const std::string& text : call.long_texts) {
            // Sized, so that a NUL inside is a character like any other.
            GBytes* bytes = g_bytes_new_static(text.data(), text.size());
            g_ptr_array_add(items, jsc_value_new_string_from_bytes(context, bytes));
            g_bytes_unref(bytes);
        }
        reply = jsc_value_new_array_from_garray(context, items);
        g_ptr_array_unref(items);
    }
    webkit_script_message_reply_return_value(call.reply, reply);
    g_object_unref(reply);
    // Handed to the page that asked only while it is the view's page: an answer to a page whose
    // engine stopped goes nowhere.
    call.after.run_apart(view_ && call.generation == page_generation_);
}

}  // namespace window::gtk
