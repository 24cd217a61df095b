#include "tests/window/print_dialog.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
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

// A widget of the dialog's own, by its name in the dialog's template.
GtkWidget* part(GtkWidget* dialog, const char* name) {
    GObject* found = gtk_widget_get_template_child(dialog, GTK_TYPE_PRINT_UNIX_DIALOG, name);
    return found && GTK_IS_WIDGET(found) ? GTK_WIDGET(found) : nullptr;
}

// One dialog on its way to Print.
struct Drive {
    PrintDialogDriver* driver;
    GtkWidget* dialog;  // our reference until the dialog unmaps
    PrintDialogDriver::Target target;
    GtkTreeModel* model = nullptr;  // watched for the target's row; our reference while watched
    GtkWidget* ok = nullptr;        // Print, its sensitivity watched; our reference while watched
    bool selected = false, options_set = false, file_asked = false, file_chosen = false, printed = false;
    bool box_awaited = false, box_seen = false;

    ~Drive() { disconnect(); }
    // Once, on the objects watched: the dialog may be gone by the end of the drive, and with it
    // its list and buttons, but not while we hold them.
    void disconnect() {
        if (model) {
            g_signal_handlers_disconnect_by_data(model, this);
            g_object_unref(std::exchange(model, nullptr));
        }
        if (ok) {
            g_signal_handlers_disconnect_by_data(ok, this);
            g_object_unref(std::exchange(ok, nullptr));
        }
    }
    GtkWidget* print_button() const { return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK); }
};

Drive* current = nullptr;  // GUI thread

void fail(Drive* d, std::string why) {
    d->driver->problem(std::move(why));
    d->driver->waiting_for("");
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

GtkTreeView* printer_list(Drive* d) {
    GtkWidget* tree = find_widget(d->dialog, [](GtkWidget* w) { return GTK_IS_TREE_VIEW(w); });
    return tree ? GTK_TREE_VIEW(tree) : nullptr;
}

// Every change of the list of printers moves the drive on: not from inside the list's own change.
void watch_list(Drive* d, GtkTreeModel* model) {
    if (d->model) return;
    d->model = GTK_TREE_MODEL(g_object_ref(model));
    auto again = +[](GtkTreeModel*, GtkTreePath*, GtkTreeIter*, gpointer data) { later(static_cast<Drive*>(data)); };
    g_signal_connect_after(model, "row-inserted", G_CALLBACK(again), d);
    g_signal_connect_after(model, "row-changed", G_CALLBACK(again), d);
}

// Selects the target's row once the list has it, as a click on it does.
bool select_printer(Drive* d) {
    GtkTreeView* tree = printer_list(d);
    if (!tree) {
        fail(d, "the print dialog has no list of printers");
        return false;
    }
    GtkTreeModel* model = gtk_tree_view_get_model(tree);
    watch_list(d, model);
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
            gtk_tree_view_set_cursor(tree, path, nullptr, FALSE);
            gtk_tree_path_free(path);
            return true;
        }
    }
    d->driver->waiting_for("the row of " + d->target.printer + " in the dialog's list of printers");
    return false;  // not listed yet: the list's next change tries again
}

// The row of a combo box whose `column` holds `value` (text), made the active one.
bool choose_in_combo(GtkWidget* combo, int column, const std::string& value) {
    if (!combo || !GTK_IS_COMBO_BOX(combo)) return false;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    GtkTreeIter iter;
    for (gboolean ok = model && gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter)) {
        gchar* text = nullptr;
        gtk_tree_model_get(model, &iter, column, &text, -1);
        const bool match = text && value == text;
        g_free(text);
        if (match) {
            gtk_combo_box_set_active_iter(GTK_COMBO_BOX(combo), &iter);
            return true;
        }
    }
    return false;
}

// A widget a person can use: shown and not greyed out.
bool usable(GtkWidget* w) { return w && gtk_widget_is_visible(w) && gtk_widget_is_sensitive(w); }

