// The window's dialogs: opening and saving files, through filters made from the file types the
// caller names, a yes/no question and message boxes, which show their kind's icon, whose text the
// user can select and copy, which fit the screen whatever names stand in them, and which Enter
// answers with their default.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "window/gtk_window.hpp"

namespace window::gtk {

namespace {

// A dialog's file types: "Label (*.a;*.b)" gives a filter named by the whole text with the
// patterns in its last parentheses (separated by ';' or blanks).
struct FileType {
    std::string name;
    std::vector<std::string> patterns;
};

std::vector<FileType> parse_file_types(const FileTypes& types) {
    std::vector<FileType> out;
    for (const std::string& type : types) {
        std::size_t close = type.rfind(')');
        std::size_t open = close == std::string::npos ? std::string::npos : type.rfind('(', close);
        FileType ft{type, {}};
        if (open != std::string::npos) {
            std::string current;
            for (char c : type.substr(open + 1, close - open - 1)) {
                if (c == ';' || c == ' ' || c == '\t') {
                    if (!current.empty()) ft.patterns.push_back(std::move(current));
                    current.clear();
                } else {
                    current += c;
                }
            }
            if (!current.empty()) ft.patterns.push_back(std::move(current));
        }
        if (ft.patterns.empty()) {
            throw common::ValueError("The file type " + common::quoted(type) +
                                     " names no pattern in parentheses.");
        }
        out.push_back(std::move(ft));
    }
    return out;
}

// GTK 3 matches patterns case-sensitively; files named on other systems often carry their
// extension in capitals, so every ASCII letter outside a bracket expression matches both cases.
std::string caseless_pattern(const std::string& pattern) {
    std::string out;
    bool in_brackets = false;
    for (char c : pattern) {
        if (in_brackets) {
            out += c;
            if (c == ']') in_brackets = false;
        } else if (c == '[') {
            out += c;
            in_brackets = true;
        } else if (g_ascii_isalpha(c)) {
            out += '[';
            out += static_cast<char>(g_ascii_tolower(c));
            out += static_cast<char>(g_ascii_toupper(c));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

void add_filters(GtkWidget* dialog, const std::vector<FileType>& types) {
    for (const FileType& type : types) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, type.name.c_str());
        for (const std::string& p : type.patterns) gtk_file_filter_add_pattern(filter, caseless_pattern(p).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
}

// A box with one OK button, run until the user closes it.
void run_message_box(GtkWidget* parent, GtkMessageType type, const std::string& title, const std::string& message) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    ready_message_box(dialog, GTK_RESPONSE_OK);
    run_dialog(dialog, [](int) { return 0; });
}

// The widest line of a message box's text, in characters (GTK's own for these boxes).
constexpr int LINE_CHARS = 60;
// Room in a box for all but its text: the title bar, the buttons and the margins.
constexpr int ROOM_BESIDE_TEXT = 240;

// The work area of the monitor the box shows on: its parent's, else the primary one.
GdkRectangle work_area(GtkWidget* box) {
    GdkDisplay* display = gtk_widget_get_display(box);
    GdkMonitor* monitor = nullptr;
    if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(box))) {
        if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(parent))) {
            monitor = gdk_display_get_monitor_at_window(display, shown);
        }
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 0, 0};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// A text taller than `height` scrolls; a shorter one takes the room it takes without.
void scroll_when_taller_than(GtkWidget* area, int height) {
    GtkWidget* holder = gtk_widget_get_parent(area);
    gboolean expand = TRUE, fill = TRUE;
    gtk_container_child_get(GTK_CONTAINER(holder), area, "expand", &expand, "fill", &fill, nullptr);
    GtkWidget* view = gtk_viewport_new(nullptr, nullptr);
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(view), GTK_SHADOW_NONE);
    g_object_ref(area);
    gtk_container_remove(GTK_CONTAINER(holder), area);
    gtk_container_add(GTK_CONTAINER(view), area);
    g_object_unref(area);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(scroll);
    gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(scrolled, TRUE);
    gtk_scrolled_window_set_propagate_natural_height(scrolled, TRUE);
    gtk_scrolled_window_set_max_content_height(scrolled, height);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_box_pack_start(GTK_BOX(holder), scroll, expand, fill, 0);
    gtk_widget_show_all(scroll);
}

}  // namespace

void show_kind_icon(GtkWidget* box) {
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(box, "message-type", &type, nullptr);
    const char* icon = nullptr;
    switch (type) {
        case GTK_MESSAGE_ERROR: icon = "dialog-error"; break;
        case GTK_MESSAGE_WARNING: icon = "dialog-warning"; break;
        case GTK_MESSAGE_INFO: icon = "dialog-information"; break;
        case GTK_MESSAGE_QUESTION: icon = "dialog-question"; break;
        default: return;
    }
    // GTK 3 shows a box's icon only where one is set, and its own setter would make the box's kind
    // "other": an image of our own beside the text, where GTK puts a set one.
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_halign(image, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    GtkWidget* beside = gtk_widget_get_parent(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box)));
    gtk_box_pack_start(GTK_BOX(beside), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(beside), image, 0);
    gtk_widget_show(image);
}

