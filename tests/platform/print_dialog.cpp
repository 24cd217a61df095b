#include "tests/platform/print_dialog.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>

namespace testsupport {

namespace {

// The print dialog's list of printers: its name column.
constexpr int PRINTER_NAME_COLUMN = 1;

void each_widget(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
    visit(widget);
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                each_widget(child, *static_cast<const std::function<void(GtkWidget*)>*>(data));
            },
            const_cast<std::function<void(GtkWidget*)>*>(&visit));
    }
}

template <class Test>
GtkWidget* find_widget(GtkWidget* root, Test test) {
    GtkWidget* found = nullptr;
    each_widget(root, [&](GtkWidget* w) {
        if (!found && test(w)) found = w;
    });
    return found;
}

bool of_type(GtkWidget* w, const char* type_name) {
    return g_strcmp0(G_OBJECT_TYPE_NAME(w), type_name) == 0;
}

// One dialog on its way to Print.
struct Drive {
    PrintDialogDriver* driver;
    GtkWidget* dialog;  // our reference
    PrintDialogDriver::Target target;
    GtkTreeModel* model = nullptr;  // watched for the target's row
    bool watching_print = false;    // the Print button's sensitivity watched
    bool selected = false, file_asked = false, file_chosen = false, printed = false;

    ~Drive() {
        disconnect();
        g_object_unref(dialog);
    }
    void disconnect() {
        if (model) g_signal_handlers_disconnect_by_data(model, this);
        if (GtkWidget* ok = print_button()) g_signal_handlers_disconnect_by_data(ok, this);
    }
    GtkWidget* print_button() const { return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK); }
};

Drive* current = nullptr;  // GUI thread

void fail(Drive* d, std::string why) {
    d->driver->problem(std::move(why));
    gtk_dialog_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_CANCEL);
}

void step(Drive* d);

// A step from the main loop, once the change that asked for it is over. The drive ends with its
// dialog's unmap, after every step queued before.
void later(Drive* d) {
    g_idle_add(
        [](gpointer drive) -> gboolean {
            if (current == drive) step(static_cast<Drive*>(drive));
            return G_SOURCE_REMOVE;
        },
        d);
}

// Selects the target's row once the list has it, as a click on it does.
bool select_printer(Drive* d) {
    GtkWidget* tree = find_widget(d->dialog, [](GtkWidget* w) { return GTK_IS_TREE_VIEW(w); });
    if (!tree) {
        fail(d, "the print dialog has no list of printers");
        return false;
    }
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(tree));
    if (!d->model) {
        d->model = model;
        // Not from inside the list's own change.
        auto again = +[](GtkTreeModel*, GtkTreePath*, GtkTreeIter*, gpointer data) { later(static_cast<Drive*>(data)); };
        g_signal_connect_after(model, "row-inserted", G_CALLBACK(again), d);
        g_signal_connect_after(model, "row-changed", G_CALLBACK(again), d);
    }
    GtkTreeIter iter;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
        gchar* name = nullptr;
        gtk_tree_model_get(model, &iter, PRINTER_NAME_COLUMN, &name, -1);
        const bool match = name && d->target.printer == name;
        g_free(name);
        if (match) {
            // A click on the row: the cursor and the selection go there.
            GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
            d->selected = true;
            gtk_tree_view_set_cursor(GTK_TREE_VIEW(tree), path, nullptr, FALSE);
            gtk_tree_path_free(path);
            return true;
        }
    }
    return false;  // not listed yet: the list's next change tries again
}

// The file chooser of "Print to File"'s output button: the folder and name typed, then Select.
void choose_file(GtkWidget* chooser) {
    Drive* d = current;
    if (!d || !d->file_asked) return;
    const std::string folder = d->target.file.parent_path().string();
    const std::string name = d->target.file.filename().string();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
    GtkWidget* select = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    if (!select) {
        d->driver->problem("the output file's chooser has no Select button");
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        return;
    }
    // The chooser may check the name before it answers; the print dialog's option takes the file
    // as the chooser goes.
    g_signal_connect(chooser, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* drive = static_cast<Drive*>(data);
                         if (current != drive) return;
                         drive->file_chosen = true;
                         later(drive);
                     }),
                     d);
    gtk_button_clicked(GTK_BUTTON(select));
}

