#pragma once
// An X display of its own for each window test process.
#include <string>

namespace testsupport {

// Starts a private Xvfb for this process (it ends with the process) and points DISPLAY at it,
// whatever DISPLAY was: windows of tests run in parallel on one screen would take each other's
// clicks and show in each other's window lists. Its screen is 1280x1024 unless the program was
// built with KALVORO_TEST_SCREEN ("1366x768x24"). Fails the current test when Xvfb cannot start.
void ensure_display();

// A click of the first mouse button at a point of the screen, as a user's (through the X server's
// test extension, so the page sees a real gesture).
void click_on_screen(int x, int y);

// Keys as a user's, to the window that has the keyboard: `text` typed key by key (printable ASCII,
// with Shift where the keymap asks for it), or one key (an X key symbol) with Control held or not.
void type_on_screen(const std::string& text);
void press_on_screen(unsigned long keysym, bool control = false);

}  // namespace testsupport