void ready_message_box(GtkWidget* box, int answer) {
    show_kind_icon(box);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* c = children; c; c = c->next) {
        if (!GTK_IS_LABEL(c->data)) continue;
        GtkLabel* label = GTK_LABEL(c->data);
        gtk_label_set_selectable(label, TRUE);
        // A name without spaces (a long path) wraps anywhere: wrapped at words only, its whole
        // width would be the box's, wider than the screen.
        gtk_label_set_line_wrap(label, TRUE);
        gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(label, LINE_CHARS);
        // Without a hyphen where it breaks: the user types a name as the box shows it.
        PangoAttrList* shown = gtk_label_get_attributes(label);
        PangoAttrList* attributes = shown ? pango_attr_list_copy(shown) : pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
        gtk_label_set_attributes(label, attributes);
        pango_attr_list_unref(attributes);
    }
    g_list_free(children);
    const GdkRectangle screen = work_area(box);
    if (screen.height > 0) scroll_when_taller_than(area, std::max(screen.height / 3, screen.height - ROOM_BESIDE_TEXT));
    // Enter gives the default wherever the focus is but on another button, in the text too (which
    // takes the focus when the user selects in it).
    gtk_dialog_set_default_response(GTK_DIALOG(box), answer);
    // Focused before the box shows, the button keeps the focus: the box gives it to its first
    // focusable widget, now the text, only when nothing has it.
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), answer)) gtk_widget_grab_focus(button);
}

// A file box no larger than the screen's work area: GTK sizes it for a larger screen, and centred
// on a small laptop's its name field and buttons would lie past the screen's edges.
static void fit_on_screen(GtkWidget* dialog) {
    const GdkRectangle area = work_area(dialog);
    if (area.width <= 0 || area.height <= 0) return;
    GdkGeometry most{};
    most.max_width = area.width;
    most.max_height = area.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &most, GDK_HINT_MAX_SIZE);
}

std::optional<std::vector<std::string>> GtkAppWindow::open_file_dialog(const FileTypes& types, bool allow_multiple) {
    auto parsed = parse_file_types(types);
    return on_main([&]() -> std::optional<std::vector<std::string>> {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            allow_multiple ? "Open Files" : "Open File", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN,
            gtk_text("_Cancel"), GTK_RESPONSE_CANCEL, gtk_text("_Open"), GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), allow_multiple);
        add_filters(dialog, parsed);
        fit_on_screen(dialog);
        return run_dialog(dialog, [&](int response) -> std::optional<std::vector<std::string>> {
            if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
            std::vector<std::string> paths;
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
            g_slist_free_full(names, g_free);
            if (paths.empty()) return std::nullopt;
            return paths;
        });
    });
}

std::optional<std::string> GtkAppWindow::save_file_dialog(const FileTypes& types, const std::string& suggested_name) {
    auto parsed = parse_file_types(types);
    std::optional<std::string> chosen = on_main([&]() -> std::optional<std::string> {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            "Save File", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, gtk_text("_Cancel"),
            GTK_RESPONSE_CANCEL, gtk_text("_Save"), GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        // GTK's own replace question is as wide as the file's name, its Replace button past a
        // laptop's screen with a long one: the question below asks instead, in a box that fits.
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), FALSE);
        add_filters(dialog, parsed);
        fit_on_screen(dialog);
        if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
        return run_dialog(dialog, [&](int response) -> std::optional<std::string> {
            if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            if (!name) return std::nullopt;
            std::string path(name);
            g_free(name);
            return path;
        });
    });
    std::error_code ec;
    if (!chosen || !std::filesystem::exists(std::filesystem::symlink_status(*chosen, ec))) return chosen;
    const std::filesystem::path path(*chosen);
    const std::string name = "\"" + path.filename().string() + "\"";
    if (confirm("Replace file?", name + " already exists in \"" + path.parent_path().string() +
                                     "\". Do you want to replace it?")) {
        return chosen;
    }
    // Declined, the save is dropped: told, so that the user does not take it as done.
    // Also where she followed a way on that needs this very name: both ways are said.
    inform("File Not Saved", name + " was not replaced, so nothing was saved. To save, do it again and choose another "
                                    "name, or the same name and Yes to replace the file.");
    return std::nullopt;
}

bool GtkAppWindow::confirm(const std::string& title, const std::string& message) {
    return on_main([&] {
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        // On No, where GTK puts it: Enter does not replace a file.
        ready_message_box(dialog, GTK_RESPONSE_NO);
        return run_dialog(dialog, [](int response) { return response == GTK_RESPONSE_YES; });
    });
}

void GtkAppWindow::tell(const std::string& title, const std::string& message) {
    on_main([&] { run_message_box(window_, GTK_MESSAGE_ERROR, title, message); });
}

void GtkAppWindow::inform(const std::string& title, const std::string& message) {
    on_main([&] { run_message_box(window_, GTK_MESSAGE_INFO, title, message); });
}

void GtkAppWindow::warn(const std::string& title, const std::string& message) {
    on_main([&] { run_message_box(window_, GTK_MESSAGE_WARNING, title, message); });
}

}  // namespace window::gtk