// Moves the dialog on as far as it can go now; called again on every change it waits for.
void step(Drive* d) {
    if (d->printed) return;
    if (!d->selected && !select_printer(d)) return;
    GtkPrinter* chosen = gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(d->dialog));
    GtkWidget* ok = d->print_button();
    if (!ok) {
        fail(d, "the print dialog has no Print button");
        return;
    }
    // The printer's details arrive after the click; Print waits for them.
    if (!chosen || d->target.printer != gtk_printer_get_name(chosen) || !gtk_widget_is_sensitive(ok)) {
        if (!std::exchange(d->watching_print, true)) {
            g_signal_connect_after(
                ok, "notify::sensitive",
                G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { later(static_cast<Drive*>(data)); }), d);
        }
        return;
    }
    if (!d->target.file.empty() && !d->file_asked) {
        GtkWidget* button = find_widget(d->dialog, [](GtkWidget* w) {
            GtkWidget* parent = gtk_widget_get_parent(w);
            return G_OBJECT_TYPE(w) == GTK_TYPE_BUTTON && parent && of_type(parent, "GtkPrinterOptionWidget") &&
                   gtk_widget_get_visible(w);
        });
        if (!button) {
            fail(d, "the print dialog has no output file button for " + d->target.printer);
            return;
        }
        d->file_asked = true;
        gtk_button_clicked(GTK_BUTTON(button));  // the chooser maps and choose_file goes on
        return;
    }
    if (!d->target.file.empty() && !d->file_chosen) return;  // the chooser's answer comes first
    d->printed = true;
    d->disconnect();
    d->driver->count_answer();
    gtk_button_clicked(GTK_BUTTON(ok));
}

// Cancels a dialog once it has come up, as its Cancel button does.
void cancel_later(GtkWidget* dialog) {
    g_idle_add(
        [](gpointer w) -> gboolean {
            gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
            g_object_unref(w);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(dialog));
}

gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    GtkWidget* widget = GTK_WIDGET(g_value_get_object(&params[0]));
    auto* driver = static_cast<PrintDialogDriver*>(data);
    if (GTK_IS_PRINT_UNIX_DIALOG(widget)) {
        auto* d = new Drive{driver, GTK_WIDGET(g_object_ref(widget)), driver->take_target()};
        if (d->target.printer.empty()) {
            driver->problem("a print dialog showed without a destination");
            cancel_later(widget);
            delete d;
            return TRUE;
        }
        delete std::exchange(current, d);
        // The drive ends with its dialog.
        g_signal_connect(widget, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* drive = static_cast<Drive*>(data);
                             if (current == drive) current = nullptr;
                             g_idle_add(
                                 [](gpointer done) -> gboolean {
                                     delete static_cast<Drive*>(done);
                                     return G_SOURCE_REMOVE;
                                 },
                                 drive);
                         }),
                         d);
        g_idle_add(
            [](gpointer drive) -> gboolean {
                step(static_cast<Drive*>(drive));
                return G_SOURCE_REMOVE;
            },
            d);
    } else if (GTK_IS_MESSAGE_DIALOG(widget) && current) {
        // A question the drive does not expect (the file is there already, say): a failure.
        gchar* text = nullptr;
        g_object_get(widget, "text", &text, nullptr);
        driver->problem(std::string("the print dialog asked: ") + (text ? text : ""));
        g_free(text);
        cancel_later(widget);
    } else if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && current && current->file_asked) {
        g_idle_add(
            [](gpointer chooser) -> gboolean {
                choose_file(GTK_WIDGET(chooser));
                g_object_unref(chooser);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(widget));
    }
    return TRUE;
}

}  // namespace

PrintDialogDriver::PrintDialogDriver() {
    hook_ = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, this, nullptr);
}

PrintDialogDriver::~PrintDialogDriver() {
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook_);
}

void PrintDialogDriver::print_to(std::string printer, std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    target_ = {std::move(printer), std::move(file)};
    has_target_ = true;
}

PrintDialogDriver::Target PrintDialogDriver::take_target() {
    std::lock_guard lock(mutex_);
    if (!has_target_) return {};
    has_target_ = false;
    return std::exchange(target_, {});
}

int PrintDialogDriver::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

std::vector<std::string> PrintDialogDriver::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

void PrintDialogDriver::problem(std::string what) {
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(what));
}

void PrintDialogDriver::count_answer() {
    std::lock_guard lock(mutex_);
    ++answered_;
}

FolderWatch::FolderWatch(const std::filesystem::path& folder) : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::wait_for(const std::string& name, int seconds) {
    if (fd_ < 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && name == event->name) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

std::string PrintDialogDriver::file_printer() { return g_dgettext("gtk30", "Print to File"); }

}  // namespace testsupport
