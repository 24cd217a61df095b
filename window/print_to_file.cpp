// "Print to File": the file refused before anything is drawn when the user may not write it, and
// written whole or not at all.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "window/gtk_window.hpp"
#include "window/print_steps.hpp"

namespace fs = std::filesystem;

namespace window::gtk {

bool may_write(DialogPrint& print, const std::string& file) {
    const fs::path path(file);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    int rc = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS);
    if (rc != 0 && errno == ENOENT) rc = ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS);
    if (rc != 0) {
        const int err = errno;
        print.fail(sentence("The print could not be saved to " + common::quoted(file) + ": " + std::strerror(err)));
        return false;
    }
    return true;
}

// Writes a print's file as every file the user keeps is written: into a new file beside it, moved
// over the chosen name once whole, so that a print that fails (a full drive) leaves what was
// there. Off the GUI thread, for a slow drive; the print ends when the file is written.
void save_file(std::unique_ptr<DialogPrint> print, std::string file, std::string bytes) {
    struct Saving {
        std::unique_ptr<DialogPrint> print;
        std::string file;
        std::string bytes;
        std::string failure;
    };
    auto* saving = new Saving{std::move(print), std::move(file), std::move(bytes), {}};
    GTask* task = g_task_new(nullptr, nullptr,
                             [](GObject*, GAsyncResult*, gpointer data) {
                                 std::unique_ptr<Saving> s(static_cast<Saving*>(data));
                                 if (!s->failure.empty()) {
                                     s->print->fail(sentence("The print could not be saved to " + common::quoted(s->file) +
                                                              ": " + s->failure));
                                     return;
                                 }
                                 // Among the desktop's recent files, as GTK's own print into a file puts it.
                                 if (gchar* uri = g_filename_to_uri(s->file.c_str(), nullptr, nullptr)) {
                                     gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uri);
                                     g_free(uri);
                                 }
                             },
                             saving);
    g_task_set_task_data(task, saving, nullptr);
    g_task_run_in_thread(task, [](GTask* done, gpointer, gpointer data, GCancellable*) {
        auto* s = static_cast<Saving*>(data);
        try {
            platform::replace_file(s->file, s->bytes, true);
        } catch (const fs::filesystem_error& e) {
            s->failure = e.code() ? e.code().message() : std::string(e.what());
        } catch (const std::exception& e) {
            s->failure = e.what();
        } catch (...) {
            s->failure = "no reason given";
        }
        s->bytes = std::string();
        g_task_return_boolean(done, TRUE);
    });
    g_object_unref(task);
}

}  // namespace window::gtk
