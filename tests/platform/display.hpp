#pragma once
// An X display for window tests, also where none is set (as in CI).

namespace testsupport {

// Leaves DISPLAY as it is when set; otherwise starts a private Xvfb for this process (it ends
// with the process) and points DISPLAY at it. Fails the current test when Xvfb cannot start.
void ensure_display();

// A click of the first mouse button at a point of the screen, as a user's (through the X server's
// test extension, so the page sees a real gesture).
void click_on_screen(int x, int y);

}  // namespace testsupport