// The options, each through its widget, as a person sets them; false (after a failure) when one
// is missing. An option the dialog does not offer for this printer is told as "not offered: ...".
bool set_options(Drive* d) {
    const testsupport::PrintOptions& o = d->target.options;
    GtkWidget* dialog = d->dialog;
    auto missing = [&](const std::string& what) {
        fail(d, "the print dialog has no " + what);
        return false;
    };
    if (o.copies > 0 || o.all) {
        GtkWidget* spin = part(dialog, "copies_spin");
        if (!usable(spin)) return missing("copies to set for " + d->target.printer);
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), std::max(o.copies, 1));
    }
    if (o.collate) {
        GtkWidget* check = part(dialog, "collate_check");
        if (!usable(check)) return missing("Collate to tick for " + d->target.printer);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), *o.collate);
    }
    if (o.reverse || o.all) {
        GtkWidget* check = part(dialog, "reverse_check");
        if (!usable(check)) return missing("Reverse to tick for " + d->target.printer);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), o.reverse);
    }
    if (o.ranges.empty() && o.all) {
        GtkWidget* radio = part(dialog, "all_pages_radio");
        if (!usable(radio)) return missing("All Pages to choose for " + d->target.printer);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radio), TRUE);
    }
    if (!o.ranges.empty()) {
        GtkWidget *radio = part(dialog, "page_range_radio"), *entry = part(dialog, "page_range_entry");
        if (!usable(radio) || !entry) return missing("page range to type for " + d->target.printer);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radio), TRUE);
        gtk_entry_set_text(GTK_ENTRY(entry), o.ranges.c_str());
    }
    if (o.page_set.empty() && o.all) {
        if (GtkWidget* combo = part(dialog, "page_set_combo"); usable(combo)) gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    }
    if (!o.page_set.empty()) {
        GtkWidget* combo = part(dialog, "page_set_combo");
        if (!usable(combo)) {
            d->driver->problem("not offered: " + o.page_set + " sheets only, for " + d->target.printer);
        } else {
            // All, even, odd sheets, as the dialog lists them.
            gtk_combo_box_set_active(GTK_COMBO_BOX(combo), o.page_set == "odd" ? 2 : 1);
        }
    }
    if (o.number_up == 0 && o.all) {
        GtkWidget* option = part(dialog, "pages_per_sheet");
        GtkWidget* combo = option ? find_widget(option, [](GtkWidget* w) { return GTK_IS_COMBO_BOX(w); }) : nullptr;
        if (usable(option) && usable(combo)) choose_in_combo(combo, 1, "1");
    }
    if (o.number_up > 0) {
        // The option's own widget holds a combo box of (label, value) rows.
        GtkWidget* option = part(dialog, "pages_per_sheet");
        GtkWidget* combo = option ? find_widget(option, [](GtkWidget* w) { return GTK_IS_COMBO_BOX(w); }) : nullptr;
        if (!usable(option) || !usable(combo)) {
            d->driver->problem("not offered: " + std::to_string(o.number_up) + " pages per side, for " +
                               d->target.printer);
        } else if (!choose_in_combo(combo, 1, std::to_string(o.number_up))) {
            return missing(std::to_string(o.number_up) + " pages per side for " + d->target.printer);
        }
    }
    if (!o.page_ordering.empty()) {
        // Offered once pages per side are chosen, its rows (label, keyword) as they allow.
        GtkWidget* option = part(dialog, "number_up_layout");
        GtkWidget* combo = option ? find_widget(option, [](GtkWidget* w) { return GTK_IS_COMBO_BOX(w); }) : nullptr;
        if (!usable(option) || !usable(combo)) {
            d->driver->problem("not offered: page ordering " + o.page_ordering + ", for " + d->target.printer);
        } else if (!choose_in_combo(combo, 1, o.page_ordering)) {
            return missing("page ordering " + o.page_ordering + " for " + d->target.printer);
        }
    }
    // A choice the dialog does not offer leaves no label of it behind; one it offers has its label.
    GtkWidget* orientation = part(dialog, "orientation_combo");
    GtkWidget* orientation_label = part(dialog, "orientation_combo_label");
    if (!orientation || !orientation_label) return missing("orientation choice with its label");
    if (gtk_widget_get_visible(orientation) != gtk_widget_get_visible(orientation_label)) {
        d->driver->problem(std::string(gtk_widget_get_visible(orientation_label)
                                           ? "the Orientation label stands without its choice"
                                           : "the Orientation choice is shown without its label") +
                           ", for " + d->target.printer);
    }
    if (!o.orientation.empty()) {
        // Portrait, landscape, and both the other way round, as the dialog lists them.
        GtkWidget* combo = part(dialog, "orientation_combo");
        if (!usable(combo)) {
            d->driver->problem("not offered: " + o.orientation + " orientation, for " + d->target.printer);
        } else {
            gtk_combo_box_set_active(GTK_COMBO_BOX(combo), o.orientation == "landscape" ? 1 : 0);
        }
    }
    if (o.scale > 0) {
        GtkWidget* spin = part(dialog, "scale_spin");
        if (!usable(spin)) return missing("scale to set for " + d->target.printer);
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), o.scale);
    } else if (GtkWidget* spin = part(dialog, "scale_spin"); o.all && usable(spin)) {
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), 100);
    }
    if (!o.paper.empty() || o.all) {
        const std::string paper = o.paper.empty() ? "iso_a4" : o.paper;
        GtkWidget* combo = part(dialog, "paper_size_combo");
        if (!usable(combo)) return missing("paper size to choose for " + d->target.printer);
        GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
        GtkTreeIter iter;
        bool found = false;
        for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok && !found;
             ok = gtk_tree_model_iter_next(model, &iter)) {
            GObject* setup = nullptr;  // the list's rows: a page setup, or none on a separator
            gtk_tree_model_get(model, &iter, 0, &setup, -1);
            if (setup && GTK_IS_PAGE_SETUP(setup)) {
                found = paper == gtk_paper_size_get_name(gtk_page_setup_get_paper_size(GTK_PAGE_SETUP(setup)));
            }
            if (setup) g_object_unref(setup);
            if (found) gtk_combo_box_set_active_iter(GTK_COMBO_BOX(combo), &iter);
        }
        if (!found) return missing("paper " + paper + " for " + d->target.printer);
    }
    return true;
}

