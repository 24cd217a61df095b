// The shell without a screen, for tests that need a second process: it starts as the program
// does (log, page file, command-line file, window) on the headless window layer, then answers one
// JSON request per line of standard input with one JSON reply per line of standard output.
//
// A request is {"method": name, "args": [...]}, answered {"ok": true, "value": ...} or
// {"ok": false, "error": sentence}. Besides the page's operations it takes:
//   driver.state                 titles, scripts, dialogs and message boxes so far
//   driver.close                 a closing request of the window; answers whether it closed
//   driver.confirm [bool]        the answer of the next yes/no question
//   driver.open_answer [paths]   the answer of the next open dialog (null: cancelled)
//   driver.save_answer [path]    the answer of the next save dialog (null: cancelled)
//   driver.stop_before_reply     the page's engine stops while the next page call runs, before its
//                                reply reached the page (its line is written all the same)
// The first line written is {"started": true, ...} with the state after start-up. SIGTERM, SIGHUP
// and SIGINT end it as they end the program, and so does the end of its input. A reply reached
// the page once its line is written: what it tells is forgotten then, and not before.
//
// With KALVORO_KILL_AT_WRITE_STEP set to the name of a step of a write ("journal written",
// "file emptied", ...), the driver kills itself there, as a power cut would end the program; with
// KALVORO_STOP_AT_WRITE_STEP, it stops itself (SIGSTOP) there the first time, as a slow drive would
// hold it, until the test lets it go on (SIGCONT).
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include <unistd.h>

#include "common/json.hpp"
#include "logic/logic.hpp"
#include "platform/detail.hpp"
#include "window/window.hpp"

namespace {

using common::Json;

Json state(const window::HeadlessGui& gui) {
    Json s = Json::object();
    Json boxes = Json::array();
    for (const auto& b : gui.boxes()) {
        Json box{{"title", b.title}, {"text", b.text}};
        // Error boxes, the usual kind, are told as before.
        if (b.kind != "error") box["kind"] = b.kind;
        boxes.push_back(std::move(box));
    }
    s["boxes"] = std::move(boxes);
    if (window::HeadlessWindow* w = gui.window()) {
        s["titles"] = w->titles();
        s["scripts"] = w->scripts();
        Json dialogs = Json::array();
        for (const auto& d : w->dialogs()) dialogs.push_back(Json{{"kind", d.kind}, {"types", d.types}, {"text", d.text}});
        s["dialogs"] = std::move(dialogs);
        s["destroyed"] = w->destroyed();
    }
    return s;
}

// Set by driver.stop_before_reply, for the next page call.
bool g_stop_before_reply = false;

Json run(window::HeadlessGui& gui, const std::string& method, const Json& args, window::AfterAnswer& after) {
    window::HeadlessWindow& w = *gui.window();
    const Json first = args.empty() ? Json(nullptr) : args[0];
    if (method == "driver.state") return state(gui);
    if (method == "driver.stop_before_reply") {
        g_stop_before_reply = true;
        return nullptr;
    }
    if (method == "driver.close") return w.request_close();
    if (method == "driver.confirm") {
        w.push_confirm_answer(first.is_boolean() && first.get<bool>());
        return nullptr;
    }
    if (method == "driver.open_answer") {
        if (first.is_null()) w.push_open_answer(std::nullopt);
        else w.push_open_answer(first.get<std::vector<std::string>>());
        return nullptr;
    }
    if (method == "driver.save_answer") {
        if (first.is_null()) w.push_save_answer(std::nullopt);
        else w.push_save_answer(first.get<std::string>());
        return nullptr;
    }
    struct StopAfter {
        window::HeadlessWindow& w;
        ~StopAfter() {
            if (std::exchange(g_stop_before_reply, false)) w.page_stopped();
        }
    } stop{w};
    return w.call(method, args, after);
}

// The lines of standard input, read in blocks: std::cin, synced with stdio, reads a character
// at a time (a tenth of a second for a 2 MB request). Standard output is left as it was.
class StdinLines {
public:
    // As std::getline: false at the end of input; a last line without its '\n' still counts.
    bool next(std::string& line) {
        for (;;) {
            const std::size_t nl = buf_.find('\n', scanned_);
            if (nl != std::string::npos) {
                line.assign(buf_, start_, nl - start_);
                start_ = scanned_ = nl + 1;
                return true;
            }
            scanned_ = buf_.size();
            if (ended_) {
                if (start_ == buf_.size()) return false;
                line.assign(buf_, start_);
                start_ = scanned_ = buf_.size();
                return true;
            }
            buf_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
            fill();
        }
    }

private:
    void fill() {
        constexpr std::size_t BLOCK = 1 << 16;
        const std::size_t had = buf_.size();
        buf_.resize(had + BLOCK);
        ssize_t got;
        do got = ::read(STDIN_FILENO, buf_.data() + had, BLOCK);
        while (got < 0 && errno == EINTR);
        // A read error ends the input, as it ends std::getline.
        if (got <= 0) ended_ = true;
        buf_.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
    }

    std::string buf_;
    std::size_t start_ = 0;    // where the next line starts
    std::size_t scanned_ = 0;  // bytes from start_ up to here hold no '\n'
    bool ended_ = false;
};

void at_step(const char* step) {
    const char* kill = std::getenv("KALVORO_KILL_AT_WRITE_STEP");
    if (kill && std::strcmp(kill, step) == 0) std::raise(SIGKILL);
    // Stopped there once, as a slow drive would hold it; the test lets it go on (SIGCONT).
    static bool stopped = false;
    const char* stop = std::getenv("KALVORO_STOP_AT_WRITE_STEP");
    if (stop && std::strcmp(stop, step) == 0 && !std::exchange(stopped, true)) std::raise(SIGSTOP);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("KALVORO_KILL_AT_WRITE_STEP") || std::getenv("KALVORO_STOP_AT_WRITE_STEP")) {
        platform::detail::set_write_step_hook(at_step);
    }
    logic::close_on_signals();
    try {
        logic::load_shell();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    window::HeadlessGui gui;
    logic::run_app(gui, std::vector<std::string>(argv + 1, argv + argc));
    Json started = state(gui);
    started["started"] = true;
    std::cout << common::dump_json(started) << std::endl;

    StdinLines input;
    std::string line;
    while (input.next(line)) {
        if (line.empty()) continue;
        Json reply = Json::object();
        // What the call tells is forgotten only once its reply line is out, to the page that asked.
        window::AfterAnswer after;
        const unsigned asked = gui.window()->page_generation();
        bool answered = false;
        try {
            Json request = common::parse_json(line);
            const Json& args = common::member(request, "args");
            reply["value"] = run(gui, common::member(request, "method").get<std::string>(),
                                 args.is_null() ? Json::array() : args, after);
            reply = Json{{"ok", true}, {"value", reply["value"]}};
            answered = true;
        } catch (const std::exception& e) {
            reply = Json{{"ok", false}, {"error", e.what()}};
        }
        std::cout << common::dump_json(reply) << std::endl;
        after.run(answered && std::cout.good() && gui.window()->page_generation() == asked);
    }
    // The end of input is the page going away: the program's close.
    logic::release_and_exit();
    return 0;
}
