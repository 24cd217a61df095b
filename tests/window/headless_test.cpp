// The headless window records every message box with its kind, as the bridge driver reports it:
// the boxes before the window and those of the window, in the order they were shown.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "window/window.hpp"

namespace {

// Pairs a member function of `Shown` that shows a box with the kind its record should carry, so
// one table drives the calls and the expected records for both `Gui` and `Window`.
template <class Shown>
struct Case {
    void (Shown::*show)(const std::string& title, const std::string& text);
    std::string kind;
};

TEST(HeadlessBoxes, EachBoxIsRecordedWithItsKind) {
    const std::vector<Case<window::Gui>> before_the_window = {
        {&window::Gui::error_box, "error"},
        {&window::Gui::warn_box, "warning"},
        {&window::Gui::info_box, "info"},
    };
    const std::vector<Case<window::Window>> in_the_window = {
        {&window::Window::tell, "message"},
        {&window::Window::warn, "warning"},
        {&window::Window::inform, "info"},
    };
    window::HeadlessGui gui;
    window::Gui& desktop = gui;
    // The window must exist before `in_the_window` is run, and `gui.window()` later returns it to
    // read its dialogs.
    window::Window& w = gui.create_window({}, [](const std::string&, const common::Json&) { return nullptr; }, {});
    std::vector<std::string> expected_boxes, expected_dialogs;
    for (const auto& c : before_the_window) {
        (desktop.*c.show)(c.kind + " title", "The " + c.kind + " text.");
        // Boxes keep title and text apart; joined here they read, for instance, "error: error
        // title | The error text."
        expected_boxes.push_back(c.kind + ": " + c.kind + " title | The " + c.kind + " text.");
    }
    for (const auto& c : in_the_window) {
        (w.*c.show)(c.kind + " title", "The " + c.kind + " text.");
        // Dialogs keep title and text as one text split by a newline, so `tell` reads "message:
        // message title\nThe message text."
        expected_dialogs.push_back(c.kind + ": " + c.kind + " title\nThe " + c.kind + " text.");
    }

    std::vector<std::string> boxes, dialogs;
    for (const auto& b : gui.boxes()) boxes.push_back(b.kind + ": " + b.title + " | " + b.text);
    for (const auto& d : gui.window()->dialogs()) dialogs.push_back(d.kind + ": " + d.text);
    // Comparing whole vectors checks the order as well, and that no box lands among the dialogs or
    // the reverse.
    EXPECT_EQ(boxes, expected_boxes);
    EXPECT_EQ(dialogs, expected_dialogs);
}

}  // namespace