// What the dialog shows, as it came up.
testsupport::DialogView read_dialog(Drive* d) {
    testsupport::DialogView view;
    auto* dialog = GTK_PRINT_UNIX_DIALOG(d->dialog);
    if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(dialog)) view.printer = gtk_printer_get_name(printer);
    if (GtkWidget* spin = part(d->dialog, "copies_spin")) view.copies = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin));
    auto ticked = [&](const char* name) {
        GtkWidget* w = part(d->dialog, name);
        return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
    };
    view.collate = ticked("collate_check");
    view.reverse = ticked("reverse_check");
    view.all_pages = ticked("all_pages_radio");
    if (GtkWidget* combo = part(d->dialog, "page_set_combo")) {
        // All, even, odd sheets, as the dialog lists them.
        const int set = gtk_combo_box_get_active(GTK_COMBO_BOX(combo));
        view.page_set = set == 0 ? "all" : set == 1 ? "even" : set == 2 ? "odd" : "";
    }
    if (GtkWidget* option = part(d->dialog, "pages_per_sheet")) {
        if (GtkWidget* combo = find_widget(option, [](GtkWidget* w) { return GTK_IS_COMBO_BOX(w); })) {
            GtkTreeIter iter;
            if (gtk_combo_box_get_active_iter(GTK_COMBO_BOX(combo), &iter)) {
                gchar* value = nullptr;
                gtk_tree_model_get(gtk_combo_box_get_model(GTK_COMBO_BOX(combo)), &iter, 1, &value, -1);
                view.number_up = value ? value : "";
                g_free(value);
            }
        }
    }
    if (GtkWidget* spin = part(d->dialog, "scale_spin")) view.scale = gtk_spin_button_get_value(GTK_SPIN_BUTTON(spin));
    if (GtkPageSetup* setup = gtk_print_unix_dialog_get_page_setup(dialog)) {
        view.paper = gtk_paper_size_get_name(gtk_page_setup_get_paper_size(setup));
    }
    GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(dialog);
    if (const char* uri = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI)) {
        gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
        view.output_file = path ? path : uri;
        g_free(path);
    }
    g_object_unref(settings);
    return view;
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
    if (d->target.look && d->target.printer.empty()) {
        // The printer the dialog chooses itself.
        if (GtkTreeView* tree = printer_list(d)) watch_list(d, gtk_tree_view_get_model(tree));
    } else if (!d->selected && !select_printer(d)) {
        return;
    }
    GtkPrinter* chosen = gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(d->dialog));
    GtkWidget* ok = d->print_button();
    if (!ok) {
        fail(d, "the print dialog has no Print button");
        return;
    }
    // The printer's details arrive after the click; Print waits for them.
    const bool ready = chosen && (d->target.printer.empty() || d->target.printer == gtk_printer_get_name(chosen));
    if (!ready || !gtk_widget_is_sensitive(ok)) {
        if (!d->ok) {
            d->ok = GTK_WIDGET(g_object_ref(ok));
            g_signal_connect_after(
                ok, "notify::sensitive",
                G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { later(static_cast<Drive*>(data)); }), d);
        }
        d->driver->waiting_for(std::string(chosen ? "the details of " : "a printer chosen, ") +
                               (chosen ? gtk_printer_get_name(chosen) : d->target.printer) + " (Print greyed out)");
        return;
    }
    if (d->target.look) {
        d->printed = true;
        d->disconnect();
        d->driver->seen(read_dialog(d));
        d->driver->waiting_for("");
        gtk_dialog_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_CANCEL);
        return;
    }
    if (!d->options_set) {
        d->options_set = true;
        if (!set_options(d)) return;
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
        d->driver->waiting_for("the output file's chooser, for " + d->target.file.string());
        gtk_button_clicked(GTK_BUTTON(button));  // the chooser maps and choose_file goes on
        return;
    }
    if (!d->target.file.empty() && !d->file_chosen) return;  // the chooser's answer comes first
    if (!d->target.print_after_box.empty() && !d->box_seen) {
        if (!std::exchange(d->box_awaited, true) && d->target.before_print) d->target.before_print();
        d->driver->waiting_for("the message box " + d->target.print_after_box + " over the print dialog");
        return;  // the box's showing moves the drive on
    }
    d->printed = true;
    d->disconnect();
    d->driver->count_answer();
    d->driver->waiting_for("");
    if (d->target.before_print && !d->box_awaited) d->target.before_print();
    gtk_button_clicked(GTK_BUTTON(ok));
    if (d->target.after_print) d->target.after_print();
}

