#pragma once
// A window layer without a screen, for tests and the bridge driver: dialogs answer from scripted
// queues, and titles, scripts, dialogs and message boxes are recorded.
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace platform {

class HeadlessWindow : public Window {
public:
    HeadlessWindow(WindowOptions options, BridgeHandler handler, WindowEvents events);

    void set_title(const std::string& title) override;
    void evaluate_js(const std::string& script) override;
    void destroy() override;
    std::optional<std::vector<std::string>> open_file_dialog(const FileTypes& types,
                                                             bool allow_multiple) override;
    std::optional<std::string> save_file_dialog(const FileTypes& types,
                                                const std::string& suggested_name) override;
    bool confirm(const std::string& title, const std::string& message) override;
    void tell(const std::string& title, const std::string& message) override;
    // Writes nothing.
    void print_to_pdf(const std::filesystem::path& path) override;
    unsigned page_generation() const override;
    // A print is on its way while set (set_print_on_its_way); a wait hands it over at once, unless
    // it is stuck: then every wait runs out.
    bool print_on_its_way() const override;
    bool wait_for_prints(std::chrono::milliseconds bound) override;

    // Scripted answers, taken in order; an empty queue answers "cancelled" (and "no").
    void push_open_answer(std::optional<std::vector<std::string>> answer);
    void push_save_answer(std::optional<std::string> answer);
    void push_confirm_answer(bool answer);

    // A page call through the same handler the page would reach.
    Json call(const std::string& name, const Json& args = Json::array());
    // Raises the window's events as the real window would.
    bool request_close();  // answer of on_closing; when true the window is gone
    void loaded();
    // The page's engine ends by itself: the page generation goes up (the page loaded again raises
    // `loaded` when the test calls it).
    void page_stopped();
    void set_print_on_its_way(bool going, bool stuck = false);

    struct DialogCall {
        std::string kind;  // "open", "save", "confirm" or "message"
        FileTypes types;
        std::string text;  // the suggested name, or the box's title and text joined by "\n"
    };
    std::string title() const;
    std::vector<std::string> titles() const;
    std::vector<std::string> scripts() const;
    std::vector<DialogCall> dialogs() const;
    bool destroyed() const;
    // The bounds of every wait_for_prints, in order.
    std::vector<std::chrono::milliseconds> print_waits() const;
    const WindowOptions& options() const { return options_; }

private:
    WindowOptions options_;
    BridgeHandler handler_;
    WindowEvents events_;
    mutable std::mutex mutex_;
    std::vector<std::string> titles_;
    std::vector<std::string> scripts_;
    std::vector<DialogCall> dialogs_;
    std::deque<std::optional<std::vector<std::string>>> open_answers_;
    std::deque<std::optional<std::string>> save_answers_;
    std::deque<bool> confirm_answers_;
    bool destroyed_ = false;
    unsigned page_generation_ = 0;
    bool print_going_ = false;
    bool print_stuck_ = false;
    std::vector<std::chrono::milliseconds> print_waits_;
};

class HeadlessGui : public Gui {
public:
    struct Box {
        std::string title;
        std::string text;
    };
    void error_box(const std::string& title, const std::string& text) override;
    Window& create_window(const WindowOptions& options, BridgeHandler handler,
                          WindowEvents events) override;
    // Returns at once: a headless window has no event loop of its own.
    void run() override;

    std::vector<Box> boxes() const;
    // The window made by create_window; null before.
    HeadlessWindow* window() const { return window_.get(); }

private:
    mutable std::mutex mutex_;
    std::vector<Box> boxes_;
    std::unique_ptr<HeadlessWindow> window_;
};

}  // namespace platform
