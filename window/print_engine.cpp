// The engine's part of a print: the page printed into a PDF file, for print_to_pdf or for a print
// sent through the dialog, and what becomes of both when the engine stops or the window goes.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "window/gtk_window.hpp"
#include "window/print_steps.hpp"

namespace window::gtk {

// Settings that have the engine print into the PDF file at `uri`.
void into_pdf_file(GtkPrintSettings* settings, const std::string& uri) {
    gtk_print_settings_set_printer(settings, gtk_text("Print to File"));
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.c_str());
}

// Calls `done` once when the engine has ended a print, with its failure ("" when it printed). The
// engine says "finished" twice after some failures: the first one ends it.
void when_engine_done(WebKitPrintOperation* op, std::function<void(std::string)> done) {
    struct Watch {
        std::function<void(std::string)> done;
        std::string failure;
    };
    auto* watch = new Watch{std::move(done), {}};
    g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                         auto* w = static_cast<Watch*>(data);
                         if (w->failure.empty()) w->failure = error && error->message ? error->message : "no reason given";
                     }),
                     watch);
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* ended, gpointer data) {
                         g_signal_handlers_disconnect_by_data(ended, data);
                         std::unique_ptr<Watch> w(static_cast<Watch*>(data));
                         w->done(std::move(w->failure));
                         g_object_unref(ended);
                     }),
                     watch);
    g_object_ref(op);  // until "finished"
}

void FilePrint::finish(std::string why) {
    {
        std::lock_guard lock(mutex);
        if (done) return;
        error = std::move(why);
        done = true;
    }
    cv.notify_all();
}

bool FilePrint::finished() {
    std::lock_guard lock(mutex);
    return done;
}

void WindowPrinting::print(WebKitPrintOperation* op) {
    const Json ask = std::exchange(ask_, Json());
    GtkPrintSettings* given = webkit_print_operation_get_print_settings(op);
    GtkPrintSettings* settings = given ? gtk_print_settings_copy(given) : gtk_print_settings_new();
    const bool document_has_setup = set_up_print(op, ask, settings);
    std::shared_ptr<FilePrint> job = file_job_ && !file_job_->started ? file_job_ : nullptr;
    if (job) {
        job->started = true;
        into_pdf_file(settings, job->uri);
    }
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    if (!job) {
        print_through_dialog(op, document_has_setup);
        return;
    }
    when_engine_done(op, [this, job](std::string failure) {
        end_file_print(job, failure.empty() ? std::string() : sentence("The print failed: " + failure));
    });
    webkit_print_operation_print(op);
}

std::shared_ptr<FilePrint> WindowPrinting::print_into_file(const std::string& uri) {
    if (file_job_) throw std::runtime_error("Another print is on its way.");
    if (!view_) throw std::runtime_error("The application window is gone.");
    auto job = std::make_shared<FilePrint>();
    job->uri = uri;
    file_job_ = job;
    // The page's own print, so the page hands over its paper as for the user's print. The
    // engine's print has been handled by the time the script ends, unless the engine holds it
    // back until the page has loaded (its pictures, say); a page that did not ask the engine to
    // print by then will not print. Ending a held-back print's job here would leave that print
    // to the dialog, which keeps the page waiting in window.print(), and every later script and
    // call with it, until someone answers.
    struct Watch {
        WindowPrinting* printing;
        std::shared_ptr<FilePrint> job;
    };
    webkit_web_view_evaluate_javascript(
        view_, "window.print()", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Watch> w(static_cast<Watch*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (value) g_object_unref(value);
            if (!w->job->started && !w->job->asked) w->printing->end_file_print(w->job, "The page did not print.");
        },
        new Watch{this, job});
    return job;
}

void WindowPrinting::end_file_print(const std::shared_ptr<FilePrint>& job, std::string error) {
    if (file_job_ == job) file_job_.reset();
    job->finish(std::move(error));
}

void WindowPrinting::engine_stopped() {
    ask_ = nullptr;
    ++stops_;
    for (DialogPrint* print : engine_prints_) {
        print->engine_stopped = true;
        pending_.lose();
    }
    if (!engine_prints_.empty() && (!tell_lost_ || !tell_lost_())) {
        for (DialogPrint* print : engine_prints_) print->fail(ENGINE_STOPPED);
    }
    // The page that asked for it is gone, and the next page's print is not for that file.
    if (std::shared_ptr<FilePrint> job = file_job_) end_file_print(job, ENGINE_STOPPED);
}

void WindowPrinting::print_lost(DialogPrint& print) {
    pending_.lose();
    if (!tell_lost_ || !tell_lost_()) print.fail(ENGINE_STOPPED);
}

void WindowPrinting::window_gone() {
    if (std::shared_ptr<FilePrint> job = file_job_) end_file_print(job, "The application window is gone.");
    window_ = nullptr;
    view_ = nullptr;
}

}  // namespace window::gtk