// Cancels a dialog once it has come up, as its Cancel button does.
void cancel_later(GtkWidget* dialog, int response = GTK_RESPONSE_CANCEL) {
    struct Answer {
        GtkWidget* dialog;
        int response;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
            gtk_dialog_response(GTK_DIALOG(answer->dialog), answer->response);
            g_object_unref(answer->dialog);
            return G_SOURCE_REMOVE;
        },
        new Answer{GTK_WIDGET(g_object_ref(dialog)), response});
}

std::string text_of(GtkWidget* box) {
    gchar *text = nullptr, *secondary = nullptr;
    g_object_get(box, "text", &text, "secondary-text", &secondary, nullptr);
    std::string out = text ? text : "";
    if (secondary && *secondary) out += std::string(out.empty() ? "" : "\n") + secondary;
    g_free(text);
    g_free(secondary);
    return out;
}

gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    GtkWidget* widget = GTK_WIDGET(g_value_get_object(&params[0]));
    auto* driver = static_cast<PrintDialogDriver*>(data);
    if (GTK_IS_PRINT_UNIX_DIALOG(widget)) {
        auto* d = new Drive{driver, GTK_WIDGET(g_object_ref(widget)), driver->take_target()};
        if (d->target.printer.empty() && !d->target.look) {
            driver->problem("a print dialog showed without a destination");
            cancel_later(widget);
            g_object_unref(d->dialog);
            delete d;
            return TRUE;
        }
        current = d;  // a drive left behind ends with its own dialog's unmap
        // The drive ends with its dialog: what it watches is let go at once, the rest once the
        // steps queued before are over.
        g_signal_connect(widget, "unmap", G_CALLBACK(+[](GtkWidget* dialog, gpointer data) {
                             auto* drive = static_cast<Drive*>(data);
                             g_signal_handlers_disconnect_by_data(dialog, data);
                             if (current == drive) current = nullptr;
                             drive->disconnect();
                             // Not kept past its owner's destroy: GTK's print dialog stays
                             // connected to its printer backends until it is finalised, and
                             // their news would reach the dialog's parts that are gone.
                             g_object_unref(dialog);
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
                if (current == drive) step(static_cast<Drive*>(drive));
                return G_SOURCE_REMOVE;
            },
            d);
    } else if (GTK_IS_MESSAGE_DIALOG(widget) && current && current->target.replace) {
        // Whether to replace the file that is there: Replace.
        cancel_later(widget, GTK_RESPONSE_ACCEPT);
    } else if (GTK_IS_MESSAGE_DIALOG(widget) && current &&
               !(current->box_awaited && !current->box_seen &&
                 g_strcmp0(current->target.print_after_box.c_str(), gtk_window_get_title(GTK_WINDOW(widget))) == 0)) {
        // A question the drive does not expect (the file is there already, say): a failure.
        driver->problem("the print dialog asked: " + text_of(widget));
        cancel_later(widget);
    } else if (GTK_IS_MESSAGE_DIALOG(widget)) {
        // The program's own message (over the dialog only when the drive waits for it): kept and
        // answered as read.
        testsupport::MessageBox box;
        const char* title = gtk_window_get_title(GTK_WINDOW(widget));
        box.title = title ? title : "";
        box.text = text_of(widget);
        if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(widget))) {
            const char* parent_title = gtk_window_get_title(parent);
            box.parent = parent_title ? parent_title : "";
        }
        driver->seen(std::move(box));
        cancel_later(widget, GTK_RESPONSE_OK);
        if (current) {
            current->box_seen = true;
            later(current);  // once the box has been answered
        }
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

