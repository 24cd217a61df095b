// The window without a screen: scripted answers, everything recorded.
#include "window/window.hpp"

#include <stdexcept>

namespace window {

// The options' title is the first one recorded, and titles_ is only ever added to, so title()
// always has a last entry to read.
HeadlessWindow::HeadlessWindow(WindowOptions options, BridgeHandler handler, WindowEvents events)
    : options_(std::move(options)), handler_(std::move(handler)), events_(std::move(events)) {
    titles_.push_back(options_.title);
}

void HeadlessWindow::set_title(const std::string& title) {
    std::lock_guard lock(mutex_);
    // Once the window is closed, a new title fails and is not recorded.
    if (destroyed_) throw std::runtime_error("The window is gone.");
    titles_.push_back(title);
}

void HeadlessWindow::evaluate_js(const std::string& script) {
    std::lock_guard lock(mutex_);
    if (destroyed_) throw std::runtime_error("The window is gone.");
    scripts_.push_back(script);
}

// Closing goes through request_close, so the on_closing event can refuse it as it could a user's
// close.
void HeadlessWindow::destroy() { request_close(); }

std::optional<std::vector<std::string>> HeadlessWindow::open_file_dialog(const FileTypes& types,
                                                                         bool) {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({"open", types, ""});
    std::optional<std::vector<std::string>> answer;
    // Answers queued by push_open_answer are handed out in their order; with none queued the
    // dialog returns nullopt, as if the user cancelled it.
    if (!open_answers_.empty()) {
        answer.swap(open_answers_.front());
        open_answers_.pop_front();
    }
    return answer;
}

std::optional<std::string> HeadlessWindow::save_file_dialog(const FileTypes& types,
                                                            const std::string& suggested_name) {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({"save", types, suggested_name});
    std::optional<std::string> answer;
    if (!save_answers_.empty()) {
        answer.swap(save_answers_.front());
        save_answers_.pop_front();
    }
    return answer;
}

bool HeadlessWindow::confirm(const std::string& title, const std::string& message) {
    std::lock_guard lock(mutex_);
    // Title and message are recorded as one text joined by a newline; with no queued answer,
    // confirm returns false.
    dialogs_.push_back({"confirm", {}, title + "\n" + message});
    if (confirm_answers_.empty()) return false;
    bool answer = confirm_answers_.front();
    confirm_answers_.pop_front();
    return answer;
}

void HeadlessWindow::tell(const std::string& title, const std::string& message) {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({"message", {}, title + "\n" + message});
}

void HeadlessWindow::inform(const std::string& title, const std::string& message) {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({"info", {}, title + "\n" + message});
}

void HeadlessWindow::warn(const std::string& title, const std::string& message) {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({"warning", {}, title + "\n" + message});
}

// Only the sentence is recorded, with no title.
void HeadlessWindow::tell_with_stop(const std::string& sentence) {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({"stop", {}, sentence});
}

// Nothing is recorded; the call only fails once the window is closed.
void HeadlessWindow::print_to_pdf(const std::filesystem::path&) {
    std::lock_guard lock(mutex_);
    if (destroyed_) throw std::runtime_error("The window is gone.");
}

unsigned HeadlessWindow::page_generation() const {
    std::lock_guard lock(mutex_);
    return page_generation_;
}

bool HeadlessWindow::print_on_its_way() const {
    std::lock_guard lock(mutex_);
    return print_going_;
}

// Every bound is recorded. With no print set going, the answer is HANDED_OVER. NOT_HANDED_OVER is
// returned on each wait and leaves the print going. Any other outcome is returned once and clears
// the print, so a second wait gives HANDED_OVER.
PrintsWaited HeadlessWindow::wait_for_prints(std::chrono::milliseconds bound) {
    std::lock_guard lock(mutex_);
    print_waits_.push_back(bound);
    if (!print_going_) return PrintsWaited::HANDED_OVER;
    if (print_outcome_ == PrintsWaited::NOT_HANDED_OVER) return print_outcome_;
    print_going_ = false;
    return print_outcome_;
}

// A call that asked before this (generation 0, now 1) runs its after-answer work as not delivered.
void HeadlessWindow::page_stopped() {
    std::lock_guard lock(mutex_);
    ++page_generation_;
}

void HeadlessWindow::set_print_on_its_way(bool going, PrintsWaited outcome) {
    std::lock_guard lock(mutex_);
    print_going_ = going;
    print_outcome_ = outcome;
}

std::vector<std::chrono::milliseconds> HeadlessWindow::print_waits() const {
    std::lock_guard lock(mutex_);
    return print_waits_;
}

void HeadlessWindow::push_open_answer(std::optional<std::vector<std::string>> answer) {
    std::lock_guard lock(mutex_);
    open_answers_.push_back(std::move(answer));
}

void HeadlessWindow::push_save_answer(std::optional<std::string> answer) {
    std::lock_guard lock(mutex_);
    save_answers_.push_back(std::move(answer));
}

void HeadlessWindow::push_confirm_answer(bool answer) {
    std::lock_guard lock(mutex_);
    confirm_answers_.push_back(answer);
}

// The handler runs while a Collecting scope over `after` lasts; this overload leaves running
// `after` to its caller.
Json HeadlessWindow::call(const std::string& name, const Json& args, AfterAnswer& after) {
    const AfterAnswer::Collecting collecting(after);
    return handler_(name, args);
}

// The generation is read before the handler runs. If the handler throws, `after` runs as not
// delivered and the exception goes on to the caller. Otherwise it counts as delivered only when no
// page_stopped came in between and the window was not closed meanwhile.
Json HeadlessWindow::call(const std::string& name, const Json& args) {
    AfterAnswer after;
    const unsigned asked = page_generation();
    Json answer;
    try {
        answer = call(name, args, after);
    } catch (...) {
        after.run(false);
        throw;
    }
    after.run(page_generation() == asked && !destroyed());
    return answer;
}

// on_closing is called outside the lock, so it may use the window's locked methods. When it
// refuses, the window stays open.
bool HeadlessWindow::request_close() {
    bool allow = events_.on_closing ? events_.on_closing() : true;
    if (allow) {
        std::lock_guard lock(mutex_);
        destroyed_ = true;
    }
    return allow;
}

void HeadlessWindow::loaded() {
    if (events_.on_loaded) events_.on_loaded();
}

std::string HeadlessWindow::title() const {
    std::lock_guard lock(mutex_);
    return titles_.back();
}

std::vector<std::string> HeadlessWindow::titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
}

std::vector<std::string> HeadlessWindow::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

std::vector<HeadlessWindow::DialogCall> HeadlessWindow::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

bool HeadlessWindow::destroyed() const {
    std::lock_guard lock(mutex_);
    return destroyed_;
}

// info_box and warn_box name their kind in the third field; error_box leaves it at Box's default.
void HeadlessGui::error_box(const std::string& title, const std::string& text) {
    std::lock_guard lock(mutex_);
    boxes_.push_back({title, text});
}

void HeadlessGui::info_box(const std::string& title, const std::string& text) {
    std::lock_guard lock(mutex_);
    boxes_.push_back({title, text, "info"});
}

void HeadlessGui::warn_box(const std::string& title, const std::string& text) {
    std::lock_guard lock(mutex_);
    boxes_.push_back({title, text, "warning"});
}

// Only one window is kept: creating another replaces the last.
Window& HeadlessGui::create_window(const WindowOptions& options, BridgeHandler handler,
                                   WindowEvents events) {
    window_ = std::make_unique<HeadlessWindow>(options, std::move(handler), std::move(events));
    return *window_;
}

// There is no loop to run, so this returns at once.
void HeadlessGui::run() {}

std::vector<HeadlessGui::Box> HeadlessGui::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

}  // namespace window
