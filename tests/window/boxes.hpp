#pragma once
// What a test sees of a message box as the user meets it, and a key pressed in it.
#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace testsupport {

// A key pressed in a box as the user presses it there, through GTK's handling of the key (the
// focused widget's bindings first, then the box's).
void press_in(GtkWidget* box, guint key);

// The icon a box shows: the icon theme's name of its one image, with what keeps it from being
// seen ("dialog-warning, not mapped"), or "none".
std::string icon_shown(GtkWidget* box);

// Where a box lies, when not wholly on its monitor's work area: "500x300 at 10,20 on 1366x768 at 0,0".
std::optional<std::string> off_the_screen(GtkWindow* box);

}  // namespace testsupport