void PrintDialogDriver::print_to(std::string printer, std::filesystem::path file, PrintOptions options) {
    Target target;
    target.printer = std::move(printer);
    target.file = std::move(file);
    target.options = std::move(options);
    print_to(std::move(target));
}

void PrintDialogDriver::print_to(Target target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
    has_target_ = true;
}

void PrintDialogDriver::look_at_next() {
    Target target;
    target.look = true;
    print_to(std::move(target));
}

void PrintDialogDriver::look_at_every_dialog() {
    std::lock_guard lock(mutex_);
    look_always_ = true;
}

PrintDialogDriver::Target PrintDialogDriver::take_target() {
    std::lock_guard lock(mutex_);
    if (!has_target_ && look_always_) {
        Target look;
        look.look = true;
        return look;
    }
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

void PrintDialogDriver::waiting_for(std::string what) {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(what);
}

void PrintDialogDriver::seen(DialogView view) {
    std::lock_guard lock(mutex_);
    views_.push_back(std::move(view));
}

void PrintDialogDriver::seen(MessageBox box) {
    {
        std::lock_guard lock(mutex_);
        boxes_.push_back(std::move(box));
    }
    changed_.notify_all();
}

std::vector<DialogView> PrintDialogDriver::views() const {
    std::lock_guard lock(mutex_);
    return views_;
}

std::vector<MessageBox> PrintDialogDriver::message_boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

bool PrintDialogDriver::wait_for_message_boxes(const std::string& title, std::size_t count, int seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
        return static_cast<std::size_t>(std::count_if(boxes_.begin(), boxes_.end(), [&](const MessageBox& b) {
                   return b.title == title;
               })) >= count;
    });
}

std::string PrintDialogDriver::account() const {
    std::lock_guard lock(mutex_);
    std::string out = "the print dialog driver answered " + std::to_string(answered_) + " dialog(s)";
    if (has_target_) out += "; a dialog for " + (target_.look ? std::string("a look") : target_.printer) + " never showed";
    if (!waiting_.empty()) out += "; its dialog waits for " + waiting_;
    for (const std::string& p : problems_) out += "; " + p;
    for (const MessageBox& b : boxes_) out += "; a message box \"" + b.title + "\": " + b.text;
    return out;
}

FolderWatch::FolderWatch(const std::filesystem::path& folder) : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::wait_for(const std::string& name, int seconds, int give_up) {
    if (fd_ < 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p[2] = {{fd_, POLLIN, 0}, {give_up, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        if (p[1].revents & POLLIN) return false;
        if (!(p[0].revents & POLLIN)) continue;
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
