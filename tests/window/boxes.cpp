// What a test sees of a message box, and a key pressed in it.
#include "tests/window/boxes.hpp"

#include <functional>
#include <vector>

namespace testsupport {

void press_in(GtkWidget* box, guint key) {
    GdkDisplay* display = gtk_widget_get_display(box);
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(box)));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = key;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &keys, &count) && count > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

std::string icon_shown(GtkWidget* box) {
    std::vector<GtkImage*> images;
    std::function<void(GtkWidget*)> look = [&](GtkWidget* w) {
        if (GTK_IS_IMAGE(w)) images.push_back(GTK_IMAGE(w));
        if (!GTK_IS_CONTAINER(w)) return;
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c; c = c->next) look(GTK_WIDGET(c->data));
        g_list_free(children);
    };
    look(box);
    if (images.empty()) return "none";
    if (images.size() > 1) return std::to_string(images.size()) + " images";
    GtkImage* image = images.front();
    const char* name = nullptr;
    if (gtk_image_get_storage_type(image) == GTK_IMAGE_ICON_NAME) gtk_image_get_icon_name(image, &name, nullptr);
    std::string shown = name ? name : "an image of no icon name";
    if (name && !gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name)) shown += ", not in the icon theme";
    if (!gtk_widget_get_mapped(GTK_WIDGET(image))) shown += ", not mapped";
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(image));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(image));
    if (width < 48 || height < 48) shown += ", " + std::to_string(width) + "x" + std::to_string(height);
    return shown;
}

std::optional<std::string> off_the_screen(GtkWindow* box) {
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(box)), gtk_widget_get_window(GTK_WIDGET(box)));
    GdkRectangle area{0, 0, 0, 0};
    gdk_monitor_get_workarea(monitor, &area);
    int x = 0, y = 0;
    gtk_window_get_position(box, &x, &y);
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(box));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(box));
    if (x >= area.x && y >= area.y && x + width <= area.x + area.width && y + height <= area.y + area.height) {
        return std::nullopt;
    }
    auto place = [](int w, int h, int x, int y) {
        return std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," + std::to_string(y);
    };
    return place(width, height, x, y) + " on " + place(area.width, area.height, area.x, area.y);
}

}  // namespace testsupport
